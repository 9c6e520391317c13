// OCSP records through the crypto device over a SoftHSM2 token: CertIDs
// hashed by the device, kept digests, signature checks and signing, judged
// by openssl (ocsp, dgst).
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "CertTestUtil.h"
#include "DeviceTestUtil.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "Name.h"
#include "OcspRequest.h"
#include "OcspResponse.h"
#include "OcspTestUtil.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

using certtest::sh;
using ocsptest::Bytes;
using ocsptest::decodeAll;
using ocsptest::encoded;
using ocsptest::file;
using ocsptest::hex;
using ocsptest::owned;
using ocsptest::path;

namespace {

// SHA-1, used for the CertID hashes and the responder key id. A result is 20 bytes long, and the
// tests assert that length before they rely on it.
const char* kSha1 = "1.3.14.3.2.26";
// sha256WithRSAEncryption, set on requests and responses before they are given to the token to
// sign.
const char* kSha256Rsa = "1.2.840.113549.1.1.11";

// Takes the public key out of a DER certificate file; null when the certificate does not decode.
// The getter without Ref hands over an object the caller owns, which matters here: c is destroyed
// on return, so a pointer borrowed through a Ref getter would dangle.
std::unique_ptr<SubjectPublicKeyInfo> keyOf(const std::string& certDerPath) {
  auto c = certtest::decodeCertificate(testutil::readFile(certDerPath));
  if (!c) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(
      c->getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

// The bits of the key's BIT STRING (without the unused-bits byte).
Bytes keyBits(const SubjectPublicKeyInfo& spki) {
  // The key is encoded and then read back piece by piece, because the hashes in these tests cover
  // the bare bits, not the SEQUENCE, the algorithm or the BIT STRING header.
  Buffer b;
  spki.encode(&b);
  // Reading has to begin at the outer SEQUENCE, so the position goes back to the first byte
  // written.
  b.setPosition(0);
  uint32_t length = 0;
  AlgorithmIdentifier algorithm;
  uint8_t* bits = nullptr;
  uint32_t n = 0;
  uint8_t unused = 0;
  // The order of the reads follows the encoding: sequence header, algorithm, then bits. The chain
  // stops at the first failure, and the caller then gets an empty vector.
  if (!b.readSequenceHeader(&length) || !algorithm.decode(&b) ||
      !b.readBitString(&bits, &n, &unused))
    return {};
  // The bits are copied out before the array, which this function has to free, is released.
  Bytes out(bits, bits + n);
  delete[] bits;
  return out;
}

// With -r openssl prints the digest first, then a space and the file name, so the text up to the
// first space is the digest. It is put in upper case because it is compared with the output of
// hex(), which writes capitals, as in DEAD00.
std::string sha256Hex(const std::string& filePath) {
  std::string out = sh("openssl dgst -sha256 -r '" + filePath + "'");
  out = out.substr(0, out.find(' '));
  // toupper is defined for unsigned char values and EOF, hence the cast before the call.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives each test its own token device with an open session and a private directory for the files
// exchanged with openssl. Device calls here report success as 255 and failure as 0. No private key
// is selected by the fixture; a test that signs selects one by label first.
class OcspDevice : public ::testing::Test {
 protected:
  devicetest::SoftHsmDevice hsm;
  // Bound to the object inside hsm, so hsm has to be declared first: members are initialized in
  // order of declaration.
  CryptoDevice& device = *hsm.device;
  std::string dir = orvo::testing::makePrivateTempDir("pkix-ocsp");

  // A failed ASSERT here keeps the test body from running, so the tests can count on an open
  // session.
  void SetUp() override {
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }

  // Hashes on the token, not in software. The call leaves SHA-1 set as the device's digest
  // algorithm. An empty result means that the device gave no digest, which the callers notice by
  // checking for 20 bytes.
  Bytes sha1(const Bytes& data) {
    AlgorithmIdentifier sha1(kSha1);
    EXPECT_EQ(device.setDigestAlgorithm(sha1), 255);
    std::unique_ptr<DigestInfo> d(device.digest(data.data(), data.size()));
    if (!d) return {};
    return Bytes(d->getDigestRef(), d->getDigestRef() + d->getDigestLength());
  }

  // Decodes with the variant that digests the ResponseData while reading, which is why the buffer
  // is tied to the device. Null means that the decode failed, that no digest could be made, or
  // that bytes were left over after the record. The buffer is gone when the record is returned.
  std::unique_ptr<BasicOCSPResponse> basicWithDigest(const Bytes& der) {
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    auto r = std::make_unique<BasicOCSPResponse>();
    // Comparing position and length refuses trailing bytes, which a successful decode alone would
    // not reveal.
    if (!r->decodeAndDigestTbs(&b) || b.getPosition() != b.getLength()) return nullptr;
    return r;
  }

  // The BasicOCSPResponse inside an OCSPResponse.
  static Bytes basicBytes(const Bytes& response) {
    auto r = decodeAll<OCSPResponse>(response);
    // A response without responseBytes, such as one that carries just an error status, gives an
    // empty vector.
    if (!r || !r->getResponseBytesRef()) return {};
    const ResponseBytes* rb = r->getResponseBytesRef();
    return Bytes(rb->getResponseRef(), rb->getResponseRef() + rb->getResponseLength());
  }

  // openssl's verdict on a response file.
  bool opensslVerifies(const Bytes& response, const std::string& va) {
    // r.der is overwritten by each call, so one file serves all the cases of a table. The verdict
    // is read from the printed text, not from an exit status, and 2>&1 makes sure the line is
    // captured whichever stream it goes to.
    testutil::writeFile(dir + "/r.der", response);
    const std::string out =
        sh("(openssl ocsp -respin '" + dir + "/r.der' -CAfile '" + path("ca.pem") + "'" +
           (va.empty() ? "" : " -VAfile '" + path(va) + "'") + " -no_cert_checks 2>&1)");
    return out.find("Response verify OK") != std::string::npos;
  }
};

// Builds a CertID by hand and wraps it level by level up to an OCSPRequest, which must equal
// openssl's request byte for byte. The two hashes come from the issuer's certificate, the serial
// number from the certificate being asked about.
TEST_F(OcspDevice, CertIdFromTheIssuerEncodesLikeOpenssl) {
  auto ca = certtest::decodeCertificate(file("ca.der"));
  auto leaf = certtest::decodeCertificate(file("good.der"));
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(leaf, nullptr);
  std::unique_ptr<Name> subject(ca->getTBSCertificateRef()->getSubject());
  // The name hash covers the complete DER encoding of the CA's subject, its outer SEQUENCE
  // included.
  const Bytes nameHash = sha1(encoded(*subject));
  std::unique_ptr<SubjectPublicKeyInfo> spki(ca->getTBSCertificateRef()->getSubjectPublicKeyInfo());
  const Bytes keyHash = sha1(keyBits(*spki));
  // These asserts also guard the setters below, which are told to read 20 bytes: a failed digest
  // would give an empty vector.
  ASSERT_EQ(nameHash.size(), 20u);
  ASSERT_EQ(keyHash.size(), 20u);

  CertID id;
  id.setHashAlgorithm(kSha1);
  id.setIssuerNameHash(nameHash.data(), 20);
  id.setIssuerKeyHash(keyHash.data(), 20);
  id.setSerialNumber(leaf->getTBSCertificateRef()->getSerialNumberRef());
  Request one;
  // Each level is filled before it is handed to the next, and all of them stay in scope until the
  // request is encoded, so the result does not depend on whether a setter copies its argument.
  one.setReqCert(&id);
  RequestList list(&one);
  TBSRequest tbs;
  tbs.setRequestList(&list);
  OCSPRequest request;
  request.setTbsRequest(&tbs);
  EXPECT_EQ(hex(encoded(request)), hex(file("req-one.der")));
}

// The digesting decode succeeds for signed and unsigned requests alike, but a digest is worth
// keeping just where there is a signature to check. The loop also proves that every request is
// written back unchanged.
TEST_F(OcspDevice, RequestDigestIsKeptForTheSignedOneOnly) {
  for (const char* name : {"req-one", "req-nonce", "req-three", "req-signed", "req-serial"}) {
    SCOPED_TRACE(name);
    const Bytes der = file(std::string(name) + ".der");
    SecureBuffer b(&device, 10);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    OCSPRequest request;
    ASSERT_EQ(request.decodeAndDigestTbs(&b), 255);
    Buffer out;
    request.encode(&out);
    EXPECT_EQ(hex(testutil::content(out)), hex(der));
    const DigestInfo* digest = request.getTbsDigestRef();
    if (std::string(name) != "req-signed") {
      EXPECT_EQ(digest, nullptr);
      // For an unsigned request the missing digest is the whole check; what follows would
      // dereference null.
      continue;
    }
    ASSERT_NE(digest, nullptr);
    // The reference value is openssl's digest of the TBSRequest bytes stored in a separate .tbs
    // file, so it does not depend on this library's encoder.
    EXPECT_EQ(hex(digest->getDigestRef(), digest->getDigestLength()),
              sha256Hex(path(std::string(name) + ".tbs")));
    // A clone has to carry the digest along, and it is a separate object that the test owns.
    std::unique_ptr<OCSPRequest> copy(request.clone());
    ASSERT_NE(copy->getTbsDigestRef(), nullptr);
    EXPECT_EQ(copy->getTbsDigestRef()->equals(*digest), 255);
  }
}

// Takes the request part of an existing file, adds a nonce, signs it on the token and lets openssl
// judge the signature, the listing and finally the answer to it.
TEST_F(OcspDevice, SignedRequestWithNonceIsReadAndAnsweredByOpenssl) {
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  auto base = decodeAll<OCSPRequest>(file("req-one.der"));
  ASSERT_NE(base, nullptr);
  std::unique_ptr<TBSRequest> tbs(base->getTbsRequest());
  // Our nonce: an OCTET STRING of 16 random bytes as the extension value.
  Bytes nonce = {0x04, 0x10};
  // The values are computed, so each run uses the same nonce. From i = 14 on the sum passes 0xFF
  // and the cast keeps its low byte: 0xA0 + 14 * 7 = 0x102 becomes 0x02.
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<uint8_t>(0xA0 + i * 7));
  Extension ext;
  ext.setExtnId(kOcspNonceExtension);
  // All 18 bytes go in, the inner tag and length as well, since an extension value is itself a DER
  // encoding.
  ext.setExtnValue(nonce.data(), static_cast<uint32_t>(nonce.size()));
  Extensions exts(&ext);
  tbs->setRequestExtensions(&exts);

  OCSPRequest request;
  request.setTbsRequest(tbs.get());
  SecureBuffer none(&device, 10);
  // Without an algorithm the call has to fail before anything stays in the buffer.
  EXPECT_EQ(request.signAndEncode(&none), 0);  // no Signature yet
  EXPECT_EQ(none.getLength(), 0u);
  AlgorithmIdentifier algorithm(kSha256Rsa);
  request.setSignatureAlgorithmId(&algorithm);

  SecureBuffer b(&device, 10);
  // Three bytes already in the buffer show that signing appends and leaves earlier content alone.
  const uint8_t before[3] = {0xDE, 0xAD, 0x00};
  b.append(before, 3);
  ASSERT_EQ(request.signAndEncode(&b), 255);
  // The buffer holds what was there and the request, nothing of the body
  // written for signing.
  const Bytes all = testutil::content(b);
  const Bytes der(all.begin() + 3, all.end());
  EXPECT_EQ(hex(Bytes(all.begin(), all.begin() + 3)), "DEAD00");
  // The size counts the request alone: the three bytes in front are cut off from der as well.
  EXPECT_EQ(der.size(), request.getEncodedSize(&b));
  auto back = decodeAll<OCSPRequest>(der);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(hex(encoded(*back)), hex(der));

  // openssl checks the signature over the TBSRequest with the DS0 key.
  const auto& pki = orvo::testing::testPki();
  testutil::writeFile(dir + "/req.der", der);
  // The body is encoded anew from the decoded request. It can stand for the signed bytes because
  // the whole request was just shown to re-encode to exactly der.
  testutil::writeFile(dir + "/tbs.der", encoded(*back->getTbsRequestRef()));
  const Signature* sig = back->getOptionalSignatureRef();
  testutil::writeFile(dir + "/sig.bin", Bytes(sig->getSignatureRef(),
                                              sig->getSignatureRef() + sig->getSignatureLength()));
  // dgst -verify wants a bare public key, so it is first extracted from the DS0 certificate.
  sh("openssl x509 -in '" + pki.path("ds0.pem") + "' -pubkey -noout > '" + dir + "/pub.pem'");
  EXPECT_EQ(sh("openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir +
               "/sig.bin' '" + dir + "/tbs.der' 2>&1"),
            "Verified OK");
  const std::string listing = sh("openssl ocsp -reqin '" + dir + "/req.der' -req_text");
  EXPECT_NE(listing.find("OCSP Nonce"), std::string::npos) << listing;
  // The search text starts with 0410, so the listing must show the nonce together with its OCTET
  // STRING header.
  EXPECT_NE(listing.find(hex(nonce)), std::string::npos) << listing;
  EXPECT_NE(listing.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);

  // A signature already held is written again, not made again.
  SecureBuffer again(&device, 10);
  ASSERT_EQ(back->signAndEncode(&again), 255);
  EXPECT_EQ(hex(testutil::content(again)), hex(der));

  // The responder echoes our nonce.
  sh("openssl ocsp -index '" + path("index.txt") + "' -CA '" + path("ca.pem") + "' -rsigner '" +
     path("ocsp.pem") + "' -rkey '" + path("ocsp.key") + "' -reqin '" + dir +
     "/req.der' -respout '" + dir + "/resp.der' 2>&1");
  auto basic = decodeAll<BasicOCSPResponse>(basicBytes(testutil::readFile(dir + "/resp.der")));
  ASSERT_NE(basic, nullptr);
  const Extensions* echoed = basic->getTbsResponseDataRef()->getResponseExtensionsRef();
  ASSERT_NE(echoed, nullptr);
  // The nonce is expected as the first response extension, at index 0.
  EXPECT_EQ(echoed->isExtnId(0, kOcspNonceExtension), 255);
  EXPECT_EQ(hex(echoed->getRef(0)->getExtnValueRef(), echoed->getRef(0)->getExtnValueLength()),
            hex(nonce));
}

// Compares this library with openssl on thirteen responses. No verdict is written down in the
// table: openssl's answer for a row is the expected value, and three ways of checking must agree
// with it.
TEST_F(OcspDevice, ResponseVerdictsAgreeWithOpenssl) {
  const Bytes good = file("resp-good.der");
  // Works on a copy, so good itself stays intact. Flipping the lowest bit keeps a decimal digit a
  // digit ('0' 0x30 becomes '1' 0x31, '8' becomes '9'), so the altered producedAt still decodes
  // and the change is left for the signature check to find.
  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Offset of a producedAt digit (inside the ResponseData) and of a
  // signature byte.
  const size_t bodyByte = hex(good).find("180F3230") / 2 + 5;
  auto goodBasic = decodeAll<BasicOCSPResponse>(basicBytes(good));
  ASSERT_NE(goodBasic, nullptr);
  // Two hex characters make one byte, hence the division. The search finds the start of the
  // signature by its first 16 bytes, and adding 100 lands well inside it, away from the DER
  // header.
  const size_t signatureByte = hex(good).find(hex(goodBasic->getSignatureRef(), 16)) / 2 + 100;
  // key and va have to name the same signer, one for this library and one for openssl; otherwise
  // the two verdicts answer different questions.
  struct Case {
    const char* what;
    Bytes der;
    const char* key;  // certificate whose key checks it
    const char* va;   // -VAfile for openssl ("" for none)
  };
  const std::vector<Case> cases = {
      {"good", good, "ocsp.der", "ocsp.pem"},
      {"revoked", file("resp-revoked.der"), "ocsp.der", "ocsp.pem"},
      {"hold", file("resp-hold.der"), "ocsp.der", "ocsp.pem"},
      {"unknown", file("resp-unknown.der"), "ocsp.der", "ocsp.pem"},
      {"nonce", file("resp-nonce.der"), "ocsp.der", "ocsp.pem"},
      {"three", file("resp-three.der"), "ocsp.der", "ocsp.pem"},
      {"key id", file("resp-keyid.der"), "ocsp.der", "ocsp.pem"},
      {"no certificates, responder key", file("resp-nocerts.der"), "ocsp.der", "ocsp.pem"},
      {"no certificates, CA key", file("resp-nocerts.der"), "ca.der", ""},
      {"signed by the CA", file("resp-ca.der"), "ca.der", ""},
      {"body byte flipped", flip(bodyByte), "ocsp.der", "ocsp.pem"},
      {"signature byte flipped", flip(signatureByte), "ocsp.der", "ocsp.pem"},
      {"00 before producedAt", file("resp-zero.der"), "ocsp.der", "ocsp.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool valid = opensslVerifies(c.der, c.va);
    auto key = keyOf(path(c.key));
    ASSERT_NE(key, nullptr);
    const Bytes basic = basicBytes(c.der);
    ASSERT_FALSE(basic.empty());
    // kept brings its digest from the decode, plain has none at first. The checks have to give the
    // same verdict from either start.
    auto kept = basicWithDigest(basic);
    auto plain = decodeAll<BasicOCSPResponse>(basic);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(kept->getTbsDigestRef(), nullptr);
    EXPECT_EQ(plain->getTbsDigestRef(), nullptr);
    EXPECT_EQ(kept->verifySignature(&device, key.get()) != 0, valid);
    EXPECT_EQ(plain->verifySignature(&device, key.get()) != 0, valid);
    // verifySignature computed the digest that plain lacked and stored it in the record.
    EXPECT_NE(plain->getTbsDigestRef(), nullptr);
    // A third decode is needed because plain now holds a digest. On a fresh record it can be seen
    // that verifySignatureOverData works from the data and stores no digest.
    std::unique_ptr<BasicOCSPResponse> fresh(decodeAll<BasicOCSPResponse>(basic).release());
    EXPECT_EQ(fresh->verifySignatureOverData(&device, key.get()) != 0, valid);
    EXPECT_EQ(fresh->getTbsDigestRef(), nullptr);
  }
  // A tolerated 00 stays in the bytes checked and written back, inside the
  // response data or before it.
  Bytes before = file("resp-good.basic");
  // The edit below relies on the header being 30 82 hh ll, with a two-byte length, so that the
  // content starts at offset 4.
  ASSERT_EQ(before[1], 0x82);
  before.insert(before.begin() + 4, 0x00);
  // The outer length grows by the inserted byte, with a carry where needed: 05 FF becomes 0x0600
  // and is written back as 06 00.
  const uint32_t length = ((before[2] << 8) | before[3]) + 1;
  before[2] = static_cast<uint8_t>(length >> 8);
  before[3] = static_cast<uint8_t>(length);
  auto key = keyOf(path("ocsp.der"));
  ASSERT_NE(key, nullptr);
  for (const Bytes& zero : {basicBytes(file("resp-zero.der")), before}) {
    auto kept = basicWithDigest(zero);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(hex(encoded(*kept)), hex(zero));
    // The stray 00 is part of what is checked, so the signature does not hold although the record
    // decodes.
    EXPECT_EQ(kept->verifySignature(&device, key.get()), 0);
    auto plain = decodeAll<BasicOCSPResponse>(zero);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->verifySignatureOverData(&device, key.get()), 0);
  }
}

// ECDSA responses, which openssl accepts, are never found valid here: the
// responder certificate's EC key does not decode, and without it no key
// checks the signature.
TEST_F(OcspDevice, EcdsaSignedResponsesAreRefused) {
  EXPECT_TRUE(opensslVerifies(file("resp-ec.der"), "ocsp-ec.pem"));
  // This refusal is the cause of the next two: the basic response embeds the certificate, so it
  // fails to decode with it.
  EXPECT_EQ(certtest::decodeCertificate(file("ocsp-ec.der")), nullptr);
  const Bytes withCert = basicBytes(file("resp-ec.der"));
  ASSERT_FALSE(withCert.empty());
  EXPECT_EQ(decodeAll<BasicOCSPResponse>(withCert), nullptr);
  EXPECT_EQ(basicWithDigest(withCert), nullptr);
  // The outer response still reads: only its basic response is refused.
  auto outer = decodeAll<OCSPResponse>(file("resp-ec.der"));
  ASSERT_NE(outer, nullptr);
  // Status 0 is "successful" in OCSP; it says nothing about the signature.
  EXPECT_EQ(outer->getResponseStatus(), 0);
  // Without the certificate the record reads, and no RSA key checks it.
  const Bytes bare = basicBytes(file("resp-ec-nocerts.der"));
  for (const char* key : {"ocsp.der", "ca.der"}) {
    SCOPED_TRACE(key);
    auto rsa = keyOf(path(key));
    ASSERT_NE(rsa, nullptr);
    auto plain = decodeAll<BasicOCSPResponse>(bare);
    ASSERT_NE(plain, nullptr);
    // ecdsa-with-SHA256: the algorithm is read and reported correctly even though nothing here can
    // check it.
    EXPECT_EQ(owned(plain->getSignatureAlgorithmRef()->getAlgorithm()), "1.2.840.10045.4.3.2");
    EXPECT_EQ(plain->verifySignature(&device, rsa.get()), 0);
    EXPECT_EQ(plain->verifySignatureOverData(&device, rsa.get()), 0);
  }
  // The device has no ECDSA: the digesting decode finds no digest to keep.
  EXPECT_EQ(basicWithDigest(bare), nullptr);
}

// The digest made during decoding has to cover the exact ResponseData bytes; openssl's digest of
// the separately stored .tbs file is the reference.
TEST_F(OcspDevice, KeptDigestIsTheDigestOfTheReceivedData) {
  for (const char* name : {"resp-good", "resp-nocerts", "resp-three"}) {
    SCOPED_TRACE(name);
    auto basic = basicWithDigest(file(std::string(name) + ".basic"));
    ASSERT_NE(basic, nullptr);
    const DigestInfo* d = basic->getTbsDigestRef();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hex(d->getDigestRef(), d->getDigestLength()),
              sha256Hex(path(std::string(name) + ".tbs")));
  }
}

// A ResponseData put together by setters has no received bytes, so the check must encode its
// members. With the same members the old signature still holds, with fewer it must fail.
TEST_F(OcspDevice, DataBuiltBySettersIsEncodedForTheCheck) {
  auto key = keyOf(path("ocsp.der"));
  ASSERT_NE(key, nullptr);
  auto basic = decodeAll<BasicOCSPResponse>(file("resp-three.basic"));
  ASSERT_NE(basic, nullptr);
  const ResponseData* received = basic->getTbsResponseDataRef();
  ResponseData rebuilt;
  // The three getters hand over objects the test owns, so they stay usable while rebuilt is filled
  // and later changed.
  std::unique_ptr<ResponderID> rid(received->getResponderID());
  std::unique_ptr<TimeValue> produced(received->getProducedAt());
  std::unique_ptr<SingleResponseList> responses(received->getResponses());
  rebuilt.setResponderID(rid.get());
  rebuilt.setProducedAt(produced.get());
  rebuilt.setResponses(responses.get());
  ASSERT_EQ(rebuilt.getReceivedBytesRef(), nullptr);
  // An encoding identical to the signed bytes is the precondition for the two successful checks
  // that follow.
  EXPECT_EQ(hex(encoded(rebuilt)), hex(file("resp-three.tbs")));
  basic->setTbsResponseData(&rebuilt);
  EXPECT_EQ(basic->verifySignature(&device, key.get()), 255);
  EXPECT_EQ(basic->verifySignatureOverData(&device, key.get()), 255);
  // One response less: the same signature no longer covers it.
  std::unique_ptr<SingleResponseList> two(new SingleResponseList());
  two->append(responses->getRef(0));
  two->append(responses->getRef(1));
  rebuilt.setResponses(two.get());
  // The changed data has to be set again. This also matters for the digest stored by the
  // verifySignature call above: if it survived, the shortened list would still pass.
  basic->setTbsResponseData(&rebuilt);
  EXPECT_EQ(basic->verifySignature(&device, key.get()), 0);
  EXPECT_EQ(basic->verifySignatureOverData(&device, key.get()), 0);
}

// In a response that names its responder by key, the id is the SHA-1 of the key bits without tag,
// length and unused-bits byte, the same hash a CertID uses for the issuer key.
TEST_F(OcspDevice, ResponderKeyIdIsTheHashOfItsKeyBits) {
  auto responder = certtest::decodeCertificate(file("ocsp.der"));
  ASSERT_NE(responder, nullptr);
  std::unique_ptr<SubjectPublicKeyInfo> spki(
      responder->getTBSCertificateRef()->getSubjectPublicKeyInfo());
  const Bytes keyHash = sha1(keyBits(*spki));
  ASSERT_EQ(keyHash.size(), 20u);
  auto basic = decodeAll<BasicOCSPResponse>(basicBytes(file("resp-keyid.der")));
  ASSERT_NE(basic, nullptr);
  const ResponderID* rid = basic->getTbsResponseDataRef()->getResponderIDRef();
  // The responder id is a choice, so with the key hash present the name has to be null.
  EXPECT_EQ(rid->getByNameRef(), nullptr);
  EXPECT_EQ(hex(rid->getByKeyRef(), rid->getByKeyLength()), hex(keyHash));
}

TEST_F(OcspDevice, DataChangedBySettersIsCheckedOverItsNewEncoding) {
  // The 00 before producedAt is in the received bytes, so the signature
  // fails over them; the same members set again are written as the
  // responder signed them, and the signature holds.
  auto key = keyOf(path("ocsp.der"));
  ASSERT_NE(key, nullptr);
  auto basic = basicWithDigest(basicBytes(file("resp-zero.der")));
  ASSERT_NE(basic, nullptr);
  ASSERT_NE(basic->getTbsDigestRef(), nullptr);
  EXPECT_EQ(basic->verifySignature(&device, key.get()), 0);
  std::unique_ptr<ResponseData> data(basic->getTbsResponseData());
  std::unique_ptr<TimeValue> produced(data->getProducedAt());
  // Setting a member, even to an equal value, is what makes the data give up its received bytes
  // and be encoded anew.
  data->setProducedAt(produced.get());
  basic->setTbsResponseData(data.get());
  // The digest made at decode time belonged to the old bytes, so replacing the data has to drop
  // it.
  EXPECT_EQ(basic->getTbsDigestRef(), nullptr);
  EXPECT_EQ(basic->verifySignature(&device, key.get()), 255);
  EXPECT_EQ(basic->verifySignatureOverData(&device, key.get()), 255);
}

// A check that lacks data, device, key or a known algorithm has to answer 0, the same as for a
// wrong signature, and must not crash.
TEST_F(OcspDevice, ChecksThatCannotRunGiveZero) {
  auto key = keyOf(path("ocsp.der"));
  ASSERT_NE(key, nullptr);
  BasicOCSPResponse empty;
  EXPECT_EQ(empty.verifySignature(&device, key.get()), 0);
  EXPECT_EQ(empty.verifySignatureOverData(&device, key.get()), 0);
  auto basic = decodeAll<BasicOCSPResponse>(file("resp-good.basic"));
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->verifySignature(nullptr, key.get()), 0);
  EXPECT_EQ(basic->verifySignature(&device, nullptr), 0);
  // An algorithm the device does not know: no digest, no check.
  basic->setSignatureAlgorithm("1.2.3.4");
  EXPECT_EQ(basic->verifySignature(&device, key.get()), 0);
  EXPECT_EQ(basic->getTbsDigestRef(), nullptr);
  EXPECT_EQ(basic->verifySignatureOverData(&device, key.get()), 0);
  SecureBuffer b(&device, 10);
  const Bytes der = file("resp-good.basic");
  Bytes unknown = der;
  // The digesting decode of a response under an unknown algorithm fails.
  const std::string h = hex(der);
  const size_t at = h.find("06092A864886F70D01010B") / 2 + 10;
  // The pattern is 11 bytes long, so offset 10 is the last byte of the OID. 0x7F in place of 0x0B
  // gives 1.2.840.113549.1.1.127: the length is unchanged and the high bit is clear, so the OID
  // stays well formed and merely names an unknown algorithm.
  unknown[at] = 0x7F;
  b.setData(unknown.data(), static_cast<uint32_t>(unknown.size()));
  BasicOCSPResponse r;
  EXPECT_EQ(r.decodeAndDigestTbs(&b), 0);
  EXPECT_EQ(r.getTbsDigestRef(), nullptr);
}

TEST_F(OcspDevice, SigningWithoutAKeyLeavesTheBuffer) {
  // No private key selected, then a signature without bytes: both signers
  // fail and take back what they wrote for signing.
  auto request = decodeAll<OCSPRequest>(file("req-one.der"));
  ASSERT_NE(request, nullptr);
  AlgorithmIdentifier algorithm(kSha256Rsa);
  // With the algorithm in place the request gets past the check for a missing Signature, so it
  // fails at the signing step itself.
  request->setSignatureAlgorithmId(&algorithm);
  auto basic = decodeAll<BasicOCSPResponse>(file("resp-good.basic"));
  ASSERT_NE(basic, nullptr);
  // Signature bytes already held would be written out again without signing, so they are removed
  // to force a real attempt.
  basic->setSignature(nullptr, 0);
  // Both signers write to the same buffer in turn, so the final comparison shows that each removed
  // its own bytes and kept the two in front. Neither record may be left holding a signature.
  auto expectRefused = [&](CryptoDevice* d) {
    SecureBuffer b(d, 10);
    const uint8_t before[2] = {0x30, 0x00};
    b.append(before, 2);
    EXPECT_EQ(request->signAndEncode(&b), 0);
    EXPECT_EQ(basic->signAndEncode(&b), 0);
    EXPECT_EQ(hex(testutil::content(b)), "3000");
    EXPECT_EQ(request->getOptionalSignatureRef()->getSignatureRef(), nullptr);
    EXPECT_EQ(basic->getSignatureRef(), nullptr);
  };
  expectRefused(&device);
  auto empty = devicetest::emptySignerFor(hsm);
  expectRefused(empty.get());
}

// Signs a response with DS0 and has the result checked twice: by openssl over the re-encoded body,
// and by the library with the key from the same certificate.
TEST_F(OcspDevice, BasicResponseSignedByTheToken) {
  ASSERT_EQ(device.selectPrivateKeyByLabel("DS0"), 255);
  auto source = decodeAll<BasicOCSPResponse>(file("resp-good.basic"));
  ASSERT_NE(source, nullptr);
  // An owned object, so it can be changed and put into another response.
  std::unique_ptr<ResponseData> data(source->getTbsResponseData());
  data->setVersion(0);  // built by setters from here on
  BasicOCSPResponse built;
  built.setTbsResponseData(data.get());
  SecureBuffer nothing(&device, 10);
  EXPECT_EQ(built.signAndEncode(&nothing), 0);  // no algorithm
  EXPECT_EQ(nothing.getLength(), 0u);
  built.setSignatureAlgorithm(kSha256Rsa);
  SecureBuffer b(&device, 10);
  ASSERT_EQ(built.signAndEncode(&b), 255);
  const Bytes der = testutil::content(b);
  EXPECT_EQ(der.size(), built.getEncodedSize(&b));
  auto back = decodeAll<BasicOCSPResponse>(der);
  ASSERT_NE(back, nullptr);
  testutil::writeFile(dir + "/tbs.der", encoded(*back->getTbsResponseDataRef()));
  testutil::writeFile(
      dir + "/sig.bin",
      Bytes(back->getSignatureRef(), back->getSignatureRef() + back->getSignatureLength()));
  sh("openssl x509 -in '" + orvo::testing::testPki().path("ds0.pem") + "' -pubkey -noout > '" +
     dir + "/pub.pem'");
  EXPECT_EQ(sh("openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir +
               "/sig.bin' '" + dir + "/tbs.der' 2>&1"),
            "Verified OK");
  auto dsKey = keyOf(orvo::testing::testPki().path("ds0.der"));
  ASSERT_NE(dsKey, nullptr);
  // Uses the record decoded from the signed output, not the one that did the signing.
  EXPECT_EQ(back->verifySignature(&device, dsKey.get()), 255);
}

}  // namespace
