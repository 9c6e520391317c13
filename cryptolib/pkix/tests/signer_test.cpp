// Signer information and ESS signing-certificate values from the CMS corpus
// (testing/cms/make-corpus.sh) and from bytes spliced by hand, judged by
// openssl (asn1parse, cms -cmsout -print, dgst -verify, x509).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AttributeCertificate.h"
#include "Attributes.h"
#include "Certificate.h"
#include "CmsTestUtil.h"
#include "EssAttributes.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "SignerInfo.h"
#include "TBSCertificate.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::concat;
using cmstest::hex;
using cmstest::path;
using cmstest::sh;
using cmstest::taken;
using cmstest::text;
using cmstest::wrap;

namespace {

// Attribute types in dotted form, as oidsOf returns them and as attributeValue hands them to
// isTypeAt.
constexpr const char* kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSigningCertificate = "1.2.840.113549.1.9.16.2.12";
constexpr const char* kCounterSignature = "1.2.840.113549.1.9.6";

// Decodes the whole of der into a new T; null when the decode fails or
// leaves bytes unread.
template <typename T>
std::unique_ptr<T> decoded(const Bytes& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto v = std::make_unique<T>();
  // A decoder that stops early still reports success, so the position check is what turns trailing
  // bytes into a null result. Tests that need the decoder's own verdict use decodes instead.
  if (!v->decode(&b) || b.getPosition() != b.getLength()) return nullptr;
  return v;
}

// The decoder's own result over der (a refusal is 0).
template <typename T>
bool decodes(const Bytes& der) {
  // Leftover bytes do not count as a failure here. A refusal seen through this helper therefore
  // comes from the decoder itself and not from a position check, which the refusal table relies
  // on.
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  T v;
  return v.decode(&b) != 0;
}

// Encodes v and also checks that getEncodedSize predicts the number of bytes written. A mismatch
// fails the running test but the bytes are still returned, so the caller's own comparison reports
// as well.
template <typename T>
Bytes encoded(const T& v) {
  Buffer b;
  v.encode(&b);
  EXPECT_EQ(v.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

// The PEM file of the PKI certificate with that serial (hex).
std::string certificateBySerial(const std::string& serialHex) {
  // Asks openssl for the serial of each candidate and compares the whole output line, for example
  // "serial=1000" for serialHex "1000". An unknown serial gives the empty string, which callers
  // compare against or pass on as a path.
  for (const char* name : {"ds0", "ds1", "far"}) {
    const std::string pem = path(std::string("pki/") + name + ".pem");
    if (sh("openssl x509 -in '" + pem + "' -noout -serial") == "serial=" + serialHex) return pem;
  }
  return "";
}

// Null when the certificate does not decode as a whole, so callers assert on the result before
// using it.
std::unique_ptr<Certificate> certificateOf(const std::string& pem) {
  return decoded<Certificate>(cmstest::certificateDer(pem));
}

// Parallel arrays: the key at an index is the label for the type at the same index. oneLine passes
// their common length 3 as a literal, so an added entry must go into both arrays and that count.
const char* const kNameOids[] = {"2.5.4.6", "2.5.4.10", "2.5.4.3"};
const char* const kNameKeys[] = {"C", "O", "CN"};

// A missing name becomes the text "(null)", so a comparison fails with a readable message where a
// null pointer would crash the test.
std::string oneLine(const Name* name) {
  return name ? text(name->toOneLineText(kNameOids, kNameKeys, 3)) : "(null)";
}

// Brings openssl's printed issuer to the form oneLine is compared in: "C=XX, O=Y, CN=Z" becomes
// "C=XX,O=Y,CN=Z". The search restarts at the front after each erase, so several blanks after one
// comma all go; the loop ends because each pass shortens the string.
std::string withoutBlanksAfterCommas(std::string s) {
  for (size_t at = s.find(", "); at != std::string::npos; at = s.find(", ")) s.erase(at + 1, 1);
  return s;
}

// Lists the types in the order the set holds them, which lets the reversed-order test see whether
// anything was sorted. A null set gives an empty list, the same as a set without attributes.
std::vector<std::string> oidsOf(const AttributeSet* set) {
  std::vector<std::string> out;
  for (int32_t i = 0; set && i < set->getCount(); ++i)
    out.push_back(text(set->getRef(i)->getTypeText()));
  return out;
}

// The first value of the attribute of that type, as its DER element.
Bytes attributeValue(const AttributeSet* set, const char* oid) {
  // A null set skips the loop and gives empty bytes, just as a missing attribute does. Callers
  // decode the result and assert on it, so both show up as a failed decode.
  for (int32_t i = 0; set && i < set->getCount(); ++i) {
    if (!set->isTypeAt(i, oid)) continue;
    // getValue hands over an object that is deleted here, so the bytes are copied out before v
    // goes out of scope.
    std::unique_ptr<AttributeValue> v(set->getRef(i)->getValuesRef()->getValue(0));
    return Bytes(v->getBytesRef(), v->getBytesRef() + v->getLength());
  }
  return {};
}

// The signed files of the corpus whose signers openssl can check, with the
// digest of their signers.
struct SignedFile {
  // md applies to the whole file: the verifying test uses it for each signer found, so a file
  // whose signers use different digests cannot be listed with one entry.
  const char* name;
  const char* md;
};
const SignedFile kSignedFiles[] = {
    {"cades-sha256.p7m", "sha256"}, {"cades-sha512.p7m", "sha512"}, {"cades-sha1.p7m", "sha1"},
    {"keyid.p7m", "sha256"},        {"two-signers.p7m", "sha256"},  {"receipt.p7m", "sha256"},
    {"pkcs7.p7m", "sha256"},        {"ec-cert.p7m", "sha256"},      {"reversed.p7m", "sha256"},
    {"long-form.p7m", "sha256"},    {"countersigned.p7m", "sha256"}};

// One signer of a corpus file: its bytes (`asn1parse -strparse`) and where
// its [0] set stands in the file.
struct CutSigner {
  Bytes der;
  Bytes signedAttrs;  // the [0] element as in the file
};

// Finds the signers through openssl's parse of the file, not through the classes under test, so
// the expected bytes are independent of them. The offsets in the parse count from the start of the
// file, which is why the slices are taken from the whole file's bytes.
std::vector<CutSigner> signersOf(const std::string& name) {
  const std::string file = path(name);
  const Bytes all = bytes(name);
  std::vector<CutSigner> out;
  for (const auto& line : cmstest::signerLines(file)) {
    CutSigner s;
    s.der = cmstest::strparse(file, line.offset);
    // The last [0] of depth 5 inside the signer: a key identifier sid
    // ([0] too) comes before it.
    const size_t end = line.offset + line.headerLength + line.length;
    // The depth follows from the nesting: ContentInfo is 0, its [0] is 1, SignedData 2, the signer
    // set 3, a SignerInfo 4 and its members 5. Each match overwrites the one before, so the last
    // one wins, and the offset bounds keep a neighbouring signer's attributes out.
    for (const auto& l : certtest::asn1parse(file))
      if (l.offset > line.offset && l.offset < end && l.depth == 5 && l.what == "cont [ 0 ]")
        s.signedAttrs = certtest::slice(all, l);
    out.push_back(s);
  }
  return out;
}

// What both signer classes say, in one form.
struct SignerView {
  uint32_t version = 0;
  // The pointers in a view belong to the signer it was made from and are neither copied nor freed
  // here, so that signer must outlive the view. This one is null when the signer is named by a key
  // identifier; the strings and byte vectors are the view's own.
  const IssuerAndSerialNumber* issuerAndSerial = nullptr;
  Bytes keyId;
  std::string digestOid, signatureOid;
  Bytes signature, signedEncoding;
  const AttributeSet* signedAttrs = nullptr;
  const AttributeSet* unsignedAttrs = nullptr;
};

// Maps the CMS class onto the common form. Both identifier alternatives are read without asking
// which one is set: the unset one comes out as a null pointer or as empty bytes, and expectAgrees
// chooses by the pointer.
SignerView viewOf(const SignerInfo& s) {
  SignerView v;
  v.version = s.getVersion();
  v.issuerAndSerial = s.getSidRef()->getIssuerAndSerialNumberRef();
  v.keyId = taken(s.getSidRef()->getSubjectKeyIdentifier(),
                  s.getSidRef()->getSubjectKeyIdentifierLength());
  v.digestOid = text(s.getDigestAlgorithmRef()->getAlgorithm());
  v.signatureOid = text(s.getSignatureAlgorithmRef()->getAlgorithm());
  v.signature = taken(s.getSignature(), s.getSignatureLength());
  uint32_t n = 0;
  uint8_t* e = s.getSignedAttrsEncoding(&n);
  v.signedEncoding = taken(e, n);
  v.signedAttrs = s.getSignedAttrsRef();
  v.unsignedAttrs = s.getUnsignedAttrsRef();
  return v;
}

// The PKCS#7 class has other names for the same members: the digest encryption algorithm fills
// signatureOid and the encrypted digest fills signature. keyId stays empty because this form names
// its signer by issuer and serial number only.
SignerView viewOf(const PKCS7SignerInfo& s) {
  SignerView v;
  v.version = s.getVersion();
  v.issuerAndSerial = s.getIssuerAndSerialNumberRef();
  v.digestOid = text(s.getDigestAlgorithmRef()->getAlgorithm());
  v.signatureOid = text(s.getDigestEncryptionAlgorithmRef()->getAlgorithm());
  v.signature = taken(s.getEncryptedDigest(), s.getEncryptedDigestLength());
  uint32_t n = 0;
  uint8_t* e = s.getAuthenticatedAttributesEncoding(&n);
  v.signedEncoding = taken(e, n);
  v.signedAttrs = s.getAuthenticatedAttributesRef();
  v.unsignedAttrs = s.getUnauthenticatedAttributesRef();
  return v;
}

// Uses EXPECT throughout, so one run reports each field that differs from openssl's printout and
// not just the first.
void expectAgrees(const SignerView& v, const cmstest::PrintedSigner& p) {
  EXPECT_EQ(std::to_string(v.version), p.version);
  if (v.issuerAndSerial) {
    EXPECT_EQ(oneLine(v.issuerAndSerial->getIssuerRef()), withoutBlanksAfterCommas(p.issuer));
    // The serial is checked twice in different bases: in decimal against the cms printout, and in
    // hex against the output of openssl x509, which also proves that one of the PKI certificates
    // carries it.
    EXPECT_EQ(text(v.issuerAndSerial->getSerialNumberText(10)), p.serial);
    const std::string serialHex = text(v.issuerAndSerial->getSerialNumberText(16));
    EXPECT_NE(certificateBySerial(serialHex), "") << serialHex;
  } else {
    EXPECT_EQ(hex(v.keyId), hex(p.keyId));
    // Without this, a key identifier that both sides failed to read would compare equal as two
    // empty strings.
    EXPECT_FALSE(p.keyId.empty());
  }
  EXPECT_EQ(v.digestOid, p.digestOid);
  EXPECT_EQ(v.signatureOid, p.signatureOid);
  EXPECT_EQ(hex(v.signature), hex(p.signature));
  // The lists are compared with their order, so a decoder that sorted or regrouped the attributes
  // would fail here.
  EXPECT_EQ(oidsOf(v.signedAttrs), p.signedOids);
  EXPECT_EQ(oidsOf(v.unsignedAttrs), p.unsignedOids);
}

// The certificate of a decoded signer: by issuer serial, else (key
// identifier) ds0.
std::string signerCertificate(const SignerView& v) {
  // A key identifier is not looked up: ds0 is taken as the signer, so a corpus file that uses one
  // must be signed by ds0 for its verification to succeed.
  if (!v.issuerAndSerial) return path("pki/ds0.pem");
  return certificateBySerial(text(v.issuerAndSerial->getSerialNumberText(16)));
}

// Each signer is cut out of the file by openssl's offsets, decoded by both classes, written back
// and compared byte for byte, and its fields are compared with openssl's printout. Equal signer
// counts are asserted first because the two lists are then paired by index.
TEST(SignerInfoCorpus, EverySignerAgreesWithOpensslAndReencodesToItsBytes) {
  for (const SignedFile& f : kSignedFiles) {
    SCOPED_TRACE(f.name);
    const auto printed = cmstest::printedSigners(path(f.name));
    const auto signers = signersOf(f.name);
    ASSERT_EQ(signers.size(), printed.size());
    ASSERT_FALSE(signers.empty());
    for (size_t i = 0; i < signers.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& der = signers[i].der;
      auto cms = decoded<SignerInfo>(der);
      ASSERT_NE(cms, nullptr);
      EXPECT_EQ(hex(encoded(*cms)), hex(der));
      expectAgrees(viewOf(*cms), printed[i]);
      auto pkcs7 = decoded<PKCS7SignerInfo>(der);
      // Version 1 goes with an issuer and serial number, which both classes can read. For any
      // other version the PKCS#7 class must refuse the same bytes that the CMS class has just
      // accepted.
      if (printed[i].version == "1") {
        ASSERT_NE(pkcs7, nullptr);
        EXPECT_EQ(hex(encoded(*pkcs7)), hex(der));
        expectAgrees(viewOf(*pkcs7), printed[i]);
      } else {
        // A key identifier is no issuer and serial number.
        EXPECT_EQ(pkcs7, nullptr);
      }
      // The serial names the certificate as `openssl x509 -serial` prints.
      const SignerView v = viewOf(*cms);
      if (v.issuerAndSerial) {
        auto cert = certificateOf(signerCertificate(v));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(text(v.issuerAndSerial->getSerialNumberText(16)),
                  text(cert->getTBSCertificateRef()->getSerialNumberText(16)));
        // equals answers a match with 255, not 1, so the result is compared with that value and
        // not with true.
        EXPECT_EQ(
            v.issuerAndSerial->getIssuerRef()->equals(cert->getTBSCertificateRef()->getIssuerRef()),
            255);
      }
    }
  }
}

// Verifies the stored signature with openssl over the bytes the signer hands out as digest input.
// This fails if the decoder changed even one length octet of the received attributes.
TEST(SignerInfoCorpus, SignedAttributesAreKeptAsReceivedAndVerify) {
  for (const SignedFile& f : kSignedFiles) {
    SCOPED_TRACE(f.name);
    for (const CutSigner& s : signersOf(f.name)) {
      auto cms = decoded<SignerInfo>(s.der);
      ASSERT_NE(cms, nullptr);
      const SignerView v = viewOf(*cms);
      Bytes expected = s.signedAttrs;
      ASSERT_FALSE(expected.empty());
      // In the file the attributes carry the implicit tag [0], A0, but the signature is computed
      // over them as a SET OF with tag 31. Only this first byte changes; the length octets and the
      // content stay as received.
      expected[0] = 0x31;
      EXPECT_EQ(hex(v.signedEncoding), hex(expected));
      EXPECT_TRUE(
          cmstest::opensslVerifies(f.md, signerCertificate(v), v.signedEncoding, v.signature));
      // Signers named by a key identifier do not decode as PKCS#7 and are passed over; the corpus
      // test above already checks that refusal.
      if (auto pkcs7 = decoded<PKCS7SignerInfo>(s.der)) {
        EXPECT_EQ(hex(viewOf(*pkcs7).signedEncoding), hex(expected));
      }
    }
  }
}

TEST(SignerInfoCorpus, ReencodingTheSetWouldChangeTheLongFormButNotTheOrder) {
  // Long form: openssl re-encodes before digesting and refuses the file; the
  // bytes as carried verify, and a re-encoding of the set differs from them.
  ASSERT_EQ(sh("openssl cms -verify -binary -inform DER -in '" + path("long-form.p7m") +
               "' -CAfile '" + path("pki/root.pem") + "' -out /dev/null 2>/dev/null && echo ok"),
            "");
  auto longForm = decoded<SignerInfo>(signersOf("long-form.p7m")[0].der);
  ASSERT_NE(longForm, nullptr);
  const SignerView lv = viewOf(*longForm);
  // The set object holds parsed attributes, so encoding it writes fresh length octets. The
  // signer's kept encoding is what preserves the received ones, and the two must differ for this
  // file.
  Buffer set;
  longForm->getSignedAttrsRef()->encode(&set);
  EXPECT_NE(hex(testutil::content(set)), hex(lv.signedEncoding));
  // Tag 31, then 82 announcing two length octets, 01 68, which is 360 bytes of content. The first
  // attribute follows as 30 81, a length with an extra octet that the shortest form does not need
  // below 128.
  EXPECT_EQ(hex(Bytes(lv.signedEncoding.begin(), lv.signedEncoding.begin() + 6)),
            "31 82 01 68 30 81");

  // Reversed: openssl digests the received order and accepts the file; the
  // order stays as received, and writing the set does not sort it.
  ASSERT_EQ(sh("openssl cms -verify -binary -inform DER -in '" + path("reversed.p7m") +
               "' -CAfile '" + path("pki/root.pem") + "' -out /dev/null 2>/dev/null && echo ok"),
            "ok");
  auto reversed = decoded<SignerInfo>(signersOf("reversed.p7m")[0].der);
  ASSERT_NE(reversed, nullptr);
  const std::vector<std::string> oids = oidsOf(reversed->getSignedAttrsRef());
  // Five attributes, with the signing certificate first and the content type last. Seeing them in
  // this order after decoding shows that the set was not rearranged on the way in.
  ASSERT_EQ(oids.size(), 5u);
  EXPECT_EQ(oids.front(), kSigningCertificateV2);
  EXPECT_EQ(oids.back(), "1.2.840.113549.1.9.3");
  Buffer written;
  reversed->getSignedAttrsRef()->encode(&written);
  // Here the fresh encoding equals the kept bytes, unlike in the long form, so the only thing at
  // stake in this file is the order.
  EXPECT_EQ(hex(testutil::content(written)), hex(viewOf(*reversed).signedEncoding));
}

// Follows the kept encoding through the signer set, get, clone and the setter. The long-form file
// is used because its kept bytes differ from a fresh encoding, so losing them anywhere on that
// path becomes visible.
TEST(SignerInfoCorpus, KeptBytesSurviveCopiesAndLeaveWithANewSet) {
  const std::string file = path("long-form.p7m");
  size_t setOffset = 0;
  // SignedData has two SETs at depth 3, the digest algorithms first and the signers last. The loop
  // overwrites its result, so it ends on the signers.
  for (const auto& l : certtest::asn1parse(file))
    if (l.depth == 3 && l.what == "SET") setOffset = l.offset;
  const Bytes setDer = cmstest::strparse(file, setOffset);
  auto original = decoded<SignerInfo>(signersOf("long-form.p7m")[0].der);
  ASSERT_NE(original, nullptr);
  const Bytes kept = viewOf(*original).signedEncoding;

  auto cmsSet = decoded<SignerInfos>(setDer);
  ASSERT_NE(cmsSet, nullptr);
  // get returns an object the caller owns, hence the unique_ptr; the kept bytes must have come
  // along with it.
  std::unique_ptr<SignerInfo> got(cmsSet->get(0));
  EXPECT_EQ(hex(viewOf(*got).signedEncoding), hex(kept));
  std::unique_ptr<SignerInfo> copy(got->clone());
  EXPECT_EQ(hex(viewOf(*copy).signedEncoding), hex(kept));
  // Writing the whole set must also use each signer's received bytes, or the long lengths would
  // shrink and the outer lengths with them.
  EXPECT_EQ(hex(encoded(*cmsSet)), hex(setDer));

  auto pkcs7Set = decoded<PKCS7SignerInfos>(setDer);
  ASSERT_NE(pkcs7Set, nullptr);
  std::unique_ptr<PKCS7SignerInfo> got7(pkcs7Set->get(0));
  EXPECT_EQ(hex(viewOf(*got7).signedEncoding), hex(kept));
  std::unique_ptr<PKCS7SignerInfo> copy7(got7->clone());
  EXPECT_EQ(hex(viewOf(*copy7).signedEncoding), hex(kept));

  // A set given to the setter replaces the received bytes: its own
  // encoding is then the digest input and what encode writes.
  std::unique_ptr<AttributeSet> attrs(copy->getSignedAttrs());
  // The attributes put in are the ones just taken out, yet the received bytes must still be
  // dropped: the setter does not compare contents. For this file the new encoding therefore
  // differs from kept.
  copy->setSignedAttrs(attrs.get());
  Buffer set;
  attrs->encode(&set);
  EXPECT_EQ(hex(viewOf(*copy).signedEncoding), hex(testutil::content(set)));
  EXPECT_NE(hex(viewOf(*copy).signedEncoding), hex(kept));
  // A round trip shows that encode writes the new set too. Otherwise the digest input and the
  // written attributes could disagree, and a signature made over one would not fit the other.
  auto again = decoded<SignerInfo>(encoded(*copy));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(hex(viewOf(*again).signedEncoding), hex(testutil::content(set)));
  copy->setSignedAttrs(nullptr);
  // Starts at 7 so that the 0 expected below proves the method writes the length even when there
  // are no attributes and it returns null.
  uint32_t n = 7;
  EXPECT_EQ(copy->getSignedAttrsEncoding(&n), nullptr);
  EXPECT_EQ(n, 0u);
}

// ---- ESS values ------------------------------------------------------------

std::unique_ptr<SignerInfo> firstSigner(const std::string& name) {
  // The file must hold at least one signer, since the first element is taken without a check. A
  // signer that does not decode gives null, which callers assert on.
  return decoded<SignerInfo>(signersOf(name)[0].der);
}

// The issuer serial checks a verifier makes against ds0.
void expectNamesDs0(const IssuerSerial* is) {
  // ASSERT needs a function returning void, and a failure leaves only this helper: the calling
  // test runs on with its remaining checks.
  ASSERT_NE(is, nullptr);
  auto ds0 = certificateOf(path("pki/ds0.pem"));
  ASSERT_NE(ds0, nullptr);
  EXPECT_EQ(text(is->getSerialNumberText(16)),
            text(ds0->getTBSCertificateRef()->getSerialNumberText(16)));
  // Pins the actual value, so the comparison above cannot pass on two empty texts. Bases 16 and 10
  // are used in these tests; base 8 gives null.
  EXPECT_EQ(text(is->getSerialNumberText(16)), "1000");
  EXPECT_EQ(is->getSerialNumberText(8), nullptr);
  const GeneralName* first = is->getIssuerRef()->getRef(0);
  ASSERT_NE(first, nullptr);
  // A4 is the constructed context tag [4], the directoryName alternative of GeneralName. It is
  // asserted before getDirectoryNameRef is used, because the other alternatives hold no Name.
  ASSERT_EQ(first->getTag(), 0xA4);
  EXPECT_EQ(first->getDirectoryNameRef()->equals(ds0->getTBSCertificateRef()->getIssuerRef()), 255);
}

TEST(EssCorpus, SigningCertificateV2NamesTheSignerAndItsHash) {
  const Bytes ds0 = cmstest::certificateDer(path("pki/ds0.pem"));
  struct Case {
    const char* file;
    const char* md;
    const char* algorithm;
    // SHA-256 is the default algorithm of ESSCertIDv2 and is left out in DER, so it is absent from
    // the first file, while SHA-512 has to be written. The getter must report the algorithm in
    // both cases.
    bool algorithmOnTheWire;
  } cases[] = {{"cades-sha256.p7m", "sha256", "2.16.840.1.101.3.4.2.1", false},
               {"cades-sha512.p7m", "sha512", "2.16.840.1.101.3.4.2.3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto signer = firstSigner(c.file);
    ASSERT_NE(signer, nullptr);
    const Bytes value = attributeValue(signer->getSignedAttrsRef(), kSigningCertificateV2);
    auto sc = decoded<SigningCertificateV2>(value);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->getPoliciesRef(), nullptr);
    ASSERT_EQ(sc->getCertsRef()->getCount(), 1);
    std::unique_ptr<ESSCertIDv2> id(sc->getCertsRef()->get(0));
    EXPECT_EQ(text(id->getHashAlgorithmOid()), c.algorithm);
    // The hash covers the certificate's complete DER, so openssl's digest of the same bytes is the
    // reference.
    EXPECT_EQ(hex(taken(id->getCertHash(), id->getCertHashLength())),
              hex(cmstest::opensslDigest(c.md, ds0)));
    expectNamesDs0(id->getIssuerSerialRef());

    Bytes expected = value;
    if (!c.algorithmOnTheWire) {
      // Written back with SHA-256 and NULL parameters before the hash.
      const auto list = cmstest::childrenOf(value);
      // list[0] is the certs list and its first child the only ESSCertIDv2. With the algorithm
      // absent, its children are the hash at 0 and the issuer serial at 1.
      const auto members = cmstest::childrenOf(cmstest::childrenOf(list[0])[0]);
      // The identifier has 13 content bytes: 11 for the object identifier element and 2 for the
      // NULL.
      const Bytes sha256 = testutil::unhex("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00");
      const Bytes certId = wrap(0x30, concat({sha256, members[0], members[1]}));
      // The two outer wraps are the certs list and the SigningCertificateV2 itself. Their lengths
      // grow by the 15 bytes of the added identifier, so the expected value is rebuilt from the
      // inside out and not patched.
      expected = wrap(0x30, wrap(0x30, certId));
    }
    EXPECT_EQ(hex(encoded(*sc)), hex(expected));
  }
}

// The first version of the attribute has no algorithm field: the hash is SHA-1 by definition. No
// default is filled in on writing, so unlike the SHA-256 case above the value comes back byte for
// byte.
TEST(EssCorpus, SigningCertificateHoldsTheSha1Hash) {
  auto signer = firstSigner("cades-sha1.p7m");
  ASSERT_NE(signer, nullptr);
  const Bytes value = attributeValue(signer->getSignedAttrsRef(), kSigningCertificate);
  auto sc = decoded<SigningCertificate>(value);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->getPoliciesRef(), nullptr);
  ASSERT_EQ(sc->getCertsRef()->getCount(), 1);
  std::unique_ptr<ESSCertID> id(sc->getCertsRef()->get(0));
  EXPECT_EQ(hex(taken(id->getCertHash(), id->getCertHashLength())),
            hex(cmstest::opensslDigest("sha1", cmstest::certificateDer(path("pki/ds0.pem")))));
  expectNamesDs0(id->getIssuerSerialRef());
  EXPECT_EQ(hex(encoded(*sc)), hex(value));
}

TEST(EssRecords, HandMadeValues) {
  // A policy 1.2.3.4 as one PolicyInformation; an ESSCertID of 20 bytes.
  const std::string policy = "30 05 06 03 2A 03 04";
  // 04 14 is an OCTET STRING of 20 bytes, 22 with its header, which gives the 30 16 of certId.
  // With that header certId takes 24 bytes, the 30 18 of the lists below.
  const std::string hash = "04 14 0102030405060708090A0B0C0D0E0F1011121314";
  const std::string certId = "30 16 " + hash;
  auto v2 = [](const Bytes& d) { return decoded<SigningCertificateV2>(d) != nullptr; };
  auto v1 = [](const Bytes& d) { return decoded<SigningCertificate>(d) != nullptr; };
  // The V2 rows expect the policies as a list, the V1 rows as a single PolicyInformation directly
  // after the certs. Rows 1 and 3 are decoded again by index after the loop, so a row inserted
  // before them must move those indexes.
  struct Case {
    const char* what;
    std::string hex;
    std::function<bool(const Bytes&)> decodes;
    bool expected;
  } cases[] = {
      {"V2: an empty certs list", "30 02 30 00", v2, true},
      {"V2: certs and CertificatePolicies", "30 0B 30 00 30 07 " + policy, v2, true},
      {"V2: one PolicyInformation where a SEQUENCE OF stands", "30 09 30 00 " + policy, v2, false},
      {"V1: certs and one PolicyInformation", "30 21 30 18 " + certId + " " + policy, v1, true},
      {"V1: policies as RFC 2634's SEQUENCE OF", "30 23 30 18 " + certId + " 30 07 " + policy, v1,
       false},
      {"V1: an element after the policy", "30 23 30 18 " + certId + " " + policy + " 05 00", v1,
       false},
      {"ESSCertID: hash only", certId,
       [](const Bytes& d) { return decoded<ESSCertID>(d) != nullptr; }, true},
      {"ESSCertID: an INTEGER where the IssuerSerial stands", "30 19 " + hash + " 02 01 05",
       [](const Bytes& d) { return decoded<ESSCertID>(d) != nullptr; }, false},
      {"ESSCertIDv2: SHA-512 kept", "30 23 30 0B 06 09 60 86 48 01 65 03 04 02 03 " + hash,
       [](const Bytes& d) {
         // Checks the value as well as the success: an algorithm present in the bytes must replace
         // the SHA-256 default, even without parameters.
         auto v = decoded<ESSCertIDv2>(d);
         return v && text(v->getHashAlgorithmOid()) == "2.16.840.1.101.3.4.2.3";
       },
       true},
      {"ESSCertIDv2: an algorithm with nothing after it",
       "30 0D 30 0B 06 09 60 86 48 01 65 03 04 02 03",
       [](const Bytes& d) { return decoded<ESSCertIDv2>(d) != nullptr; }, false},
      {"IssuerSerial: an element after the serial", "30 0C 30 05 82 03 61 2E 62 02 01 07 05 00",
       [](const Bytes& d) { return decoded<IssuerSerial>(d) != nullptr; }, false},
      {"IssuerSerial: a serial with a redundant 00", "30 0B 30 05 82 03 61 2E 62 02 02 00 07",
       [](const Bytes& d) { return decoded<IssuerSerial>(d) != nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decodes(testutil::unhex(c.hex)), c.expected);
  }
  // What decodes re-encodes to its bytes (the V2 policy list too).
  auto withPolicies = decoded<SigningCertificateV2>(testutil::unhex(cases[1].hex));
  EXPECT_EQ(hex(encoded(*withPolicies)), hex(testutil::unhex(cases[1].hex)));
  auto withPolicy = decoded<SigningCertificate>(testutil::unhex(cases[3].hex));
  EXPECT_EQ(text(withPolicy->getPoliciesRef()->getPolicyIdentifier()), "1.2.3.4");
  EXPECT_EQ(hex(encoded(*withPolicy)), hex(testutil::unhex(cases[3].hex)));
}

TEST(EssRecords, PeekLengthLeavesThePosition) {
  // peekLength returns the content length of a SEQUENCE at the current position and 0 when there
  // is none or it does not fit. At position 2 the header 30 82 01 00 claims 256 bytes while no
  // more follow.
  Buffer b;
  testutil::fill(b, "05 00 30 82 01 00");
  EXPECT_EQ(ESSCertIDv2::peekLength(&b), 0u);  // not a SEQUENCE
  EXPECT_EQ(b.getPosition(), 0u);
  b.setPosition(2);
  EXPECT_EQ(ESSCertID::peekLength(&b), 0u);  // runs past the data
  EXPECT_EQ(b.getPosition(), 2u);
  testutil::fill(b, "30 03 04 01 AA");
  // 3 is the content length alone; the two header bytes are not counted.
  EXPECT_EQ(ESSCertIDv2::peekLength(&b), 3u);
  EXPECT_EQ(b.getPosition(), 0u);
}

TEST(EssRecords, SettersStoreCopiesAndTheDefaultAlgorithmIsWritten) {
  ESSCertIDv2 id;
  const uint8_t hash[] = {1, 2, 3};
  id.setCertHash(hash, 3);
  id.setHashAlgorithm(ESSCertIDv2::kDefaultHashAlgorithm);
  IssuerSerial is;
  // No issuer is ever set, and the encoder then writes the serial alone: 30 04 02 02 10 00.
  is.setSerialNumberWord(0x1000);
  id.setIssuerSerial(&is);
  // 1A is 26 bytes of content: 15 for the SHA-256 identifier with NULL, 5 for the hash and 6 for
  // the issuer serial. The default algorithm is written out when it has been set, not dropped as
  // DER would.
  EXPECT_EQ(hex(encoded(id)),
            "30 1A 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 03 01 02 03 30 04 02 02 10 00");
  // The cast selects the text overload of the setter; a null text clears the algorithm.
  id.setHashAlgorithm(static_cast<const char*>(nullptr));
  id.setCertHash(nullptr, 0);
  // With algorithm and hash both cleared, a single NULL stands before the issuer serial, so the
  // content is 2 + 6 = 8 bytes.
  EXPECT_EQ(hex(encoded(id)), "30 08 05 00 30 04 02 02 10 00");
  std::unique_ptr<ESSCertIDv2> copy(id.clone());
  // Clearing the original after cloning shows that the copy owns its issuer serial and does not
  // share the pointer.
  id.setIssuerSerial(nullptr);
  EXPECT_NE(copy->getIssuerSerialRef(), nullptr);
}

// ---- counter-signature and BER --------------------------------------------

TEST(SignerInfoCorpus, CounterSignatureVerifiesOverItsKeptAttributes) {
  auto signer = firstSigner("countersigned.p7m");
  ASSERT_NE(signer, nullptr);
  const Bytes value = attributeValue(signer->getUnsignedAttrsRef(), kCounterSignature);
  // The value of a counter-signature attribute is itself a SignerInfo, so the same class decodes
  // it and keeps its signed attributes in the same way.
  auto counter = decoded<SignerInfo>(value);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(hex(encoded(*counter)), hex(value));
  const SignerView v = viewOf(*counter);
  ASSERT_NE(v.issuerAndSerial, nullptr);
  EXPECT_EQ(signerCertificate(v), path("pki/far.pem"));
  ASSERT_FALSE(v.signedEncoding.empty());
  EXPECT_TRUE(
      cmstest::opensslVerifies("sha256", path("pki/far.pem"), v.signedEncoding, v.signature));
  // A changed byte does not.
  Bytes changed = v.signedEncoding;
  // Flips one bit in the last byte. The refusal shows that the successful check above depends on
  // the exact bytes.
  changed.back() ^= 1;
  EXPECT_FALSE(cmstest::opensslVerifies("sha256", path("pki/far.pem"), changed, v.signature));
}

TEST(SignerInfoCorpus, IndefiniteFormReadsWithAndWithoutUnsignedAttributes) {
  const Bytes definite = signersOf("cades-sha256.p7m")[0].der;
  auto plain = decoded<SignerInfo>(definite);
  ASSERT_NE(plain, nullptr);
  const Bytes plainKept = viewOf(*plain).signedEncoding;
  for (const char* name : {"indefinite-signer.der", "indefinite-signer-unsigned.der"}) {
    SCOPED_TRACE(name);
    const Bytes der = bytes(name);
    // 30 80 is a SEQUENCE of indefinite length, ended by the octets 00 00. The check makes sure
    // the corpus file really has that form before the decoder is judged on it.
    ASSERT_EQ(hex(Bytes(der.begin(), der.begin() + 2)), "30 80");
    auto s = decoded<PKCS7SignerInfo>(der);
    ASSERT_NE(s, nullptr);
    // The file name tells which variant carries unsigned attributes, so the names in the list are
    // part of the test's logic.
    const bool unsignedToo = std::string(name).find("unsigned") != std::string::npos;
    EXPECT_EQ(s->getUnauthenticatedAttributesRef() != nullptr, unsignedToo);
    // The outer form must not leak into the digest input: the kept attributes equal those of the
    // definite-length signer.
    EXPECT_EQ(hex(viewOf(*s).signedEncoding), hex(plainKept));
    if (!unsignedToo) {
      // The encoder writes definite lengths, so the result equals the original signer. The other
      // file carries extra attributes that this original lacks and is therefore not compared.
      EXPECT_EQ(hex(encoded(*s)), hex(definite));
    }
    // Without its end-of-contents octets it fails; the CMS class reads the
    // definite form only.
    EXPECT_EQ(decoded<PKCS7SignerInfo>(Bytes(der.begin(), der.end() - 2)), nullptr);
    EXPECT_EQ(decoded<SignerInfo>(der), nullptr);
  }
}

// ---- refusals -------------------------------------------------------------

// The content of a SignerInfo split at its members.
std::vector<Bytes> membersOf(const Bytes& signer) { return cmstest::childrenOf(signer); }

// Each row changes one thing in an input that otherwise decodes, and the checks after the loop
// decode the unchanged inputs. A row can then fail only because of its change.
TEST(Refusals, EachIsAFailureOfItsDecoder) {
  const Bytes cades = signersOf("cades-sha256.p7m")[0].der;
  const std::vector<Bytes> m = membersOf(cades);  // version, sid, digest, [0], alg, signature
  ASSERT_EQ(m.size(), 6u);
  const Bytes unsignedSet = testutil::unhex("A1 0D 30 0B 06 03 2A 03 04 31 04 0C 02 68 69");
  // [1] whose content runs past the SignerInfo into the bytes after it.
  Bytes pastEnd = wrap(0x30, concat({m[0], m[1], m[2], m[3], m[4], m[5],
                                     Bytes(unsignedSet.begin(), unsignedSet.begin() + 2)}));
  // Only the two header bytes A1 0D lie inside the SEQUENCE; the 13 bytes they announce come after
  // its end. They are present in the buffer, so a decoder that checks only against the end of the
  // data would accept them.
  pastEnd.insert(pastEnd.end(), unsignedSet.begin() + 2, unsignedSet.end());
  Bytes sidA1 = m[1];
  sidA1[0] = 0xA1;
  const Bytes acV1 = bytes("ac-v1.body");
  Bytes subject2 = acV1;
  // The header length of the outer SEQUENCE is also the offset of its first content byte, the tag
  // of the subject. A1 is one of its alternatives and A2 is none.
  const size_t subjectAt = cmstest::tlvAt(acV1, 0).header;
  ASSERT_EQ(subject2[subjectAt], 0xA1);
  subject2[subjectAt] = 0xA2;
  const Bytes acV2 = bytes("ac-v2.body");
  // The v2 body's issuer: the member after version and holder.
  const auto v2Members = cmstest::childrenOf(acV2);
  // A0 marks the v2 form of the issuer. Changing that byte alone keeps every length valid, so the
  // tag is the only reason left for a refusal.
  ASSERT_EQ(v2Members[2][0], 0xA0);
  Bytes issuerA1 = v2Members[2];
  issuerA1[0] = 0xA1;
  const Bytes v2IssuerA1 =
      wrap(0x30, concat({v2Members[0], v2Members[1], issuerA1, v2Members[3], v2Members[4],
                         v2Members[5], v2Members[6], v2Members[7]}));
  const std::string nb = "32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A";  // 20250101000000Z
  // The same 15 bytes with the eleventh set to 00. The length still fits, so the decoder must look
  // at the characters themselves; read as a C string the text would end there.
  const std::string nbZero = "32 30 32 35 30 31 30 31 30 30 00 30 30 30 5A";

  // decodes and not decoded: with the bytes behind pastEnd, a position check would hide whether
  // the decoder itself had refused.
  auto signerInfo = decodes<SignerInfo>;
  auto pkcs7 = decodes<PKCS7SignerInfo>;
  struct Case {
    const char* what;
    Bytes der;
    std::function<bool(const Bytes&)> decode;
  } cases[] = {
      {"a serial 00 7F",
       testutil::unhex("30 14 30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63 "
                       "02 02 00 7F"),
       decodes<IssuerAndSerialNumber>},
      {"a sid tagged A1", wrap(0x30, concat({m[0], sidA1, m[2], m[3], m[4], m[5]})), signerInfo},
      {"an element after [1]",
       wrap(0x30,
            concat({m[0], m[1], m[2], m[3], m[4], m[5], unsignedSet, testutil::unhex("05 00")})),
       signerInfo},
      {"an element after [1], PKCS#7",
       wrap(0x30,
            concat({m[0], m[1], m[2], m[3], m[4], m[5], unsignedSet, testutil::unhex("05 00")})),
       pkcs7},
      {"an element other than [1] after the signature",
       wrap(0x30, concat({m[0], m[1], m[2], m[3], m[4], m[5], testutil::unhex("05 00")})),
       signerInfo},
      {"a [1] running past its SignerInfo", pastEnd, signerInfo},
      {"a 5-byte version",
       wrap(0x30, concat({testutil::unhex("02 05 00 00 00 00 01"), m[1], m[2], m[3], m[4], m[5]})),
       signerInfo},
      {"an AttCertIssuer starting A1", testutil::unhex("A1 02 30 00"), decodes<AttCertIssuer>},
      {"a v2 body whose issuer is [1]", v2IssuerA1, decodes<AttributeCertificateInfo>},
      {"subject [2] in a v1 body", subject2, decodes<AttributeCertificateInfoV1>},
      {"a validity text holding 00", testutil::unhex("30 22 18 0F " + nbZero + " 18 0F " + nb),
       decodes<AttCertValidityPeriod>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.decode(c.der));
  }
  // The untouched originals decode: the table fails on the change alone.
  EXPECT_TRUE(signerInfo(cades));
  // Proves the hand-made [1] acceptable where it belongs, so the rows that put an element after it
  // or cut it off test just that.
  EXPECT_TRUE(signerInfo(wrap(0x30, concat({m[0], m[1], m[2], m[3], m[4], m[5], unsignedSet}))));
  EXPECT_NE(decoded<AttributeCertificateInfoV1>(acV1), nullptr);
  EXPECT_NE(decoded<AttributeCertificateInfo>(acV2), nullptr);
  EXPECT_NE(decoded<AttCertValidityPeriod>(testutil::unhex("30 22 18 0F " + nb + " 18 0F " + nb)),
            nullptr);
  EXPECT_NE(decoded<IssuerAndSerialNumber>(
                testutil::unhex("30 13 30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63 02 01 7F")),
            nullptr);

  // Every proper prefix of the indefinite PKCS#7 signer.
  const Bytes indefinite = bytes("indefinite-signer-unsigned.der");
  // Runs from the empty buffer up to one byte short of the whole, so each cut inside a tag, a
  // length or the closing octets is tried. The length in the message names the cut that was
  // wrongly accepted.
  for (size_t n = 0; n < indefinite.size(); ++n) {
    Buffer b;
    b.setData(indefinite.data(), static_cast<uint32_t>(n));
    PKCS7SignerInfo s;
    ASSERT_EQ(s.decode(&b), 0) << n;
  }
}

// A signer in RSA-PSS padding (openssl's PSS parameters in its signature
// algorithm) is read in both forms with the parameters kept unread, and
// written back to its bytes; the same kept for a parameter of any
// algorithm without a class here, but only as one whole element ending
// the identifier.
TEST(SignerInfoCorpus, PssParametersAreKeptUnreadAndWrittenBack) {
  const Bytes der = signersOf("pss.p7m")[0].der;
  auto cms = decoded<SignerInfo>(der);
  ASSERT_NE(cms, nullptr);
  auto pkcs7 = decoded<PKCS7SignerInfo>(der);
  ASSERT_NE(pkcs7, nullptr);
  EXPECT_EQ(hex(encoded(*cms)), hex(der));
  EXPECT_EQ(hex(encoded(*pkcs7)), hex(der));
  // Both classes read the same identifier through differently named getters, so one loop checks
  // the two for the PSS algorithm and for parameters kept as raw bytes.
  for (const AlgorithmIdentifier* a : {cms->getSignatureAlgorithmRef(), pkcs7->getDigestEncryptionAlgorithmRef()}) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->isAlgorithm("1.2.840.113549.1.1.10"), 255);
    EXPECT_TRUE(a->hasUnreadParameters());
  }
  std::unique_ptr<SignerInfo> copy(cms->clone());
  // The clone must carry the raw parameters along, or its encoding would come out shorter than the
  // original.
  EXPECT_EQ(hex(encoded(*copy)), hex(der));
  EXPECT_FALSE(cms->getDigestAlgorithmRef()->hasUnreadParameters());
  // The signer of the corpus in PKCS#1 padding holds none.
  EXPECT_FALSE(decoded<SignerInfo>(signersOf("cades-sha256.p7m")[0].der)->getSignatureAlgorithmRef()->hasUnreadParameters());

  // Parameters past the identifier, two elements, or an element cut short:
  // refused as before.
  const std::string oid = "06 09 2A 86 48 86 F7 0D 01 01 0A ";
  // The identifier element takes 11 bytes, so 30 0F leaves 4 for the parameters. In the first row
  // these are a SEQUENCE around 02 00, an INTEGER without content: it is accepted because only the
  // outer element is measured and the inside is not parsed.
  struct {
    const char* what;
    std::string in;
    bool decodes;
  } cases[] = {
      {"one SEQUENCE", "30 0F " + oid + "30 02 02 00", true},
      {"one INTEGER", "30 0E " + oid + "02 01 05", true},
      {"two elements", "30 10 " + oid + "30 00 02 01 05", false},
      {"an element running past", "30 0D " + oid + "30 02", false},
      {"indefinite", "30 0F " + oid + "30 80 00 00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b;
    const Bytes in = testutil::unhex(c.in);
    b.setData(in.data(), static_cast<uint32_t>(in.size()));
    AlgorithmIdentifier a;
    EXPECT_EQ(a.decodeKeepingParameters(&b), c.decodes);
    if (c.decodes) {
      EXPECT_TRUE(a.hasUnreadParameters());
      Buffer out;
      a.encode(&out);
      EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getLength())), hex(in));
    }
    // The plain decoder keeps refusing them.
    Buffer again;
    // The first buffer has already been read from, so the plain decoder gets a fresh one over the
    // same bytes. It must refuse each row, including those the keeping decoder accepts.
    again.setData(in.data(), static_cast<uint32_t>(in.size()));
    AlgorithmIdentifier plain;
    EXPECT_FALSE(plain.decode(&again));
  }
}

// ---- records built by hand -------------------------------------------------

TEST(SignerRecords, IdentifierAlternativesReplaceEachOther) {
  SignerIdentifier sid;
  // With neither alternative set nothing is written, not even a NULL.
  EXPECT_EQ(encoded(sid).size(), 0u);
  IssuerAndSerialNumber ias;
  ias.setSerialNumber(0x1000);
  sid.setIssuerAndSerialNumber(&ias);
  const uint8_t key[] = {0xAB, 0xCD};
  // Setting one alternative clears the other, so at most one is ever encoded. ias is a local
  // object that is passed again below, so the identifier must hold its own copy.
  sid.setSubjectKeyIdentifier(key, 2);
  EXPECT_EQ(sid.getIssuerAndSerialNumberRef(), nullptr);
  EXPECT_EQ(hex(encoded(sid)), "80 02 AB CD");
  sid.setIssuerAndSerialNumber(&ias);
  EXPECT_EQ(sid.getSubjectKeyIdentifierRef(), nullptr);
  EXPECT_EQ(sid.getSubjectKeyIdentifierLength(), 0u);
  EXPECT_EQ(hex(encoded(sid)), "30 04 02 02 10 00");
  auto issuer = decoded<Name>(testutil::unhex("30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63"));
  ASSERT_NE(issuer, nullptr);
  ias.setIssuer(issuer.get());
  EXPECT_EQ(text(ias.getSerialNumberText(16)), "1000");
  // 0x1000 is 4096; the base argument selects hex or decimal, and a base such as 8 gives null.
  EXPECT_EQ(text(ias.getSerialNumberText(10)), "4096");
  EXPECT_EQ(ias.getSerialNumberText(8), nullptr);

  // Any other tag goes to the issuer-and-serial decoder.
  const std::string named = "30 14 30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 62 63 02 02 10 00";
  // The third input is the second with its leading 30 replaced by 31. The content is intact, so
  // the wrong outer tag alone has to cause the refusal.
  for (const std::string& in : {std::string("80 02 AB CD"), named, "31" + named.substr(2)}) {
    SCOPED_TRACE(in);
    auto d = decoded<SignerIdentifier>(testutil::unhex(in));
    if (in.rfind("31", 0) == 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(hex(encoded(*d)), hex(testutil::unhex(in)));
    }
  }
}

TEST(SignerRecords, VersionsAndAMissingSignature) {
  // The defaults differ by class: 1 for the CMS signer unless the constructor is told otherwise,
  // and 0 for the PKCS#7 one until a version is set.
  EXPECT_EQ(SignerInfo().getVersion(), 1u);
  EXPECT_EQ(SignerInfo(3).getVersion(), 3u);
  EXPECT_EQ(PKCS7SignerInfo().getVersion(), 0u);

  SignerInfo s(3);
  const uint8_t key[] = {0x01};
  SignerIdentifier sid;
  sid.setSubjectKeyIdentifier(key, 1);
  s.setSid(&sid);
  s.setDigestAlgorithm("2.16.840.1.101.3.4.2.1");
  s.setSignatureAlgorithm("1.2.840.113549.1.1.1");
  // No signature: 05 00 in its place, counted in the size.
  const std::string noSignature =
      "30 26 02 01 03 80 01 01 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 "
      "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 05 00";
  // 26 is 38 bytes of content: 3 for the version, 3 for the key identifier, 15 for each algorithm
  // with its NULL, and 2 for the 05 00 standing in for the signature. Absent signed attributes
  // leave no trace.
  EXPECT_EQ(hex(encoded(s)), hex(testutil::unhex(noSignature)));
  auto back = decoded<SignerInfo>(testutil::unhex(noSignature));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getVersion(), 3u);
  // The NULL in place of the signature is accepted on reading and gives length 0, and encoding
  // writes it again, so an unsigned record survives the round trip.
  EXPECT_EQ(back->getSignatureLength(), 0u);
  EXPECT_EQ(hex(encoded(*back)), hex(testutil::unhex(noSignature)));

  // Any version of up to 4 bytes is kept and written in its fewest bytes.
  s.setVersion(0x12345678);
  auto big = decoded<SignerInfo>(encoded(s));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getVersion(), 0x12345678u);
  const Bytes written = encoded(*big);
  // The content is now 41 bytes, still below 128, so the outer header takes 2 bytes and the
  // version element begins at index 2.
  EXPECT_EQ(hex(Bytes(written.begin() + 2, written.begin() + 8)), "02 04 12 34 56 78");
}

}  // namespace
