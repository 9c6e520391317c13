#include "placement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qx {
namespace {

// A rectangle as shown (u right, v up from the bottom-left corner of the
// page as shown) in the page's own coordinates.
Rect fromShown(const PageArea& p, double u1, double v1, double u2, double v2) {
  double ax, ay, bx, by;
  pagePoint(p, u1, v1, ax, ay);
  pagePoint(p, u2, v2, bx, by);
  const double x1 = std::min(ax, bx), x2 = std::max(ax, bx);
  const double y1 = std::min(ay, by), y2 = std::max(ay, by);
  // Whole points, moved inward when the page's corner is not whole.
  const double w = x2 - x1, h = y2 - y1;
  const double left = std::ceil(x1), bottom = std::ceil(y1);
  return Rect{static_cast<int64_t>(left), static_cast<int64_t>(bottom),
              static_cast<int64_t>(left + w), static_cast<int64_t>(bottom + h)};
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void pagePoint(const PageArea& p, double s, double t, double& x, double& y) {
  switch (p.rotate) {
    case 90: x = p.x2 - t, y = p.y1 + s; break;
    case 180: x = p.x2 - s, y = p.y2 - t; break;
    case 270: x = p.x1 + t, y = p.y2 - s; break;
    default: x = p.x1 + s, y = p.y1 + t;
  }
}

void shownPoint(const PageArea& p, double x, double y, double& s, double& t) {
  switch (p.rotate) {
    case 90: s = y - p.y1, t = p.x2 - x; break;
    case 180: s = p.x2 - x, t = p.y2 - y; break;
    case 270: s = p.y2 - y, t = x - p.x1; break;
    default: s = x - p.x1, t = y - p.y1;
  }
}

Rect boxAround(const PageArea& page, double x, double y) {
  const double w = page.turned() ? kBoxHeight : kBoxWidth;
  const double h = page.turned() ? kBoxWidth : kBoxHeight;
  return Rect{static_cast<int64_t>(x - w / 2), static_cast<int64_t>(y - h / 2),
              static_cast<int64_t>(x + w / 2), static_cast<int64_t>(y + h / 2)};
}

bool liesOn(const PageArea& page, const Rect& b) {
  return b.x1 < b.x2 && b.y1 < b.y2 && static_cast<double>(b.x1) >= page.x1 &&
         static_cast<double>(b.y1) >= page.y1 && static_cast<double>(b.x2) <= page.x2 &&
         static_cast<double>(b.y2) <= page.y2;
}

bool defaultPlace(const PageArea& page, const std::vector<Rect>& taken, Rect& out) {
  const double w = page.shownWidth(), h = page.shownHeight();
  const double margins[][2] = {{kBoxRight, kBoxTop}, {kBoxGap, kBoxGap}};
  for (const auto& m : margins) {
    for (int c = 0; c < kMaxPlaces; ++c) {
      const double u2 = w - m[0] - c * (kBoxWidth + kBoxGap), u1 = u2 - kBoxWidth;
      if (u1 < 0) break;
      for (int r = 0; r < kMaxPlaces; ++r) {
        const double v2 = h - m[1] - r * (kBoxHeight + kBoxGap), v1 = v2 - kBoxHeight;
        if (v1 < 0) break;
        const Rect box = fromShown(page, u1, v1, u2, v2);
        if (!liesOn(page, box)) continue;
        if (std::none_of(taken.begin(), taken.end(),
                         [&](const Rect& t) { return overlaps(box, t); })) {
          out = box;
          return true;
        }
      }
    }
  }
  return false;
}

std::string areaText(const PageArea& page) {
  std::string s = number(page.shownWidth()) + " x " + number(page.shownHeight());
  if (page.x1 != 0 || page.y1 != 0)
    s += ", from (" + number(page.x1) + ", " + number(page.y1) + ") to (" + number(page.x2) +
         ", " + number(page.y2) + ")";
  return s;
}

std::string rectText(const Rect& r) {
  return "[" + std::to_string(r.x1) + " " + std::to_string(r.y1) + " " + std::to_string(r.x2) +
         " " + std::to_string(r.y2) + "]";
}

}  // namespace qx
