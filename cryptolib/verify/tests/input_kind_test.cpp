// Input kind detection, on one real file per kind (openssl cms/ts/pkcs7,
// xmlsec1, orvo-cli's PDF and m7m) and on the edge cases, for files and
// for buffers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "Buffer.h"
#include "FacadeTestSupport.h"
#include "InputKind.h"

namespace {

using namespace facadetest;
using verify::detectBufferKind;
using verify::detectInputKind;

std::string dir() {
  static std::string d = orvo::testing::makePrivateTempDir("kinds");
  return d;
}

std::string put(const std::string& name, const std::string& bytes) {
  const std::string p = dir() + "/" + name;
  writeFile(p, bytes);
  return p;
}

std::string pdfFromOrvoCli() {
  const char* made = std::getenv("ORVO_PDF_CORPUS");
  if (!made || !*made) return {};
  return sh("ls " + shellQuote(made) + "/ours-*.pdf 2>/dev/null | head -n 1");
}

// The 100 MB file: ContentInfo with 4-byte lengths whose digestAlgorithms
// (1 MB) push eContentType far past the first bytes; sparse on disk.
std::string bigFile() {
  const size_t total = 100u << 20, algorithms = 1u << 20;
  auto h = [](uint8_t tag, size_t n) { return std::string(1, static_cast<char>(tag)) + derLength(n, true); };
  // Sizes from the outside in: each header is 6 bytes.
  const size_t ciContent = total - 6;
  const size_t a0 = ciContent - kSignedDataOid.size() - 6;
  const size_t sd = a0 - 6;
  const size_t encap = sd - 3 - 6 - algorithms - 6;
  const size_t eContent = encap - kDataOid.size() - 6;
  const size_t octets = eContent - 6;
  std::string head = h(0x30, ciContent) + kSignedDataOid + h(0xA0, a0) + h(0x30, sd) +
                     hexBytes("020103") + h(0x31, algorithms);
  std::string tail = h(0x30, encap) + kDataOid + h(0xA0, eContent) + h(0x04, octets);
  const std::string p = dir() + "/big.p7m";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const off_t at = static_cast<off_t>(head.size() + algorithms);
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(total)), 0);
  ::close(fd);
  return p;
}

struct Row {
  std::string what;
  std::string path;
  int fileKind;
  int bufferKind;  // -1: not tried as a buffer
};

std::vector<Row> rows() {
  std::vector<Row> r;
  auto c = [&](const std::string& name, int kind, int buffer) {
    r.push_back({"corpus " + name, corpusFile(name), kind, buffer});
  };
  c("pkcs7.p7m", 2, 2);
  c("cades-sha256.p7m", 2, 2);
  c("stream-pkcs7.p7m", 2, 2);
  c("degenerate.p7m", 2, 2);
  c("keyid.p7m", 8, 8);
  c("detached-keyid.p7m", 8, 8);
  c("stream-small.p7m", 8, 8);  // BER: 30 80
  c("token.p7m", 3, 3);         // openssl ts -reply -token_out
  c("receipt-signed.p7m", 3, 3);
  c("data.p7m", 255, 255);  // 51 bytes, read whole: no kind known here
  c("digested.p7m", 255, 255);   // 118 bytes
  c("digested-stream.p7m", 255, 255);
  c("enveloped.p7m", 255, 255);
  c("tsd.tsd", 7, 7);
  c("tsd-indefinite.tsd", 7, 7);

  const std::string doc = corpusFile("doc.txt");
  const std::string hash = sh("openssl dgst -sha256 -r " + shellQuote(doc) + " | cut -d' ' -f1");
  r.push_back({"openssl ts -reply", put("reply.tsr", orvo::testing::tsaReply(hash)), 1, 1});

  const std::string pem7 = dir() + "/pkcs7-pem.p7m", pemCms = dir() + "/keyid-pem.p7m";
  EXPECT_EQ(sh("openssl pkcs7 -inform DER -in " + shellQuote(corpusFile("pkcs7.p7m")) +
                " -outform PEM -out " + shellQuote(pem7) + " && echo ok"),
            "ok");
  EXPECT_EQ(sh("openssl cms -cmsout -inform DER -in " + shellQuote(corpusFile("keyid.p7m")) +
                " -outform PEM -out " + shellQuote(pemCms) + " && echo ok"),
            "ok");
  r.push_back({"PEM PKCS#7", pem7, 2, 255});
  r.push_back({"PEM CMS -keyid", pemCms, 8, 255});
  // Explanatory text before the BEGIN line, as RFC 7468 allows and openssl
  // reads; a BEGIN that does not start a line is no block.
  const std::string preamble = "Subject: firma\r\nIssuer: Orvo Test\n\nexplanatory text -- not Base64\n";
  const std::string textPem7 = put("pkcs7-text.pem", preamble + readFile(pem7));
  const std::string textCms = put("keyid-text.pem", preamble + readFile(pemCms));
  for (const std::string& p : {textPem7, textCms})
    EXPECT_EQ(sh("openssl cms -cmsout -inform PEM -in " + shellQuote(p) + " -outform DER -out /dev/null && echo ok"),
              "ok");
  r.push_back({"PEM PKCS#7 after explanatory text", textPem7, 2, 255});
  r.push_back({"PEM CMS -keyid after explanatory text", textCms, 8, 255});
  r.push_back({"BEGIN inside a line of text", put("pkcs7-inline.pem", "text " + readFile(pem7)), 255, 255});

  // xmlsec1's enveloped signature.
  const std::string xml = dir() + "/signed.xml";
  const std::string pki = corpus().dir + "/pki";
  EXPECT_EQ(sh("xmlsec1 --sign --privkey-pem " + shellQuote(pki + "/ds0.key") + "," +
                shellQuote(pki + "/ds0.pem") + " --output " + shellQuote(xml) + " " +
                shellQuote(orvo::testing::sourceDir() + "/testing/xmldsig/templates/enveloped.xml") +
                " >/dev/null 2>&1 && echo ok"),
            "ok");
  r.push_back({"xmlsec1 --sign", xml, 5, 5});

  // orvo-cli timestamp --m7m against the local time-stamp service.
  {
    orvo::testing::trustTestRoot();
    orvo::testing::TsaServer tsa;
    const std::string in = dir() + "/stamped.p7m", out = dir() + "/stamped.m7m";
    writeFile(in, readFile(corpusFile("cades-sha256.p7m")));
    setenv("ORVO_TSA_USER", orvo::testing::TsaServer::user().c_str(), 1);
    setenv("ORVO_TSA_PASSWORD", orvo::testing::TsaServer::password().c_str(), 1);
    EXPECT_EQ(sh(shellQuote(ORVO_CLI_PATH) + " timestamp " + shellQuote(tsa.url()) + " --m7m --out " +
                  shellQuote(out) + " " + shellQuote(in) + " >/dev/null && echo ok"),
              "ok");
    r.push_back({"orvo-cli timestamp --m7m", out, 4, 255});
  }
  const std::string pdf = pdfFromOrvoCli();
  EXPECT_FALSE(pdf.empty()) << "no PDF signed by orvo-cli in $ORVO_PDF_CORPUS";
  if (!pdf.empty()) r.push_back({"orvo-cli sign --pdf", pdf, 6, 6});

  // Text, not PEM. A short file read whole is of no kind known here (a
  // short refused reply aside); only a file that cannot be read is
  // unreadable.
  std::string random = sh("base64 -w0 < " + shellQuote(put("random.raw", orvo::testing::seededBytes("random", 4096))));
  r.push_back({"127 bytes", put("short.p7m", std::string(127, '0')), 255, 1});  // "00" is 30 30
  r.push_back({"empty", put("empty.p7m", ""), 255, 255});
  // A refused reply is its status alone: whole DER, a reply however short;
  // the same shape cut or followed by a byte is not.
  const std::string refused = readFile(orvo::testing::testTimeStampCorpus().path("reject.tsr"));
  EXPECT_LT(refused.size(), 128u);
  r.push_back({"openssl ts -reply, refused", put("refused.tsr", refused), 1, 1});
  r.push_back({"a refused reply cut", put("refused-cut.tsr", refused.substr(0, refused.size() - 1)), 255, 255});
  r.push_back({"a refused reply and a byte", put("refused-more.tsr", refused + "x"), 255, 1});
  r.push_back({"a short SEQUENCE of an INTEGER", put("short-int.der", der(0x30, der(0x02, "\x01"))), 255, 255});
  r.push_back({"folder", dir(), 0, -1});
  r.push_back({"missing", dir() + "/missing.p7m", 0, -1});
  r.push_back({"random bytes", put("random.bin", "R" + random), 255, 255});
  r.push_back({"text starting with <", put("lt.txt", "<" + std::string(200, 'a')), 5, 5});
  r.push_back({"<?xml version after blanks", put("blank.xml", "    <?xml version=\"1.0\"?>" + std::string(200, ' ')), 5, 255});
  r.push_back({"Mime-Version: in any case", put("mime.m7m", "From: x\r\nmIME-vERSION: 1.0\r\n" + std::string(200, 'x')), 4, 255});
  r.push_back({"%PDF-", put("plain.pdf", "%PDF-1.7\n" + std::string(200, 'x')), 6, 6});
  r.push_back({"0x30 first: no XML test", put("seq-xml.bin", "0<?xml version" + std::string(200, 'x')), 255, 255});
  r.push_back({"SEQUENCE in SEQUENCE", put("seqseq.der", der(0x30, der(0x30, std::string(200, '\0')))), 1, 1});
  // eContentType past byte 128: still CMS.
  r.push_back({"version 3, data past byte 128", put("v3-many.p7m", signedData(3, kDataOid, 20)), 8, 8});
  r.push_back({"version 4, signed data", put("v4-sd.p7m", signedData(4, kSignedDataOid, 9)), 8, 8});
  r.push_back({"version 3, TSTInfo past byte 128", put("v3-tst.p7m", signedData(3, kTstInfoOid, 20)), 3, 3});
  r.push_back({"version 1", put("v1.p7m", signedData(1, kDataOid, 9)), 2, 2});
  r.push_back({"version 2", put("v2.p7m", signedData(2, kDataOid, 9)), 255, 255});
  r.push_back({"truncated envelope", put("cut.p7m", readFile(corpusFile("keyid.p7m")).substr(0, 300)), 255, 255});
  {
    // digestAlgorithms in BER: 31 80 ... 00 00, and nested past the depth allowed.
    std::string v = signedData(3, kDataOid, 9);
    std::string algs = hexBytes("3180") + kSha256Alg + kSha256Alg + hexBytes("0000");
    std::string body = der(0x02, "\x03") + algs + der(0x30, kDataOid + der(0xA0, der(0x04, "x"))) + der(0x31, "");
    std::string ber = hexBytes("3080") + kSignedDataOid + hexBytes("A080") + hexBytes("3080") + body +
                      hexBytes("000000000000") + std::string(100, '\0');
    r.push_back({"BER digestAlgorithms", put("ber-algs.p7m", ber), 8, 8});
    std::string deep = hexBytes("3180");
    for (int i = 0; i < 40; ++i) deep += hexBytes("3080");
    std::string deepBody = der(0x02, "\x03") + deep + std::string(200, '\0');
    r.push_back({"BER nested too deep", put("ber-deep.p7m", hexBytes("3080") + kSignedDataOid + hexBytes("A080") +
                                                                hexBytes("3080") + deepBody),
                 255, 255});
  }
  r.push_back({"100 MB, 4-byte lengths", bigFile(), 8, -1});
  {
    // PEM whose Base64 body runs far past the head the probe reads.
    const std::string inner = der(0x30, kSignedDataOid + der(0xA0, der(0x30, hexBytes("020101") + der(0x04, std::string(300000, 'd')))));
    std::unique_ptr<char[]> text(base64Encode(reinterpret_cast<const uint8_t*>(inner.data()),
                                              static_cast<uint32_t>(inner.size())));
    std::string pem = "-----BEGIN PKCS7-----\n";
    for (size_t at = 0, n = std::strlen(text.get()); at < n; at += 64) pem += std::string(text.get() + at, std::min<size_t>(64, n - at)) + "\n";
    r.push_back({"PEM PKCS#7 of 400 KB", put("long.pem", pem + "-----END PKCS7-----\n"), 2, -1});
    r.push_back({"the same, no END line", put("long-open.pem", pem), 2, -1});
    r.push_back({"the same, bare Base64", put("long.b64", pem.substr(pem.find('\n') + 1)), 2, -1});
  }
  return r;
}

// A document that is no DER (a zip, a text) is probed by its head: the
// whole file is never read for a PEM candidate.
TEST(InputKind, ALargeTextIsProbedByItsHeadOnly) {
  const std::string p = dir() + "/large.txt";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const off_t size = off_t(1) << 30;  // holes: no disk cost
  ASSERT_EQ(::pwrite(fd, "PK\x03\x04", 4, 0), 4);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(detectInputKind(p), 255);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB, for a 1 GiB file
  ::unlink(p.c_str());
}

TEST(InputKind, EveryFileItsKind) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what + ": " + row.path);
    EXPECT_EQ(detectInputKind(row.path), row.fileKind);
    if (row.bufferKind < 0) continue;
    // As a buffer, read from a position past other bytes, which stays.
    const std::string bytes = readFile(row.path);
    const std::string prefix = "prefix";
    Buffer b;
    const std::string all = prefix + bytes;
    b.setData(reinterpret_cast<const uint8_t*>(all.data()), static_cast<uint32_t>(all.size()));
    b.setPosition(static_cast<uint32_t>(prefix.size()));
    EXPECT_EQ(detectBufferKind(b), row.bufferKind);
    EXPECT_EQ(b.getPosition(), prefix.size());
  }
}

// ASCII text in UTF-16 after the bytes given (a byte-order mark or none).
std::string utf16(const std::string& mark, const std::string& ascii, bool little) {
  std::string out = mark;
  for (char c : ascii) out += little ? std::string(1, c) + '\0' : std::string(1, '\0') + c;
  return out;
}

// XML in the forms XML 1.0 allows besides plain UTF-8 (xmllint reads each)
// is XML, as a file and as a buffer; UTF-16 without its mark only when it
// opens with a declaration (or, little-endian, with "<" as any text
// does), and nothing else that merely holds zeros.
TEST(InputKind, XmlInEveryEncodingForm) {
  const std::string body = "<a>" + std::string(200, 't') + "</a>";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  const std::string le = "\xFF\xFE", be = "\xFE\xFF";
  struct {
    std::string what, bytes;
    int kind;
  } rows[] = {
      {"UTF-16LE, mark", utf16(le, decl + body, true), 5},
      {"UTF-16BE, mark", utf16(be, decl + body, false), 5},
      {"UTF-16LE, mark, no declaration", utf16(le, body, true), 5},
      {"UTF-16BE, mark, comment first", utf16(be, "<!-- c -->" + body, false), 5},
      {"UTF-16LE, declared", utf16("", "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>" + body, true), 5},
      {"UTF-16BE, declared", utf16("", "<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>" + body, false), 5},
      {"UTF-8, mark", "\xEF\xBB\xBF" + body, 5},
      {"UTF-8, mark and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + body, 5},
      {"UTF-16BE without mark or declaration", utf16("", body, false), 255},
      {"UTF-16 mark before text", utf16(le, std::string(200, 't'), true), 255},
      {"UTF-8 mark before text", "\xEF\xBB\xBF" + std::string(200, 't'), 255},
      {"UCS-4", std::string("\0\0\0<", 4) + std::string(200, '\0'), 255},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(detectInputKind(put("encoded.xml", row.bytes)), row.kind);
    EXPECT_EQ(verify::detectBytesKind(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size()),
              row.kind);
    if (row.kind == 5) {
      int status = -1;
      sh("xmllint --noout " + shellQuote(dir() + "/encoded.xml") + " 2>&1", &status);
      EXPECT_EQ(status, 0);
    }
  }
}

// Fewer than 16 bytes left: the peek is bounded by what remains.
TEST(InputKind, ShortBuffers) {
  struct {
    std::string bytes;
    int kind;
  } cases[] = {
      {"", 255}, {"<", 5}, {"<a>", 5}, {"%PDF-", 6}, {"%PDF", 255}, {"<?xml version", 5}, {"\x30", 255},
      {std::string("\x30\x02\x30\x00", 4), 1}, {"Mime-Version: 1.0", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(verify::detectBytesKind(exact.empty() ? nullptr : exact.data(), exact.size()), c.kind);
    Buffer b;
    b.setData(exact.data(), static_cast<uint32_t>(exact.size()));
    EXPECT_EQ(detectBufferKind(b), c.kind);
  }
}

}  // namespace
