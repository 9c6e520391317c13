// Key material of a key object as the crypto commands use it.
#pragma once

#include <optional>

#include "card.h"

namespace cardsim {

// The DES key (8, 16 or 24 bytes) of a key object, if it holds one.
std::optional<Bytes> desKeyOf(const KeyObject& key);
// The RSA key of a key object: the profile's or generated material, else
// assembled from its parts: part 0 the modulus and part 1 the private
// exponent (each may carry a 2-byte length header L 00), or part 0 = p || q
// and part 1 = qInv || dP || dQ || e (8 bytes, right-aligned) of a CRT load.
std::optional<RsaKey> rsaKeyOf(const KeyObject& key);
// Access byte `index` of a key object: every part present (or the profile's
// access bytes) must allow it. 90 00 or 69 82.
uint16_t checkKeyAccess(const Card& card, const KeyObject& key, int index, const File* df);
// Forgets direct material (after a part changed).
void dropMaterial(KeyObject& key);
// "rsa1024", "rsa2048", "des", "des3", "empty", "incomplete", "overwritten".
std::string describeKey(const KeyObject& key);

}  // namespace cardsim
