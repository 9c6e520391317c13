// A PDF signature of sub-filter adbe.x509.rsa_sha1: a raw RSA signature
// of the ranges' SHA-1 in one OCTET STRING, the signer's certificate in
// /Cert.
#include <memory>
#include <string>

#include "Certificate.h"
#include "Base64.h"
#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "CertificateVerdict.h"
#include "ContentDigests.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "PdfSignatureChecks.h"
#include "PdfSignatureReader.h"
#include "ResultDocument.h"
#include "RevocationItems.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";

// The value of the one OCTET STRING (DER or BER definite length) the
// bytes begin with, followed by nothing but 00; false otherwise.
bool octetString(const uint8_t* bytes, uint64_t n, const uint8_t** value, uint32_t* length) {
  if (!bytes || n < 2 || bytes[0] != 0x04) return false;
  uint64_t at = 2, len = bytes[1];
  if (len & 0x80) {
    const uint32_t k = len & 0x7F;
    if (k == 0 || k > 4 || n < 2 + k) return false;
    len = 0;
    for (uint32_t i = 0; i < k; ++i) len = (len << 8) | bytes[2 + i];
    at = 2 + k;
  }
  if (len == 0 || len > n - at || !onlyZeros(bytes + at + len, n - at - len)) return false;
  *value = bytes + at;
  *length = static_cast<uint32_t>(len);
  return true;
}

std::string timeText(time_t t) {
  TimeValue v;
  if (!v.setUtcTime(t) && !v.setGeneralizedTime(t)) return "";
  return v.getTextRef() ? v.getTextRef() : "";
}

}  // namespace

uint8_t checkPdfRsaSha1Signature(VerificationEngine& engine, const PdfSignatureReader& reader,
                                 PdfCoverage coverage) {
  XmlDocument* doc = engine.resultDocument();
  Logger* log = engine.logger();
  CertificateTable& table = engine.certificates();
  struct Scope {
    CertificateTable& table;
    ~Scope() { table.clear(); }
  } scope{table};
  engine.signatureTimeStampTime().reset();
  table.clear();
  const uint64_t certLength = reader.getCertLength();
  if (!reader.getCert() || certLength > UINT32_MAX ||
      !table.registerCertificate(reader.getCert(), static_cast<uint32_t>(certLength)))
    return failPdfSignature(engine, kPdfNotX509);
  const CertificateEntry& entry = table.at(0);
  if (entry.keyEncodingNotMinimal && log)
    log->logCode(4, CertificateTable::kNonMinimalKeyCode, "Codifica del certificato non conforme al formato BER");

  doc->openElement("signer");
  renderCertificate(entry, doc);
  // /M through the PDF date reader, shown as the other roads show times;
  // one it cannot read is not shown as a time, and fails the signer once
  // its signature is checked.
  long long signingTime = 0;
  if (pdfSigningTime(reader, &signingTime))
    doc->addTextElement("signingTime", timeText(static_cast<time_t>(signingTime)).c_str());
  const uint8_t* r1 = reader.getRange1();
  const uint8_t* r2 = reader.getRange2();
  auto end = [&](uint8_t result) {
    doc->closeElement();
    return result;
  };
  if (!r1 || !r2) return end(engine.fail(kPdfNoDocument));

  doc->setAttribute("cadesCompliant", "false");
  doc->addTextElement("digestAlgorithm", kSha1);
  std::optional<time_t> notBefore;
  if (entry.validity && entry.validity->getNotBeforeRef())
    notBefore = entry.validity->getNotBeforeRef()->getSeconds();
  const std::optional<time_t> judgedAt = engine.verificationDate();
  for (int32_t rule : {engine.checkSha1Rule(notBefore), engine.checkEnvelopeRule(notBefore)}) {
    if (rule == kNoError) continue;
    if (engine.options().sha1Jul2011Mode == 1)
      doc->addTextElement("verificationTime", timeText(judgedAt ? *judgedAt : VerifyClock::now()).c_str());
    return end(engine.fail(rule));
  }

  // The signature first: its state is looked up only for a signer whose
  // signature verifies.
  const uint8_t* signature = nullptr;
  uint32_t signatureLength = 0;
  if (!octetString(reader.getContents(), reader.getContentsLength(), &signature, &signatureLength))
    return end(engine.fail(kPdfNotPkcs7));
  std::unique_ptr<DigestInfo> digest;
  if (engine.device()->setDigestAlgorithm(kSha1) == 0)
    digest.reset(ContentDigests::digestPieces(engine.device(),
                                              {{r1, reader.getLength1()}, {r2, reader.getLength2()}}));
  if (!digest) return end(engine.fail(5154));
  engine.device()->setSignatureAlgorithm(kSha1WithRsa);
  const TBSCertificate* tbs = entry.certificate ? entry.certificate->getTBSCertificateRef() : nullptr;
  const SubjectPublicKeyInfo* key = tbs ? tbs->getSubjectPublicKeyInfoRef() : nullptr;
  if (log) log->logCode(7, 4682, "Inizio verifica firma");
  BitString value(signature, signatureLength);
  const bool verified = key && engine.device()->verifyDigest(value, *digest, *key) == 255;
  if (verified) {
    if (log) log->logCode(6, 4621, "Firma verificata");
  }
  if (log) log->logCode(7, 4683, "Fine verifica firma");
  if (!verified) return end(engine.fail(5200));

  // The certificate's state and CA path at the verification date (no
  // time-stamp fixes another for this form).
  const time_t referenceTime = judgedAt ? *judgedAt : VerifyClock::now();
  CertificateState state;
  const bool checked =
      engine.serverMode()
          ? engine.checkWithServer(std::unique_ptr<char[]>(base64Encode(entry.der.data(),
                                                                        static_cast<uint32_t>(entry.der.size())))
                                       .get(),
                                   false, &state)
          : engine.checkRevocation(entry, referenceTime, false, &state);
  if (!checked) return end(0);

  // The verdict at the reference time, which no time-stamp fixes for this
  // form; then the coverage.
  engine.setLastError(state.code);
  doc->addTextElement("verificationTime", timeText(referenceTime).c_str());
  const int32_t verdict = certificateVerdict(entry, state, referenceTime, VerifyClock::now(), doc);
  if (verdict != kNoError) return end(engine.fail(verdict));
  if (coverage == PdfCoverage::kShortOfEnd) {
    markPdfUncoveredLog(engine, reader);
    return end(engine.fail(kPdfUncovered));
  }
  if (pdfSigningTimeUnreadable(reader)) return end(engine.fail(kPdfSigningTimeFormat));
  writeOk(doc);
  return end(255);
}

}  // namespace verify
