# bench_fs2fff: a CKA_LABEL search and a full attribute read through
# liboqPKCS11.so on the simulated object file-system card with 32 objects,
# cold and warm, with the APDUs the card saw, beside the same APDUs sent
# straight through SCardTransmit. Run by hand under flock /tmp/orvo-vpcd.lock.
if(TARGET oqPKCS11 AND TARGET cardsim_control)
  pkg_check_modules(BENCH_FS2FFF_PCSC REQUIRED IMPORTED_TARGET libpcsclite)
  add_executable(bench_fs2fff ${CMAKE_CURRENT_LIST_DIR}/bench_fs2fff.cpp)
  target_link_libraries(bench_fs2fff PRIVATE cardsim_control orvo_pkcs11_headers
    PkgConfig::BENCH_FS2FFF_PCSC ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_fs2fff PRIVATE BENCH_FS2FFF_MODULE="$<TARGET_FILE:oqPKCS11>")
  add_dependencies(bench_fs2fff oqPKCS11 cardsim)
  orvo_warnings(bench_fs2fff)
endif()
