# Certificate field getters, certificate listing and card information.
add_executable(signing_certs_tests
  ${CMAKE_CURRENT_LIST_DIR}/certfields_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certlist_test.cpp)
target_link_libraries(signing_certs_tests PRIVATE orvo_signing orvo_testing GTest::gtest_main)
orvo_warnings(signing_certs_tests)
gtest_discover_tests(signing_certs_tests TEST_PREFIX "signing.certs.")
