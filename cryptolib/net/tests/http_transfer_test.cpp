// Real transfers: the test PKI's CRLs in every served form, a 30 MB object,
// and OCSP requests posted to an `openssl ocsp` responder whose answers
// openssl then verifies.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "Buffer.h"
#include "HttpClient.h"
#include "testsupport.h"

using namespace orvo::testing;

namespace {

// The length comes from the Buffer, so zero bytes inside DER survive; a conversion that stops at
// the first zero would cut the value short.
std::string bytes(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

}  // namespace

TEST(HttpTransfer, CrlsInEveryFormArriveAsTheirDer) {
  const Pki& pki = testPki();
  const std::string dir = makePrivateTempDir("httpcrl");
  const std::string d = shellQuote(dir);
  // Each CRL ends up as three files: the DER, its bare Base64 and its PEM. Without "|| exit 1" the
  // loop would report just its last pass, and a failed conversion of root-crl could go unnoticed.
  ASSERT_EQ(run("cp " + shellQuote(pki.path("root-crl.der")) + " " +
                shellQuote(pki.path("big-crl.der")) + " " + d + " && cd " + d +
                " && for c in root-crl big-crl; do openssl base64 -in $c.der -out $c.b64 &&"
                " openssl crl -inform DER -in $c.der -out $c.pem || exit 1; done"),
            0);
  FixtureProcess server(sourceDir() + "/testing/netfix/httpfix.py", {"--root", dir}, "HTTP_URL");
  httpSetTimeout(10);
  for (const char* crl : {"root-crl", "big-crl"}) {
    const std::string der = readFile(dir + "/" + crl + ".der");
    for (const char* form : {".der", ".b64", ".pem"}) {
      SCOPED_TRACE(std::string(crl) + form);
      Buffer b(4096);
      // The served bytes differ by form but the expected ones are the same DER, so httpFetch has
      // to undo Base64 and PEM itself. It reports success as 255, whereas httpPost below gives the
      // HTTP status.
      ASSERT_EQ(httpFetch((server.url() + "/files/" + crl + form).c_str(), &b), 255);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing a whole binary CRL.
      EXPECT_TRUE(bytes(b) == der);
      const std::string fetched = dir + "/fetched.der";
      writeFile(fetched, bytes(b));
      EXPECT_EQ(run("openssl crl -inform DER -noout -in " + shellQuote(fetched)), 0);
    }
  }
}

TEST(HttpTransfer, ThirtyMegabytesArriveWholeInABufferOfTheirSize) {
  const std::string dir = makePrivateTempDir("http30");
  // A SEQUENCE holding one OCTET STRING, 30 MB in all.
  const uint32_t content = 30u * 1000 * 1000;
  std::string object = "\x30\x84";
  // Two big-endian lengths are written, with the OCTET STRING's tag between them. The outer one
  // adds 6 for the inner header: 30,000,006 is 01 C9 C3 86, and 30,000,000 is 01 C9 C3 80.
  for (uint32_t v : {content + 6, content}) {
    if (object.size() > 2) object += "\x04\x84";
    for (int i = 3; i >= 0; --i) object += static_cast<char>(v >> (8 * i));
  }
  object.resize(object.size() + content);
  // Content starts at offset 12, after two six-byte headers. One byte in every 4096 holds its
  // block number modulo 256, so a lost or swapped neighbouring block shows up in the comparison.
  for (uint32_t i = 0; i < content; i += 4096) object[12 + i] = static_cast<char>(i / 4096);
  std::ofstream(dir + "/big.der", std::ios::binary) << object;
  FixtureProcess server(sourceDir() + "/testing/netfix/httpfix.py", {"--root", dir}, "HTTP_URL");
  httpSetTimeout(30);
  for (const char* route : {"/files/", "/chunked/"}) {
    SCOPED_TRACE(route);
    Buffer b(4096);
    ASSERT_EQ(httpFetch((server.url() + route + "big.der").c_str(), &b), 255);
    EXPECT_TRUE(bytes(b) == object);
    // The limit is 31,048,588 bytes. Doubling from 4096 would end at 33,554,432 and fail here.
    EXPECT_LT(b.getCapacity(), object.size() + (1u << 20));  // about one object, no doubling
  }
}

TEST(HttpTransfer, OcspRequestsGetVerifiedAnswersWithBothVersionFlags) {
  const Pki& pki = testPki();
  const std::string dir = makePrivateTempDir("ocsp");
  const std::string req = dir + "/req.der", reply = dir + "/r.der";
  ASSERT_EQ(
      run("openssl ocsp -no_nonce -issuer " + shellQuote(pki.path("root.pem")) + " -cert " +
          shellQuote(pki.path("revoked.pem")) + " -reqout " + shellQuote(req) + " >/dev/null 2>&1"),
      0);
  const std::string request = readFile(req);
  ASSERT_FALSE(request.empty());
  FixtureProcess responder(sourceDir() + "/testing/netfix/ocspfix.py", {pki.dir, "2"}, "OCSP_URL");
  httpSetTimeout(10);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    httpSetVersion(version);
    Buffer b(64);
    ASSERT_EQ(httpPost(responder.url().c_str(), "application/ocsp-request",
                       reinterpret_cast<const uint8_t*>(request.data()),
                       static_cast<uint32_t>(request.size()), &b),
              200);
    writeFile(reply, bytes(b));
    std::string out;
    // The reply is checked against the same issuer and certificate the request was made from.
    // Standard error is merged in because openssl writes its verification verdict there.
    EXPECT_EQ(
        run("openssl ocsp -respin " + shellQuote(reply) + " -issuer " +
                shellQuote(pki.path("root.pem")) + " -cert " + shellQuote(pki.path("revoked.pem")) +
                " -CAfile " + shellQuote(pki.path("root.pem")) + " 2>&1",
            &out),
        0);
    EXPECT_NE(out.find("Response verify OK"), std::string::npos) << out;
    // The exit status is zero for a good certificate too, so the status is read from the text. The
    // colon keeps the file name revoked.pem from matching.
    EXPECT_NE(out.find(": revoked"), std::string::npos) << out;
  }
  // The version is set through a free function and outlasts the loop, so 1 is put back for later
  // requests.
  httpSetVersion(1);
}
