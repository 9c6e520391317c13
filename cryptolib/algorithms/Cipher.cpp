/*
 * Enciphers and deciphers byte arrays with DES, two- and three-key DES and RC2, leaving the block
 * arithmetic to orvo::core. Both classes work alike: init wipes the old state, checks the key
 * against the mode and copies key and IV into the object, and encrypt and decrypt both go through
 * a const run. A nonzero keyLength_ is the sign of a successful init, so run refuses to work
 * without it.
 */
#include "Cipher.h"

#include "Key.h"
#include "SymmetricCore.h"

#include <cstring>
#include <memory>

using orvo::core::CipherDir;

namespace {

constexpr uint32_t kBlock = 8;

// Key kind and key length each DES mode needs; kind 0 for modes that select
// nothing.
struct DesMode {
  uint8_t kind;
  uint32_t keyLength;
  bool usesIv;
};

// This table is the one place that ties a mode to its key. For example, mode 6 gives kKeyDes2, 16
// bytes and an IV, so init turns down a 24-byte key for it; mode 4 falls to the default and is
// refused.
DesMode desMode(uint8_t mode) {
  switch (mode) {
    case 1: return {kKeyDes, 8, false};
    case 2:
    case 3: return {kKeyDes, 8, true};
    case 5: return {kKeyDes2, 16, false};
    case 6:
    case 7: return {kKeyDes2, 16, true};
    case 8: return {kKeyDes3, 24, false};
    case 9:
    case 10: return {kKeyDes3, 24, true};
    default: return {0, 0, false};
  }
}

// A new array of n bytes (at least one allocated) wiped and freed on failure.
struct Output {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t n;
  // The trailing parentheses zero the array, which RC2::run relies on for its tail. One byte is
  // allocated even for length 0, so an empty result is still a pointer distinct from the null that
  // means failure.
  explicit Output(uint32_t len) : bytes(new uint8_t[len ? len : 1]()), n(len) {}
  uint8_t* release() { return bytes.release(); }
};

}  // namespace

// ------------------------------------------------------------------- DES

DES::~DES() { clear(); }

void DES::clear() {
  orvo::core::wipe(key_, sizeof key_);
  orvo::core::wipe(iv_, sizeof iv_);
  keyLength_ = 0;
}

// Clearing comes first, so any early return leaves keyLength_ at 0 and a previous key cannot be
// used by mistake. The length is stored last, once key and IV are in place.
bool DES::init(const Key* key, uint8_t mode) {
  clear();
  mode_ = mode;
  const DesMode m = desMode(mode);
  auto* des = dynamic_cast<const DesKeyBase*>(key);
  if (!m.kind || !des || des->getKeyKind() != m.kind || des->getKeyLength() != m.keyLength)
    return false;
  // getKeyBytes hands over an array that is owned here, so the key copy is wiped before the
  // pointer frees it.
  std::unique_ptr<uint8_t[]> bytes(des->getKeyBytes());
  if (!bytes || (m.usesIv && !des->ivRef())) return false;
  std::memcpy(key_, bytes.get(), m.keyLength);
  orvo::core::wipe(bytes.get(), m.keyLength);
  if (des->ivRef()) std::memcpy(iv_, des->ivRef(), kBlock);
  keyLength_ = m.keyLength;
  return true;
}

uint8_t* DES::run(const uint8_t* data, uint32_t n, bool encrypt) const {
  const DesMode m = desMode(mode_);
  if (!keyLength_ || !m.kind || (n && !data)) return nullptr;
  const CipherDir dir = encrypt ? CipherDir::Encrypt : CipherDir::Decrypt;
  Output out(n);
  bool ok = false;
  switch (mode_) {
    case 1:
    case 5:
    case 8: ok = orvo::core::desEcb(key_, keyLength_, data, out.bytes.get(), n, dir); break;
    case 2:
    case 6:
    case 9: ok = orvo::core::desCbc(key_, keyLength_, iv_, data, out.bytes.get(), n, dir); break;
    case 3: ok = orvo::core::desCfb8(key_, iv_, data, out.bytes.get(), n, dir); break;
    case 7:
    case 10: {
      // Enciphering: E(K1), D(K2), E(K3); deciphering the inverse passes.
      const uint8_t* k[3] = {key_, key_ + 8, mode_ == 10 ? key_ + 16 : key_};
      // The passes alternate between two buffers, out to tmp and back to out. Deciphering swaps
      // first and last, so K3 is undone before K1; in mode 7 both are K1. The intermediate text in
      // tmp is wiped whether or not the passes succeed.
      std::unique_ptr<uint8_t[]> tmp(new uint8_t[n ? n : 1]);
      const CipherDir inverse = encrypt ? CipherDir::Decrypt : CipherDir::Encrypt;
      const uint8_t* first = encrypt ? k[0] : k[2];
      const uint8_t* last = encrypt ? k[2] : k[0];
      ok = orvo::core::desCfb8(first, iv_, data, out.bytes.get(), n, dir) &&
           orvo::core::desCfb8(k[1], iv_, out.bytes.get(), tmp.get(), n, inverse) &&
           orvo::core::desCfb8(last, iv_, tmp.get(), out.bytes.get(), n, dir);
      orvo::core::wipe(tmp.get(), n);
      break;
    }
    default: break;
  }
  if (!ok) {
    orvo::core::wipe(out.bytes.get(), n);
    return nullptr;
  }
  return out.release();
}

uint8_t* DES::encrypt(const uint8_t* data, uint32_t n) { return run(data, n, true); }

uint8_t* DES::decrypt(const uint8_t* data, uint32_t n) { return run(data, n, false); }

// ------------------------------------------------------------------- RC2

RC2::~RC2() { clear(); }

void RC2::clear() {
  orvo::core::wipe(key_, sizeof key_);
  orvo::core::wipe(iv_, sizeof iv_);
  keyLength_ = 0;
  effectiveBits_ = 0;
}

bool RC2::init(const Key* key, uint8_t mode) {
  clear();
  mode_ = mode;
  auto* rc2 = dynamic_cast<const RC2Key*>(key);
  if (!rc2 || !rc2->keyRef() || rc2->getKeyLength() < 1 || rc2->getKeyLength() > sizeof key_)
    return false;
  uint32_t bits = rc2->getEffectiveBits();
  // A key without its own setting gets 8 bits per byte: 16 bytes give 128, and the longest key
  // that fits, 128 bytes, gives exactly 1024.
  if (bits == 0) bits = 8 * rc2->getKeyLength() < 1024 ? 8 * rc2->getKeyLength() : 1024;
  if (bits > 1024) return false;
  if (mode == 2 && rc2->ivRef())
    std::memcpy(iv_, rc2->ivRef(), kBlock);  // else zero, as for a CBC-MAC
  std::memcpy(key_, rc2->keyRef(), rc2->getKeyLength());
  keyLength_ = rc2->getKeyLength();
  effectiveBits_ = bits;
  return true;
}

uint8_t* RC2::run(const uint8_t* data, uint32_t n, bool encrypt) const {
  if (!keyLength_ || (n && !data)) return nullptr;
  const bool cbc = mode_ == 2;
  if (!cbc && n % kBlock) return nullptr;
  // With n = 20 in CBC, whole is 16 and the last 4 output bytes stay zero; in ECB the same length
  // has already been refused.
  const uint32_t whole = n / kBlock * kBlock;
  Output out(n);  // the bytes after the last whole block stay zero
  if (!orvo::core::rc2(key_, keyLength_, effectiveBits_, cbc ? iv_ : nullptr, data, out.bytes.get(),
                       whole, encrypt ? CipherDir::Encrypt : CipherDir::Decrypt))
    return nullptr;
  return out.release();
}

uint8_t* RC2::encrypt(const uint8_t* data, uint32_t n) { return run(data, n, true); }

uint8_t* RC2::decrypt(const uint8_t* data, uint32_t n) { return run(data, n, false); }
