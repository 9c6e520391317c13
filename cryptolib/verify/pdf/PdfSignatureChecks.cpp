// What the checks of every PDF signature form share: the form, the
// failure of a signature, the uncovered mark and the /M time.
#include "PdfSignatureChecks.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "Logger.h"
#include "PdfSignatureReader.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

PdfForm pdfFormOf(const PdfSignatureReader& reader) {
  if (reader.getKind() == PdfSignatureReader::Kind::kDocTimeStamp) return PdfForm::kUnknown;
  const std::string sub = reader.getSubFilter();
  if (sub == "adbe.pkcs7.detached") return PdfForm::kPkcs7Detached;
  if (sub == "adbe.pkcs7.sha1") return PdfForm::kPkcs7Sha1;
  if (sub == "ETSI.CAdES.detached") return PdfForm::kCadesDetached;
  if (sub == "adbe.x509.rsa_sha1") return PdfForm::kRsaSha1;
  return PdfForm::kUnknown;
}

uint8_t failPdfSignature(VerificationEngine& engine, int32_t code) {
  XmlDocument* doc = engine.resultDocument();
  doc->openElement("signer");
  engine.fail(code);
  doc->closeElement();
  return 0;
}

void markPdfUncoveredLog(VerificationEngine& engine, const PdfSignatureReader& reader) {
  uint64_t br[4];
  reader.getByteRange(br);
  if (Logger* log = engine.logger()) {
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
  doc->pushPosition();
  bool found = doc->findChild("signer") == 255;
  while (found && doc->findNext("signer") == 255) {
  }
  // A signer already "KO" (its validity) keeps its own reason.
  if (found) turnOkToFailure(doc, code);
  doc->popPositionTop();
}

bool pdfSigningTime(const PdfSignatureReader& reader, long long* seconds) {
  const std::string m = reader.getSigningTime();
  // YYYY[MM[DD[HH[mm[SS[O[HH['mm']]]]]]]]
  int parts[6] = {0, 1, 1, 0, 0, 0};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    if (at + widths[i] > m.size() || !std::isdigit(static_cast<unsigned char>(m[at]))) {
      if (i == 0) return false;
      break;
    }
    int v = 0;
    for (int k = 0; k < widths[i]; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(m[at + k]))) return false;
      v = v * 10 + (m[at + k] - '0');
    }
    parts[i] = v;
    at += widths[i];
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31 || parts[3] > 23 || parts[4] > 59 ||
      parts[5] > 60)
    return false;
  long long offset = 0;
  if (at < m.size() && (m[at] == '+' || m[at] == '-')) {
    const int sign = m[at] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (at + 3 <= m.size() && std::isdigit(static_cast<unsigned char>(m[at + 1])) &&
        std::isdigit(static_cast<unsigned char>(m[at + 2])))
      hh = (m[at + 1] - '0') * 10 + (m[at + 2] - '0');
    size_t q = at + 3;
    if (q < m.size() && m[q] == '\'') ++q;
    if (q + 2 <= m.size() && std::isdigit(static_cast<unsigned char>(m[q])) &&
        std::isdigit(static_cast<unsigned char>(m[q + 1])))
      mm = (m[q] - '0') * 10 + (m[q + 1] - '0');
    if (hh > 23 || mm > 59) return false;
    offset = sign * (hh * 3600LL + mm * 60LL);
  }
  std::tm t{};
  t.tm_year = parts[0] - 1900;
  t.tm_mon = parts[1] - 1;
  t.tm_mday = parts[2];
  t.tm_hour = parts[3];
  t.tm_min = parts[4];
  t.tm_sec = parts[5];
  *seconds = static_cast<long long>(timegm(&t)) - offset;
  return true;
}

}  // namespace verify
