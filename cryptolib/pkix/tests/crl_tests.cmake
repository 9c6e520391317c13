# CRLs, their bodies and entries, and the distribution point extension
# values from the CRL corpus (testing/pki/make-crl-corpus.sh) and hand-made
# bytes, judged by openssl.
add_executable(pkix_crl_tests ${CMAKE_CURRENT_LIST_DIR}/crl_test.cpp)
target_link_libraries(pkix_crl_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_crl_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_crl_tests)
gtest_discover_tests(pkix_crl_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)

# CRL digests, signature checks and signing through the crypto device over
# SoftHSM2, judged by openssl.
add_executable(pkix_crl_device_tests ${CMAKE_CURRENT_LIST_DIR}/crl_verify_test.cpp)
target_link_libraries(pkix_crl_device_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_crl_device_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_crl_device_tests PRIVATE P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(pkix_crl_device_tests)
gtest_discover_tests(pkix_crl_device_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
