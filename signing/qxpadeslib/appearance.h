// The visible side of a signature: where the widget goes on the page, the
// widget annotation (also the signature field), the appearance N, the form
// FRM that undoes the page's rotation, the layers n0 (blank) and n2 (texts and
// image), the font and the JPEG image. Each builder returns an object body in
// compact syntax (a dictionary, and for streams the stream part), ready to
// stand between "N G obj\n" and "endobj".
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct Rect {
  int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Rect of the k-th signature (k = signatures already in the PDF) on a page of
// width w and height h (box elements 2 and 3) rotated by `rotate` (0, 90, 180
// or 270). (x, y) is the widget's centre; x <= -1 or y <= -1 asks for the
// default place, below the top margin and one widget height lower for each
// earlier signature. Edges are truncated toward zero.
Rect placeWidget(double w, double h, int rotate, int64_t k, double x, double y);

std::string rectText(const Rect& r);
std::string ref(int64_t num);  // "N 0 R"

// A stream object's body: the dictionary (without its closing ">>") gets
// /Length, then the data.
std::string streamBody(std::string dictOpen, const std::string& data);

struct WidgetRefs {
  int64_t pageNum = 0, pageGen = 0, frm = 0, sig = 0, n = 0;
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

// The JPEG as an image XObject. False (and a logged reason) when the file
// cannot be read or is not a JPEG libjpeg takes: the signature then has no
// image.
bool imageBody(const std::string& path, std::string& out);

// "qxpdfsign_font_%d" and "qxpades sig %d" with k + 1.
std::string fontName(int64_t fieldNumber);
std::string fieldName(int64_t fieldNumber);

}  // namespace qx
