// Input kind detection over any bytes: detectBufferKind on them (from a
// read position that must stay where it was) and detectInputKind on them
// as a file, the PEM branch included. Kinds come only from the table; a DER
// input (first byte 0x30) of 128 bytes or more gets one kind both ways.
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
  if (size < verify::kKindProbeLength) check(file == verify::kKindUnreadable);
  else if (data[0] == 0x30) check(file == bytes);
  return 0;
}
