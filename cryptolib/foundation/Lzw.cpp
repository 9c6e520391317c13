#include "Compressor.h"

#include <cstring>

// The tables are filled before use: the dictionary by each encode, the
// decoder's strings from 258 on as codes arrive.
LZW::LZW()
    : dictionary_(new Entry[kDictionarySize]),
      strings_(new String[kCodeLimit]),
      where_(new uint32_t[kCodeLimit]) {
  for (int c = 0; c < 256; ++c)
    strings_[c] = String{0, 1, static_cast<uint8_t>(c), static_cast<uint8_t>(c), 0};
}

// The width grows to 10, 11 and 12 bits when the decoder's next code
// reaches these values; the encoder, one entry ahead, one code later.
int LZW::widenAt(int width) const {
  const int at = (1 << width) - 1;
  return earlyChange_ ? at - 1 : at;
}

void LZW::resetDictionary() {
  for (int i = 0; i < kDictionarySize; ++i) dictionary_[i].code = -1;
}

int LZW::findChildNode(int prefix, int byte) const {
  int index = (byte << 4) ^ prefix;  // below 4096, within the table
  if (dictionary_[index].code == -1) return index;
  const int offset = index == 0 ? 1 : kDictionarySize - index;
  for (;;) {
    const Entry& e = dictionary_[index];
    if (e.prefix == prefix && e.byte == byte) return index;
    index -= offset;
    if (index < 0) index += kDictionarySize;
    if (dictionary_[index].code == -1) return index;
  }
}

int LZW::encode() {
  resetDictionary();
  int next = kFirstCode;
  int width = 9;
  auto fail = [this]() { return writeFailed_ ? kWriteFailed : kOutputFull; };
  if (!putBits(kClear, width)) return fail();
  int string = getByte();
  if (string < 0) string = kEnd;
  for (int byte = getByte(); byte >= 0; byte = getByte()) {
    const int slot = findChildNode(string, byte);
    Entry& e = dictionary_[slot];
    if (e.code != -1) {
      string = e.code;
      continue;
    }
    e = Entry{next++, string, static_cast<uint8_t>(byte)};
    if (!putBits(static_cast<uint32_t>(string), width)) return fail();
    if (next == kCodeLimit) {
      if (!putBits(kClear, width)) return fail();
      resetDictionary();
      next = kFirstCode;
      width = 9;
    } else if (width < 12 && next == widenAt(width) + 1) {
      ++width;
    }
    string = byte;
  }
  if (readFailed_) return kReadFailed;
  if (!putBits(static_cast<uint32_t>(string), width)) return fail();
  // The decoder adds an entry after this code too, and may widen before it
  // reads the end code: so does the end code.
  if (width < 12 && next == widenAt(width)) ++width;
  if (!putBits(kEnd, width) || !flush()) return fail();
  return kOk;
}

int LZW::decode() {
  String* const strings = strings_.get();
  uint32_t* const where = where_.get();
  // Memory output holds every string written so far: strings are copied
  // from there rather than rebuilt byte by byte.
  const bool history = memoryOutput();
  uint32_t oldAt = 0;  // where old's string was written
  // The windows and bit state live in locals in the loop: the output bytes
  // it writes could otherwise stand for any member.
  const uint8_t* in = inCur_;
  const uint8_t* inEnd = inEnd_;
  uint32_t acc = inAcc_;
  int bits = inBits_;
  uint8_t* out = outCur_;
  uint8_t* outEnd = outEnd_;
  auto readCode = [&](int n) -> int {
    while (bits < n) {
      if (in == inEnd) {
        inCur_ = in;
        if (!refillInput()) return -1;
        in = inCur_;
        inEnd = inEnd_;
      }
      acc = acc << 8 | *in++;
      bits += 8;
    }
    bits -= n;
    return static_cast<int>((acc >> bits) & ((1u << n) - 1));
  };
  auto room = [&](int n) {
    if (outEnd - out >= n) return true;
    outCur_ = out;
    const bool ok = drainOutput(static_cast<size_t>(n));
    out = outCur_;
    outEnd = outEnd_;
    return ok;
  };

  int rc = kOk;
  int next = kFirstCode;
  int width = 9;
  int old = -1;  // none right after a clear code
  for (;;) {
    const int code = readCode(width);
    if (code < 0 || code == kEnd) break;  // a stream without its end code ends where it stops
    if (code == kClear) {
      next = kFirstCode;
      width = 9;
      old = -1;
      continue;
    }
    if (old < 0) {
      if (code > 255) {
        rc = kBadFirstCode;
        break;
      }
      if (!room(1)) {
        rc = kOutputFull;
        break;
      }
      oldAt = static_cast<uint32_t>(out - outStart_);
      *out++ = static_cast<uint8_t>(code);
      old = code;
      continue;
    }
    if (code > next) {
      rc = kBadCode;
      break;
    }
    if (next == kCodeLimit) {
      rc = kTableFull;
      break;
    }
    // The new entry: old's string and the first byte of this code's
    // string, which for the code not yet known (code == next) is old's.
    // It stands in the output where old's string was just written.
    const String& prev = strings[old];
    strings[next] = String{static_cast<uint16_t>(old), static_cast<uint16_t>(prev.length + 1),
                           strings[code < next ? code : old].first, prev.first, 0};
    where[next] = oldAt;
    const bool known = code < next;
    ++next;
    if (width < 12 && next == widenAt(width)) ++width;

    const int n = strings[code].length;
    if (!room(n)) {
      rc = kOutputFull;
      break;
    }
    if (code < 256) {
      *out = static_cast<uint8_t>(code);
    } else if (history) {
      // A copy of the string's earlier place; the code not yet known
      // is old's string followed by its own first byte.
      const uint8_t* from = outStart_ + where[code];
      if (known) {
        std::memcpy(out, from, static_cast<size_t>(n));
      } else {
        std::memcpy(out, from, static_cast<size_t>(n - 1));
        out[n - 1] = out[0];
      }
    } else {
      // Written from its last byte to its first along the prefixes.
      uint8_t* p = out + n;
      int c = code;
      for (; c > 255; c = strings[c].prefix) *--p = strings[c].last;
      *out = static_cast<uint8_t>(c);
    }
    oldAt = static_cast<uint32_t>(out - outStart_);
    out += n;
    old = code;
  }
  inCur_ = in;
  inAcc_ = acc;
  inBits_ = bits;
  outCur_ = out;
  if (rc == kOutputFull && writeFailed_) rc = kWriteFailed;
  if (rc != kOk) return rc;
  if (readFailed_) return kReadFailed;
  return flush() ? kOk : kWriteFailed;
}
