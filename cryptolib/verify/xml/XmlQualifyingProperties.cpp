// The XAdES qualifying properties the verifier knows: SigningTime,
// SigningCertificate and SigningCertificateV2 from the SignedProperties a
// Reference covers, and the SignatureTimeStamps of the signature's own
// unsigned properties.
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CertificateTable.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "EssAttributes.h"
#include "Logger.h"
#include "ResultDocument.h"
#include "TimeStampTokenCheck.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

constexpr int32_t kSigningTimeLogCode = 4625;  // "Data firma: %s"

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The number a text of digits names in the base (16 or 10), the whole text
// (blanks around it allowed); null otherwise.
Bn numberOf(const std::string& text, int base) {
  const size_t from = text.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return nullptr;
  const std::string digits = text.substr(from, text.find_last_not_of(" \t\r\n") - from + 1);
  if (digits.size() > 256) return nullptr;
  for (char c : digits) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c <= '9');
    if (!ok) return nullptr;
  }
  BIGNUM* b = nullptr;
  const int n = base == 16 ? BN_hex2bn(&b, digits.c_str()) : BN_dec2bn(&b, digits.c_str());
  Bn out(b);
  if (n != static_cast<int>(digits.size())) return nullptr;
  return out;
}

bool serialMatches(const std::string& text, const std::string& signerHex) {
  Bn signer = numberOf(signerHex, 16);
  if (!signer) return false;
  Bn hex = numberOf(text, 16);
  if (hex && BN_cmp(hex.get(), signer.get()) == 0) return true;
  Bn dec = numberOf(text, 10);
  return dec && BN_cmp(dec.get(), signer.get()) == 0;
}

constexpr int32_t kSigningCertificateV1 = 5191;  // "L'attributo SigningCertificate non identifica ..."
constexpr size_t kMaxCerts = 16;                   // Cert elements of one property read

enum class CertMatch { Names, Other, Unchecked };

// Whether an IssuerSerialV2 (Base64 of a DER IssuerSerial) names the
// certificate.
bool issuerSerialV2Names(const xmlNode* issuerSerialV2, const CertificateEntry& entry) {
  std::vector<uint8_t> der;
  if (!decodeBase64Text(textOf(issuerSerialV2), &der) || der.size() > UINT32_MAX) return false;
  Buffer b;
  b.attach(der.data(), static_cast<uint32_t>(der.size()));
  IssuerSerial issuerSerial;
  return issuerSerial.decode(&b) && b.remaining() == 0 && entry.namedBy(issuerSerial);
}

// One Cert of a signing-certificate property: it names the certificate
// when its CertDigest is the certificate's digest and its issuer and
// serial (IssuerSerial, or IssuerSerialV2 when present) are the
// certificate's. *algorithm: the digest's dotted OID.
CertMatch certNames(VerificationEngine& engine, const xmlNode* cert, const CertificateEntry& entry, bool v2,
                    const char** algorithm) {
  const xmlNode* certDigest = childElement(cert, kXadesNs, "CertDigest");
  *algorithm = digestAlgorithmOf(attribute(childElement(certDigest, kDsigNs, "DigestMethod"), "Algorithm"));
  if (!*algorithm) return CertMatch::Unchecked;
  std::vector<uint8_t> want;
  if (!decodeBase64Text(textOf(childElement(certDigest, kDsigNs, "DigestValue")), &want)) return CertMatch::Other;
  CryptoDevice* device = engine.device();
  if (device->setDigestAlgorithm(*algorithm) != 0) return CertMatch::Unchecked;
  std::unique_ptr<DigestInfo> d(device->digest(entry.der.data(), entry.der.size()));
  if (!d) return CertMatch::Unchecked;
  if (d->getDigestLength() != want.size() || !std::equal(want.begin(), want.end(), d->getDigestRef()))
    return CertMatch::Other;
  if (v2) {
    const xmlNode* issuerSerialV2 = childElement(cert, kXadesNs, "IssuerSerialV2");
    return !issuerSerialV2 || issuerSerialV2Names(issuerSerialV2, entry) ? CertMatch::Names : CertMatch::Other;
  }
  const xmlNode* issuerSerial = childElement(cert, kXadesNs, "IssuerSerial");
  return serialMatches(textOf(childElement(issuerSerial, kDsigNs, "X509SerialNumber")), entry.serial) &&
                 sameIssuerName(textOf(childElement(issuerSerial, kDsigNs, "X509IssuerName")), entry.der)
             ? CertMatch::Names
             : CertMatch::Other;
}

// checkXadesSigningCertificate, for SigningCertificate (v1) or
// SigningCertificateV2: kNoError when one of its Certs names the signer.
// Certs naming other certificates of the path may stand beside it. write:
// the Cert's digest algorithm written as "signingCertificateV2".
int32_t signingCertificate(VerificationEngine& engine, const xmlNode* property, const CertificateEntry& entry,
                           bool v2, bool* sha1, bool write) {
  bool unchecked = false;
  size_t seen = 0;
  for (const xmlNode* cert = property->children; cert && seen < kMaxCerts; cert = cert->next) {
    if (!isElement(cert, kXadesNs, "Cert")) continue;
    ++seen;
    const char* algorithm = nullptr;
    const CertMatch m = certNames(engine, cert, entry, v2, &algorithm);
    if (m == CertMatch::Unchecked) unchecked = true;
    if (m != CertMatch::Names) continue;
    if (algorithm == std::string(kSha1)) *sha1 = true;
    if (XmlDocument* doc = engine.resultDocument(); doc && write)
      doc->addTextElement("signingCertificateV2", algorithm);
    return kNoError;
  }
  if (unchecked) return kDigestUnavailable;
  return v2 ? kSigningCertificate : kSigningCertificateV1;
}

}  // namespace

int32_t readSignedProperties(VerificationEngine& engine, const xmlNode* signedProperties,
                             const CertificateEntry& entry, bool* sha1, bool* named,
                             std::optional<time_t>* signingTime) {
  XmlDocument* doc = engine.resultDocument();
  const xmlNode* props = childElement(signedProperties, kXadesNs, "SignedSignatureProperties");
  if (!props) return kNoError;
  if (const xmlNode* element = childElement(props, kXadesNs, "SigningTime")) {
    const std::string text = textOf(element);
    if (Logger* log = engine.logger()) log->logCode(6, kSigningTimeLogCode, "Data firma: %s", text.c_str());
    // Read by the one reader of xs:dateTime (24:00:00 is the next day's
    // midnight); a time it cannot read fails the rule with its text.
    TimeValue at;
    if (!at.parseXmlDateTime(text.c_str())) return kSigningTimeFormat;
    if (doc) doc->addTextElement("signingTime", text.c_str());
    *signingTime = at.getSeconds();
  }
  // Each signing-certificate property there is must name the signer.
  for (const bool v2 : {false, true}) {
    const xmlNode* property = childElement(props, kXadesNs, v2 ? "SigningCertificateV2" : "SigningCertificate");
    if (!property) continue;
    if (const int32_t code = signingCertificate(engine, property, entry, v2, sha1, true); code != kNoError)
      return code;
    *named = true;
  }
  return kNoError;
}

int32_t signingCertificatesName(VerificationEngine& engine, const xmlNode* signedProperties,
                                const CertificateEntry& entry, bool* present) {
  *present = false;
  const xmlNode* props = childElement(signedProperties, kXadesNs, "SignedSignatureProperties");
  bool sha1 = false;
  for (const bool v2 : {false, true}) {
    const xmlNode* property = childElement(props, kXadesNs, v2 ? "SigningCertificateV2" : "SigningCertificate");
    if (!property) continue;
    *present = true;
    if (const int32_t code = signingCertificate(engine, property, entry, v2, &sha1, false); code != kNoError)
      return code;
  }
  return kNoError;
}

uint8_t verifySignatureTimeStamps(VerificationEngine& engine, const xmlNode* qualifyingProperties,
                                  const std::string& canonicalValue, std::optional<time_t> claimedSigningTime) {
  XmlDocument* doc = engine.resultDocument();
  const xmlNode* usp = unsignedSignatureProperties(qualifyingProperties);
  std::optional<StampTime> earliest;
  bool any = false, allVerified = true;
  size_t seen = 0;
  engine.signatureTimeStampTime().reset();
  for (const xmlNode* st = usp ? usp->children : nullptr; st; st = st->next) {
    if (!isElement(st, kXadesNs, "SignatureTimeStamp")) continue;
    any = true;
    if (doc) doc->openElement("signatureTimeStamp");
    std::vector<uint8_t> bytes;
    const uint8_t* token = nullptr;
    uint32_t length = 0;
    int32_t code = kStampInvalid;
    if (++seen <= kMaxTimeStamps &&
        decodeBase64Text(textOf(childElement(st, kXadesNs, "EncapsulatedTimeStamp")), &bytes))
      code = timeStampTokenOf(bytes.data(), static_cast<uint32_t>(bytes.size()), &token, &length);
    if (code != kNoError) {
      engine.fail(code);
      if (doc) doc->closeElement();
      engine.signatureTimeStampTime().reset();
      return 1;
    }
    TimeStamped stamped;
    stamped.text = reinterpret_cast<const uint8_t*>(canonicalValue.data());
    stamped.textLength = static_cast<uint32_t>(canonicalValue.size());
    stamped.hasText = true;
    stamped.claimedSigningTime = claimedSigningTime;
    engine.signatureTimeStampTime().reset();
    const uint8_t r = verifyTimeStampToken(engine, token, length, TokenFlavour::Cms, stamped, false);
    const std::optional<StampTime> stampTime = engine.signatureTimeStampTime();
    if (r == 255 && stampTime) {
      if (!earliest || stampTime->latest() < earliest->latest()) earliest = stampTime;
    } else {
      allVerified = false;
    }
    if (doc) doc->closeElement();
  }
  // Only verified stamps fix the reference time, the earliest of them.
  engine.signatureTimeStampTime() = allVerified ? earliest : std::nullopt;
  if (!any) return 254;
  return allVerified ? 255 : 0;
}

}  // namespace verify::xmlsig
