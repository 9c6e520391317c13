#include "padesUtilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "SignUtilities.h"
#include "appearance.h"
#include "pdfdoc.h"
#include "qx_pades.h"
#include "vtFileIO.h"
#include "vtLayer.h"

namespace {

constexpr const char* kActivate = "È necessario attivare la Smart Card/Lanterna per poter firmare!";
constexpr const char* kLocked =
    "Il PDF contiene una firma che blocca le modifiche: non e' possibile aggiungere firme";
constexpr const char* kNoMarked = "ERRORE: la firma PDF con marcatura temporale non e' disponibile";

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

std::string padesUtilities::appearanceError(const std::string& pdf, const std::string& image,
                                            double x, double y, int32_t page) {
  std::string body;
  if (!image.empty() && !qx::imageBody(image, body)) {
    std::string head;
    if (!vt::io::readFile(image, head, 1) && errno != EFBIG)
      return "--image " + image + ": cannot be read (" + std::strerror(errno) + ")";
    return "--image " + image + ": not a JPEG image that can be placed";
  }
  std::unique_ptr<qx_pades_context, ContextFree> ctx(qx_pades_new_context());
  if (!ctx) return "";
  qx_pades_set_input_file(ctx.get(), pdf.c_str());
  int64_t pages = 0;
  if (qx_pades_get_num_pages(ctx.get(), &pages) != 0) return "";  // told when signing
  if (page < 0 || page >= pages)
    return "--page " + std::to_string(page + 1) + ": " + errorMessageFromErrorNum(-9) +
           " (the PDF has " + std::to_string(pages) + (pages == 1 ? " page)" : " pages)");
  if (x == -1 && y == -1) return "";
  char where[96];
  std::snprintf(where, sizeof where, "--x %g --y %g", x, y);
  double w = 0, h = 0;
  int rotate = 0;
  if (qx_pades_get_page_size(ctx.get(), page, &w, &h) != 0 ||
      qx_pades_get_page_rotate(ctx.get(), page, &rotate) != 0)
    return "";
  const qx::Rect r = qx::placeWidget(w, h, rotate, 0, x, y);
  if (x < 0 || y < 0 || x >= w || y >= h || r.x1 < 0 || r.y1 < 0 ||
      static_cast<double>(r.x2) > w || static_cast<double>(r.y2) > h) {
    char text[192];
    std::snprintf(text, sizeof text,
                  ": the signature box (%lld x %lld) centred there does not lie on page %d "
                  "(%g x %g)",
                  static_cast<long long>(r.x2 - r.x1), static_cast<long long>(r.y2 - r.y1),
                  page + 1, w, h);
    return where + std::string(text);
  }
  return "";
}

bool padesUtilities::defaultBox(const std::string& pdf, int32_t page, double& x, double& y,
                                std::string& where) {
  x = y = -1;
  std::unique_ptr<qx_pades_context, ContextFree> ctx(qx_pades_new_context());
  if (!ctx || qx_pades_set_input_file(ctx.get(), pdf.c_str()) != 0) return false;
  double w = 0, h = 0;
  int rotate = 0;
  if (qx_pades_get_page_size(ctx.get(), page, &w, &h) != 0 ||
      qx_pades_get_page_rotate(ctx.get(), page, &rotate) != 0)
    return false;
  int64_t places[1];
  const int64_t signatures = get_sigfields_indexes(pdf.c_str(), places, 1);
  if (signatures < 0) return false;
  if (signatures == 0) {
    // (u, v): 120 points left of the right edge and 75 below the top of
    // the page as it is shown, turned by /Rotate; (x, y) the same point in
    // the page's own space.
    const bool turned = rotate == 90 || rotate == 270;
    const double u = (turned ? h : w) - 120, v = (turned ? w : h) - 75;
    switch (rotate) {
      case 90: x = w - v, y = u; break;
      case 180: x = w - u, y = h - v; break;
      case 270: x = v, y = h - u; break;
      default: x = u, y = v;
    }
  }
  const qx::Rect r = qx::placeWidget(w, h, rotate, signatures, x, y);
  char text[160];
  std::snprintf(text, sizeof text, "page %d, [%lld %lld %lld %lld]", page + 1,
                static_cast<long long>(r.x1), static_cast<long long>(r.y1),
                static_cast<long long>(r.x2), static_cast<long long>(r.y2));
  where = text;
  return true;
}

std::string padesUtilities::signPadesFile(const std::string& pdf, const std::string& output,
                                          const std::string& pin, const std::string& library,
                                          const std::string& user,
                                          const std::string& password,
                                          const std::string& reason, const std::string& location,
                                          const std::string& image, double x, double y, bool marked,
                                          int32_t page, CssmLayer* cssm) {
  if (marked && !cssm) return kNoMarked;
  if (output.empty() || vt::io::sameFile(pdf, output))
    return "ERRORE: " + output + ": coincide con il file da firmare";
  if (!qx_pades_is_unprotected(pdf.c_str())) return errorMessageFromErrorNum(-10);
  if (!qx_pades_is_unlocked(pdf.c_str())) return kLocked;

  std::unique_ptr<qx_pades_context, ContextFree> ctx(qx_pades_new_context());
  if (!ctx) return "Errore nella creazione del contesto per la libreria qxpades.";
  vt::io::PrivateFolder work("orvo-pades");
  if (work.path().empty())
    return "ERRORE: cartella temporanea non creata: " + vt::systemErrorText(errno);
  const std::string base = work.path() + "/" + lastComponent(pdf);
  const std::string tosign = base + ".tosign", revised = base + ".revised";
  qx_pades_context* c = ctx.get();
  qx_pades_set_input_file(c, pdf.c_str());
  qx_pades_set_clean(c, 0);

  const std::optional<std::string> signer = SignUtilities::certName(library);
  vt::diag("SIGNER PER PADES: %s", signer ? signer->c_str() : "(nil)");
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
  if (r < 0) return errorMessageFromErrorNum(r);
  const int signedRc =
      marked ? SignUtilities::firmaMarcaturaTemporaleFile(tosign, tosign + ".p7s", user, password,
                                                          pin, library, *cssm, true)
             : SignUtilities::signFileDetached(tosign, tosign + ".p7s", pin, library, false);
  if (signedRc != 0) {
    const auto& desc = SignUtilities::lastErrDesc();
    const std::string text = desc ? *desc : "";
    if (text == "CKR_KEY_FUNCTION_NOT_PERMITTED") return kActivate;
    return "ERRORE: " + text;
  }
  r = qx_pades_finish(c);
  if (r == qx::kFileError)  // the signed file could not be written: named, with the reason
    return errorMessageFromErrorNum(r) + ": " + output + " (" + vt::systemErrorText(errno) + ")";
  if (r < 0) return errorMessageFromErrorNum(r);
  return "OK";
}
