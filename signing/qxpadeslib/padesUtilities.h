// PAdES signing facade: a PDF signed end to end on the card. The revision is
// prepared in a private folder (0700) that is removed afterwards, the bytes
// its /ByteRange covers are signed detached on the card (SignUtilities), and
// the signature is written into the placeholder of the output.
#pragma once

#include <cstdint>
#include <string>

class CssmLayer;

class padesUtilities {
 public:
  padesUtilities() = delete;

  // Signs `pdf` into `output` on page index `page` (0 = first) with a visible
  // appearance that shows the date, the signer's common name, `reason` and
  // `location`, and the JPEG `image` when given. (x, y) is the widget's
  // centre; -1 asks for the default place. Returns "OK" or the text for the
  // user; nothing is written on failure. With `marked` the signature is
  // time-stamped (CAdES-T) by the service of `cssm` with the account `user`,
  // `password`; marked without `cssm` is refused.
  static std::string signPadesFile(const std::string& pdf, const std::string& output,
                                   const std::string& pin, const std::string& library,
                                   const std::string& user, const std::string& password,
                                   const std::string& reason, const std::string& location,
                                   const std::string& image, double x, double y, bool marked,
                                   int32_t page = 0, CssmLayer* cssm = nullptr);

  static std::string errorMessageFromErrorNum(int32_t number);

  // What signPadesFile would refuse of the appearance, told before the card
  // is used: "" when `image` (if given) is a JPEG that can be placed and the
  // widget centred on (x, y) (unless both are -1) lies whole on page index
  // `page`; else one line naming the argument ("--image F: ...", "--x X
  // --y Y: ...", "--page N: ..."). A PDF that cannot be read is left to
  // signPadesFile.
  static std::string appearanceError(const std::string& pdf, const std::string& image, double x,
                                     double y, int32_t page);

  // Where a box without a position given goes on page index `page`: on a
  // PDF not yet signed, centred where the placement window first lays its
  // box (120 points from the right edge, 75 below the top: x, y set); on a
  // signed one, below the boxes already there (x, y left at -1). On a page
  // turned by /Rotate the corner is the one the reader shows. `where`
  // says it as "page N, [x1 y1 x2 y2]" (points). False when the PDF or the
  // page cannot be read (left to signPadesFile).
  static bool defaultBox(const std::string& pdf, int32_t page, double& x, double& y,
                         std::string& where);
};
