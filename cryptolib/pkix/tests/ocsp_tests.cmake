# OCSP requests and responses and time-stamp records from the corpus of
# testing/pki/make-ocsp-corpus.sh and hand-made bytes, judged by openssl.
foreach(_group ocsp timestamp)
  add_executable(pkix_${_group}_tests ${CMAKE_CURRENT_LIST_DIR}/${_group}_test.cpp)
  target_link_libraries(pkix_${_group}_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
  target_include_directories(pkix_${_group}_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests)
  orvo_warnings(pkix_${_group}_tests)
  gtest_discover_tests(pkix_${_group}_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)
endforeach()


# Digests, signature checks and signing of OCSP records through the crypto
# device over SoftHSM2, judged by openssl.
add_executable(pkix_ocsp_device_tests ${CMAKE_CURRENT_LIST_DIR}/ocsp_verify_test.cpp)
target_link_libraries(pkix_ocsp_device_tests PRIVATE cryptolib_pkix orvo_testing GTest::gtest_main)
target_include_directories(pkix_ocsp_device_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/cryptolib/foundation/tests ${PROJECT_SOURCE_DIR}/cryptolib/algorithms/tests)
target_compile_definitions(pkix_ocsp_device_tests PRIVATE P11SHIM_PATH="$<TARGET_FILE:p11shim>")
orvo_warnings(pkix_ocsp_device_tests)
gtest_discover_tests(pkix_ocsp_device_tests TEST_PREFIX "pkix." DISCOVERY_TIMEOUT 60)

# Smoke of the OCSP and time-stamp fuzz entry points on their seed corpora.
foreach(_what ocsp timestamp)
  orvo_fuzz_smoke(${_what} cryptolib_pkix)
endforeach()
