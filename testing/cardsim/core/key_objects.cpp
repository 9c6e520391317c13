/*
 * Works out usable DES and RSA keys from a key object at each call: direct material comes first,
 * then the loaded parts, and an object marked overwritten gives nothing. Nothing derived is
 * stored, but direct material hides the parts, so dropMaterial has to run after a part changes.
 * Access checks go the other way and use the object's own bytes only when it has no parts.
 */
#include "key_objects.h"

#include <openssl/crypto.h>

#include "crypto.h"

namespace cardsim {
namespace {

// Strips the 2-byte length header L 00 of a length-prefixed value.
Bytes stripHeader(const Bytes& v) {
  // L counts the 00 byte too: a 128-byte value arrives as 130 bytes starting 81 00, and 0x81 =
  // 129.
  if (v.size() >= 3 && v[0] == v.size() - 1 && v[1] == 0x00) return Bytes(v.begin() + 2, v.end());
  return v;
}

const KeyPart* part(const KeyObject& k, uint8_t index) {
  auto it = k.parts.find(index);
  return it == k.parts.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<Bytes> desKeyOf(const KeyObject& key) {
  if (key.overwritten) return std::nullopt;
  if (!key.des.empty()) return key.des;
  if (key.rsa || key.pkey) return std::nullopt;
  const KeyPart* p0 = part(key, 0);
  // A part 1 means an RSA pair, so only a lone part 0 can be a DES key.
  if (!p0 || part(key, 1)) return std::nullopt;
  const size_t n = p0->value.size();
  if (n == 8 || n == 16 || n == 24) return p0->value;
  return std::nullopt;
}

std::optional<RsaKey> rsaKeyOf(const KeyObject& key) {
  if (key.overwritten) return std::nullopt;
  if (key.rsa) return key.rsa;
  const KeyPart* p0 = part(key, 0);
  const KeyPart* p1 = part(key, 1);
  if (!p0 || !p1) return std::nullopt;
  Bytes a = stripHeader(p0->value), b = stripHeader(p1->value);
  std::optional<RsaKey> out;
  // With 128 bytes of p || q, h is 64 and part 1 must have 3 * 64 + 8 = 200 bytes; e starts at
  // 192.
  if (a.size() >= 64 && a.size() % 2 == 0 && b.size() == 3 * (a.size() / 2) + 8) {
    const size_t h = a.size() / 2;
    const Bytes p(a.begin(), a.begin() + static_cast<long>(h)),
        q(a.begin() + static_cast<long>(h), a.end());
    const Bytes e(b.begin() + static_cast<long>(3 * h), b.end());
    out = crypto::rsaFromPrimes(p, q, e);
  } else if (a.size() >= 64 && a.size() == b.size()) {
    RsaKey k;
    k.n = a;
    k.d = b;
    if (k.bits() >= 512) out = std::move(k);
  }
  // b held private key values; the returns above come before the copy exists.
  OPENSSL_cleanse(b.data(), b.size());
  return out;
}

uint16_t checkKeyAccess(const Card& card, const KeyObject& key, int index, const File* df) {
  if (!key.parts.empty()) {
    for (const auto& [i, p] : key.parts) {
      if (uint16_t s = card.checkSmBytes(p.smConditions, index); s != sw::kOk) return s;
      if (uint16_t s = card.checkAccessBytes(p.access, index, df); s != sw::kOk) return s;
    }
    return sw::kOk;
  }
  if (uint16_t s = card.checkSmBytes(key.smConditions, index); s != sw::kOk) return s;
  return card.checkAccessBytes(key.access, index, df);
}

void dropMaterial(KeyObject& key) {
  key.rsa.reset();
  key.pkey.reset();
  if (!key.des.empty()) OPENSSL_cleanse(key.des.data(), key.des.size());
  key.des.clear();
}

std::string describeKey(const KeyObject& key) {
  if (key.overwritten) return "overwritten";
  if (auto d = desKeyOf(key)) return d->size() == 8 ? "des" : "des3";
  if (auto r = rsaKeyOf(key)) return "rsa" + std::to_string(r->bits());
  return key.parts.empty() ? "empty" : "incomplete";
}

}  // namespace cardsim
