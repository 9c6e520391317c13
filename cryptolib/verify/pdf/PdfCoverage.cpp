// Coverage of a PDF signature's byte ranges.
#include "PdfCoverage.h"

#include <cstring>
#include <string_view>

#include "PdfSignatureReader.h"

namespace verify {

namespace {

// The end of the file, or nothing after end but white space (the end of
// line a tool adds after the last "%%EOF" line shows nothing). 00 is not
// taken: it is not text a tool adds.
bool reachesEnd(const uint8_t* data, uint64_t length, uint64_t end) {
  if (end > length) return false;
  for (uint64_t p = end; p < length; ++p)
    if (data[p] != ' ' && data[p] != '\t' && data[p] != '\r' && data[p] != '\n' && data[p] != '\f') return false;
  return true;
}

}  // namespace

PdfCoverage judgeCoverage(const PdfSignatureReader& reader, bool newest) {
  if (!reader.isUsable() || reader.isInObjectStream()) return PdfCoverage::kElsewhere;
  uint64_t br[4];
  reader.getByteRange(br);
  const uint64_t open = reader.getContentsOpen();
  const uint64_t close = reader.getContentsClose();
  if (open == PdfSignatureReader::kNoOffset || close == PdfSignatureReader::kNoOffset)
    return PdfCoverage::kElsewhere;
  // The gap is exactly '<' hex digits '>' of this dictionary (the reader
  // refused any other byte between them).
  if (br[0] != 0 || br[1] != open || br[2] != close + 1) return PdfCoverage::kElsewhere;
  if (reader.coversRevisionEnd() != 255) return PdfCoverage::kShortOfEnd;
  if (newest && !reachesEnd(reader.data(), reader.dataLength(), br[2] + br[3]))
    return PdfCoverage::kShortOfEnd;
  return PdfCoverage::kWhole;
}

bool onlyZeros(const uint8_t* bytes, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string describeUncovered(const uint8_t* data, uint64_t from, uint64_t to) {
  std::string text = std::to_string(to > from ? to - from : 0) + " bytes";
  if (to <= from) return text;
  std::string_view tail(reinterpret_cast<const char*>(data + from), to - from);
  const char* sep = ": ";
  if (tail.find("/DSS") != std::string_view::npos) {
    text += sep;
    text += "a /DSS";
    sep = ", ";
  }
  if (tail.find("/DocTimeStamp") != std::string_view::npos) {
    text += sep;
    text += "a document time-stamp";
    sep = ", ";
  }
  if (tail.find(" obj") != std::string_view::npos) {
    text += sep;
    text += "other objects";
  } else if (tail.find("%%EOF") == std::string_view::npos) {
    text += sep;
    text += "bytes after the end of the file";
  }
  return text;
}

}  // namespace verify
