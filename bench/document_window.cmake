# bench_document_window: the document window's verification on open as the
# application runs it (offscreen), timed to its verdict; driven by
# bench/verify_window_bench.sh beside orvo-cli verify.
if(TARGET orvo_app)
  add_executable(bench_document_window ${CMAKE_CURRENT_LIST_DIR}/bench_document_window.cpp)
  target_link_libraries(bench_document_window PRIVATE orvo_app)
  orvo_desktop_program(bench_document_window)
  orvo_warnings(bench_document_window)
endif()
