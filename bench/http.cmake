# bench_http_fetch: httpFetch beside curl on a local server (700 KB CRL as
# DER and Base64, 30 MB DER); prints the time ratio and peak RSS. Needs curl.
if(TARGET cryptolib_net AND TARGET orvo_testing)
  add_executable(bench_http_fetch ${CMAKE_CURRENT_LIST_DIR}/bench_http_fetch.cpp)
  target_include_directories(bench_http_fetch PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_http_fetch PRIVATE cryptolib_net orvo_testing)
  orvo_warnings(bench_http_fetch)
endif()
