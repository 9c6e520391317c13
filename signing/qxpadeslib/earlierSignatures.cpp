/*
 * Judges whether a PDF may take one more signature, through the verifier's own reader, and words
 * each refusal in Italian. certificationRefusal needs the input alone; brokenEarlierSignature
 * compares the input with the revised file and pairs their signatures by object number. In both an
 * empty string means no objection. An input that does not read gives the same, so an empty result
 * does not prove the file readable.
 */
#include "earlierSignatures.h"

#include <cstdio>
#include <vector>

#include "PdfSignatureReader.h"
#include "PdfVerification.h"
#include "ShownText.h"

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
    // One signature with permission 1, whichever it is, is enough to refuse; other values pass.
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
  // Without a whole signature there is nothing to break, and the revised file need not be read.
  bool anyWhole = false;
  for (const auto& s : was) anyWhole |= s.judged && s.coverage == PdfCoverage::kWhole;
  if (!anyWhole) return "";
  // What the input's own revisions leave of each signature once a newer
  // signature covers them all, as ours will.
  const std::vector<PdfSignatureStanding> covered = verify::pdfSignatureStandings(before, true);

  PdfSignatureReader after;
  // An unreadable input passed above, but an unreadable revision refuses: its signatures could not
  // be compared.
  if (after.readFile(revised.c_str()) != 255)
    return "La nuova revisione del PDF non si rilegge: il file non e' stato scritto";
  const std::vector<PdfSignatureStanding> now = verify::pdfSignatureStandings(after);
  auto standingOf = [](const std::vector<PdfSignatureStanding>& all, uint64_t object) {
    for (const auto& n : all)
      if (n.object == object) return &n;
    return static_cast<const PdfSignatureStanding*>(nullptr);
  };
  // A null standing counts as not whole, so a signature that is gone from the revised file is
  // refused too.
  auto whole = [](const PdfSignatureStanding* s) {
    return s && s->judged && s->coverage == PdfCoverage::kWhole;
  };
  // Newest first: the k-th from the end is signature k + 1 from the oldest.
  for (size_t k = was.size(); k-- > 0;) {
    const PdfSignatureStanding& s = was[k];
    if (!whole(&s)) continue;
    const PdfSignatureStanding* later = standingOf(now, s.object);
    if (whole(later)) continue;
    before.selectSignature(s.index);
    const std::string time = before.getSigningTime();
    char head[96];
    // With three signatures the loop starts at k = 2, the oldest, which is named 3 - 2 = 1 of 3.
    std::snprintf(head, sizeof head, "la firma %zu di %zu (oggetto %llu", was.size() - k, was.size(),
                  static_cast<unsigned long long>(s.object));
    std::string named = head;
    if (!time.empty()) named += ", firmata il " + text::shownText(time, text::kMaxShownNameChars);
    named += ")";
    // Already not valid in the input: a later revision of its own changes
    // what the signature allows, and nothing we add would change that.
    const PdfSignatureStanding* own = standingOf(covered, s.object);
    if (own && own->judged && own->coverage != PdfCoverage::kWhole)
      return "Il PDF non puo' essere firmato: " + named + " e' gia' non valida: " +
             (own->why.empty() ? std::string("una revisione successiva non e' coperta dalla firma")
                               : "una revisione successiva porta una modifica non consentita, " + own->why) +
             "; il file non e' stato scritto";
    return "La nuova firma renderebbe non valida " + named + ": " +
           (later && !later->why.empty()
                ? "la nuova revisione porterebbe una modifica non consentita, " + later->why
                : std::string("la firma non coprirebbe piu' il documento")) +
           "; il file non e' stato scritto";
  }
  return "";
}

}  // namespace qx
