# bench_revocation: the path checker's CRL revocation check (cached, cold)
# and the cache's serial lookup against X509_verify_cert with CRL checks
# and X509_CRL_get0_by_serial, on the 200,000- and 20,000-entry CRLs of
# testing/pki/make-crl-corpus.sh, in process (no network), as ratios. Run by
# hand, on a Release build:
#   bench/bench_revocation
if(TARGET cryptolib_verify AND TARGET orvo_testing)
  add_executable(bench_revocation ${CMAKE_CURRENT_LIST_DIR}/bench_revocation.cpp)
  target_link_libraries(bench_revocation PRIVATE cryptolib_verify cryptolib_softtoken orvo_testing
    OpenSSL::Crypto)
  orvo_warnings(bench_revocation)
endif()
