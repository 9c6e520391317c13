# Extensions, general names, extension values and attributes from hand-made
# and openssl-made bytes.
add_executable(pkix_records_tests ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp)
target_link_libraries(pkix_records_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_records_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_records_tests)
gtest_discover_tests(pkix_records_tests TEST_PREFIX "pkix.")

# Certificates of the corpus (testing/pki/make-cert-corpus.sh) and of the
# ca-certificates package, judged by openssl.
add_executable(pkix_certificate_tests ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cpp)
target_link_libraries(pkix_certificate_tests PRIVATE cryptolib_pkix orvo_testing
  GTest::gtest_main)
target_include_directories(pkix_certificate_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_certificate_tests)
gtest_discover_tests(pkix_certificate_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)

# Digests, signature checks and signing through the crypto device over
# SoftHSM2, judged by openssl.
add_executable(pkix_certificate_device_tests ${CMAKE_CURRENT_LIST_DIR}/certificate_verify_test.cpp)
target_link_libraries(pkix_certificate_device_tests PRIVATE cryptolib_pkix orvo_testing
  GTest::gtest_main)
target_include_directories(pkix_certificate_device_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_certificate_device_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(pkix_certificate_device_tests)
gtest_discover_tests(pkix_certificate_device_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
