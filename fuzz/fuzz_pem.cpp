// PEM and bare Base64 loading from a descriptor, whole and byte by byte.
#include "Buffer.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  int fd = memfd_create("pem", 0);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(fd, data + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  char label[16];
  {
    lseek(fd, 0, SEEK_SET);
    Buffer b(8);
    b.loadPemFd(fd, label, sizeof label);
  }
  {
    lseek(fd, 0, SEEK_SET);
    Buffer b;
    b.loadPemFd(fd, nullptr, 0);
  }
  {
    lseek(fd, 0, SEEK_SET);
    Buffer b(4);
    // a stream may hold several PEM blocks: read until nothing is left
    for (int i = 0; i < 4 && b.loadPemStream(fd, label, sizeof label); ++i) {
    }
  }
  {
    lseek(fd, 0, SEEK_SET);
    Buffer b;
    b.loadPemStream(fd, nullptr, 0);
  }
  close(fd);
  Buffer t;
  t.setData(data, static_cast<uint32_t>(size));
  t.decodeBase64IfText();
  return 0;
}
