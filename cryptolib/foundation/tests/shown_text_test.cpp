// The one writer of shown text: what it escapes, in which form, and the cut.
#include <gtest/gtest.h>

#include <string>

#include "ShownText.h"

namespace {

TEST(ShownText, EscapesWhatCouldEndOrReorderALineInOneForm) {
  const struct {
    const char* what;
    std::string in, out;
  } rows[] = {
      {"plain text and accents", "ROSSI DVO\xC5\x98\xC3\x81K", "ROSSI DVO\xC5\x98\xC3\x81K"},
      {"a quote", "a\": OK", "a\\u0022: OK"},
      {"a backslash", "a\\b", "a\\\\b"},
      {"TAB, LF, CR", "a\tb\nc\rd", "a\\u0009b\\u000Ac\\u000Dd"},
      {"VT, FF, FS, GS, RS, ESC, DEL", "\x0B\x0C\x1C\x1D\x1E\x1B\x7F", "\\u000B\\u000C\\u001C\\u001D\\u001E\\u001B\\u007F"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"C1: NEL, CSI", "\xC2\x85\xC2\x9B", "\\u0085\\u009B"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"bidi embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\\u202A\\u202B\\u202C\\u202D\\u202E"},
      {"bidi isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"bidi marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200E\\u200F\\u061C"},
      {"zero-width", "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF", "\\u200B\\u200C\\u200D\\u2060\\uFEFF"},
      {"a tag character", "\xF3\xA0\x80\x81", "\\U000E0001"},
      {"invisible fillers: Hangul, Khmer, the grapheme joiner", "\xE1\x85\x9F\xE1\x85\xA0\xE3\x85\xA4\xEF\xBE\xA0\xE1\x9E\xB4\xE1\x9E\xB5\xCD\x8F",
       "\\u115F\\u1160\\u3164\\uFFA0\\u17B4\\u17B5\\u034F"},
      {"variation selectors and the Mongolian ones", "\xEF\xB8\x80\xEF\xB8\x8F\xE1\xA0\x8B\xE1\xA0\x8F\xF3\xA0\x84\x80\xF3\xA0\x87\xAF",
       "\\uFE00\\uFE0F\\u180B\\u180F\\U000E0100\\U000E01EF"},
      {"other ignorable format characters", "\xE2\x81\xA5\xE2\x81\xAF\xEF\xBF\xB0\xF0\x9B\xB2\xA0\xF0\x9B\xB2\xA3\xF0\x9D\x85\xB3\xF0\x9D\x85\xBA\xF3\xA0\x80\x80\xF3\xA0\xBF\xBF",
       "\\u2065\\u206F\\uFFF0\\U0001BCA0\\U0001BCA3\\U0001D173\\U0001D17A\\U000E0000\\U000E0FFF"},
      {"visible neighbours kept", "\xE1\x85\xA1\xE3\x85\xA5\xEF\xB8\x90\xE1\x9E\xB6\xF3\xA1\x80\x80", "\xE1\x85\xA1\xE3\x85\xA5\xEF\xB8\x90\xE1\x9E\xB6\xF3\xA1\x80\x80"},
      {"a character past the BMP kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid UTF-8 bytes", "a\xFF\xC0\xAF", "a\\xFF\\xC0\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"a sequence cut short", "a\xE2\x80", "a\\xE2\\x80"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(text::shownText(r.in), r.out);
    EXPECT_EQ(text::quotedText(r.in), "\"" + r.out + "\"");
  }
}

// The form a document carries a text in: what XML 1.0 forbids in the
// escapes the lines show, a backslash doubled only where it would read as
// one; read back whole, so that the lines show a control as it was.
TEST(ShownText, DocumentFormCarriesWhatXmlForbidsEscapedAndReadsBackWhole) {
  const struct {
    std::string in, document, shown;
  } cases[] = {
      {"Anna Verdi", "Anna Verdi", "Anna Verdi"},
      {"Anna\x1b[2K", "Anna\\u001B[2K", "Anna\\u001B[2K"},
      {"a\x01\x07\x08\x0b\x0c\x1c\x1d\x1e\x1f" "b", "a\\u0001\\u0007\\u0008\\u000B\\u000C\\u001C\\u001D\\u001E\\u001F" "b",
       "a\\u0001\\u0007\\u0008\\u000B\\u000C\\u001C\\u001D\\u001E\\u001Fb"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r", "tab\\u0009lf\\u000Acr\\u000D"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\\uFFFE\\uFFFF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"bad\xFF\xC3(", "bad\\xFF\\xC3(", "bad\\xFF\\xC3("},
      // A backslash: kept where nothing could read it as an escape.
      {"CN=Rossi\\, Mario", "CN=Rossi\\, Mario", "CN=Rossi\\\\, Mario"},
      {"end\\", "end\\", "end\\\\"},
      // Doubled before an escape's written form, another backslash, a
      // control or a bad byte: the written form stays distinct from ESC.
      {"Anna\\u001B", "Anna\\\\u001B", "Anna\\\\u001B"},
      {"x\\x1b\\U0001F600", "x\\\\x1b\\\\U0001F600", "x\\\\x1b\\\\U0001F600"},
      {"\\\\", "\\\\\\", "\\\\\\\\"},
      {"a\\\x1b", "a\\\\\\u001B", "a\\\\\\u001B"},
      {"a\\\xFF", "a\\\\\\xFF", "a\\\\\\xFF"},
      {"\\u12", "\\u12", "\\\\u12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::documentText(c.in), c.document);
    EXPECT_EQ(text::fromDocumentText(text::documentText(c.in)), c.in);
    EXPECT_EQ(text::shownText(text::fromDocumentText(c.document)), c.shown);
  }
  // Every text of up to three of these pieces reads back whole.
  const std::string pieces[] = {"\\", "u", "001B", "x", "1b", "\x1b", "\xFF", "a", "\xC3\xA9", "U", "0001F600"};
  for (const std::string& a : pieces)
    for (const std::string& b : pieces)
      for (const std::string& c : pieces) {
        const std::string in = a + b + c;
        EXPECT_EQ(text::fromDocumentText(text::documentText(in)), in) << in;
      }
}

TEST(ShownText, ALongNameIsCutWithAMarkAndItsLength) {
  EXPECT_EQ(text::shownText(std::string(10, 'A'), 10), std::string(10, 'A'));
  EXPECT_EQ(text::shownText(std::string(11, 'A'), 10), std::string(10, 'A') + "\xE2\x80\xA6[11 caratteri]");
  // Never inside a character or an escape.
  EXPECT_EQ(text::shownText("\xC3\xA8\xC3\xA8\xC3\xA8", 2), "\xC3\xA8\xC3\xA8\xE2\x80\xA6[3 caratteri]");
  EXPECT_EQ(text::shownText("ab\ncd", 3), "ab\\u000A\xE2\x80\xA6[5 caratteri]");
  EXPECT_EQ(text::shownText(std::string(10000, 'A'), 0).size(), 10000u);
}

}  // namespace
