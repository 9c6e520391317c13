#include "earlierSignatures.h"

#include <cstdio>
#include <vector>

#include "PdfSignatureReader.h"
#include "PdfVerification.h"

namespace qx {
namespace {

using verify::PdfCoverage;
using verify::PdfSignatureStanding;

}  // namespace

std::string certificationRefusal(const std::string& pdf) {
  PdfSignatureReader reader;
  if (reader.readFile(pdf.c_str()) != 255) return "";
  for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
    reader.selectSignature(i);
    if (reader.getDocMdpPermission() == 1)
      return "Il PDF e' certificato senza modifiche consentite (DocMDP /P 1): non e' possibile "
             "aggiungere firme";
  }
  return "";
}

std::string brokenEarlierSignature(const std::string& input, const std::string& revised) {
  PdfSignatureReader before;
  if (before.readFile(input.c_str()) != 255 || before.getSignatureCount() == 0) return "";
  const std::vector<PdfSignatureStanding> was = verify::pdfSignatureStandings(before);
  bool anyWhole = false;
  for (const auto& s : was) anyWhole |= s.judged && s.coverage == PdfCoverage::kWhole;
  if (!anyWhole) return "";

  PdfSignatureReader after;
  if (after.readFile(revised.c_str()) != 255)
    return "La nuova revisione del PDF non si rilegge: il file non e' stato scritto";
  const std::vector<PdfSignatureStanding> now = verify::pdfSignatureStandings(after);
  // Newest first: the k-th from the end is signature k + 1 from the oldest.
  for (size_t k = was.size(); k-- > 0;) {
    const PdfSignatureStanding& s = was[k];
    if (!s.judged || s.coverage != PdfCoverage::kWhole) continue;
    const PdfSignatureStanding* later = nullptr;
    for (const auto& n : now)
      if (n.object == s.object) later = &n;
    if (later && later->judged && later->coverage == PdfCoverage::kWhole) continue;
    before.selectSignature(s.index);
    std::string time = before.getSigningTime();
    char head[160];
    std::snprintf(head, sizeof head, "La nuova firma renderebbe non valida la firma %zu di %zu",
                  was.size() - k, was.size());
    std::string text = head;
    text += " (oggetto " + std::to_string(s.object);
    if (!time.empty()) text += ", firmata il " + time;
    text += "): ";
    text += later && !later->why.empty() ? "la revisione cambierebbe " + later->why
                                         : "non coprirebbe piu' il documento";
    return text + "; il file non e' stato scritto";
  }
  return "";
}

}  // namespace qx
