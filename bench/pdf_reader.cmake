# bench_pdf_reader: PdfSignatureReader::readFile on each hostile file of the
# PDF corpus (testing/verify/make-pdf-corpus.py OUTDIR, made first), and the
# 100,000-entry file beside a clean file of 100,000 objects made at run
# time, as a ratio. Run by hand, on a Release build:
#   bench/bench_pdf_reader OUTDIR
if(TARGET cryptolib_verify)
  add_executable(bench_pdf_reader ${CMAKE_CURRENT_LIST_DIR}/bench_pdf_reader.cpp)
  target_link_libraries(bench_pdf_reader PRIVATE cryptolib_verify)
  orvo_warnings(bench_pdf_reader)
endif()
