// Small routines under the PDF-signature layer: texts for a PDF, literal
// strings, dates, deflate, runs of object numbers, hexadecimal, and a search
// for bytes in a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// A text for the PDF (WinAnsi fonts and PDFDocEncoding strings): UTF-8 in
// normalisation form C, then ISO-8859-1 with '?' for every character above
// U+00FF. False, and `out` the input unchanged, when the input is not UTF-8.
bool toPdfText(std::string_view utf8, std::string& out);

// The bytes as a PDF literal string, parentheses included: ( ) and \ are
// escaped, control bytes written as \ddd octal.
std::string pdfLiteral(std::string_view bytes);

// The two dates of one signing, from one reading of the clock: the PDF date
// "D:%Y%m%d%H%M%S+00'00'" in UTC and the display date "%d/%m/%Y %H:%M:%S" in
// local time.
struct PdfDates {
  std::string pdf, display;
};
PdfDates pdfDates(std::time_t now);

// zlib deflate at the default level; false when zlib fails. Empty input
// gives an empty output.
bool deflateBytes(std::string_view in, std::string& out);

// Runs of consecutive numbers of a sorted list without repeats: (first
// number, count) pairs in order.
std::vector<std::pair<int64_t, int64_t>> numberRuns(const std::vector<int64_t>& sorted);

// Upper-case hexadecimal, high half first.
void appendHex(std::string& out, const unsigned char* bytes, size_t count);

// Offset of the first occurrence of `text` in the file, -1 when it does not
// occur, -2 when the file cannot be read. Reads in pieces (memory does not
// grow with the file) and finds overlapping occurrences too.
int64_t findInFile(const std::string& path, std::string_view text);

// "%d"-style decimal of a 64-bit number.
std::string dec(int64_t v);

}  // namespace qx
