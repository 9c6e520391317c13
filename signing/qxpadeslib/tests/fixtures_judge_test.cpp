// Every PDF test fixture of the project (testing/pdf/make-pdfs.sh and the
// verifier's corpus, testing/verify/make-pdf-corpus.py) signed once and
// twice by the revision writer: the verifier's own later-changes analysis
// finds every signature that was whole still whole, or the writer refuses
// with nothing written. Only a certification that allows no change
// (DocMDP /P 1) is refused before the revision is made.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "earlierSignatures.h"
#include "pdf_fixtures.h"
#include "qx_pades.h"
#include "testsupport.h"

namespace {

std::vector<std::string> pdfsIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0)
        out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int prepare(const std::string& input, const std::string& revised) {
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, input.c_str());
  qx_pades_set_clean(c, 0);
  qx_pades_set_signer_name(c, "ROSSI MARIO");
  qx_pades_set_reason(c, "Approvazione");
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, (revised + ".tosign").c_str());
  const int r = qx_pades_prepare(c);
  qx_pades_free_context(c);
  return r;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(FixtureJudge, EveryFixtureSignedOnceAndTwiceKeepsItsEarlierSignatures) {
  // The corpus holds make-pdfs.sh's files in its pdfs/ folder.
  const char* corpus = std::getenv("ORVO_PDF_CORPUS");
  std::vector<std::string> files = pdfsIn(corpus && *corpus ? std::string(corpus) + "/pdfs" : testPdfs());
  if (corpus && *corpus) {
    const std::vector<std::string> more = pdfsIn(corpus);
    ASSERT_FALSE(more.empty()) << corpus;
    files.insert(files.end(), more.begin(), more.end());
  }
  ASSERT_GT(files.size(), 20u);
  const std::string work = orvo::testing::makePrivateTempDir("qxjudge");
  size_t signedTwice = 0, refused = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string in = file;
    if (!qx::certificationRefusal(in).empty()) {
      ++refused;
      continue;
    }
    for (int round = 1; round <= 2; ++round) {
      const std::string out = work + "/" + std::to_string(round) + ".pdf";
      std::remove(out.c_str());
      const int r = prepare(in, out);
      if (r != 0) {  // refused for what it is (damaged, encrypted, no page): nothing written
        EXPECT_FALSE(exists(out)) << "result " << r;
        break;
      }
      const std::string broken = qx::brokenEarlierSignature(in, out);
      EXPECT_EQ(broken, "") << "signature " << round;
      if (round == 2) ++signedTwice;
      const std::string next = work + "/in.pdf";
      ASSERT_EQ(std::rename(out.c_str(), next.c_str()), 0);
      in = next;
    }
  }
  EXPECT_GT(signedTwice, files.size() / 2);
  EXPECT_GT(refused, 0u);
}

}  // namespace
