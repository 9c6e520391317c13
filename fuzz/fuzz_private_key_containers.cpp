// Private-key containers from outside bytes. The first byte chooses the
// form: a PrivateKeyInfo or an EncryptedPrivateKeyInfo in DER, or either as
// a PEM file read from a memory file. What decodes writes bytes of its own
// size that decode again to the same bytes; nothing leaks on refusal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Buffer.h"
#include "Key.h"
#include "PrivateKeyInfo.h"

namespace {

// Traps unless both buffers hold the same bytes. Lengths are compared first, so memcmp cannot run
// past the shorter buffer, and two empty buffers match without their data pointers being used.
void same(const Buffer& a, const Buffer& b) {
  if (a.getLength() != b.getLength() ||
      (a.getLength() && std::memcmp(a.getData(), b.getData(), a.getLength())))
    __builtin_trap();
}

void privateKeyInfo(PrivateKeyInfo& info) {
  std::unique_ptr<Key> key(info.getPrivateKey());
  // A record can decode while its key does not; such input ends here, with no round trip demanded.
  if (!key) return;
  Buffer first;
  info.encode(&first);
  if (info.getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Buffer in;
  in.setData(first.getData(), first.getLength());
  PrivateKeyInfo again;
  // Decoding must also use up the whole encoding, so a leftover byte traps.
  if (!again.decode(&in) || in.getPosition() != in.getLength()) __builtin_trap();
  std::unique_ptr<Key> key2(again.getPrivateKey());
  Buffer second;
  again.encode(&second);
  // Compares the first encoding with the second, not with the input, so input bytes that encode
  // differently are no failure.
  same(first, second);
}

void encrypted(EncryptedPrivateKeyInfo& info) {
  Buffer first;
  info.encode(&first);
  if (info.getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Buffer in;
  in.setData(first.getData(), first.getLength());
  EncryptedPrivateKeyInfo again;
  if (!again.decode(&in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer second;
  again.encode(&second);
  same(first, second);
}

// Returns a descriptor the caller must close, or -1 when creation fails or the write is short.
int memoryFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("pem", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  // Writing left the offset at the end; without rewinding, the loader would read nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  Buffer b;
  b.attach(value, static_cast<uint32_t>(n));
  // A first byte of 7 gives 7 % 4 = 3, the encrypted PEM form.
  switch (data[0] % 4) {
    case 0: {
      PrivateKeyInfo info;
      if (info.decode(&b)) privateKeyInfo(info);
      break;
    }
    case 1: {
      EncryptedPrivateKeyInfo info;
      if (info.decode(&b)) encrypted(info);
      break;
    }
    case 2: {
      int fd = memoryFile(value, n);
      if (fd < 0) return 0;
      PrivateKeyInfo info;
      Buffer scratch;
      if (info.loadPem(fd, &scratch)) {
        std::unique_ptr<Key> key(info.getPrivateKey());
        // Stricter than the DER case: a successful PEM load must yield an RSA private key.
        if (!key || key->getKeyKind() != kKeyRsaPrivate) __builtin_trap();
      }
      close(fd);
      break;
    }
    default: {
      int fd = memoryFile(value, n);
      if (fd < 0) return 0;
      EncryptedPrivateKeyInfo info;
      Buffer scratch;
      if (info.loadPem(fd, &scratch)) encrypted(info);
      close(fd);
      break;
    }
  }
  return 0;
}
