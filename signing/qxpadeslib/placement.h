// Where a visible signature goes on its page: one box size and one default
// place, used by the command line, the placement window and the revision
// writer alike.
//
// Coordinates are the page's own (points, as its boxes are written); the
// box is upright as the page is shown, so on a page turned by /Rotate 90 or
// 270 it is 80 wide and 200 high in page coordinates. The visible page is
// the CropBox within the MediaBox, origins included. A page smaller than
// the box (in whole points) gets the box scaled down to fit it, its
// proportions kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct Rect {
  int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The box as the page is shown, in points.
inline constexpr double kBoxWidth = 200;
inline constexpr double kBoxHeight = 80;
// The first default place: the box's top-right corner this far from the
// right edge and from the top of the page as shown.
inline constexpr double kBoxRight = 20;
inline constexpr double kBoxTop = 35;
// Between two default places; also the margin tried when the ones above
// leave no room on a small page.
inline constexpr double kBoxGap = 10;
// Rows and columns of default places looked at, at most.
inline constexpr int kMaxPlaces = 200;

struct PageArea {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // the visible page
  int rotate = 0;                         // 0, 90, 180 or 270
  bool turned() const { return rotate == 90 || rotate == 270; }
  // Width and height as the page is shown.
  double shownWidth() const { return turned() ? y2 - y1 : x2 - x1; }
  double shownHeight() const { return turned() ? x2 - x1 : y2 - y1; }
};

// A point as shown (s right, t up from the bottom-left corner of the page
// as shown) in page coordinates, and back.
void pagePoint(const PageArea& page, double s, double t, double& x, double& y);
void shownPoint(const PageArea& page, double x, double y, double& s, double& t);

// Width and height of the box as the page is shown: kBoxWidth x kBoxHeight,
// or scaled down (whole points) to fit a smaller page; 0 x 0 when the page
// has not one whole point each way.
void boxSize(const PageArea& page, double& width, double& height);
// The box centred on (x, y), edges truncated toward zero.
Rect boxAround(const PageArea& page, double x, double y);
// True when the whole box lies on the visible page.
bool liesOn(const PageArea& page, const Rect& box);
// The first free default place, in columns from the right edge of the page
// as shown, each from the top down: with the margins above, then (a small
// page) with kBoxGap all round. Free: on the visible page and over none of
// `taken` (the page's annotations). False when there is none.
bool defaultPlace(const PageArea& page, const std::vector<Rect>& taken, Rect& out);
// Where the box goes without a given centre: the first free default place;
// when none is free, the first default place over what is there (`free`
// false); on a page with no room for the margins, the box as near the top
// right as the page lets it, within the page. False only for a page without
// one whole point each way.
bool placeDefault(const PageArea& page, const std::vector<Rect>& taken, Rect& out, bool& free);
// "300 x 400" (as shown), and the corners when the origin is not (0, 0):
// "300 x 400, from (100, 200) to (400, 600)".
std::string areaText(const PageArea& page);
// "[x1 y1 x2 y2]".
std::string rectText(const Rect& r);

}  // namespace qx
