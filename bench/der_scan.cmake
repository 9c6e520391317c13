# bench_der_scan: the end of an indefinite-length element found by
# AttributeValue::decode beside OpenSSL's d2i_ASN1_SEQUENCE_ANY, on runs of
# 1, 2 and 4 million NULLs without an end-of-contents (both refuse them).
# Run by hand on a Release build; prints the time ratio and the growth of
# each side when the run doubles.
if(TARGET cryptolib_foundation)
  add_executable(bench_der_scan ${CMAKE_CURRENT_LIST_DIR}/bench_der_scan.cpp)
  target_link_libraries(bench_der_scan PRIVATE cryptolib_foundation OpenSSL::Crypto)
  orvo_warnings(bench_der_scan)
endif()
