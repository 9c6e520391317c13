#include "Compressor.h"

// The tables are filled before use: the dictionary by each encode, the
// decoder's strings from 258 on as codes arrive.
LZW::LZW()
    : dictionary_(new Entry[kDictionarySize]),
      prefix_(new uint16_t[kCodeLimit]),
      last_(new uint8_t[kCodeLimit]),
      first_(new uint8_t[kCodeLimit]),
      length_(new uint16_t[kCodeLimit]) {
    for (int c = 0; c < 256; ++c) {
        last_[c] = first_[c] = static_cast<uint8_t>(c);
        length_[c] = 1;
    }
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
    int next = kFirstCode;
    int width = 9;
    int old = -1;  // none right after a clear code
    for (;;) {
        const int code = getBits(width);
        if (code < 0 || code == kEnd) break;  // a stream without its end code ends where it stops
        if (code == kClear) {
            next = kFirstCode;
            width = 9;
            old = -1;
            continue;
        }
        if (old < 0) {
            if (code > 255) return kBadFirstCode;
            if (!putByte(static_cast<uint8_t>(code))) return writeFailed_ ? kWriteFailed : kOutputFull;
            old = code;
            continue;
        }
        if (code > next) return kBadCode;
        if (next == kCodeLimit) return kTableFull;
        // The new entry: old's string and the first byte of this code's
        // string, which for the code not yet known (code == next) is old's.
        prefix_[next] = static_cast<uint16_t>(old);
        last_[next] = first_[code < next ? code : old];
        first_[next] = first_[old];
        length_[next] = static_cast<uint16_t>(length_[old] + 1);
        ++next;
        if (width < 12 && next == widenAt(width)) ++width;

        // The string of code, written from its last byte to its first.
        const int n = length_[code];
        if (!reserveOutput(static_cast<size_t>(n))) return writeFailed_ ? kWriteFailed : kOutputFull;
        uint8_t* p = outCur_ + n;
        int c = code;
        for (; c > 255; c = prefix_[c]) *--p = last_[c];
        *--p = static_cast<uint8_t>(c);
        outCur_ += n;
        old = code;
    }
    if (readFailed_) return kReadFailed;
    return flush() ? kOk : kWriteFailed;
}
