// Generic DER/BER tree read entirely with the typed readers of Buffer and
// the value classes, and written back with their writers. Used by the
// tests (real openssl objects), the codec benchmark and a fuzz target.
#pragma once

#include "BigInteger.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "ObjectIdentifier.h"
#include "TimeValue.h"

#include <memory>
#include <vector>

namespace derwalk {

struct Node {
  uint8_t tag = 0;
  uint8_t definite = 255;
  uint32_t contentLength = 0;  // filled by computeSize
  std::vector<Node> children;
  std::unique_ptr<BigInteger> integer;
  std::unique_ptr<ObjectIdentifier> oid;
  std::unique_ptr<TimeValue> time;
  std::unique_ptr<ISO10646> chars;
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t byteCount = 0;
  uint8_t unusedBits = 0;
  std::unique_ptr<char[]> text;
  int64_t number = 0;
  uint8_t small = 0;
};

struct Stats {
  uint32_t elements = 0, integers = 0, oids = 0, times = 0, strings = 0, bitStrings = 0,
           octetStrings = 0;
};

inline bool decode(Buffer& b, Node& n, Stats& st, int depth = 0) {
  if (depth > 64) return false;
  uint8_t tag = 0, definite = 255;
  uint32_t len = 0;
  if (!b.peekHeaderEx(&tag, &len, &definite)) return false;
  n.tag = tag;
  ++st.elements;
  if (tag & 0x20) {
    if (!b.readHeaderEx(&tag, &len, &definite)) return false;
    n.definite = definite;
    if (definite) {
      const uint32_t end = b.getPosition() + len;
      // count the children first so the list is allocated once
      uint32_t count = 0, save = b.getPosition();
      uint8_t t2 = 0, d2 = 255;
      uint32_t l2 = 0;
      while (b.getPosition() < end && b.readHeaderEx(&t2, &l2, &d2) && d2) {
        b.setPosition(b.getPosition() + l2);
        ++count;
      }
      b.setPosition(save);
      n.children.reserve(count);
      while (b.getPosition() < end) {
        n.children.emplace_back();
        if (!decode(b, n.children.back(), st, depth + 1)) return false;
      }
      return b.getPosition() == end;
    }
    for (;;) {
      if (b.atEnd()) return false;
      if (b.peekByte() == 0) return b.readEndOfContents();
      n.children.emplace_back();
      if (!decode(b, n.children.back(), st, depth + 1)) return false;
    }
  }
  uint8_t* raw = nullptr;
  char* text = nullptr;
  bool ok = false;
  switch (tag) {
    case 0x01: ok = b.readBoolean(&n.small); break;
    case 0x02:
      n.integer = std::make_unique<BigInteger>();
      ok = n.integer->decodeLenient(&b);
      ++st.integers;
      break;
    case 0x03:
      ok = b.readBitString(&raw, &n.byteCount, &n.unusedBits);
      n.bytes.reset(raw);
      ++st.bitStrings;
      break;
    case 0x04:
      ok = b.readOctetString(&raw, &n.byteCount);
      n.bytes.reset(raw);
      ++st.octetStrings;
      break;
    case 0x05: ok = b.readNull(); break;
    case 0x06:
      n.oid = std::make_unique<ObjectIdentifier>();
      ok = b.readObjectIdentifier(n.oid.get());
      ++st.oids;
      break;
    case 0x0A: ok = b.readTaggedInteger64(&n.number, 0x0A); break;
    case 0x0C:
      n.chars = std::make_unique<UTF8>();
      ok = n.chars->decode(&b);
      ++st.strings;
      break;
    case 0x1E:
      n.chars = std::make_unique<Unicode>();
      ok = n.chars->decode(&b);
      ++st.strings;
      break;
    case 0x1C:
      n.chars = std::make_unique<ISO10646>();
      ok = n.chars->decode(&b);
      ++st.strings;
      break;
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x1A:
      ok = b.readTaggedText(&text, tag);
      n.text.reset(text);
      ++st.strings;
      break;
    case 0x17:
    case 0x18:
      n.time = std::make_unique<TimeValue>();
      ok = n.time->decode(&b);
      ++st.times;
      break;
    default:
      if ((tag & 0xC0) == 0x80) {
        ok = b.readTaggedOctetString(&raw, &n.byteCount, tag);
        n.bytes.reset(raw);
      }
      break;
  }
  return ok;
}

// Computes every node's content length; returns the whole element size.
inline uint32_t computeSize(Buffer& b, Node& n) {
  if (n.tag & 0x20) {
    uint32_t sum = 0;
    for (auto& c : n.children) sum += computeSize(b, c);
    n.contentLength = sum;
    return b.sizeOfHeader(n.tag, sum) + sum;
  }
  switch (n.tag) {
    case 0x01: return 3;
    case 0x02: return n.integer->getEncodedSize(&b);
    case 0x03: return b.sizeOfBitString(n.byteCount);
    case 0x04: return b.sizeOfOctetString(n.bytes.get(), n.byteCount);
    case 0x05: return 2;
    case 0x06: return b.sizeOfObjectIdentifier(n.oid.get());
    case 0x0A: return b.sizeOfTaggedInteger64(n.number, 0x0A);
    case 0x0C:
    case 0x1E:
    case 0x1C: return n.chars->getEncodedSize(&b);
    case 0x17:
    case 0x18: return n.time->getEncodedSize(&b);
    default:
      if (n.text) return b.sizeOfTaggedText(n.text.get(), n.tag);
      return b.sizeOfTaggedOctetString(n.bytes.get(), n.byteCount, n.tag);
  }
}

// Writes the tree (definite lengths); computeSize must have run.
inline void encode(Buffer& b, const Node& n) {
  if (n.tag & 0x20) {
    b.writeHeader(n.tag, n.contentLength);
    for (auto& c : n.children) encode(b, c);
    return;
  }
  switch (n.tag) {
    case 0x01: b.writeBoolean(n.small); break;
    case 0x02: n.integer->encode(&b); break;
    case 0x03: b.writeBitString(n.bytes.get(), n.byteCount, n.unusedBits); break;
    case 0x04: b.writeOctetString(n.bytes.get(), n.byteCount); break;
    case 0x05: b.writeNull(); break;
    case 0x06: b.writeObjectIdentifier(n.oid.get()); break;
    case 0x0A: b.writeTaggedInteger64(n.number, 0x0A); break;
    case 0x0C:
    case 0x1E:
    case 0x1C: n.chars->encode(&b); break;
    case 0x17:
    case 0x18: n.time->encode(&b); break;
    default:
      if (n.text)
        b.writeTaggedText(n.text.get(), n.tag);
      else
        b.writeTaggedOctetString(n.bytes.get(), n.byteCount, n.tag);
      break;
  }
}

}  // namespace derwalk
