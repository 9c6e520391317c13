// Certificate digests, signature checks and signing through the crypto
// device over a SoftHSM2 token, judged by openssl (dgst, verify).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "CertTestUtil.h"
#include "Certificate.h"
#include "DeviceTestUtil.h"
#include "DigestInfo.h"
#include "Name.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

using certtest::Bytes;
using certtest::corpus;
using certtest::corpusDer;
using certtest::decodeCertificate;
using certtest::sh;
using testutil::hex;

namespace {

// Gives each test a SoftHSM2 token with an open session and a private directory for the files
// exchanged with openssl. No private key is selected here, so tests that sign select one
// themselves.
class CertificateDevice : public ::testing::Test {
 protected:
  devicetest::SoftHsmDevice hsm;
  // Members are initialised in the order of their declaration, so hsm has to stand before the
  // reference into it.
  CryptoDevice& device = *hsm.device;
  std::string dir = orvo::testing::makePrivateTempDir("pkix-verify");

  void SetUp() override {
    // Device calls answer 255 for success and 0 for failure. A failed login stops here, and the
    // test body does not run.
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }

  // Decoded through a SecureBuffer over the device (the body digest kept).
  std::unique_ptr<Certificate> decodeWithDigest(const Bytes& der) {
    // The buffer brings the device that computes the digest while decoding. It is gone when the
    // function returns, so the certificate is used afterwards without it.
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    auto c = std::make_unique<Certificate>();
    if (!c->decodeAndDigestTbs(&b)) return nullptr;
    return c;
  }

  // openssl's verdict on the signature of the certificate by the issuer.
  bool opensslVerifies(const Bytes& der, const std::string& issuer) {
    // The same file is overwritten on each call. The answer counts only if it is exactly the path
    // followed by ": OK", so a certificate openssl cannot even convert is reported as not valid,
    // as happens with hb-zero.der.
    testutil::writeFile(dir + "/c.der", der);
    // -partial_chain accepts an intermediate such as inter.pem as the trust anchor, -check_ss_sig
    // also checks the signature of a self-signed certificate, and -no_check_time keeps the verdict
    // independent of the date.
    return sh("openssl x509 -inform DER -in '" + dir + "/c.der' -out '" + dir +
              "/c.pem' && openssl verify -check_ss_sig -no_check_time -partial_chain -CAfile '" +
              corpus(issuer) + "' '" + dir + "/c.pem'") == dir + "/c.pem: OK";
  }
};

// Returns a copy owned by the caller, because the certificate it came from is destroyed on return.
// Null means that the certificate was refused.
std::unique_ptr<SubjectPublicKeyInfo> subjectKeyOf(const std::string& name) {
  auto c = decodeCertificate(corpusDer(name));
  if (!c) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(
      c->getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

TEST_F(CertificateDevice, KeptDigestIsTheDigestOfTheReceivedBody) {
  for (const char* md : {"sha1", "sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(md);
    const std::string name = std::string(md) + ".der";
    auto cert = decodeWithDigest(corpusDer(name));
    ASSERT_NE(cert, nullptr);
    const DigestInfo* d = cert->getTbsDigestRef();
    ASSERT_NE(d, nullptr);
    // The outer header takes four bytes, tag, 0x82 and two length octets, so the body starts at
    // offset 4. -strparse writes it with its own header, which is what the signature covers.
    std::string theirs =
        sh("openssl asn1parse -inform DER -in '" + corpus(name) + "' -strparse 4 -noout -out '" +
           dir + "/tbs.der' && openssl dgst -" + md + " -r '" + dir + "/tbs.der'");
    // With -r the digest comes first, followed by a blank and the file name, so the text is cut at
    // the first blank.
    theirs = theirs.substr(0, theirs.find(' '));
    std::string ours;
    for (uint32_t i = 0; i < d->getDigestLength(); ++i) {
      // Two digits and the terminating zero.
      char h[3];
      std::snprintf(h, sizeof h, "%02x", d->getDigestRef()[i]);
      ours += h;
    }
    EXPECT_EQ(ours, theirs);
  }
  // The kept digest covers the bytes as received, 00 included.
  auto zero = decodeWithDigest(corpusDer("hb-zero.der"));
  ASSERT_NE(zero, nullptr);
  const Bytes der = corpusDer("hb-zero.der");
  // Here the bytes are compared and not the digest: the body held by the certificate must equal
  // the input from offset 4 on, over its full length.
  EXPECT_EQ(hex(zero->getTbsBytesRef(), zero->getTbsBytesLength()),
            hex(Bytes(der.begin() + 4, der.begin() + 4 + zero->getTbsBytesLength())));
}

// A device that counts the digests it is asked for.
class CountingDevice : public CryptoDevice {
 public:
  using CryptoDevice::CryptoDevice;
  // Counts the request and passes it on unchanged, so the results are those of the real device.
  DigestInfo* digest(const uint8_t* data, size_t n) override {
    ++digests;
    return CryptoDevice::digest(data, n);
  }
  int digests = 0;
};

TEST_F(CertificateDevice, KeptDigestIsReusedWithoutDigestingAgain) {
  device.closeSession();  // one login per token and process
  CountingDevice counting(&hsm.module);
  ASSERT_EQ(counting.openSession(devicetest::slotOf(counting, "Orvo Test"), "12345678", 8), 255);
  auto key = subjectKeyOf("root.der");
  const Bytes der = corpusDer("sha384.der");
  SecureBuffer b(&counting, 10);
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Certificate kept;
  ASSERT_EQ(kept.decodeAndDigestTbs(&b), 255);
  // Decoding through the buffer costs one digest. The two checks after it must not add another, so
  // the count stays at one.
  EXPECT_EQ(counting.digests, 1);
  EXPECT_EQ(kept.verifySignature(&counting, key.get()), 255);
  EXPECT_EQ(kept.verifySignature(&counting, key.get()), 255);
  EXPECT_EQ(counting.digests, 1);

  auto plain = decodeCertificate(der);
  // A plain decode computes no digest, so the first check has to, raising the count to 2. The
  // certificate then keeps it, and the second check leaves the count alone.
  EXPECT_EQ(plain->verifySignature(&counting, key.get()), 255);
  EXPECT_EQ(counting.digests, 2);
  EXPECT_EQ(plain->verifySignature(&counting, key.get()), 255);
  EXPECT_EQ(counting.digests, 2);
}

TEST_F(CertificateDevice, VerdictsAgreeWithOpenssl) {
  struct Case {
    const char* cert;
    const char* issuer;
    bool valid;
  } cases[] = {
      {"root.der", "root.pem", true},
      {"other.der", "other.pem", true},
      {"inter.der", "root.pem", true},
      {"chain-leaf.der", "inter.pem", true},
      {"sha1.der", "root.pem", true},
      {"sha384.der", "root.pem", true},
      {"sha512.der", "root.pem", true},
      {"san.der", "root.pem", true},
      {"aki.der", "root.pem", true},
      {"hb-v1.der", "root.pem", true},
      {"hb-v0.der", "root.pem", true},
      {"hb-uids.der", "root.pem", true},
      {"hb-x400.der", "root.pem", true},
      {"hb-othername.der", "root.pem", true},
      // Wrong issuers.
      {"chain-leaf.der", "root.pem", false},
      {"sha256.der", "other.pem", false},
      {"root.der", "other.pem", false},
      {"inter.der", "other.pem", false},
      // Signed over the body without the 00 it carries.
      {"hb-zero.der", "root.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " by " + c.issuer);
    const Bytes der = corpusDer(c.cert);
    // openssl's verdict is compared with the table first, so a wrong entry or a stale corpus file
    // is noticed before our own verdict is judged.
    ASSERT_EQ(opensslVerifies(der, c.issuer), c.valid);
    std::string issuerDer(c.issuer);
    // The last three characters are replaced, turning "root.pem" into "root.der", because openssl
    // takes the issuer as PEM and our decoder as DER.
    issuerDer.replace(issuerDer.size() - 3, 3, "der");
    auto key = subjectKeyOf(issuerDer);
    ASSERT_NE(key, nullptr);

    auto kept = decodeWithDigest(der);
    ASSERT_NE(kept, nullptr);
    // The results are 255 or 0, so they are reduced to true or false before the comparison.
    EXPECT_EQ(kept->verifySignature(&device, key.get()) != 0, c.valid);
    EXPECT_EQ(kept->verifySignatureOverData(&device, key.get()) != 0, c.valid);
    // Plainly decoded: no kept digest; the received body is digested now.
    auto plain = decodeCertificate(der);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->getTbsDigestRef(), nullptr);
    EXPECT_EQ(plain->verifySignature(&device, key.get()) != 0, c.valid);
    // The digest is kept after the first check whatever the verdict, including for wrong issuers,
    // because it depends only on the body and not on the key.
    EXPECT_NE(plain->getTbsDigestRef(), nullptr);
    EXPECT_EQ(plain->verifySignature(&device, key.get()) != 0, c.valid);
    EXPECT_EQ(plain->verifySignatureOverData(&device, key.get()) != 0, c.valid);
  }
}

TEST_F(CertificateDevice, FlippedBytesAreNotValid) {
  const Bytes der = corpusDer("sha256.der");
  auto key = subjectKeyOf("root.der");
  auto original = decodeCertificate(der);
  ASSERT_TRUE(original && key);
  // A byte of the subject's common name, and the last byte of the signature.
  const std::string cn = "Corpus sha256";
  size_t inBody = 0;
  // "Corpus " is seven characters long, so i + 7 points at the first letter of "sha256". The loop
  // does not stop at a hit, so the last occurrence counts.
  for (size_t i = 0; i + cn.size() <= der.size(); ++i)
    if (std::equal(cn.begin(), cn.end(), der.begin() + static_cast<long>(i))) inBody = i + 7;
  ASSERT_GT(inBody, 0u);
  for (size_t at : {inBody, der.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes changed = der;
    // Flipping the lowest bit turns the letter s into r. Lengths and tags are untouched, so the
    // certificate still decodes and only the signature check can fail.
    changed[at] ^= 0x01;
    ASSERT_FALSE(opensslVerifies(changed, "root.pem"));
    auto kept = decodeWithDigest(changed);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->verifySignature(&device, key.get()), 0);
    EXPECT_EQ(kept->verifySignatureOverData(&device, key.get()), 0);
    auto plain = decodeCertificate(changed);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->verifySignature(&device, key.get()), 0);
  }
}

TEST_F(CertificateDevice, SettersDropTheKeptDigestAndTheReceivedBody) {
  auto key = subjectKeyOf("root.der");
  auto cert = decodeWithDigest(corpusDer("sha256.der"));
  ASSERT_TRUE(cert && key);
  ASSERT_NE(cert->getTbsDigestRef(), nullptr);
  std::unique_ptr<AlgorithmIdentifier> alg(cert->getSignatureAlgorithm());
  // Even setting the same algorithm again drops the digest. The received body stays, so the next
  // check digests it anew and still succeeds.
  cert->setSignatureAlgorithm(alg.get());
  EXPECT_EQ(cert->getTbsDigestRef(), nullptr);
  EXPECT_NE(cert->getTbsBytesRef(), nullptr);
  EXPECT_EQ(cert->verifySignature(&device, key.get()), 255);

  // A changed body is checked as it now encodes: the old signature fails.
  std::unique_ptr<TBSCertificate> tbs(cert->getTBSCertificate());
  // A new body invalidates more: the digest and the received bytes both go, and verification works
  // on the new encoding, which the old signature does not cover.
  tbs->setSerialNumber(99);
  cert->setTBSCertificate(tbs.get());
  EXPECT_EQ(cert->getTbsDigestRef(), nullptr);
  EXPECT_EQ(cert->getTbsBytesRef(), nullptr);
  EXPECT_EQ(cert->verifySignature(&device, key.get()), 0);
  EXPECT_EQ(cert->verifySignatureOverData(&device, key.get()), 0);

  // An outer algorithm other than the body's is not checked.
  auto other = decodeCertificate(corpusDer("sha256.der"));
  // Only the outer algorithm changes, to the one with SHA-384, so it no longer agrees with the
  // algorithm inside the signed body.
  other->setSignatureAlgorithmText("1.2.840.113549.1.1.12");
  EXPECT_EQ(other->verifySignature(&device, key.get()), 0);
  // Nothing to check with.
  EXPECT_EQ(other->verifySignature(&device, nullptr), 0);
  EXPECT_EQ(Certificate().verifySignature(&device, key.get()), 0);
}

TEST_F(CertificateDevice, SignedByTheTokenAndCheckedByOpenssl) {
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  auto source = decodeCertificate(corpusDer("sha256.der"));
  ASSERT_NE(source, nullptr);
  std::unique_ptr<TBSCertificate> tbs(source->getTBSCertificate());
  // Printed in hex by openssl as "1234", which identifies the built certificate in the checks
  // below.
  tbs->setSerialNumber(0x1234);
  Certificate built;
  built.setTBSCertificate(tbs.get());
  built.setSignatureAlgorithmText("1.2.840.113549.1.1.11");

  SecureBuffer b(&device, 10);
  // The buffer already holds two bytes, to show that the certificate is appended after them; they
  // are skipped when it is taken out.
  const uint8_t before[] = {0xAA, 0xBB};
  b.setData(before, 2);
  ASSERT_EQ(built.signAndEncode(&b), 255);
  ASSERT_NE(built.getSignatureRef(), nullptr);
  Bytes written(b.getData() + 2, b.getData() + b.getLength());
  testutil::writeFile(dir + "/built.der", written);
  const std::string pub = orvo::testing::testPki().path("ds0.pem");
  // The body still names the issuer of the source certificate, while the key of DS0 signs it. The
  // signature is therefore checked with dgst over the extracted body and not as a certificate
  // chain.
  sh("openssl asn1parse -inform DER -in '" + dir + "/built.der' -strparse 4 -noout -out '" + dir +
     "/tbs.der' && openssl x509 -in '" + pub + "' -pubkey -noout > '" + dir + "/pub.pem'");
  EXPECT_EQ(sh("openssl x509 -inform DER -in '" + dir + "/built.der' -noout -serial"),
            "serial=1234");
  testutil::writeFile(dir + "/sig.bin", Bytes(built.getSignatureRef()->getBytesRef(),
                                              built.getSignatureRef()->getBytesRef() +
                                                  built.getSignatureRef()->getLength()));
  EXPECT_EQ(sh("openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir +
               "/sig.bin' '" + dir + "/tbs.der'"),
            "Verified OK");
  std::unique_ptr<SubjectPublicKeyInfo> ds0(devicetest::spkiOf("ds0.pem"));
  ASSERT_NE(ds0, nullptr);
  EXPECT_EQ(built.verifySignature(&device, ds0.get()), 255);

  // With a signature held, nothing is signed again.
  const uint32_t calls = b.getLength();
  b.clear();
  EXPECT_EQ(built.signAndEncode(&b), 255);
  EXPECT_EQ(b.getLength(), calls - 2);

  // Two devices: one digests, one signs.
  Certificate twice;
  twice.setTBSCertificate(tbs.get());
  twice.setSignatureAlgorithmText("1.2.840.113549.1.1.11");
  Buffer plain;
  // A plain Buffer carries no device, so the ones for digesting and signing are passed in; here
  // the same device does both.
  ASSERT_EQ(twice.signAndEncodeWith(&plain, &device, &device), 255);
  EXPECT_EQ(twice.verifySignature(&device, ds0.get()), 255);

  // PEM out and back in, keeping the digest.
  const std::string pemPath = dir + "/built.pem";
  int fd = ::open(pemPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The certificate already has its signature, so saving does not need a new one. The caller opens
  // and closes the descriptor.
  EXPECT_EQ(built.savePem(fd, &b), 255);
  ::close(fd);
  EXPECT_EQ(sh("openssl x509 -in '" + pemPath + "' -noout -serial"), "serial=1234");
  fd = ::open(pemPath.c_str(), O_RDONLY);
  Certificate loaded;
  EXPECT_EQ(loaded.loadPem(fd, &b), 255);
  ::close(fd);
  // Loading through a buffer that has a device keeps the digest, as decodeAndDigestTbs does.
  EXPECT_NE(loaded.getTbsDigestRef(), nullptr);
  EXPECT_EQ(loaded.verifySignature(&device, ds0.get()), 255);
}

TEST_F(CertificateDevice, FailedSigningLeavesTheBufferAsItWas) {
  auto source = decodeCertificate(corpusDer("sha256.der"));
  std::unique_ptr<TBSCertificate> tbs(source->getTBSCertificate());
  Certificate built;
  built.setTBSCertificate(tbs.get());
  built.setSignatureAlgorithmText("1.2.840.113549.1.1.11");
  // No private key selected.
  SecureBuffer b(&device, 10);
  const uint8_t before[] = {0xAA, 0xBB, 0xCC};
  b.setData(before, 3);
  // The bytes already in the buffer must survive the failure, so nothing written for the
  // certificate may remain after them.
  EXPECT_EQ(built.signAndEncode(&b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  // The signature must stay unset: a certificate that holds one is not signed again, so a
  // half-finished one would be written out by the next call.
  EXPECT_EQ(built.getSignatureRef(), nullptr);
  // An algorithm the device does not know.
  built.setSignatureAlgorithmText("1.2.3.4");
  // With a key selected, the unknown algorithm is the only reason left for the failure.
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  EXPECT_EQ(built.signAndEncode(&b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  // A device whose signature has no bytes: through the buffer, as a
  // DigestInfo, and saved as PEM (nothing is written).
  auto empty = devicetest::emptySignerFor(hsm);
  // The valid algorithm is put back, so that the empty signature alone causes the failures that
  // follow.
  built.setSignatureAlgorithmText("1.2.840.113549.1.1.11");
  SecureBuffer e(empty.get(), 10);
  e.setData(before, 3);
  EXPECT_EQ(built.signAndEncode(&e), 0);
  EXPECT_EQ(hex(testutil::content(e)), "AA BB CC");
  Buffer plain;
  plain.setData(before, 3);
  EXPECT_EQ(built.signAndEncodeWith(&plain, empty.get(), empty.get()), 0);
  EXPECT_EQ(hex(testutil::content(plain)), "AA BB CC");
  const std::string pemPath = dir + "/unsigned.pem";
  const int fd = ::open(pemPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(built.savePem(fd, &e), 0);
  ::close(fd);
  // The file was created empty by open, so any content would have come from savePem.
  EXPECT_TRUE(testutil::readFile(pemPath).empty());
  EXPECT_EQ(built.getSignatureRef(), nullptr);
}

}  // namespace
