/*
 * Draws from OpenSSL's RAND_bytes; fill goes through the virtual nextBytes, so overriding that one
 * steers it, while nextInt calls RAND_bytes itself.
 */
#include "RandomGenerator.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>

uint8_t* SystemRandomGenerator::nextBytes() {
  uint8_t* out = new uint8_t[8];
  if (RAND_bytes(out, 8) != 1) {
    delete[] out;
    return nullptr;
  }
  return out;
}

int32_t SystemRandomGenerator::nextInt() {
  uint8_t b[4];
  // A caller cannot tell this 0 from a drawn 0.
  if (RAND_bytes(b, sizeof b) != 1) return 0;
  uint32_t v =
      uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  OPENSSL_cleanse(b, sizeof b);
  return static_cast<int32_t>(v);
}

bool SystemRandomGenerator::fill(uint8_t* bytes, int32_t n) {
  if (n < 0 || (n > 0 && !bytes)) return false;
  uint32_t total = static_cast<uint32_t>(n);
  uint32_t done = 0;
  while (done < total) {
    uint8_t* chunk = nextBytes();
    if (!chunk) {
      // Wipes all n bytes, so no partly random buffer is left behind.
      OPENSSL_cleanse(bytes, total);
      return false;
    }
    // For n = 20 the takes are 8, 8 and 4.
    uint32_t take = total - done < 8 ? total - done : 8;
    std::memcpy(bytes + done, chunk, take);
    OPENSSL_cleanse(chunk, 8);
    delete[] chunk;
    done += take;
  }
  return true;
}
