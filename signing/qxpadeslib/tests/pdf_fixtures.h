// The test PDFs of testing/pdf/make-pdfs.sh: the folder ctest made for the
// run ($ORVO_TEST_PDFS), else a private one made on first use. Read-only.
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
    const char* made = std::getenv("ORVO_TEST_PDFS");
    if (made && *made &&
        orvo::testing::run("test -e " +
                           orvo::testing::shellQuote(std::string(made) + "/big.pdf")) == 0)
      return std::string(made);
    std::string d = orvo::testing::makePrivateTempDir("qxpdf") + "/pdfs";
    if (orvo::testing::run(
            orvo::testing::shellQuote(orvo::testing::sourceDir() + "/testing/pdf/make-pdfs.sh") +
            " " + orvo::testing::shellQuote(d) + " >/dev/null") != 0)
      throw std::runtime_error("make-pdfs.sh failed");
    return d;
  }();
  return dir;
}

// `out`: `in` and an update no signature covers that writes object 7 (page
// 1's text in make-pdfs.py's files) again with another text.
inline bool appendTextChange(const std::string& in, const std::string& out) {
  std::ifstream src(in, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  const size_t xrefAt = original.rfind("startxref"), sizeAt = original.rfind("/Size ");
  if (xrefAt == std::string::npos || sizeAt == std::string::npos) return false;
  const std::string text = "BT /F1 28 Tf 72 700 Td (Pagina cambiata) Tj ET";
  const std::string object = "7 0 obj\n<< /Length " + std::to_string(text.size()) + " >>\nstream\n" +
                             text + "\nendstream\nendobj\n";
  char tail[256];
  std::snprintf(tail, sizeof tail,
                "xref\n0 1\n0000000000 65535 f \n7 1\n%010zu 00000 n \ntrailer\n<< /Size %lld /Root 1 0 R "
                "/Prev %lld >>\nstartxref\n%zu\n%%%%EOF\n",
                original.size(), std::stoll(original.substr(sizeAt + 6)),
                std::stoll(original.substr(xrefAt + 9)), original.size() + object.size());
  std::ofstream(out, std::ios::binary) << original << object << tail;
  return true;
}
