// DES, two- and three-key triple-DES and RC2 secret keys.
#include "Key.h"

#include "Buffer.h"
#include "RandomGenerator.h"
#include "SymmetricCore.h"

#include <cstring>

namespace {

// Bytes in one DES key part; the IV has the same size.
constexpr uint32_t kPart = 8;
// Applies to each key part separately.
constexpr int kMaxWeakDraws = 64;
// RC2 takes keys of up to 1024 bits. Only generate checks this; setKey does not.
constexpr uint32_t kMaxRc2KeyBytes = 128;

// The weak and semi-weak keys of FIPS PUB 74 (odd-parity form).
const uint8_t kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// A null source gives eight zero bytes. The result is owned by the caller; parts held by a key end
// in freePart, which wipes them.
uint8_t* newPart(const uint8_t* src) {
  uint8_t* p = new uint8_t[kPart];
  if (src)
    std::memcpy(p, src, kPart);
  else
    std::memset(p, 0, kPart);
  return p;
}

// Takes the pointer by reference and nulls it, so a second call on the same part does nothing.
void freePart(uint8_t*& p) {
  if (p) {
    orvo::core::wipe(p, kPart);
    delete[] p;
    p = nullptr;
  }
}

// A BIT STRING of exactly 8 bytes with no unused bits.
uint8_t* readPart(Buffer* b) {
  uint8_t tag = 0;
  uint32_t len = 0;
  // The length counts the unused-bits byte, so a part reads 03 09 00 and then its eight bytes.
  if (!b->readHeader(&tag, &len) || tag != 0x03 || len != kPart + 1 || b->getByte() != 0)
    return nullptr;
  uint8_t* p = new uint8_t[kPart];
  if (b->getBytes(p, kPart) != kPart) {
    freePart(p);
    return nullptr;
  }
  return p;
}

// A missing part still takes its place, as an empty BIT STRING, so the fields after it keep their
// order.
void writePart(Buffer* b, const uint8_t* p) { b->writeBitString(p, p ? kPart : 0, 0); }

uint32_t partSize(Buffer* b, const uint8_t* p) { return b->sizeOfBitString(p ? kPart : 0); }

}  // namespace

// ------------------------------------------------------------------- DES

DesKeyBase::DesKeyBase(uint8_t kind, int parts) : Key(kind), parts_(parts) {}

DesKeyBase::DesKeyBase(uint8_t kind, int parts, const uint8_t* key, const uint8_t* iv)
    : Key(kind), parts_(parts) {
  for (int i = 0; i < parts_; ++i) {
    // key must hold 8 bytes for each part: with three parts the last one is read from bytes
    // 16..23. A null key gives zero parts.
    part_[i] = newPart(key ? key + kPart * i : nullptr);
    setParityOn(part_[i]);
  }
  iv_ = newPart(iv);
}

DesKeyBase::~DesKeyBase() { clearAll(); }

void DesKeyBase::clearAll() {
  for (auto*& p : part_) freePart(p);
  freePart(iv_);
  dropReceived();
}

// o must be another object, because clearAll would empty it before the copy. Parts missing in o
// stay missing here.
void DesKeyBase::copyFrom(const DesKeyBase& o) {
  clearAll();
  for (int i = 0; i < parts_; ++i)
    if (o.part_[i]) part_[i] = newPart(o.part_[i]);
  if (o.iv_) iv_ = newPart(o.iv_);
  keepReceivedOf(o);
}

int DesKeyBase::setParityOn(uint8_t* part) {
  if (!part) return 0;
  for (int i = 0; i < 7; ++i) {
    uint8_t v = part[i] & 0xFE;
    uint8_t ones = static_cast<uint8_t>(__builtin_popcount(v));
    part[i] = static_cast<uint8_t>(v | ((ones & 1) ? 0 : 1));
  }
  return 7;
}

// Compares without the lowest bit of each byte, which is parity and not key material: a part of 00
// bytes matches the table's row of 01 bytes. Returns 255 for a match.
uint8_t DesKeyBase::isWeakPart(const uint8_t* part) {
  if (!part) return 0;
  for (const auto& w : kWeakKeys) {
    bool same = true;
    for (uint32_t i = 0; i < kPart && same; ++i) same = (part[i] & 0xFE) == (w[i] & 0xFE);
    if (same) return 255;
  }
  return 0;
}

int DesKeyBase::setParityPart(int i) {
  if (i >= parts_) return 0;
  // The part's bytes may change, so the received encoding no longer stands for this key.
  dropReceived();
  return setParityOn(part_[i]);
}

uint8_t DesKeyBase::isPartWeak(int i) const { return i < parts_ ? isWeakPart(part_[i]) : 0; }

uint8_t DesKeyBase::isWeak() const {
  for (int i = 0; i < parts_; ++i)
    if (isWeakPart(part_[i])) return 255;
  return 0;
}

// Hands out a copy the caller must free, or null when the part is not set.
uint8_t* DesKeyBase::partCopy(int i) const {
  return i < parts_ && part_[i] ? newPart(part_[i]) : nullptr;
}

// All or nothing: one missing part gives null rather than a shorter key. The caller frees the
// array of 8 * parts_ bytes.
uint8_t* DesKeyBase::getKeyBytes() const {
  for (int i = 0; i < parts_; ++i)
    if (!part_[i]) return nullptr;
  uint8_t* out = new uint8_t[kPart * parts_];
  for (int i = 0; i < parts_; ++i) std::memcpy(out + kPart * i, part_[i], kPart);
  return out;
}

uint8_t* DesKeyBase::getIv() const { return iv_ ? newPart(iv_) : nullptr; }

// Zero also answers a missing IV or an index out of range, so it does not prove that the byte is
// zero.
uint8_t DesKeyBase::getIvByte(int i) const { return iv_ && i >= 0 && i < 8 ? iv_[i] : 0; }

bool DesKeyBase::generate(RandomGenerator* generator) {
  if (!generator) return false;
  // The old key is gone from here on, even if the generator then fails; only a null generator
  // leaves it in place.
  clearAll();
  iv_ = newPart(nullptr);
  if (!generator->fill(iv_, kPart)) return false;
  for (int i = 0; i < parts_; ++i) {
    part_[i] = newPart(nullptr);
    int draws = 0;
    do {
      // The count is raised before the draw, so 64 draws are made at most and the 65th attempt
      // gives up. The parts finished earlier are cleared too, leaving no half-made key.
      if (++draws > kMaxWeakDraws || !generator->fill(part_[i], kPart)) {
        clearAll();
        return false;
      }
      setParityOn(part_[i]);
    } while (isWeakPart(part_[i]));
  }
  return true;
}

// Each full part takes 11 bytes (tag, length, unused bits, 8 bytes). Three parts and the IV make
// 44, the sequence around them 46 and the outer BIT STRING 49.
uint32_t DesKeyBase::contentSize(Buffer* b) const {
  uint32_t n = 0;
  for (int i = 0; i < parts_; ++i) n += partSize(b, part_[i]);
  return n + partSize(b, iv_);
}

void DesKeyBase::encode(Buffer* b) const {
  if (writeReceived(b)) return;
  uint32_t content = contentSize(b);
  b->writeBitStringHeader(b->sizeOfSequence(content), 0);
  b->writeSequenceHeader(content);
  for (int i = 0; i < parts_; ++i) writePart(b, part_[i]);
  writePart(b, iv_);
}

uint32_t DesKeyBase::getEncodedSize(Buffer* b) const {
  if (received_) return receivedLength_;
  return b->sizeOfBitString(b->sizeOfSequence(contentSize(b)));
}

uint8_t DesKeyBase::decode(Buffer* b) {
  dropReceived();
  const uint32_t start = b->getPosition();
  uint8_t tag = 0;
  uint32_t outer = 0, seq = 0;
  if (!b->readHeader(&tag, &outer) || tag != 0x03 || outer < 1 || b->getByte() != 0) return 0;
  // The unused-bits byte is already read, hence the minus one: an outer length of 47 leaves 46
  // bytes, which the sequence must fill exactly.
  uint32_t outerEnd = b->getPosition() + outer - 1;
  if (!b->readSequenceHeader(&seq) || b->getPosition() + seq != outerEnd) return 0;
  // The old parts go only once both headers fit. A failure after this leaves the parts read so
  // far, so the key must not be used.
  clearAll();
  for (int i = 0; i < parts_; ++i)
    if (!(part_[i] = readPart(b))) return 0;
  if (!(iv_ = readPart(b)) || b->getPosition() != outerEnd) return 0;
  keepReceived(b, start);
  return 1;
}

Key* DESKey::clone() const {
  auto* k = new DESKey();
  // Brings the received bytes along with the parts, so the copy encodes like its source.
  k->copyFrom(*this);
  return k;
}

Key* DES2Key::clone() const {
  auto* k = new DES2Key();
  k->copyFrom(*this);
  return k;
}

Key* DES3Key::clone() const {
  auto* k = new DES3Key();
  k->copyFrom(*this);
  return k;
}

// ------------------------------------------------------------------- RC2

RC2Key::~RC2Key() {
  clearKey();
  freePart(iv_);
}

void RC2Key::clearKey() {
  if (key_) {
    // Needs keyLength_, so the length is reset only after the wipe.
    orvo::core::wipe(key_, keyLength_);
    delete[] key_;
  }
  key_ = nullptr;
  keyLength_ = 0;
}

// bytes must not point into this key's own buffer, which is freed before the copy. Null or zero
// length leaves the object without a key.
void RC2Key::setKey(const uint8_t* bytes, uint32_t n) {
  clearKey();
  if (!bytes || n == 0) return;
  key_ = new uint8_t[n];
  std::memcpy(key_, bytes, n);
  keyLength_ = n;
}

uint8_t* RC2Key::getKeyBytes() const {
  if (!key_) return nullptr;
  uint8_t* out = new uint8_t[keyLength_];
  std::memcpy(out, key_, keyLength_);
  return out;
}

void RC2Key::setIV(const uint8_t* iv8) {
  // The old IV is freed first, so iv8 must not be iv_ itself; null just removes it.
  freePart(iv_);
  if (iv8) iv_ = newPart(iv8);
}

uint8_t* RC2Key::getIV() const { return iv_ ? newPart(iv_) : nullptr; }

bool RC2Key::generate(RandomGenerator* generator, uint32_t n) {
  clearKey();
  // The old key and IV go even when the arguments are then refused, and a generated key has no IV
  // until setIV is called.
  freePart(iv_);
  if (!generator || n == 0 || n > kMaxRc2KeyBytes) return false;
  key_ = new uint8_t[n];
  // Set before the draw, so that clearKey wipes the whole buffer if the generator fails halfway.
  keyLength_ = n;
  if (!generator->fill(key_, static_cast<int32_t>(n))) {
    clearKey();
    return false;
  }
  return true;
}

Key* RC2Key::clone() const {
  auto* k = new RC2Key();
  k->setKey(key_, keyLength_);
  // setKey does not touch the effective bits, so they are copied separately.
  k->effectiveBits_ = effectiveBits_;
  k->setIV(iv_);
  return k;
}
