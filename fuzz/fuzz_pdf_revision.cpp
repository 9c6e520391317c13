// The signature revision over mutated small PDFs, in memory: no crash, no
// hang, and a revision whose byte range covers the input and the appended
// bytes exactly, around a /Contents placeholder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdfdoc.h"
#include "revision.h"
#include "vtCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    vtSetDiagnosticOutput(std::fopen("/dev/null", "w"));
    return true;
  }();
  (void)quiet;
  qx::PdfDoc pdf;
  if (pdf.openMemory(data, size) != qx::kOk) return 0;
  qx::RevisionRequest req;
  req.signer = "Fuzz";
  req.reason = "(reason) \\";
  req.page = size ? data[0] % 3 : 0;
  req.now = 1700000000;
  std::string tail;
  qx::RevisionResult r;
  if (qx::buildRevision(pdf, req, static_cast<int64_t>(size), tail, r) != qx::kOk) return 0;
  const int64_t total = static_cast<int64_t>(size + tail.size());
  if (r.range[0] != 0 || r.range[2] - r.range[1] != 10002 || r.range[2] + r.range[3] != total ||
      r.range[1] <= static_cast<int64_t>(size) ||
      tail.compare(static_cast<size_t>(r.range[1]) - size, 33,
                   "<FFAB1A1E4512133551D0E04160414999") != 0 ||
      tail.compare(static_cast<size_t>(r.range[2]) - size - 1, 1, ">") != 0)
    std::abort();
  return 0;
}
