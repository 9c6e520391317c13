// m7m files: the layout byte for byte, splitting from the end, refusals that
// write nothing, and the combined time-stamp-and-pack judged by openssl ts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <QFileInfo>

#include "CssmLayer.h"
#include "CssmTestSupport.h"
#include "testsupport.h"

namespace {

using cssmtest::q;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::TsaServer;
using orvo::testing::writeFile;

class Mime : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvo::testing::makePrivateTempDir("m7m"); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// The example of the format: envelope /tmp/a.p7m, time-stamp text XYZ,
// against a file made by printf. The parts carry file names, no folder
// (RFC 2183 §2.3), the time-stamp its own. An envelope whose bytes hold
// "Orvo" but not its delimiter keeps that boundary.
TEST_F(Mime, LayoutMatchesTheGoldenFileByteForByte) {
  const std::string p = "/tmp/a.p7m";
  const std::string saved = readFile(p);
  const bool existed = ::access(p.c_str(), F_OK) == 0;
  writeFile(p, "ENVELOPE\r\n-Orvo\r\nOrvo--\r\nbytes");
  CssmLayer cssm;
  cssm.setTemporalMark(QStringLiteral("XYZ"));
  ASSERT_EQ(cssm.MIMEPack(q(p), q(file("a.m7m"))), 0);
  ASSERT_EQ(run("printf 'Mime-Version: 1.0\\r\\nContent-Type: multipart/mixed; "
                "boundary=\"Orvo\"\\r\\n\\r\\n--Orvo\\r\\nContent-Type: application/pkcs7-mime; "
                "smime-type=signed-data; name=\"a.p7m\"\\r\\nContent-Transfer-Encoding: "
                "binary\\r\\nContent-Disposition: attachment; filename=\"a.p7m\"\\r\\n"
                "Content-Description: Signed envelope\\r\\n\\r\\n' > " +
                shellQuote(file("golden")) + " && cat /tmp/a.p7m >> " + shellQuote(file("golden")) +
                " && printf '\\r\\n--Orvo\\r\\nContent-Type: application/timestamp; "
                "name=\"a.tsr\"\\r\\nContent-Transfer-Encoding: binary\\r\\n"
                "Content-Disposition: attachment; filename=\"a.tsr\"\\r\\n"
                "Content-Description: Timestamp\\r\\n\\r\\nXYZ\\r\\n--Orvo--\\r\\n\\r\\n' >> " +
                shellQuote(file("golden"))),
            0);
  EXPECT_EQ(readFile(file("a.m7m")), readFile(file("golden")));
  CssmLayer other;
  ASSERT_EQ(other.MIMEUnpack(q(file("a.m7m")), q(file("back.p7m"))), 0);
  EXPECT_EQ(readFile(file("back.p7m")), readFile(p));
  EXPECT_EQ(other.temporalMark(), QStringLiteral("XYZ"));
  // A file written before boundaries were chosen, whose envelope holds the
  // boundary's delimiter, is still split from the end, whole.
  const std::string old = readFile(file("golden"));
  const std::string envelope = readFile(p);
  const std::string held = "ENVELOPE\r\n--Orvo\r\nbytes";
  writeFile(file("old.m7m"), old.substr(0, old.find(envelope)) + held +
                                 old.substr(old.find(envelope) + envelope.size()));
  ASSERT_EQ(other.MIMEUnpack(q(file("old.m7m")), q(file("back.p7m"))), 0);
  EXPECT_EQ(readFile(file("back.p7m")), held);
  if (existed)
    writeFile(p, saved);
  else
    ::unlink(p.c_str());
}

// The boundary is one whose delimiter occurs in no part (RFC 2046): with
// "--Orvo" in the envelope another is chosen, and Python's MIME parser
// (the outside reader) finds the two parts whole.
TEST_F(Mime, BoundaryOccursInNoPart) {
  struct Case {
    const char* what;
    std::string envelope;
    bool keepsOrvo;
  };
  std::string binary(4096, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const Case cases[] = {
      {"no delimiter", "\x30\x03\x02\x01\x00 Orvo", true},
      {"a delimiter line", "DOC\r\n--Orvo\r\nContent-Type: text/plain\r\n\r\nfalso", false},
      {"the closing delimiter", "\r\n--Orvo--\r\n\r\n", false},
      {"binary, delimiter inside", binary + "--Orvo" + binary, false},
  };
  CssmLayer cssm;
  cssm.setTemporalMark(QStringLiteral("TOKEN"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file("env.p7m"), c.envelope);
    ASSERT_EQ(cssm.MIMEPack(q(file("env.p7m")), q(file("out.m7m"))), 0);
    const std::string packed = readFile(file("out.m7m"));
    const size_t at = packed.find("boundary=\"") + 10;
    const std::string boundary = packed.substr(at, packed.find('"', at) - at);
    EXPECT_EQ(boundary == "Orvo", c.keepsOrvo) << boundary;
    EXPECT_LE(boundary.size(), 70u);
    EXPECT_EQ(c.envelope.find("--" + boundary), std::string::npos);
    std::string parsed;
    ASSERT_EQ(run(orvo::testing::python() + " -c " +
                      shellQuote("import email,sys\n"
                                 "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                                 "p = m.get_payload()\n"
                                 "assert len(p) == 2, len(p)\n"
                                 "sys.stdout.buffer.write(p[0].get_payload(decode=True))\n"
                                 "open(sys.argv[2], 'wb').write(p[1].get_payload(decode=True))\n") +
                      " " + shellQuote(file("out.m7m")) + " " + shellQuote(file("stamp")) + " > " +
                      shellQuote(file("first"))),
              0);
    // Python's parser gives line ends as LF: compared so.
    auto lf = [](std::string t) {
      for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
      for (char& ch : t) ch = ch == '\r' ? '\n' : ch;
      return t;
    };
    EXPECT_TRUE(lf(readFile(file("first"))) == lf(c.envelope)) << "the first part differs";
    EXPECT_EQ(readFile(file("stamp")), "TOKEN");
    CssmLayer other;
    ASSERT_EQ(other.MIMEUnpack(q(file("out.m7m")), q(file("back.p7m"))), 0);
    EXPECT_EQ(readFile(file("back.p7m")), c.envelope);
    EXPECT_EQ(other.temporalMark(), QStringLiteral("TOKEN"));
  }
}

TEST_F(Mime, RefusalsWriteNothing) {
  CssmLayer cssm;
  writeFile(file("env.p7m"), std::string("\x30\x80\r\n--Orvo--\r\n\r\n\0\0", 17));
  writeFile(file("out.m7m"), "old");
  // No time-stamp text, or a name that cannot be quoted.
  EXPECT_EQ(cssm.MIMEPack(q(file("env.p7m")), q(file("out.m7m"))), 19);
  cssm.setTemporalMark(QStringLiteral("TOKEN"));
  writeFile(file("we\"ird.p7m"), "x");
  writeFile(file("line\nend.p7m"), "x");
  EXPECT_EQ(cssm.MIMEPack(q(file("we\"ird.p7m")), q(file("out.m7m"))), 19);
  EXPECT_EQ(cssm.MIMEPack(q(file("line\nend.p7m")), q(file("out.m7m"))), 19);
  EXPECT_EQ(cssm.MIMEPack(q(file("env.p7m")), q(file("env.p7m"))), 19);
  EXPECT_EQ(cssm.MIMEPack(q(file("missing.p7m")), q(file("out.m7m"))), 19);
  EXPECT_EQ(readFile(file("out.m7m")), "old");
  // Packing onto an existing m7m replaces it; an odd envelope round-trips.
  ASSERT_EQ(cssm.MIMEPack(q(file("env.p7m")), q(file("out.m7m"))), 0);
  const std::string good = readFile(file("out.m7m"));
  // The envelope holds "--Orvo--": the file's own boundary is another.
  const size_t at = good.find("boundary=\"") + 10;
  const std::string b = good.substr(at, good.find('"', at) - at);
  EXPECT_NE(b, "Orvo");
  writeFile(file("back.p7m"), "old");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case bad[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 3)},
      {"no time-stamp part",
       good.substr(0, good.find("\r\n--" + b + "\r\nContent-Type: application/timestamp")) +
           "\r\n--" + b + "--\r\n\r\n"},
      {"other boundary", "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"X\"\r\n"},
      {"closing delimiter of another boundary",
       good.substr(0, good.size() - b.size() - 10) + "\r\n--X--\r\n\r\n"},
      {"text not UTF-8",
       good.substr(0, good.size() - b.size() - 12) + "\xff\r\n--" + b + "--\r\n\r\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    writeFile(file("bad.m7m"), c.bytes);
    EXPECT_EQ(cssm.MIMEUnpack(q(file("bad.m7m")), q(file("back.p7m"))), 21);
    EXPECT_EQ(readFile(file("back.p7m")), "old");
  }
  EXPECT_EQ(cssm.MIMEUnpack(q(file("missing.m7m")), q(file("back.p7m"))), 5);
  EXPECT_EQ(cssm.MIMEUnpack(q(file("out.m7m")), q(file("no/folder.p7m"))), 20);
  cssm.setTemporalMark(QString());
  ASSERT_EQ(cssm.MIMEUnpack(q(file("out.m7m")), q(file("back.p7m"))), 0);
  EXPECT_EQ(readFile(file("back.p7m")), readFile(file("env.p7m")));
  EXPECT_EQ(cssm.temporalMark(), QStringLiteral("TOKEN"));
}

// Splitting never writes the envelope over the m7m it comes from.
TEST_F(Mime, UnpackRefusesToWriteOverTheM7m) {
  CssmLayer cssm;
  writeFile(file("env.p7m"), "ENVELOPE");
  cssm.setTemporalMark(QStringLiteral("TOKEN"));
  ASSERT_EQ(cssm.MIMEPack(q(file("env.p7m")), q(file("a.m7m"))), 0);
  const std::string before = readFile(file("a.m7m"));
  ASSERT_EQ(::symlink(file("a.m7m").c_str(), file("link.p7m").c_str()), 0);
  ASSERT_EQ(::link(file("a.m7m").c_str(), file("hard.p7m").c_str()), 0);
  for (const char* out : {"a.m7m", "link.p7m", "hard.p7m"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(cssm.MIMEUnpack(q(file("a.m7m")), q(file(out))), 20);
    EXPECT_EQ(readFile(file("a.m7m")), before);
  }
}

// Stamp a file and pack it: the stamp verifies with openssl ts over the file,
// the envelope part is the file (or its signed copy).
TEST_F(Mime, CombinedMethodStampsAndPacks) {
  TsaServer tsa;
  CssmLayer cssm;
  writeFile(file("doc.p7m"), "busta firmata\r\n--Orvo\r\n");
  const QString user = q(TsaServer::user()), password = q(TsaServer::password());
  // The time-stamp part as a reply file (one-line Base64 needs -A).
  auto extract = [&](const std::string& m7m, bool oneLine = false) {
    return run("sed -n '/^Content-Description: Timestamp\\r$/,/^--.*--\\r$/p' " +
               shellQuote(m7m) + " | sed '1,2d;$d' | tr -d '\\r' | " +
               (oneLine ? "openssl base64 -d -A > " : "openssl base64 -d > ") +
               shellQuote(file("r.tsr")));
  };
  for (const std::string mode : {"", "oneline"}) {
    SCOPED_TRACE(mode);
    cssm.setServiceUrl(q(tsa.url(mode)));
    ASSERT_EQ(
        cssm.marcaturaTemporaleFile(q(file("doc.p7m")), q(file("doc.m7m")), user, password, true),
        0);
    ASSERT_EQ(extract(file("doc.m7m"), !mode.empty()), 0);
    std::string log;
    EXPECT_EQ(run("openssl ts -verify -data " + shellQuote(file("doc.p7m")) + " -in " +
                      shellQuote(file("r.tsr")) + " -CAfile " +
                      shellQuote(testPki().path("root.pem")) + " 2>&1",
                  &log),
              0)
        << log;
    ASSERT_EQ(cssm.MIMEUnpack(q(file("doc.m7m")), q(file("env"))), 0);
    EXPECT_EQ(readFile(file("env")), readFile(file("doc.p7m")));
  }
  // With the flag clear the signed copy is packed, and the stamp is over it.
  writeFile(file("doc.txt"), "documento");
  const QString copy = cssm.tempFilep7mOfFile(q(file("doc.txt")));
  EXPECT_TRUE(copy.endsWith(QStringLiteral("/orvoTempMarca.txt.p7m")));
  struct stat st {};
  ASSERT_EQ(::stat(QFileInfo(copy).path().toStdString().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  writeFile(copy.toStdString(), "copia firmata");
  cssm.setServiceUrl(q(tsa.url()));
  ASSERT_EQ(
      cssm.marcaturaTemporaleFile(q(file("doc.txt")), q(file("doc.m7m")), user, password, false),
      0);
  ASSERT_EQ(extract(file("doc.m7m")), 0);
  EXPECT_EQ(run("openssl ts -verify -data " + shellQuote(copy.toStdString()) + " -in " +
                shellQuote(file("r.tsr")) + " -CAfile " + shellQuote(testPki().path("root.pem")) +
                " >/dev/null 2>&1"),
            0);
  // Named after the file it signs, the stamp by its own name; no folder of
  // the signer's (nor the private copy's) is told.
  const std::string packed = readFile(file("doc.m7m"));
  EXPECT_NE(packed.find("filename=\"doc.txt.p7m\"\r\nContent-Description: Signed envelope"),
            std::string::npos);
  EXPECT_NE(packed.find("filename=\"doc.txt.tsr\"\r\nContent-Description: Timestamp"),
            std::string::npos);
  EXPECT_EQ(packed.find(dir_), std::string::npos);
  EXPECT_EQ(packed.find(QFileInfo(copy).path().toStdString()), std::string::npos);
  // A stamp over another hash or by an authority not to be trusted, no
  // stamp, no file: nothing is packed, and a refused stamp says why.
  writeFile(file("out.m7m"), "old");
  struct Case {
    const char* mode;
    std::string input;
    int want;
    const char* why;
  };
  const Case cases[] = {{"otherhash", file("doc.p7m"), 27, "non riguarda l'impronta"},
                        {"notbase64", file("doc.p7m"), 27, "non è un TimeStampResp"},
                        {"errno", file("doc.p7m"), 27, ""},
                        {"reject", file("doc.p7m"), 27, "status 2 (rejection)"},
                        {"ownkey", file("doc.p7m"), 27, "non è un'autorità"},
                        {"selfsignedeku", file("doc.p7m"), 27, "CA fidata"},
                        {"essother", file("doc.p7m"), 27, "ESS"},
                        {"", file("missing"), 26, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    cssm.setServiceUrl(q(tsa.url(c.mode)));
    EXPECT_EQ(cssm.marcaturaTemporaleFile(q(c.input), q(file("out.m7m")), user, password, true),
              c.want);
    EXPECT_TRUE(cssm.markFault().contains(QString::fromUtf8(c.why))) << cssm.markFault().toStdString();
    EXPECT_EQ(readFile(file("out.m7m")), "old");
  }
}

}  // namespace
