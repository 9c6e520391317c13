# bench_pdf_verify: one signed PDF through the PDF worker alone (no CA
# list, no status check), to time the worker apart from orvo-cli verify
# (bench/verify_pdf_bench.sh times the whole command beside pdfsig).
if(TARGET cryptolib_verify AND TARGET cryptolib_softtoken)
  add_executable(bench_pdf_verify ${CMAKE_CURRENT_LIST_DIR}/bench_pdf_verify.cpp)
  target_link_libraries(bench_pdf_verify PRIVATE cryptolib_verify cryptolib_softtoken)
  orvo_warnings(bench_pdf_verify)
endif()
