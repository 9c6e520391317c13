// Stream coders from memory to memory or file to file, and the LZW coder of
// PDF's LZWDecode (EarlyChange 1) and TIFF: 9- to 12-bit codes, most
// significant bit first, clear code 256, end-of-data code 257.
//
// Results: 0 for success, one of the non-zero codes below for failure. No
// exceptions. Memory output never goes past the capacity given; on return
// *length holds the bytes written, on failure too.
// File output is written to an unnamed file in the output's folder, named
// only once complete, and never more readable than the input: a failure
// leaves the old output as it was. The output may not be the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Compressor {
 public:
  enum Status : int {
    kOk = 0,
    kBadCode = 1,       // a code above the next dictionary code
    kBadFirstCode = 2,  // a first code (after a clear code) that is no literal
    kTableFull = 3,     // a dictionary entry past 4095 without a clear code
    kOutputFull = 4,    // the output memory is too small
    kBadArguments = 5,
    kReadFailed = 6,
    kWriteFailed = 7,
    kSameFile = 8,      // output path names the input
    kNotSupported = 9,  // the base class codes nothing
  };

  Compressor();
  virtual ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // On entry *length is the output capacity; on return the bytes written.
  int compressBuffer(uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength);
  int expandBuffer(uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength);
  int compressFile(const char* outPath, const char* inPath);
  int expandFile(const char* outPath, const char* inPath);

  // Code the input to the output set up by the calls above.
  virtual int encode();
  virtual int decode();

 protected:
  static constexpr size_t kFileChunk = 1 << 16;

  // Input: next byte, or -1 at the end (also on a read error, which the
  // run then reports).
  int getByte() {
    if (inCur_ < inEnd_) return *inCur_++;
    return refillInput() ? *inCur_++ : -1;
  }
  bool atEnd() { return inCur_ == inEnd_ && !refillInput(); }
  // n bits (1 to 24), most significant first; -1 when fewer remain.
  int getBits(int n) {
    while (inBits_ < n) {
      int b = getByte();
      if (b < 0) return -1;
      inAcc_ = (inAcc_ << 8) | static_cast<uint32_t>(b);
      inBits_ += 8;
    }
    inBits_ -= n;
    return static_cast<int>((inAcc_ >> inBits_) & ((1u << n) - 1));
  }
  int getBit() { return getBits(1); }
  uint64_t inputPosition() const;
  bool rewindInput();

  // Output: false when the memory output is full or a write failed.
  bool putByte(uint8_t b) {
    if (outCur_ == outEnd_ && !drainOutput(1)) return false;
    *outCur_++ = b;
    return true;
  }
  // n bits (1 to 24), most significant first.
  bool putBits(uint32_t value, int n) {
    outAcc_ = (outAcc_ << n) | (value & ((1u << n) - 1));
    outBits_ += n;
    while (outBits_ >= 8) {
      outBits_ -= 8;
      if (!putByte(static_cast<uint8_t>(outAcc_ >> outBits_))) return false;
    }
    return true;
  }
  bool putBit(int bit) { return putBits(bit ? 1u : 0u, 1); }
  // Room for n contiguous bytes at outCur_ (file output is written out to
  // make it); false when memory output has less than n left.
  bool reserveOutput(size_t n) {
    return static_cast<size_t>(outEnd_ - outCur_) >= n || drainOutput(n);
  }
  // Writes a partly filled last byte (zero bits after) and any buffered
  // file output.
  bool flush();

  // The input window and bit state, and the output window: inner loops
  // keep them in locals and call refillInput() / drainOutput() when a
  // window runs out.
  bool refillInput();
  bool drainOutput(size_t n);
  const uint8_t* inCur_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  uint32_t inAcc_ = 0;
  int inBits_ = 0;
  uint8_t* outStart_ = nullptr;
  uint8_t* outCur_ = nullptr;
  uint8_t* outEnd_ = nullptr;
  // Memory output keeps everything written so far at outStart_; file
  // output is a window that is written out when full.
  bool memoryOutput() const { return outFd_ < 0; }
  bool readFailed_ = false;
  bool writeFailed_ = false;

 private:
  void setMemoryInput(const uint8_t* in, uint32_t n);
  void setMemoryOutput(uint8_t* out, uint32_t capacity);
  int runMemory(uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength,
                bool compress);
  int runFiles(const char* outPath, const char* inPath, bool compress);
  void resetBits();

  const uint8_t* inStart_ = nullptr;
  int inFd_ = -1;
  uint64_t inFileRead_ = 0;  // bytes read from the input file

  int outFd_ = -1;
  uint32_t outAcc_ = 0;
  int outBits_ = 0;

  std::vector<uint8_t> inChunk_;
  std::vector<uint8_t> outChunk_;
};

class LZW : public Compressor {
 public:
  LZW();
  // Off (the default): the decoder widens codes when its next code reaches
  // 511, 1023 and 2047, as PDF with EarlyChange 1 and TIFF do. On: at 510,
  // 1022 and 2046. The encoder follows the same rule.
  void setEarlyChange(bool on) { earlyChange_ = on; }

  int encode() override;
  int decode() override;

 private:
  static constexpr int kDictionarySize = 5021;  // a prime above 4096
  static constexpr int kClear = 256;
  static constexpr int kEnd = 257;
  static constexpr int kFirstCode = 258;
  static constexpr int kCodeLimit = 4096;

  struct Entry {
    int32_t code;
    int32_t prefix;
    uint8_t byte;
  };
  // Dictionary slot of (prefix, byte): the entry's own or the empty slot
  // where it belongs.
  int findChildNode(int prefix, int byte) const;
  void resetDictionary();
  // Next code at which the code width grows, for the current width.
  int widenAt(int width) const;

  // The decoder's string of a code: its prefix code, last and first
  // bytes, and length. Eight bytes, so that walking the prefixes costs a
  // load and no multiplication per byte.
  struct String {
    uint16_t prefix;
    uint16_t length;
    uint8_t last;
    uint8_t first;
    uint16_t unused;
  };

  bool earlyChange_ = false;
  std::unique_ptr<Entry[]> dictionary_;
  std::unique_ptr<String[]> strings_;
  // With memory output: where each code's string stands in the output.
  std::unique_ptr<uint32_t[]> where_;
};
