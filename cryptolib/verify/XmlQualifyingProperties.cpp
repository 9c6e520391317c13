// The XAdES qualifying properties the verifier knows: SigningTime and
// SigningCertificate from the SignedProperties a Reference digested, and
// the SignatureTimeStamps of the signature's own unsigned properties.
#include <openssl/bn.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CertificateTable.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "ResultDocument.h"
#include "TimeStampTokenCheck.h"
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

// checkXadesSigningCertificate: kNoError when a Cert names the signer by
// issuer and serial and its digest is the certificate's.
int32_t signingCertificate(VerificationEngine& engine, const xmlNode* signingCert, const CertificateEntry& entry,
                           bool* sha1) {
  XmlDocument* doc = engine.resultDocument();
  for (const xmlNode* cert = signingCert->children; cert; cert = cert->next) {
    if (!isElement(cert, kXadesNs, "Cert")) continue;
    const xmlNode* issuerSerial = childElement(cert, kXadesNs, "IssuerSerial");
    if (!serialMatches(textOf(childElement(issuerSerial, kDsigNs, "X509SerialNumber")), entry.serial)) continue;
    if (!sameIssuerName(textOf(childElement(issuerSerial, kDsigNs, "X509IssuerName")), entry.der)) continue;
    const xmlNode* certDigest = childElement(cert, kXadesNs, "CertDigest");
    const char* algorithm = digestAlgorithmOf(attribute(childElement(certDigest, kDsigNs, "DigestMethod"), "Algorithm"));
    if (!algorithm) return kDigestUnavailable;
    if (algorithm == std::string(kSha1)) *sha1 = true;
    if (doc) doc->addTextElement("signingCertificateV2", algorithm);
    std::vector<uint8_t> want;
    if (!decodeBase64Text(textOf(childElement(certDigest, kDsigNs, "DigestValue")), &want))
      return kSigningCertificate;
    CryptoDevice* device = engine.device();
    if (device->setDigestAlgorithm(algorithm) != 0) return kDigestUnavailable;
    std::unique_ptr<DigestInfo> d(device->digest(entry.der.data(), entry.der.size()));
    if (!d) return kDigestUnavailable;
    const bool same = d->getDigestLength() == want.size() &&
                      std::equal(want.begin(), want.end(), d->getDigestRef());
    return same ? kNoError : kSigningCertificate;
  }
  return kSigningCertificate;
}

}  // namespace

int32_t readSignedProperties(VerificationEngine& engine, const xmlNode* signedProperties,
                             const CertificateEntry& entry, bool* sha1) {
  XmlDocument* doc = engine.resultDocument();
  const xmlNode* props = childElement(signedProperties, kXadesNs, "SignedSignatureProperties");
  if (!props) return kNoError;
  if (const xmlNode* signingTime = childElement(props, kXadesNs, "SigningTime")) {
    const std::string text = textOf(signingTime);
    if (Logger* log = engine.logger()) log->logCode(6, kSigningTimeLogCode, "Data firma: %s", text.c_str());
    if (!XmlDocument::isValidDateTime(text.c_str())) return kSigningTimeFormat;
    if (doc) doc->addTextElement("signingTime", text.c_str());
  }
  if (const xmlNode* signingCert = childElement(props, kXadesNs, "SigningCertificate"))
    return signingCertificate(engine, signingCert, entry, sha1);
  return kNoError;
}

uint8_t verifySignatureTimeStamps(VerificationEngine& engine, const xmlNode* qualifyingProperties,
                                  const std::string& canonicalValue) {
  XmlDocument* doc = engine.resultDocument();
  const xmlNode* usp = unsignedSignatureProperties(qualifyingProperties);
  std::optional<time_t> earliest;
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
    engine.signatureTimeStampTime().reset();
    const uint8_t r = verifyTimeStampToken(engine, token, length, TokenFlavour::Cms, stamped, false);
    const std::optional<time_t> genTime = engine.signatureTimeStampTime();
    if (r == 255 && genTime) {
      if (!earliest || *genTime < *earliest) earliest = genTime;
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
