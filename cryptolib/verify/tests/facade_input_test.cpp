// The facade reads its input from one opening: a file renamed over the
// input's path after that opening is not what is judged. The opens of this
// process are watched here (open, open64, openat and openat64 defined in
// the test program come before the C library's), and the first opening of
// the watched path puts another file in its place.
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

  gWatched = dir + "/doc.pdf";
  gSwapIn = dir + "/changed.pdf";
  gOpens = 0;
  gWatching = true;
  const std::string seen = judged(gWatched);
  gWatching = false;
  EXPECT_EQ(gOpens.load(), 1) << "the input's path opened again";
  EXPECT_EQ(seen, asSigned) << "a file put in the input's place was judged";
}

}  // namespace
