// The one writer of shown text: every string that comes from outside (a
// name from a certificate, a file name, a URL, a reason) passes here before
// it reaches a line of text, a label or a log line.
//
// shownText gives the text with every character that could end a field or
// a line, or reorder or hide what follows, written visibly, in one form:
//   `\` as \\, and `"` as \u0022, so that no `"` is left inside a quoted
//   field (a reader taking the first `": ` after a name finds its end);
//   C0 controls (TAB, LF and CR included), DEL and C1 controls, U+2028 and
//   U+2029, the bidi embeddings, overrides, isolates and marks (U+202A..202E,
//   U+2066..2069, U+200E, U+200F, U+061C), the zero-width and other
//   invisible format characters (U+200B..200D, U+2060..2064, U+FEFF, U+00AD,
//   U+180E, U+206A..206F, U+FFF9..FFFB, U+E0001, U+E0020..E007F) and
//   U+FFFD (the mark of a character a text could not carry, as the
//   result document writes one XML 1.0 forbids) as \uXXXX
//   (\U00XXXXXX above U+FFFF), upper-case hexadecimal;
//   a byte that does not start a well-formed UTF-8 character (overlong
//   forms, surrogates and values past U+10FFFF included) as \xNN.
// Every other character is kept as it is. The result holds no byte below
// 0x20, no DEL, no C1 control and no `"`, and is valid UTF-8; reading
// back \\ \uXXXX \U00XXXXXX \xNN gives the input.
//
// maxChars > 0 cuts a text of more characters than that after maxChars of
// them (never inside an escape) and adds the mark "…[N caratteri]", N the
// length of the whole text in characters; 0 keeps the text whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Names on a line of text are cut past this many characters.
constexpr size_t kMaxShownNameChars = 256;

std::string shownText(std::string_view in, size_t maxChars = 0);

// shownText between double quotes: "…".
std::string quotedText(std::string_view in, size_t maxChars = 0);

// The form a text is written in where XML 1.0 carries it (a document's
// texts and attribute values): a character XML 1.0 forbids (C0 controls
// but TAB, LF and CR; U+FFFE, U+FFFF) as \uXXXX, and a byte that does not
// start a well-formed UTF-8 character as \xNN, the escapes shownText
// writes; a `\` doubled where it is followed by another, by such a
// character or byte, or by what would read as an escape (u and 4 hex
// digits, U and 8, x and 2), so that the form reads back whole. Every other
// text is carried as it is. fromDocumentText reads the form back:
// fromDocumentText(documentText(s)) == s for every s, so that
// shownText(fromDocumentText(x)) shows a control as \u001B, as the
// document carries it.
std::string documentText(std::string_view in);
std::string fromDocumentText(std::string_view in);

// Whether shownText writes the code point escaped.
bool isEscapedCodePoint(char32_t c);

// Appends the UTF-8 bytes of the code point `c` (at most U+10FFFF; the
// caller replaces surrogates).
void appendUtf8(std::string* out, char32_t c);

}  // namespace text
