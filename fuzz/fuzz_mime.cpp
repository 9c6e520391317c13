// MIME reader over arbitrary files: fields stay within their bounds, parts
// never hold more than the file, and reading always comes to an end.
#include "Buffer.h"
#include "MimeReader.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  static int fd = memfd_create("fuzz_mime", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    __builtin_trap();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  MimeReader reader;
  reader.open(path.c_str());
  if (std::strlen(reader.getVersion()) >= MimeReader::kVersionCapacity) __builtin_trap();
  const uint32_t markerLength = reader.getMarkerLength();
  if (markerLength > MimeReader::kMaxBoundary + 2 ||
      std::strlen(reader.getMarker()) != markerLength)
    __builtin_trap();
  Buffer all;
  // Each part takes at least its boundary line, so the parts are bounded by
  // the size; the cap only keeps slow inputs short.
  for (int parts = 0; parts < 64 && reader.nextPart(); ++parts) {
    // The part's headers are read before its body (the boundary test
    // reuses the first header slot).
    const char* first = reader.findHeader("");
    if (first && std::strlen(first) >= MimeReader::kLineCapacity) __builtin_trap();
    const bool declared = reader.findHeader("content-transfer-encoding") != nullptr;
    const uint32_t before = all.getLength();
    if (reader.readPart(&all) != 255) __builtin_trap();
    if (all.getLength() - before > size) __builtin_trap();
    if (reader.isBase64() && all.getLength() == before && !declared) __builtin_trap();
  }
  if (all.getLength() > size) __builtin_trap();
  return 0;
}
