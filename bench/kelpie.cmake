# bench_kelpie: one APDU through the USB token driver and through the NFC
# reader driver over the simulated devices, beside the cardsim card answering
# the same APDU directly: HID writes, reads, opens, time-outs and time.
if(TARGET hidsim)
  add_executable(bench_kelpie ${CMAKE_CURRENT_LIST_DIR}/bench_kelpie.cpp)
  target_link_libraries(bench_kelpie PRIVATE kelpie_core hidsim)
  target_compile_definitions(bench_kelpie PRIVATE
    BENCH_PROFILE="${PROJECT_SOURCE_DIR}/testing/cardsim/profiles/basic.json")
  orvo_warnings(bench_kelpie)
endif()
