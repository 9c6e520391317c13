# The crypto device over SoftHSM2, fakep11 and p11shim.
add_executable(algorithms_cryptodevice_tests ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_verify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/securebuffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cryptodevice_secret_test.cpp)
target_link_libraries(algorithms_cryptodevice_tests PRIVATE cryptolib_algorithms orvo_testing
  GTest::gtest_main)
target_compile_definitions(algorithms_cryptodevice_tests PRIVATE
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
add_dependencies(algorithms_cryptodevice_tests p11shim fakep11)
orvo_warnings(algorithms_cryptodevice_tests)
gtest_discover_tests(algorithms_cryptodevice_tests TEST_PREFIX "algorithms." DISCOVERY_TIMEOUT 60)
