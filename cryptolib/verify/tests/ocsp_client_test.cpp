// The OCSP client against `openssl ocsp` responders over a CA database:
// the request beside `openssl ocsp -reqout`, answers beside the openssl
// client's, and replies that must never read as good.
#include <unistd.h>

#include "BigInteger.h"
#include "CrlTestSupport.h"
#include "HttpClient.h"
#include "OcspClient.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

using namespace verifytest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// Reads the text in base 16, so "2001" becomes 0x2001 (8193). The tables below spell serials in
// hex just as the leaves were issued.
BigInteger serialOf(const std::string& hex) {
  BigInteger b;
  b.fromText(hex.c_str(), 16);
  return b;
}

// The fixture builds the CA world, the signers and one client for each test. The clock and the
// HTTP reply source are set through static or namespace functions and outlive a test, so a test
// that sets one relies on TearDown to put it back even after a fatal assertion.
class OcspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(softDevice().opened);
    // The client gets a raw device pointer and the address of the lock, while softDevice() keeps
    // its own handle on both. The device therefore has to be open before this line, and a fatal
    // failure above keeps the test body from running.
    client = std::make_unique<OcspClient>(softDevice().device.get(), &softDevice().lock);
    OcspClient::setOcspTimeout(10);
    inter = certOf("inter");
    root = certOf("root");
    chain = world.dir() + "/chain.pem";
    writeFile(chain, readFile(pki("root.pem")) + readFile(pki("inter.pem")));
    good = world.leaf("good", "inter", "2001");
    revoked = world.leaf("revoked", "inter", "2002");
    // One leaf is entered as valid and one as revoked with keyCompromise, which later comes back
    // as reason 1. No call here enters 3001 to 3003, and the row that asks about 3001 expects
    // "unknown".
    world.registerValid("inter", "2001", "good");
    world.revoke("inter", revoked, "-crl_reason keyCompromise");
    const std::string eku = "keyUsage = critical,digitalSignature\nextendedKeyUsage = OCSPSigning\n";
    // Three signers that differ in one property each: issued by inter with OCSPSigning, issued by
    // root with the same extensions, and issued by inter without OCSPSigning. A delegate must be
    // certified by the very CA it answers for and carry that usage, so just the first may speak
    // for inter.
    delegated = world.leaf("delegated", "inter", "3001", eku);
    rootSigner = world.leaf("rootsigner", "root", "3002", eku);
    noEku = world.leaf("noeku", "inter", "3003", "keyUsage = critical,digitalSignature\n");
  }
  void TearDown() override {
    VerifyClock::setSource(nullptr);
    http::setReplySource(nullptr);
  }

  // A responder of inter's database signed by signer (a pki name or a
  // world leaf path without extension; its key is leaf-inter.key for
  // leaves).
  std::unique_ptr<orvo::testing::FixtureProcess> responder(const std::string& signerPem,
                                                           const std::string& key,
                                                           bool noCerts = false) {
    // The seven days of --ndays give the answers their nextUpdate. The staleness check further
    // down moves the clock eight days on because of this value, so the two have to change
    // together.
    std::vector<std::string> args = {"--index", world.index("inter"), "--ca", pki("inter.pem"),
                                     "--rsigner", signerPem, "--rkey", key, "--nrequest", "40",
                                     "--ndays", "7"};
    if (noCerts) args.push_back("--resp-no-certs");
    return std::make_unique<orvo::testing::FixtureProcess>(
        orvo::testing::sourceDir() + "/testing/netfix/ocspfix.py", args, "OCSP_URL");
  }

  // What the openssl client says of the leaf: "good", "revoked", "unknown"
  // or "fail".
  std::string opensslStatus(const std::string& url, const std::string& leafPem,
                            const std::string& respOut = "") {
    const std::string out =
        sh("openssl ocsp -issuer " + q(pki("inter.pem")) + " -cert " + q(leafPem) + " -url " +
           q(url) + " -CAfile " + q(chain) + " -no_nonce" +
           (respOut.empty() ? "" : " -respout " + q(respOut)) + " 2>&1");
    // The signature verdict is looked at before the status, because the openssl client can print a
    // leaf's status even when the response failed to verify. Without this test a refused signer
    // could be reported as "good".
    if (out.find("Response verify OK") == std::string::npos) return "fail";
    // The status is matched behind the leaf's path and a colon. A bare search for "good" would
    // also hit the file name good.pem.
    for (const char* s : {"good", "revoked", "unknown"})
      if (out.find(leafPem + ": " + s) != std::string::npos) return s;
    return "fail";
  }

  // Members are destroyed in reverse order, so world, declared first, outlives the client and the
  // certificates.
  CrlWorld world;
  std::unique_ptr<OcspClient> client;
  std::unique_ptr<Certificate> inter, root;
  std::string chain, good, revoked, delegated, rootSigner, noEku;
};

// Compares the whole encoded request byte for byte, for a leaf under inter and for inter itself
// under root. The openssl side runs with -no_nonce, since a random nonce would make two requests
// differ each time.
TEST_F(OcspTest, RequestIsTheOneOpensslMakes) {
  for (const auto& [issuer, cert, serial] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"inter", good + ".pem", "2001"}, {"root", pki("inter.pem"), ""}}) {
    SCOPED_TRACE(cert);
    const std::string reqout = world.dir() + "/req.der";
    ASSERT_EQ(orvo::testing::run("openssl ocsp -issuer " + q(pki(issuer + ".pem")) + " -cert " +
                                 q(cert) + " -no_nonce -reqout " + q(reqout) + " >/dev/null 2>&1"),
              0);
    auto c = certOf(issuer);
    std::unique_ptr<Certificate> subject;
    {
      // Carries the DER through sh() as hex text, which survives as a string where raw bytes might
      // not. Two digits make one byte, so "30" becomes 48, and the bound i + 1 < size ignores a
      // lone last digit.
      Buffer b;
      std::string der = sh("openssl x509 -in " + q(cert) + " -outform DER | xxd -p | tr -d '\\n'");
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < der.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(der.substr(i, 2), nullptr, 16)));
      b.setData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      subject = certfacts::decodeWholeCertificate(&b);
    }
    ASSERT_NE(subject, nullptr);
    Buffer out;
    ASSERT_TRUE(client->makeRequest(*c, subject->getTBSCertificateRef()->getSerialNumberRef(), &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getLength()),
              readFile(reqout));
  }
}

// Each case starts its own responder, because signer and certificate option are fixed at start,
// and then puts the same question to the openssl client and to ours. The wanted outcome is written
// down for both sides, so a row fails if either of them changes its mind.
TEST_F(OcspTest, AnswersStandBesideTheOpensslClient) {
  const std::string leafKey = pki("leaf-inter.key");
  enum Ours { kGood, kRevoked, kUnknown, kRefused };
  const struct Case {
    const char* what;
    std::string signer, key;
    bool noCerts;
    std::string leaf, serial;
    Ours ours;
    const char* openssl;
  } cases[] = {
      {"by the CA, good", pki("inter.pem"), pki("inter.key"), false, good, "2001", kGood, "good"},
      {"by the CA, revoked", pki("inter.pem"), pki("inter.key"), false, revoked, "2002", kRevoked,
       "revoked"},
      {"by the CA, unknown", pki("inter.pem"), pki("inter.key"), false, delegated, "3001",
       kUnknown, "unknown"},
      {"delegated", delegated + ".pem", leafKey, false, good, "2001", kGood, "good"},
      {"delegated, no certificates", delegated + ".pem", leafKey, true, good, "2001", kRefused,
       "fail"},
      {"signer certified by root", rootSigner + ".pem", leafKey, false, good, "2001", kRefused,
       "fail"},
      {"signer without OCSPSigning", noEku + ".pem", leafKey, false, good, "2001", kRefused,
       "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = responder(c.signer, c.key, c.noCerts);
    EXPECT_EQ(opensslStatus(server->url(), c.leaf + ".pem"), c.openssl);
    const uint8_t r = client->checkStatus(server->url().c_str(), *inter, serialOf(c.serial));
    // The return value is 255 for a revoked certificate alone; good, unknown and refused all
    // return 0. A caller therefore has to read getAnswer() and getErrorCode() to tell them apart,
    // and -1 is the code for no error.
    switch (c.ours) {
      case kGood:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNotRevoked);
        EXPECT_EQ(client->getErrorCode(), -1);
        break;
      case kRevoked:
        EXPECT_EQ(r, 255);
        EXPECT_EQ(client->getAnswer(), RevocationAnswer::kRevoked);
        EXPECT_EQ(client->getRevocationReason(), 1);
        break;
      case kUnknown:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(client->getAnswer(), RevocationAnswer::kUnknown);
        EXPECT_EQ(client->getErrorCode(), 5218);
        break;
      case kRefused:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNoAnswer);
        EXPECT_EQ(client->getErrorCode(), 5221);
        break;
    }
    if (std::string(c.what) == "delegated") {
      // The same answer once the responder's certificate has expired.
      static time_t later = 0;
      // 3700 days on, the fresh answer is also past its nextUpdate, yet the expected code is 5221
      // and not the stale code 5219: an expired signer is refused outright. The variable is static
      // because a lambda without captures can read it.
      later = std::time(nullptr) + 3700 * kDay;
      VerifyClock::setSource([] { return later; });
      EXPECT_EQ(client->checkStatus(server->url().c_str(), *inter, serialOf(c.serial)), 0);
      EXPECT_EQ(client->getErrorCode(), 5221);
      VerifyClock::setSource(nullptr);
    }
  }
}

std::string gReply;
std::string replyOnce(int) { return gReply; }

// Content-Length is taken from the body really sent. A shortened answer is thus a complete HTTP
// message, and its failure shows up as unusable OCSP data (5216) and not as a failed transfer
// (5214).
std::string httpReply(const std::string& body, int status = 200) {
  return "HTTP/1.0 " + std::to_string(status) +
         " X\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(OcspTest, RepliesThatEstablishNothingNeverReadAsGood) {
  // Real answers kept for replay: about the good leaf.
  const std::string goodResp = world.dir() + "/good.resp";
  {
    auto server = responder(pki("inter.pem"), pki("inter.key"));
    ASSERT_EQ(opensslStatus(server->url(), good + ".pem", goodResp), "good");
  }
  const std::string answer = readFile(goodResp);
  ASSERT_FALSE(answer.empty());
  http::setReplySource(replyOnce);
  const char* url = "http://127.0.0.1:9/ocsp";
  const auto ask = [&](const std::string& reply, const std::string& serial = "2001") {
    gReply = reply;
    return client->checkStatus(url, *inter, serialOf(serial));
  };
  // Two kinds of failure are kept apart: 5214 where no successful answer came (an error status,
  // HTTP 500, no reply) and 5216 where a successful one is unusable. The short bodies give their
  // length 5 explicitly, since the one ending in a zero byte would otherwise lose it.
  const struct {
    const char* what;
    std::string reply;
    std::string serial;
    int32_t code;
  } cases[] = {
      {"status 1", httpReply(std::string("\x30\x03\x0A\x01\x01", 5)), "2001", 5214},
      {"status 2", httpReply(std::string("\x30\x03\x0A\x01\x02", 5)), "2001", 5214},
      {"status 3", httpReply(std::string("\x30\x03\x0A\x01\x03", 5)), "2001", 5214},
      {"status 5", httpReply(std::string("\x30\x03\x0A\x01\x05", 5)), "2001", 5214},
      {"status 6", httpReply(std::string("\x30\x03\x0A\x01\x06", 5)), "2001", 5214},
      {"status 4", httpReply(std::string("\x30\x03\x0A\x01\x04", 5)), "2001", 5214},
      {"HTTP 500", httpReply(answer, 500), "2001", 5214},
      {"no reply", "", "2001", 5214},
      {"truncated", httpReply(answer.substr(0, answer.size() - 10)), "2001", 5216},
      {"another certificate's answer", httpReply(answer), "2002", 5216},
      {"successful without bytes", httpReply(std::string("\x30\x03\x0A\x01\x00", 5)), "2001", 5216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.reply, c.serial), 0);
    EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNoAnswer);
    EXPECT_EQ(client->getErrorCode(), c.code);
  }
  // Not a basic response: the type changed to another OID of the same length.
  std::string other = answer;
  // The pattern is 11 bytes long, so offset 10 is the last byte of the OID. Changing it keeps
  // every length in the encoding right, and the reply still parses up to its type.
  const std::string basic("\x06\x09\x2B\x06\x01\x05\x05\x07\x30\x01\x01", 11);
  const size_t at = other.find(basic);
  ASSERT_NE(at, std::string::npos);
  other[at + 10] = 0x05;
  EXPECT_EQ(ask(httpReply(other)), 0);
  EXPECT_EQ(client->getErrorCode(), 5216);
  // Signed data changed: producedAt one second off.
  std::string forged = answer;
  // Finds the first GeneralizedTime by tag and length 15. Its text starts two bytes on, and index
  // 13 of YYYYMMDDHHMMSSZ is the last digit of the seconds. Flipping the lowest bit maps digits to
  // digits ('4' to '5', '9' to '8'), so the time stays well formed and just the signature fails.
  const size_t produced = forged.find(std::string("\x18\x0f", 2));
  ASSERT_NE(produced, std::string::npos);
  forged[produced + 2 + 13] ^= 1;
  EXPECT_EQ(ask(httpReply(forged)), 0);
  EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNoAnswer);
  EXPECT_EQ(client->getErrorCode(), 5221);

  // The real answer is good now; stale after its nextUpdate (status kept,
  // 5219); from the future beyond five minutes: refused.
  EXPECT_EQ(ask(httpReply(answer)), 0);
  EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNotRevoked);
  EXPECT_FALSE(client->isStale());
  static time_t fixed = 0;
  // Eight days pass the answer's seven. The lambda reads the static variable at each call, so the
  // later assignment to fixed moves the clock without another setSource().
  fixed = std::time(nullptr) + 8 * kDay;
  VerifyClock::setSource([] { return fixed; });
  EXPECT_EQ(ask(httpReply(answer)), 0);
  EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNotRevoked);
  EXPECT_TRUE(client->isStale());
  EXPECT_EQ(client->getErrorCode(), 5219);
  fixed = std::time(nullptr) - 3600;
  EXPECT_EQ(ask(httpReply(answer)), 0);
  EXPECT_EQ(client->getAnswer(), RevocationAnswer::kNoAnswer);
  EXPECT_EQ(client->getErrorCode(), 5216);
  VerifyClock::setSource(nullptr);

  // Bad URLs and HTTPS: no service.
  http::setReplySource(nullptr);
  // The canned reply source is cleared first, so a URL that got through by mistake could not be
  // answered from gReply. Wrong scheme and missing host both end in 5214 with result 0.
  for (const char* bad : {"ftp://x/", "https://127.0.0.1:1/", "http://", "ldap://h/x"}) {
    EXPECT_EQ(client->checkStatus(bad, *inter, serialOf("2001")), 0) << bad;
    EXPECT_EQ(client->getErrorCode(), 5214) << bad;
  }
}

}  // namespace
