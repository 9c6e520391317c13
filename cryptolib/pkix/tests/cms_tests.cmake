# Signer information and ESS signing-certificate values from the CMS corpus
# (testing/cms/make-corpus.sh, whose counter-signature orvo-cli makes) and
# hand-made bytes, judged by openssl.
add_executable(pkix_signer_tests ${CMAKE_CURRENT_LIST_DIR}/signer_test.cpp)
target_link_libraries(pkix_signer_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_signer_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
target_compile_definitions(pkix_signer_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>")
add_dependencies(pkix_signer_tests orvo-cli)
orvo_warnings(pkix_signer_tests)
gtest_discover_tests(pkix_signer_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)

# Smoke of the fuzz entry points on their seed corpora (fuzz/corpus/*).
foreach(_what signer_info ess)
  orvo_fuzz_smoke(${_what} cryptolib_pkix)
endforeach()
