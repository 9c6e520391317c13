// The facade reads its input from one opening: a file renamed over the
// input's path after that opening is not what is judged, on every road
// (PDF, time-stamp files, PKCS#7 and CMS in DER and PEM, with a detached
// document or a time-stamp file, m7m, TSD, XML), and the same holds for
// the second file given beside it. The opens of this process are watched
// here (open, open64, openat and openat64 defined in the test program come
// before the C library's), and the first opening of the watched path puts
// another file in its place.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FacadeTestSupport.h"
#include "VerificationFacade.h"

namespace {

std::atomic<int> gOpens{0};
std::atomic<bool> gWatching{false};
std::string gWatched;  // set before gWatching, read while it is true
std::string gSwapIn;   // renamed over gWatched at its first opening

int watchedOpen(int dirFd, const char* path, int flags, mode_t mode) {
  const int fd = static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, mode));
  if (gWatching.load() && path && gWatched == path && gOpens.fetch_add(1) == 0 && !gSwapIn.empty())
    std::rename(gSwapIn.c_str(), gWatched.c_str());
  return fd;
}

mode_t modeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return watchedOpen(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return watchedOpen(AT_FDCWD, path, flags, mode);
}
int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return watchedOpen(dirFd, path, flags, mode);
}
int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return watchedOpen(dirFd, path, flags, mode);
}
}

namespace {

using namespace facadetest;

class FacadeInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(verify::initLibrary(dir.c_str(), nullptr, (dir + "/log.txt").c_str(), 2), 1);
    verify::setResultFile(out);
  }
  void TearDown() override {
    gWatching = false;
    verify::discardResult();
  }
  // What the document says of the file's signatures.
  std::string judged(const std::string& input) {
    EXPECT_EQ(verify::verifyAndReport(input, "", false), 1);
    return xpath(out, "string(/aubade/signedData/@filetype)") + "|" +
           xpath(out, "count(/aubade/signedData/signer[status='OK'])") + "|" + xpath(out, "string(/aubade/signedData)");
  }

  // What judge() gives while the first opening of watched puts swapIn in
  // its place; *opens: how many times watched was opened.
  template <class Judge>
  static std::string whileSwapped(const std::string& watched, const std::string& swapIn, Judge judge, int* opens) {
    gWatched = watched;
    gSwapIn = swapIn;
    gOpens = 0;
    gWatching = true;
    const std::string seen = judge();
    gWatching = false;
    *opens = gOpens.load();
    return seen;
  }

  std::string dir = orvo::testing::makePrivateTempDir("facade-input");
  std::string out = dir + "/output.xml";
};

TEST_F(FacadeInput, AFileRenamedOverTheInputAfterItOpensIsNotJudged) {
  const char* pdfs = std::getenv("ORVO_PDF_CORPUS");
  ASSERT_TRUE(pdfs && *pdfs);
  const std::string signedPdf = sh("ls " + shellQuote(pdfs) + "/ours-*.pdf | head -n 1");
  ASSERT_FALSE(signedPdf.empty());
  // Another PDF, without signatures, to be put in its place.
  writeFile(dir + "/doc.pdf", readFile(signedPdf));
  writeFile(dir + "/changed.pdf", "%PDF-1.4\n" + std::string(200, ' '));
  const std::string asSigned = judged(dir + "/doc.pdf");
  const std::string asChanged = judged(dir + "/changed.pdf");
  ASSERT_NE(asSigned, asChanged);

  int opens = 0;
  const std::string seen =
      whileSwapped(dir + "/doc.pdf", dir + "/changed.pdf", [&] { return judged(dir + "/doc.pdf"); }, &opens);
  EXPECT_EQ(opens, 1) << "the input's path opened again";
  EXPECT_EQ(seen, asSigned) << "a file put in the input's place was judged";
}

// An m7m of a p7m and a time-stamp reply over it, as the signing layer
// writes one.
std::string m7mOf(const std::string& p7m, const std::string& reply) {
  return "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"Orvo\"\r\n\r\n"
         "--Orvo\r\nContent-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
         p7m + "\r\n--Orvo\r\nContent-Type: application/timestamp\r\n\r\n" + reply + "\r\n--Orvo--\r\n\r\n";
}

// Every road: the input, or the second file beside it, opened once; what
// is judged is the file that opening found, not one renamed over it.
TEST_F(FacadeInput, EveryRoadJudgesTheFilesItOpened) {
  const orvo::testing::Pki& ts = orvo::testing::testTimeStampCorpus();
  const orvo::testing::Pki& xades = orvo::testing::testXadesCorpus();
  // The roots of every signer here trusted, no revocation asked: a verdict
  // tells the bytes judged.
  ASSERT_EQ(sh("cat " + shellQuote(orvo::testing::testPki().path("root.der")) + " " +
               shellQuote(corpusFile("pki/root.der")) + " > " + shellQuote(dir + "/cas.der") + " && echo ok"),
            "ok");
  ASSERT_TRUE(verify::loadCaList(dir + "/cas.der", nullptr));
  verify::setCrlCheckPkcs7(0);
  verify::setCrlCheckTimeStamp(0);
  verify::setCaCrlCheck(0);
  const std::string cades = readFile(ts.path("cades.p7m"));
  const std::string overCades =
      orvo::testing::tsaReply(sh("openssl dgst -sha256 -r " + shellQuote(ts.path("cades.p7m")) + " | cut -d' ' -f1"));
  struct Row {
    std::string what, input, second;  // names in dir, and their bytes
    std::string inputBytes, secondBytes;
    bool watchSecond;
  } rows[] = {
      {"time-stamp reply", "r.tsr", "r.txt", readFile(ts.path("reply.tsr")), readFile(ts.path("doc.txt")), false},
      {"time-stamp reply's document", "r.tsr", "r.txt", readFile(ts.path("reply.tsr")), readFile(ts.path("doc.txt")),
       true},
      {"time-stamp token", "t.tst", "t.txt", readFile(ts.path("token.tst")), readFile(ts.path("doc.txt")), false},
      {"p7m", "a.p7m", "", readFile(corpusFile("cades-sha256.p7m")), "", false},
      {"PEM p7m", "pem.p7m", "", readFile(corpusFile("cades-pem.p7m")), "", false},
      {"CMS p7m", "keyid.p7m", "", readFile(corpusFile("keyid.p7m")), "", false},
      {"detached p7m", "d.p7m", "d.txt", readFile(corpusFile("detached-v1.p7m")), readFile(corpusFile("doc.txt")),
       false},
      {"detached p7m's document", "d.p7m", "d.txt", readFile(corpusFile("detached-v1.p7m")),
       readFile(corpusFile("doc.txt")), true},
      {"p7m beside its time-stamp file", "s.p7m", "s.tsr", cades, overCades, false},
      {"time-stamp file beside its p7m", "s.p7m", "s.tsr", cades, overCades, true},
      {"m7m", "m.m7m", "", m7mOf(cades, overCades), "", false},
      {"TSD", "a.tsd", "", readFile(corpusFile("tsd.tsd")), "", false},
      {"detached TSD's document", "dt.tsd", "dt.txt", readFile(corpusFile("tsd-detached.tsd")),
       readFile(corpusFile("doc.txt")), true},
      {"XML", "a.xml", "", readFile(xades.path("enveloped-c14n10.xml")), "", false},
  };
  // What is put in the watched file's place: no signed file, or another
  // document.
  const std::string other = std::string(300, '0');
  auto verdict = [&](const Row& row) {
    const std::string second = row.second.empty() ? "" : dir + "/" + row.second;
    const int r = verify::verifyAndReport(dir + "/" + row.input, second, false);
    return std::to_string(r) + "|" + xpath(out, "//status | //errorMessage");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string watched = dir + "/" + (row.watchSecond ? row.second : row.input);
    auto putFiles = [&] {
      writeFile(dir + "/" + row.input, row.inputBytes);
      if (!row.second.empty()) writeFile(dir + "/" + row.second, row.secondBytes);
    };
    putFiles();
    const std::string asGiven = verdict(row);
    writeFile(watched, other);
    const std::string asOther = verdict(row);
    ASSERT_NE(asGiven, asOther);

    putFiles();
    writeFile(dir + "/other", other);
    int opens = 0;
    const std::string seen = whileSwapped(watched, dir + "/other", [&] { return verdict(row); }, &opens);
    EXPECT_EQ(opens, 1) << "the path opened again";
    EXPECT_EQ(seen, asGiven) << "a file put in its place was judged";
  }
}

// A trusted list is imported as its signature was checked: the list and
// the certificate it was checked against each read through one opening,
// whatever is renamed over either after it.
TEST_F(FacadeInput, ATrustedListIsImportedAsItWasChecked) {
  const orvo::testing::Pki& xades = orvo::testing::testXadesCorpus();
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  const std::string list = dir + "/tsl.xml", signer = dir + "/signer.pem", caList = dir + "/caCertsList";
  struct Row {
    std::string what, watched, swapIn;  // swapIn: the file put in its place
  } rows[] = {
      {"the list", list, xades.path("attack-tsl-tampered.xml")},
      {"its signer's certificate", signer, pki.path("ds1.pem")},
  };
  // The files in place, and a CA list of another CA.
  auto put = [&] {
    writeFile(list, readFile(xades.path("tsl.xml")));
    writeFile(signer, readFile(pki.path("ds0.pem")));
    EXPECT_TRUE(verify::loadCaList(corpusFile("pki/root.der")));
  };
  // An import; the CA list it leaves.
  auto import = [&](bool* imported) {
    *imported = verify::importTrustedList(list, signer.c_str());
    return readFile(caList);
  };
  bool imported = false;
  put();
  const std::string asChecked = import(&imported);
  ASSERT_TRUE(imported);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    put();
    writeFile(dir + "/other", readFile(row.swapIn));
    int opens = 0;
    const std::string seen = whileSwapped(row.watched, dir + "/other", [&] { return import(&imported); }, &opens);
    EXPECT_EQ(opens, 1) << "the path opened again";
    EXPECT_TRUE(imported);
    EXPECT_TRUE(seen == asChecked) << "what was imported is not what was checked";
  }
}

}  // namespace
