// Counter-signatures made on the SoftHSM test token over files signed by
// openssl, judged by openssl and by reading the bytes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "testsupport.h"
#include "vtCms.h"
#include "vtCmsAttr.h"
#include "vtCrypto.h"
#include "vtErrors.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;
using orvo::testing::writeFile;

// The digest comes back as raw bytes, not hex, so it can be wrapped with vt::der::octets and
// compared with what a file stores.
std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The elements of one signer of a signed file.
struct Signer {
  std::vector<vt::der::Element> fields;
  // Points into fields of the same Signer, so a copy of a Signer would still point at the vector
  // of the one it was copied from. Null when the signer has no signed attributes.
  const vt::der::Element* signedAttrs = nullptr;
  std::vector<vt::der::Element> counters;  // countersignature attribute values
};

// Walks the SignerInfo once, keeping its fields and collecting its counter-signatures. False means
// the file does not parse, index is past the last signer, or an unsigned attribute is malformed.
// Pass a fresh Signer: counters are appended and signedAttrs is not reset.
bool readSigner(std::string_view file, size_t index, Signer& out) {
  vt::cms::SignedDataView view;
  std::vector<vt::der::Element> signers;
  if (!vt::cms::parseSignedData(file, view) || !vt::cms::signerInfos(view, signers) ||
      index >= signers.size() || !vt::der::children(signers[index], out.fields))
    return false;
  // The loop variable must stay a reference, because its address is kept in signedAttrs.
  for (const auto& f : out.fields) {
    // In a SignerInfo, 0xA0 is the constructed [0] of the signed attributes and 0xA1 the [1] of
    // the unsigned ones. A signer named by key identifier uses the primitive tag 0x80, so it is
    // not mistaken for either.
    if (f.tag == 0xA0) out.signedAttrs = &f;
    if (f.tag != 0xA1) continue;
    std::vector<vt::der::Element> attrs;
    if (!vt::der::children(f, attrs)) return false;
    for (const auto& a : attrs) {
      std::vector<vt::der::Element> parts, values;
      if (!vt::der::children(a, parts) || parts.size() != 2) return false;
      if (parts[0].whole != vt::der::oid("1.2.840.113549.1.9.6")) continue;
      // One value per attribute is required, so two counter-signatures count as two only when each
      // stands in an attribute of its own. Two values in one SET make the read fail.
      if (!vt::der::children(parts[1], values) || values.size() != 1) return false;
      out.counters.push_back(values[0]);
    }
  }
  return true;
}

// Value of the attribute `oid` in a SET of attributes; empty when absent.
std::string attributeValue(const vt::der::Element& set, const char* oid) {
  // The result is the whole encoded value, tag and length included, so callers compare it with
  // encoded elements. An attribute holding several values also gives the empty string.
  std::vector<vt::der::Element> attrs;
  vt::der::children(set, attrs);
  for (const auto& a : attrs) {
    std::vector<vt::der::Element> parts, values;
    if (vt::der::children(a, parts) && parts.size() == 2 && parts[0].whole == vt::der::oid(oid) &&
        vt::der::children(parts[1], values) && values.size() == 1)
      return std::string(values[0].whole);
  }
  return {};
}

// Every test gets its own directory, a logged-in session and a fresh f.p7m signed by FAR, which
// DS0 then counter-signs. Tests can therefore rewrite or damage the file without affecting each
// other.
class CounterSign : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& hsm = testSoftHsm();
    dir_ = orvo::testing::makePrivateTempDir("countersign");
    // The module must be loaded before the login. A failed ASSERT here skips the test body, but
    // TearDown still runs.
    ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0) << vtErrorText();
    ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
    // The verifier judges the signature to counter-sign over the test CAs.
    orvo::testing::trustTestRoot();
    // Kept in DER because the tests search for these exact bytes inside the signed file and hash
    // them for the signing-certificate attribute.
    ds0_ = readFile(testPki().path("ds0.der"));
    writeFile(file("doc.txt"), "documento da controfirmare");
    // Signed by FAR with openssl: DS0 is not among its certificates.
    ASSERT_EQ(run("openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in " +
                  shellQuote(file("doc.txt")) + " -signer " + pki("far.pem") + " -inkey " +
                  pki("far.key") + " -out " + shellQuote(file("f.p7m"))),
              0);
  }
  void TearDown() override { vtFinalize(); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string pki(const std::string& name) const { return shellQuote(testPki().path(name)); }
  // Rewrites path in place and returns the library's result, 0 or -1. The counter-signer is always
  // DS0; targetPem names the certificate whose signature in the file is to be counter-signed,
  // passed on in PEM as read.
  int counterSign(const std::string& path, const std::string& targetPem) {
    const std::string target = readFile(testPki().path(targetPem));
    return vtAddCounterSignLite(
        reinterpret_cast<const unsigned char*>(ds0_.data()), ds0_.size(), "DS0", path.c_str(),
        reinterpret_cast<const unsigned char*>(target.data()), target.size());
  }

  std::string dir_, ds0_;
};

TEST_F(CounterSign, TheTargetSignerStaysAsItWasAndTheCounterSignatureVerifies) {
  const std::string before = readFile(file("f.p7m"));
  ASSERT_EQ(counterSign(file("f.p7m"), "far.pem"), 0) << vtErrorText() << vtErrorDetail();
  const std::string after = readFile(file("f.p7m"));
  std::string log;
  EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(file("f.p7m")) +
                    " -CAfile " + pki("root.pem") + " -out /dev/null 2>&1",
                &log),
            0)
      << log;

  Signer old, now;
  ASSERT_TRUE(readSigner(before, 0, old));
  ASSERT_TRUE(readSigner(after, 0, now));
  ASSERT_NE(old.signedAttrs, nullptr);
  ASSERT_NE(now.signedAttrs, nullptr);
  // FAR's signature covers these bytes, so even an equivalent re-encoding of them would break it.
  EXPECT_EQ(old.signedAttrs->whole, now.signedAttrs->whole);
  ASSERT_EQ(now.counters.size(), 1u);
  // The signature value, and now the unsigned attributes after it.
  EXPECT_EQ(old.fields[old.fields.size() - 1].whole, now.fields[now.fields.size() - 2].whole);

  // The counter-signer: version 1, issuer and serial, SHA-256 and
  // rsaEncryption with NULL parameters, and the attributes stored as hashed.
  std::vector<vt::der::Element> cs;
  ASSERT_TRUE(vt::der::children(now.counters[0], cs));
  // Six fields are version, signer identifier, digest algorithm, signed attributes, signature
  // algorithm and signature. A seventh would be unsigned attributes, which a new counter-signature
  // does not have.
  ASSERT_EQ(cs.size(), 6u);
  // In CMS, version 1 goes with a signer named by issuer and serial, the SEQUENCE checked next; a
  // key identifier would need version 3.
  EXPECT_EQ(cs[0].whole, vt::der::integer(1));
  EXPECT_EQ(cs[1].tag, 0x30);
  EXPECT_EQ(cs[2].whole, vt::der::algorithm(vt::cms::kOidSha256));
  EXPECT_EQ(cs[3].tag, 0xA0);
  EXPECT_EQ(cs[4].whole, vt::der::algorithm(vt::cms::kOidRsaEncryption));
  std::string attrs(cs[3].whole);
  // The attributes are stored under the implicit tag 0xA0 but signed as a SET, tag 0x31. Only this
  // first byte differs, so the rest must already be in the order that was hashed. Without the
  // change the signature check further down would fail.
  attrs[0] = 0x31;
  vt::der::Element set;
  ASSERT_TRUE(vt::der::read(attrs, set));
  std::string targetSig;
  {
    vt::cms::SignedDataView view;
    std::vector<vt::der::Element> signers;
    ASSERT_TRUE(vt::cms::parseSignedData(before, view));
    ASSERT_TRUE(vt::cms::signerInfos(view, signers));
    // Taken from the file as it was before, so the digest is compared with FAR's original
    // signature value.
    ASSERT_TRUE(vt::cms::signatureValue(signers[0], targetSig));
  }
  // A counter-signature's message is the content of the target's signature OCTET STRING: neither
  // its tag and length nor the document are hashed.
  EXPECT_EQ(attributeValue(set, vt::cms::kOidMessageDigest), vt::der::octets(sha256(targetSig)));
  // CMS forbids the content-type attribute in a counter-signature, since there is no content to
  // give a type to.
  EXPECT_TRUE(attributeValue(set, vt::cms::kOidContentType).empty());
  EXPECT_FALSE(attributeValue(set, vt::cms::kOidSigningTime).empty());
  // The certificate hash lies nested inside the attribute value, so its encoding, 04 20 and then
  // 32 bytes, is searched for rather than compared with the whole.
  EXPECT_NE(
      attributeValue(set, vt::cms::kOidSigningCertificateV2).find(vt::der::octets(sha256(ds0_))),
      std::string::npos);

  // The signature over the attributes verifies with DS0's key.
  const auto* p = reinterpret_cast<const unsigned char*>(ds0_.data());
  // d2i_X509 moves the pointer it is given past what it read, hence the separate p.
  X509* ds0 = d2i_X509(nullptr, &p, static_cast<long>(ds0_.size()));
  ASSERT_NE(ds0, nullptr);
  std::string sig;
  ASSERT_TRUE(vt::der::octetString(cs[5], sig));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The key is borrowed from ds0, so the certificate must live until the verification is done.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(ds0)), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(attrs.data()), attrs.size()),
            1);
  EVP_MD_CTX_free(md);
  X509_free(ds0);

  // DS0's certificate was added, once.
  EXPECT_NE(after.find(ds0_), std::string::npos);
  // Counter-signing again works because unsigned attributes lie outside FAR's signature, which
  // still verifies after the first round.
  ASSERT_EQ(counterSign(file("f.p7m"), "far.pem"), 0) << vtErrorText();
  const std::string twice = readFile(file("f.p7m"));
  Signer again;
  ASSERT_TRUE(readSigner(twice, 0, again));
  EXPECT_EQ(again.counters.size(), 2u);
  // The first and the last occurrence coincide only when the certificate is not repeated.
  EXPECT_EQ(twice.find(ds0_), twice.rfind(ds0_));
}

TEST_F(CounterSign, Base64InputGivesDer) {
  ASSERT_EQ(run("openssl base64 -in " + shellQuote(file("f.p7m")) + " -out " +
                shellQuote(file("b64.p7m"))),
            0);
  ASSERT_EQ(counterSign(file("b64.p7m"), "far.pem"), 0) << vtErrorText();
  Signer s;
  // The bytes go to the parser as they stand on disk, with no base64 decoding on the test's side.
  ASSERT_TRUE(readSigner(readFile(file("b64.p7m")), 0, s));
  EXPECT_EQ(s.counters.size(), 1u);
}

// The error code is read right after each failing call, before the next one can replace it. A
// certificate that matches no signer and bytes that are no certificate share one code; an
// unreadable file and a missing one share another.
TEST_F(CounterSign, RefusalsLeaveTheFileByteForByte) {
  const std::string before = readFile(file("f.p7m"));
  EXPECT_EQ(counterSign(file("f.p7m"), "enc.pem"), -1);  // signed nothing here
  EXPECT_EQ(vtGetLastError(), vt::err::kCertificateRead);
  writeFile(file("bad.p7m"), "not signed");
  EXPECT_EQ(counterSign(file("bad.p7m"), "far.pem"), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCmsLoad);
  EXPECT_EQ(counterSign(file("missing.p7m"), "far.pem"), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCmsLoad);
  // The literal ends at its zero byte, so four bytes are passed: a SEQUENCE that claims three
  // bytes of content and has two.
  const std::string junk = "\x30\x03\x02\x01\x00";
  EXPECT_EQ(vtAddCounterSignLite(reinterpret_cast<const unsigned char*>(ds0_.data()), ds0_.size(),
                                 "DS0", file("f.p7m").c_str(),
                                 reinterpret_cast<const unsigned char*>(junk.data()), junk.size()),
            -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCertificateRead);
  EXPECT_EQ(readFile(file("f.p7m")), before);
  EXPECT_EQ(readFile(file("bad.p7m")), "not signed");
}

// A counter-signature attests the signature it signs: one that does not
// verify as the verifier judges it (revocation aside) is refused with the
// verifier's words and the file stays byte for byte. openssl cms -verify
// refuses each file too.
TEST_F(CounterSign, ASignatureThatDoesNotVerifyIsNotCounterSigned) {
  const std::string good = readFile(file("f.p7m"));
  std::string value;
  {
    vt::cms::SignedDataView view;
    std::vector<vt::der::Element> signers;
    ASSERT_TRUE(vt::cms::parseSignedData(good, view));
    ASSERT_TRUE(vt::cms::signerInfos(view, signers));
    ASSERT_TRUE(vt::cms::signatureValue(signers[0], value));
  }
  // The value is searched for as raw bytes, which gives its offset without parsing down to it. The
  // document can be found the same way because it was signed with -nodetach.
  const size_t sigAt = good.find(value);
  const size_t docAt = good.find("documento da controfirmare");
  ASSERT_NE(sigAt, std::string::npos);
  ASSERT_NE(docAt, std::string::npos);
  std::string flipped = good, changed = good;
  // Flips one bit in the middle, at offset 128 for a 256-byte value. No length changes, so the
  // file still parses and the refusal has to come from the signature check.
  flipped[sigAt + value.size() / 2] = static_cast<char>(flipped[sigAt + value.size() / 2] ^ 0x04);
  // One letter changes case at the same length. The signature over the attributes still holds, and
  // only the digest of the content differs.
  changed[docAt] = 'D';
  writeFile(file("flipped.p7m"), flipped);
  writeFile(file("changed.p7m"), changed);
  ASSERT_EQ(run("openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in " +
                shellQuote(file("doc.txt")) + " -signer " + pki("expired.pem") + " -inkey " +
                pki("expired.key") + " -out " + shellQuote(file("expired.p7m"))),
            0);
  struct Case {
    const char* name;
    // Must be the file's real signer: any other certificate would be refused with kCertificateRead
    // before showing anything about the signature.
    const char* target;
  };
  const Case cases[] = {
      {"flipped.p7m", "far.pem"},   // the signature value, one bit changed
      {"changed.p7m", "far.pem"},   // the content no longer matches messageDigest
      {"expired.p7m", "expired.pem"},  // the signer's certificate has expired
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Openssl has to refuse the file first, which shows that the case is really a bad signature.
    EXPECT_NE(run("openssl cms -verify -binary -inform DER -in " + shellQuote(file(c.name)) +
                  " -CAfile " + pki("root.pem") + " -out /dev/null 2>/dev/null"),
              0);
    const std::string before = readFile(file(c.name));
    EXPECT_EQ(counterSign(file(c.name), c.target), -1);
    EXPECT_EQ(vtGetLastError(), vt::err::kSignatureCheck);
    // The phrase ends with a colon and a space, so the reason is expected to follow it.
    EXPECT_NE(std::string(vtErrorDetail()).find("la firma da controfirmare non è valida: "),
              std::string::npos)
        << vtErrorDetail();
    EXPECT_TRUE(readFile(file(c.name)) == before);
    // The same answer before any PIN.
    const std::string target = readFile(testPki().path(c.target));
    EXPECT_EQ(vtCheckCounterSignTarget(file(c.name).c_str(),
                                       reinterpret_cast<const unsigned char*>(target.data()),
                                       target.size()),
              -1);
    EXPECT_EQ(vtGetLastError(), vt::err::kSignatureCheck);
  }
  const std::string target = readFile(testPki().path("far.pem"));
  // The untouched file must pass, or a check that refused everything would satisfy the loop above.
  EXPECT_EQ(vtCheckCounterSignTarget(file("f.p7m").c_str(),
                                     reinterpret_cast<const unsigned char*>(target.data()),
                                     target.size()),
            0)
      << vtErrorDetail();
}

// Stands outside the fixture because SetUp would log in. With no such file and a null target,
// kNotLoggedIn shows that the login is checked before either is looked at.
TEST(CounterSignWithoutLogin, IsRefused) {
  const auto& hsm = testSoftHsm();
  ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0);
  const std::string ds0 = readFile(testPki().path("ds0.der"));
  EXPECT_EQ(vtAddCounterSignLite(reinterpret_cast<const unsigned char*>(ds0.data()), ds0.size(),
                                 "DS0", "/nonexistent", nullptr, 0),
            -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotLoggedIn);
  // There is no TearDown here, so the session is closed by hand.
  vtFinalize();
}

}  // namespace
