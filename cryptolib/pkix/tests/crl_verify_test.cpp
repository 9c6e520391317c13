// CRL digests, signature checks and signing through the crypto device over
// a SoftHSM2 token, judged by openssl (asn1parse, dgst, crl -verify).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "CertTestUtil.h"
#include "Crl.h"
#include "DeviceTestUtil.h"
#include "DigestInfo.h"
#include "Name.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "TimeValue.h"

using certtest::Bytes;
using certtest::decodeCertificate;
using certtest::sh;
using testutil::hex;

namespace {

std::string crlPath(const std::string& name) { return orvo::testing::testCrlCorpus().path(name); }
Bytes crlFile(const std::string& name) { return testutil::readFile(crlPath(name)); }

// Returns a public key of its own, which stays usable after the decoded certificate is destroyed
// on return. Input that does not decode gives null, and VerdictsAgreeWithOpenssl uses that null to
// tell PEM input from DER.
std::unique_ptr<SubjectPublicKeyInfo> keyOf(const Bytes& certDer) {
  auto c = decodeCertificate(certDer);
  if (!c) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(
      c->getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

// What `openssl crl -verify` says of a DER CRL (it writes to stderr).
std::string crlVerdict(const std::string& der, const std::string& caPem) {
  return sh("(openssl crl -inform DER -in '" + der + "' -noout -verify -CAfile '" + caPem +
            "' 2>&1)");
}

class CrlDevice : public ::testing::Test {
 protected:
  // hsm has to be declared before device: members are initialised in declaration order, and the
  // reference is bound to *hsm.device.
  devicetest::SoftHsmDevice hsm;
  CryptoDevice& device = *hsm.device;
  // gtest builds a new fixture for each test, so the fixed file names used below (c.der, ca.der,
  // built.der) do not collide between tests.
  std::string dir = orvo::testing::makePrivateTempDir("pkix-crl");

  void SetUp() override {
    // The device calls checked here return 255 for success and 0 for failure, so results are
    // compared with 255 or tested against 0, not read as bool. A failed ASSERT in SetUp keeps the
    // test body from running.
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }

  // Decodes through a buffer bound to the device, so the digest of the body is computed on the way
  // and kept in the list. The buffer dies on return, so the list must not depend on it.
  std::unique_ptr<CertificateList> decodeWithDigest(const Bytes& der) {
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    auto c = std::make_unique<CertificateList>();
    if (!c->decodeAndDigestTbs(&b)) return nullptr;
    return c;
  }
  // The counterpart without a device: the list decodes the same way but holds no digest, and a
  // later signature check has to obtain one itself.
  std::unique_ptr<CertificateList> decodePlain(const Bytes& der) {
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    auto c = std::make_unique<CertificateList>();
    if (!c->decode(&b)) return nullptr;
    return c;
  }
  // Overwrites c.der at each call. The whole output must equal "verify OK", so an error or an
  // extra warning line counts as not verified.
  bool opensslVerifies(const Bytes& der, const std::string& caPem) {
    testutil::writeFile(dir + "/c.der", der);
    return crlVerdict(dir + "/c.der", caPem) == "verify OK";
  }
};

// Two promises for each corpus CRL: encoding a decoded list gives back the received bytes exactly,
// and the kept digest equals the one openssl computes over the separately stored body file.
TEST_F(CrlDevice, KeptDigestIsTheDigestOfTheReceivedBody) {
  for (const char* name :
       {"crl-reasons", "crl-idp", "crl-delta", "crl-v1", "crl-nonext", "crl-20000"}) {
    SCOPED_TRACE(name);
    const Bytes der = crlFile(std::string(name) + ".der");
    auto crl = decodeWithDigest(der);
    ASSERT_NE(crl, nullptr);
    Buffer out;
    crl->encode(&out);
    EXPECT_EQ(testutil::content(out), der);
    const DigestInfo* d = crl->getTbsDigestRef();
    ASSERT_NE(d, nullptr);
    std::string theirs =
        sh("openssl dgst -sha256 -r '" + crlPath(std::string(name) + ".crl.tbs") + "'");
    // With -r the digest comes first, followed by a space and the file name, so everything from
    // the first space on is cut off.
    theirs = theirs.substr(0, theirs.find(' '));
    std::string ours;
    for (uint32_t i = 0; i < d->getDigestLength(); ++i) {
      // Two hex digits and the terminating zero: a byte 0x0A becomes "0a". Since whole strings are
      // compared, a digest of the wrong length fails too.
      char h[3];
      std::snprintf(h, sizeof h, "%02x", d->getDigestRef()[i]);
      ours += h;
    }
    EXPECT_EQ(ours, theirs);
  }
}

// Each CRL is judged by openssl first, then by four checks here: with the kept digest, without
// one, with the body passed separately, and with the body of one list against the signature of the
// other. All must agree with openssl.
TEST_F(CrlDevice, VerdictsAgreeWithOpenssl) {
  const Bytes good = crlFile("crl-reasons.der");
  // Works on a copy and changes a single bit, so the length and all other bytes stay those of the
  // good CRL.
  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    Bytes der;
    const char* ca;
  };
  // The signature is the last element of a CRL, so five bytes from the end lies inside it, while a
  // third of the way in lies in the body. The "wrong CA" row keeps the CRL intact and changes only
  // the key.
  const std::vector<Case> cases = {
      {"reasons", good, "ca"},
      {"idp", crlFile("crl-idp.der"), "ca"},
      {"delta", crlFile("crl-delta.der"), "ca"},
      {"v1", crlFile("crl-v1.der"), "ca"},
      {"20000 entries", crlFile("crl-20000.der"), "ca"},
      {"no nextUpdate", crlFile("crl-nonext.der"), "ca"},
      // Signed over a body with a 00 byte before an element: not a CRL.
      {"00 before the issuer", crlFile("crl-zero.der"), "ca"},
      {"00 before an entry", crlFile("crl-zero-entry.der"), "ca"},
      {"wrong CA", good, "other"},
      {"body byte flipped", flip(good.size() / 3), "ca"},
      {"signature byte flipped", flip(good.size() - 5), "ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool valid = opensslVerifies(c.der, crlPath(std::string(c.ca) + ".pem"));
    auto key = keyOf(testutil::readFile(crlPath(std::string(c.ca) + ".pem")));
    if (!key) {
      // PEM: convert through openssl.
      sh("openssl x509 -in '" + crlPath(std::string(c.ca) + ".pem") + "' -outform DER -out '" +
         dir + "/ca.der'");
      key = keyOf(testutil::readFile(dir + "/ca.der"));
    }
    ASSERT_NE(key, nullptr);
    auto kept = decodeWithDigest(c.der);
    auto plain = decodePlain(c.der);
    // rfind with position 0 is a starts-with test. It matters here: "20000 entries" also contains
    // "00 ", but at index 3, and must not be taken for a refused case.
    if (std::string(c.what).rfind("00 ", 0) == 0) {
      EXPECT_FALSE(valid);
      EXPECT_EQ(kept, nullptr);
      EXPECT_EQ(plain, nullptr);
    }
    // If either decoder refuses the bytes, openssl must reject them as well. Without that check, a
    // valid CRL that fails to decode would be skipped unnoticed.
    if (!kept || !plain) {
      // A flipped body byte may break the DER: then it is refused outright.
      EXPECT_FALSE(valid);
      continue;
    }
    EXPECT_EQ(kept->verifySignature(&device, key.get()) != 0, valid);
    // Confirms that the next check really runs without a kept digest and does not repeat the one
    // above.
    EXPECT_EQ(plain->getTbsDigestRef(), nullptr);
    EXPECT_EQ(plain->verifySignature(&device, key.get()) != 0, valid);
    EXPECT_EQ(plain->verifySignatureOf(&device, plain->getTBSCertListRef(), key.get()) != 0, valid);
    // A body handed over and checked again is the same body.
    std::unique_ptr<TBSCertList> body(plain->takeTBSCertList());
    EXPECT_EQ(kept->verifySignatureOf(&device, body.get(), key.get()) != 0, valid);
  }
}

TEST_F(CrlDevice, SignedByTheTokenAndCheckedByOpenssl) {
  // The signing calls below name no key, so the private key must be selected on the device first.
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  const std::string dsPem = orvo::testing::testPki().path("ds0.pem");
  sh("openssl x509 -in '" + dsPem + "' -outform DER -out '" + dir + "/ds0.der'");
  auto dsCert = decodeCertificate(testutil::readFile(dir + "/ds0.der"));
  ASSERT_NE(dsCert, nullptr);
  // The corpus CRL's body, reissued under the token's name.
  auto source = decodePlain(crlFile("crl-reasons.der"));
  ASSERT_NE(source, nullptr);
  // An owned body, separate from source: it can be edited here while source still supplies the
  // signature algorithm further down.
  std::unique_ptr<TBSCertList> tbs(source->getTBSCertList());
  std::unique_ptr<Name> subject(dsCert->getTBSCertificateRef()->getSubject());
  // openssl looks up the CRL's signer by issuer name, so the issuer must equal the subject of the
  // certificate given as CAfile.
  tbs->setIssuer(subject.get());
  tbs->setCrlExtensions(nullptr);
  // The setters must drop the bytes kept from decoding; otherwise encoding would write the old
  // body with the old issuer.
  EXPECT_EQ(tbs->getReceivedBytesRef(), nullptr);
  auto key = keyOf(testutil::readFile(dir + "/ds0.der"));
  ASSERT_NE(key, nullptr);

  CertificateList built;
  // The same body is lent to three lists in this test and stays owned by tbs.
  built.setTBSCertList(tbs.get());
  built.setSignatureAlgorithm(source->getSignatureAlgorithmRef());
  SecureBuffer b(&device, 10);
  ASSERT_EQ(built.encodeAndSign(&b), 255);
  Bytes written(b.getData(), b.getData() + b.getLength());
  testutil::writeFile(dir + "/built.der", written);
  EXPECT_EQ(crlVerdict(dir + "/built.der", dsPem), "verify OK");
  EXPECT_EQ(built.verifySignature(&device, key.get()), 255);

  CertificateList twice;
  twice.setTBSCertList(tbs.get());
  twice.setSignatureAlgorithm(source->getSignatureAlgorithmRef());
  Buffer plain;
  // The other signing path: a plain Buffer carries no device, so the devices are passed in.
  ASSERT_EQ(twice.signWith(&plain, &device, &device), 255);
  testutil::writeFile(dir + "/twice.der", testutil::content(plain));
  EXPECT_EQ(crlVerdict(dir + "/twice.der", dsPem), "verify OK");

  // Without a signature algorithm nothing is signed and the buffer is kept.
  CertificateList none;
  none.setTBSCertList(tbs.get());
  SecureBuffer kept(&device, 10);
  EXPECT_EQ(none.encodeAndSign(&kept), 0);
  EXPECT_EQ(kept.getLength(), 0u);
}

TEST_F(CrlDevice, SignatureWithoutBytesLeavesTheBufferAsItWas) {
  auto empty = devicetest::emptySignerFor(hsm);
  auto source = decodePlain(crlFile("crl-reasons.der"));
  ASSERT_NE(source, nullptr);
  std::unique_ptr<TBSCertList> tbs(source->getTBSCertList());
  CertificateList built;
  built.setTBSCertList(tbs.get());
  built.setSignatureAlgorithm(source->getSignatureAlgorithmRef());
  // This buffer is bound to the device whose signatures come back empty, and encodeAndSign works
  // through the buffer's device.
  SecureBuffer b(empty.get(), 10);
  // Known content makes a cleared or half-written buffer visible after the failure, which an empty
  // buffer would not.
  const uint8_t before[] = {0xAA, 0xBB, 0xCC};
  b.setData(before, 3);
  EXPECT_EQ(built.encodeAndSign(&b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  EXPECT_EQ(built.getSignatureValueRef(), nullptr);
  // Signed as a DigestInfo by the same device.
  Buffer plain;
  plain.setData(before, 3);
  EXPECT_EQ(built.signWith(&plain, empty.get(), empty.get()), 0);
  EXPECT_EQ(hex(testutil::content(plain)), "AA BB CC");
  EXPECT_EQ(built.getSignatureValueRef(), nullptr);
}

}  // namespace

namespace {

// The crls of signed data: a SET of CRLs, in list order, plain or under a
// tag, each item's body digest kept by the digesting decodes.
TEST_F(CrlDevice, SetsOfCrlsKeepOrderAndDigests) {
  const Bytes a = crlFile("crl-reasons.der"), b = crlFile("crl-v1.der");
  Bytes content = b;
  content.insert(content.end(), a.begin(), a.end());  // not in DER SET order
  const uint32_t n = static_cast<uint32_t>(content.size());
  auto key = keyOf(crlFile("ca.der"));
  ASSERT_NE(key, nullptr);
  for (uint8_t tag : {uint8_t(0x31), uint8_t(0xA1)}) {
    SCOPED_TRACE(int(tag));
    // 0x82 announces two length bytes, high byte first: a content of 0x0534 bytes is written 82 05
    // 34. This holds for contents up to 65535 bytes.
    Bytes set = {tag, 0x82, uint8_t(n >> 8), uint8_t(n)};
    set.insert(set.end(), content.begin(), content.end());
    SecureBuffer in(&device, 10);
    in.setData(set.data(), static_cast<uint32_t>(set.size()));
    CertificateRevocationLists crls;
    ASSERT_TRUE(tag == 0x31 ? crls.decodeAndDigest(&in) : crls.decodeTaggedAndDigest(tag, &in));
    ASSERT_EQ(crls.getCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
      auto* crl = const_cast<CertificateList*>(crls.getRef(i));
      EXPECT_NE(crl->getTbsDigestRef(), nullptr);
      EXPECT_EQ(crl->verifySignature(&device, key.get()), 255);
    }
    // The v1 CRL has no version field, which getVersion reports as -1. It was put first, so this
    // also proves that decoding kept the order.
    EXPECT_EQ(crls.getRef(0)->getTBSCertListRef()->getVersion(), -1);
    Buffer out;
    crls.encodeTagged(tag, &out);
    EXPECT_EQ(testutil::content(out), set);
    // Plainly decoded, and a wrong tag consumes nothing.
    Buffer plainIn;
    plainIn.setData(set.data(), static_cast<uint32_t>(set.size()));
    CertificateRevocationLists plain;
    // Each round tries the other round's tag. The position must still be 0, because the next
    // decode reads from the same buffer.
    EXPECT_FALSE(plain.decodeTagged(tag == 0x31 ? 0xA1 : 0x31, &plainIn));
    EXPECT_EQ(plainIn.getPosition(), 0u);
    EXPECT_TRUE(plain.decodeTagged(tag, &plainIn));
    EXPECT_EQ(plain.getCount(), 2);
  }
  // A failing item fails the whole SET.
  Bytes broken = {0x31, 0x82, uint8_t((n + 2) >> 8), uint8_t(n + 2)};
  broken.insert(broken.end(), content.begin(), content.end());
  broken.push_back(0x30);
  broken.push_back(0x00);
  SecureBuffer in(&device, 10);
  in.setData(broken.data(), static_cast<uint32_t>(broken.size()));
  CertificateRevocationLists crls;
  EXPECT_FALSE(crls.decodeAndDigest(&in));
}

}  // namespace
