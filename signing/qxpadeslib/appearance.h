// The visible side of a signature: where the widget goes on the page, the
// widget annotation (also the signature field), the appearance N, the form
// FRM that undoes the page's rotation, the layers n0 (blank) and n2 (texts and
// image), the font and the JPEG image. Each builder returns an object body in
// compact syntax (a dictionary, and for streams the stream part), ready to
// stand between "N G obj\n" and "endobj".
#pragma once

#include <cstdint>
#include <string>

#include "placement.h"

namespace qx {

std::string ref(int64_t num);  // "N 0 R"

// A stream object's body: the dictionary (without its closing ">>") gets
// /Length, then the data.
std::string streamBody(std::string dictOpen, const std::string& data);

struct WidgetRefs {
  int64_t pageNum = 0, pageGen = 0, frm = 0, sig = 0, n = 0;
  // The form asks viewers to make field appearances anew (/NeedAppearances
  // true): the widget also gets a border colour (/MK /BC), the one part of
  // a signature's look that a viewer which makes them anew (poppler) draws.
  bool framed = false;
};
std::string widgetBody(const WidgetRefs& refs, int64_t fieldNumber, const Rect& rect,
                       const std::string& pdfDate, bool visible);
std::string appearanceNBody(const Rect& rect, int64_t frm);
std::string frmBody(const Rect& rect, int64_t n0, int64_t n2, int rotate, double w, double h);
std::string n0Body(int64_t font, const std::string& fontName);

struct LayerTexts {
  std::string signer, reason, location;  // ISO-8859-1 bytes
  bool showDate = true;
  std::string displayDate;
};
// Layer n2; image 0 for none. False when deflate fails.
bool n2Body(const Rect& rect, int64_t font, const std::string& fontName, const LayerTexts& t,
            int64_t image, int rotate, double w, double h, std::string& out);
std::string fontBody(const std::string& fontName);

// The JPEG as an image XObject. False, with the reason in `why` (and
// logged), when the file cannot be read, is larger than an image may be (in
// bytes or pixels: the size and the bound named), is no JPEG, or libjpeg
// does not decode it whole without a warning (cut short or corrupt data, in
// libjpeg's words).
bool imageBody(const std::string& path, std::string& out, std::string* why = nullptr);

// "qxpdfsign_font_%d" and "qxpades sig %d" with k + 1.
std::string fontName(int64_t fieldNumber);
std::string fieldName(int64_t fieldNumber);

}  // namespace qx
