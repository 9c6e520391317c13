# bench_cmdsets: one 2048-bit signature (MSE + PSO) through the maker card
# command set, plain and under the session secure-messaging scheme, through
# pcscd + vpcd + the card simulator's security profile; prints APDUs and
# time per signature. Run by hand (flock /tmp/orvo-vpcd.lock bench_cmdsets).
if(TARGET cardsim_control AND TARGET oqp11_card)
  add_executable(bench_cmdsets ${CMAKE_CURRENT_LIST_DIR}/bench_cmdsets.cpp)
  target_link_libraries(bench_cmdsets PRIVATE oqp11_card cardsim_control)
  orvo_warnings(bench_cmdsets)
endif()
