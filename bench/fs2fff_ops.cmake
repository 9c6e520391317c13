# bench_fs2fff_ops: the object file-system token on the in-process card
# simulator: a warm 1024/2048-bit signature, DES3-CBC over 1 KB and a
# certificate creation, with the APDUs each sends and the time beside
# OpenSSL doing the same cryptography in software. Run by hand.
if(TARGET cns_test_support AND TARGET oqp11_fs2fff)
  add_executable(bench_fs2fff_ops ${CMAKE_CURRENT_LIST_DIR}/bench_fs2fff_ops.cpp)
  target_include_directories(bench_fs2fff_ops PRIVATE ${PROJECT_SOURCE_DIR}/pkcs11/fs2fff/tests)
  target_link_libraries(bench_fs2fff_ops PRIVATE oqp11_fs2fff cns_test_support OpenSSL::Crypto)
  orvo_warnings(bench_fs2fff_ops)
endif()
