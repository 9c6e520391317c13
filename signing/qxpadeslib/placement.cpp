/*
 * Works out the whole-point rectangle of a signature box on a page that may be turned, small or
 * off the origin. The default places are searched in shown coordinates, where the box is upright,
 * and pagePoint then converts the corners to page coordinates for comparison with the annotations.
 * boxSize decides the scale first and gives 0 when no box is possible. placeDefault tries
 * defaultPlace with the annotations, then without them, and only then squeezes the margins.
 */
#include "placement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qx {
namespace {

// A rectangle as shown (u right, v up from the bottom-left corner of the
// page as shown) in the page's own coordinates.
Rect fromShown(const PageArea& p, double u1, double v1, double u2, double v2) {
  // A turn can make either corner the left or the lower one, so the edges are sorted after
  // conversion.
  double ax, ay, bx, by;
  pagePoint(p, u1, v1, ax, ay);
  pagePoint(p, u2, v2, bx, by);
  const double x1 = std::min(ax, bx), x2 = std::max(ax, bx);
  const double y1 = std::min(ay, by), y2 = std::max(ay, by);
  // Whole points, moved inward when the page's corner is not whole.
  const double w = x2 - x1, h = y2 - y1;
  // The size is added to the rounded corner and so is kept: 10.5 to 210.5 becomes 11 to 211. That
  // can cross the far edge of the page, which is why callers test with liesOn or shift the box.
  const double left = std::ceil(x1), bottom = std::ceil(y1);
  return Rect{static_cast<int64_t>(left), static_cast<int64_t>(bottom),
              static_cast<int64_t>(left + w), static_cast<int64_t>(bottom + h)};
}

// The whole points of the visible page: its edges rounded inward, within
// what an integer edge can hold.
constexpr double kFar = 1e12;
void wholeEdges(const PageArea& p, double& x1, double& y1, double& x2, double& y2) {
  // An infinite or NaN edge counts as 0, and the clamp keeps later casts to int64_t defined.
  auto in = [](double v) { return std::isfinite(v) ? std::clamp(v, -kFar, kFar) : 0.0; };
  x1 = std::ceil(in(p.x1)), y1 = std::ceil(in(p.y1));
  x2 = std::floor(in(p.x2)), y2 = std::floor(in(p.y2));
}

// Width and height of the whole points of the page as shown.
void wholeSpan(const PageArea& p, double& across, double& up) {
  double x1, y1, x2, y2;
  wholeEdges(p, x1, y1, x2, y2);
  const double w = std::max(0.0, x2 - x1), h = std::max(0.0, y2 - y1);
  across = p.turned() ? h : w;
  up = p.turned() ? w : h;
}

bool overlaps(const Rect& a, const Rect& b) {
  // Strict comparisons: boxes that only share an edge do not overlap.
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void pagePoint(const PageArea& p, double s, double t, double& x, double& y) {
  // On a page [0 0 600 800] turned by 90, the shown point (10, 20) is x = 600 - 20 = 580, y = 0 +
  // 10 = 10; shownPoint takes it back.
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

void boxSize(const PageArea& page, double& width, double& height) {
  width = kBoxWidth, height = kBoxHeight;
  double across = 0, up = 0;
  wholeSpan(page, across, up);
  if (across >= kBoxWidth && up >= kBoxHeight) return;
  // The tighter side decides: a 100 x 100 page gives min(0.5, 1.25) = 0.5, so a box of 100 x 40.
  const double scale = std::min(across / kBoxWidth, up / kBoxHeight);
  width = std::floor(kBoxWidth * scale);
  height = std::floor(kBoxHeight * scale);
  // A side rounded down to 0 makes both 0, which defaultPlace and placeDefault take as no box
  // possible.
  if (width < 1 || height < 1) width = height = 0;
}

Rect boxAround(const PageArea& page, double x, double y) {
  double bw = 0, bh = 0;
  boxSize(page, bw, bh);
  // A quarter turn swaps the sides in page coordinates. Around (300, 400) the full box is [200 360
  // 400 440], or [260 300 340 500] when turned. Nothing here keeps it on the page; liesOn tells.
  const double w = page.turned() ? bh : bw;
  const double h = page.turned() ? bw : bh;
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
  double bw = 0, bh = 0;
  boxSize(page, bw, bh);
  if (bw <= 0) return false;
  const double margins[][2] = {{kBoxRight, kBoxTop}, {kBoxGap, kBoxGap}};
  for (const auto& m : margins) {
    for (int c = 0; c < kMaxPlaces; ++c) {
      // On an unturned 600 x 800 page the first box is [380 685 580 765]; the next row lies 80 +
      // 10 = 90 lower.
      const double u2 = w - m[0] - c * (bw + kBoxGap), u1 = u2 - bw;
      if (u1 < 0) break;
      for (int r = 0; r < kMaxPlaces; ++r) {
        const double v2 = h - m[1] - r * (bh + kBoxGap), v1 = v2 - bh;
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

bool placeDefault(const PageArea& page, const std::vector<Rect>& taken, Rect& out, bool& free) {
  free = defaultPlace(page, taken, out);
  if (free) return true;
  const auto over = [&](const Rect& box) {
    return std::any_of(taken.begin(), taken.end(), [&](const Rect& t) { return overlaps(box, t); });
  };
  // With nothing taken, the search yields the first place that fits the page, so `free` has to be
  // worked out against the real list.
  if (defaultPlace(page, {}, out)) {
    free = !over(out);
    return true;
  }
  double bw = 0, bh = 0;
  boxSize(page, bw, bh);
  if (bw <= 0) return false;
  // No room for the margins: as much of them as the page leaves, the box
  // kept within the page's whole points.
  const double w = page.shownWidth(), h = page.shownHeight();
  // Half the spare room, at most the usual margin: a page 210 across with a box of 200 leaves 5 on
  // the right.
  const double right = std::clamp((w - bw) / 2, 0.0, kBoxRight);
  const double top = std::clamp((h - bh) / 2, 0.0, kBoxTop);
  out = fromShown(page, w - right - bw, h - top - bh, w - right, h - top);
  double x1, y1, x2, y2;
  wholeEdges(page, x1, y1, x2, y2);
  // Moves both edges together, so the box keeps its size. The low edge is corrected last and wins
  // if both are crossed.
  const auto shift = [](int64_t& lo, int64_t& hi, double min, double max) {
    if (static_cast<double>(hi) > max) {
      const int64_t d = hi - static_cast<int64_t>(max);
      lo -= d, hi -= d;
    }
    if (static_cast<double>(lo) < min) {
      const int64_t d = static_cast<int64_t>(min) - lo;
      lo += d, hi += d;
    }
  };
  shift(out.x1, out.x2, x1, x2);
  shift(out.y1, out.y2, y1, y2);
  free = !over(out);
  return liesOn(page, out);
}

std::string areaText(const PageArea& page) {
  std::string s = number(page.shownWidth()) + " x " + number(page.shownHeight());
  if (page.x1 != 0 || page.y1 != 0)
    s += ", da (" + number(page.x1) + ", " + number(page.y1) + ") a (" + number(page.x2) +
         ", " + number(page.y2) + ")";
  return s;
}

std::string rectText(const Rect& r) {
  return "[" + std::to_string(r.x1) + " " + std::to_string(r.y1) + " " + std::to_string(r.x2) +
         " " + std::to_string(r.y2) + "]";
}

}  // namespace qx
