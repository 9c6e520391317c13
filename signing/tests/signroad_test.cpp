// The signing road under a hostile user: keys that are not the certificate's,
// outputs that are the input, file modes, large and odd-sized files, write
// failures, Base64 against openssl, key id texts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_module.h"
#include "testsupport.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::writeFile;

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;

using vt::err::kBadOutputName;
using vt::err::kInputOpen;
using vt::err::kSignatureMismatch;
using vt::err::kSignedFileWrite;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Names in a folder, hidden ones too.
std::string listing(const std::string& dir) {
  std::string out;
  run("ls -A " + shellQuote(dir), &out);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// openssl's verdict on an envelope (attached when content is empty).
int opensslVerify(const std::string& p7, const std::string& content = "",
                  std::string* log = nullptr) {
  std::string cmd = "openssl cms -verify -cades -binary -inform DER -in " + shellQuote(p7) +
                    " -CAfile " + shellQuote(testPki().path("chain.pem")) +
                    (content.empty() ? " -out " + shellQuote(p7 + ".content")
                                     : " -content " + shellQuote(content) + " -out /dev/null") +
                    " 2>&1";
  std::string out;
  int rc = run(cmd, &out);
  if (log) *log = out;
  return rc;
}

// Script lines for one object of the fake module.
std::string object(int m, const char* cls, const std::string& file, const char* idHex,
                   bool showPublic = true) {
  std::ostringstream s;
  s << "slot.0.object." << m << ".class = " << cls << "\nslot.0.object." << m << ".file = " << file
    << "\nslot.0.object." << m << ".id = " << idHex << "\n";
  if (!showPublic) s << "slot.0.object." << m << ".show_public = no\n";
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A key under the signing id that is not the certificate's never gives a
// signature: the token's public part rules it out where the token shows it,
// the check of the card's signature where it does not.
TEST(SignRoad, OnlyTheCertificatesKeySigns) {
  const auto& pki = testPki();
  const std::string ds0 = pki.path("ds0.key"), ds1 = pki.path("ds1.key");
  const std::string cert = pki.path("ds0.pem");
  struct Case {
    const char* what;
    std::string objects;
    int64_t code;
    size_t signInits;  // card signatures asked for
  };
  const Case cases[] = {
      {"wrong key later",
       object(0, "cert", cert, "445330") + object(1, "privkey", ds0, "445330") +
           object(2, "privkey", ds1, "445330"),
       0, 1},
      {"wrong key first",
       object(0, "cert", cert, "445330") + object(1, "privkey", ds1, "445330") +
           object(2, "privkey", ds0, "445330"),
       0, 1},
      {"only a wrong key", object(0, "cert", cert, "445330") + object(1, "privkey", ds1, "445330"),
       kSignatureMismatch, 0},
      {"only a wrong key, public part hidden",
       object(0, "cert", cert, "445330") + object(1, "privkey", ds1, "445330", false),
       kSignatureMismatch, 1},
      {"both hidden, wrong key later",
       object(0, "cert", cert, "445330") + object(1, "privkey", ds0, "445330", false) +
           object(2, "privkey", ds1, "445330", false),
       0, 2},
      {"hidden wrong key later, right key shown",
       object(0, "cert", cert, "445330") + object(1, "privkey", ds0, "445330") +
           object(2, "privkey", ds1, "445330", false),
       0, 1},
  };
  const std::string dir = orvo::testing::makePrivateTempDir("keys");
  writeFile(dir + "/doc", "contratto");
  // Another signer's envelope, for the added-signer road.
  ASSERT_EQ(run("openssl cms -sign -nodetach -binary -md sha256 -outform DER -in " +
                shellQuote(dir + "/doc") + " -signer " + shellQuote(pki.path("ds1.pem")) +
                " -inkey " + shellQuote(ds1) + " -out " + shellQuote(dir + "/other.p7m")),
            0);
  const std::string other = readFile(dir + "/other.p7m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModule fake("slot.0.id = 1\n" + c.objects);
    ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin("12345678"), 0);
    for (bool detached : {false, true}) {
      writeFile(dir + "/out", "old");
      const std::string doc = dir + "/doc", out = dir + "/out";
      const int r = detached ? vtSignFileDetached("DS0", doc.c_str(), out.c_str())
                             : vtSignFile("DS0", doc.c_str(), out.c_str());
      EXPECT_EQ(vtGetLastError(), c.code) << vtErrorText();
      std::string log;
      if (c.code == 0) {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(opensslVerify(dir + "/out", detached ? dir + "/doc" : "", &log), 0) << log;
      } else {
        EXPECT_NE(r, 0);
        EXPECT_EQ(readFile(dir + "/out"), "old");
      }
    }
    EXPECT_EQ(count(fake.log(), "C_SignInit "), 2 * c.signInits) << fake.log();
    if (c.code != 0) {
      // The same for a signer added to an existing envelope.
      writeFile(dir + "/other.p7m", other);
      EXPECT_NE(vtAddSigner("DS0", (dir + "/other.p7m").c_str(), nullptr), 0);
      EXPECT_EQ(vtGetLastError(), c.code);
      EXPECT_EQ(readFile(dir + "/other.p7m"), other);
    }
    EXPECT_EQ(listing(dir), "doc\nother.p7m\nout\nout.content\n");
    vtFinalize();
  }
}

// The document is never replaced by its own signature, whichever name the
// output is given; the card is not asked anything.
TEST(SignRoad, OutputThatIsTheInputIsRefusedBeforeTheCard) {
  const std::string dir = orvo::testing::makePrivateTempDir("same");
  const std::string doc = dir + "/doc.txt";
  writeFile(doc, "documento da non perdere");
  ASSERT_EQ(::symlink(doc.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::link(doc.c_str(), (dir + "/hard").c_str()), 0);
  FakeModule fake("slot.0.id = 1\n" + FakeModule::keyPair(0, 0, testPki().dir, "ds0", "445330"));
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  ASSERT_EQ(vtLogin("12345678"), 0);
  for (const std::string& out : {doc, dir + "/link", dir + "/hard", dir + "/./doc.txt"}) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(out + (detached ? " detached" : " attached"));
      EXPECT_NE(detached ? vtSignFileDetached("DS0", doc.c_str(), out.c_str())
                         : vtSignFile("DS0", doc.c_str(), out.c_str()),
                0);
      EXPECT_EQ(vtGetLastError(), kBadOutputName);
      EXPECT_NE(std::string(vtErrorDetail()).find(out), std::string::npos) << vtErrorDetail();
    }
  }
  EXPECT_NE(vtBase64File(doc.c_str(), (dir + "/hard").c_str(), "e"), 0);
  EXPECT_EQ(vtGetLastError(), kBadOutputName);
  EXPECT_EQ(readFile(doc), "documento da non perdere");
  EXPECT_FALSE(fake.called("C_FindObjectsInit")) << fake.log();
  EXPECT_EQ(listing(dir), "doc.txt\nhard\nlink\n");
  vtFinalize();
}

class SoftHsmRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& hsm = testSoftHsm();
    dir_ = orvo::testing::makePrivateTempDir("road");
    ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
  }
  void TearDown() override { vtFinalize(); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// New files get 0666 less the umask; an attached envelope carries the
// document and is never more readable than it, even over an older file.
TEST_F(SoftHsmRoad, ModesFollowTheUmaskAndTheInput) {
  struct Case {
    mode_t umask, input;
    bool detached;
    mode_t existing;  // 0: no older output
    mode_t want;
  };
  const Case cases[] = {
      {077, 0600, false, 0, 0600},    {022, 0600, false, 0, 0600},    {022, 0644, false, 0, 0644},
      {002, 0640, false, 0, 0640},    {022, 0600, true, 0, 0644},     {077, 0644, true, 0, 0600},
      {022, 0600, false, 0644, 0600}, {022, 0644, false, 0640, 0640},
  };
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << "umask " << c.umask << " input " << c.input
                 << (c.detached ? " detached" : "") << " existing " << c.existing);
    const std::string in = file("in.txt"), out = file("out.p7");
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    writeFile(in, "riservato");
    ASSERT_EQ(::chmod(in.c_str(), c.input), 0);
    if (c.existing) {
      writeFile(out, "old");
      ASSERT_EQ(::chmod(out.c_str(), c.existing), 0);
    }
    ::umask(c.umask);
    const int r = c.detached ? vtSignFileDetached("DS0", in.c_str(), out.c_str())
                             : vtSignFile("DS0", in.c_str(), out.c_str());
    ::umask(022);
    ASSERT_EQ(r, 0) << vtErrorText();
    EXPECT_EQ(modeOf(out), c.want);
    std::string log;
    EXPECT_EQ(opensslVerify(out, c.detached ? in : "", &log), 0) << log;
  }
  ::umask(saved);
}

// Content is read, hashed and copied in pieces: sizes around a piece's
// boundary and the empty file give envelopes openssl accepts, with the
// content back byte for byte.
TEST_F(SoftHsmRoad, ContentAcrossPieceBoundaries) {
  constexpr size_t kMiB = 1 << 20;
  for (size_t size : {size_t{0}, size_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    SCOPED_TRACE(size);
    const std::string doc = randomBytes(size, static_cast<unsigned>(size));
    writeFile(file("doc"), doc);
    ASSERT_EQ(vtSignFile("DS0", file("doc").c_str(), file("doc.p7m").c_str()), 0) << vtErrorText();
    std::string log;
    ASSERT_EQ(opensslVerify(file("doc.p7m"), "", &log), 0) << log;
    EXPECT_EQ(readFile(file("doc.p7m.content")), doc);
    ASSERT_EQ(vtSignFileDetached("DS0", file("doc").c_str(), file("doc.p7s").c_str()), 0);
    EXPECT_EQ(opensslVerify(file("doc.p7s"), file("doc"), &log), 0) << log;
  }
}

// A write that cannot be done names the path and the system's reason, keeps
// the layer's code, leaves the old file and nothing else.
TEST_F(SoftHsmRoad, WriteAndReadFailuresSayWhereAndWhy) {
  writeFile(file("doc"), randomBytes(1 << 20, 7));
  writeFile(file("out.p7m"), "old");
  struct Case {
    std::string input, output;
    int64_t code;
    std::string detail;
  };
  const Case cases[] = {
      {file("doc"), file("no/such/out.p7m"), kSignedFileWrite,
       file("no/such/out.p7m") + ": " + vt::systemErrorText(ENOENT)},
      {file("missing"), file("out.p7m"), kInputOpen,
       file("missing") + ": " + vt::systemErrorText(ENOENT)},
      {dir_, file("out.p7m"), kInputOpen, dir_ + ": " + vt::systemErrorText(EISDIR)},
  };
  for (const auto& c : cases) {
    EXPECT_NE(vtSignFile("DS0", c.input.c_str(), c.output.c_str()), 0);
    EXPECT_EQ(vtGetLastError(), c.code);
    EXPECT_EQ(std::string(vtErrorDetail()), c.detail);
  }
  // A write failing half-way: the file size limit stands in for a full disk.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int r = vtSignFile("DS0", file("doc").c_str(), file("out.p7m").c_str());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(r, 0);
  EXPECT_EQ(vtGetLastError(), kSignedFileWrite);
  EXPECT_STREQ(vtErrorText(), "Errore nella scrittura del file firmato");
  EXPECT_EQ(std::string(vtErrorDetail()), file("out.p7m") + ": " + vt::systemErrorText(EFBIG));
  EXPECT_EQ(readFile(file("out.p7m")), "old");
  EXPECT_EQ(listing(dir_), "doc\nout.p7m\n");
}

// New content is invisible until it is complete: a process killed while
// writing leaves the old file and nothing else.
TEST(SignRoadHelpers, KilledWriterLeavesNothing) {
  const std::string dir = orvo::testing::makePrivateTempDir("killed");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    if (existing) writeFile(dir + "/out", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      vt::io::Output out(dir + "/out");
      if (out.open() && out.write(std::string(1 << 20, 'x'))) ::kill(::getpid(), SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(listing(dir), existing ? "out\n" : "");
    EXPECT_EQ(readFile(dir + "/out"), existing ? "old" : "");
  }
}

// Base64 of the layer is openssl's: 64-character lines, each ended by a line
// end; what openssl writes decodes back; what is not Base64 is refused.
TEST(SignRoadHelpers, Base64IsOpensslsForm) {
  const std::string dir = orvo::testing::makePrivateTempDir("b64");
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{47}, size_t{48}, size_t{49},
                      size_t{100}, size_t{3 * (1 << 20) + 5}}) {
    SCOPED_TRACE(size);
    const std::string data = randomBytes(size, static_cast<unsigned>(size) + 1);
    writeFile(dir + "/data", data);
    std::string theirs;
    ASSERT_EQ(run("openssl base64 -in " + shellQuote(dir + "/data"), &theirs), 0);
    std::string ours;
    ASSERT_EQ(vtBufferToBase64(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               ours, "e"),
              0);
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(vtBase64File((dir + "/data").c_str(), (dir + "/data.b64").c_str(), "E"), 0);
    EXPECT_EQ(readFile(dir + "/data.b64"), theirs);
    ASSERT_EQ(vtBase64File((dir + "/data.b64").c_str(), (dir + "/back").c_str(), "d"), 0);
    EXPECT_EQ(readFile(dir + "/back"), data);
    std::string back;
    ASSERT_EQ(vtBufferToBase64(reinterpret_cast<const unsigned char*>(theirs.data()), theirs.size(),
                               back, "D"),
              0);
    EXPECT_EQ(back, data);
  }
  for (const char* bad : {"YWJ", "YW*j", "Y===", "YQ==YQ", "YWJj\x01"}) {
    SCOPED_TRACE(bad);
    std::string out = "x";
    EXPECT_EQ(
        vtBufferToBase64(reinterpret_cast<const unsigned char*>(bad), std::strlen(bad), out, "d"),
        -1);
    writeFile(dir + "/bad", bad);
    writeFile(dir + "/bad.out", "old");
    EXPECT_EQ(vtBase64File((dir + "/bad").c_str(), (dir + "/bad.out").c_str(), "d"), -1);
    EXPECT_EQ(readFile(dir + "/bad.out"), "old");
  }
}

TEST(SignRoadHelpers, KeyIdTexts) {
  const struct {
    std::string id, text;
  } cases[] = {
      {"DS0", "DS0"},
      {std::string("\x01", 1), "hex:01"},
      {std::string("\x00\xff", 2), "hex:00ff"},
      {"a b~", "a b~"},
      {"\x7f", "hex:7f"},
      {"hex:1", "hex:6865783a31"},  // text that would read as hex is written as hex
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vtKeyIdText(c.id), c.text);
    std::string back;
    EXPECT_TRUE(vtKeyIdFromText(c.text, back));
    EXPECT_EQ(back, c.id);
  }
  std::string id;
  EXPECT_TRUE(vtKeyIdFromText("hex:0A0b", id));
  EXPECT_EQ(id, "\x0a\x0b");
  for (const char* bad : {"", "hex:", "hex:0", "hex:zz", "hex:0g"}) {
    EXPECT_FALSE(vtKeyIdFromText(bad, id)) << bad;
  }
}

}  // namespace
