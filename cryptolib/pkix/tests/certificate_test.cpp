// Certificates of the corpus and of the ca-certificates package against
// openssl: what decodes, byte-exact re-encoding, fields, extensions and
// extension values, the description, and the signed attributes of a CAdES
// envelope.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AttributeValues.h"
#include "Attributes.h"
#include "CertTestUtil.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "Key.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "TimeValue.h"

using certtest::Bytes;
using certtest::corpus;
using certtest::corpusDer;
using certtest::decodeCertificate;
using certtest::encodeCertificate;
using certtest::sh;
using testutil::HeapText;
using testutil::hex;

namespace {

// Copies the characters into a std::string, so assertions compare contents instead of pointers and
// the result stays usable after the temporary HeapText is gone.
std::string text(char* s) { return HeapText(s).str(); }

// Certificates of the corpus and whether our codec takes them.
const std::vector<std::pair<std::string, bool>>& corpusTable() {
  // Built on the first call and shared by reference afterwards, so callers can iterate it without
  // a copy. The flag is checked in both directions: a file marked false that decodes fails the
  // test just as one marked true that does not. hb-zero.der is marked true although openssl yields
  // nothing for it, so tests that ask openssl for an answer leave it out.
  static const std::vector<std::pair<std::string, bool>> t = {
      {"root.der", true},
      {"inter.der", true},
      {"other.der", true},
      {"san.der", true},
      {"aki.der", true},
      {"bc-ca.der", true},
      {"bc-pathlen.der", true},
      {"bc-leaf.der", true},
      {"eku.der", true},
      {"aia.der", true},
      {"sha1.der", true},
      {"sha256.der", true},
      {"sha384.der", true},
      {"sha512.der", true},
      {"chain-leaf.der", true},
      {"hb-v1.der", true},
      {"hb-v0.der", true},
      {"hb-uids.der", true},
      {"hb-othername.der", true},
      {"hb-x400.der", true},
      {"hb-negpathlen.der", true},
      {"hb-nonminimal.der", true},
      {"hb-zero.der", true},
      // Refused: keys outside the key table, an element after the extensions.
      {"ec.der", false},
      {"pss.der", false},
      {"ed25519.der", false},
      {"hb-after-ext.der", false},
  };
  return t;
}

// The whole certificate written from its members, not from the received
// body bytes.
Bytes reencodedFromMembers(const Certificate& c) {
  // The three members go into a scratch buffer first because the outer SEQUENCE header needs their
  // total length before it can be written. encodeCertificate gives back the input even where this
  // function does not, so comparing the two shows whether the decoded members alone hold enough to
  // rebuild the certificate.
  Buffer parts;
  c.getTBSCertificateRef()->encode(&parts);
  c.getSignatureAlgorithmRef()->encode(&parts);
  c.getSignatureRef()->encode(&parts);
  Buffer whole;
  whole.writeSequenceHeader(parts.getLength());
  whole.putBytes(parts.getData(), parts.getLength());
  return testutil::content(whole);
}

// Lower-case hex without blanks, as od prints it.
std::string plainHex(const Bytes& b) {
  // The high half of the byte gives the first digit and the low half the second: 0xA7 gives d[10]
  // and d[7], "a7". testutil::hex puts blanks between bytes, so its text cannot be compared with
  // the output of od after tr has removed the blanks.
  static const char* d = "0123456789abcdef";
  std::string h;
  for (uint8_t v : b) h += d[v >> 4], h += d[v & 15];
  return h;
}

// Takes each corpus file through two encoders, the certificate's own and the one from its members,
// and compares both with the input and with openssl's output. Refused files stop after the decode
// check.
TEST(CertificateCorpus, DecodesAndReencodesToOpensslsBytes) {
  for (const auto& [name, decodes] : corpusTable()) {
    SCOPED_TRACE(name);
    const Bytes der = corpusDer(name);
    ASSERT_FALSE(der.empty());
    auto cert = decodeCertificate(der);
    ASSERT_EQ(cert != nullptr, decodes);
    if (!cert) continue;
    EXPECT_EQ(hex(encodeCertificate(*cert)), hex(der));
    // The clone must encode the same bytes without help from the original, which shows that
    // copying carries over whatever the encoder needs.
    std::unique_ptr<Certificate> copy(cert->clone());
    EXPECT_EQ(hex(encodeCertificate(*copy)), hex(der));
    // openssl's own DER of the certificate, where openssl reads it.
    const std::string theirs = sh("openssl x509 -inform DER -in '" + corpus(name) +
                                  "' -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    if (name == "hb-zero.der") {
      // A 00 before a body element: read, but the members re-encode without it.
      EXPECT_EQ(theirs, "");
      EXPECT_NE(hex(reencodedFromMembers(*cert)), hex(der));
      continue;
    }
    EXPECT_EQ(theirs, plainHex(der));
    EXPECT_EQ(hex(reencodedFromMembers(*cert)), hex(der));
  }
}

// Uses the installed CA certificates as input nobody tuned for this codec. The rsa flag found for
// each file decides the expected outcome, so a certificate with another kind of key must be
// refused, not merely skipped.
TEST(CertificateCorpus, SystemRsaCertificatesRoundTripOthersAreRefused) {
  const auto& all = certtest::systemCertificates();
  // The lower bound keeps the test from passing with nothing to check when the package is absent
  // or its files are not found; the count of RSA certificates at the end does the same for the
  // round trips.
  ASSERT_GT(all.size(), 100u);
  size_t rsa = 0;
  for (const auto& sc : all) {
    SCOPED_TRACE(sc.path);
    auto cert = decodeCertificate(sc.der);
    ASSERT_EQ(cert != nullptr, sc.rsa);
    if (!cert) continue;
    ++rsa;
    EXPECT_EQ(hex(encodeCertificate(*cert)), hex(sc.der));
    EXPECT_EQ(hex(reencodedFromMembers(*cert)), hex(sc.der));
  }
  EXPECT_GT(rsa, 80u);
}

TEST(CertificateCorpus, TruncatedOrPaddedCertificatesAreRefused) {
  const Bytes der = corpusDer("san.der");
  // The cuts cover a missing last byte, a body broken in the middle, the outer header alone (tag,
  // 0x82 and two length octets make four bytes) and the tag alone.
  for (size_t cut : {der.size() - 1, der.size() / 2, size_t{4}, size_t{1}}) {
    SCOPED_TRACE(cut);
    Bytes part(der.begin(), der.begin() + static_cast<long>(cut));
    EXPECT_EQ(decodeCertificate(part), nullptr);
  }
  // Outer length one byte longer, with a trailing byte inside.
  Bytes longer = der;
  // The patch below writes to bytes 2 and 3, which are the length only when the header has the
  // form 30 82 hi lo.
  ASSERT_EQ(longer[1], 0x82);
  // Both octets are joined before adding one so that a carry is kept: 03 FF becomes 0x03FF + 1 =
  // 0x0400 and is written back as 04 00.
  const unsigned n = (longer[2] << 8 | longer[3]) + 1;
  longer[2] = static_cast<uint8_t>(n >> 8);
  longer[3] = static_cast<uint8_t>(n);
  // With the length raised to match, the outer element is complete again. The refusal therefore
  // has to come from the extra byte after the signature, not from a length that disagrees with the
  // input.
  longer.push_back(0x05);
  EXPECT_EQ(decodeCertificate(longer), nullptr);
}

// ---------------------------------------------------------------- fields

// Texts of one certificate as openssl prints them.
struct OpensslFields {
  // These keep openssl's labels, as in "serial=01" or "notBefore=...", so the caller puts the same
  // label before its own text.
  std::string serial, notBefore, notAfter;
  // Whole DER elements with tag and length, cut from the file, so names are compared byte by byte
  // and no text formatting comes into play.
  Bytes issuer, subject;
  // Counted from one as people write it, so v3 is 3 while the encoded INTEGER is 2.
  int version = 0;
};

// Gathers the expected values from two openssl commands: x509 for the serial and dates, and
// asn1parse for the offsets at which the version and the names lie in the file.
OpensslFields opensslFields(const std::string& path) {
  OpensslFields f;
  const std::string q = "'" + path + "'";
  const std::string printed = sh("openssl x509 -inform DER -in " + q + " -noout -serial -dates");
  // The output has one line each for the serial, notBefore and notAfter, in that order. The two
  // line ends found here bound the first two texts, and the third runs to the end of the output.
  const size_t first = printed.find('\n'), second = printed.find('\n', first + 1);
  f.serial = printed.substr(0, first);
  f.notBefore = printed.substr(first + 1, second - first - 1);
  f.notAfter = printed.substr(second + 1);
  // The body's elements at depth 2, in order; the version INTEGER inside [0].
  const Bytes der = testutil::readFile(path);
  const auto lines = certtest::asn1parse(path);
  std::vector<certtest::Asn1Line> body;
  // Depth 0 is the certificate and depth 1 the body, so the body's elements are at depth 2. The
  // members of the outer signature algorithm are at depth 2 as well, but they follow the body, so
  // positions counted from the front are not disturbed.
  for (const auto& l : lines)
    if (l.depth == 2) body.push_back(l);
  size_t i = 0;
  // A version 1 body normally omits the [0] field, so this value stands unless the field is found.
  f.version = 1;
  if (!body.empty() && body[0].what == "cont [ 0 ]") {
    // The list of depth 2 lines lacks the INTEGER, which is nested one level deeper. The [0] line
    // is therefore looked up again in the full listing by its offset, and the line after it is the
    // INTEGER.
    for (size_t k = 0; k + 1 < lines.size(); ++k)
      if (lines[k].offset == body[0].offset && lines[k].depth == 2) {
        const std::string& v = lines[k + 1].what;
        // The digits after the last colon are hexadecimal and count from zero: a text ending in
        // ":02" gives 2 + 1 = 3.
        f.version = std::stoi(v.substr(v.rfind(':') + 1), nullptr, 16) + 1;
      }
    // Steps over the version field so that the positions below are counted from the serial number
    // in both layouts.
    ++i;
  }
  // serial, algorithm, issuer, validity, subject
  if (body.size() >= i + 5) {
    // Counted from the serial at i, the issuer is two further and the subject four. With a version
    // field i is 1 and they are body[3] and body[5]; without it, body[2] and body[4].
    f.issuer = certtest::slice(der, body[i + 2]);
    f.subject = certtest::slice(der, body[i + 4]);
  }
  return f;
}

// %e pads a one-digit day with a blank, as openssl does, so the fifth of March reads "Mar  5" with
// two blanks. With %d it would read "Mar 05" and the comparison would fail.
std::string gmtText(const TimeValue* t) {
  char buf[64];
  t->formatGmt(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT");
  return buf;
}

// Writes the name as DER so that it can be compared with the slice cut from the file. Differences
// in string type or attribute order then show up, which a comparison of printed names could miss.
Bytes encoded(const Name* n) {
  Buffer b;
  n->encode(&b);
  return testutil::content(b);
}

TEST(CertificateFields, MatchOpenssl) {
  for (const auto& [name, decodes] : corpusTable()) {
    // openssl gives no fields for hb-zero.der, so there is nothing to compare it with.
    if (!decodes || name == "hb-zero.der") continue;
    SCOPED_TRACE(name);
    auto cert = decodeCertificate(corpusDer(name));
    ASSERT_NE(cert, nullptr);
    const TBSCertificate* tbs = cert->getTBSCertificateRef();
    const OpensslFields f = opensslFields(corpus(name));
    // getVersion returns the encoded number, 2 for v3, hence the added one. hb-v1.der and
    // hb-v0.der both come out as 1 here, whether or not the field is written.
    EXPECT_EQ(tbs->getVersion() + 1, f.version);
    EXPECT_EQ("serial=" + text(tbs->getSerialNumberText(16)), f.serial);
    EXPECT_EQ("notBefore=" + gmtText(tbs->getValidityRef()->getNotBeforeRef()), f.notBefore);
    EXPECT_EQ("notAfter=" + gmtText(tbs->getValidityRef()->getNotAfterRef()), f.notAfter);
    EXPECT_EQ(hex(encoded(tbs->getIssuerRef())), hex(f.issuer));
    EXPECT_EQ(hex(encoded(tbs->getSubjectRef())), hex(f.subject));
  }
}

// The subject keys of the test PKI's certificates, as decoded from them,
// write the bytes openssl exports for them: the SubjectPublicKeyInfo and the
// RSAPublicKey in its BIT STRING, also through a copy of the record; a key
// in another length form stays in that form through a certificate.
TEST(CertificateFields, SubjectKeysWriteBackByteForByte) {
  const std::string dir = testutil::path("pki-keys");
  ASSERT_EQ(testutil::run("mkdir -p '" + dir + "'"), 0);
  for (const char* name : {"root", "ds0", "rsa1024", "rsa3072"}) {
    SCOPED_TRACE(name);
    const std::string pem = orvo::testing::testPki().path(std::string(name) + ".pem");
    const std::string der = dir + "/cert.der", spki = dir + "/spki.der", key = dir + "/key.der";
    // The commands build on one another: the certificate as DER, then its SubjectPublicKeyInfo,
    // then the RSAPublicKey taken from that file. They are joined by &&, so a failure in any step
    // shows as a nonzero status and old files from the previous key are not compared.
    ASSERT_EQ(
        testutil::run("openssl x509 -in '" + pem + "' -outform DER -out '" + der +
                      "' && openssl x509 -in '" + pem + "' -pubkey -noout | openssl pkey " +
                      "-pubin -outform DER -out '" + spki + "' && openssl rsa -pubin -in '" + spki +
                      "' -inform DER -RSAPublicKey_out -outform DER -out '" + key + "'"),
        0);
    auto cert = decodeCertificate(testutil::readFile(der));
    ASSERT_NE(cert, nullptr);
    const SubjectPublicKeyInfo* info = cert->getTBSCertificateRef()->getSubjectPublicKeyInfoRef();
    ASSERT_NE(info, nullptr);
    const Bytes theirs = testutil::readFile(spki);
    // The getter without Ref in its name hands over an object that the caller must delete, hence
    // the unique_ptr. The Ref getter above lends a pointer into the certificate, valid only while
    // cert lives.
    std::unique_ptr<SubjectPublicKeyInfo> copy(
        cert->getTBSCertificateRef()->getSubjectPublicKeyInfo());
    // The cast gives both list elements the same pointer type; otherwise the loop could not deduce
    // one from a const and a non-const pointer.
    for (const SubjectPublicKeyInfo* record :
         {info, static_cast<const SubjectPublicKeyInfo*>(copy.get())}) {
      Buffer out;
      record->encode(&out);
      EXPECT_EQ(hex(testutil::content(out)), hex(theirs));
      // The announced size has to match what encode writes, since an enclosing header would be
      // wrong if the two differed.
      EXPECT_EQ(record->getEncodedSize(&out), theirs.size());
    }
    ASSERT_NE(info->getKeyRef(), nullptr);
    Buffer keyBytes;
    info->getKeyRef()->encode(&keyBytes);
    EXPECT_EQ(hex(testutil::content(keyBytes)), hex(testutil::readFile(key)));
  }

  // A key whose SEQUENCE length is in four octets, put in ds0's body: the
  // certificate written from its members carries it as it is (openssl reads
  // the same key from it), and the key decoded from that certificate writes
  // it back.
  const std::string spki = dir + "/spki.der", cert = dir + "/long.der";
  ASSERT_EQ(
      testutil::run("openssl x509 -in '" + orvo::testing::testPki().path("ds0.pem") +
                    "' -pubkey -noout | openssl pkey -pubin -outform DER -out '" + spki + "'"),
      0);
  const Bytes der = testutil::readFile(spki);
  // Only with two length octets do bytes 2 and 3 hold the whole length, which the next lines move
  // into the longer form.
  ASSERT_EQ(der[1], 0x82);
  // Two zero octets go before the existing length, so its value stays the same and only its form
  // changes. For a 2048-bit key the start 30 82 01 22 becomes 30 84 00 00 01 22, two bytes longer.
  Bytes longForm = {0x30, 0x84, 0x00, 0x00};
  longForm.insert(longForm.end(), der.begin() + 2, der.end());
  SubjectPublicKeyInfo key;
  Buffer in;
  in.setData(longForm.data(), static_cast<uint32_t>(longForm.size()));
  ASSERT_TRUE(key.decode(&in));
  auto ds0 = decodeCertificate(testutil::readFile(orvo::testing::testPki().path("ds0.der")));
  ASSERT_NE(ds0, nullptr);
  // The body is taken out as a copy, changed and set back. Replacing it through setTBSCertificate
  // also makes the certificate drop its received body bytes, so the new key cannot be hidden
  // behind the old encoding.
  std::unique_ptr<TBSCertificate> body(ds0->getTBSCertificate());
  body->setSubjectPublicKeyInfo(&key);
  ds0->setTBSCertificate(body.get());
  // The signature no longer fits this body. That does not matter here, because the commands below
  // only extract the key and do not verify the certificate.
  testutil::writeFile(cert, reencodedFromMembers(*ds0));
  // openssl writes the key anew in the shortest length form, so its output is compared with der.
  // Our own decode of the same file, checked after it, must give back longForm instead.
  EXPECT_EQ(
      sh("openssl x509 -inform DER -in '" + cert +
         "' -pubkey -noout | openssl pkey -pubin -outform DER | od -An -tx1 -v | tr -d ' \n'"),
      plainHex(der));
  auto back = decodeCertificate(testutil::readFile(cert));
  ASSERT_NE(back, nullptr);
  Buffer out;
  back->getTBSCertificateRef()->getSubjectPublicKeyInfoRef()->encode(&out);
  EXPECT_EQ(hex(testutil::content(out)), hex(longForm));
}

// The extensions libcrypto reads: dotted OID and critical flag, in order.
std::vector<std::pair<std::string, bool>> opensslExtensions(const Bytes& der) {
  std::vector<std::pair<std::string, bool>> out;
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate variable
  // and not the vector's own pointer.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A certificate libcrypto cannot read gives an empty list. The caller compares counts before
  // anything else, so this shows as a mismatch when our side found extensions.
  if (!x) return out;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    // The extension belongs to x and must not be freed by itself; its OID and flag are copied out
    // before x is released.
    X509_EXTENSION* e = X509_get_ext(x, i);
    char oid[128];
    // The last argument asks for dotted numbers even when the OID has a name, which is the form
    // our getter returns.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
    out.emplace_back(oid, X509_EXTENSION_get_critical(e) != 0);
  }
  X509_free(x);
  return out;
}

// Serial number as libcrypto reads it (hex).
std::string opensslSerial(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return "";
  // The serial is borrowed from x, but the BIGNUM is newly allocated and needs its own BN_free.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // The hex text is allocated by libcrypto, so it is copied into a std::string before OPENSSL_free
  // releases it.
  char* h = BN_bn2hex(bn);
  std::string s = h;
  OPENSSL_free(h);
  BN_free(bn);
  X509_free(x);
  return s;
}

// Decodes an extension value with the record class of its OID and checks
// that it writes back the extnValue bytes. False when the OID has none here.
bool checkExtensionValue(const Extension& e) {
  // The buffer is filled with the contents of extnValue, without the OCTET STRING header around
  // them, so the record class starts at the value's own tag.
  Buffer in;
  in.setData(e.getExtnValueRef(), e.getExtnValueLength());
  Buffer out;
  bool ok = false;
  // A generic lambda, because the record classes are handled alike through decode and encode. Each
  // branch passes a freshly built record, so nothing is left in it from an earlier extension.
  auto run = [&](auto value) {
    // Decoding alone is not enough: the position must have reached the end, or bytes left after a
    // well-formed value would go unnoticed.
    ok = value.decode(&in) && in.getPosition() == in.getLength();
    if (ok) value.encode(&out);
  };
  // Subject and issuer alternative names share one syntax, a list of GeneralName, so one class
  // serves both OIDs. The two information access extensions further down share a class for the
  // same reason.
  if (e.isExtnId("2.5.29.17") || e.isExtnId("2.5.29.18"))
    run(GeneralNames());
  else if (e.isExtnId("2.5.29.35"))
    run(AuthorityKeyIdentifier());
  else if (e.isExtnId("2.5.29.19"))
    run(BasicConstraints());
  else if (e.isExtnId("1.3.6.1.5.5.7.1.1") || e.isExtnId("1.3.6.1.5.5.7.1.11"))
    run(AuthorityInfoAccessSyntax());
  else if (e.isExtnId("2.5.29.37"))
    run(ExtKeyUsageSyntax());
  else
    return false;
  // EXPECT is used because the ASSERT macros need a function that returns void. After a failed
  // decode the output stays empty, so the byte comparison reports the value as well.
  EXPECT_TRUE(ok) << text(e.getName());
  EXPECT_EQ(hex(testutil::content(out)), hex(e.getExtnValueRef(), e.getExtnValueLength()))
      << text(e.getName());
  // True means that the OID has a record class here, not that the value passed; failures have
  // already been recorded by the expectations.
  return true;
}

TEST(CertificateFields, ExtensionsInOrderAndTheirValuesWriteBack) {
  std::vector<Bytes> all;
  // hb-negpathlen.der is left out because its path length value is meant to be refused, which a
  // later test checks. hb-zero.der is left out because openssl does not read it.
  for (const auto& [name, decodes] : corpusTable())
    if (decodes && name != "hb-negpathlen.der" && name != "hb-zero.der")
      all.push_back(corpusDer(name));
  for (const auto& sc : certtest::systemCertificates())
    if (sc.rsa) all.push_back(sc.der);
  // Collects the OIDs whose values went through a record class, so the end of the test can show
  // that the important ones really occurred in the input.
  std::set<std::string> valuesChecked;
  for (const Bytes& der : all) {
    auto cert = decodeCertificate(der);
    ASSERT_NE(cert, nullptr);
    const TBSCertificate* tbs = cert->getTBSCertificateRef();
    EXPECT_EQ(text(tbs->getSerialNumberText(16)), opensslSerial(der));
    const auto theirs = opensslExtensions(der);
    const Extensions* ours = tbs->getExtensionsRef();
    // A certificate without extensions has a null list, counted here as zero. Equal counts also
    // protect the loop: with no extensions on either side it does not run, and ours is not
    // dereferenced.
    ASSERT_EQ(ours ? static_cast<size_t>(ours->getCount()) : 0u, theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const Extension* e = ours->getRef(static_cast<int32_t>(i));
      EXPECT_EQ(text(e->getExtnId()), theirs[i].first);
      EXPECT_EQ(e->isCritical() != 0, theirs[i].second);
      if (checkExtensionValue(*e)) valuesChecked.insert(text(e->getExtnId()));
    }
  }
  // Without this the value checks could pass by finding nothing to decode. Issuer alternative
  // names and subject information access are not demanded, so they are checked only where a
  // certificate carries them.
  for (const char* oid : {"2.5.29.17", "2.5.29.35", "2.5.29.19", "1.3.6.1.5.5.7.1.1", "2.5.29.37"})
    EXPECT_TRUE(valuesChecked.count(oid)) << oid;
}

// ------------------------------------------------------- extension values

// The value of the extension with that OID, decoded into T.
template <typename T>
std::unique_ptr<T> extensionValue(const std::string& certName, const char* oid) {
  // Null can mean a refused certificate, an absent extension or a refused value. A test that
  // expects null must know from elsewhere which one applies; for hb-negpathlen.der the corpus
  // table requires the certificate itself to decode. The first extension with the OID is used.
  auto cert = decodeCertificate(corpusDer(certName));
  if (!cert) return nullptr;
  const Extensions* exts = cert->getTBSCertificateRef()->getExtensionsRef();
  for (int32_t i = 0; exts && i < exts->getCount(); ++i) {
    if (!exts->isExtnId(i, oid)) continue;
    Buffer in;
    in.setData(exts->getRef(i)->getExtnValueRef(), exts->getRef(i)->getExtnValueLength());
    auto v = std::make_unique<T>();
    if (!v->decode(&in)) return nullptr;
    return v;
  }
  return nullptr;
}

// Asks openssl for one extension by its short name and reduces the printout to the bare values,
// one per line, so callers can build the same text from our records.
std::string ext(const std::string& certName, const std::string& which) {
  std::string out =
      sh("openssl x509 -inform DER -in '" + corpus(certName) + "' -noout -ext " + which);
  // Drop the title lines, keep the values without their indent.
  std::string values;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a line end is still taken; start then moves past the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    // rfind with position 0 only tests the beginning of the line. Values are indented by four
    // blanks and title lines are not, which is how the two are told apart.
    if (line.rfind("    ", 0) != 0) continue;
    values += (values.empty() ? "" : "\n") + line.substr(4);
  }
  return values;
}

// Builds the slash form openssl uses inside general names, such as "/C=IT/CN=Test". Only the three
// attribute types in the table are known, and at() throws for another one, so a new corpus name
// with a different attribute needs an entry here.
std::string nameText(const Name* n) {
  static const std::map<std::string, std::string> shortNames = {
      {"2.5.4.6", "C"}, {"2.5.4.10", "O"}, {"2.5.4.3", "CN"}};
  std::string out;
  const DistinguishedName* rdns = n->getRdnSequenceRef();
  for (int32_t i = 0; i < rdns->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdns->getRef(i);
    for (int32_t j = 0; j < rdn->getCount(); ++j) {
      const AttributeTypeAndValue* a = rdn->getAttributeRef(j);
      out += "/" + shortNames.at(text(a->getTypeText())) + "=" + text(a->getValueUtf8Text());
    }
  }
  return out;
}

// One GeneralName as openssl prints it.
std::string generalNameText(const GeneralName* g) {
  // The tag octet combines the context class 0x80, the constructed bit 0x20 and the choice number:
  // 0x82 is the primitive choice [2], and 0xA4 is the constructed choice [4], 0x80 + 0x20 + 4.
  switch (g->getTag()) {
    case 0x81: return "email:" + text(g->getRfc822Name());
    case 0x82: return "DNS:" + text(g->getDNSName());
    case 0x86: return "URI:" + text(g->getURI());
    case 0x88: return "Registered ID:" + text(g->getRegisteredID());
    case 0xA4: {
      std::unique_ptr<Name> n(g->getDirectoryName());
      return "DirName:" + nameText(n.get());
    }
    case 0xA0: {
      const AnotherName* o = g->getOtherNameRef();
      // The label printed below is only right for a principal name, so the type is checked before
      // the text is built.
      EXPECT_EQ(text(o->getTypeIdText()), AnotherName::kPrincipalName);
      return "othername: UPN::" + text(o->getValueText());
    }
    case 0x87: {
      std::unique_ptr<uint8_t[]> ip(g->getIPAddress());
      char buf[64];
      if (g->getIPAddressLength() == 4) {
        std::snprintf(buf, sizeof buf, "IP Address:%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        return buf;
      }
      std::string s = "IP Address:";
      for (int i = 0; i < 16; i += 2) {
        // Two bytes form one group, printed in upper case without leading zeros and without
        // shortening runs of zero groups: 20 01 0D B8 gives "2001:DB8", and 00 00 gives "0".
        std::snprintf(buf, sizeof buf, "%s%X", i ? ":" : "", ip[i] << 8 | ip[i + 1]);
        s += buf;
      }
      return s;
    }
    // No case above yields this text, so a kind of name without a case shows as a mismatch and
    // does not vanish from the list.
    default: return "?";
  }
}

TEST(ExtensionValuesFromCorpus, SubjectAltNameMatchesOpenssl) {
  auto san = extensionValue<GeneralNames>("san.der", "2.5.29.17");
  ASSERT_NE(san, nullptr);
  // The fixed count makes sure that a list cut short is noticed before the texts are joined and
  // compared.
  ASSERT_EQ(san->getCount(), 8);
  std::string ours;
  for (int32_t i = 0; i < san->getCount(); ++i)
    ours += (i ? ", " : "") + generalNameText(san->getRef(i));
  EXPECT_EQ(ours, ext("san.der", "subjectAltName"));
  // The URI stays as received (openssl wrote the escape itself).
  EXPECT_EQ(text(san->getRef(2)->getURI()), "http://example.it/a%20b?c=d");
}

TEST(ExtensionValuesFromCorpus, AuthorityKeyIdentifierAndEkuMatchOpenssl) {
  auto aki = extensionValue<AuthorityKeyIdentifier>("aki.der", "2.5.29.35");
  ASSERT_NE(aki, nullptr);
  std::string keyId = hex(aki->getKeyIdentifierRef(), aki->getKeyIdentifierLength());
  // hex separates bytes with blanks and openssl uses colons, so "0A 1B" becomes "0A:1B".
  for (char& c : keyId)
    if (c == ' ') c = ':';
  const GeneralNames* issuer = aki->getAuthorityCertIssuerRef();
  ASSERT_NE(issuer, nullptr);
  ASSERT_EQ(issuer->getCount(), 1);
  std::string serial = text(aki->getAuthorityCertSerialText(16));
  // openssl prints whole bytes, so an odd number of digits gets a leading zero: "1" becomes "01".
  if (serial.size() % 2) serial = "0" + serial;
  EXPECT_EQ("keyid:" + keyId + "\n" + generalNameText(issuer->getRef(0)) + "\nserial:" + serial,
            ext("aki.der", "authorityKeyIdentifier"));

  // Key identifier only.
  auto leafAki = extensionValue<AuthorityKeyIdentifier>("sha256.der", "2.5.29.35");
  ASSERT_NE(leafAki, nullptr);
  EXPECT_EQ(leafAki->getAuthorityCertIssuerRef(), nullptr);
  // A missing serial reads as "0", the same as a serial of zero would, so the null issuer is what
  // shows that the optional part is absent.
  EXPECT_EQ(text(leafAki->getAuthorityCertSerialText(10)), "0");

  static const std::map<std::string, std::string> ekuNames = {
      {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
      {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
      {"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
      {"1.3.6.1.5.5.7.3.8", "Time Stamping"}};
  auto eku = extensionValue<ExtKeyUsageSyntax>("eku.der", "2.5.29.37");
  ASSERT_NE(eku, nullptr);
  std::string ours;
  for (int32_t i = 0; i < eku->getCount(); ++i) {
    const std::string oid = text(eku->getPurposeText(i));
    // Purposes openssl knows are printed by name and others as dotted numbers; looking the OID up
    // first and falling back to its text gives both.
    ours += (i ? ", " : "") + (ekuNames.count(oid) ? ekuNames.at(oid) : oid);
  }
  EXPECT_EQ(ours, ext("eku.der", "extendedKeyUsage"));
}

TEST(ExtensionValuesFromCorpus, BasicConstraintsAndAiaMatchOpenssl) {
  for (const char* name : {"root.der", "inter.der", "bc-ca.der", "bc-pathlen.der", "bc-leaf.der"}) {
    SCOPED_TRACE(name);
    auto bc = extensionValue<BasicConstraints>(name, "2.5.29.19");
    ASSERT_NE(bc, nullptr);
    std::string ours = bc->isCA() ? "CA:TRUE" : "CA:FALSE";
    // kNoPathLength stands for an absent field and has to be kept apart from 0, which is a real
    // limit and prints as ", pathlen:0".
    if (bc->getPathLenConstraint() != BasicConstraints::kNoPathLength)
      ours += ", pathlen:" + std::to_string(bc->getPathLenConstraint());
    EXPECT_EQ(ours, ext(name, "basicConstraints"));
  }
  // A negative path length is refused.
  EXPECT_EQ(extensionValue<BasicConstraints>("hb-negpathlen.der", "2.5.29.19"), nullptr);

  auto aia = extensionValue<AuthorityInfoAccessSyntax>("aia.der", "1.3.6.1.5.5.7.1.1");
  ASSERT_NE(aia, nullptr);
  std::string ours;
  for (int32_t i = 0; i < aia->getCount(); ++i) {
    // Each description is printed on its own line as method, dash and location. An unknown method
    // becomes "?" and makes the comparison fail.
    const char* method = aia->isAccessMethod(i, AccessDescription::kOcsp)        ? "OCSP"
                         : aia->isAccessMethod(i, AccessDescription::kCaIssuers) ? "CA Issuers"
                                                                                 : "?";
    ours += std::string(i ? "\n" : "") + method + " - " +
            generalNameText(aia->getRef(i)->getAccessLocationRef());
  }
  EXPECT_EQ(ours, ext("aia.der", "authorityInfoAccess"));
}

TEST(ExtensionValuesFromCorpus, HandBuiltNamesKeepWhatTheyHold) {
  auto x400 = extensionValue<GeneralNames>("hb-x400.der", "2.5.29.17");
  ASSERT_NE(x400, nullptr);
  ASSERT_EQ(x400->getRef(0)->getTag(), 0xA3);
  // The bytes are the content of the [3] element without its own header. The zeros in the middle
  // show that the value is carried by length and would be cut if it were handled as a C string.
  std::unique_ptr<uint8_t[]> bytes(x400->getRef(0)->getX400Address());
  EXPECT_EQ(hex(bytes.get(), x400->getRef(0)->getX400AddressLength()),
            "04 07 00 00 00 41 00 42 00");

  auto other = extensionValue<GeneralNames>("hb-othername.der", "2.5.29.17");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->getCount(), 2);
  const AnotherName* on = other->getRef(0)->getOtherNameRef();
  EXPECT_EQ(text(on->getTypeIdText()), "1.3.6.1.4.1.55555.7");
  // The raw value is a complete element, header included: a SEQUENCE of ten bytes, made of three
  // for the INTEGER and seven for the string.
  EXPECT_EQ(hex(on->getRawValueRef(), on->getRawValueLength()),
            "30 0A 02 01 07 0C 05 73 65 74 74 65");
  EXPECT_EQ(text(other->getRef(1)->getDNSName()), "www.example.it");

  auto uids = decodeCertificate(corpusDer("hb-uids.der"));
  ASSERT_NE(uids, nullptr);
  const TBSCertificate* tbs = uids->getTBSCertificateRef();
  std::unique_ptr<uint8_t[]> issuerId(tbs->getIssuerUniqueID());
  std::unique_ptr<uint8_t[]> subjectId(tbs->getSubjectUniqueID());
  // The two identifiers differ in content and in length, so swapping issuer and subject would be
  // noticed.
  EXPECT_EQ(hex(issuerId.get(), tbs->getIssuerUniqueIDLength()), "0A 0B 0C");
  EXPECT_EQ(hex(subjectId.get(), tbs->getSubjectUniqueIDLength()), "0D 0E 0F 10");

  auto v1 = decodeCertificate(corpusDer("hb-v1.der"));
  auto v0 = decodeCertificate(corpusDer("hb-v0.der"));
  ASSERT_TRUE(v1 && v0);
  EXPECT_EQ(v1->getTBSCertificateRef()->getVersion(), 0);
  // Both certificates are version 1. getVersionWritten tells whether the field stood in the
  // encoding, which the encoder needs to know to write hb-v0.der back with it and hb-v1.der
  // without it.
  EXPECT_EQ(v1->getTBSCertificateRef()->getVersionWritten(), 0u);
  EXPECT_EQ(v0->getTBSCertificateRef()->getVersion(), 0);
  EXPECT_NE(v0->getTBSCertificateRef()->getVersionWritten(), 0u);
  EXPECT_EQ(v1->getTBSCertificateRef()->getExtensionsRef(), nullptr);

  auto nonMinimal = decodeCertificate(corpusDer("hb-nonminimal.der"));
  ASSERT_NE(nonMinimal, nullptr);
  EXPECT_EQ(nonMinimal->isKeyEncodingMinimal(), 0);
  EXPECT_EQ(v1->isKeyEncodingMinimal(), 255);
  // These answers are 255 for true and 0 for false, and a certificate that holds no key yet
  // answers true.
  EXPECT_EQ(Certificate().isKeyEncodingMinimal(), 255);
}

// A body decoded into a record that held another one answers exactly what
// a fresh record would: no unique identifiers or extensions left over from
// the earlier body.
TEST(CertificateFields, RedecodedBodyKeepsNothingOfTheEarlierOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hb-uids.der", "hb-v1.der"},  // v3 with both identifiers, then v1
      {"hb-uids.der", "root.der"},   // then v3 without identifiers
      {"bc-ca.der", "hb-v1.der"},    // CA extensions, then v1
      {"bc-ca.der", "hb-v0.der"},    // then v1 with its version written
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first + " then " + second);
    auto a = decodeCertificate(corpusDer(first));
    auto b = decodeCertificate(corpusDer(second));
    ASSERT_TRUE(a && b);
    // Guards the setup: the first body must hold extensions or an identifier, or nothing could be
    // left over and the test would prove nothing.
    ASSERT_TRUE(a->getTBSCertificateRef()->getExtensionsRef() ||
                a->getTBSCertificateRef()->getIssuerUniqueIDLength());
    std::unique_ptr<TBSCertificate> reused(a->getTBSCertificate());
    Buffer in;
    // The bytes are lent by b, which stays alive to the end of the loop body and also serves as
    // the fresh record to compare with.
    in.setData(b->getTbsBytesRef(), b->getTbsBytesLength());
    ASSERT_TRUE(reused->decode(&in));
    const TBSCertificate* fresh = b->getTBSCertificateRef();
    EXPECT_EQ(reused->getExtensionsRef() != nullptr, fresh->getExtensionsRef() != nullptr);
    EXPECT_EQ(reused->getIssuerUniqueIDLength(), fresh->getIssuerUniqueIDLength());
    EXPECT_EQ(reused->getSubjectUniqueIDLength(), fresh->getSubjectUniqueIDLength());
    std::unique_ptr<uint8_t[]> issuerId(reused->getIssuerUniqueID());
    // None of the second certificates carries an identifier, so null is the expected answer in all
    // four cases.
    EXPECT_EQ(issuerId, nullptr);
    Buffer out;
    reused->encode(&out);
    // Encoding the reused record is the widest check, since a leftover in any encoded field would
    // change the bytes.
    EXPECT_EQ(hex(testutil::content(out)),
              hex(Bytes(b->getTbsBytesRef(), b->getTbsBytesRef() + b->getTbsBytesLength())));
  }
}

// ------------------------------------------------------------ description

TEST(CertificateDescription, Ds0InItalian) {
  const Bytes der = testutil::readFile(orvo::testing::testPki().path("ds0.der"));
  auto cert = decodeCertificate(der);
  ASSERT_NE(cert, nullptr);
  const std::string d = text(cert->describe());
  const std::string serial = sh("openssl x509 -inform DER -in '" +
                                orvo::testing::testPki().path("ds0.der") + "' -noout -serial");
  ASSERT_EQ(serial.rfind("serial=", 0), 0u);
  // The seven characters of "serial=" are cut off, leaving the digits. Searching backwards from
  // position 0 makes this a test of how the description begins.
  EXPECT_EQ(d.rfind("Versione: 3\n\nN.ro seriale: " + serial.substr(7) + "\n\n", 0), 0u) << d;
  EXPECT_NE(d.find("Rilasciato a: \n"), std::string::npos);
  EXPECT_NE(d.find("ROSSI MARIO"), std::string::npos);
  EXPECT_NE(d.find("Emesso da: \n"), std::string::npos);
  EXPECT_NE(d.find("Orvo Test Root CA"), std::string::npos);
  EXPECT_NE(d.find("Chiave valida per l'algoritmo di firma: \n    1.2.840.113549.1.1.11\n"),
            std::string::npos);
  EXPECT_NE(d.find("Lunghezza della chiave: 2048 bits\n\n"), std::string::npos);
  const std::string tail = "Algoritmo di firma utilizzato: \n    1.2.840.113549.1.1.11\n";
  ASSERT_GE(d.size(), tail.size());
  // Compares the end of the description, so text added after the signature algorithm would be
  // noticed, which a plain search would miss.
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);

  // Names longer than any fixed block are not cut.
  std::unique_ptr<TBSCertificate> tbs(cert->getTBSCertificate());
  std::string longCn(9000, 'x');
  const char* oids[] = {"2.5.4.3"};
  const char* keys[] = {"CN"};
  // The name is parsed from text with a table of one entry that maps the key CN to its OID.
  Name big(("CN=" + longCn).c_str(), 12, oids, keys, 1);
  tbs->setSubject(&big);
  // A number outside the known versions must be described as unknown instead of being printed.
  tbs->setVersion(7);
  Certificate built;
  built.setTBSCertificate(tbs.get());
  const std::string d2 = text(built.describe());
  EXPECT_EQ(d2.rfind("Versione: sconosciuta\n\n", 0), 0u);
  EXPECT_NE(d2.find(longCn), std::string::npos);
  // The built certificate was given no signature algorithm, so the line keeps its four blanks of
  // indent and has no OID.
  const std::string noAlgorithm = "Algoritmo di firma utilizzato: \n    \n";
  EXPECT_EQ(d2.substr(d2.size() - noAlgorithm.size()), noAlgorithm);
}

// ------------------------------------------------- signed attributes (CMS)

struct SignerParts {
  Bytes attributes;  // the [0] element
  Bytes signature;   // the SignerInfo's signature value
};

SignerParts signerParts(const std::string& path) {
  const Bytes der = testutil::readFile(path);
  SignerParts p;
  // SignerInfo is at depth 4 of the envelope, so its members are at depth 5. Embedded content
  // would also be an OCTET STRING at that depth, but it comes earlier, and the later assignment
  // leaves the signature in place.
  for (const auto& l : certtest::asn1parse(path)) {
    // The attributes are kept with their header, because decodeTagged expects the tag. The
    // signature is kept without its header, as openssl wants the bare value.
    if (l.depth == 5 && l.what == "cont [ 0 ]") p.attributes = certtest::slice(der, l);
    if (l.depth == 5 && l.what.rfind("OCTET STRING", 0) == 0)
      p.signature = Bytes(der.begin() + static_cast<long>(l.offset + l.headerLength),
                          der.begin() + static_cast<long>(l.offset + l.headerLength + l.length));
  }
  return p;
}

TEST(SignedAttributes, CadesEnvelopeAttributesRoundTripAndVerify) {
  const SignerParts parts = signerParts(corpus("cms.der"));
  ASSERT_FALSE(parts.attributes.empty());
  // 256 bytes is the size of a signature by a 2048-bit RSA key.
  ASSERT_EQ(parts.signature.size(), 256u);

  Buffer in;
  in.setData(parts.attributes.data(), static_cast<uint32_t>(parts.attributes.size()));
  AttributeSet set;
  ASSERT_TRUE(set.decodeTagged(0xA0, &in));
  EXPECT_EQ(in.getPosition(), in.getLength());
  Buffer tagged;
  set.encodeTagged(0xA0, &tagged);
  EXPECT_EQ(hex(testutil::content(tagged)), hex(parts.attributes));

  // The signature covers the attributes written as a SET.
  Buffer asSet;
  // In the envelope the attributes carry the tag 0xA0, but CMS computes the signature over the
  // same content under the SET tag 0x31, so the slice from the file would not verify.
  set.encode(&asSet);
  const std::string dir = orvo::testing::makePrivateTempDir("pkix-attrs");
  testutil::writeFile(dir + "/attrs.der", testutil::content(asSet));
  testutil::writeFile(dir + "/sig.bin", parts.signature);
  const std::string verify = "openssl x509 -in '" + corpus("san.pem") + "' -pubkey -noout > '" +
                             dir + "/pub.pem' && openssl dgst -sha256 -verify '" + dir +
                             "/pub.pem' -signature '" + dir + "/sig.bin' '" + dir + "/attrs.der'";
  EXPECT_EQ(sh(verify), "Verified OK");
  // A single flipped bit must spoil the result; this shows that the success above depended on the
  // attribute bytes.
  Bytes changed = testutil::content(asSet);
  changed[changed.size() - 1] ^= 1;
  testutil::writeFile(dir + "/attrs.der", changed);
  EXPECT_EQ(sh(verify), "");

  // The types openssl shows, in order.
  const std::string printed =
      sh("openssl cms -cmsout -print -inform DER -in '" + corpus("cms.der") + "'");
  // "signedAttrs:" is also part of "unsignedAttrs:", but the signed ones are printed first, so the
  // first hit is the right one.
  const size_t from = printed.find("signedAttrs:");
  const size_t to = printed.find("unsignedAttrs:");
  ASSERT_NE(from, std::string::npos);
  std::vector<std::string> types;
  // Objects before the signed attributes belong to other parts of the envelope and are skipped by
  // starting at from. When no further object is found, find returns npos, which is not below to,
  // so the loop ends.
  for (size_t at = printed.find("object: ", from); at < to; at = printed.find("object: ", at + 1)) {
    // openssl prints a name followed by the dotted OID in parentheses; only the part between them
    // is kept.
    const size_t open = printed.find('(', at), close = printed.find(')', at);
    types.push_back(printed.substr(open + 1, close - open - 1));
  }
  ASSERT_EQ(types.size(), static_cast<size_t>(set.getCount()));
  ASSERT_GE(types.size(), 4u);
  for (size_t i = 0; i < types.size(); ++i) {
    // The type is asked for twice, as text and as an ObjectIdentifier, so both ways of comparing
    // must agree on the position.
    EXPECT_TRUE(set.isTypeAt(static_cast<int32_t>(i), types[i].c_str())) << types[i];
    ObjectIdentifier oid(types[i].c_str());
    EXPECT_TRUE(set.isTypeOidAt(static_cast<int32_t>(i), &oid));
  }
}

}  // namespace
