/*
 * Keeps DES keys of one, two or three parts and runs single-block encryption and decryption with
 * them, and computes a MAC over a whole message. The setters record the key length, and each block
 * call checks it before passing the raw key to the orvo::core routines. A key must therefore be
 * set first, with the setter that matches the operation.
 */
#include "Des.h"

#include <cstring>

#include "SymmetricCore.h"

namespace kelpie {

using orvo::core::CipherDir;

DesSchedule::~DesSchedule() { clear(); }

// A length of 0 fits neither operation, so a cleared schedule is refused until a key is set again.
void DesSchedule::clear() {
  orvo::core::wipe(key, sizeof key);
  keyLen = 0;
}

// Null arguments leave the old key in place. The key must not point into s itself, because clear
// wipes it before the copy; the same holds for the setters below.
void l_des_set_key(DesSchedule* s, const std::uint8_t key[8]) {
  if (!s || !key) return;
  s->clear();
  std::memcpy(s->key, key, 8);
  s->keyLen = 8;
}

void l_des3_set_2keys(DesSchedule* s, const std::uint8_t k1[8], const std::uint8_t k2[8]) {
  if (!s || !k1 || !k2) return;
  s->clear();
  std::memcpy(s->key, k1, 8);
  std::memcpy(s->key + 8, k2, 8);
  s->keyLen = 16;
}

void l_des3_set_3keys(DesSchedule* s, const std::uint8_t k1[8], const std::uint8_t k2[8],
                      const std::uint8_t k3[8]) {
  if (!s || !k1 || !k2 || !k3) return;
  s->clear();
  std::memcpy(s->key, k1, 8);
  std::memcpy(s->key + 8, k2, 8);
  std::memcpy(s->key + 16, k3, 8);
  s->keyLen = 24;
}

namespace {
bool block(const DesSchedule& s, bool triple, const std::uint8_t in[8], std::uint8_t out[8],
           CipherDir dir) {
  if (!in || !out) return false;
  // Single DES needs 8 bytes and triple DES 16 or 24, so l_des_encrypt refuses a schedule filled
  // by l_des3_set_2keys.
  const bool ok = triple ? (s.keyLen == 16 || s.keyLen == 24) : s.keyLen == 8;
  if (!ok) {
    // Zeroed so that a caller who ignores the result does not go on with stale bytes.
    std::memset(out, 0, 8);
    return false;
  }
  return orvo::core::desEcbBlock(s.key, s.keyLen, in, out, dir);
}
}  // namespace

bool l_des_encrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]) {
  return block(s, false, in, out, CipherDir::Encrypt);
}
bool l_des_decrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]) {
  return block(s, false, in, out, CipherDir::Decrypt);
}
bool l_des3_encrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]) {
  return block(s, true, in, out, CipherDir::Encrypt);
}
bool l_des3_decrypt(const DesSchedule& s, const std::uint8_t in[8], std::uint8_t out[8]) {
  return block(s, true, in, out, CipherDir::Decrypt);
}

// Zero padding fills the last block: 10 bytes of data are processed as 16. Empty data is refused,
// and mac is then left unwritten.
bool l_MAC3_ISO9797_mac_padded(const std::uint8_t keys[24], const std::uint8_t* data,
                               std::size_t length, std::uint8_t mac[8]) {
  if (!keys || !data || !mac || length == 0) return false;
  return orvo::core::retailMac(keys, 24, data, length, orvo::core::BlockPadding::Zero, mac);
}

}  // namespace kelpie
