# bench_frontend: C_Initialize -> C_GetSlotList -> C_OpenSession ->
# C_Finalize over pcscd + vpcd + the card simulator (run by hand, under
# flock /tmp/orvo-vpcd.lock).
if(TARGET cardsim_control AND TARGET oqp11_api)
  add_executable(bench_frontend ${CMAKE_CURRENT_LIST_DIR}/bench_frontend.cpp)
  target_include_directories(bench_frontend PRIVATE ${PROJECT_SOURCE_DIR}/pkcs11/api/tests)
  target_link_libraries(bench_frontend PRIVATE oqp11_api oqp11_card cardsim_control)
  orvo_warnings(bench_frontend)
endif()
