// The test PDFs of testing/pdf/make-pdfs.sh: the folder ctest made for the
// run ($ORVO_TEST_PDFS), else a private one made on first use. Read-only.
#pragma once

#include <cstdlib>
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
