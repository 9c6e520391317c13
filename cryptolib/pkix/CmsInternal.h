// Element framing shared by the CMS content records (not installed for
// callers).
#pragma once

#include <cstdint>

#include "Buffer.h"

namespace pkix {

// The header of the element at the read position. The buffer's header
// readers skip 00 bytes before a header; here a 00 is end-of-contents
// octets (or garbage) and never the start of an element.
inline bool readHeaderHere(Buffer* b, uint8_t* tag, uint32_t* length, uint8_t* definite) {
  if (b->atEnd() || b->peekByte() == 0) return false;
  *definite = 255;
  return b->readHeaderEx(tag, length, definite);
}

inline bool peekTagHere(Buffer* b, uint8_t* tag) {
  if (b->atEnd() || b->peekByte() == 0) return false;
  uint32_t length = 0;
  uint8_t definite = 255;
  return b->peekHeaderEx(tag, &length, &definite);
}

// The close of an element read with the given flag: its end-of-contents
// octets when it was indefinite, else exactly its end.
inline bool closeElement(Buffer* b, uint8_t definite, uint32_t end) {
  if (definite) return b->getPosition() == end;
  return !b->atEnd() && b->peekByte() == 0 && b->readEndOfContents();
}

// Whether the next bytes are end-of-contents octets (not consumed).
inline bool atEndOfContents(Buffer* b) { return !b->atEnd() && b->peekByte() == 0; }

// The OCTET STRING at the read position: copied, or left in place when
// borrowing (a joined segmented string is a new array either way); 05 00
// reads as an empty string. *borrowed becomes 0xFF when *data points into
// the buffer, else 0 (the caller then owns *data).
inline bool readContentOctets(Buffer* b, bool borrow, const uint8_t** data, uint32_t* n,
                              uint8_t* borrowed) {
  *data = nullptr;
  *n = 0;
  *borrowed = 0;
  if (b->atEnd() || b->peekByte() == 0) return false;
  bool owned = true;
  if (borrow) {
    const uint8_t r = b->readOctetStringInPlace(data, n);
    if (r == 0) return false;
    owned = r == 2;
  } else {
    uint8_t* copy = nullptr;
    if (!b->readOctetString(&copy, n)) return false;
    *data = copy;
  }
  if (!*data) {  // NULL in place of the string
    *data = new uint8_t[1];
    *n = 0;
    owned = true;
  }
  *borrowed = owned ? 0 : 0xFF;
  return true;
}

}  // namespace pkix
