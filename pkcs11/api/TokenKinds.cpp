/*
 * Keeps the module's one registry of token factories and works out the DS slot count of a CNS main
 * file.
 */
#include "TokenKinds.h"

extern "C" {
__attribute__((visibility("default"))) bool CNS0_AlreadyPresent = false;
}

// For example 0x21 gives 4, 0x01 gives 3 and 0x20 gives 6.
int _CNS_MainFile::GetObjectsMaxCount() const {
  const unsigned char b = bytes[0];
  const unsigned low = b & 0x0F, high = b >> 4;
  if (b == 0) return 3;
  if (low == 1 && high != 0) return 4;
  if (low != 0) return 3;
  return 6;  // low nibble 0, high nibble non-zero
}

namespace oqp11 {

TokenKinds& RegisteredTokenKinds() {
  static TokenKinds kinds;
  return kinds;
}

TokenKinds RegisterTokenKinds(TokenKinds kinds) {
  TokenKinds previous = std::move(RegisteredTokenKinds());
  RegisteredTokenKinds() = std::move(kinds);
  return previous;
}

}  // namespace oqp11
