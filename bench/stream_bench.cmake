# bench_lzw: our LZW coder beside libtiff's on 16 MiB of text, in memory.
# bench_mime: MimeReader over a 64 MiB m7m beside Buffer::loadFile.
# Run by hand on a Release build; each prints its time ratio.
if(TARGET cryptolib_foundation)
  pkg_check_modules(BENCH_TIFF QUIET IMPORTED_TARGET libtiff-4)
  if(BENCH_TIFF_FOUND)
    add_executable(bench_lzw ${CMAKE_CURRENT_LIST_DIR}/bench_lzw.cpp)
    target_link_libraries(bench_lzw PRIVATE cryptolib_foundation PkgConfig::BENCH_TIFF)
    orvo_warnings(bench_lzw)
  endif()
  add_executable(bench_mime ${CMAKE_CURRENT_LIST_DIR}/bench_mime.cpp)
  target_link_libraries(bench_mime PRIVATE cryptolib_foundation)
  orvo_warnings(bench_mime)
endif()
# bench_xml_c14n: canonical XML through the signature node sets beside
# libxml2's whole-document canonical form, 1 MiB and 8 MiB.
if(TARGET cryptolib_foundation)
  add_executable(bench_xml_c14n ${CMAKE_CURRENT_LIST_DIR}/bench_xml_c14n.cpp)
  target_link_libraries(bench_xml_c14n PRIVATE cryptolib_foundation)
  orvo_warnings(bench_xml_c14n)
endif()
