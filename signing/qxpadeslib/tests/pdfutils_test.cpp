// Helpers of the PDF-signature layer: texts, literals, runs, search, the
// widget's place and the error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "appearance.h"
#include "pdfutils.h"
#include "qx_pades.h"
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
}

TEST(Placement, WidgetPlacesByRotationAndSignatureCount) {
  struct Case {
    int rotate;
    int64_t k;
    double x, y;
    qx::Rect want;
  } cases[] = {
      {0, 0, -1, -1, {355, 662, 555, 742}},   // 595 x 842: below the top margin
      {0, 2, -1, -1, {355, 502, 555, 582}},   // third signature: two heights lower
      {90, 0, -1, -1, {415, 602, 495, 802}},  // 80 wide, 200 high
      {270, 1, -1, -1, {415, 402, 495, 602}},     {180, 0, -1, -1, {355, 662, 555, 742}},
      {0, 0, 300, 400, {200, 360, 400, 440}},      // centred on (x, y)
      {0, 0, 595, 400, {355, 360, 555, 440}},      // x beyond the width: default x
      {0, 0, -1, 400, {355, 662, 555, 742}},       // any coordinate <= -1: default place
      {0, 0, 300.7, 400.9, {200, 360, 400, 440}},  // truncated toward zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotate);
    auto r = qx::placeWidget(595, 842, c.rotate, c.k, c.x, c.y);
    EXPECT_EQ(r.x1, c.want.x1);
    EXPECT_EQ(r.y1, c.want.y1);
    EXPECT_EQ(r.x2, c.want.x2);
    EXPECT_EQ(r.y2, c.want.y2);
  }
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
