# PKCS#8 private-key containers and their PEM files, judged by openssl.
add_executable(pkix_private_key_tests ${CMAKE_CURRENT_LIST_DIR}/private_key_test.cpp)
target_link_libraries(pkix_private_key_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_private_key_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_private_key_tests)
gtest_discover_tests(pkix_private_key_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
