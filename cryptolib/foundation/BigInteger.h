// Arbitrary-precision integer over OpenSSL BIGNUM with our own DER INTEGER
// forms (strict and lenient decoders) and decimal/hexadecimal texts.
#pragma once

#include <cstdint>
#include <openssl/bn.h>

class Buffer;
class RandomGenerator;

class BigInteger {
 public:
  BigInteger();
  // Copies the value only: the copy is minimal (assign also copies how the
  // value was encoded).
  BigInteger(const BigInteger& other);
  explicit BigInteger(unsigned long word);
  ~BigInteger();
  BigInteger& operator=(const BigInteger& other) {
    assign(other);
    return *this;
  }
  void assign(const BigInteger& other);

  uint8_t isMinimal() const { return minimal_; }
  uint8_t getRedundantBytes() const { return redundantBytes_; }
  uint32_t byteLength() const;
  bool setBytes(const uint8_t* bytes, uint32_t n);
  bool setWord(unsigned long w);
  unsigned long getWord() const;
  // New array of 8 x (64-bit word count) bytes, most significant word first.
  void toBytes(uint8_t** bytes, uint32_t* n) const;
  int fromText(const char* text, int radix);
  char* toText(int radix) const;
  int compare(const BigInteger& other) const;
  bool notEqualsWord(unsigned long w) const;
  uint8_t isZero() const;
  uint8_t isOdd() const;
  bool isNegative() const;
  bool isTopBitSet() const;
  bool swapWordBytes();
  bool toTwosComplement();

  // Arithmetic: this = result; false when the operation failed (division
  // by zero, no inverse, allocation failure). Operands are left as they
  // are, but for subWord and mulWord, which change a as well (a -= w,
  // a *= w) and copy the result into this.
  bool add(const BigInteger& a, const BigInteger& b);
  bool addWord(unsigned long w);
  bool sub(const BigInteger& a, const BigInteger& b);
  bool subWord(BigInteger& a, unsigned long w);
  bool mul(const BigInteger& a, const BigInteger& b);
  bool mulWord(BigInteger& a, unsigned long w);
  bool divide(const BigInteger& a, const BigInteger& d, BigInteger& r);
  bool mod(const BigInteger& a, const BigInteger& m);
  // this mod w; (unsigned long)-1 on error (w = 0).
  unsigned long modWord(unsigned long w) const;
  bool modMul(const BigInteger& a, const BigInteger& b, const BigInteger& m);
  bool modExp(const BigInteger& base, const BigInteger& e, const BigInteger& m);
  // a^-1 mod m; false when gcd(a, m) != 1.
  bool modInverse(const BigInteger& a, const BigInteger& m);
  bool gcd(const BigInteger& a, const BigInteger& b);
  // 1 probably prime, 0 composite, -1 error; checks rounds of Miller-Rabin
  // (at least what the size needs; 0 or less: just that).
  int isPrime(int checks) const;
  bool randomOdd(uint32_t nBytes, RandomGenerator* generator);

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  void encodeTagged(Buffer* b, uint8_t tag) const;
  bool decode(Buffer* b);
  bool decodeTagged(Buffer* b, uint8_t tag);
  bool decodeLenient(Buffer* b);
  bool decodeLenientTagged(Buffer* b, uint8_t tag);

  const BIGNUM* bignum() const { return value_; }

 private:
  // Content octets of the INTEGER (without header) into out (may be null).
  uint32_t content(uint8_t* out) const;
  bool decodeImpl(Buffer* b, uint8_t tag, bool lenient);
  uint32_t wordCount() const;

  uint8_t minimal_ = 255;
  uint8_t redundantBytes_ = 0;
  BIGNUM* value_ = nullptr;
};
