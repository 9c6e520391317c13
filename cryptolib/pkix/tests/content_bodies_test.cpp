// Plain, digested and encrypted data that openssl writes (DER and -stream),
// the signed-data bodies of receipts and time-stamp tokens, what a verifier
// takes through the copying getters (certificates checked against their
// issuers over the crypto device, signers checked with openssl), and the
// framing rules every body keeps: results 0, 1 or 2, exact ends, clones
// that own their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Certificate.h"
#include "CmsTestUtil.h"
#include "ContentInfo.h"
#include "DeviceTestUtil.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::childrenOf;
using cmstest::concat;
using cmstest::contentOf;
using cmstest::hex;
using cmstest::kDataOid;
using cmstest::path;
using cmstest::sh;
using cmstest::wrap;

namespace {

// The key the corpus encrypts with (make-corpus.sh, DES3_KEY).
constexpr const char* kDes3Key = "0123456789ABCDEF02468ACE13579BDF0123456789ABCDEF";

// A decoded ContentInfo with the buffer its borrowed bytes point into.
struct DecodedInfo {
  std::unique_ptr<Buffer> in = std::make_unique<Buffer>();
  std::unique_ptr<ContentInfo> info = std::make_unique<ContentInfo>();
  uint8_t result = 0;
  bool whole = false;  // the position reached the end of the input
};

DecodedInfo decodeBytes(const Bytes& der, bool borrow) {
  DecodedInfo d;
  d.in->setData(der.data(), static_cast<uint32_t>(der.size()));
  d.result = borrow ? d.info->decodeBorrowing(d.in.get()) : d.info->decode(d.in.get());
  d.whole = d.in->getPosition() == der.size();
  return d;
}

Bytes encodingOf(const ContentInfo& info, bool indefinite = false) {
  Buffer out;
  indefinite ? info.encodeIndefinite(&out) : info.encode(&out);
  EXPECT_EQ(indefinite ? info.getEncodedSizeIndefinite(&out) : info.getEncodedSize(&out),
            out.getLength());
  return Bytes(out.getData(), out.getData() + out.getLength());
}

// `openssl cms -cmsout -outform DER` of a corpus file: the DER of the same
// message.
Bytes opensslDer(const std::string& name) {
  const std::string out = cmstest::scratch() + "/" + name + ".cmsout.der";
  sh("openssl cms -cmsout -inform DER -in '" + path(name) + "' -outform DER -out '" + out + "'");
  return testutil::readFile(out);
}

// A corpus file and the DER openssl makes of it: the file itself unless
// it was streamed.
std::pair<Bytes, Bytes> fileAndDer(const std::string& name, bool streamed) {
  Bytes file = bytes(name), der = opensslDer(name);
  if (!streamed) {
    EXPECT_EQ(der, file);
  }
  return {file, der};
}

// Decoded wholly (1, the position at the end) and written back as der.
::testing::AssertionResult writesBack(const DecodedInfo& d, const Bytes& der) {
  if (d.result != 1) return ::testing::AssertionFailure() << "result " << int(d.result);
  if (!d.whole) return ::testing::AssertionFailure() << "input left over";
  if (encodingOf(*d.info) != der) return ::testing::AssertionFailure() << "other bytes written";
  return ::testing::AssertionSuccess();
}

Bytes span(const uint8_t* p, uint32_t n) { return p ? Bytes(p, p + n) : Bytes(); }

std::string plainHex(const Bytes& b) {
  std::string h = hex(b);
  h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
  return h;
}

bool inside(const uint8_t* p, uint32_t n, const Buffer& b) {
  return p >= b.getData() && p + n <= b.getData() + b.getLength();
}

// The document a plain or digested body carries, and whether it is
// borrowed.
const PlainData* plainOf(const ContentInfo& info) {
  if (auto* plain = dynamic_cast<const PlainData*>(info.getContentRef())) return plain;
  if (auto* dd = dynamic_cast<const PKCS7DigestedData*>(info.getContentRef()))
    return dynamic_cast<const PlainData*>(dd->getContentInfoRef()->getContentRef());
  return nullptr;
}

// ---- plain and digested data -------------------------------------------

TEST(PlainAndDigestedData, OpensslFilesInBothLengthFormsGiveTheDocument) {
  struct Case {
    const char* name;
    bool digested, streamed;
  };
  const Bytes doc = bytes("doc.txt");
  const Bytes sha256 = cmstest::opensslDigest("sha256", doc);
  for (const Case& c :
       {Case{"data.p7m", false, false}, Case{"data-stream.p7m", false, true},
        Case{"digested.p7m", true, false}, Case{"digested-stream.p7m", true, true}}) {
    SCOPED_TRACE(c.name);
    const auto [file, der] = fileAndDer(c.name, c.streamed);
    for (bool borrow : {false, true}) {
      SCOPED_TRACE(borrow ? "borrowing" : "copying");
      DecodedInfo d = decodeBytes(file, borrow);
      ASSERT_TRUE(writesBack(d, der));
      const PlainData* plain = plainOf(*d.info);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(span(plain->getDataRef(), plain->getLength()), doc);
      // In place from a primitive string, an owned joined copy from segments.
      EXPECT_EQ(plain->isBorrowed(), borrow && !c.streamed ? 0xFF : 0);
      EXPECT_EQ(inside(plain->getDataRef(), plain->getLength(), *d.in), borrow && !c.streamed);
      if (c.digested) {
        auto* dd = dynamic_cast<const PKCS7DigestedData*>(d.info->getContentRef());
        ASSERT_NE(dd, nullptr);
        EXPECT_EQ(dd->getVersion(), 0u);
        EXPECT_EQ(span(dd->getDigestRef(), dd->getDigestLength()), sha256);
        EXPECT_TRUE(dd->getDigestAlgorithmRef()->isAlgorithm("2.16.840.1.101.3.4.2.1"));
      }
      // Our indefinite form reads back to the same message, and openssl
      // takes it.
      const Bytes indefinite = encodingOf(*d.info, true);
      DecodedInfo again = decodeBytes(indefinite, false);
      ASSERT_EQ(again.result, 1);
      EXPECT_EQ(encodingOf(*again.info), der);
      const std::string out = cmstest::scratchFile("ours-indefinite.p7m", indefinite);
      if (c.digested) {
        EXPECT_EQ(sh("openssl cms -digest_verify -binary -inform DER -in '" + out +
                     "' -out /dev/null 2>&1 | tail -1"),
                  "Verification successful");
      } else {
        EXPECT_EQ(sh("openssl cms -data_out -inform DER -in '" + out + "' | cmp - '" +
                     path("doc.txt") + "' && echo same"),
                  "same");
      }
      // A clone owns its bytes: it outlives the decoder's buffer.
      std::unique_ptr<ContentInfo> copy(d.info->clone());
      d.info.reset();
      d.in->wipe();
      EXPECT_EQ(plainOf(*copy)->isBorrowed(), 0);
      EXPECT_EQ(span(plainOf(*copy)->getDataRef(), plainOf(*copy)->getLength()), doc);
    }
  }
}

// ---- encrypted data ------------------------------------------------------

TEST(EncryptedData, OpensslFilesOpenWithTheIvOfTheirParameters) {
  const Bytes doc = bytes("doc.txt");
  for (const char* name : {"encrypted.p7m", "encrypted-stream.p7m"}) {
    SCOPED_TRACE(name);
    const bool streamed = std::string(name) == "encrypted-stream.p7m";
    const auto [file, der] = fileAndDer(name, streamed);
    for (bool borrow : {false, true}) {
      SCOPED_TRACE(borrow ? "borrowing" : "copying");
      DecodedInfo d = decodeBytes(file, borrow);
      // The DES parameters go back as openssl wrote them: byte for byte.
      ASSERT_TRUE(writesBack(d, der));
      auto* ed = dynamic_cast<const EncryptedData*>(d.info->getContentRef());
      ASSERT_NE(ed, nullptr);
      EXPECT_EQ(ed->getVersion(), 0u);
      const EncryptedContentInfo* eci = ed->getEncryptedContentInfoRef();
      ASSERT_NE(eci, nullptr);
      EXPECT_EQ(cmstest::text(eci->getContentType()), "1.2.840.113549.1.7.1");
      const AlgorithmIdentifier* algorithm = eci->getContentEncryptionAlgorithmRef();
      EXPECT_TRUE(algorithm->isAlgorithm("1.2.840.113549.3.7"));
      auto* des = dynamic_cast<const DESParameter*>(algorithm->getParametersRef());
      ASSERT_NE(des, nullptr);
      ASSERT_EQ(des->getIvLength(), 8u);
      const Bytes iv = cmstest::taken(des->getIv(), 8);
      EXPECT_EQ(eci->isBorrowed(), borrow && !streamed ? 0xFF : 0);
      EXPECT_EQ(inside(eci->getEncryptedContentRef(), eci->getEncryptedContentLength(), *d.in),
                borrow && !streamed);

      // The ciphertext, segments joined, opens with openssl enc.
      const std::string sealed = cmstest::scratchFile(
          "sealed.bin", span(eci->getEncryptedContentRef(), eci->getEncryptedContentLength()));
      const std::string opened = cmstest::scratch() + "/opened.bin";
      sh("openssl enc -d -des-ede3-cbc -K " + std::string(kDes3Key) + " -iv " + plainHex(iv) +
         " -in '" + sealed + "' -out '" + opened + "'");
      EXPECT_EQ(testutil::readFile(opened), doc);

      // What we write in both forms openssl decrypts again.
      for (bool indefinite : {false, true}) {
        const std::string out =
            cmstest::scratchFile("ours-encrypted.p7m", encodingOf(*d.info, indefinite));
        EXPECT_EQ(
            sh("openssl cms -EncryptedData_decrypt -binary -inform DER -in '" + out +
               "' -secretkey " + kDes3Key + " | cmp - '" + path("doc.txt") + "' && echo same"),
            "same")
            << (indefinite ? "indefinite" : "definite");
      }

      std::unique_ptr<ContentInfo> copy(d.info->clone());
      d.info.reset();
      d.in->wipe();
      const EncryptedContentInfo* owned =
          dynamic_cast<const EncryptedData*>(copy->getContentRef())->getEncryptedContentInfoRef();
      EXPECT_EQ(owned->isBorrowed(), 0);
      EXPECT_EQ(encodingOf(*copy), der);
    }
  }
}

// EncryptedData holds no unprotected attributes: a message with them does
// not decode (rather than losing them on the way).
TEST(EncryptedData, UnprotectedAttributesAndStrayElementsAreRefused) {
  const Bytes file = bytes("encrypted.p7m");
  const std::vector<Bytes> top = childrenOf(file);
  const Bytes body = contentOf(top.at(1));
  const std::vector<Bytes> members = childrenOf(body);
  ASSERT_EQ(members.size(), 2u);
  const Bytes attribute =
      wrap(0x30, concat({kDataOid, wrap(0x31, {0x04, 0x01, 0x07})}));  // any OID and value will do
  auto rebuilt = [&](const std::vector<Bytes>& parts) {
    return wrap(0x30, concat({top.at(0), wrap(0xA0, wrap(0x30, concat(parts)))}));
  };
  ASSERT_EQ(decodeBytes(rebuilt(members), false).result, 1);
  const std::vector<Bytes> eciParts = childrenOf(members.at(1));
  struct Case {
    const char* what;
    Bytes der;
  };
  const std::vector<Case> cases = {
      {"unprotectedAttrs", rebuilt({members.at(0), members.at(1), wrap(0xA1, attribute)})},
      {"NULL after the encrypted content info", rebuilt({members.at(0), members.at(1), {5, 0}})},
      {"00 before the algorithm",
       rebuilt({members.at(0),
                wrap(0x30, concat({eciParts.at(0), {0x00}, eciParts.at(1), eciParts.at(2)}))})},
      {"NULL inside the encrypted content info",
       rebuilt({members.at(0), wrap(0x30, concat({concat(eciParts), {5, 0}}))})},
      {"no encrypted content",
       rebuilt({members.at(0), wrap(0x30, concat({eciParts.at(0), eciParts.at(1)}))})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBytes(c.der, false).result, 0) << c.what;
    EXPECT_EQ(decodeBytes(c.der, true).result, 0) << c.what;
  }
}

// ---- other signed bodies and refused types --------------------------------

TEST(ContentInfo, ReceiptsAndTimeStampTokensAreCmsSignedData) {
  struct Case {
    const char* name;
    const char* eContentType;
  };
  for (const Case& c : {Case{"receipt-signed.p7m", "1.2.840.113549.1.9.16.1.1"},
                        Case{"token.p7m", "1.2.840.113549.1.9.16.1.4"}}) {
    SCOPED_TRACE(c.name);
    const Bytes der = bytes(c.name);
    for (bool borrow : {false, true}) {
      DecodedInfo d = decodeBytes(der, borrow);
      ASSERT_TRUE(writesBack(d, der));
      auto* sd = dynamic_cast<const CMSSignedData*>(d.info->getContentRef());
      ASSERT_NE(sd, nullptr);
      EXPECT_EQ(sd->getVersion(), 3u);
      EXPECT_TRUE(sd->getEncapContentInfoRef()->isContentType(c.eContentType));
      EXPECT_EQ(sd->getSignerInfosRef()->getCount(), 1);
      EXPECT_EQ(sd->getCertificatesRef()->getCount(),
                std::stoi(sh("openssl cms -cmsout -print -inform DER -in '" + path(c.name) +
                             "' | grep -c '^      d.certificate:'")));
      // The eContent is what openssl hands out as the signed content.
      const std::string content = cmstest::scratch() + "/econtent.bin";
      sh("openssl cms -verify -noverify -binary -inform DER -in '" + path(c.name) + "' -out '" +
         content + "' 2>/dev/null");
      const EncapsulatedContentInfo* eci = sd->getEncapContentInfoRef();
      EXPECT_EQ(span(eci->getContentRef(), eci->getContentLength()), testutil::readFile(content));
    }
  }
  TimeStampToken token;
  Buffer b;
  const Bytes der = bytes("token.p7m");
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  EXPECT_EQ(token.decode(&b), 1);
  EXPECT_EQ(encodingOf(token), der);
}

TEST(ContentInfo, EnvelopedDataFromOpensslIsNotRead) {
  const Bytes der = bytes("enveloped.p7m");
  ASSERT_EQ(sh("openssl asn1parse -inform DER -in '" + path("enveloped.p7m") +
               "' | sed -n 2p | grep -o pkcs7-envelopedData"),
            "pkcs7-envelopedData");
  for (bool borrow : {false, true}) {
    DecodedInfo d = decodeBytes(der, borrow);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.info->getContentRef(), nullptr);
  }
}

// A 20 MB document streamed by `openssl cms -sign -stream -keyid` (BER,
// eContent in 4096-byte segments): one joined copy of the document, the
// DER openssl makes of the same file, and an indefinite form openssl
// verifies.
TEST(ContentInfo, TwentyMegabyteStreamedEnvelope) {
  const std::string dir = cmstest::scratch();
  const std::string doc = dir + "/big-doc.bin", env = dir + "/big.p7m", der = dir + "/big.der";
  orvo::testing::writeFile(doc, orvo::testing::seededBytes("big-doc", 20971520));
  sh("openssl cms -sign -binary -nodetach "
     "-stream -keyid -md sha256 -in '" + doc + "' -signer '" + path("pki/ds0.pem") + "' -inkey '" +
     path("pki/ds0.key") + "' -outform DER -out '" + env +
     "' && openssl cms -cmsout -inform DER -in '" + env + "' -outform DER -out '" + der + "'");
  const Bytes file = testutil::readFile(env);
  ASSERT_EQ(hex(Bytes(file.begin(), file.begin() + 2)), "30 80");
  DecodedInfo d = decodeBytes(file, true);
  ASSERT_TRUE(writesBack(d, testutil::readFile(der)));
  auto* sd = dynamic_cast<const CMSSignedData*>(d.info->getContentRef());
  ASSERT_NE(sd, nullptr);
  const EncapsulatedContentInfo* eci = sd->getEncapContentInfoRef();
  EXPECT_EQ(eci->isBorrowed(), 0);
  EXPECT_EQ(eci->getContentLength(), 20971520u);
  const std::string content =
      cmstest::scratchFile("big-content.bin", span(eci->getContentRef(), eci->getContentLength()));
  EXPECT_EQ(sh("cmp '" + content + "' '" + doc + "' && echo same"), "same");
  const std::string indefinite =
      cmstest::scratchFile("big-indefinite.p7m", encodingOf(*d.info, true));
  EXPECT_EQ(sh("openssl cms -verify -binary -inform DER -in '" + indefinite + "' -CAfile '" +
               path("pki/root.pem") + "' -out /dev/null 2>&1 | tail -1"),
            "CMS Verification successful");
  for (const std::string& f : {doc, env, der, content, indefinite}) std::remove(f.c_str());
}

// No proper prefix of a streamed body (or of a token) reads as a message.
TEST(ContentInfo, EveryProperPrefixOfAStreamedBodyFails) {
  for (const char* name :
       {"data-stream.p7m", "digested-stream.p7m", "encrypted-stream.p7m", "token.p7m"}) {
    const Bytes whole = bytes(name);
    ASSERT_EQ(decodeBytes(whole, false).result, 1) << name;
    for (size_t n = 0; n < whole.size(); ++n) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
      ASSERT_EQ(decodeBytes(prefix, false).result, 0) << name << ", " << n << " bytes";
      ASSERT_EQ(decodeBytes(prefix, true).result, 0) << name << ", " << n << " bytes";
    }
  }
}

// ---- what the verifier takes through the copying getters ----------------

// The issuer of each certificate the corpus puts into its sets.
std::string issuerOf(const std::string& certificate) {
  if (certificate == "pki/ds1.pem") return "pki/inter.pem";
  return "pki/root.pem";  // ds0, inter and root itself
}

std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  const std::string all = orvo::testing::readFile(path(file));
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    out.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

std::unique_ptr<SubjectPublicKeyInfo> keyOf(const std::string& pem) {
  const Bytes der = cmstest::certificateDer(path(pem));
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Certificate c;
  if (!c.decode(&b)) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(c.getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

class GettersOverTheDevice : public ::testing::Test {
 protected:
  devicetest::SoftHsmDevice hsm;
  CryptoDevice& device = *hsm.device;

  void SetUp() override {
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }

  // Every certificate of the file, each through getContent, getCertificates,
  // get and getCertificate (copies all), after the decoding buffer is gone.
  std::vector<std::unique_ptr<Certificate>> certificatesOf(const std::string& name, bool borrow) {
    DecodedInfo d = decodeBytes(bytes(name), borrow);
    EXPECT_EQ(d.result, 1);
    std::unique_ptr<Content> content(d.info->getContent());
    d.info.reset();
    d.in->wipe();
    std::vector<std::unique_ptr<Certificate>> out;
    if (auto* cms = dynamic_cast<CMSSignedData*>(content.get())) {
      std::unique_ptr<CertificateSet> set(cms->getCertificates());
      for (int32_t i = 0; set && i < set->getCount(); ++i) {
        std::unique_ptr<CertificateChoices> choice(set->get(i));
        out.emplace_back(choice->getCertificate());
      }
    } else if (auto* p7 = dynamic_cast<PKCS7SignedData*>(content.get())) {
      std::unique_ptr<ExtendedCertificatesAndCertificates> set(p7->getCertificates());
      for (int32_t i = 0; set && i < set->getCount(); ++i) {
        std::unique_ptr<ExtendedCertificateOrCertificate> choice(set->get(i));
        out.emplace_back(choice->getCertificate());
      }
    }
    return out;
  }
};

TEST_F(GettersOverTheDevice, CertificatesStillVerifyAgainstTheirIssuers) {
  for (const std::string name :
       {"two-signers", "pkcs7", "keyid", "stream-pkcs7", "degenerate", "countersigned"}) {
    const std::vector<std::string> pems = lines(name + ".certs");
    for (bool borrow : {false, true}) {
      SCOPED_TRACE(name + (borrow ? ", borrowing" : ""));
      auto certificates = certificatesOf(name + ".p7m", borrow);
      ASSERT_EQ(certificates.size(), pems.size());
      for (size_t i = 0; i < certificates.size(); ++i) {
        SCOPED_TRACE(pems[i]);
        ASSERT_NE(certificates[i], nullptr);
        // The bytes as received: the certificate file itself.
        Buffer out;
        certificates[i]->encode(&out);
        EXPECT_EQ(span(out.getData(), out.getLength()), cmstest::certificateDer(path(pems[i])));
        auto issuer = keyOf(issuerOf(pems[i]));
        ASSERT_NE(issuer, nullptr);
        EXPECT_EQ(certificates[i]->verifySignature(&device, issuer.get()), 255);
        // Not by any key: a certificate of root checked with far's key fails.
        auto stranger = keyOf("pki/far.pem");
        EXPECT_EQ(certificates[i]->verifySignature(&device, stranger.get()), 0);
      }
    }
  }
}

// Each signer's signed attributes, taken through getSignerInfos()->get(i),
// are the bytes its signature covers: openssl verifies the signature over
// them with the signer's key.
TEST(ContentInfo, SignersFromTheGettersKeepTheBytesTheirSignaturesCover) {
  const std::vector<std::string> signers = {"pki/ds0.pem", "pki/ds1.pem"};
  for (const std::string name :
       {"two-signers", "keyid", "reversed", "long-form", "pkcs7", "countersigned"}) {
    SCOPED_TRACE(name);
    DecodedInfo d = decodeBytes(bytes(name + ".p7m"), false);
    ASSERT_EQ(d.result, 1);
    std::unique_ptr<Content> content(d.info->getContent());
    std::vector<std::pair<Bytes, Bytes>> signed_;  // attributes, signature
    if (auto* cms = dynamic_cast<CMSSignedData*>(content.get())) {
      std::unique_ptr<SignerInfos> list(cms->getSignerInfos());
      for (int32_t i = 0; i < list->getCount(); ++i) {
        std::unique_ptr<SignerInfo> s(list->get(i));
        uint32_t n = 0;
        uint8_t* attrs = s->getSignedAttrsEncoding(&n);
        signed_.emplace_back(cmstest::taken(attrs, n),
                             span(s->getSignatureRef(), s->getSignatureLength()));
      }
    } else {
      auto* p7 = dynamic_cast<PKCS7SignedData*>(content.get());
      ASSERT_NE(p7, nullptr);
      std::unique_ptr<PKCS7SignerInfos> list(p7->getSignerInfos());
      for (int32_t i = 0; i < list->getCount(); ++i) {
        std::unique_ptr<PKCS7SignerInfo> s(list->get(i));
        uint32_t n = 0;
        uint8_t* attrs = s->getAuthenticatedAttributesEncoding(&n);
        signed_.emplace_back(cmstest::taken(attrs, n),
                             span(s->getEncryptedDigestRef(), s->getEncryptedDigestLength()));
      }
    }
    ASSERT_EQ(signed_.size(), name == "two-signers" ? 2u : 1u);
    for (const auto& [attrs, signature] : signed_) {
      ASSERT_GT(attrs.size(), 2u);
      EXPECT_EQ(attrs[0], 0x31);
      int verified = 0;
      for (const std::string& pem : signers)
        verified += cmstest::opensslVerifies("sha256", path(pem), attrs, signature);
      EXPECT_EQ(verified, 1);
    }
  }
}

// ---- results and framing of the bodies ------------------------------------

// A record decoding a nested ContentInfo stops at its first result other
// than 1 and hands it up: a 2 (a certificate that is not X.509) is never
// read past.
TEST(ContentInfo, ANestedTwoStopsTheOuterDecodeAtOnce) {
  const Bytes inner = bytes("ec-cert.p7m");  // PKCS#7 signed data, 2 by itself
  ASSERT_EQ(decodeBytes(inner, false).result, 2);
  const Bytes signedOid = childrenOf(bytes("pkcs7.p7m")).at(0);
  const Bytes digestedOid = childrenOf(bytes("digested.p7m")).at(0);
  const Bytes sha256 =
      wrap(0x30, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
  const Bytes signedBody =
      wrap(0x30, concat({{0x02, 0x01, 0x01}, wrap(0x31, sha256), inner, {0x31, 0x00}}));
  const Bytes digestedBody =
      wrap(0x30, concat({{0x02, 0x01, 0x00}, sha256, inner, wrap(0x04, Bytes(32, 0xAB))}));
  for (bool borrow : {false, true}) {
    DecodedInfo s = decodeBytes(wrap(0x30, concat({signedOid, wrap(0xA0, signedBody)})), borrow);
    EXPECT_EQ(s.result, 2);
    auto* p7 = dynamic_cast<const PKCS7SignedData*>(s.info->getContentRef());
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->getSignerInfosRef(), nullptr) << "nothing read after the inner content";
    EXPECT_EQ(p7->getCertificatesRef(), nullptr);

    DecodedInfo dg =
        decodeBytes(wrap(0x30, concat({digestedOid, wrap(0xA0, digestedBody)})), borrow);
    EXPECT_EQ(dg.result, 2);
    auto* dd = dynamic_cast<const PKCS7DigestedData*>(dg.info->getContentRef());
    ASSERT_NE(dd, nullptr);
    EXPECT_EQ(dd->getDigestRef(), nullptr) << "nothing read after the inner content";
  }
}

// A PKCS#7 signed data whose certificates are not all X.509 gives 2: the
// set is stepped over whole and its signers are read, to the end of the
// envelope (the set may hold certificates no signer needs).
TEST(ContentInfo, Pkcs7CertificatesThatAreNotX509AreSteppedOverWithTwo) {
  const Bytes whole = bytes("ec-cert.p7m");
  for (bool borrow : {false, true}) {
    DecodedInfo d = decodeBytes(whole, borrow);
    EXPECT_EQ(d.result, 2);
    auto* p7 = dynamic_cast<const PKCS7SignedData*>(d.info->getContentRef());
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->getCrlsRef(), nullptr);
    ASSERT_NE(p7->getSignerInfosRef(), nullptr);
    EXPECT_EQ(p7->getSignerInfosRef()->getCount(), 1);
  }
}

// A 00 byte where an element's header belongs is never skipped: it is an
// end-of-contents (or garbage), and in a definite element it fails.
TEST(ContentInfo, ZeroBytesBeforeAHeaderAreNotSkipped) {
  struct Case {
    const char* name;
    size_t before;  // index of the body member that gets a 00 in front
  };
  for (const Case& c :
       {Case{"keyid.p7m", 1}, Case{"keyid.p7m", 2}, Case{"keyid.p7m", 3}, Case{"keyid.p7m", 4},
        Case{"pkcs7.p7m", 1}, Case{"pkcs7.p7m", 2}, Case{"pkcs7.p7m", 3}, Case{"pkcs7.p7m", 4},
        Case{"digested.p7m", 1}, Case{"digested.p7m", 2}, Case{"digested.p7m", 3},
        Case{"encrypted.p7m", 1}}) {
    SCOPED_TRACE(std::string(c.name) + " before member " + std::to_string(c.before));
    const std::vector<Bytes> top = childrenOf(bytes(c.name));
    std::vector<Bytes> members = childrenOf(contentOf(top.at(1)));
    members.at(c.before).insert(members.at(c.before).begin(), 0x00);
    const Bytes der = wrap(0x30, concat({top.at(0), wrap(0xA0, wrap(0x30, concat(members)))}));
    EXPECT_EQ(decodeBytes(der, false).result, 0);
    EXPECT_EQ(decodeBytes(der, true).result, 0);
  }
  // ... nor before the [0] of a ContentInfo.
  const std::vector<Bytes> top = childrenOf(bytes("data.p7m"));
  const Bytes der = wrap(0x30, concat({top.at(0), {0x00}, top.at(1)}));
  EXPECT_EQ(decodeBytes(der, false).result, 0);
}

// CMS digested data (openssl's file patched to version 2) decoded in place
// and cloned: the clone owns its content and outlives the input.
TEST(ContentInfo, ClonesOfBorrowedCmsDigestedDataOwnTheirContent) {
  Bytes der = bytes("digested.p7m");
  const size_t at = cmstest::contentVersionAt(der);
  ASSERT_EQ(hex(Bytes(der.begin() + static_cast<long>(at) - 2, der.begin() + static_cast<long>(at) + 1)),
            "02 01 00");
  der[at] = 2;
  DecodedInfo d = decodeBytes(der, true);
  ASSERT_TRUE(writesBack(d, der));
  auto* dd = dynamic_cast<const CMSDigestedData*>(d.info->getContentRef());
  ASSERT_NE(dd, nullptr);
  const EncapsulatedContentInfo* borrowed = dd->getEncapContentInfoRef();
  EXPECT_EQ(borrowed->isBorrowed(), 0xFF);
  EXPECT_TRUE(inside(borrowed->getContentRef(), borrowed->getContentLength(), *d.in));
  std::unique_ptr<ContentInfo> copy(d.info->clone());
  std::unique_ptr<Content> got(d.info->getContent());
  d.info.reset();
  d.in->wipe();
  for (const Content* c : {copy->getContentRef(), static_cast<const Content*>(got.get())}) {
    const EncapsulatedContentInfo* eci =
        dynamic_cast<const CMSDigestedData*>(c)->getEncapContentInfoRef();
    EXPECT_EQ(eci->isBorrowed(), 0);
    EXPECT_EQ(span(eci->getContentRef(), eci->getContentLength()), bytes("doc.txt"));
  }
  EXPECT_EQ(encodingOf(*copy), der);
}

// Each body ends exactly where its SEQUENCE does: an element left over
// inside fails, in the definite and the indefinite form.
TEST(ContentInfo, EveryBodyEndsExactlyInBothLengthForms) {
  struct Case {
    const char* name;
    uint8_t version;  // 0xFF: as in the file
  };
  for (const Case& c :
       {Case{"pkcs7.p7m", 0xFF}, Case{"keyid.p7m", 0xFF}, Case{"digested.p7m", 0xFF},
        Case{"digested.p7m", 2}, Case{"encrypted.p7m", 0xFF}, Case{"data.p7m", 0xFF}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.version));
    const std::vector<Bytes> top = childrenOf(bytes(c.name));
    const Bytes body = contentOf(top.at(1));
    const bool plain = body.at(0) == 0x04;
    std::vector<Bytes> members = plain ? std::vector<Bytes>{} : childrenOf(body);
    if (c.version != 0xFF) members.at(0) = {0x02, 0x01, c.version};
    auto message = [&](const Bytes& b) { return wrap(0x30, concat({top.at(0), wrap(0xA0, b)})); };
    auto definite = [&](const Bytes& extra) {
      return plain ? concat({body, extra}) : wrap(0x30, concat({concat(members), extra}));
    };
    auto indefinite = [&](const Bytes& extra) {
      return plain ? concat({body, extra})
                   : concat({{0x30, 0x80}, concat(members), extra, {0x00, 0x00}});
    };
    for (bool borrow : {false, true}) {
      EXPECT_EQ(decodeBytes(message(definite({})), borrow).result, 1);
      EXPECT_EQ(decodeBytes(message(indefinite({})), borrow).result, 1);
      EXPECT_EQ(decodeBytes(message(definite({0x05, 0x00})), borrow).result, 0);
      EXPECT_EQ(decodeBytes(message(indefinite({0x05, 0x00})), borrow).result, 0);
      // An indefinite body missing its end-of-contents.
      if (!plain) {
        const Bytes open = concat({{0x30, 0x80}, concat(members)});
        EXPECT_EQ(decodeBytes(message(open), borrow).result, 0);
      }
    }
  }
}

// The certificates [0] holding a whole SET (the form some writers send) is
// read in a definite and in an indefinite signed data alike: the [0] closes
// with its own end-of-contents only when it is indefinite itself.
TEST(CmsSignedData, TaggedSetFallbackInDefiniteAndIndefiniteSignedData) {
  const std::vector<Bytes> top = childrenOf(bytes("keyid.p7m"));
  std::vector<Bytes> members = childrenOf(contentOf(top.at(1)));
  ASSERT_EQ(members.at(3).at(0), 0xA0);
  const Bytes set = wrap(0x31, contentOf(members.at(3)));
  struct Form {
    const char* what;
    Bytes certificates;
  };
  for (const Form& f :
       {Form{"[0] { SET }", wrap(0xA0, set)},
        Form{"[0] indefinite { SET }", concat({{0xA0, 0x80}, set, {0, 0}})},
        Form{"[0] IMPLICIT indefinite", concat({{0xA0, 0x80}, contentOf(set), {0, 0}})}}) {
    members.at(3) = f.certificates;
    const Bytes definite = wrap(0x30, concat(members));
    const Bytes indefinite = concat({{0x30, 0x80}, concat(members), {0x00, 0x00}});
    for (const Bytes& body : {definite, indefinite}) {
      SCOPED_TRACE(std::string(f.what) + (body == definite ? " in definite" : " in indefinite"));
      const Bytes der = wrap(0x30, concat({top.at(0), wrap(0xA0, body)}));
      DecodedInfo d = decodeBytes(der, false);
      ASSERT_EQ(d.result, 1);
      EXPECT_TRUE(d.whole);
      auto* sd = dynamic_cast<const CMSSignedData*>(d.info->getContentRef());
      ASSERT_NE(sd, nullptr);
      EXPECT_EQ(sd->getCertificatesRef()->getCount(), 1);
      EXPECT_EQ(sd->getSignerInfosRef()->getCount(), 1);
    }
  }
}

// An indefinite encapsulated content whose next element cannot be read
// fails with 0, never with another value a caller might take for success.
TEST(EncapsulatedContentInfo, UnreadableElementAfterTheTypeGivesZero) {
  for (const Bytes& tail :
       {Bytes{}, Bytes{0xA0}, Bytes{0xA0, 0x85}, Bytes{0x1F}, Bytes{0xA0, 0x05, 0x04}}) {
    SCOPED_TRACE(hex(tail));
    const Bytes der = concat({{0x30, 0x80}, kDataOid, tail});
    for (bool borrow : {false, true}) {
      Buffer b;
      b.setData(der.data(), static_cast<uint32_t>(der.size()));
      EncapsulatedContentInfo eci;
      EXPECT_EQ(borrow ? eci.decodeBorrowing(&b) : eci.decode(&b), 0);
    }
  }
}

}  // namespace
