# bench_cryptodevice: SecureBuffer SHA-256 of 64 MiB on SoftHSM2 beside
# `openssl dgst -sha256` (target <= 1.2), and RSA-2048 verifyDigest with a
# SubjectPublicKeyInfo beside `openssl speed rsa2048` (no target), as
# ratios. Run by hand on a Release build: bench/bench_cryptodevice [MODULE]
if(TARGET cryptolib_algorithms)
  add_executable(bench_cryptodevice ${CMAKE_CURRENT_LIST_DIR}/bench_cryptodevice.cpp)
  target_include_directories(bench_cryptodevice PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_cryptodevice PRIVATE cryptolib_algorithms OpenSSL::Crypto)
  orvo_warnings(bench_cryptodevice)
endif()
