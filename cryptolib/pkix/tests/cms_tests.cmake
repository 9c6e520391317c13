# Signer information, ESS signing-certificate values, certificate sets and
# attribute certificates from the CMS corpus (testing/cms/make-corpus.sh,
# whose counter-signature orvo-cli makes) and hand-made bytes, judged by
# openssl.
add_executable(pkix_signer_tests ${CMAKE_CURRENT_LIST_DIR}/signer_test.cpp)
target_link_libraries(pkix_signer_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_signer_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
target_compile_definitions(pkix_signer_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>")
add_dependencies(pkix_signer_tests orvo-cli)
orvo_warnings(pkix_signer_tests)
gtest_discover_tests(pkix_signer_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED cms_corpus)

add_executable(pkix_certset_tests ${CMAKE_CURRENT_LIST_DIR}/certset_test.cpp)
target_link_libraries(pkix_certset_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_certset_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
target_compile_definitions(pkix_certset_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>")
add_dependencies(pkix_certset_tests orvo-cli)
orvo_warnings(pkix_certset_tests)
gtest_discover_tests(pkix_certset_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED cms_corpus)

# Extended and attribute certificates digested, verified and signed through
# the crypto device over SoftHSM2 and fakep11.
add_executable(pkix_certset_device_tests ${CMAKE_CURRENT_LIST_DIR}/certset_device_test.cpp)
target_link_libraries(pkix_certset_device_tests PRIVATE cryptolib_pkix orvo_testing
  GTest::gtest_main)
target_include_directories(pkix_certset_device_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_certset_device_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>"
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
add_dependencies(pkix_certset_device_tests orvo-cli)
orvo_warnings(pkix_certset_device_tests)
gtest_discover_tests(pkix_certset_device_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED cms_corpus)

# Smoke of the fuzz entry points on their seed corpora (fuzz/corpus/*).
foreach(_what signer_info ess)
  orvo_fuzz_smoke(${_what} cryptolib_pkix)
endforeach()
# The slow ones at fewer offsets of each seed (every seed still runs).
orvo_fuzz_smoke(cert_set cryptolib_pkix POSITIONS 128)
orvo_fuzz_smoke(cms_content cryptolib_pkix PIECES 6 POSITIONS 128)

# ContentInfo, PKCS#7 and CMS signed data and encapsulated content: the corpus's DER and -stream
# envelopes, judged by openssl cms.
add_executable(pkix_cms_content_tests ${CMAKE_CURRENT_LIST_DIR}/cms_content_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_bodies_test.cpp)
target_link_libraries(pkix_cms_content_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_cms_content_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_cms_content_tests PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>"
  P11SHIM_PATH="$<TARGET_FILE:p11shim>")
add_dependencies(pkix_cms_content_tests orvo-cli)
orvo_warnings(pkix_cms_content_tests)
gtest_discover_tests(pkix_cms_content_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED cms_corpus)
