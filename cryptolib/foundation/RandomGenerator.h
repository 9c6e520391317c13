// Sources of random bytes for key generation, IVs and padding.
#pragma once

#include <cstdint>

class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  // New 8-byte array (delete[]); null when no bytes can be produced.
  virtual uint8_t* nextBytes() { return nullptr; }
  virtual int32_t nextInt() { return 0; }
  virtual int32_t query() { return 0; }
  // Fills n bytes; false when the generator could not produce them.
  virtual bool fill(uint8_t* bytes, int32_t n) {
    (void)bytes;
    (void)n;
    return false;
  }
};

// The operating system's CSPRNG (OpenSSL RAND_bytes over getrandom).
// Tests that need a reproducible sequence derive from this class and
// override nextBytes(); fill() draws 8 bytes at a time through it.
class SystemRandomGenerator : public RandomGenerator {
 public:
  SystemRandomGenerator() = default;
  uint8_t* nextBytes() override;
  int32_t nextInt() override;
  bool fill(uint8_t* bytes, int32_t n) override;
};
