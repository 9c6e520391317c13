// Template body of decodeListContent (included from PointerArray.h).
#pragma once

#include "Buffer.h"

template <typename DecodeOne>
bool decodeListContent(Buffer* b, uint32_t length, uint8_t definite, DecodeOne&& decodeItem) {
  if (definite) {
    const uint32_t end = b->getPosition() + length;  // readHeader checked it fits
    while (b->getPosition() < end) {
      const uint32_t before = b->getPosition();
      if (!decodeItem()) return false;
      // An item that consumed nothing would repeat forever, and one that passed end has read bytes
      // belonging to what follows.
      if (b->getPosition() <= before || b->getPosition() > end) return false;
    }
    return b->getPosition() == end;
  }
  for (;;) {
    if (b->atEnd()) return false;
    // A zero byte can only begin the end-of-contents octets here, so it is tested before an item
    // is tried.
    if (b->peekByte() == 0) return b->readEndOfContents();
    const uint32_t before = b->getPosition();
    if (!decodeItem()) return false;
    if (b->getPosition() <= before) return false;
  }
}
