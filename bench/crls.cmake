# bench_crls: CertificateList::decode against d2i_X509_CRL on the 20,000- and
# 200,000-entry CRLs of testing/pki/make-crl-corpus.sh (time ratio ours /
# OpenSSL and heap bytes per entry of both sides), and decodeAndDigestTbs +
# verifySignature through the crypto device over SoftHSM2 against
# d2i_X509_CRL + X509_CRL_verify (ratio printed). Run by hand, on a Release
# build:
#   bench/bench_crls
if(TARGET orvo_testing)
  add_executable(bench_crls ${CMAKE_CURRENT_LIST_DIR}/bench_crls.cpp)
  target_link_libraries(bench_crls PRIVATE cryptolib_pkix orvo_testing OpenSSL::Crypto)
  orvo_warnings(bench_crls)
endif()
