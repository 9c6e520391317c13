# bench_algorithms: DES-CBC, 3DES-CBC, RC2-CBC, HMAC-SHA256 (16 KiB
# messages), RSA-2048 public and private and PBKDF2-HMAC-SHA1 (100,000
# rounds) beside OpenSSL doing the same work in the same run, as ratios;
# then PKCS#1 type-2 and PKCS#5 unpadding on good and bad blocks. Run by
# hand on a Release build: bench/bench_algorithms [--seconds S]
if(TARGET cryptolib_algorithms)
  add_executable(bench_algorithms ${CMAKE_CURRENT_LIST_DIR}/bench_algorithms.cpp)
  target_link_libraries(bench_algorithms PRIVATE cryptolib_algorithms OpenSSL::Crypto)
  orvo_warnings(bench_algorithms)
endif()
