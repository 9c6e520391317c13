/*
 * Decodes the streams of a PDF, with a cap on the size of the output. While a stream's dictionary
 * is read, takeStreamKey collects length, filter and parameters in a StreamObject;
 * passStreamKeyword then notes where the data starts, and decodeStreamData undoes the filter first
 * and the predictor after it. The length is handed to decodeStreamData as a number, since the
 * dictionary value is kept unresolved. When decoding fails, a status tells why and the output is
 * left empty.
 */
#include "PdfStreams.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Compressor.h"

namespace pdf {

const char* streamStatusText(StreamStatus s) {
  switch (s) {
    case StreamStatus::kOk: return "ok";
    case StreamStatus::kUnsupportedFilter: return "unsupported filter";
    case StreamStatus::kBadParameters: return "unsupported decoding parameters";
    case StreamStatus::kCorrupt: return "corrupt compressed data";
    case StreamStatus::kTooLarge: return "decoded stream too large";
    case StreamStatus::kBadLength: return "bad stream length";
  }
  return "?";
}

// Takes three tokens, as in "12 0 obj", whether they fit or not, so a caller that wants to try
// something else must set the position back. On false the two numbers may already have been
// written.
bool readObjectHeader(Tokenizer& tk, uint64_t* number, uint64_t* generation) {
  const uint8_t* d = tk.data();
  // One declaration reads the tokens from left to right; as arguments of a single call their order
  // would not be fixed.
  Token n = tk.next(), g = tk.next(), obj = tk.next();
  return unsignedValue(d, n, number) && unsignedValue(d, g, generation) && isKeyword(d, obj, "obj");
}

namespace {

void readDecodeParams(const uint8_t* d, const Value& v, DecodeParams* p) {
  // null means the same as no parameters: the defaults stay.
  if (v.kind == ValueKind::kKeyword && isKeyword(d, v.first, "null")) return;
  if (v.kind != ValueKind::kDict) {
    p->malformed = true;
    return;
  }
  Tokenizer in(d, v.end, v.start);
  in.next();  // "<<"
  readDictionary(in, [&](const Token& key, const Value& pv) {
    uint64_t* target = nullptr;
    if (isName(d, key, "Predictor")) target = &p->predictor;
    else if (isName(d, key, "Colors")) target = &p->colors;
    else if (isName(d, key, "BitsPerComponent")) target = &p->bitsPerComponent;
    else if (isName(d, key, "Columns")) target = &p->columns;
    else if (isName(d, key, "EarlyChange")) target = &p->earlyChange;
    // Unknown keys are ignored, but a known key whose value is not a plain integer marks the
    // parameters malformed, and decodeStreamData then refuses the stream.
    if (!target) return;
    if (pv.kind == ValueKind::kInteger && pv.plainNumber) *target = pv.number;
    else p->malformed = true;
  });
}

}  // namespace

// Sets taken to false for a key that is not about decoding, so the caller can handle it. A key
// that is repeated replaces the earlier value.
void takeStreamKey(const uint8_t* d, const Token& key, const Value& v, StreamObject* so,
                   bool* taken) {
  *taken = true;
  if (isName(d, key, "Length")) {
    so->length = v;
  } else if (isName(d, key, "Filter")) {
    if (v.kind == ValueKind::kArray) so->filter = Filter::kArray;
    else if (v.kind != ValueKind::kName) so->filter = Filter::kOther;
    else if (isName(d, v.first, "FlateDecode")) so->filter = Filter::kFlate;
    else if (isName(d, v.first, "LZWDecode")) so->filter = Filter::kLzw;
    else so->filter = Filter::kOther;
  } else if (isName(d, key, "DecodeParms")) {
    // Starts again from the defaults, so that a second /DecodeParms does not mix with the first.
    so->params = DecodeParams{};
    readDecodeParams(d, v, &so->params);
  } else {
    *taken = false;
  }
}

bool passStreamKeyword(Tokenizer& tk, StreamObject* so) {
  if (!isKeyword(tk.data(), tk.next(), "stream")) return false;
  // The data starts after CR LF or LF (a lone CR is taken too).
  const uint8_t* d = tk.data();
  // At most one end of line is passed: after "stream" CR LF LF the second LF already belongs to
  // the data. On success the tokenizer is left at the first data byte.
  uint64_t p = tk.position();
  if (p < tk.length() && d[p] == '\r') ++p;
  if (p < tk.length() && d[p] == '\n') ++p;
  so->dataStart = p;
  tk.setPosition(p);
  return true;
}

StreamStatus inflateCapped(const uint8_t* in, uint64_t n, uint64_t cap, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return StreamStatus::kCorrupt;
  // Inflated straight into the output, grown by doubling up to the cap.
  out->resize(std::min<uint64_t>(cap, std::max<uint64_t>(16384, n * 4)));
  uint64_t fed = 0, made = 0;
  StreamStatus status = StreamStatus::kOk;
  for (;;) {
    // zlib counts its input and output in 32 bits, so both are handed over in pieces of at most 1
    // GiB.
    if (z.avail_in == 0 && fed < n) {
      uint64_t take = std::min<uint64_t>(n - fed, 1u << 30);
      z.next_in = const_cast<Bytef*>(in + fed);
      z.avail_in = static_cast<uInt>(take);
      fed += take;
    }
    // For 1000 bytes of input the output starts at 16384 bytes, then goes to 32768 and so on, and
    // never beyond cap.
    if (made == out->size()) {
      if (made >= cap) {
        // Full at the cap: only an immediate end of the stream is fine.
        uint8_t probe;
        // A stream of exactly cap bytes may still have its end marker and checksum unread. One
        // spare byte lets inflate go on to the end; if that byte gets filled, the stream is larger
        // than cap.
        z.next_out = &probe;
        z.avail_out = 1;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_STREAM_END || z.avail_out == 0) status = StreamStatus::kTooLarge;
        break;
      }
      out->resize(std::min<uint64_t>(cap, made * 2));
    }
    uint64_t room = std::min<uint64_t>(out->size() - made, 1u << 30);
    z.next_out = out->data() + made;
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    made += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // What was decoded up to here is kept and the status stays kOk.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == n) break;  // input ends early
    // Z_BUF_ERROR only says that no progress was possible; the next round brings more input or
    // more room. The loop is left by break, not return, so that inflateEnd is reached.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = StreamStatus::kCorrupt;
      break;
    }
  }
  inflateEnd(&z);
  if (status != StreamStatus::kOk) {
    out->clear();
    out->shrink_to_fit();
    return status;
  }
  out->resize(made);
  return StreamStatus::kOk;
}

StreamStatus lzwDecodeCapped(const uint8_t* in, uint64_t n, uint64_t cap, std::vector<uint8_t>* out) {
  out->clear();
  // The coder takes 32-bit lengths, so a larger input is refused before the casts below could cut
  // it.
  if (n > 0xFFFFFFFFull - 64) return StreamStatus::kTooLarge;
  // Grown by doubling while the coder reports a full output, up to the cap.
  uint64_t capacity = std::min<uint64_t>(cap, std::max<uint64_t>(4096, n * 4));
  LZW lzw;
  for (;;) {
    out->resize(capacity);
    // got goes in as the room and comes back as the number of bytes made. Each try is given the
    // whole input again, with double the room.
    uint32_t got = static_cast<uint32_t>(capacity);
    int rc = lzw.expandBuffer(out->data(), &got, in, static_cast<uint32_t>(n));
    if (rc == Compressor::kOk) {
      out->resize(got);
      out->shrink_to_fit();
      return StreamStatus::kOk;
    }
    if (rc != Compressor::kOutputFull) {
      out->clear();
      return StreamStatus::kCorrupt;
    }
    if (capacity >= cap) {
      out->clear();
      return StreamStatus::kTooLarge;
    }
    capacity = std::min<uint64_t>(cap, capacity * 2);
  }
}

namespace {

// Picks the neighbour nearest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18, the distances are 8, 2 and 6, and b is returned.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int(a) + int(b) - int(c);
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

}  // namespace

StreamStatus applyPredictor(const DecodeParams& p, std::vector<uint8_t>* data) {
  if (p.predictor == 1) return StreamStatus::kOk;
  // The upper limits keep the products below small, and ruling out zero keeps inRow from being a
  // zero divisor.
  if (p.columns == 0 || p.columns > kMaxPredictorColumns || p.colors == 0 ||
      p.colors > kMaxPredictorColors)
    return StreamStatus::kBadParameters;
  const uint64_t bpc = p.bitsPerComponent;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return StreamStatus::kBadParameters;
  const bool png = p.predictor >= 10;
  // TIFF prediction of components other than 8 bits is not read.
  if (p.predictor == 2 && bpc != 8) return StreamStatus::kBadParameters;
  // Rounded up to whole bytes: three 8-bit colors give 3, and one 1-bit color still gives 1.
  const uint64_t bpp = (p.colors * bpc + 7) / 8;
  const uint64_t rowBytes = (p.columns * p.colors * bpc + 7) / 8;
  const uint64_t inRow = rowBytes + (png ? 1 : 0);
  // A last row that is not whole is dropped. With 5 byte rows and a tag byte, 20 bytes are 3 rows
  // of 6, and the last 2 bytes go.
  const uint64_t rows = data->size() / inRow;
  // The previous row with bpp zero bytes before it, and the row being made.
  std::vector<uint8_t> prev(bpp + rowBytes, 0), cur(bpp + rowBytes, 0);
  std::vector<uint8_t>& io = *data;
  uint64_t w = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* src = io.data() + r * inRow + (png ? 1 : 0);
    // c and u are the row and the previous row; l and ul stand bpp bytes
    // to their left (zeros before the row's start).
    uint8_t* c = cur.data() + bpp;
    const uint8_t* u = prev.data() + bpp;
    const uint8_t* l = cur.data();
    const uint8_t* ul = prev.data();
    if (png) {
      // A PNG row starts with its own tag, 0 to 4, and this tag decides, not the predictor in the
      // dictionary; adding 10 gives the PDF predictor numbers.
      switch (io[r * inRow] + 10) {
        case 11:
          for (uint64_t i = 0; i < rowBytes; ++i) c[i] = uint8_t(src[i] + l[i]);
          break;
        case 12:
          for (uint64_t i = 0; i < rowBytes; ++i) c[i] = uint8_t(src[i] + u[i]);
          break;
        case 13:
          for (uint64_t i = 0; i < rowBytes; ++i)
            c[i] = uint8_t(src[i] + ((unsigned(l[i]) + u[i]) >> 1));
          break;
        case 14:
          for (uint64_t i = 0; i < rowBytes; ++i) c[i] = uint8_t(src[i] + paeth(l[i], u[i], ul[i]));
          break;
        default:
          std::memcpy(c, src, rowBytes);
      }
    } else if (p.predictor == 2) {
      // Adds the same color of the pixel to the left: with 3 colors, 10 20 30 1 1 1 becomes 10 20
      // 30 11 21 31.
      for (uint64_t i = 0; i < rowBytes; ++i)
        c[i] = uint8_t(src[i] + (i >= p.colors ? c[i - p.colors] : 0));
    } else {
      std::memcpy(c, src, rowBytes);
    }
    // Output rows never overtake input rows: w <= r * inRow.
    std::memcpy(io.data() + w, c, rowBytes);
    w += rowBytes;
    // The finished row becomes the previous one. The old buffer needs no clearing, as its row part
    // is overwritten whole and its first bpp bytes are never written.
    std::swap(prev, cur);
  }
  io.resize(w);
  return StreamStatus::kOk;
}

StreamStatus decodeStreamData(const StreamObject& so, const uint8_t* data, uint64_t dataLength,
                              uint64_t length, std::vector<uint8_t>* out) {
  out->clear();
  // The first test keeps the subtraction from wrapping, and comparing this way avoids a sum that
  // could overflow.
  if (so.dataStart > dataLength || length > dataLength - so.dataStart) return StreamStatus::kBadLength;
  if (so.params.malformed) return StreamStatus::kBadParameters;
  const uint8_t* in = data + so.dataStart;
  StreamStatus s = StreamStatus::kOk;
  switch (so.filter) {
    case Filter::kNone:
      if (length > kMaxDecodedStream) return StreamStatus::kTooLarge;
      out->assign(in, in + length);
      break;
    case Filter::kFlate:
      s = inflateCapped(in, length, kMaxDecodedStream, out);
      break;
    case Filter::kLzw:
      // The coder knows PDF's default early change only.
      if (so.params.earlyChange != 1) return StreamStatus::kBadParameters;
      s = lzwDecodeCapped(in, length, kMaxDecodedStream, out);
      break;
    case Filter::kOther:
    // An array is refused even when it names a single filter, because takeStreamKey does not look
    // inside it.
    case Filter::kArray:
      return StreamStatus::kUnsupportedFilter;
  }
  if (s != StreamStatus::kOk) return s;
  s = applyPredictor(so.params, out);
  if (s != StreamStatus::kOk) out->clear();
  return s;
}

}  // namespace pdf
