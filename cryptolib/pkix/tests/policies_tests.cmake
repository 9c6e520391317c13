# Certificate policies, qualifiers and user notices from hand-made bytes and
# from openssl-made certificates.
add_executable(pkix_policies_tests ${CMAKE_CURRENT_LIST_DIR}/policies_test.cpp)
target_link_libraries(pkix_policies_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_policies_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_policies_tests)
gtest_discover_tests(pkix_policies_tests TEST_PREFIX "pkix.")

# Qualified-certificate statements from hand-made bytes and openssl-made
# certificates.
add_executable(pkix_qc_tests ${CMAKE_CURRENT_LIST_DIR}/qc_test.cpp)
target_link_libraries(pkix_qc_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_qc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
orvo_warnings(pkix_qc_tests)
gtest_discover_tests(pkix_qc_tests TEST_PREFIX "pkix.")
