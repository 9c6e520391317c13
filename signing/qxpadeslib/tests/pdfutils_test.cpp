// Helpers of the PDF-signature layer: texts, literals, runs, search, the
// widget's place and the error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "appearance.h"
#include "pdfutils.h"
#include "qx_pades.h"
#include "TimeValue.h"
#include "testsupport.h"

namespace {

TEST(PdfText, NfcThenLatin1WithQuestionMarks) {
  struct Case {
    std::string in, out;
    bool converted;
  } cases[] = {
      {"Mario Rossi", "Mario Rossi", true},
      {"ZO\xC3\x8B", "ZO\xCB", true},               // precomposed E with diaeresis
      {"ZOE\xCC\x88", "ZO\xCB", true},              // decomposed: composed first
      {"DVO\xC5\x98\xC3\x81K", "DVO?\xC1K", true},  // R with caron is outside Latin-1
      {"\xE2\x82\xAC 5", "? 5", true},              // euro sign
      {"caf\xE9", "caf\xE9", false},                // not UTF-8: kept as it is
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(qx::toPdfText(c.in, out), c.converted);
    EXPECT_EQ(out, c.out);
  }
}

TEST(PdfLiteral, EscapesDelimitersAndControlBytes) {
  EXPECT_EQ(qx::pdfLiteral("a(b)c\\d"), "(a\\(b\\)c\\\\d)");
  EXPECT_EQ(qx::pdfLiteral(std::string("x\ny\0z", 5)), "(x\\012y\\000z)");
  EXPECT_EQ(qx::pdfLiteral(""), "()");
}

TEST(NumberRuns, ConsecutiveNumbersMakeOneRun) {
  using R = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(qx::numberRuns({1, 2, 3, 7, 8, 20}), (R{{1, 3}, {7, 2}, {20, 1}}));
  EXPECT_EQ(qx::numberRuns({}), R{});
}

TEST(FindInFile, FindsAnOccurrenceAfterAPartialMatchOfItself) {
  const std::string dir = orvo::testing::makePrivateTempDir("qxfind");
  const std::string path = dir + "/f";
  std::ofstream(path) << "xxAAAB yy";
  EXPECT_EQ(qx::findInFile(path, "AAB"), 3);
  EXPECT_EQ(qx::findInFile(path, "AAAA"), -1);
  EXPECT_EQ(qx::findInFile(dir + "/missing", "A"), -2);
}

TEST(PdfDates, PdfDateIsUtc) {
  const auto d = qx::pdfDates(86400 * 365);  // 1971-01-01 00:00:00 UTC
  EXPECT_EQ(d.pdf, "D:19710101000000+00'00'");
  EXPECT_EQ(d.display.size(), 19u);
  // What we write as /M reads back, as the verifier reads it, as the
  // instant it was made at.
  for (std::time_t t : {std::time_t{86400 * 365}, std::time_t{1797153300}, std::time_t{2556143999}}) {
    TimeValue back;
    ASSERT_TRUE(back.parsePdfDate(qx::pdfDates(t).pdf.c_str())) << qx::pdfDates(t).pdf;
    EXPECT_EQ(back.getSeconds(), t);
  }
}

// The one placement: the box 200 x 80 as shown, the first free place at
// the top right as shown, then down the column, then the next column; a
// given centre as given, truncated toward zero.
TEST(Placement, DefaultPlacesFollowTheShownPageAndSkipWhatIsTaken) {
  const qx::PageArea a4{0, 0, 595, 842, 0};
  struct Case {
    qx::PageArea page;
    std::vector<qx::Rect> taken;
    qx::Rect want;
  } cases[] = {
      {a4, {}, {375, 727, 575, 807}},
      {a4, {{375, 727, 575, 807}}, {375, 637, 575, 717}},          // below the first
      {a4, {{0, 0, 595, 600}, {375, 637, 575, 807}}, {165, 727, 365, 807}},  // next column
      {{0, 0, 595, 842, 90}, {}, {35, 622, 115, 822}},              // 80 wide, 200 high
      {{0, 0, 595, 842, 180}, {}, {20, 35, 220, 115}},
      {{0, 0, 595, 842, 270}, {}, {480, 20, 560, 220}},
      {{100, 200, 695, 1042, 90}, {}, {135, 822, 215, 1022}},       // origin kept
      {{0.5, 0.5, 300.5, 100.5, 0}, {}, {91, 11, 291, 91}},         // small: tight margins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qx::areaText(c.page) + " /Rotate " + std::to_string(c.page.rotate));
    qx::Rect r;
    ASSERT_TRUE(qx::defaultPlace(c.page, c.taken, r));
    EXPECT_EQ(qx::rectText(r), qx::rectText(c.want));
    EXPECT_TRUE(qx::liesOn(c.page, r));
  }
  qx::Rect r;
  EXPECT_FALSE(qx::defaultPlace({0, 0, 150, 842, 0}, {}, r));  // narrower than the box
  EXPECT_FALSE(qx::defaultPlace(a4, {{0, 0, 595, 842}}, r));   // nothing free
  EXPECT_EQ(qx::rectText(qx::boxAround(a4, 300.7, 400.9)), "[200 360 400 440]");
  EXPECT_EQ(qx::rectText(qx::boxAround({0, 0, 595, 842, 90}, 300, 400)), "[260 300 340 500]");
  EXPECT_FALSE(qx::liesOn({50, 100, 350, 500, 0}, qx::boxAround(a4, 200, 60)));
  EXPECT_EQ(qx::areaText({100, 200, 400, 600, 90}), "400 x 300, da (100, 200) a (400, 600)");
}

// Without a given centre the box always has a place: the first free one,
// else the first default place over what is there, else (no room for the
// margins) as near the top right as the page lets it; on a page smaller
// than the box, the box scaled down to fit, proportions kept.
TEST(Placement, WithNoFreePlaceTheBoxGoesToTheDefaultPlaceAnyway) {
  const qx::PageArea a4{0, 0, 595, 842, 0};
  struct Case {
    qx::PageArea page;
    std::vector<qx::Rect> taken;
    qx::Rect want;
    bool free;
  } cases[] = {
      {a4, {}, {375, 727, 575, 807}, true},
      {a4, {{0, 0, 595, 842}}, {375, 727, 575, 807}, false},
      {{0, 0, 200, 200, 0}, {}, {0, 85, 200, 165}, true},
      {{0, 0, 200, 200, 0}, {{0, 85, 200, 165}}, {0, 85, 200, 165}, false},
      {{0, 0, 300, 144, 0}, {{20, 20, 280, 124}}, {80, 29, 280, 109}, false},
      {{0, 0, 150, 842, 0}, {}, {0, 747, 150, 807}, true},        // 150 x 60
      {{0, 0, 100, 30, 0}, {}, {13, 0, 88, 30}, true},            // 75 x 30
      {{0, 0, 30, 100, 90}, {}, {0, 13, 30, 88}, true},           // turned: 75 x 30 as shown
      {{0.5, 0.5, 100.7, 30.2, 0}, {}, {15, 1, 87, 30}, true},    // whole points only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qx::areaText(c.page) + " /Rotate " + std::to_string(c.page.rotate));
    qx::Rect r;
    bool free = false;
    ASSERT_TRUE(qx::placeDefault(c.page, c.taken, r, free));
    EXPECT_EQ(qx::rectText(r), qx::rectText(c.want));
    EXPECT_EQ(free, c.free);
    EXPECT_TRUE(qx::liesOn(c.page, r));
  }
  qx::Rect r;
  bool free = true;
  EXPECT_FALSE(qx::placeDefault({0, 0, 0.5, 300, 0}, {}, r, free));  // not one point wide
  double w = 0, h = 0;
  qx::boxSize({0, 0, 120, 900, 0}, w, h);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 48);
  // A given centre on a small page: the scaled box around it.
  EXPECT_EQ(qx::rectText(qx::boxAround({0, 0, 100, 30, 0}, 50, 15)), "[12 0 87 30]");
}

TEST(ErrorMessages, TextsAreCopiedTerminatedAndNeverBeyondTheBuffer) {
  char buf[256];
  qx_pades_get_error_message(1, buf, sizeof buf);
  EXPECT_STREQ(buf, "Nessun errore");
  qx_pades_get_error_message(0, buf, sizeof buf);
  EXPECT_STREQ(buf, "Nessun errore");
  qx_pades_get_error_message(-11, buf, sizeof buf);
  EXPECT_STREQ(buf, "Errore non riconosciuto");
  qx_pades_get_error_message(-10, buf, sizeof buf);
  EXPECT_STREQ(buf, "Il file e' protetto da password");
  char small[6] = {'#', '#', '#', '#', '#', '#'};
  qx_pades_get_error_message(-9, small, 5);
  EXPECT_STREQ(small, "Non ");
  EXPECT_EQ(small[5], '#');
  qx_pades_get_build_date(buf, sizeof buf);
  EXPECT_STREQ(buf, "10/11/2014");
}

TEST(Context, DerivedNamesAreWholeAndCopiesRefuseSmallBuffers) {
  qx_pades_context* c = qx_pades_new_context();
  ASSERT_NE(c, nullptr);
  const std::string longName = "/tmp/" + std::string(300, 'a') + ".pdf";
  ASSERT_EQ(qx_pades_set_input_file(c, longName.c_str()), 0);
  std::vector<char> buf(400);
  ASSERT_EQ(qx_pades_get_p7s_file(c, buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_EQ(std::string(buf.data()), longName + ".tosign.p7s");
  EXPECT_EQ(qx_pades_get_tosign_file(c, buf.data(), 10), -7);
  EXPECT_EQ(qx_pades_get_tosign_file(c, buf.data(), 0), -7);
  qx_pades_free_context(c);
}

// An image file far larger than any signature picture (sparse: it takes no
// disk) is left out by its size, not read.
TEST(ImageBody, AHugeFileIsLeftOutUnread) {
  const std::string work = orvo::testing::makePrivateTempDir("qximage");
  const std::string huge = work + "/huge.jpg";
  std::ofstream(huge, std::ios::binary) << "\xFF\xD8";
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 41), 0);
  std::string body;
  EXPECT_FALSE(qx::imageBody(huge, body));
  EXPECT_TRUE(body.empty());
}

}  // namespace
