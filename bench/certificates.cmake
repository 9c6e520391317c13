# bench_certificates: our certificate decode + encode against d2i_X509 +
# i2d_X509, and decodeAndDigestTbs + verifySignature through the crypto
# device over SoftHSM2 against d2i_X509 + X509_verify, on the RSA roots of
# ca-certificates and the certificate corpus; prints both ratios ours /
# OpenSSL. Run by hand, on a Release build:
#   bench/bench_certificates [--benchmark_repetitions=3]
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET orvo_testing)
  add_executable(bench_certificates ${CMAKE_CURRENT_LIST_DIR}/bench_certificates.cpp)
  target_link_libraries(bench_certificates PRIVATE cryptolib_pkix orvo_testing OpenSSL::Crypto
    benchmark::benchmark)
  orvo_warnings(bench_certificates)
endif()
