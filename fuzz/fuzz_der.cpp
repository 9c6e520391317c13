// Tag, length and typed value readers of Buffer, the identifier, list,
// integer and digest-info decoders, over arbitrary bytes. Whatever decodes
// must re-encode to bytes that decode to the same encoding again.
#include "AlgorithmIdentifier.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "OctetRuns.h"
#include "PointerArray.h"
#include "../cryptolib/foundation/tests/DerWalker.h"

#include <cstring>
#include <vector>

namespace {
// The bytes are used twice. First, one Buffer is rewound between typed readers so that they start
// from the same first byte, and related readers are checked against each other. Then the whole
// input is decoded into a tree, which is sized, encoded, decoded and encoded again.
void typedReaders(const uint8_t* data, uint32_t size) {
  Buffer b;
  b.attach(data, size);
  uint8_t* p = nullptr;
  uint32_t n = 0;
  uint8_t u = 0, byte = 0;
  if (b.readOctetString(&p, &n)) delete[] p;
  b.setPosition(0);
  const uint8_t* in = nullptr;
  // Only result 2 hands over an array to free.
  if (b.readOctetStringInPlace(&in, &n) == 2) delete[] in;
  b.setPosition(0);
  {
    // The string left in place reads as the string copied: same bytes,
    // same end, walked in runs or joined.
    Buffer copied;
    copied.attach(data, size);
    uint8_t* copy = nullptr;
    uint32_t copyLength = 0;
    const bool copiedOk = copied.readOctetString(&copy, &copyLength);
    OctetRuns runs;
    const uint8_t r = b.readOctetStringRuns(&runs);
    // Both readers must accept or refuse the same input; the bytes are compared only for result 1.
    if ((r != 0) != copiedOk) __builtin_trap();
    if (r == 1) {
      std::vector<uint8_t> joined;
      if (!runs.join(&joined) || joined.size() != copyLength || b.getPosition() != copied.getPosition() ||
          (copyLength && std::memcmp(joined.data(), copy, copyLength) != 0) || !runs.equals(copy, copyLength))
        __builtin_trap();
    }
    // copy starts as null, so this also holds when nothing was read.
    delete[] copy;
  }
  b.setPosition(0);
  if (b.readBitString(&p, &n, &u)) delete[] p;
  b.setPosition(0);
  if (b.readTaggedBitString(&p, &n, &u, 0x83)) delete[] p;
  b.setPosition(0);
  int32_t i32 = 0;
  int64_t i64 = 0;
  b.readInteger(&i32);
  b.setPosition(0);
  b.readInteger64(&i64);
  b.setPosition(0);
  b.readBoolean(&byte);
  b.setPosition(0);
  char* text = nullptr;
  if (b.readOctetStringText(&text)) delete[] text;
  b.setPosition(0);
  if (b.readOctetStringN(&p, &n)) delete[] p;
  b.setPosition(0);
  uint32_t len = 0;
  uint8_t tag = 0, def = 0;
  b.peekHeaderEx(&tag, &len, &def);
  b.readIndefiniteHeader(&tag);
  b.setPosition(0);
  {
    AlgorithmIdentifier a;
    b.setPosition(0);
    if (a.decode(&b)) {
      Buffer out;
      a.encode(&out);
      if (out.getLength() != a.getEncodedSize(&out)) __builtin_trap();
    }
  }
  {
    DigestAlgorithmIdentifiers d;
    b.setPosition(0);
    d.decode(&b);
    AlgorithmIdentifierList l;
    b.setPosition(0);
    l.decode(&b);
  }
  {
    BigInteger s, l;
    b.setPosition(0);
    s.decode(&b);
    b.setPosition(0);
    uint8_t intTag = 0;
    uint32_t intLength = 0;
    // Peeked before decoding, because the length in the input decides which check applies.
    b.peekHeader(&intTag, &intLength);
    const bool read = l.decodeLenient(&b);
    if (read && intLength == 0) {
      // an empty content reads as 0
      if (!l.isZero()) __builtin_trap();
    } else if (read) {
      // a leniently read INTEGER re-encodes to the bytes it came from
      Buffer out;
      l.encode(&out);
      uint8_t t = 0;
      uint32_t clen = 0, end = b.getPosition();
      // Contents are compared backwards from where reading stopped, so dropped leading bytes do
      // not matter. If 02 02 00 05 is written back as 02 01 05, end is 4 and clen 1, and data[3]
      // is compared with 05. Testing clen > end first keeps the subtraction from wrapping.
      if (!out.readHeader(&t, &clen) || clen > end ||
          std::memcmp(out.getData() + out.getPosition(), data + end - clen, clen) != 0)
        __builtin_trap();
    }
  }
  {
    DigestInfo di;
    b.setPosition(0);
    di.decode(&b);
    BitString bs;
    b.setPosition(0);
    bs.decode(&b);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap also keeps the casts to uint32_t lossless.
  if (size > 1 << 20) return 0;
  typedReaders(data, static_cast<uint32_t>(size));

  Buffer in;
  in.attach(data, static_cast<uint32_t>(size));
  derwalk::Node root;
  derwalk::Stats st;
  if (!derwalk::decode(in, root, st)) return 0;
  Buffer first;
  // The size is computed before anything is written, so it must predict the encoded length
  // exactly.
  uint32_t size1 = derwalk::computeSize(first, root);
  derwalk::encode(first, root);
  if (first.getLength() != size1) __builtin_trap();
  derwalk::Node again;
  derwalk::Stats st2;
  if (!derwalk::decode(first, again, st2)) __builtin_trap();
  Buffer second;
  derwalk::computeSize(second, again);
  derwalk::encode(second, again);
  // The two encodings are compared with each other, not with the input, so input that is written
  // back in a different form is accepted as long as the second pass changes nothing.
  if (second.getLength() != first.getLength() ||
      std::memcmp(second.getData(), first.getData(), first.getLength()) != 0)
    __builtin_trap();
  return 0;
}
