// OBJECT IDENTIFIER decoding and dotted text: what decodes prints, parses
// and re-encodes to the same element (but for the empty and the over-long
// OID, which have answers of their own).
#include "Buffer.h"
#include "ObjectIdentifier.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  ObjectIdentifier oid;
  uint8_t tag = 0;
  uint32_t contentLength = 0;
  b.peekHeader(&tag, &contentLength);
  const bool read = b.readObjectIdentifier(&oid);
  if (read && oid.hasError()) {
    // more than 64 arcs: the first 64 are kept and the OID equals nothing
    if (oid.getArcCount() != ObjectIdentifier::kMaxArcs || oid.equals(&oid)) __builtin_trap();
  } else if (read && contentLength == 0) {
    // an empty content is the OID of one arc, 0
    if (oid.getArcCount() != 1 || oid.getArc(0) != 0) __builtin_trap();
  } else if (read) {
    char* text = oid.toString();
    ObjectIdentifier parsed(text);
    if (!parsed.equals(&oid)) __builtin_trap();
    Buffer out;
    out.writeObjectIdentifier(&oid);
    uint8_t t = 0;
    uint32_t clen = 0, end = b.getPosition();
    if (!out.readHeader(&t, &clen) || clen > end ||
        std::memcmp(out.getData() + out.getPosition(), data + end - clen, clen) != 0)
      __builtin_trap();
    delete[] text;
  }
  std::string s(reinterpret_cast<const char*>(data), size);
  ObjectIdentifier fromText(s.c_str());
  delete[] fromText.toString();
  fromText.equalsText(s.c_str());
  fromText.hasPrefixText(s.c_str());
  Buffer w;
  w.writeObjectIdentifier(&fromText);
  ObjectIdentifier back;
  w.readObjectIdentifier(&back);
  return 0;
}
