# bench_kelpie_daemon: SELECT + READ BINARY (256) through the kelpie daemon
# over a simulated token, beside pcscd + vpcd + cardsim in the same run,
# and the transaction hand-over time (run by hand).
if(TARGET kelpie-hidsim AND TARGET cardsim_control)
  pkg_check_modules(BENCH_KELPIE_PCSC REQUIRED IMPORTED_TARGET libpcsclite)
  add_executable(bench_kelpie_daemon ${CMAKE_CURRENT_LIST_DIR}/bench_kelpie_daemon.cpp)
  target_link_libraries(bench_kelpie_daemon PRIVATE kelpie_client cardsim_control PkgConfig::BENCH_KELPIE_PCSC)
  target_compile_definitions(bench_kelpie_daemon PRIVATE KELPIE_HIDSIM="$<TARGET_FILE:kelpie-hidsim>")
  add_dependencies(bench_kelpie_daemon kelpie-hidsim)
  orvo_warnings(bench_kelpie_daemon)
endif()
