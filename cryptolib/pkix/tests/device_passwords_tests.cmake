# Password-based MAC, encryption and private-key wrapping of the crypto
# device over fakep11, judged by openssl.
add_executable(pkix_device_password_tests ${CMAKE_CURRENT_LIST_DIR}/device_passwords_test.cpp)
target_link_libraries(pkix_device_password_tests PRIVATE cryptolib_pkix orvo_testing
  GTest::gtest_main)
target_include_directories(pkix_device_password_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_device_password_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
add_dependencies(pkix_device_password_tests fakep11)
orvo_warnings(pkix_device_password_tests)
gtest_discover_tests(pkix_device_password_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
