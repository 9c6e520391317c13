# bench_kelpie_soak: kelpie's heap per card removal, token replug and short
# client, after N and 4N cycles (in process over the simulated token).
if(TARGET kelpie_service AND TARGET hidsim)
  add_executable(bench_kelpie_soak ${CMAKE_CURRENT_LIST_DIR}/bench_kelpie_soak.cpp)
  target_include_directories(bench_kelpie_soak PRIVATE ${PROJECT_SOURCE_DIR}/testing/kelpie-soak
    ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_kelpie_soak PRIVATE kelpie_service hidsim OpenSSL::Crypto)
  target_compile_definitions(bench_kelpie_soak PRIVATE
    CARDSIM_PROFILE_DIR="${PROJECT_SOURCE_DIR}/testing/cardsim/profiles")
  orvo_warnings(bench_kelpie_soak)
endif()
