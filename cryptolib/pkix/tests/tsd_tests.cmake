# Time-stamped data (.tsd) through ContentInfo: the corpus's files made with
# openssl ts by testing/cms/make-tsd.sh, judged by openssl ts -verify.
add_executable(pkix_tsd_tests ${CMAKE_CURRENT_LIST_DIR}/tsd_test.cpp)
target_link_libraries(pkix_tsd_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_tsd_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
target_compile_definitions(pkix_tsd_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>")
add_dependencies(pkix_tsd_tests orvo-cli)
orvo_warnings(pkix_tsd_tests)
gtest_discover_tests(pkix_tsd_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED cms_corpus)
