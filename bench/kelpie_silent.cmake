# bench_kelpie_silent: a good client's TRANSMIT through the daemon (its
# reader threads, in process, real time) beside a silent device, as a ratio
# to the same without it.
if(TARGET hidsim AND TARGET kelpie_service)
  add_executable(bench_kelpie_silent ${CMAKE_CURRENT_LIST_DIR}/bench_kelpie_silent.cpp)
  target_link_libraries(bench_kelpie_silent PRIVATE kelpie_service hidsim)
  target_compile_definitions(bench_kelpie_silent PRIVATE
    BENCH_PROFILE="${PROJECT_SOURCE_DIR}/testing/cardsim/profiles/basic.json")
  orvo_warnings(bench_kelpie_silent)
endif()
