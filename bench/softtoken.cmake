# bench_softtoken: the built-in software token beside SoftHSM2 on DS0
# (C_Sign, C_Verify, C_Digest, CryptoDevice::verifyDigest), as ratios. Needs
# the test fixtures (SoftHSM2 token, test PKI). Run by hand on a Release
# build: bench/bench_softtoken [--seconds S]
if(TARGET cryptolib_softtoken AND TARGET orvo_testing)
  add_executable(bench_softtoken ${CMAKE_CURRENT_LIST_DIR}/bench_softtoken.cpp)
  target_link_libraries(bench_softtoken PRIVATE cryptolib_softtoken orvo_testing ${CMAKE_DL_LIBS})
  orvo_warnings(bench_softtoken)
endif()
