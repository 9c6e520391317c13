// Every PDF test fixture of the project (testing/pdf/make-pdfs.sh and the
// verifier's corpus, testing/verify/make-pdf-corpus.py) signed once and
// twice by the revision writer, none refused for where its box goes (every
// page takes one): the verifier's own later-changes analysis
// finds every signature that was whole still whole, or the writer refuses
// with nothing written. Only a certification that allows no change
// (DocMDP /P 1) is refused before the revision is made. A refusal may only
// blame an object of the input (an update no signature covered, which the
// new signature would make look signed), never one the writer wrote.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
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

// The numbers of the objects written after the first `from` bytes.
std::set<uint64_t> objectsAfter(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<uint64_t> out;
  for (size_t at = bytes.find(" obj\n", from); at != std::string::npos; at = bytes.find(" obj\n", at + 1)) {
    size_t start = bytes.rfind('\n', at);
    unsigned long long num = 0, gen = 0;
    if (start != std::string::npos && std::sscanf(bytes.c_str() + start + 1, "%llu %llu obj", &num, &gen) == 2)
      out.insert(num);
  }
  return out;
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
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
  size_t signedTwice = 0, refused = 0, refusedByJudge = 0;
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
        EXPECT_FALSE(orvo::testing::pathExists(out)) << "result " << r;
        // Never for where the box goes: without a given centre every page
        // takes it (-7: refused input).
        EXPECT_NE(r, -7) << "signature " << round << " refused for the box's place";
        break;
      }
      const std::string broken = qx::brokenEarlierSignature(in, out);
      if (!broken.empty()) {
        // The change blamed, and its object when it has one (a trailer's
        // key has none).
        const size_t change = broken.find("modifica non consentita, ");
        ASSERT_NE(change, std::string::npos) << broken;
        const size_t at = broken.find("(oggetto ", change);
        if (at != std::string::npos) {
          const uint64_t blamed = std::stoull(broken.substr(at + 9));
          EXPECT_EQ(objectsAfter(out, fileSize(in)).count(blamed), 0u)
              << "signature " << round << ": " << broken;
        }
        ++refusedByJudge;
        break;
      }
      if (round == 2) ++signedTwice;
      const std::string next = work + "/in.pdf";
      ASSERT_EQ(std::rename(out.c_str(), next.c_str()), 0);
      in = next;
    }
  }
  EXPECT_GT(signedTwice, files.size() / 2);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(refusedByJudge, 0u);  // approval-then-change.pdf at least
}

}  // namespace
