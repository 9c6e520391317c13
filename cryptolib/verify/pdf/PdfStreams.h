// PDF stream objects: the dictionary of "N G obj << ... >> stream", its
// FlateDecode or LZWDecode data, and the PNG and TIFF predictors.
//
// Decoding never produces more than kMaxDecodedStream bytes: a stream that
// would is refused (kTooLarge), whatever its compression ratio. Predictor
// sizes are computed in 64 bits against named caps; a trailing partial row
// is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PdfTokenizer.h"

namespace pdf {

// Largest decoded stream (cross-reference or object stream) kept in memory:
// room for a cross-reference stream of more entries than the reader takes,
// and far more than an object stream holds.
constexpr uint64_t kMaxDecodedStream = 16ull << 20;
// Predictor parameter caps: wider rows or more colours than these are not
// images a cross-reference or object stream needs.
constexpr uint64_t kMaxPredictorColumns = 1ull << 24;
constexpr uint64_t kMaxPredictorColors = 32;

enum class StreamStatus : uint8_t {
  kOk,
  kUnsupportedFilter,  // a filter array or any filter but FlateDecode and LZWDecode
  kBadParameters,      // /DecodeParms out of the caps, or a form left unsettled
  kCorrupt,            // the coder refused the data
  kTooLarge,           // decoding would pass kMaxDecodedStream
  kBadLength,          // /Length missing, not a number, or past the data
};
const char* streamStatusText(StreamStatus s);

enum class Filter : uint8_t { kNone, kFlate, kLzw, kOther, kArray };

struct DecodeParams {
  uint64_t predictor = 1;
  uint64_t colors = 1;
  uint64_t bitsPerComponent = 8;
  uint64_t columns = 1;
  uint64_t earlyChange = 1;
  bool malformed = false;  // /DecodeParms neither a dictionary nor null
};

// One stream object's header as read from the file or a decoded stream.
struct StreamObject {
  uint64_t objectNumber = 0;
  uint64_t generation = 0;
  Filter filter = Filter::kNone;
  DecodeParams params;
  Value length;            // the /Length value as written (kNone when absent)
  uint64_t dataStart = 0;  // first byte after "stream" and its end of line
};

// Reads "N G obj << ... >> stream" and the end of line after "stream" from
// the tokenizer's position. /Length, /Filter and /DecodeParms are taken
// here; every other top-level key goes to onKey(key, value). False when the
// object does not read as a stream object (among others: "endobj" before
// "stream").
template <typename F>
bool readStreamObject(Tokenizer& tk, StreamObject* so, F&& onKey);

// Decodes data[dataStart, dataStart + length) by the object's filter and
// predictor into out (replaced).
StreamStatus decodeStreamData(const StreamObject& so, const uint8_t* data, uint64_t dataLength,
                              uint64_t length, std::vector<uint8_t>* out);

// The coders alone, exposed for tests: each replaces out, never past cap.
StreamStatus inflateCapped(const uint8_t* in, uint64_t n, uint64_t cap, std::vector<uint8_t>* out);
StreamStatus lzwDecodeCapped(const uint8_t* in, uint64_t n, uint64_t cap, std::vector<uint8_t>* out);
StreamStatus applyPredictor(const DecodeParams& p, std::vector<uint8_t>* data);

// ---- implementation of the template ----------------------------------

bool readObjectHeader(Tokenizer& tk, uint64_t* number, uint64_t* generation);
void takeStreamKey(const uint8_t* data, const Token& key, const Value& v, StreamObject* so,
                   bool* taken);
bool passStreamKeyword(Tokenizer& tk, StreamObject* so);

template <typename F>
bool readStreamObject(Tokenizer& tk, StreamObject* so, F&& onKey) {
  if (!readObjectHeader(tk, &so->objectNumber, &so->generation)) return false;
  if (tk.next().kind != TokenKind::kDictOpen) return false;
  const uint8_t* d = tk.data();
  bool ok = readDictionary(tk, [&](const Token& key, const Value& v) {
    bool taken = false;
    takeStreamKey(d, key, v, so, &taken);
    if (!taken) onKey(key, v);
  });
  return ok && passStreamKeyword(tk, so);
}

}  // namespace pdf
