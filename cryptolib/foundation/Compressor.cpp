/*
 * Runs a coder from memory to memory or from file to file. The run methods set up an input and an
 * output window, then call the virtual encode or decode, which pulls and pushes bytes through
 * them. A descriptor of -1 marks a memory window, which is never refilled or drained. A coder must
 * call flush before it returns success, because the file run does not write out what is left in
 * the window.
 */
#include "Compressor.h"

#include "AtomicFile.h"
#include "OwnedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Compressor::Compressor() = default;

Compressor::~Compressor() {
  if (inFd_ >= 0) ::close(inFd_);
}

int Compressor::encode() { return kNotSupported; }
int Compressor::decode() { return kNotSupported; }

// Bits or error flags left by an earlier run on the same object would otherwise leak into the next
// stream.
void Compressor::resetBits() {
  inAcc_ = outAcc_ = 0;
  inBits_ = outBits_ = 0;
  readFailed_ = writeFailed_ = false;
}

void Compressor::setMemoryInput(const uint8_t* in, uint32_t n) {
  inStart_ = inCur_ = in;
  inEnd_ = in + n;
  inFd_ = -1;
}

void Compressor::setMemoryOutput(uint8_t* out, uint32_t capacity) {
  outStart_ = outCur_ = out;
  outEnd_ = out + capacity;
  outFd_ = -1;
}

bool Compressor::refillInput() {
  if (inFd_ < 0 || readFailed_) return false;
  for (;;) {
    ssize_t r = ::read(inFd_, inChunk_.data(), inChunk_.size());
    if (r < 0 && errno == EINTR) continue;
    // The caller sees only false, the same as at the end of input, so the flag is what tells the
    // two apart.
    if (r < 0) readFailed_ = true;
    if (r <= 0) return false;
    inStart_ = inCur_ = inChunk_.data();
    inEnd_ = inCur_ + r;
    inFileRead_ += static_cast<uint64_t>(r);
    return true;
  }
}

uint64_t Compressor::inputPosition() const {
  const uint64_t buffered = static_cast<uint64_t>(inEnd_ - inCur_);
  // Bytes still in the window are not consumed yet: 65536 read with 100 left gives 65436. Bits
  // waiting in inAcc_ count as consumed.
  return inFd_ >= 0 ? inFileRead_ - buffered : static_cast<uint64_t>(inCur_ - inStart_);
}

bool Compressor::rewindInput() {
  inAcc_ = 0;
  inBits_ = 0;
  if (inFd_ < 0) {
    inCur_ = inStart_;
    return true;
  }
  if (lseek(inFd_, 0, SEEK_SET) != 0) return false;
  // An empty window makes the next getByte read from the file's start.
  inCur_ = inEnd_ = inChunk_.data();
  inFileRead_ = 0;
  readFailed_ = false;
  return true;
}

bool Compressor::drainOutput(size_t n) {
  if (outFd_ < 0 || writeFailed_) return false;
  const uint8_t* p = outStart_;
  // write may take only part of the window, so it repeats until the rest is out.
  while (p < outCur_) {
    ssize_t w = ::write(outFd_, p, static_cast<size_t>(outCur_ - p));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      writeFailed_ = true;
      return false;
    }
    p += w;
  }
  outCur_ = outStart_;
  // Even an empty window holds no more than one chunk, so a larger request fails.
  return n <= outChunk_.size();
}

bool Compressor::flush() {
  if (outBits_ > 0) {
    // With 3 bits pending, 5 zero bits complete the byte and putBits sends it out.
    const int pad = 8 - outBits_;
    if (!putBits(0, pad)) return false;
  }
  return outFd_ < 0 || drainOutput(0);
}

int Compressor::compressBuffer(uint8_t* out, uint32_t* length, const uint8_t* in,
                               uint32_t inLength) {
  return runMemory(out, length, in, inLength, true);
}

int Compressor::expandBuffer(uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength) {
  return runMemory(out, length, in, inLength, false);
}

int Compressor::runMemory(uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength,
                          bool compress) {
  if (!length) return kBadArguments;
  const uint32_t capacity = *length;
  *length = 0;
  if ((!out && capacity) || (!in && inLength)) return kBadArguments;
  resetBits();
  setMemoryInput(in, inLength);
  setMemoryOutput(out, capacity);
  const int rc = compress ? encode() : decode();
  *length = static_cast<uint32_t>(outCur_ - outStart_);
  return rc;
}

int Compressor::compressFile(const char* outPath, const char* inPath) {
  return runFiles(outPath, inPath, true);
}

int Compressor::expandFile(const char* outPath, const char* inPath) {
  return runFiles(outPath, inPath, false);
}

int Compressor::runFiles(const char* outPath, const char* inPath, bool compress) {
  if (!outPath || !inPath || !*outPath || !*inPath) return kBadArguments;
  int fd = foundation::openRegularFile(inPath, O_RDONLY);
  if (fd < 0) return kReadFailed;
  struct stat in {
  }, out{};
  if (fstat(fd, &in) != 0) {
    ::close(fd);
    return kReadFailed;
  }
  // Device and inode are compared instead of names, so a link to the input is caught too.
  if (::stat(outPath, &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    ::close(fd);
    return kSameFile;
  }
  inChunk_.resize(kFileChunk);
  outChunk_.resize(kFileChunk);
  resetBits();
  inFd_ = fd;
  inFileRead_ = 0;
  inStart_ = inCur_ = inEnd_ = inChunk_.data();
  int rc = kOk;
  // Drops the execute and special bits: 0755 becomes 0644.
  const unsigned mode = in.st_mode & 0666;
  uint8_t written = foundation_detail::atomicWrite(outPath, mode, [&](int outFd) {
    outFd_ = outFd;
    outStart_ = outCur_ = outChunk_.data();
    outEnd_ = outStart_ + outChunk_.size();
    rc = compress ? encode() : decode();
    // A read error looks like the end of input, so the coder may have returned success on cut
    // data.
    if (rc == kOk && readFailed_) rc = kReadFailed;
    if (rc == kOk && writeFailed_) rc = kWriteFailed;
    outFd_ = -1;
    return rc == kOk;
  });
  ::close(inFd_);
  // Keeps the destructor from closing the same number again.
  inFd_ = -1;
  inStart_ = inCur_ = inEnd_ = nullptr;
  outStart_ = outCur_ = outEnd_ = nullptr;
  if (rc == kOk && !written) rc = kWriteFailed;
  return rc;
}
