// Extended and attribute certificates through the crypto device: digests
// kept while decoding, signature checks and signing over a SoftHSM2 token,
// judged by openssl (dgst -verify); fakep11's call log shows where the
// device is not called.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AlgorithmIdentifier.h"
#include "AttributeCertificate.h"
#include "Certificate.h"
#include "CertificateSet.h"
#include "CmsTestUtil.h"
#include "DeviceTestUtil.h"
#include "DigestInfo.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::hex;
using cmstest::path;

namespace {

// One of the signed records, driven through the calls they share.
struct Signed {
  const char* file;
  // The callbacks of one Signed share one record through a captured shared_ptr, so each call sees
  // the state the last one left. A decode has to come before verify, and the kind of decode
  // decides whether verify finds a digest.
  std::function<uint8_t(SecureBuffer*)> decodeAndDigest;
  std::function<uint8_t(Buffer*)> decode;
  std::function<uint8_t(CryptoDevice*, const SubjectPublicKeyInfo*)> verify;
  std::function<uint8_t(CryptoDevice*, const SubjectPublicKeyInfo*)> verifyClone;
  std::function<bool()> hasDigest;
};

// Wraps the three record classes behind one set of callbacks. The digesting decode comes in as a
// member pointer because its name differs between classes: decodeAndDigest in two of them,
// decodeAndDigestTbs in ExtendedCertificate.
template <typename T>
Signed signedRecord(const char* file, std::shared_ptr<T> record,
                    uint8_t (T::*digesting)(SecureBuffer*)) {
  Signed s;
  s.file = file;
  s.decodeAndDigest = [record, digesting](SecureBuffer* b) {
    return (record.get()->*digesting)(b);
  };
  s.decode = [record](Buffer* b) { return record->decode(b); };
  s.verify = [record](CryptoDevice* d, const SubjectPublicKeyInfo* k) {
    return record->verifySignature(d, k);
  };
  // A clone must not carry the kept digest over, so its check has to fail even when the original
  // record would verify.
  s.verifyClone = [record](CryptoDevice* d, const SubjectPublicKeyInfo* k) {
    std::unique_ptr<T> copy(record->clone());
    EXPECT_EQ(copy->getDigestRef(), nullptr);
    return copy->verifySignature(d, k);
  };
  s.hasDigest = [record] { return record->getDigestRef() != nullptr; };
  return s;
}

// Builds fresh records on each call, so no digest or signature passes from one test to the next.
std::vector<Signed> allRecords() {
  return {signedRecord("ac-v2.der", std::make_shared<AttributeCertificate>(),
                       &AttributeCertificate::decodeAndDigest),
          signedRecord("ac-v1.der", std::make_shared<AttributeCertificateV1>(),
                       &AttributeCertificateV1::decodeAndDigest),
          signedRecord("ext-cert.der", std::make_shared<ExtendedCertificate>(),
                       &ExtendedCertificate::decodeAndDigestTbs)};
}

// Returns null when the root does not decode. The key is handed to the caller's unique_ptr and so
// outlives the local Certificate.
std::unique_ptr<SubjectPublicKeyInfo> corpusRootKey() {
  Buffer b;
  const Bytes der = cmstest::certificateDer(path("pki/root.pem"));
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Certificate root;
  if (!root.decode(&b)) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(
      root.getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

// openssl's verdict on a signed record: the body and the signature as
// asn1parse cuts them, checked with root's key.
bool opensslVerifies(const Bytes& der) {
  const std::string file = cmstest::scratchFile("signed.der", der);
  const auto lines = certtest::asn1parse(file);
  Bytes body, signature;
  for (const auto& l : lines) {
    // Depth 0 is the outer SEQUENCE; the elements at depth 1 are the body, the algorithm and the
    // signature. The first one fills body, and the empty() test keeps later ones from replacing
    // it.
    if (l.depth != 1) continue;
    if (body.empty()) body = cmstest::strparse(file, l.offset);
    if (l.what == "BIT STRING") {
      // Drops the header and the unused-bits byte of the BIT STRING. For a 256-byte signature the
      // header is 03 82 01 01, so the copy starts at offset 5 and holds the bare signature openssl
      // expects.
      const Bytes bits = certtest::slice(der, l);
      signature.assign(bits.begin() + static_cast<long>(l.headerLength) + 1, bits.end());
    }
  }
  return cmstest::opensslVerifies("sha256", path("pki/root.pem"), body, signature);
}

class SignedRecordsDevice : public ::testing::Test {
 protected:
  // hsm must stay declared before device: members are initialised in order of declaration, and the
  // reference is bound to the object hsm owns.
  devicetest::SoftHsmDevice hsm;
  CryptoDevice& device = *hsm.device;

  void SetUp() override {
    // The calls return 255 for success and 0 for failure, hence the comparison with 255. A failed
    // assertion in SetUp keeps the test body from running without a session.
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }
};

TEST_F(SignedRecordsDevice, KeptDigestVerifiesAsOpensslSays) {
  auto root = corpusRootKey();
  ASSERT_NE(root, nullptr);
  for (const Signed& s : allRecords()) {
    SCOPED_TRACE(s.file);
    const Bytes der = bytes(s.file);
    // openssl's verdict comes first, so a stale corpus file shows up here and not as a wrong
    // answer of verify.
    ASSERT_TRUE(opensslVerifies(der));
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_EQ(s.decodeAndDigest(&b), 255);
    EXPECT_EQ(b.getPosition(), b.getLength());
    EXPECT_EQ(s.verify(&device, root.get()), 255);
    // Another key does not verify it.
    auto ds0 = devicetest::spkiOf("ds0.pem");
    // The record and its kept digest are those that just verified, so the key is the only thing
    // that can cause this refusal.
    EXPECT_EQ(s.verify(&device, ds0.get()), 0);

    // A byte of the body flipped: the last byte of the first UTF8String or
    // IA5String in it.
    Bytes changed = der;
    // Zero means "not found": offset 0 is the tag of the outer SEQUENCE and can't be the end of a
    // string. A string at offset 100 with a 2-byte header and 5 bytes of text gives 100 + 2 + 5 -
    // 1 = 106, its last character.
    size_t at = 0;
    for (const auto& l : certtest::asn1parse(path(s.file)))
      if (!at && (l.what.rfind("UTF8STRING", 0) == 0 || l.what.rfind("IA5STRING", 0) == 0))
        at = l.offset + l.headerLength + l.length - 1;
    ASSERT_GT(at, 0u);
    // Flipping the lowest bit of a character leaves tags and lengths alone, so the record still
    // decodes below and only its digest changes.
    changed[at] ^= 0x01;
    ASSERT_FALSE(opensslVerifies(changed));
    SecureBuffer c(&device, 10);
    c.setData(changed.data(), static_cast<uint32_t>(changed.size()));
    // The same record object is decoded again, so the digest of the good bytes has to be replaced;
    // if it stayed, the check below would still succeed.
    ASSERT_EQ(s.decodeAndDigest(&c), 255);
    EXPECT_EQ(s.verify(&device, root.get()), 0);
  }
}

TEST_F(SignedRecordsDevice, WithoutAKeptDigestTheDeviceIsNotCalled) {
  auto root = corpusRootKey();
  ASSERT_NE(root, nullptr);
  devicetest::FakeDevice fake("slot.0.token.label = T\n");
  ASSERT_EQ(fake.device->openSession(0, "12345678", 8), 255);
  for (const Signed& s : allRecords()) {
    SCOPED_TRACE(s.file);
    const Bytes der = bytes(s.file);
    // Kept digest (through SoftHSM2), then checks on the fake token.
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_EQ(s.decodeAndDigest(&b), 255);
    // Both a refusal before the device and a failure inside it return 0. Comparing the call log
    // with this snapshot is what tells the two apart.
    std::string before = fake.calls();
    EXPECT_EQ(s.verifyClone(fake.device.get(), root.get()), 0);
    EXPECT_EQ(fake.calls(), before);
    // With the digest the fake token is asked (and cannot make the key).
    EXPECT_EQ(s.verify(fake.device.get(), root.get()), 0);
    // The search starts at the snapshot's length, so a C_CreateObject logged earlier does not
    // count.
    EXPECT_NE(fake.calls().find("C_CreateObject", before.size()), std::string::npos);

    // A plain decode keeps no digest.
    Buffer plain;
    plain.setData(der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_EQ(s.decode(&plain), 255);
    // The record held a digest from decodeAndDigest a moment ago, so this also checks that a plain
    // decode drops the old one.
    EXPECT_FALSE(s.hasDigest());
    before = fake.calls();
    EXPECT_EQ(s.verify(fake.device.get(), root.get()), 0);
    // The real token refuses as well, although key and signature are the matching ones: the
    // missing digest alone decides.
    EXPECT_EQ(s.verify(&device, root.get()), 0);
    EXPECT_EQ(fake.calls(), before);
  }
}

// Signs REBUILT (a record without signature) with the token's DS0 key and
// checks the result with openssl against ds0's certificate.
template <typename T>
void expectSignedByDs0(CryptoDevice& device, T& rebuilt) {
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  SecureBuffer b(&device, 10);
  // Two bytes already in the buffer show that signing appends to it. They are skipped when the
  // written record is cut out below.
  const uint8_t before[] = {0xAA, 0xBB};
  b.setData(before, 2);
  ASSERT_EQ(rebuilt.signAndEncode(&b), 255);
  ASSERT_NE(rebuilt.getSignatureRef(), nullptr);
  const Bytes written(b.getData() + 2, b.getData() + b.getLength());
  const std::string file = cmstest::scratchFile("rebuilt.der", written);
  const Bytes body = cmstest::strparse(file, certtest::asn1parse(file).at(1).offset);
  const BitString* signature = rebuilt.getSignatureRef();
  EXPECT_TRUE(cmstest::opensslVerifies(
      "sha256", orvo::testing::testPki().path("ds0.pem"), body,
      Bytes(signature->getBytesRef(), signature->getBytesRef() + signature->getLength())));
  // With a signature held nothing is signed again: the same bytes.
  SecureBuffer again(&device, 10);
  ASSERT_EQ(rebuilt.signAndEncode(&again), 255);
  EXPECT_EQ(hex(testutil::content(again)), hex(written));
  // Tagged.
  SecureBuffer tagged(&device, 10);
  ASSERT_EQ(rebuilt.signAndEncodeTagged(0xA2, &tagged), 255);
  EXPECT_EQ(tagged.getData()[0], 0xA2);
}

// Gives a record that holds only the signature algorithm; the caller adds the body. With no
// signature held, signAndEncode has to ask the token for one.
template <typename T>
std::unique_ptr<T> withoutSignature(const char* file) {
  const Bytes der = bytes(file);
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  T decoded;
  if (!decoded.decode(&b)) return nullptr;
  auto rebuilt = std::make_unique<T>();
  rebuilt->setSignatureAlgorithmId(decoded.getSignatureAlgorithmRef());
  return rebuilt;
}

// Each block decodes a corpus record, moves its body and algorithm into a new record and signs
// that with DS0. The corpus signature is root's, so a leftover one would fail against ds0's
// certificate.
TEST_F(SignedRecordsDevice, SignedByTheTokenAndCheckedByOpenssl) {
  {
    auto ac = withoutSignature<AttributeCertificate>("ac-v2.der");
    Buffer b;
    const Bytes der = bytes("ac-v2.der");
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    AttributeCertificate full;
    ASSERT_TRUE(full.decode(&b));
    ac->setAcinfo(full.getAcinfoRef());
    expectSignedByDs0(device, *ac);
  }
  {
    auto ac = withoutSignature<AttributeCertificateV1>("ac-v1.der");
    const Bytes der = bytes("ac-v1.der");
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    AttributeCertificateV1 full;
    ASSERT_TRUE(full.decode(&b));
    ac->setAcinfo(full.getAcinfoRef());
    expectSignedByDs0(device, *ac);
  }
  {
    auto ext = withoutSignature<ExtendedCertificate>("ext-cert.der");
    const Bytes der = bytes("ext-cert.der");
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    ExtendedCertificate full;
    ASSERT_TRUE(full.decode(&b));
    ext->setExtendedCertificateInfo(full.getExtendedCertificateInfoRef());
    expectSignedByDs0(device, *ext);
  }
}

TEST_F(SignedRecordsDevice, FailedSigningLeavesTheBufferAsItWas) {
  const Bytes der = bytes("ac-v2.der");
  Buffer plain;
  plain.setData(der.data(), static_cast<uint32_t>(der.size()));
  AttributeCertificate full;
  ASSERT_TRUE(full.decode(&plain));
  AttributeCertificate ac;
  ac.setAcinfo(full.getAcinfoRef());
  SecureBuffer b(&device, 10);
  const uint8_t before[] = {0xAA, 0xBB, 0xCC};
  b.setData(before, 3);
  // No algorithm; then no private key selected; then an unknown algorithm.
  EXPECT_EQ(ac.signAndEncode(&b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  ac.setSignatureAlgorithmId(full.getSignatureAlgorithmRef());
  // Algorithm and body are now set, so only the missing key selection can fail this. DS0 must
  // therefore not be selected earlier in the test.
  EXPECT_EQ(ac.signAndEncode(&b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  AlgorithmIdentifier unknown("1.2.3.4");
  ac.setSignatureAlgorithmId(&unknown);
  // With DS0 selected, only the unknown OID is left as a cause, and this time the tagged form is
  // the one that must restore the buffer.
  EXPECT_EQ(ac.signAndEncodeTagged(0xA2, &b), 0);
  EXPECT_EQ(hex(testutil::content(b)), "AA BB CC");
  // A failed attempt must leave no signature in the record, because a held signature is written
  // out without signing again.
  EXPECT_EQ(ac.getSignatureRef(), nullptr);
  // A device whose signature has no bytes, plain and tagged.
  auto empty = devicetest::emptySignerFor(hsm);
  // The known algorithm is put back so that the empty signature is the only reason left to fail.
  ac.setSignatureAlgorithmId(full.getSignatureAlgorithmRef());
  SecureBuffer e(empty.get(), 10);
  e.setData(before, 3);
  EXPECT_EQ(ac.signAndEncode(&e), 0);
  EXPECT_EQ(ac.signAndEncodeTagged(0xA2, &e), 0);
  EXPECT_EQ(hex(testutil::content(e)), "AA BB CC");
  EXPECT_EQ(ac.getSignatureRef(), nullptr);
}

}  // namespace
