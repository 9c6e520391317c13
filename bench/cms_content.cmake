# bench_cms_content: ContentInfo decode against d2i_CMS_ContentInfo on the
# -cades envelope of the CMS corpus and a 20 MB -stream envelope (time
# ratio ours / OpenSSL). Run by hand, on a Release build:
#   bench/bench_cms_content
if(TARGET orvo_testing AND TARGET orvo-cli)
  add_executable(bench_cms_content ${CMAKE_CURRENT_LIST_DIR}/bench_cms_content.cpp)
  target_link_libraries(bench_cms_content PRIVATE cryptolib_pkix orvo_testing OpenSSL::Crypto)
  target_compile_definitions(bench_cms_content PRIVATE ORVO_CLI_PATH="$<TARGET_FILE:orvo-cli>")
  add_dependencies(bench_cms_content orvo-cli)
  orvo_warnings(bench_cms_content)
endif()
