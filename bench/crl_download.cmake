# bench_crl_download: a large CRL (about 50 MB) fetched from a local server
# by the certificate store's revocation search (download, signature over the
# body as received, index, search) beside our client's fetch plus
# d2i_X509_CRL, X509_CRL_verify and X509_CRL_get0_by_serial, genuine and with
# a forged signature; each run in a fresh child, with its wall time and the
# rise of its resident memory, as ratios. Run by hand, on a Release build:
#   bench/bench_crl_download [COPIES]
if(TARGET cryptolib_verify AND TARGET orvo_testing)
  add_executable(bench_crl_download ${CMAKE_CURRENT_LIST_DIR}/bench_crl_download.cpp)
  target_link_libraries(bench_crl_download PRIVATE cryptolib_verify cryptolib_softtoken orvo_testing
    OpenSSL::Crypto)
  orvo_warnings(bench_crl_download)
endif()
