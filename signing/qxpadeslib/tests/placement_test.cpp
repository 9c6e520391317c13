// Where the revision writer puts a visible signature, read back from the
// written file by qpdf (testing/pdf/page-boxes.py): every box whole on the
// visible page (CropBox within MediaBox, origins and /Rotate taken in),
// upright as the page is shown, over no other annotation; ten in a row on
// one page; a given centre off the visible page refused with nothing
// written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_fixtures.h"
#include "qx_pades.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;

struct Box {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string kind;  // "Widget Sig", ...
};

struct PageView {
  Box area;
  int rotate = 0;
  std::vector<Box> annots;
};

PageView pageView(const std::string& pdf) {
  std::string out;
  EXPECT_EQ(run(orvo::testing::python() + " " + shellQuote(orvo::testing::sourceDir() + "/testing/pdf/page-boxes.py") + " " +
                    shellQuote(pdf) + " 1",
                &out),
            0)
      << out;
  PageView v;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word == "area") {
      in >> v.area.x1 >> v.area.y1 >> v.area.x2 >> v.area.y2 >> v.rotate;
    } else if (word == "annot") {
      Box b;
      std::string subtype, ft;
      in >> subtype >> ft >> b.x1 >> b.y1 >> b.x2 >> b.y2;
      b.kind = subtype + " " + ft;
      v.annots.push_back(b);
    }
  }
  return v;
}

bool overlap(const Box& a, const Box& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

std::string text(const Box& b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "[%g %g %g %g]", b.x1, b.y1, b.x2, b.y2);
  return buf;
}

// The revision of `input` with a visible signature centred on (x, y) (-1:
// the default place), as `revised`; qx_pades_prepare's result.
int sign(const std::string& input, const std::string& revised, double x = -1, double y = -1) {
  qx_pades_context* c = qx_pades_new_context();
  qx_pades_set_input_file(c, input.c_str());
  qx_pades_set_clean(c, 0);
  qx_pades_set_signer_name(c, "ROSSI MARIO");
  qx_pades_set_position(c, x, y);
  qx_pades_set_revised_file(c, revised.c_str());
  qx_pades_set_tosign_file(c, (revised + ".tosign").c_str());
  const int r = qx_pades_prepare(c);
  qx_pades_free_context(c);
  return r;
}

// Every signature box of the page lies whole on its visible area, is
// 200 x 80 as the page is shown, and lies over no other annotation.
void expectPlacedWell(const std::string& pdf, size_t signatures) {
  const PageView v = pageView(pdf);
  const bool turned = v.rotate == 90 || v.rotate == 270;
  std::vector<Box> sigs;
  for (const Box& b : v.annots)
    if (b.kind == "Widget Sig") sigs.push_back(b);
  ASSERT_EQ(sigs.size(), signatures);
  for (const Box& s : sigs) {
    SCOPED_TRACE(text(s) + " on " + text(v.area) + " /Rotate " + std::to_string(v.rotate));
    EXPECT_GE(s.x1, v.area.x1);
    EXPECT_GE(s.y1, v.area.y1);
    EXPECT_LE(s.x2, v.area.x2);
    EXPECT_LE(s.y2, v.area.y2);
    EXPECT_EQ(s.x2 - s.x1, turned ? 80 : 200);
    EXPECT_EQ(s.y2 - s.y1, turned ? 200 : 80);
    for (const Box& o : v.annots) {
      if (o.x1 == s.x1 && o.y1 == s.y1 && o.x2 == s.x2 && o.y2 == s.y2) continue;
      EXPECT_FALSE(overlap(s, o)) << "over " << o.kind << " " << text(o);
    }
  }
}

TEST(BoxPlacement, DefaultBoxLiesOnTheVisiblePageOfEveryShape) {
  const std::string work = orvo::testing::makePrivateTempDir("qxplace");
  for (const char* file : {"base.pdf", "rot90.pdf", "rot180.pdf", "rot270.pdf", "rot-minus90.pdf",
                           "origin-rot0.pdf", "origin-rot90.pdf", "origin-rot180.pdf",
                           "origin-rot270.pdf", "cropbox.pdf", "small.pdf", "low-field.pdf"}) {
    SCOPED_TRACE(file);
    const std::string out = work + "/" + file;
    ASSERT_EQ(sign(testPdfs() + "/" + file, out), 0);
    expectPlacedWell(out, 1);
  }
}

// The default box sits at the top right of the page as shown: on a page
// turned by /Rotate, that corner of the page as stored is another.
TEST(BoxPlacement, TheFirstDefaultBoxIsAtTheTopRightAsShown) {
  const std::string work = orvo::testing::makePrivateTempDir("qxcorner");
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"base.pdf", "[375 727 575 807]"},
      {"origin-rot0.pdf", "[475 927 675 1007]"},
      // /Rotate 90: the top of the page as shown is its left edge.
      {"origin-rot90.pdf", "[135 822 215 1022]"},
      {"origin-rot180.pdf", "[120 235 320 315]"},
      {"origin-rot270.pdf", "[580 220 660 420]"},
      {"cropbox.pdf", "[130 385 330 465]"},
      {"small.pdf", "[90 10 290 90]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = work + "/" + c.file;
    ASSERT_EQ(sign(testPdfs() + "/" + c.file, out), 0);
    const PageView v = pageView(out);
    ASSERT_FALSE(v.annots.empty());
    EXPECT_EQ(text(v.annots.back()), c.want);
  }
}

// Ten signatures in a row on one page: each on the page, none over
// another; the later ones take another column when the first is full.
TEST(BoxPlacement, TenSignaturesOnOnePageNeverOverlap) {
  const std::string work = orvo::testing::makePrivateTempDir("qxten");
  for (const char* file : {"base.pdf", "origin-rot90.pdf"}) {
    SCOPED_TRACE(file);
    std::string in = testPdfs() + "/" + file;
    for (int k = 1; k <= 10; ++k) {
      const std::string out = work + "/" + std::to_string(k) + "-" + file;
      ASSERT_EQ(sign(in, out), 0) << "signature " << k;
      in = out;
    }
    expectPlacedWell(in, 10);
  }
}

// Without a given centre no page is refused for where the box goes: a page
// tiled by annotations, a field over most of a small page, a square page
// too narrow for the margins (signed three times over), a page smaller
// than the box. Each box lies whole on the visible page, upright as the
// page is shown, 200 x 80 or scaled down to fit with its proportions kept.
TEST(BoxPlacement, WithoutAGivenCentreEveryPageGetsItsBox) {
  const std::string work = orvo::testing::makePrivateTempDir("qxanyway");
  struct Case {
    const char* file;
    int times;
    double width, height;  // of each box
  } cases[] = {
      {"covered.pdf", 1, 200, 80},
      {"receipt.pdf", 1, 200, 80},
      {"square.pdf", 3, 200, 80},
      {"tiny.pdf", 2, 75, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string in = testPdfs() + "/" + c.file;
    for (int k = 1; k <= c.times; ++k) {
      const std::string out = work + "/" + std::to_string(k) + "-" + c.file;
      ASSERT_EQ(sign(in, out), 0) << "signature " << k;
      in = out;
    }
    const PageView v = pageView(in);
    size_t sigs = 0;
    for (const Box& s : v.annots) {
      if (s.kind != "Widget Sig") continue;
      ++sigs;
      SCOPED_TRACE(text(s) + " on " + text(v.area));
      EXPECT_GE(s.x1, v.area.x1);
      EXPECT_GE(s.y1, v.area.y1);
      EXPECT_LE(s.x2, v.area.x2);
      EXPECT_LE(s.y2, v.area.y2);
      EXPECT_EQ(s.x2 - s.x1, c.width);
      EXPECT_EQ(s.y2 - s.y1, c.height);
    }
    EXPECT_EQ(sigs, static_cast<size_t>(c.times));
  }
}

// A centre whose box does not lie whole on the visible page is refused,
// and nothing is written: the CropBox, not [0 0 width height], is the page.
TEST(BoxPlacement, AGivenCentreOffTheVisiblePageIsRefused) {
  const std::string work = orvo::testing::makePrivateTempDir("qxoff");
  struct Case {
    const char* file;
    double x, y;
    bool placed;
  } cases[] = {
      {"cropbox.pdf", 200, 60, false},   // below the CropBox [50 100 350 500]
      {"cropbox.pdf", 40, 300, false},   // left of it
      {"cropbox.pdf", 200, 300, true},
      {"origin-rot0.pdf", 200, 150, false},  // below the MediaBox origin (100, 200)
      {"origin-rot0.pdf", 400, 600, true},
      {"small.pdf", 150, 50, true},
      {"small.pdf", 150, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.x) + " " + std::to_string(c.y));
    const std::string out = work + "/out.pdf";
    std::remove(out.c_str());
    const int r = sign(testPdfs() + "/" + c.file, out, c.x, c.y);
    struct stat st {};
    if (c.placed) {
      ASSERT_EQ(r, 0);
      expectPlacedWell(out, 1);
    } else {
      EXPECT_EQ(r, -7);
      EXPECT_NE(stat(out.c_str(), &st), 0) << "written";
    }
  }
}

}  // namespace
