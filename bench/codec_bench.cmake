# bench_codec: our DER decoding into retained objects against OpenSSL d2i of
# the same object (and the free of both) on a certificate, a 20,000-entry
# CRL and a CMS envelope made at run time (needs the openssl command and
# python3); checks that our tree writes back the input and that d2i takes
# it all, then prints the time ratio ours / OpenSSL and the allocations per
# element of each side (counted in a child run of itself). Run by hand, on a
# Release build:
#   bench/bench_codec [--benchmark_repetitions=5]
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET cryptolib_foundation AND TARGET orvo_testing)
  add_executable(bench_codec ${CMAKE_CURRENT_LIST_DIR}/bench_codec.cpp)
  target_link_libraries(bench_codec PRIVATE cryptolib_foundation orvo_testing OpenSSL::Crypto benchmark::benchmark)
  target_include_directories(bench_codec PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../cryptolib/foundation/tests)
  orvo_warnings(bench_codec)
endif()
