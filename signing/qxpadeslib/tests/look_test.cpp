// What a reader shows: the page rendered by pdftoppm before and after the
// signature differs only inside the widget, whose ink is wider than tall on
// every rotation, with the JPEG's colour in the image square. The PNGs stay
// in look/ beside the test for a person to see.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "appearance.h"
#include "padesUtilities.h"
#include "qx_pades.h"
#include "testsupport.h"
#include "pdf_fixtures.h"

#include <sstream>

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

// Page 1 at 72 dpi as RGB (pdftoppm's PPM, or MuPDF's with `mupdf`).
bool render(const std::string& pdf, const std::string& stem, Image& img, bool mupdf = false) {
  const std::string command =
      mupdf ? "mutool draw -q -r 72 -o " + shellQuote(stem + ".ppm") + " " + shellQuote(pdf) + " 1"
            : "pdftoppm -r 72 -f 1 -l 1 -singlefile " + shellQuote(pdf) + " " + shellQuote(stem);
  if (run(command) != 0) return false;
  std::ifstream in(stem + ".ppm", std::ios::binary);
  std::string magic;
  int maxv = 0;
  in >> magic >> img.w >> img.h >> maxv;
  in.get();
  if (magic != "P6" || maxv != 255) return false;
  img.rgb.resize(static_cast<size_t>(img.w) * img.h * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  return static_cast<bool>(in);
}

void writeJpeg(const std::string& path, int components, J_COLOR_SPACE space,
               const std::vector<unsigned char>& pixel) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = 64;
  c.image_height = 64;
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row;
  for (int x = 0; x < 64; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

struct Look {
  const char* file;
  int components;
  J_COLOR_SPACE space;
  std::vector<unsigned char> pixel;  // as written into the JPEG
  unsigned char want[3];             // colour expected on the page
};

TEST(SignatureLook, OnlyTheWidgetChangesUprightWithTheImageColour) {
  const std::string dir = orvo::testing::makePrivateTempDir("qxlook");
  const std::string pdfs = testPdfs();
  run("mkdir -p look");
  const Look cases[] = {
      {"base.pdf", 3, JCS_RGB, {220, 20, 20}, {220, 20, 20}},
      {"rot90.pdf", 1, JCS_GRAYSCALE, {128}, {128, 128, 128}},
      {"rot180.pdf", 4, JCS_CMYK, {255, 0, 0, 255}, {220, 20, 20}},  // Adobe: inverted ink
      {"rot270.pdf", 3, JCS_RGB, {20, 20, 220}, {20, 20, 220}},
      {"rot-inherited.pdf", 3, JCS_RGB, {20, 160, 20}, {20, 160, 20}},
      {"rot-minus90.pdf", 3, JCS_RGB, {20, 160, 20}, {20, 160, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = pdfs + "/" + c.file,
                      stem = std::string(c.file).substr(0, std::string(c.file).size() - 4);
    const std::string jpeg = dir + "/" + stem + ".jpg";
    writeJpeg(jpeg, c.components, c.space, c.pixel);
    const std::string revised = dir + "/" + stem + ".revised",
                      out = dir + "/" + stem + "-firmato.pdf";
    qx_pades_context* ctx = qx_pades_new_context();
    qx_pades_set_input_file(ctx, in.c_str());
    qx_pades_set_clean(ctx, 0);
    qx_pades_set_signer_name(ctx, "ROSSI MARIO");
    qx_pades_set_reason(ctx, "Prova");
    qx_pades_set_location(ctx, "Roma");
    qx_pades_set_image(ctx, jpeg.c_str());
    qx_pades_set_revised_file(ctx, revised.c_str());
    qx_pades_set_tosign_file(ctx, (dir + "/" + stem + ".tosign").c_str());
    ASSERT_EQ(qx_pades_prepare(ctx), 0);
    qx_pades_free_context(ctx);

    Image before, after;
    ASSERT_TRUE(render(in, dir + "/" + stem + "-before", before));
    ASSERT_TRUE(render(revised, dir + "/" + stem + "-after", after));
    run("pdftoppm -r 72 -f 1 -l 1 -singlefile -png " + shellQuote(revised) + " look/" + stem);
    ASSERT_EQ(before.w, after.w);
    ASSERT_EQ(before.h, after.h);
    int x0 = after.w, y0 = after.h, x1 = -1, y1 = -1, colour = 0;
    for (int y = 0; y < after.h; ++y)
      for (int x = 0; x < after.w; ++x) {
        const unsigned char* a = after.at(x, y);
        const unsigned char* b = before.at(x, y);
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
        if (std::abs(a[0] - c.want[0]) < 40 && std::abs(a[1] - c.want[1]) < 40 &&
            std::abs(a[2] - c.want[2]) < 40)
          ++colour;
      }
    ASSERT_GE(x1, 0) << "nothing drawn";
    // The widget is 200 x 80 units upright: the changes fit in it, wider than tall.
    EXPECT_LE(x1 - x0 + 1, 201);
    EXPECT_LE(y1 - y0 + 1, 81);
    EXPECT_GT(x1 - x0, y1 - y0);
    EXPECT_GT(colour, 60 * 60) << "image square not in the JPEG's colour";
  }
}

// An image is decoded whole before it is placed: a JPEG cut short or with
// corrupt data is refused (qpdf would call the image stream invalid), with
// the option named, before any card is used.
TEST(SignatureLook, AJpegCutShortOrCorruptIsRefused) {
  const std::string dir = orvo::testing::makePrivateTempDir("qxjpeg");
  const std::string whole = dir + "/whole.jpg";
  writeJpeg(whole, 3, JCS_RGB, {220, 20, 20});
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 600u);
  // An end marker where the scan's coded data begins.
  const size_t sos = bytes.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  const size_t data = sos + 2 + (static_cast<unsigned char>(bytes[sos + 2]) << 8 |
                                 static_cast<unsigned char>(bytes[sos + 3]));
  std::string corrupt = bytes;
  corrupt.replace(data, 2, "\xFF\xD9");
  const struct {
    const char* name;
    std::string data;
    bool placed;
  } cases[] = {
      {"whole", bytes, true},
      {"cut after 300 bytes", bytes.substr(0, 300), false},
      {"without its end marker", bytes.substr(0, bytes.size() - 2), false},
      {"corrupt", corrupt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/image.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    std::string body;
    EXPECT_EQ(qx::imageBody(path, body), c.placed);
    const std::string why =
        padesUtilities::appearanceError(testPdfs() + "/base.pdf", path, -1, -1, 0);
    if (c.placed)
      EXPECT_EQ(why, "");
    else
      EXPECT_EQ(why.rfind("--image " + path + ": ", 0), 0u) << why;
  }
}

// An image is refused for its true cause: one larger than an image may be
// (here its header says 10,000 x 10,000 pixels) names its size and the
// bound; only one that is cut short or corrupt is called so.
TEST(SignatureLook, AnImageIsRefusedForItsTrueCause) {
  const std::string dir = orvo::testing::makePrivateTempDir("qxcause");
  const std::string whole = dir + "/whole.jpg";
  writeJpeg(whole, 3, JCS_RGB, {220, 20, 20});
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  std::string huge = bytes;
  huge.replace(sof + 5, 4, std::string("\x27\x10\x27\x10", 4));  // height, width 10000
  const struct {
    const char* name;
    std::string data;
    const char* why;
  } cases[] = {
      {"10000 x 10000", huge, ": 10000 x 10000 pixels, more than the 67108864 pixels an image may have"},
      {"cut short", bytes.substr(0, bytes.size() / 2), ": not a whole JPEG image that can be placed (cut short or corrupt: "},
      {"no JPEG", "GIF89a", ": not a JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/image.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    const std::string why =
        padesUtilities::appearanceError(testPdfs() + "/base.pdf", path, -1, -1, 0);
    EXPECT_EQ(why.rfind("--image " + path + c.why, 0), 0u) << why;
    if (std::string(c.name) != "cut short") {
      EXPECT_EQ(why.find("cut short"), std::string::npos) << why;
    }
  }
}

// The signature widget's /Rect and the visible page, read by qpdf
// (testing/pdf/page-boxes.py): the last signature widget of page 1.
bool widgetRect(const std::string& pdf, double area[4], double rect[4]) {
  std::string out;
  if (run(orvo::testing::python() + " " +
              shellQuote(orvo::testing::sourceDir() + "/testing/pdf/page-boxes.py") + " " +
              shellQuote(pdf) + " 1",
          &out) != 0)
    return false;
  std::istringstream in(out);
  std::string word, subtype, ft;
  bool found = false;
  int rotate = 0;
  while (in >> word) {
    if (word == "area") {
      in >> area[0] >> area[1] >> area[2] >> area[3] >> rotate;
    } else if (word == "annot") {
      double r[4];
      in >> subtype >> ft >> r[0] >> r[1] >> r[2] >> r[3];
      if (subtype == "Widget" && ft == "Sig") {
        std::copy(r, r + 4, rect);
        found = true;
      }
    }
  }
  return found && rotate == 0;
}

// The signed page as the two renderers people have show it (poppler:
// pdftoppm, Okular, Evince; MuPDF: mutool draw): the box is drawn where its
// widget lies, also over annotations, on a page smaller than the box, and
// on a form whose /NeedAppearances true is kept; nothing else of the page
// changes (the other fields keep their look). The PNGs stay in look/.
TEST(SignatureLook, TheBoxShowsInPopplerAndMuPdf) {
  const std::string dir = orvo::testing::makePrivateTempDir("qxshow");
  run("mkdir -p look");
  const char* files[] = {"covered.pdf", "receipt.pdf", "square.pdf", "tiny.pdf",
                         "form-inline.pdf", "need-appearances.pdf"};
  for (const char* file : files) {
    const std::string stem = std::string(file).substr(0, std::string(file).size() - 4);
    const std::string in = testPdfs() + "/" + file, revised = dir + "/" + stem + "-firmato.pdf";
    qx_pades_context* ctx = qx_pades_new_context();
    qx_pades_set_input_file(ctx, in.c_str());
    qx_pades_set_clean(ctx, 0);
    qx_pades_set_signer_name(ctx, "ROSSI MARIO");
    qx_pades_set_reason(ctx, "Approvazione");
    qx_pades_set_revised_file(ctx, revised.c_str());
    qx_pades_set_tosign_file(ctx, (dir + "/" + stem + ".tosign").c_str());
    const int r = qx_pades_prepare(ctx);
    qx_pades_free_context(ctx);
    ASSERT_EQ(r, 0) << file;
    double area[4], rect[4];
    ASSERT_TRUE(widgetRect(revised, area, rect)) << file;
    for (const bool mupdf : {false, true}) {
      const std::string viewer = mupdf ? "mutool" : "pdftoppm";
      SCOPED_TRACE(std::string(file) + " in " + viewer);
      Image before, after;
      ASSERT_TRUE(render(in, dir + "/" + stem + "-" + viewer + "-before", before, mupdf));
      ASSERT_TRUE(render(revised, dir + "/" + stem + "-" + viewer + "-after", after, mupdf));
      run(mupdf ? "mutool draw -q -r 72 -o " + shellQuote("look/" + stem + "-mutool.png") + " " +
                      shellQuote(revised) + " 1"
                : "pdftoppm -r 72 -f 1 -l 1 -singlefile -png " + shellQuote(revised) + " " +
                      shellQuote("look/" + stem + "-pdftoppm"));
      ASSERT_EQ(before.w, after.w);
      ASSERT_EQ(before.h, after.h);
      // The widget in pixels (72 dpi: one pixel a point), and a pixel's
      // margin around it for anti-aliasing.
      const double px1 = rect[0] - area[0], px2 = rect[2] - area[0];
      const double py1 = area[3] - rect[3], py2 = area[3] - rect[1];
      long inside = 0, outside = 0;
      for (int y = 0; y < after.h; ++y)
        for (int x = 0; x < after.w; ++x) {
          const unsigned char* a = after.at(x, y);
          const unsigned char* b = before.at(x, y);
          if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
          if (x >= px1 - 1 && x <= px2 + 1 && y >= py1 - 1 && y <= py2 + 1)
            ++inside;
          else
            ++outside;
        }
      EXPECT_GT(inside, (px2 - px1) * (py2 - py1) / 50) << "the box is not drawn";
      EXPECT_EQ(outside, 0) << "the page changed outside the box";
    }
  }
}

}  // namespace
