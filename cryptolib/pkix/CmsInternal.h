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

}  // namespace pkix
