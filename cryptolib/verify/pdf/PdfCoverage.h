// What a PDF signature's byte ranges cover of the file as received.
//
// The ranges are whole only when they are the file minus this signature's
// own /Contents: the first starts at 0 and ends at the '<' of /Contents,
// the second starts after its '>' and ends where the signed revision ends
// (its "%%EOF" line, its "startxref" naming its own section). The newest
// signature (the one whose ranges end last) must also reach the end of the
// file, white space after it allowed; an older one is whole only when a
// newer signature's ranges take in what follows it (the caller's part). A
// dictionary read from an object stream has no place in the file and is
// never whole.
#pragma once

#include <cstdint>
#include <string>

class PdfSignatureReader;

namespace verify {

enum class PdfCoverage : uint8_t {
  kWhole,
  // The ranges are laid out right but stop before the end of the file:
  // later revisions no signature covers.
  kShortOfEnd,
  // The ranges are not the file around this /Contents.
  kElsewhere,
};

// For the reader's selected signature, which must be usable. newest: no
// other signature's ranges, laid out around its own /Contents, end later.
PdfCoverage judgeCoverage(const PdfSignatureReader& reader, bool newest);

// True when the n bytes are all 00 (the padding after a /Contents value).
bool onlyZeros(const uint8_t* bytes, uint64_t n);

// For the log: what the bytes [from, to) of the file add, e.g. "1840
// bytes: a /DSS, a document time-stamp, other objects".
std::string describeUncovered(const uint8_t* data, uint64_t from, uint64_t to);

}  // namespace verify
