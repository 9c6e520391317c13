// PAdES signing facade: a PDF signed end to end on the card. The revision is
// prepared in a private folder (0700) that is removed afterwards, the bytes
// its /ByteRange covers are signed detached on the card (SignUtilities), and
// the signature is written into the placeholder of the output.
#pragma once

#include <cstdint>
#include <string>

#include "placement.h"

class CssmLayer;

namespace vt {
class Secret;
}

class padesUtilities {
 public:
  padesUtilities() = delete;

  // Signs `pdf` into `output` on page index `page` (0 = first) with a visible
  // appearance that shows the date, the signer's common name, `reason` and
  // `location`, and the JPEG `image` when given. (x, y) is the widget's
  // centre; -1 asks for the default place. Returns "OK" or the text for the
  // user; nothing is written on failure. With `marked` the signature is
  // time-stamped (CAdES-T) by the service of `cssm` with the account `user`,
  // `password`; marked without `cssm` is refused. When the card signed and
  // the stamp could not be had and `signedOnly` is given (a private path),
  // the PDF signed without the stamp is written there and the stamp's
  // failure returned: the caller asks the user what to do with it. The PIN
  // is wiped once the token took it, or when the call returns before.
  static std::string signPadesFile(const std::string& pdf, const std::string& output,
                                   vt::Secret& pin, const std::string& library,
                                   const std::string& user, const vt::Secret& password,
                                   const std::string& reason, const std::string& location,
                                   const std::string& image, double x, double y, bool marked,
                                   int32_t page = 0, CssmLayer* cssm = nullptr,
                                   const std::string& signedOnly = {});

  static std::string errorMessageFromErrorNum(int32_t number);

  // What signPadesFile refuses of the PDF itself, told before the PIN is
  // asked: "" or the text for the user (a password-protected file, a
  // certification that allows no change).
  static std::string signingRefusal(const std::string& pdf);

  // What signPadesFile would refuse of the appearance, told before the card
  // is used: "" when `image` (if given) is a JPEG that decodes whole and can
  // be placed, and the box centred on (x, y) lies whole on the visible page
  // index `page` (without a position the box always has a place); else one
  // line naming the argument ("--image F: ...", "--x X --y Y: ...",
  // "--page N: ...") and the reason (the image's size and the bound, the
  // page's visible size). A PDF that cannot be read is left to
  // signPadesFile.
  static std::string appearanceError(const std::string& pdf, const std::string& image, double x,
                                     double y, int32_t page);

  // Where the box goes on page index `page` (the writer places it the same
  // way): centred on (x, y) when both are given, else at the first free
  // default place, or, with none free, at the default place over what is
  // there (qx::placeDefault); its centre is then set in x, y. `where` says
  // it as "pagina N, [x1 y1 x2 y2]" (points); `note` (when given) says what
  // the user should know of it: the box scaled down to fit a small page, or
  // laid over what is on the page (the texts in Italian, as the refusals).
  // Returns "" or the refusal as
  // appearanceError words it; "" with `where` empty when the PDF cannot be
  // read (left to signPadesFile).
  static std::string placeBox(const std::string& pdf, int32_t page, double& x, double& y,
                              std::string& where, std::string* note = nullptr);

  // Whether the box centred on (x, y) of page index `page` lies over
  // something the page already holds (a signature's box, another
  // annotation); `box` is then where it lies, in points. False when it
  // does not or the page cannot be read.
  static bool boxOverlaps(const std::string& pdf, int32_t page, double x, double y,
                          qx::Rect& box);

  // The visible area of page index `page` and the box placeBox gives it
  // without a position (`hasBox` false only on a page too small for any
  // box). False when the page cannot be read.
  static bool pagePlacement(const std::string& pdf, int32_t page, qx::PageArea& area,
                            qx::Rect& box, bool& hasBox);
};
