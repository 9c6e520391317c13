// Certificate sets, extended certificates and attribute certificates from
// the CMS corpus (testing/cms/make-corpus.sh) and hand-made bytes, judged by
// openssl (asn1parse, x509).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AttributeCertificate.h"
#include "Attributes.h"
#include "Certificate.h"
#include "CertificateSet.h"
#include "CmsTestUtil.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "GeneralName.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "RoundTrip.h"
#include "TBSCertificate.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::hex;
using cmstest::path;
using cmstest::sh;
using cmstest::taken;
using cmstest::text;

namespace {

// Returns null both when decode fails and when bytes are left over after the value, so a test for
// nullptr also covers trailing data.
template <typename T>
std::unique_ptr<T> decoded(const Bytes& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto v = std::make_unique<T>();
  if (!v->decode(&b) || b.getPosition() != b.getLength()) return nullptr;
  return v;
}

// The same rule as decoded(), for a value whose first byte is the given tag in place of its own;
// another tag in the data has to fail.
template <typename T>
std::unique_ptr<T> decodedTagged(uint8_t tag, const Bytes& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto v = std::make_unique<T>();
  if (!v->decodeTagged(tag, &b) || b.getPosition() != b.getLength()) return nullptr;
  return v;
}

// Besides returning the bytes, it compares getEncodedSize with the length really written, so each
// test that encodes through it also checks the size calculation.
template <typename T>
Bytes encoded(const T& v) {
  Buffer b;
  v.encode(&b);
  EXPECT_EQ(v.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

// getEncodedSize is not told the tag: the implicit tag takes the place of a one-byte tag, so the
// tagged form must be as long as the plain one.
template <typename T>
Bytes encodedTagged(uint8_t tag, const T& v) {
  Buffer b;
  v.encodeTagged(tag, &b);
  EXPECT_EQ(v.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

// Changes the first byte only, which is what IMPLICIT tagging does to a one-byte tag: length and
// content stay. at() throws on empty input.
Bytes retagged(Bytes der, uint8_t tag) {
  der.at(0) = tag;
  return der;
}

// The certificates [0] of a ContentInfo { signedData } as in the file.
Bytes certificatesOf(const std::string& name) {
  const std::string file = path(name);
  // Depth 0 is ContentInfo, 1 its [0], 2 SignedData and 3 the members of SignedData. The first [0]
  // found there is returned with its header; without one the result is empty, which the callers
  // assert against.
  for (const auto& l : certtest::asn1parse(file))
    if (l.depth == 3 && l.what == "cont [ 0 ]") return certtest::slice(bytes(name), l);
  return {};
}

// The PEM files the corpus script lists for a signed file.
std::vector<std::string> listedCertificates(const std::string& name) {
  std::vector<std::string> out;
  // Cuts the four characters of the extension and adds the new one: keyid.p7m leads to
  // keyid.certs.
  const std::string list =
      orvo::testing::readFile(path(name.substr(0, name.size() - 4) + ".certs"));
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    // A last line without a newline still counts; empty lines are skipped by the next test, so a
    // newline at the end adds no entry.
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(path(list.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Decodes the same bytes as a CMS set and as a PKCS#7 list, compares each item with the listed PEM
// file at the same index, then writes both back. A reordered, missing or extra certificate fails
// it.
TEST(CertificateSetCorpus, EverySetHoldsTheCertificatesPutInInOrder) {
  for (const char* name : {"cades-sha256.p7m", "cades-sha512.p7m", "cades-sha1.p7m", "keyid.p7m",
                           "two-signers.p7m", "receipt.p7m", "pkcs7.p7m", "pss.p7m", "reversed.p7m",
                           "long-form.p7m", "countersigned.p7m"}) {
    SCOPED_TRACE(name);
    const Bytes der = certificatesOf(name);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(der[0], 0xA0);
    const auto listed = listedCertificates(name);
    ASSERT_FALSE(listed.empty());

    auto cms = decodedTagged<CertificateSet>(0xA0, der);
    ASSERT_NE(cms, nullptr);
    auto pkcs7 = decodedTagged<ExtendedCertificatesAndCertificates>(0xA0, der);
    ASSERT_NE(pkcs7, nullptr);
    ASSERT_EQ(cms->getCount(), static_cast<int32_t>(listed.size()));
    ASSERT_EQ(pkcs7->getCount(), static_cast<int32_t>(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(listed[i]);
      const Bytes expected = cmstest::certificateDer(listed[i]);
      const CertificateChoices* choice = cms->getRef(static_cast<int32_t>(i));
      ASSERT_NE(choice->getCertificateRef(), nullptr);
      EXPECT_EQ(hex(encoded(*choice->getCertificateRef())), hex(expected));
      // getCertificate hands over an object the caller must delete, hence the unique_ptr, while
      // getCertificateRef above only lends the one inside the set.
      std::unique_ptr<Certificate> viaPkcs7(
          pkcs7->getRef(static_cast<int32_t>(i))->getCertificate());
      ASSERT_NE(viaPkcs7, nullptr);
      EXPECT_EQ(hex(encoded(*viaPkcs7)), hex(expected));
    }
    // The bytes can only match when the encoder keeps the order it read, without sorting the
    // elements.
    EXPECT_EQ(hex(encodedTagged(0xA0, *cms)), hex(der));
    EXPECT_EQ(hex(encodedTagged(0xA0, *pkcs7)), hex(der));
  }
}

// One certificate that can't be decoded makes the whole set fail; it is not skipped, so a caller
// never gets a set with an item silently missing.
TEST(CertificateSetCorpus, AnEcCertificateFailsTheSetCleanly) {
  const Bytes der = certificatesOf("ec-cert.p7m");
  ASSERT_FALSE(der.empty());
  // openssl reads it: the refusal is the AlgorithmIdentifier rule.
  ASSERT_NE(sh("openssl x509 -in '" + path("ec.pem") + "' -noout -text | grep 'id-ecPublicKey'"),
            "");
  EXPECT_EQ(decodedTagged<CertificateSet>(0xA0, der), nullptr);
  EXPECT_EQ(decodedTagged<ExtendedCertificatesAndCertificates>(0xA0, der), nullptr);
  // The RSA certificate beside it alone decodes.
  EXPECT_NE(decoded<Certificate>(cmstest::certificateDer(path("pki/ds0.pem"))), nullptr);
}

TEST(CertificateSetCorpus, FiveAlternativesInBothLengthForms) {
  const Bytes definite = bytes("certset-definite.der");
  const Bytes other = bytes("other-cert.der");
  // Child 0 is the format OID and child 1 the value, as a whole element with its header.
  // getOtherCert is compared with exactly these bytes below.
  const Bytes otherValue = cmstest::childrenOf(other).at(1);
  // What each index should encode to. The first is a plain certificate, the next three have their
  // SEQUENCE tag replaced by [0], [1] and [2], and the last file already carries its own tag.
  const Bytes items[] = {cmstest::certificateDer(path("pki/ds0.pem")),
                         retagged(bytes("ext-cert.der"), 0xA0), retagged(bytes("ac-v1.der"), 0xA1),
                         retagged(bytes("ac-v2.der"), 0xA2), other};
  for (const char* name : {"certset-definite.der", "certset-indefinite.der"}) {
    SCOPED_TRACE(name);
    const Bytes der = bytes(name);
    auto set = decodedTagged<CertificateSet>(0xA0, der);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->getCount(), 5);
    for (int32_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const CertificateChoices* c = set->getRef(i);
      // The order matches items, so k == i says that item i holds its own alternative and that the
      // other four pointers are null.
      const bool held[] = {
          c->getCertificateRef() != nullptr, c->getExtendedCertificateRef() != nullptr,
          c->getAttributeCertificateV1Ref() != nullptr, c->getAttributeCertificateRef() != nullptr,
          c->getOtherCertificateRef() != nullptr};
      for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(held[k], k == i);
      EXPECT_EQ(hex(encoded(*c)), hex(items[i]));
    }
    const OtherCertificateFormat* o = set->getRef(4)->getOtherCertificateRef();
    EXPECT_EQ(text(o->getOtherCertFormat()), "1.3.6.1.4.1.55555.3");
    EXPECT_EQ(hex(Bytes(o->getOtherCert(), o->getOtherCert() + o->getOtherCertLength())),
              hex(otherValue));
    // Written back in the definite form.
    EXPECT_EQ(hex(encodedTagged(0xA0, *set)), hex(definite));
    // The clone is compared through its encoding, so each of the five alternatives has to be
    // copied in full.
    std::unique_ptr<CertificateSet> copy(set->clone());
    EXPECT_EQ(hex(encodedTagged(0xA0, *copy)), hex(definite));
    // The PKCS#7 list has no [1] alternative: that item is no certificate.
    EXPECT_EQ(decodedTagged<ExtendedCertificatesAndCertificates>(0xA0, der), nullptr);
  }
}

// ---- attribute and extended certificates against asn1parse ---------------

// asn1parse's text for an OID ("OBJECT            :emailAddress").
std::string objectLine(const ObjectIdentifier* oid) {
  // The OID is written to a scratch file and read by openssl too, so both sides of a comparison
  // use the same naming, whether openssl prints a name or a dotted number.
  Buffer b;
  b.writeObjectIdentifier(oid);
  const std::string file = cmstest::scratchFile("oid.der", testutil::content(b));
  const auto lines = certtest::asn1parse(file);
  return lines.empty() ? "" : lines[0].what;
}

// Keeps lines of one depth whose text starts with kind, from a byte offset on. An empty kind
// matches each line of that depth, because rfind("", 0) is 0.
std::vector<std::string> linesOf(const std::string& file, int depth, const std::string& kind,
                                 size_t from = 0) {
  std::vector<std::string> out;
  for (const auto& l : certtest::asn1parse(file))
    if (l.depth == depth && l.offset >= from && l.what.rfind(kind, 0) == 0) out.push_back(l.what);
  return out;
}

// Returns the text after the first colon. Without a colon, find gives npos, npos + 1 wraps to 0,
// and the whole line comes back.
std::string valueOf(const std::string& line) { return line.substr(line.find(':') + 1); }

// The subject of the corpus root, the issuer of every certificate here.
std::unique_ptr<Name> rootName() {
  auto root = decoded<Certificate>(cmstest::certificateDer(path("pki/root.pem")));
  return std::unique_ptr<Name>(root->getTBSCertificateRef()->getSubject());
}

// Looks at the first name only. 0xA4 is the context tag [4] of a directoryName; null names or a
// first name of another kind give null, which callers can assert on.
const Name* directoryName(const GeneralNames* names) {
  const GeneralName* first = names ? names->getRef(0) : nullptr;
  return first && first->getTag() == 0xA4 ? first->getDirectoryNameRef() : nullptr;
}

// Encodes the value and then a clone of it, so a member that clone() forgets shows up as a
// difference in the bytes.
template <typename T>
void expectRoundTrip(const T& v, const Bytes& der) {
  EXPECT_EQ(hex(encoded(v)), hex(der));
  std::unique_ptr<T> copy(v.clone());
  EXPECT_EQ(hex(encoded(*copy)), hex(der));
}

// Reads each field twice, through the getters and from asn1parse's dump of the same file, so the
// expected values come from openssl and not from this library.
TEST(AttributeCertificateCorpus, VersionTwoAgreesWithAsn1parse) {
  const std::string file = path("ac-v2.der");
  const Bytes der = bytes("ac-v2.der");
  auto ac = decoded<AttributeCertificate>(der);
  ASSERT_NE(ac, nullptr);
  expectRoundTrip(*ac, der);
  const AttributeCertificateInfo* info = ac->getAcinfoRef();
  const auto root = rootName();

  // The outer SEQUENCE is depth 0, the signed body depth 1 and its members depth 2. The serial
  // inside the holder lies deeper and is not picked up.
  const auto integers = linesOf(file, 2, "INTEGER");  // version, serial
  ASSERT_EQ(integers.size(), 2u);
  EXPECT_EQ(valueOf(integers[0]), "01");
  // The version field counts from zero: version 2 is stored as INTEGER 1.
  EXPECT_EQ(info->getVersion(), 1);
  EXPECT_EQ(valueOf(integers[1]), text(info->getSerialNumberText(16)));
  // Base 16 gives text and base 8 gives null, so a caller that picks the base must be ready for a
  // null result.
  EXPECT_EQ(info->getSerialNumberText(8), nullptr);

  const AttCertIssuerSerial* base = info->getHolderRef()->getBaseCertificateIDRef();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(info->getHolderRef()->getEntityNameRef(), nullptr);
  // Inside the holder, the [0] is depth 3 and its serial depth 4, two levels below the
  // certificate's own serial.
  EXPECT_EQ(valueOf(linesOf(file, 4, "INTEGER").at(0)), text(base->getSerialRef().toText(16)));
  ASSERT_NE(directoryName(base->getIssuerRef()), nullptr);
  EXPECT_EQ(directoryName(base->getIssuerRef())->equals(root.get()), 255);
  EXPECT_EQ(info->getIssuerRef()->getV1FormRef(), nullptr);
  ASSERT_NE(directoryName(info->getIssuerRef()->getIssuerNameRef()), nullptr);
  EXPECT_EQ(directoryName(info->getIssuerRef()->getIssuerNameRef())->equals(root.get()), 255);
  // The signature member of the body is an algorithm identifier, here sha256WithRSAEncryption, and
  // not the signature value, which stands outside the body.
  EXPECT_EQ(text(info->getSignatureRef()->getAlgorithm()), "1.2.840.113549.1.1.11");

  const auto times = linesOf(file, 3, "GENERALIZEDTIME");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(valueOf(times[0]), info->getAttrCertValidityPeriodRef()->getNotBeforeTimeRef());
  EXPECT_EQ(valueOf(times[1]), info->getAttrCertValidityPeriodRef()->getNotAfterTimeRef());

  // Attribute types, then extension ids: the OBJECTs of depth 4 after the
  // holder.
  std::vector<std::string> ours;
  for (int32_t i = 0; i < info->getAttributesRef()->getCount(); ++i)
    ours.push_back(objectLine(info->getAttributesRef()->getRef(i)->getTypeRef()));
  const Extensions* exts = info->getExtensionsRef();
  ASSERT_NE(exts, nullptr);
  for (int32_t i = 0; i < exts->getCount(); ++i)
    ours.push_back(objectLine(exts->getRef(i)->getExtnIdRef()));
  // Types and extension ids share one list because both sit at depth 4, in an Attribute or
  // Extension at depth 3. The OID of the signature algorithm is at depth 3, so it does not get in.
  EXPECT_EQ(ours, linesOf(file, 4, "OBJECT", 100));
  ASSERT_EQ(exts->getCount(), 2);
  // The first extension is not critical and the second is. The second check takes a non-zero value
  // as true instead of asking for an exact one.
  EXPECT_EQ(exts->getRef(0)->isCritical(), 0);
  EXPECT_NE(exts->getRef(1)->isCritical(), 0);
  const auto octets = linesOf(file, 4, "OCTET STRING");
  ASSERT_EQ(octets.size(), 2u);
  for (int32_t i = 0; i < 2; ++i) {
    const Extension* e = exts->getRef(i);
    std::string dump =
        hex(Bytes(e->getExtnValueRef(), e->getExtnValueRef() + e->getExtnValueLength()));
    // hex() puts spaces between bytes and asn1parse's dump has none, so they are removed before
    // the two texts are compared.
    dump.erase(std::remove(dump.begin(), dump.end(), ' '), dump.end());
    EXPECT_EQ(dump, valueOf(octets[static_cast<size_t>(i)]));
  }
  EXPECT_EQ(info->getIssuerUniqueIDRef(), nullptr);
}

TEST(AttributeCertificateCorpus, VersionOneAgreesWithAsn1parse) {
  const std::string file = path("ac-v1.der");
  const Bytes der = bytes("ac-v1.der");
  auto ac = decoded<AttributeCertificateV1>(der);
  ASSERT_NE(ac, nullptr);
  expectRoundTrip(*ac, der);
  const AttributeCertificateInfoV1* info = ac->getAcinfoRef();

  // No version element: the body starts with the [1] subject.
  const auto body = linesOf(file, 2, "");
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0], "cont [ 1 ]");
  // The absent version reads as its default, 0, and the round trip above shows that it is not
  // written back as an element.
  EXPECT_EQ(info->getVersion(), 0);
  EXPECT_EQ(info->getBaseCertificateIDRef(), nullptr);
  const GeneralNames* subject = info->getSubjectNameRef();
  ASSERT_NE(subject, nullptr);
  ASSERT_EQ(subject->getCount(), 2);
  // GeneralName tags as they stand in the data: 0x81 is the primitive [1] of an e-mail address,
  // 0x86 the primitive [6] of a URI.
  EXPECT_EQ(subject->getRef(0)->getTag(), 0x81);
  EXPECT_EQ(text(subject->getRef(0)->getText()), "mario.rossi@example.it");
  EXPECT_EQ(subject->getRef(1)->getTag(), 0x86);
  EXPECT_EQ(text(subject->getRef(1)->getText()), "urn:orvo:ds0");
  EXPECT_EQ(directoryName(info->getIssuerRef())->equals(rootName().get()), 255);
  EXPECT_EQ(valueOf(linesOf(file, 2, "INTEGER").at(0)), text(info->getSerialNumberText(16)));
  const auto times = linesOf(file, 3, "GENERALIZEDTIME");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(valueOf(times[0]), info->getAttrCertValidityPeriodRef()->getNotBeforeTimeRef());
  EXPECT_EQ(valueOf(times[1]), info->getAttrCertValidityPeriodRef()->getNotAfterTimeRef());
  std::vector<std::string> types;
  for (int32_t i = 0; i < info->getAttributesRef()->getCount(); ++i)
    types.push_back(objectLine(info->getAttributesRef()->getRef(i)->getTypeRef()));
  EXPECT_EQ(types, linesOf(file, 4, "OBJECT", 150));
  // issuerUniqueID: the BIT STRING of depth 2, without its unused-bits byte.
  for (const auto& l : certtest::asn1parse(file)) {
    if (l.depth != 2 || l.what != "BIT STRING") continue;
    // The slice has the header in front, so headerLength + 1 also steps over the unused-bits byte;
    // the getter returns only the bytes of the identifier.
    const Bytes bits = certtest::slice(der, l);
    EXPECT_EQ(hex(taken(info->getIssuerUniqueID(), info->getIssuerUniqueIDLength())),
              hex(Bytes(bits.begin() + static_cast<long>(l.headerLength) + 1, bits.end())));
  }
  // Stands outside the loop on purpose: if asn1parse listed no BIT STRING at depth 2, the
  // comparison above would not run, but this still demands three bytes.
  EXPECT_EQ(info->getIssuerUniqueIDLength(), 3u);
  EXPECT_EQ(info->getExtensionsRef(), nullptr);
}

TEST(AttributeCertificateCorpus, ExtendedCertificateAgreesWithAsn1parse) {
  const std::string file = path("ext-cert.der");
  const Bytes der = bytes("ext-cert.der");
  auto ext = decoded<ExtendedCertificate>(der);
  ASSERT_NE(ext, nullptr);
  expectRoundTrip(*ext, der);
  const ExtendedCertificateInfo* info = ext->getExtendedCertificateInfoRef();
  EXPECT_EQ(valueOf(linesOf(file, 2, "INTEGER").at(0)), "00");
  EXPECT_EQ(info->getVersion(), 0u);
  // The certificate inside must come out byte for byte, as its own signature covers its exact
  // encoding.
  EXPECT_EQ(hex(encoded(*info->getCertificateRef())),
            hex(cmstest::certificateDer(path("pki/ds0.pem"))));
  ASSERT_EQ(info->getAttributesRef()->getCount(), 1);
  // The embedded certificate has an OBJECT at depth 4 as well, that of its own signature
  // algorithm. Starting at offset 900 passes over it, so the first hit is the attribute's type.
  EXPECT_EQ(objectLine(info->getAttributesRef()->getRef(0)->getTypeRef()),
            linesOf(file, 4, "OBJECT", 900).at(0));
  EXPECT_EQ(text(ext->getSignatureAlgorithmRef()->getAlgorithm()), "1.2.840.113549.1.1.11");
  EXPECT_EQ(ext->getSignatureRef()->getLength(), 256u);
  // Under [0] in a set, and in the PKCS#7 choice.
  auto tagged = decodedTagged<ExtendedCertificate>(0xA0, retagged(der, 0xA0));
  ASSERT_NE(tagged, nullptr);
  // The data starts with A0 while A1 is asked for: decodeTagged has to compare the tag and not
  // just step over it.
  EXPECT_EQ(decodedTagged<ExtendedCertificate>(0xA1, retagged(der, 0xA0)), nullptr);
  // The choice goes by the first byte: A0 gives the extended certificate, 30 the plain one, and
  // the pointer for the other alternative stays null.
  auto choice = decoded<ExtendedCertificateOrCertificate>(retagged(der, 0xA0));
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->getCertificateRef(), nullptr);
  EXPECT_NE(choice->getExtendedCertificateRef(), nullptr);
  auto plain =
      decoded<ExtendedCertificateOrCertificate>(cmstest::certificateDer(path("pki/ds0.pem")));
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain->getCertificateRef(), nullptr);
}

// ---- hand-made records ----------------------------------------------------

TEST(AttributeCertificateRecords, HandMadeRoundTripsAndRefusals) {
  using rectest::plain;
  // An AlgorithmIdentifier with the SHA-256 OID and no parameters: 2 header bytes and 11 of
  // content, 13 in all.
  const std::string sha256 = "30 0B 06 09 60 86 48 01 65 03 04 02 01";
  const std::string names = "30 04 82 02 61 62";  // GeneralNames { dNSName "ab" }
  // The members of an ObjectDigestInfo without a SEQUENCE around them: 3 + 13 + 5 = 21 bytes. This
  // is why the implicit [1] and [2] forms below read A1 15 and A2 15.
  const std::string odi = "0A 01 01 " + sha256 + " 03 03 00 AA BB";
  // Holder: nothing, [1] alone, [0] IMPLICIT IssuerSerial, [2]; a [0]
  // holding a SEQUENCE around the IssuerSerial, members repeated or out of
  // order, and an element after them fail.
  EXPECT_TRUE(plain<Holder>("30 00"));
  EXPECT_TRUE(plain<Holder>("30 06 A1 04 82 02 61 62"));
  EXPECT_TRUE(plain<Holder>("30 0B A0 09 " + names + " 02 01 05"));
  EXPECT_TRUE(plain<Holder>("30 17 A2 15 " + odi));
  // Here 30 09 stands inside the [0], as EXPLICIT tagging would give. The Holder form is IMPLICIT,
  // so the names must follow the [0] header directly.
  EXPECT_FALSE(plain<Holder>("30 0D A0 0B 30 09 " + names + " 02 01 05"));
  EXPECT_FALSE(plain<Holder>("30 0D A0 09 " + names + " 02 01 05 05 00"));
  EXPECT_FALSE(plain<Holder>("30 0C A1 04 82 02 61 62 A1 04 82 02 61 62"));
  // Both members are valid alone, but [2] comes before [1]; the order of the SEQUENCE is part of
  // the format.
  EXPECT_FALSE(plain<Holder>("30 1D A2 15 " + odi + " A1 04 82 02 61 62"));
  // AttCertIssuer: v1Form, empty v2Form, v2Form with all members.
  EXPECT_TRUE(plain<AttCertIssuer>(names));
  // All three members of the v2Form are optional, so an empty [0] is a value of its own and must
  // survive the round trip.
  EXPECT_TRUE(plain<AttCertIssuer>("A0 00"));
  EXPECT_TRUE(
      plain<AttCertIssuer>("A0 29 " + names + " A0 0A 30 04 82 02 61 62 02 02 10 00 A1 15 " + odi));
  // The digest info in [1] has a NULL where the algorithm should be, and that failure has to reach
  // the outer decode. The next two have an element after the names and a tag that is no
  // alternative.
  EXPECT_FALSE(plain<AttCertIssuer>("A0 07 A1 05 0A 01 01 05 00"));
  EXPECT_FALSE(plain<AttCertIssuer>("A0 08 " + names + " 05 00"));
  EXPECT_FALSE(plain<AttCertIssuer>("A1 06 " + names));
  // AttCertIssuerSerial with an issuerUID; one with unused bits, a trailing
  // INTEGER or a redundant 00 in the serial fails.
  EXPECT_TRUE(plain<AttCertIssuerSerial>("30 0E " + names + " 02 01 05 03 03 00 AB CD"));
  // The four unused bits are zero, so the BIT STRING itself is well formed. It is refused because
  // the identifier is kept as whole bytes, with no place for a bit count.
  EXPECT_FALSE(plain<AttCertIssuerSerial>("30 0E " + names + " 02 01 05 03 03 04 AB C0"));
  EXPECT_FALSE(plain<AttCertIssuerSerial>("30 0D " + names + " 02 01 05 02 02 01 05"));
  EXPECT_FALSE(plain<AttCertIssuerSerial>("30 0A " + names + " 02 02 00 05"));
  // ObjectDigestInfo: other type id; an empty ENUMERATED reads as 0 and is
  // written with one byte; unused bits in the digest or a two-byte
  // ENUMERATED fail.
  EXPECT_TRUE(
      plain<ObjectDigestInfo>("30 1A 0A 01 02 06 03 2A 03 04 " + sha256 + " 03 03 00 AA BB"));
  // The second text is the expected output: 0A 00 becomes 0A 01 00, so the SEQUENCE grows from
  // 0x14 to 0x15 bytes.
  EXPECT_TRUE(plain<ObjectDigestInfo>("30 14 0A 00 " + sha256 + " 03 03 00 AA BB",
                                      "30 15 0A 01 00 " + sha256 + " 03 03 00 AA BB"));
  EXPECT_FALSE(plain<ObjectDigestInfo>("30 15 0A 01 00 " + sha256 + " 03 03 01 AA BA"));
  EXPECT_FALSE(plain<ObjectDigestInfo>("30 15 0A 02 00 01 " + sha256 + " 03 02 00 AA"));
  // Validity period.
  const std::string nb = "18 0F 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A";
  EXPECT_TRUE(plain<AttCertValidityPeriod>("30 22 " + nb + " " + nb));
  EXPECT_FALSE(plain<AttCertValidityPeriod>("30 24 " + nb + " " + nb + " 05 00"));
  // The second time has the same text under tag 17, UTCTime, so the tag alone causes the refusal.
  EXPECT_FALSE(plain<AttCertValidityPeriod>("30 22 " + nb +
                                            " 17 0F 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A"));
  // Other formats keep their value; only the OID is fine too.
  EXPECT_TRUE(plain<OtherRevocationInfoFormat>("30 05 06 03 2A 03 04"));
  // Two elements follow the OID, a SEQUENCE and an INTEGER. The rest is kept as raw bytes, so it
  // need not be a single element.
  EXPECT_TRUE(plain<OtherCertificateFormat>("30 0C 06 03 2A 03 04 30 02 05 00 02 01 07"));
  EXPECT_TRUE(rectest::tagged<OtherRevocationInfoFormat>(0xA1, "A1 07 06 03 2A 03 04 05 00"));
  // A 00 before the OID is not skipped: it would vanish when written again.
  EXPECT_FALSE(plain<OtherRevocationInfoFormat>("30 06 00 06 03 2A 03 04"));
  EXPECT_FALSE(rectest::tagged<OtherRevocationInfoFormat>(0xA1, "A1 08 00 06 03 2A 03 04 05 00"));
  OtherRevocationInfoFormat revInfo;
  // Built through the setter with no value at all: only the OID is written. The first two numbers
  // share a byte, 1 * 40 + 2 = 0x2A.
  revInfo.setOtherRevInfoFormat("1.2.3.4");
  EXPECT_EQ(hex(encoded(revInfo)), "30 05 06 03 2A 03 04");
}

// A version 1 body with another subject, version or tail.
TEST(AttributeCertificateRecords, VersionOneBodyForms) {
  const Bytes body = bytes("ac-v1.body");
  const auto members =
      cmstest::childrenOf(body);  // subject, issuer, alg, serial, validity, attrs, uid
  ASSERT_EQ(members.size(), 7u);
  // Puts a new SEQUENCE header around the given parts, so the outer length is right in each
  // variant and a refusal comes from the changed member.
  auto withMembers = [&](std::vector<Bytes> parts) {
    return cmstest::wrap(0x30, cmstest::concat(parts));
  };
  // In this structure the [0] wraps a complete SEQUENCE, unlike the [0] of Holder, whose content
  // stands directly under the tag.
  const Bytes base =
      cmstest::wrap(0xA0, cmstest::wrap(0x30, testutil::unhex("30 04 82 02 61 62 02 01 05")));
  // [0] baseCertificateID subject.
  auto withBase = decoded<AttributeCertificateInfoV1>(
      withMembers({base, members[1], members[2], members[3], members[4], members[5]}));
  ASSERT_NE(withBase, nullptr);
  EXPECT_NE(withBase->getBaseCertificateIDRef(), nullptr);
  EXPECT_EQ(withBase->getSubjectNameRef(), nullptr);
  // members[6] was left out above, so this shows that the identifier is optional and reads as
  // null.
  EXPECT_EQ(withBase->getIssuerUniqueIDRef(), nullptr);
  // An explicit version 1 is written back; an explicit 0 is left out.
  for (const char* version : {"02 01 01", "02 01 00"}) {
    SCOPED_TRACE(version);
    std::vector<Bytes> parts = members;
    parts.insert(parts.begin(), testutil::unhex(version));
    auto v = decoded<AttributeCertificateInfoV1>(withMembers(parts));
    ASSERT_NE(v, nullptr);
    // With 02 01 01 the input must come back whole. With 02 01 00 the result is the original body,
    // one INTEGER shorter, because a default value is not encoded.
    EXPECT_EQ(hex(encoded(*v)),
              hex(std::string(version) == "02 01 01" ? withMembers(parts) : body));
  }
  // An element where issuerUniqueID or extensions would stand.
  std::vector<Bytes> trailing = members;
  trailing.push_back(testutil::unhex("02 01 05"));
  EXPECT_EQ(decoded<AttributeCertificateInfoV1>(withMembers(trailing)), nullptr);
  // The subject's [1] must hold exactly the names.
  Bytes loose = members[0];
  loose.insert(loose.end(), {0x05, 0x00});
  // The appended NULL adds 2 to the length in the second byte. That works while the length has the
  // one-byte form: the two names take 24 and 14 bytes, far below 128. The names still decode, so
  // only the check for leftovers can refuse it.
  loose[1] = static_cast<uint8_t>(loose[1] + 2);
  std::vector<Bytes> looseParts = members;
  looseParts[0] = loose;
  EXPECT_EQ(decoded<AttributeCertificateInfoV1>(withMembers(looseParts)), nullptr);
}

TEST(CertificateChoicesRecords, TagsAndAlternatives) {
  const Bytes ds0 = cmstest::certificateDer(path("pki/ds0.pem"));
  EXPECT_NE(decoded<CertificateChoices>(ds0), nullptr);
  // The content is a valid certificate in each case; 0x31 and 0xA4 are simply not tags of the
  // choice, which ends at [3].
  EXPECT_EQ(decoded<CertificateChoices>(retagged(ds0, 0x31)), nullptr);
  EXPECT_EQ(decoded<CertificateChoices>(retagged(ds0, 0xA4)), nullptr);
  // An empty [3] lacks the format OID, which is required; the value after it is not, as the next
  // case shows.
  EXPECT_EQ(decoded<CertificateChoices>(testutil::unhex("A3 00")), nullptr);
  auto other = decoded<CertificateChoices>(testutil::unhex("A3 05 06 03 2A 03 04"));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->getOtherCertificateRef(), nullptr);

  // A choice with nothing set writes no bytes and reports size 0, so encoding it is harmless but
  // leaves no trace in the output.
  CertificateChoices empty;
  Buffer b;
  empty.encode(&b);
  EXPECT_EQ(b.getLength(), 0u);
  EXPECT_EQ(empty.getEncodedSize(&b), 0u);
  ExtendedCertificateOrCertificate none;
  EXPECT_EQ(none.getEncodedSize(&b), 0u);

  // The certificate is written before any other alternative held.
  auto cert = decoded<Certificate>(ds0);
  auto ac = decoded<AttributeCertificate>(bytes("ac-v2.der"));
  CertificateChoices both;
  both.setAttributeCertificate(ac.get());
  EXPECT_EQ(hex(encoded(both)), hex(retagged(bytes("ac-v2.der"), 0xA2)));
  // Setting one alternative does not clear another: the encoding switches from the attribute
  // certificate to the certificate while the first pointer stays set. Code that reuses a choice
  // must not expect a setter to reset it.
  both.setCertificate(cert.get());
  EXPECT_EQ(hex(encoded(both)), hex(ds0));
  EXPECT_NE(both.getAttributeCertificateRef(), nullptr);

  // Empty sets in every form.
  EXPECT_NE(decoded<CertificateSet>(testutil::unhex("31 00")), nullptr);
  EXPECT_NE(decodedTagged<CertificateSet>(0xA0, testutil::unhex("A0 00")), nullptr);
  // Length 80 is the indefinite form, closed by two zero bytes. The next input has only one of
  // them and must fail as cut short, not pass as an empty set.
  EXPECT_NE(decodedTagged<CertificateSet>(0xA0, testutil::unhex("A0 80 00 00")), nullptr);
  EXPECT_EQ(decodedTagged<CertificateSet>(0xA0, testutil::unhex("A0 80 00")), nullptr);
  EXPECT_EQ(decodedTagged<CertificateSet>(0xA1, testutil::unhex("A0 00")), nullptr);
}

}  // namespace
