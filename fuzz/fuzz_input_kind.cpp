// Input kind detection over any bytes: detectBufferKind on them (from a
// read position that must stay where it was) and detectInputKind on them
// as a file, the PEM branch included. Kinds come only from the table; a DER
// input (first byte 0x30) of 128 bytes or more gets one kind both ways. A
// file shorter than that, read whole, is of no known kind, unless it is one
// whole definite SEQUENCE opening with a SEQUENCE: a refused time-stamp
// reply, which reads as a reply.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Buffer.h"
#include "InputKind.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inTable(uint8_t k) { return k <= 8 || k == 255; }

// Whether the bytes are one whole SEQUENCE of definite length (short form,
// or long form in up to 8 length bytes) whose content opens with 0x30.
bool wholeSequenceOfSequence(const uint8_t* data, size_t size) {
  if (size < 2 || data[0] != 0x30 || data[1] == 0x80) return false;
  uint64_t length = data[1];
  size_t at = 2;
  if (data[1] > 0x80) {
    const size_t n = data[1] & 0x7F;
    if (n > 8 || size < 2 + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
    at += n;
  }
  return length == size - at && length > 0 && data[at] == 0x30;
}

// One in-memory file for every input, named through /proc.
int memoryFile() {
  static int fd = [] {
    int f = memfd_create("input_kind", MFD_CLOEXEC);
    check(f >= 0);
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint8_t bytes = verify::detectBytesKind(data, size);
  check(inTable(bytes));

  Buffer b;
  const std::string prefix = "ab";
  b.append(reinterpret_cast<const uint8_t*>(prefix.data()), 2);
  if (size) b.append(data, static_cast<uint32_t>(size));
  b.setPosition(2);
  check(verify::detectBufferKind(b) == bytes);
  check(b.getPosition() == 2);

  const int fd = memoryFile();
  check(ftruncate(fd, 0) == 0);
  check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const uint8_t file = verify::detectInputKind("/proc/self/fd/" + std::to_string(fd));
  check(inTable(file));
  if (size < verify::kKindProbeLength)
    check(file == (wholeSequenceOfSequence(data, size) ? verify::kKindTimeStampReply : verify::kKindUnknown));
  else if (data[0] == 0x30)
    check(file == bytes);
  return 0;
}
