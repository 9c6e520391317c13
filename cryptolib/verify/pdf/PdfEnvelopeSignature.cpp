// A PDF signature whose /Contents is a signed data: adbe.pkcs7.detached,
// adbe.pkcs7.sha1 and ETSI.CAdES.detached. The two byte ranges are the
// only content ever digested (never an encapsulated content), per
// signature, and the digests are dropped after it.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "ContentInfo.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "CertificateTable.h"
#include "EnvelopeCertificates.h"
#include "Logger.h"
#include "Name.h"
#include "PdfSignatureChecks.h"
#include "PdfSignatureReader.h"
#include "PdfVerification.h"
#include "SignerInfo.h"
#include "TimeValue.h"
#include "TBSCertificate.h"
#include "VerificationEngine.h"

namespace verify {

namespace {

constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr int32_t kDigestAlgorithm = 5154;  // "Algoritmo di digest non implementato"
// Signers of one /Contents beyond this many: the signature is refused.
constexpr int32_t kMaxSigners = 256;

std::vector<std::string> declaredAlgorithms(const SignedData& body) {
  std::vector<std::string> out;
  if (const DigestAlgorithmIdentifiers* declared = body.getDigestAlgorithmsRef()) {
    for (int32_t i = 0; i < declared->getCount(); ++i) {
      const AlgorithmIdentifier* a = declared->getRef(i);
      std::unique_ptr<char[]> oid(a ? a->getAlgorithm() : nullptr);
      out.emplace_back(oid ? oid.get() : "");
    }
  }
  return out;
}

// The content digests of the ranges (for adbe.pkcs7.sha1: of the ranges'
// SHA-1), made ready for the signer walk: kNoError, or the code of the
// failure (kFileBeyondBounds: more digest algorithms than ContentDigests
// takes). They are computed when a signer first asks for them, which the
// walk does only after that signer's signature over its signed attributes
// verified (or at once for a signer without signed attributes, whose
// signature is over the content's digest): the ranges of a signature
// nobody made are never digested.
int32_t rangeDigests(VerificationEngine& engine, const PdfSignatureReader& reader, const SignedData& body,
                     PdfForm form) {
  const uint8_t* r1 = reader.getRange1();
  const uint8_t* r2 = reader.getRange2();
  if (!r1 || !r2) return kPdfNoDocument;
  std::vector<std::string> algorithms = declaredAlgorithms(body);
  if (ContentDigests::tooManyAlgorithms(algorithms)) return kFileBeyondBounds;
  std::vector<ContentDigests::Piece> ranges = {{r1, reader.getLength1()}, {r2, reader.getLength2()}};
  Logger* log = engine.logger();
  CryptoDevice* device = engine.device();
  engine.contentDigests().defer([log, device, form, ranges = std::move(ranges),
                                 algorithms = std::move(algorithms)](ContentDigests& digests) {
    if (log) log->logCode(7, 4690, "Inizio calcolo dei digests sul documento");
    bool done;
    if (form == PdfForm::kPkcs7Sha1) {
      std::unique_ptr<DigestInfo> sha1;
      if (device && device->setDigestAlgorithm(kSha1) == 0) sha1.reset(ContentDigests::digestPieces(device, ranges));
      done = sha1 && digests.compute(device, algorithms, sha1->getDigestRef(), sha1->getDigestLength());
    } else {
      done = digests.compute(device, algorithms, ranges);
    }
    if (done && log) log->logCode(7, 4691, "Fine calcolo dei digests sul documento");
    return done;
  });
  return kNoError;
}

// MD5 (and MD2 and MD4 before it), as a digest or inside a signature
// algorithm: a collision forges what they bind.
bool brokenAlgorithm(const AlgorithmIdentifier* a) {
  static const char* const kBroken[] = {
      "1.2.840.113549.2.2",    "1.2.840.113549.2.4",    "1.2.840.113549.2.5",  // MD2, MD4, MD5
      "1.2.840.113549.1.1.2",  "1.2.840.113549.1.1.3",  "1.2.840.113549.1.1.4",  // with RSA
  };
  std::unique_ptr<char[]> oid(a ? a->getAlgorithm() : nullptr);
  if (!oid) return false;
  for (const char* b : kBroken)
    if (std::strcmp(oid.get(), b) == 0) return true;
  return false;
}

// True when the signed data declares, or any signer uses, a broken
// algorithm.
bool usesBrokenAlgorithm(const SignedData& body, const PKCS7SignedData* p7, const CMSSignedData* cms,
                         int32_t count) {
  if (const DigestAlgorithmIdentifiers* declared = body.getDigestAlgorithmsRef())
    for (int32_t i = 0; i < declared->getCount(); ++i)
      if (brokenAlgorithm(declared->getRef(i))) return true;
  for (int32_t i = 0; i < count; ++i) {
    if (p7) {
      const PKCS7SignerInfo* s = p7->getSignerInfosRef()->getRef(i);
      if (s && (brokenAlgorithm(s->getDigestAlgorithmRef()) || brokenAlgorithm(s->getDigestEncryptionAlgorithmRef())))
        return true;
    } else {
      const SignerInfo* s = cms->getSignerInfosRef()->getRef(i);
      if (s && (brokenAlgorithm(s->getDigestAlgorithmRef()) || brokenAlgorithm(s->getSignatureAlgorithmRef())))
        return true;
    }
  }
  return false;
}

// The notBefore of the signer's certificate in the table, when it is there.
std::optional<time_t> signerNotBefore(const CertificateTable& table, const IssuerAndSerialNumber* id,
                                      const SignerIdentifier* sid) {
  int index = -1;
  if (id && id->getIssuerRef()) {
    std::unique_ptr<Name> issuer(id->getIssuerRef()->clone());
    issuer->convertToUtf8();
    std::unique_ptr<char[]> serial(id->getSerialNumberText(16));
    index = table.findByIssuerSerial(serial ? serial.get() : "", issuer.get());
  } else if (sid) {
    index = table.findByKeyIdentifier(sid->getSubjectKeyIdentifierRef(), sid->getSubjectKeyIdentifierLength());
  }
  if (index < 0) return std::nullopt;
  const CertificateEntry& entry = table.at(static_cast<size_t>(index));
  if (!entry.validity || !entry.validity->getNotBeforeRef()) return std::nullopt;
  return entry.validity->getNotBeforeRef()->getSeconds();
}

int32_t signerCount(const PKCS7SignedData* p7, const CMSSignedData* cms) {
  if (p7) return p7->getSignerInfosRef() ? p7->getSignerInfosRef()->getCount() : 0;
  return cms && cms->getSignerInfosRef() ? cms->getSignerInfosRef()->getCount() : 0;
}

// Drops what one signature put in the engine, on every path.
struct SignatureScope {
  VerificationEngine& engine;
  ~SignatureScope() {
    engine.contentDigests().clear();
    engine.certificates().clear();
    engine.cmsCertificates().clear();
    engine.externalSigningTime().reset();
  }
};

}  // namespace

uint8_t checkPdfEnvelopeSignature(VerificationEngine& engine, const PdfSignatureReader& reader, PdfForm form,
                                  PdfCoverage coverage, const PdfSignerWalks& walks) {
  SignatureScope scope{engine};
  const uint8_t* contents = reader.getContents();
  const uint64_t n = reader.getContentsLength();
  if (!contents || n == 0 || n > UINT32_MAX) return failPdfSignature(engine, kPdfNotPkcs7);
  Buffer in;
  in.attach(contents, static_cast<uint32_t>(n));
  ContentInfo info;
  const uint8_t decoded = info.decodeBorrowing(&in);
  if (decoded == 2) return failPdfSignature(engine, kPdfNotX509);
  // A content info of a type this library does not read (an enveloped
  // data) is named as what it is not.
  if (decoded != 1)
    return failPdfSignature(
        engine, info.getContentTypeRef() && !info.isContentType(ContentInfo::kSignedDataType)
                    ? kPdfNotSignedData
                    : kPdfNotPkcs7);
  const uint32_t used = in.getPosition();
  if (!onlyZeros(contents + used, n - used)) {
    if (Logger* log = engine.logger())
      log->log(6, "PDF signature: %llu bytes other than 00 after the signed data in /Contents",
               static_cast<unsigned long long>(n - used));
    return failPdfSignature(engine, kPdfNotPkcs7);
  }
  const auto* body = dynamic_cast<const SignedData*>(info.getContentRef());
  const auto* p7 = dynamic_cast<const PKCS7SignedData*>(body);
  const auto* cms = dynamic_cast<const CMSSignedData*>(body);
  if (!info.isContentType(ContentInfo::kSignedDataType) || !body || (!p7 && !cms))
    return failPdfSignature(engine, kPdfNotSignedData);
  // Only the ranges are signed content: a signed data of another type is
  // not a PDF signature.
  const bool dataType =
      p7 ? p7->getContentInfoRef() && p7->getContentInfoRef()->isContentType(ContentInfo::kDataType)
         : cms->getEncapContentInfoRef() &&
               cms->getEncapContentInfoRef()->isContentType(ContentInfo::kDataType);
  if (!dataType) return failPdfSignature(engine, kPdfNotSignedData);
  const int32_t count = signerCount(p7, cms);
  if (count == 0) return failPdfSignature(engine, kPdfNotAllValid);
  if (count > kMaxSigners)
    return failPdfSignature(engine, kTooManySignatures, "piu' di " + std::to_string(kMaxSigners) + " firmatari");

  if (usesBrokenAlgorithm(*body, p7, cms, count)) {
    if (Logger* log = engine.logger()) log->log(6, "PDF signature: MD5, MD4 or MD2 in the signed data");
    return failPdfSignature(engine, kDigestAlgorithm);
  }

  const int32_t digests = rangeDigests(engine, reader, *body, form);
  if (digests == kFileBeyondBounds)
    return failPdfSignature(engine, digests,
                            "piu' di " + std::to_string(ContentDigests::kMaxAlgorithms) + " algoritmi di digest");
  if (digests != kNoError) return failPdfSignature(engine, digests);
  CertificateTable& table = p7 ? engine.certificates() : engine.cmsCertificates();
  table.clear();
  if (!loadEnvelopeCertificates(contents, used, &table)) return failPdfSignature(engine, kPdfNotX509);
  // The PKCS#7 walk shows the dictionary's /M beside the signer's own
  // attributes.
  long long signingTime = 0;
  if (p7 && pdfSigningTime(reader, &signingTime)) engine.externalSigningTime() = static_cast<time_t>(signingTime);

  // The CAdES flag starts set except for adbe.pkcs7.sha1; the envelope
  // rule applies to a version-1 ETSI.CAdES.detached.
  const bool cadesFlag = form != PdfForm::kPkcs7Sha1;
  const bool envelopeRule = form == PdfForm::kCadesDetached;
  uint8_t result = 255;
  for (int32_t i = 0; i < count; ++i) {
    const PKCS7SignerInfo* p7Signer = p7 ? p7->getSignerInfosRef()->getRef(i) : nullptr;
    const SignerInfo* cmsSigner = p7 ? nullptr : cms->getSignerInfosRef()->getRef(i);
    uint8_t r = p7 ? walks.pkcs7(engine, *p7Signer, nullptr, cadesFlag, envelopeRule)
                   : walks.cms(engine, *cmsSigner, nullptr);
    // adbe.pkcs7.sha1 binds the document's bytes by their SHA-1 alone,
    // whatever digest the signer took of it: the SHA-1 rule holds, judged
    // with the times the walk established.
    if (r == 255 && form == PdfForm::kPkcs7Sha1) {
      const int32_t rule = engine.checkSha1Rule(
          signerNotBefore(table, p7Signer ? p7Signer->getIssuerAndSerialNumberRef() : nullptr,
                          cmsSigner ? cmsSigner->getSidRef() : nullptr));
      if (rule != kNoError) {
        markPdfSignerFailed(engine, rule);
        r = 0;
      }
    }
    if (r == 255 && coverage == PdfCoverage::kShortOfEnd) {
      markPdfSignerUncovered(engine, reader);
      r = 0;
    }
    if (r == 255 && pdfSigningTimeUnreadable(reader)) {
      markPdfSignerFailed(engine, kPdfSigningTimeFormat);
      r = 0;
    }
    if (r != 255) result = 0;
  }
  return result;
}

}  // namespace verify
