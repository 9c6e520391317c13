# Signature BIT STRINGs of certificates, CRLs and OCSP responses, made by
# OpenSSL and judged by openssl and through the crypto device over SoftHSM2.
add_executable(pkix_signature_bits_tests ${CMAKE_CURRENT_LIST_DIR}/signature_bits_test.cpp)
target_link_libraries(pkix_signature_bits_tests PRIVATE cryptolib_pkix orvo_testing
  OpenSSL::Crypto GTest::gtest_main)
target_include_directories(pkix_signature_bits_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_signature_bits_tests PRIVATE P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(pkix_signature_bits_tests)
gtest_discover_tests(pkix_signature_bits_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
