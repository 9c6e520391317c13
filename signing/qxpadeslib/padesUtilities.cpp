/*
 * Checks a PDF and the look of its signature, then drives the signing from prepared revision to
 * finished output. signPadesFile repeats the checks that callers can make beforehand through
 * signingRefusal and appearanceError, so a file that changed in between is still caught. The work
 * then runs in a fixed order: prepare the revision, test the earlier signatures, have the card
 * sign the prepared bytes, finish the output. The page functions share readPage, and the box rules
 * come from the placement functions. Failures travel as text for the user.
 */
#include "padesUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "SignUtilities.h"
#include "appearance.h"
#include "earlierSignatures.h"
#include "pdfdoc.h"
#include "qx_pades.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtSecret.h"

namespace {

constexpr const char* kActivate = "È necessario attivare la Smart Card/Lanterna per poter firmare!";
constexpr const char* kNoMarked = "ERRORE: la firma PDF con marcatura temporale non e' disponibile";

// Lets unique_ptr free the C context on every return of signPadesFile.
struct ContextFree {
  void operator()(qx_pades_context* c) const { qx_pades_free_context(c); }
};

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string padesUtilities::errorMessageFromErrorNum(int32_t number) {
  char buf[256];
  qx_pades_get_error_message(number, buf, sizeof buf);
  return buf;
}

// The checks go from cheap to costly, and each relies on the one before: a regular file, then no
// password, then no certification that forbids changes.
std::string padesUtilities::signingRefusal(const std::string& pdf) {
  // A regular file, looked at without waiting: a FIFO or device in its
  // place would hold every reading below.
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The reason is taken before close, which may change errno. When open succeeded errno says
    // nothing of the file type, so a directory gets EISDIR and anything else EINVAL.
    const int e = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (fd >= 0) ::close(fd);
    return errorMessageFromErrorNum(qx::kFileError) + ": " + pdf + " (" + vt::systemErrorText(e) + ")";
  }
  ::close(fd);
  if (!qx_pades_is_unprotected(pdf.c_str())) return errorMessageFromErrorNum(-10);
  return qx::certificationRefusal(pdf);
}

namespace {

// Page index `page` of the PDF: kOk, or kNoSuchPage with the page count, or
// another failure (left to signPadesFile).
int readPage(const std::string& pdf, int32_t page, qx::PageArea& area,
             std::vector<qx::Rect>& taken, int64_t& pages) {
  // The page count is set before the range check, so that on kNoSuchPage the caller can still tell
  // how many pages there are. The document is closed on return; area and rectangles are plain
  // values that outlive it.
  qx::PdfDoc doc;
  int r = doc.open(pdf);
  if (r != qx::kOk) return r;
  pages = doc.countPages();
  if (pages < 0) return qx::kDamaged;
  if (page < 0 || page >= pages) return qx::kNoSuchPage;
  qx::PageInfo info;
  if ((r = doc.findPage(page, info)) != qx::kOk) return r;
  area = info.area;
  taken = doc.annotationRects(info);
  return qx::kOk;
}

}  // namespace

std::string padesUtilities::appearanceError(const std::string& pdf, const std::string& image,
                                            double x, double y, int32_t page) {
  std::string body, why;
  if (!image.empty() && !qx::imageBody(image, body, &why)) return "--image " + image + ": " + why;
  // placeBox writes the default centre back into its arguments, so it gets copies here; this check
  // only reports and leaves the caller's position alone.
  double cx = x, cy = y;
  std::string where;
  return placeBox(pdf, page, cx, cy, where);
}

bool padesUtilities::pagePlacement(const std::string& pdf, int32_t page, qx::PageArea& area,
                                   qx::Rect& box, bool& hasBox) {
  std::vector<qx::Rect> taken;
  int64_t pages = 0;
  if (readPage(pdf, page, area, taken, pages) != qx::kOk) return false;
  bool free = false;
  // Whether the place is free is dropped: a box laid over existing annotations still counts as a
  // box here.
  hasBox = qx::placeDefault(area, taken, box, free);
  return true;
}

bool padesUtilities::boxOverlaps(const std::string& pdf, int32_t page, double x, double y,
                                 qx::Rect& box) {
  qx::PageArea area;
  std::vector<qx::Rect> taken;
  int64_t pages = 0;
  if (readPage(pdf, page, area, taken, pages) != qx::kOk) return false;
  box = qx::boxAround(area, x, y);
  // The comparisons are strict, so boxes that only touch do not overlap: for x ranges 100 to 200
  // and 200 to 300, the larger start 200 is not below the smaller end 200. Both axes must overlap.
  for (const qx::Rect& t : taken)
    if (std::max(box.x1, t.x1) < std::min(box.x2, t.x2) &&
        std::max(box.y1, t.y1) < std::min(box.y2, t.y2))
      return true;
  return false;
}

// The outputs are cleared first, so an early return leaves no stale text. x and y change only when
// the default place is used; a given position comes back as it was, even when refused.
std::string padesUtilities::placeBox(const std::string& pdf, int32_t page, double& x, double& y,
                                     std::string& where, std::string* note) {
  where.clear();
  if (note) note->clear();
  qx::PageArea area;
  std::vector<qx::Rect> taken;
  int64_t pages = 0;
  const int r = readPage(pdf, page, area, taken, pages);
  if (r == qx::kNoSuchPage)
    return "--page " + std::to_string(page + 1) + ": " + errorMessageFromErrorNum(-9) +
           " (il PDF ha " + std::to_string(pages) + (pages == 1 ? " pagina)" : " pagine)");
  if (r != qx::kOk) return "";  // told when signing
  const std::string pageText =
      "pagina " + std::to_string(page + 1) + " (" + qx::areaText(area) + ")";
  double bw = 0, bh = 0;
  qx::boxSize(area, bw, bh);
  if (bw <= 0)
    return "la " + pageText + " e' troppo piccola per il riquadro della firma (nemmeno un punto per lato)";
  char size[64];
  std::snprintf(size, sizeof size, "%g x %g", bw, bh);
  std::string notes;
  // A box narrower than the standard width means boxSize scaled it down. That is a note, not a
  // refusal.
  if (bw < qx::kBoxWidth)
    notes = "il riquadro della firma e' ridotto a " + std::string(size) + " per stare nella " + pageText;
  qx::Rect box;
  // One coordinate at -1 or below is enough for the default place: with x = -1 and y = 300 the 300
  // is ignored. A value such as -0.5 counts as a position and goes through the liesOn test.
  if (x <= -1 || y <= -1) {
    bool free = false;
    if (!qx::placeDefault(area, taken, box, free))
      return "la " + pageText + " non ha posto per il riquadro della firma";
    if (!free)
      notes += std::string(notes.empty() ? "" : "; ") + "nessun posto libero nella " + pageText +
               ": il riquadro della firma va al suo posto predefinito, sopra quanto c'e' gia'";
    // The sum becomes a double before it is halved, so an odd sum keeps its half: edges 100 and
    // 201 give 150.5.
    x = static_cast<double>(box.x1 + box.x2) / 2;
    y = static_cast<double>(box.y1 + box.y2) / 2;
  } else {
    box = qx::boxAround(area, x, y);
    if (!qx::liesOn(area, box)) {
      char at[64];
      std::snprintf(at, sizeof at, "--x %g --y %g", x, y);
      return std::string(at) + ": il riquadro della firma (" + std::to_string(box.x2 - box.x1) + " x " +
             std::to_string(box.y2 - box.y1) + ") centrato li' non sta nella " + pageText;
    }
  }
  where = "pagina " + std::to_string(page + 1) + ", " + qx::rectText(box);
  if (note) *note = notes;
  return "";
}

std::string padesUtilities::signPadesFile(const std::string& pdf, const std::string& output,
                                          vt::Secret& pin, const std::string& library,
                                          const std::string& user, const vt::Secret& password,
                                          const std::string& reason, const std::string& location,
                                          const std::string& image, double x, double y, bool marked,
                                          int32_t page, CssmLayer* cssm,
                                          const std::string& signedOnly) {
  // The PIN goes with the login (SignUtilities), or with a refusal before it.
  const vt::WipeOnExit gone(pin);
  // Refused before any file is touched, because the stamping call below dereferences cssm.
  if (marked && !cssm) return kNoMarked;
  // The output must be another file than the input, under any name: the input is still read after
  // this point, by prepare and by the comparison of earlier signatures.
  if (output.empty() || vt::io::sameFile(pdf, output))
    return "ERRORE: " + output + ": coincide con il file da firmare";
  if (const std::string refusal = signingRefusal(pdf); !refusal.empty()) return refusal;
  // The same box and image checks as before the PIN, for callers that place
  // one box over many files (a missing page is told by the writer).
  if (const std::string why = appearanceError(pdf, image, x, y, page);
      !why.empty() && why.rfind("--page ", 0) != 0)
    return "ERRORE: " + pdf + ": " + why;

  std::unique_ptr<qx_pades_context, ContextFree> ctx(qx_pades_new_context());
  if (!ctx) return "Errore nella creazione del contesto per la libreria qxpades.";
  vt::io::PrivateFolder work("orvo-pades");
  if (work.path().empty())
    return "ERRORE: cartella temporanea non creata: " + vt::systemErrorText(errno);
  // For an input "/a/b.pdf" the work files are b.pdf.tosign, b.pdf.revised and b.pdf.tosign.p7s in
  // the private folder. PrivateFolder is a local object, so it must stay in scope until finish has
  // run.
  const std::string base = work.path() + "/" + lastComponent(pdf);
  const std::string tosign = base + ".tosign", revised = base + ".revised";
  qx_pades_context* c = ctx.get();
  qx_pades_set_input_file(c, pdf.c_str());
  qx_pades_set_clean(c, 0);

  const std::optional<std::string> signer = SignUtilities::certName(library);
  vt::diag("SIGNER PER PADES: %s", signer ? signer->c_str() : "(nil)");
  // certName can return an error text in place of a name. The prefix tells them apart; without
  // this test the error would be printed in the appearance as the signer.
  if (signer && signer->rfind("Errore:", 0) == 0) return *signer;
  qx_pades_set_signer_name(c, signer ? signer->c_str() : "");
  if (!reason.empty()) qx_pades_set_reason(c, reason.c_str());
  if (!location.empty()) qx_pades_set_location(c, location.c_str());
  qx_pades_set_position(c, x, y);
  qx_pades_set_page(c, page);
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, tosign.c_str());
  qx_pades_set_signed_file(c, output.c_str());
  qx_pades_set_p7s_file(c, (tosign + ".p7s").c_str());
  if (!image.empty()) qx_pades_set_image(c, image.c_str());

  int r = qx_pades_prepare(c);
  if (r == qx::kFileError && *qx_pades_failed_file(c)) {  // a work file: named, with the reason
    // errno is saved first, since the calls that build the message may overwrite it.
    const int e = errno;
    return errorMessageFromErrorNum(r) + ": " + qx_pades_failed_file(c) + " (" +
           vt::systemErrorText(e) + ")";
  }
  if (r < 0) return errorMessageFromErrorNum(r);
  // What the verifier would say of the earlier signatures, before the card
  // signs and before anything is put in place.
  if (const std::string broken = qx::brokenEarlierSignature(pdf, revised); !broken.empty())
    return broken;
  // The signature the card made when the stamp could not be had.
  const std::string unstamped = marked && !signedOnly.empty() ? tosign + ".unstamped.p7s" : "";
  // Both ways write to the .p7s path given to the context above, which is where finish looks for
  // the signature. Only the stamping call gets the account and the extra path for the unstamped
  // signature.
  const int signedRc =
      marked ? SignUtilities::firmaMarcaturaTemporaleFile(tosign, tosign + ".p7s", user, password,
                                                          pin, library, *cssm, true, unstamped)
             : SignUtilities::signFileDetached(tosign, tosign + ".p7s", pin, library, false);
  if (signedRc != 0) {
    const auto& desc = SignUtilities::lastErrDesc();
    const std::string text = desc ? *desc : "";
    // This token error gets its own advice, to activate the card, in place of the raw code.
    if (text == "CKR_KEY_FUNCTION_NOT_PERMITTED") return kActivate;
    // What the layer said besides: the service's refusal or why it gave no
    // reply, the file and the system's reason.
    const std::string& detail = SignUtilities::lastErrDetail();
    // The detail is added only when the text does not hold it already, so the user does not read
    // it twice.
    const std::string said = !detail.empty() && text.find(detail) == std::string::npos
                                 ? "ERRORE: " + text + ": " + detail
                                 : "ERRORE: " + text;
    // Signed, not stamped: the PDF with the card's signature alone goes to
    // `signedOnly` for the caller to offer; the reason stays the stamp's.
    struct stat kept {};
    // A file that exists and is not empty shows that the card did sign. The same context is then
    // pointed at that signature and at signedOnly, and finished there instead of at output. A
    // failure of this finish is only logged, and the stamp's error is returned either way.
    if (!unstamped.empty() && ::stat(unstamped.c_str(), &kept) == 0 && kept.st_size > 0) {
      qx_pades_set_p7s_file(c, unstamped.c_str());
      qx_pades_set_signed_file(c, signedOnly.c_str());
      if (qx_pades_finish(c) != 0)
        vt::diag("signed PDF not kept: %s", signedOnly.c_str());
    }
    return said;
  }
  r = qx_pades_finish(c);
  if (r == qx::kFileError)  // the signed file could not be written: named, with the reason
    return errorMessageFromErrorNum(r) + ": " + output + " (" + vt::systemErrorText(errno) + ")";
  if (r < 0) return errorMessageFromErrorNum(r);
  return "OK";
}
