# bench_cns: warm and cold signatures through liboqPKCS11.so on the simulated
# CNS card (pcscd + vpcd + the card simulator), with the APDUs the card saw.
# Run by hand under flock /tmp/orvo-vpcd.lock.
if(TARGET oqPKCS11 AND TARGET cardsim_control)
  add_executable(bench_cns ${CMAKE_CURRENT_LIST_DIR}/bench_cns.cpp)
  target_link_libraries(bench_cns PRIVATE cardsim_control orvo_pkcs11_headers ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_cns PRIVATE BENCH_CNS_MODULE="$<TARGET_FILE:oqPKCS11>")
  add_dependencies(bench_cns oqPKCS11 cardsim)
  orvo_warnings(bench_cns)
endif()
