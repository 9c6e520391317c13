// The test PDFs of testing/pdf/make-pdfs.sh, of the test seed: in
// $ORVO_TEST_PDFS/s<seed>, shared by the test programs of a build folder
// (the script makes the folder once under its lock and marks it done last),
// else in a private folder. Read-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "testsupport.h"

inline const std::string& testPdfs() {
  static const std::string dir = [] {
    const char* shared = std::getenv("ORVO_TEST_PDFS");
    const std::string d = shared && *shared
                              ? std::string(shared) + "/s" + orvo::testing::testSeed()
                              : orvo::testing::makePrivateTempDir("qxpdf") + "/pdfs";
    if (orvo::testing::run(
            orvo::testing::shellQuote(orvo::testing::sourceDir() + "/testing/pdf/make-pdfs.sh") +
            " " + orvo::testing::shellQuote(d) + " >/dev/null") != 0)
      throw std::runtime_error("make-pdfs.sh failed in " + d);
    return d;
  }();
  return dir;
}

// `out`: `in` (of a classic cross-reference table) and an update no
// signature covers that writes `object` (one "N 0 obj ... endobj", or
// nothing) and adds `trailerKeys` to its trailer.
inline bool appendUpdate(const std::string& in, const std::string& out, const std::string& object,
                         const std::string& trailerKeys) {
  std::ifstream src(in, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  const size_t xrefAt = original.rfind("startxref"), sizeAt = original.rfind("/Size ");
  if (xrefAt == std::string::npos || sizeAt == std::string::npos) return false;
  std::string section = "xref\n0 1\n0000000000 65535 f \n";
  if (!object.empty()) {
    char line[64];
    std::snprintf(line, sizeof line, "%lld 1\n%010zu 00000 n \n", std::stoll(object), original.size());
    section += line;
  }
  char tail[256];
  std::snprintf(tail, sizeof tail, "trailer\n<< /Size %lld /Root 1 0 R /Prev %lld %s>>\nstartxref\n%zu\n%%%%EOF\n",
                std::stoll(original.substr(sizeAt + 6)), std::stoll(original.substr(xrefAt + 9)),
                trailerKeys.empty() ? "" : (trailerKeys + " ").c_str(), original.size() + object.size());
  std::ofstream(out, std::ios::binary) << original << object << section << tail;
  return true;
}

// `out`: `in` and an update no signature covers that writes object 7 (page
// 1's text in make-pdfs.py's files) again with another text.
inline bool appendTextChange(const std::string& in, const std::string& out) {
  const std::string text = "BT /F1 28 Tf 72 700 Td (Pagina cambiata) Tj ET";
  return appendUpdate(in, out,
                      "7 0 obj\n<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                          "\nendstream\nendobj\n",
                      "");
}
