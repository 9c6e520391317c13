// A second judge of the verifier's PDF signature reader: for every signature
// field of the signed files of testing/verify/make-pdf-corpus.py,
// qx_pades_extract_cms (through MuPDF) writes the /Contents and the covered
// bytes; the reader must hold one record with the same /Contents whose two
// ranges are those bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PdfSignatureReader.h"
#include "qx_pades.h"
#include "testsupport.h"

namespace {

std::vector<std::string> signedFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir + "/corpus.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, name;
    ls >> kind >> name;
    if (kind == "file" && line.find(" judge=1 ") != std::string::npos) out.push_back(dir + "/" + name);
  }
  return out;
}

TEST(PdfReaderJudge, MuPdfExtractsWhatTheReaderRecords) {
  const char* dir = std::getenv("ORVO_PDF_CORPUS");
  if (!dir || !*dir) GTEST_SKIP() << "run through ctest: the PDF corpus is its fixture";
  std::string tmp = orvo::testing::makePrivateTempDir("readerjudge");
  std::vector<std::string> files = signedFiles(dir);
  ASSERT_GE(files.size(), 2u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    PdfSignatureReader r;
    ASSERT_EQ(r.readFile(file.c_str()), 255);
    int64_t indices[16];
    int64_t fields = get_sigfields_indexes(file.c_str(), indices, 16);
    // MuPDF lists the fields of /AcroForm /Fields, which may name fewer than
    // the file's signature dictionaries: each field listed is checked.
    ASSERT_GE(fields, 1);
    ASSERT_LE(fields, static_cast<int64_t>(r.getSignatureCount()));
    for (int64_t k = 0; k < fields; ++k) {
      std::string p7s = tmp + "/x.p7s", covered = tmp + "/x.bin";
      ASSERT_EQ(qx_pades_extract_cms(file.c_str(), covered.c_str(), p7s.c_str(),
                                     static_cast<int>(indices[k])),
                0);
      std::string cms = orvo::testing::readFile(p7s), bytes = orvo::testing::readFile(covered);
      bool found = false;
      for (uint32_t i = 0; i < r.getSignatureCount() && !found; ++i) {
        r.selectSignature(i);
        std::string contents(reinterpret_cast<const char*>(r.getContents()), r.getContentsLength());
        if (contents != cms) continue;
        found = true;
        std::string ranges(reinterpret_cast<const char*>(r.getRange1()), r.getLength1());
        ranges.append(reinterpret_cast<const char*>(r.getRange2()), r.getLength2());
        EXPECT_TRUE(ranges == bytes) << "field " << k;
      }
      EXPECT_TRUE(found) << "field " << k << ": no record with its /Contents";
    }
  }
}

}  // namespace
