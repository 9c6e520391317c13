// BN_is_prime_ex takes the round count the callers choose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "BigInteger.h"

#include "Buffer.h"
#include "HeapCopy.h"
#include "RandomGenerator.h"

#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <vector>

namespace {
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
  // Wipes the digits before freeing them, since temporaries can hold parts of secret numbers.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// May hold null when memory runs out, so callers test it before use.
Ctx newCtx() { return Ctx(BN_CTX_new()); }

// 2^bits as a new number.
Bn powerOfTwo(int bits) {
  Bn p(BN_new());
  if (p) {
    BN_zero(p.get());
    // A failure gives an empty pointer, never a wrong power, so callers need only one null test.
    if (!BN_set_bit(p.get(), bits)) p.reset();
  }
  return p;
}
}  // namespace

BigInteger::BigInteger() : value_(BN_new()) {}

BigInteger::BigInteger(const BigInteger& other) : value_(BN_dup(other.value_)) {}

BigInteger::BigInteger(unsigned long word) : value_(BN_new()) {
  if (value_) BN_set_word(value_, word);
}

BigInteger::~BigInteger() { BN_clear_free(value_); }

// Copies the encoding state along with the number, so a value decoded with redundant leading bytes
// encodes at the same length from the copy. If the copy fails, the value becomes 0 instead of
// keeping the old one.
void BigInteger::assign(const BigInteger& other) {
  if (this == &other) return;
  minimal_ = other.minimal_;
  redundantBytes_ = other.redundantBytes_;
  if (!value_) value_ = BN_new();
  if (value_ && !BN_copy(value_, other.value_)) BN_zero(value_);
}

uint32_t BigInteger::byteLength() const {
  return static_cast<uint32_t>((BN_num_bits(value_) + 7) / 8);
}

// Counts 64-bit words: 65 bits need 2, and zero needs 0.
uint32_t BigInteger::wordCount() const {
  return static_cast<uint32_t>((BN_num_bits(value_) + 63) / 64);
}

// Reads an unsigned big-endian number. Null is accepted only with n = 0, which gives 0. The
// encoding state is reset because the new value did not come from DER.
bool BigInteger::setBytes(const uint8_t* bytes, uint32_t n) {
  if (!bytes && n) return false;
  minimal_ = 255;
  redundantBytes_ = 0;
  return BN_bin2bn(bytes, static_cast<int>(n), value_) != nullptr;
}

bool BigInteger::setWord(unsigned long w) { return BN_set_word(value_, w) == 1; }

// A value too large for one word comes back as all ones, which cannot be told apart from that very
// number.
unsigned long BigInteger::getWord() const { return BN_get_word(value_); }

void BigInteger::toBytes(uint8_t** bytes, uint32_t* n) const {
  // The output is padded in front to whole 8-byte words: 0x010203 gives five 00 bytes, then 01 02
  // 03. The sign is not written. Zero gives length 0 but still a new array for the caller to
  // release.
  uint32_t len = wordCount() * 8;
  *bytes = new uint8_t[len ? len : 1];
  if (len) BN_bn2binpad(value_, *bytes, static_cast<int>(len));
  *n = len;
}

int BigInteger::fromText(const char* text, int radix) {
  if (!text) return 0;
  minimal_ = 255;
  redundantBytes_ = 0;
  // Returns the number of characters used, not just success: parsing stops at the first non-digit,
  // so "12xy" in radix 10 gives 2. A caller that wants the whole text checked compares this with
  // its length.
  if (radix == 16) return BN_hex2bn(&value_, text);
  if (radix == 10) return BN_dec2bn(&value_, text);
  return 0;
}

char* BigInteger::toText(int radix) const {
  char* s = nullptr;
  if (radix == 16)
    s = BN_bn2hex(value_);
  else if (radix == 10)
    s = BN_bn2dec(value_);
  else
    return nullptr;
  if (!s) return nullptr;
  // The text comes from libcrypto's allocator and must go back through OPENSSL_free, so the caller
  // gets a separate copy.
  char* out = foundation::copyText(s);
  OPENSSL_free(s);
  return out;
}

int BigInteger::compare(const BigInteger& other) const { return BN_cmp(value_, other.value_); }

bool BigInteger::notEqualsWord(unsigned long w) const {
  if (w == 0) return !BN_is_zero(value_);
  return !BN_is_word(value_, w);
}

uint8_t BigInteger::isZero() const { return BN_is_zero(value_) ? 255 : 0; }

uint8_t BigInteger::isOdd() const { return BN_is_odd(value_) ? 255 : 0; }

bool BigInteger::isNegative() const { return BN_is_negative(value_) != 0; }

// Looks at the highest 64-bit word in use, not at a fixed width: true for 2^63 (64 bits), false
// for 2^64 (65 bits) and for 0.
bool BigInteger::isTopBitSet() const {
  int bits = BN_num_bits(value_);
  return bits > 0 && bits % 64 == 0;
}

// Reverses the bytes inside each 64-bit word and keeps the order of the words: 0x0102030405060708
// becomes 0x0807060504030201.
bool BigInteger::swapWordBytes() {
  uint32_t len = wordCount() * 8;
  if (len == 0) return true;
  bool neg = isNegative();
  std::vector<uint8_t> bytes(len);
  BN_bn2binpad(value_, bytes.data(), static_cast<int>(len));
  for (uint32_t w = 0; w < len; w += 8)
    for (uint32_t i = 0; i < 4; ++i) std::swap(bytes[w + i], bytes[w + 7 - i]);
  bool ok = BN_bin2bn(bytes.data(), static_cast<int>(len), value_) != nullptr;
  // BN_bin2bn gives a non-negative number, so the sign saved above is put back.
  BN_set_negative(value_, neg ? 1 : 0);
  OPENSSL_cleanse(bytes.data(), len);
  return ok;
}

// Replaces a negative v by 2^(64 * words) - |v|, so -1 becomes 2^64 - 1. The result is
// non-negative, so a second call changes nothing.
bool BigInteger::toTwosComplement() {
  if (!isNegative()) return true;
  uint32_t words = wordCount();
  Bn p = powerOfTwo(static_cast<int>(words * 64));
  if (!p) return false;
  // The sign goes first; subtracting a negative number would add its magnitude instead.
  BN_set_negative(value_, 0);
  return BN_sub(value_, p.get(), value_) == 1;
}

bool BigInteger::add(const BigInteger& a, const BigInteger& b) {
  return BN_add(value_, a.value_, b.value_) == 1;
}

bool BigInteger::addWord(unsigned long w) { return BN_add_word(value_, w) == 1; }

bool BigInteger::sub(const BigInteger& a, const BigInteger& b) {
  return BN_sub(value_, a.value_, b.value_) == 1;
}

// Changes a as well: a itself is reduced by w, and this object then receives a copy of the result.
// Pass a temporary if the operand must survive.
bool BigInteger::subWord(BigInteger& a, unsigned long w) {
  if (BN_sub_word(a.value_, w) != 1) return false;
  return this == &a || BN_copy(value_, a.value_) != nullptr;
}

bool BigInteger::mul(const BigInteger& a, const BigInteger& b) {
  Ctx ctx = newCtx();
  return ctx && BN_mul(value_, a.value_, b.value_, ctx.get()) == 1;
}

// Like subWord, this multiplies a in place before copying the result here.
bool BigInteger::mulWord(BigInteger& a, unsigned long w) {
  if (BN_mul_word(a.value_, w) != 1) return false;
  return this == &a || BN_copy(value_, a.value_) != nullptr;
}

// The quotient goes here and the remainder into r, which must be another object. Division
// truncates toward zero: -7 by 2 gives -3 and remainder -1.
bool BigInteger::divide(const BigInteger& a, const BigInteger& d, BigInteger& r) {
  Ctx ctx = newCtx();
  return ctx && !BN_is_zero(d.value_) &&
         BN_div(value_, r.value_, a.value_, d.value_, ctx.get()) == 1;
}

// The remainder keeps the sign of a, so -7 mod 3 gives -1; modMul gives a non-negative result.
bool BigInteger::mod(const BigInteger& a, const BigInteger& m) {
  Ctx ctx = newCtx();
  return ctx && !BN_is_zero(m.value_) && BN_mod(value_, a.value_, m.value_, ctx.get()) == 1;
}

unsigned long BigInteger::modWord(unsigned long w) const {
  // All ones is also what BN_mod_word returns on error, so callers have one failure value to test.
  if (w == 0) return static_cast<unsigned long>(-1);
  return BN_mod_word(value_, w);
}

bool BigInteger::modMul(const BigInteger& a, const BigInteger& b, const BigInteger& m) {
  Ctx ctx = newCtx();
  return ctx && !BN_is_zero(m.value_) &&
         BN_mod_mul(value_, a.value_, b.value_, m.value_, ctx.get()) == 1;
}

bool BigInteger::modExp(const BigInteger& base, const BigInteger& e, const BigInteger& m) {
  Ctx ctx = newCtx();
  return ctx && !BN_is_zero(m.value_) &&
         BN_mod_exp(value_, base.value_, e.value_, m.value_, ctx.get()) == 1;
}

bool BigInteger::modInverse(const BigInteger& a, const BigInteger& m) {
  Ctx ctx = newCtx();
  if (!ctx || BN_is_zero(m.value_)) return false;
  // The inverse is built in a temporary so that a failure leaves this value as it was. For 3
  // modulo 7 the result is 5.
  Bn r(BN_new());
  if (!r || !BN_mod_inverse(r.get(), a.value_, m.value_, ctx.get())) {
    // Having no inverse, as with 2 modulo 4, is an ordinary outcome here. Clearing empties the
    // thread's whole libcrypto error queue, including older entries.
    ERR_clear_error();
    return false;
  }
  return BN_copy(value_, r.get()) != nullptr;
}

bool BigInteger::gcd(const BigInteger& a, const BigInteger& b) {
  Ctx ctx = newCtx();
  return ctx && BN_gcd(value_, a.value_, b.value_, ctx.get()) == 1;
}

// The caller's count of Miller-Rabin rounds; libcrypto raises a count below
// what the number's size needs (64, or 128 above 2048 bits) to that floor.
int BigInteger::isPrime(int checks) const {
  Ctx ctx = newCtx();
  if (!ctx) return -1;
  // Gives 1 for probably prime, 0 for composite and -1 for an error, so the result must not be
  // used as a plain boolean. A count of 0 or less leaves the number of rounds to libcrypto.
  if (checks <= 0) return BN_check_prime(value_, ctx.get(), nullptr);
  return BN_is_prime_ex(value_, checks, ctx.get(), nullptr);
}

bool BigInteger::randomOdd(uint32_t nBytes, RandomGenerator* generator) {
  if (!generator || nBytes == 0 || nBytes > 0x100000) return false;
  // Rounds up to whole words: 20 bytes become 3 words, hence a 192-bit number.
  uint32_t words = (nBytes + 7) / 8;
  std::vector<uint8_t> bytes(static_cast<size_t>(words) * 8);
  if (!generator->fill(bytes.data(), static_cast<int32_t>(bytes.size()))) return false;
  // Words least significant first, each in host (little-endian) order.
  bool ok = BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), value_) != nullptr;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) return false;
  int top = static_cast<int>(words * 64);
  minimal_ = 255;
  redundantBytes_ = 0;
  // The low bit makes the number odd. The two top bits fix its length and make the product of two
  // such numbers of equal size exactly twice as long, since each is at least 3/4 of the range.
  // Primality is not tested here.
  return BN_set_bit(value_, 0) && BN_set_bit(value_, top - 1) && BN_set_bit(value_, top - 2);
}

// ------------------------------------------------------------------ DER

uint32_t BigInteger::content(uint8_t* out) const {
  // Callers run this twice, first with null to learn the size and then with a buffer of that size.
  // Zero has no magnitude bytes but still needs one 00.
  if (BN_is_zero(value_)) {
    if (out) out[0] = 0;
    return 1;
  }
  // Puts back the redundant sign bytes that a lenient decode counted: content 00 00 05 has two, so
  // 5 is written as three bytes again.
  const uint32_t extra = minimal_ ? 0 : redundantBytes_;
  const int k = BN_num_bytes(value_);
  if (!isNegative()) {
    // Without the extra 00, a value such as 128 (80) would read back as negative; 127 stays the
    // single byte 7F.
    uint32_t sign = BN_num_bits(value_) % 8 == 0 ? 1 : 0;  // top bit set: 00 in front
    uint32_t total = extra + sign + static_cast<uint32_t>(k);
    if (out) {
      std::memset(out, 0, extra + sign);
      BN_bn2bin(value_, out + extra + sign);
    }
    return total;
  }
  // Two's complement of the magnitude over k bytes: 2^(8k) - |v|.
  Bn mag(BN_dup(value_));
  Bn p = powerOfTwo(8 * k);
  std::vector<uint8_t> tc(static_cast<size_t>(k));
  if (!mag || !p) return 0;
  BN_set_negative(mag.get(), 0);
  BN_sub(mag.get(), p.get(), mag.get());
  BN_bn2binpad(mag.get(), tc.data(), k);
  // For -200, k is 1 and 256 - 200 = 38 hex, whose top bit is clear, so FF 38 is written. For -128
  // the byte is 80 and needs nothing in front.
  uint32_t signByte = (tc[0] & 0x80) ? 0 : 1;  // needs an FF to stay negative
  uint32_t total = extra + signByte + static_cast<uint32_t>(k);
  if (out) {
    std::memset(out, 0xFF, extra + signByte);
    std::memcpy(out + extra + signByte, tc.data(), static_cast<size_t>(k));
  }
  return total;
}

uint32_t BigInteger::getEncodedSize(Buffer* b) const {
  uint32_t n = content(nullptr);
  return b->sizeOfHeader(2, n) + n;
}

void BigInteger::encode(Buffer* b) const { encodeTagged(b, 2); }

void BigInteger::encodeTagged(Buffer* b, uint8_t tag) const {
  uint32_t n = content(nullptr);
  uint8_t small[128];
  std::vector<uint8_t> large;
  uint8_t* bytes = small;
  // Short values stay on the stack; a positive 2048-bit number can need 257 bytes and goes to the
  // heap.
  if (n > sizeof small) {
    large.resize(n);
    bytes = large.data();
  }
  content(bytes);
  b->writeHeader(tag, n);
  b->putBytes(bytes, n);
  // The value may be a private key's component: no copy stays behind.
  OPENSSL_cleanse(bytes, n);
}

bool BigInteger::decode(Buffer* b) { return decodeImpl(b, 2, false); }
bool BigInteger::decodeTagged(Buffer* b, uint8_t tag) { return decodeImpl(b, tag, false); }
bool BigInteger::decodeLenient(Buffer* b) { return decodeImpl(b, 2, true); }
bool BigInteger::decodeLenientTagged(Buffer* b, uint8_t tag) { return decodeImpl(b, tag, true); }

bool BigInteger::decodeImpl(Buffer* b, uint8_t tag, bool lenient) {
  uint8_t t = 0;
  uint32_t len = 0;
  // The length limit also keeps the bit count 8 * len, at most 2^27, within an int.
  if (!b->readHeader(&t, &len) || t != tag || len > 0x1000000) return false;
  minimal_ = 255;
  redundantBytes_ = 0;
  if (len == 0) return BN_zero(value_), true;  // an empty content reads as 0
  const uint8_t* p = b->getData() + b->getPosition();
  uint32_t redundant = 0;
  // Counts leading bytes that merely repeat the sign: 00 before a byte below 80, or FF before one
  // of 80 or more. In 00 80 the 00 is needed and not counted, and the last byte never is.
  while (redundant + 1 < len && ((p[redundant] == 0x00 && p[redundant + 1] < 0x80) ||
                                 (p[redundant] == 0xFF && p[redundant + 1] >= 0x80)))
    ++redundant;
  // The strict decoders refuse any redundant byte; the lenient ones allow up to 255, the most
  // redundantBytes_ can hold.
  if (redundant && (!lenient || redundant > 255)) return false;
  bool negative = (p[0] & 0x80) != 0;
  if (!BN_bin2bn(p, static_cast<int>(len), value_)) return false;
  if (negative) {
    // The bytes were read as unsigned, so a set sign bit means 2^(8 * len) too much: FF 38 reads
    // as 65336, and minus 65536 gives -200.
    Bn pw = powerOfTwo(static_cast<int>(8 * len));
    if (!pw || !BN_sub(value_, value_, pw.get())) return false;
  }
  b->setPosition(b->getPosition() + len);
  // Remembers the redundant bytes so that content can write the value back at its original length.
  minimal_ = redundant ? 0 : 255;
  redundantBytes_ = static_cast<uint8_t>(redundant);
  return true;
}
