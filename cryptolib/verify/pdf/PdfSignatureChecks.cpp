// What the checks of every PDF signature form share: the form, the
// failure of a signature, the uncovered mark and the /M time.
#include "PdfSignatureChecks.h"

#include <cstring>
#include <ctime>
#include <string>

#include "Logger.h"
#include "PdfSignatureReader.h"
#include "ResultDocument.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

PdfForm pdfFormOf(const PdfSignatureReader& reader) {
  // The kind is tested before the sub-filter, so a document time-stamp that names
  // "adbe.pkcs7.detached" still comes back as kUnknown. The matches below are exact, and an empty
  // sub-filter falls through to kUnknown too.
  if (reader.getKind() == PdfSignatureReader::Kind::kDocTimeStamp) return PdfForm::kUnknown;
  const std::string sub = reader.getSubFilter();
  if (sub == "adbe.pkcs7.detached") return PdfForm::kPkcs7Detached;
  if (sub == "adbe.pkcs7.sha1") return PdfForm::kPkcs7Sha1;
  if (sub == "ETSI.CAdES.detached") return PdfForm::kCadesDetached;
  if (sub == "adbe.x509.rsa_sha1") return PdfForm::kRsaSha1;
  return PdfForm::kUnknown;
}

uint8_t failPdfSignature(VerificationEngine& engine, int32_t code, const std::string& detail) {
  XmlDocument* doc = engine.resultDocument();
  doc->openElement("signer");
  engine.fail(code, detail);
  doc->closeElement();
  return 0;
}

void markPdfUncoveredLog(VerificationEngine& engine, const PdfSignatureReader& reader) {
  uint64_t br[4];
  reader.getByteRange(br);
  if (Logger* log = engine.logger()) {
    // The array holds start1, length1, start2, length2, so the sum is the offset just past the
    // second range: {0, 840, 1200, 300} gives 1500.
    const std::string added = describeUncovered(reader.data(), br[2] + br[3], reader.dataLength());
    log->log(6, "PDF signature of object %llu: after its ranges the file holds %s",
             static_cast<unsigned long long>(reader.getObjectNumber()), added.c_str());
  }
}

void markPdfSignerUncovered(VerificationEngine& engine, const PdfSignatureReader& reader) {
  markPdfUncoveredLog(engine, reader);
  markPdfSignerFailed(engine, kPdfUncovered);
}

void markPdfSignerFailed(VerificationEngine& engine, int32_t code) {
  if (Logger* log = engine.logger())
    log->logCode(3, static_cast<uint32_t>(code), "%s", resultMessage(code));
  engine.setLastError(code);
  XmlDocument* doc = engine.resultDocument();
  // The search below moves the document's position; the matching pop puts it back for the caller,
  // whether or not a signer was found.
  doc->pushPosition();
  bool found = doc->findChild("signer") == 255;
  // Steps on to the last "signer", the one just written: with three, it moves to the second, then
  // the third, and relies on the position staying there when findNext finds no more.
  while (found && doc->findNext("signer") == 255) {
  }
  // A signer already "KO" (its validity) keeps its own reason.
  if (found) turnOkToFailure(doc, code);
  doc->popPositionTop();
}

bool pdfSigningTimeUnreadable(const PdfSignatureReader& reader) {
  long long seconds = 0;
  // pdfSigningTime also answers false when there is no /M, so the field test comes first: a
  // missing time is not an unreadable one.
  return reader.hasSigningTimeField() && !pdfSigningTime(reader, &seconds);
}

bool pdfSigningTime(const PdfSignatureReader& reader, long long* seconds) {
  const std::string m = reader.getSigningTimeField();
  TimeValue t;
  // parsePdfDate takes a C string and would stop at an embedded NUL, reading only the text before
  // it, so such a value is refused whole. On failure *seconds is left untouched.
  if (m.find('\0') != std::string::npos || !t.parsePdfDate(m.c_str())) return false;
  *seconds = static_cast<long long>(t.getSeconds());
  return true;
}

}  // namespace verify
