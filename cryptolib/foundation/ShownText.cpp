/*
 * Turns arbitrary bytes into text in two ways, both reading the input through decodeOne one
 * character at a time. documentText escapes only what XML cannot carry, and fromDocumentText turns
 * that back into the original bytes, so the escape rules of the two must change together.
 * shownText serves display instead: it escapes more, can cut long text, and has no reader here. A
 * byte that is not part of well-formed UTF-8 becomes a \x escape in both.
 */
#include "ShownText.h"

#include <cstdint>
#include <cstdio>

namespace text {

namespace {

// The next well-formed UTF-8 character at in[i]: its code point and length,
// or 0 when the bytes there are not one.
size_t decodeOne(std::string_view in, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(in[i + k]); };
  const size_t left = in.size() - i;
  const uint8_t b0 = b(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n = 0;
  char32_t c = 0, min = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past 10FFFF, so
  // neither is accepted.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a character cut off by the end of the input
  // is not read past it.
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 AF gives 2F, below the 800 that three bytes must
  // reach, and ED A0 80 gives D800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

// The widths are fixed at four or eight digits, so a hex digit that follows in the text is not
// taken into the escape.
void appendEscape(std::string* out, char32_t c) {
  char esc[16];
  if (c > 0xFFFF)
    std::snprintf(esc, sizeof esc, "\\U%08X", static_cast<unsigned>(c));
  else
    std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
  *out += esc;
}

// XML 1.0's Char production, for a well-formed code point.
bool xmlCarries(char32_t c) {
  return c >= 0x20 ? c != 0xFFFE && c != 0xFFFF : c == 0x09 || c == 0x0A || c == 0x0D;
}

bool hexDigits(std::string_view in, size_t at, size_t count) {
  if (in.size() < at + count) return false;
  for (size_t k = at; k < at + count; ++k) {
    const char h = in[k];
    if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
  }
  return true;
}

// Needs hexDigits to have accepted the same range. Or-ing 0x20 folds A-F onto a-f: "4F" gives 4 *
// 16 + 15 = 79. Eight digits just fit the result.
uint32_t hexValue(std::string_view in, size_t at, size_t count) {
  uint32_t v = 0;
  for (size_t k = at; k < at + count; ++k) {
    const char h = in[k];
    v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
  }
  return v;
}

// Whether in[at] starts what fromDocumentText reads as an escape after a
// `\`: an escape's letter and digits, a `\`, or a character or byte that
// documentText escapes.
bool escapeFollows(std::string_view in, size_t at) {
  if (at >= in.size()) return false;
  const char f = in[at];
  if (f == '\\' || (f == 'u' && hexDigits(in, at + 1, 4)) || (f == 'U' && hexDigits(in, at + 1, 8)) ||
      (f == 'x' && hexDigits(in, at + 1, 2)))
    return true;
  char32_t c = 0;
  return decodeOne(in, at, &c) == 0 || !xmlCarries(c);
}


}  // namespace

// Does not check c; fromDocumentText refuses surrogates and values past 10FFFF before calling.
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string documentText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t c = 0;
    const size_t n = decodeOne(in, i, &c);
    if (n == 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<uint8_t>(in[i]));
      out += esc;
      // Steps over one byte only, so a good character right after a bad byte is still found.
      ++i;
      continue;
    }
    if (c == '\\') {
      out += escapeFollows(in, i + 1) ? "\\\\" : "\\";
    } else if (!xmlCarries(c)) {
      appendEscape(&out, c);
    } else {
      out.append(in.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string fromDocumentText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char f = in[i + 1];
    if (f == '\\') {
      out.push_back('\\');
      i += 1;
    } else if (f == 'x' && hexDigits(in, i + 2, 2)) {
      out.push_back(static_cast<char>(hexValue(in, i + 2, 2)));
      // Each branch skips what follows the backslash, and the loop's own step covers the last
      // place: 3 + 1 for the four characters of \x41.
      i += 3;
    } else if ((f == 'u' && hexDigits(in, i + 2, 4)) || (f == 'U' && hexDigits(in, i + 2, 8))) {
      const size_t count = f == 'u' ? 4 : 8;
      const uint32_t c = hexValue(in, i + 2, count);
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out.push_back('\\');  // no character: kept as written
        // Only the backslash has been written; the loop goes on to copy the letter and digits as
        // plain text.
        continue;
      }
      appendUtf8(&out, c);
      i += 1 + count;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

bool isEscapedCodePoint(char32_t c) {
  // Controls, and what ends a line for some readers.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029 || c == 0xFFFD) return true;
  // Unicode's default-ignorable code points (bidi controls and marks,
  // zero-width and format characters, invisible fillers, variation
  // selectors, tags): a viewer draws them as nothing, or lets them reorder
  // what is around them.
  static constexpr struct {
    char32_t first, last;
  } kIgnorable[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  for (const auto& r : kIgnorable)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// A maxChars of 0 means no limit. Past the limit the loop still runs, only to count: "abcdef" with
// 4 gives abcd, an ellipsis and [6 caratteri].
std::string shownText(std::string_view in, size_t maxChars) {
  std::string out;
  out.reserve(in.size() + 8);
  size_t chars = 0;
  size_t cutAt = std::string::npos;  // out's size when maxChars were written
  for (size_t i = 0; i < in.size();) {
    // Reached only while input remains, so a text of exactly maxChars characters is shown whole,
    // without the mark.
    if (maxChars && chars == maxChars) cutAt = out.size();
    char32_t c = 0;
    const size_t n = decodeOne(in, i, &c);
    if (n == 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<uint8_t>(in[i]));
      if (cutAt == std::string::npos) out += esc;
      ++i;
    } else {
      if (cutAt == std::string::npos) {
        if (c == '\\') {
          // Doubled without exception, unlike in documentText, so a single backslash in the result
          // always starts an escape.
          out += "\\\\";
        } else if (c == '"' || isEscapedCodePoint(c)) {
          appendEscape(&out, c);
        } else {
          out.append(in.substr(i, n));
        }
      }
      i += n;
    }
    // Counts characters of the input, not of the result: an escape adds one, and so does a
    // malformed byte.
    ++chars;
  }
  if (cutAt != std::string::npos) {
    out.resize(cutAt);
    out += "\u2026[" + std::to_string(chars) + " caratteri]";
  }
  return out;
}

std::string quotedText(std::string_view in, size_t maxChars) {
  return "\"" + shownText(in, maxChars) + "\"";
}

}  // namespace text
