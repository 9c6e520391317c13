// OpenSSL's freed memory wiped: copies it makes of a password or a key on
// its way (the UTF-16 form of a PKCS#12 password in its key derivation's
// input, a content key) are freed without being cleared, and would stay in
// the heap after our secret went. The allocator OpenSSL is given before its
// first allocation clears every block it frees or moves.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "vtSecret.h"

namespace {

void wipe(void* p) {
  if (p) OPENSSL_cleanse(p, ::malloc_usable_size(p));
}

// As OpenSSL's own: nothing for 0 bytes.
void* wipedMalloc(size_t n, const char*, int) { return n ? std::malloc(n) : nullptr; }

void wipedFree(void* p, const char*, int) {
  wipe(p);
  std::free(p);
}

// Never realloc: it may move the block and free the old one unwiped.
void* wipedRealloc(void* p, size_t n, const char* file, int line) {
  if (!p) return wipedMalloc(n, file, line);
  if (n == 0) {
    wipedFree(p, file, line);
    return nullptr;
  }
  const size_t old = ::malloc_usable_size(p);
  if (n <= old) return p;
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, old);
  wipedFree(p, file, line);
  return q;
}

bool& installed() {
  static bool done = false;
  return done;
}

// Before main and the static objects of the program, so before OpenSSL's
// first allocation (after which it takes no other allocator).
__attribute__((constructor(101))) void installWipedHeap() {
  installed() = CRYPTO_set_mem_functions(wipedMalloc, wipedRealloc, wipedFree) == 1;
}

}  // namespace

namespace vt {

bool freedMemoryWiped() { return installed(); }

}  // namespace vt
