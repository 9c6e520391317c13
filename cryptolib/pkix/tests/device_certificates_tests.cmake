# Certificates and data objects on the token through the crypto device, over
# SoftHSM2 and fakep11, judged by pkcs11-tool and openssl.
add_executable(pkix_device_certificate_tests ${CMAKE_CURRENT_LIST_DIR}/device_certificates_test.cpp)
target_link_libraries(pkix_device_certificate_tests PRIVATE cryptolib_pkix orvo_testing
  GTest::gtest_main)
target_include_directories(pkix_device_certificate_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_device_certificate_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(pkix_device_certificate_tests)
gtest_discover_tests(pkix_device_certificate_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
