// Buffer: lengths, headers, typed values (against openssl asn1parse),
// hostile input, files and PEM.
#include "Base64.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "OctetRuns.h"
#include "ObjectIdentifier.h"
#include "TestUtil.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include <openssl/asn1.h>

using testutil::Bytes;
using testutil::content;
using testutil::fill;
using testutil::hex;
using testutil::unhex;

namespace {
Bytes openssl(const std::string& genstr) {
  std::string out = testutil::path("gen.der");
  unlink(out.c_str());
  int rc = testutil::run("openssl asn1parse -genstr '" + genstr + "' -out '" + out + "' -noout");
  EXPECT_EQ(rc, 0) << genstr;
  return testutil::readFile(out);
}
}  // namespace

TEST(BufferLength, DefiniteFormsAndSizes) {
  struct {
    uint32_t n;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7F"},
               {128, "81 80"},
               {255, "81 FF"},
               {256, "82 01 00"},
               {65535, "82 FF FF"},
               {65536, "83 01 00 00"},
               {0xFFFFFF, "83 FF FF FF"},
               {0x1000000, "84 01 00 00 00"}};
  for (auto& c : cases) {
    Buffer b;
    b.writeLength(c.n);
    EXPECT_EQ(hex(content(b)), c.hex) << c.n;
    EXPECT_EQ(b.sizeOfLength(c.n), b.getLength());
  }
}

TEST(BufferHeader, SkipsLeadingZerosAndBoundsTheLength) {
  Buffer b;
  fill(b, "00 00 30 03 01 01 FF");
  uint8_t tag = 0;
  uint32_t len = 0;
  ASSERT_TRUE(b.readHeader(&tag, &len));
  EXPECT_EQ(tag, 0x30);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(b.getPosition(), 4u);

  struct {
    const char* in;
    bool ok;
  } cases[] = {
      {"30 04 01 01 FF", false},           // content runs past the data
      {"30 85 00 00 00 00 01 00", false},  // five length bytes
      {"30 84 FF FF FF FF", false},        // huge length
      {"30 82 00", false},                 // length bytes cut short
      {"30", false},                       // header cut short
      {"00 00", false},                    // only zero bytes
      {"04 80 00 00", false},              // indefinite primitive
      {"30 80 00 00", false},              // indefinite where not allowed
      {"1F 81 01 00", false},              // multi-byte identifier
      {"30 00", true},
  };
  for (auto& c : cases) {
    Buffer x;
    fill(x, c.in);
    EXPECT_EQ(x.readHeader(&tag, &len), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(x.getPosition(), 0u) << c.in;
    }
  }
  Buffer ind;
  fill(ind, "30 80 00 00");
  uint8_t definite = 9;
  ASSERT_TRUE(ind.readHeaderEx(&tag, &len, &definite));
  EXPECT_EQ(definite, 0);
  EXPECT_EQ(len, 0u);
}

TEST(BufferBytes, ReadsStopAtTheDataNotTheCapacity) {
  Buffer b(64);
  b.putByte(0xAB);
  EXPECT_EQ(b.getByte(), 0xAB);
  EXPECT_EQ(b.getByte(), 1);  // guard value at the end of the data
  EXPECT_EQ(b.getPosition(), 1u);
  uint8_t tmp[8];
  EXPECT_EQ(b.getBytes(tmp, 8), 0u);
  Buffer d;
  d.putByte(1);
  EXPECT_EQ(d.getCapacity(), 4096u);
  Buffer copy(d);
  EXPECT_EQ(copy.getLength(), 0u);
  EXPECT_EQ(copy.getCapacity(), d.getCapacity());
}

TEST(BufferAttach, IsABorrowedViewCopiedOnWrite) {
  const uint8_t mem[] = {0x04, 0x02, 0xAA, 0xBB};
  uint8_t before[sizeof mem];
  std::memcpy(before, mem, sizeof mem);
  {
    Buffer b(8);
    b.attach(mem, sizeof mem);
    EXPECT_FALSE(b.ownsStorage());
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(b.readOctetStringInPlace(&p, &n), 1);
    EXPECT_EQ(p, mem + 2);
    b.clear();
    b.putByte(0x55);  // must not write into the borrowed memory
    EXPECT_TRUE(b.ownsStorage());
    EXPECT_EQ(b.getData()[0], 0x55);
  }  // destruction must not free the borrowed memory
  EXPECT_EQ(std::memcmp(mem, before, sizeof mem), 0);
}

// A segmented string is joined into a block of its own size, however much
// input follows it: many small strings early in a large file would
// otherwise each hold a block as large as the rest of the file.
TEST(BufferSegments, JoinedBlockIsTheSizeOfTheString) {
  struct Case {
    const char* name;
    Bytes head;
    Bytes joined;
  };
  const Case cases[] = {
      {"indefinite",
       {0x24, 0x80, 0x04, 0x02, 0xAA, 0xBB, 0x04, 0x01, 0xCC, 0x00, 0x00},
       {0xAA, 0xBB, 0xCC}},
      {"definite", {0x24, 0x07, 0x04, 0x02, 0xAA, 0xBB, 0x04, 0x01, 0xCC}, {0xAA, 0xBB, 0xCC}},
      {"empty segments", {0x24, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.head;
    input.resize(c.head.size() + (1u << 20), 0x5A);  // a megabyte after the string
    Buffer b(uint32_t(input.size()));
    b.attach(input.data(), uint32_t(input.size()));
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(b.readOctetStringInPlace(&p, &n), 2);
    EXPECT_EQ(Bytes(p, p + n), c.joined);
    EXPECT_EQ(b.getPosition(), c.head.size());
    EXPECT_LT(malloc_usable_size(const_cast<uint8_t*>(p)), 64u);
    delete[] p;
  }
  // A string that never ends, or whose segment runs past it, gives nothing.
  for (const Bytes& bad : {Bytes{0x24, 0x80, 0x04, 0x02, 0xAA, 0xBB},
                           Bytes{0x24, 0x04, 0x04, 0x03, 0xAA, 0xBB, 0xCC}}) {
    Buffer b(uint32_t(bad.size()));
    b.attach(bad.data(), uint32_t(bad.size()));
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(b.readOctetStringInPlace(&p, &n), 0);
    EXPECT_EQ(p, nullptr);
  }
}

// A segmented string read in place stays where it is: its segments are
// walked each time they are read, in order, never gathered into a list or
// a block, however many there are; the read ends where the copying read
// ends, and a broken string reads as nothing in both.
TEST(BufferSegments, ReadInPlaceAsTheCopyingReadReadsThem) {
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes tiny = {0x24, 0x80};  // 300,000 one-byte segments
  for (int i = 0; i < 300000; ++i) tiny.insert(tiny.end(), {0x04, 0x01, uint8_t(i)});
  tiny.insert(tiny.end(), {0x00, 0x00, 0x5A});
  const Case cases[] = {
      {"indefinite", {0x24, 0x80, 0x04, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0x04, 0x01, 0xCC, 0x00, 0x00, 0x5A}},
      {"definite", {0x24, 0x09, 0x04, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0x04, 0x01, 0xCC, 0x5A}},
      {"primitive", {0x04, 0x03, 0xAA, 0xBB, 0xCC, 0x5A}},
      {"one-byte segments", tiny},
      {"unended", {0x24, 0x80, 0x04, 0x02, 0xAA, 0xBB}},
      {"segment past the string", {0x24, 0x04, 0x04, 0x03, 0xAA, 0xBB, 0xCC}},
      {"constructed segment", {0x24, 0x80, 0x24, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer copying;
    copying.attach(c.input.data(), uint32_t(c.input.size()));
    uint8_t* copy = nullptr;
    uint32_t n = 0;
    const bool copied = copying.readOctetString(&copy, &n);
    std::unique_ptr<uint8_t[]> owned(copy);
    Buffer b;
    b.attach(c.input.data(), uint32_t(c.input.size()));
    OctetRuns runs;
    ASSERT_EQ(b.readOctetStringRuns(&runs), copied ? 1 : 0);
    if (!copied) continue;
    EXPECT_EQ(b.getPosition(), copying.getPosition());
    EXPECT_EQ(runs.isSegmented(), c.input[0] == 0x24);
    ASSERT_EQ(runs.size(), n);
    Bytes walked;
    size_t calls = 0;
    EXPECT_TRUE(runs.forEachRun([&](const uint8_t* p, size_t k) {
      EXPECT_GE(p, c.input.data());  // in place
      EXPECT_LE(p + k, c.input.data() + c.input.size());
      walked.insert(walked.end(), p, p + k);
      ++calls;
      return true;
    }));
    EXPECT_EQ(walked, Bytes(copy, copy + n));
    EXPECT_TRUE(runs.equals(copy, n));
    uint8_t head[2] = {0, 0};
    EXPECT_EQ(runs.copyHead(head, 2), std::min<size_t>(2, n));
    if (n >= 2) {
      EXPECT_EQ(Bytes(head, head + 2), Bytes(copy, copy + 2));
    }
    if (n > 0) {
      Bytes other(copy, copy + n);
      other.back() ^= 1;
      EXPECT_FALSE(runs.equals(other.data(), n));
    }
  }
}

// A constructed segment inside a constructed string (BER allows strings
// nested so) is walked in place like a primitive one, in either length
// form, a few levels deep; each string reads as openssl's own decoder
// (d2i_ASN1_OCTET_STRING) reads it, and what openssl refuses is refused.
TEST(BufferSegments, NestedConstructedSegmentsReadAsOpensslReadsThem) {
  // A string `levels` constructed levels deep: each level holds a piece,
  // the next level and a piece; the innermost a single piece.
  std::function<Bytes(int, bool, uint8_t*)> nest = [&](int levels, bool indefinite, uint8_t* next) -> Bytes {
    if (levels == 0) return {0x04, 0x01, (*next)++};
    Bytes body = {0x04, 0x01, (*next)++};
    const Bytes inner = nest(levels - 1, !indefinite, next);
    body.insert(body.end(), inner.begin(), inner.end());
    body.insert(body.end(), {0x04, 0x01, (*next)++});
    Bytes out = {0x24};
    if (indefinite) {
      out.push_back(0x80);
      out.insert(out.end(), body.begin(), body.end());
      out.insert(out.end(), {0x00, 0x00});
    } else {
      out.push_back(uint8_t(body.size()));
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  };
  auto nested = [&](int levels, bool indefinite) {
    uint8_t next = 0x10;
    Bytes b = nest(levels, indefinite, &next);
    b.push_back(0x5A);  // a byte after the string
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    bool read;
  };
  const Case cases[] = {
      {"indefinite inside indefinite",
       {0x24, 0x80, 0x04, 0x01, 0xAA, 0x24, 0x80, 0x04, 0x01, 0xBB, 0x00, 0x00, 0x04, 0x01, 0xCC, 0x00, 0x00, 0x5A},
       true},
      {"definite inside definite",
       {0x24, 0x0B, 0x04, 0x01, 0xAA, 0x24, 0x03, 0x04, 0x01, 0xBB, 0x04, 0x01, 0xCC, 0x5A},
       true},
      {"definite inside indefinite",
       {0x24, 0x80, 0x24, 0x06, 0x04, 0x01, 0xAA, 0x04, 0x01, 0xBB, 0x00, 0x00, 0x5A},
       true},
      {"indefinite inside definite",
       {0x24, 0x09, 0x24, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00, 0x04, 0x00, 0x5A},
       true},
      {"two levels", nested(2, true), true},
      {"five levels inside the outer string", nested(6, false), true},
      {"six levels inside the outer string", nested(7, true), false},
      {"inner string past the outer one", {0x24, 0x05, 0x24, 0x05, 0x04, 0x03, 0xAA, 0xBB, 0xCC}, false},
      {"inner string unended", {0x24, 0x06, 0x24, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x5A}, false},
      {"outer string unended after the inner", {0x24, 0x80, 0x24, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00}, false},
      // openssl takes the segments of a constructed text inside; a string's
      // segments are strings of its own type (X.690 8.7.3.2): refused here.
      {"text inside", {0x24, 0x80, 0x2C, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00}, false},
  };
  const char* const opensslReadsMore[] = {"text inside"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // openssl's reading.
    const unsigned char* p = c.input.data();
    ASN1_OCTET_STRING* theirs = d2i_ASN1_OCTET_STRING(nullptr, &p, long(c.input.size()));
    const bool opensslRead = theirs != nullptr;
    Bytes expected;
    if (theirs) expected.assign(ASN1_STRING_get0_data(theirs), ASN1_STRING_get0_data(theirs) + ASN1_STRING_length(theirs));
    const size_t opensslEnd = size_t(p - c.input.data());
    ASN1_OCTET_STRING_free(theirs);
    const bool more = std::string(c.name) == opensslReadsMore[0];
    EXPECT_EQ(opensslRead, c.read || more);

    Buffer copying;
    copying.attach(c.input.data(), uint32_t(c.input.size()));
    uint8_t* copy = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(copying.readOctetString(&copy, &n), c.read);
    std::unique_ptr<uint8_t[]> owned(copy);
    Buffer b;
    b.attach(c.input.data(), uint32_t(c.input.size()));
    OctetRuns runs;
    ASSERT_EQ(b.readOctetStringRuns(&runs), c.read ? 1 : 0);
    if (!c.read) continue;
    EXPECT_EQ(Bytes(copy, copy + n), expected);
    EXPECT_EQ(copying.getPosition(), opensslEnd);
    EXPECT_EQ(b.getPosition(), opensslEnd);
    Bytes walked;
    EXPECT_TRUE(runs.forEachRun([&](const uint8_t* q, size_t k) {
      EXPECT_GE(q, c.input.data());  // in place
      walked.insert(walked.end(), q, q + k);
      return true;
    }));
    EXPECT_EQ(walked, expected);
    EXPECT_TRUE(runs.equals(expected.data(), expected.size()));
  }
}

// Every writer's bytes equal openssl's for the same value, and read back.
TEST(BufferTypedValues, MatchOpensslAsn1parse) {
  struct Case {
    std::string genstr;
    std::function<void(Buffer&)> write;
    std::function<bool(Buffer&)> readBack;
  };
  auto intCase = [](int32_t v) {
    return Case{"INTEGER:" + std::to_string(v), [v](Buffer& b) { b.writeInteger(v); },
                [v](Buffer& b) {
                  int32_t r = 0;
                  return b.readInteger(&r) && r == v;
                }};
  };
  auto int64Case = [](int64_t v) {
    return Case{"INTEGER:" + std::to_string(v), [v](Buffer& b) { b.writeInteger64(v); },
                [v](Buffer& b) {
                  int64_t r = 0;
                  return b.readInteger64(&r) && r == v;
                }};
  };
  auto bigCase = [](const char* dec) {
    return Case{std::string("INTEGER:") + dec,
                [dec](Buffer& b) {
                  BigInteger x;
                  x.fromText(dec, 10);
                  x.encode(&b);
                },
                [dec](Buffer& b) {
                  BigInteger x;
                  if (!x.decode(&b)) return false;
                  char* t = x.toText(10);
                  bool eq = std::strcmp(t, dec) == 0;
                  delete[] t;
                  return eq;
                }};
  };
  auto textCase = [](const char* type, uint8_t tag, const char* text) {
    return Case{std::string(type) + ":" + text, [=](Buffer& b) { b.writeTaggedText(text, tag); },
                [=](Buffer& b) {
                  char* t = nullptr;
                  bool ok = b.readTaggedText(&t, tag) && t && std::strcmp(t, text) == 0;
                  delete[] t;
                  return ok;
                }};
  };
  auto oidCase = [](const char* dotted) {
    return Case{std::string("OID:") + dotted,
                [=](Buffer& b) {
                  ObjectIdentifier o(dotted);
                  b.writeObjectIdentifier(&o);
                },
                [=](Buffer& b) {
                  ObjectIdentifier o;
                  return b.readObjectIdentifier(&o) && o.equalsText(dotted) == 255;
                }};
  };
  std::vector<Case> cases = {
      intCase(0),
      intCase(127),
      intCase(128),
      intCase(255),
      intCase(256),
      intCase(-1),
      intCase(-128),
      intCase(-129),
      intCase(0x7FFFFFFF),
      intCase(INT32_MIN),
      int64Case(int64_t(1) << 40),
      int64Case(INT64_MIN),
      int64Case(-(int64_t(1) << 40) - 1),
      bigCase("18446744073709551616"),
      bigCase("-18446744073709551616"),
      bigCase("-9223372036854775809"),
      bigCase("340282366920938463463374607431768211455"),
      bigCase("-128"),
      bigCase("-129"),
      bigCase("0"),
      {"BOOLEAN:TRUE", [](Buffer& b) { b.writeBoolean(0xFF); },
       [](Buffer& b) {
         uint8_t v = 0;
         return b.readBoolean(&v) && v == 0xFF;
       }},
      {"BOOLEAN:FALSE", [](Buffer& b) { b.writeBoolean(0); },
       [](Buffer& b) {
         uint8_t v = 9;
         return b.readBoolean(&v) && v == 0;
       }},
      {"NULL", [](Buffer& b) { b.writeNull(); }, [](Buffer& b) { return b.readNull(); }},
      {"ENUMERATED:5", [](Buffer& b) { b.writeEnumerated(5); },
       [](Buffer& b) {
         uint8_t v = 0;
         return b.readEnumerated(&v) && v == 5;
       }},
      {"FORMAT:HEX,OCTETSTRING:DEADBEEF00",
       [](Buffer& b) { b.writeOctetString(unhex("DEADBEEF00").data(), 5); },
       [](Buffer& b) {
         uint8_t* d = nullptr;
         uint32_t n = 0;
         bool ok = b.readOctetString(&d, &n) && n == 5 &&
                   std::memcmp(d, unhex("DEADBEEF00").data(), 5) == 0;
         delete[] d;
         return ok;
       }},
      {"FORMAT:HEX,BITSTRING:A0B1C2",
       [](Buffer& b) { b.writeBitString(unhex("A0B1C2").data(), 3, 0); },
       [](Buffer& b) {
         uint8_t* d = nullptr;
         uint32_t n = 0;
         uint8_t u = 9;
         bool ok = b.readBitString(&d, &n, &u) && n == 3 && u == 0 && d[2] == 0xC2;
         delete[] d;
         return ok;
       }},
      textCase("UTF8String", 12, "Rossi Mario"),
      textCase("PRINTABLESTRING", 19, "IT"),
      textCase("IA5STRING", 22, "mario@example.it"),
      textCase("T61STRING", 20, "abc"),
      textCase("VISIBLESTRING", 26, "visible"),
      textCase("NUMERICSTRING", 18, "12345"),
      textCase("UTCTIME", 23, "491231235959Z"),
      textCase("GENERALIZEDTIME", 24, "20500101000000Z"),
      oidCase("1.2.840.113549.1.1.11"),
      oidCase("2.5.4.3"),
      oidCase("2.100.3"),
      oidCase("0.9.2342.19200300.100.1.1"),
      oidCase("1.3.6.1.4.1.4294967295.1"),
      oidCase("2.4294967215"),
      {"IMPLICIT:0,INTEGER:5", [](Buffer& b) { b.writeTaggedInteger(5, 0x80); },
       [](Buffer& b) {
         int32_t v = 0;
         return b.readTaggedInteger(&v, 0x80) && v == 5;
       }},
      {"IMPLICIT:2,IA5STRING:www.example.it",
       [](Buffer& b) { b.writeTaggedText("www.example.it", 0x82); },
       [](Buffer& b) {
         char* t = nullptr;
         bool ok = b.readTaggedText(&t, 0x82) && t;
         delete[] t;
         return ok;
       }},
  };
  for (auto& c : cases) {
    Buffer b(4);
    c.write(b);
    Bytes ours = content(b);
    EXPECT_EQ(hex(ours), hex(openssl(c.genstr))) << c.genstr;
    EXPECT_TRUE(c.readBack(b)) << c.genstr;
    EXPECT_TRUE(b.atEnd()) << c.genstr;
  }
}

TEST(BufferTypedValues, NestedStructureMatchesOpensslGenconf) {
  std::string conf = testutil::path("nested.cnf");
  testutil::writeText(
      conf,
      "asn1=SEQUENCE:outer\n[outer]\nversion=EXPLICIT:0,INTEGER:2\nalg=SEQUENCE:alg\n"
      "set=SET:set\nflag=BOOLEAN:TRUE\n[alg]\noid=OID:1.2.840.113549.1.1.11\nnull=NULL\n"
      "[set]\na=INTEGER:-300\nb=UTF8String:x\n");
  std::string out = testutil::path("nested.der");
  ASSERT_EQ(testutil::run("openssl asn1parse -genconf '" + conf + "' -out '" + out + "' -noout"),
            0);
  Buffer b;
  ObjectIdentifier oid("1.2.840.113549.1.1.11");
  uint32_t algLen = b.sizeOfObjectIdentifier(&oid) + b.sizeOfNull();
  uint32_t setLen = b.sizeOfTaggedText("x", 12) + b.sizeOfInteger(-300);
  uint32_t explicitLen = b.sizeOfInteger(2);
  uint32_t total = b.sizeOfHeader(0xA0, explicitLen) + explicitLen + b.sizeOfSequence(algLen) +
                   b.sizeOfSet(setLen) + b.sizeOfBoolean();
  b.writeSequenceHeader(total);
  b.writeHeader(0xA0, explicitLen);
  b.writeInteger(2);
  b.writeSequenceHeader(algLen);
  b.writeObjectIdentifier(&oid);
  b.writeNull();
  b.writeSetHeader(setLen);
  b.writeInteger(-300);
  b.writeTaggedText("x", 12);
  b.writeBoolean(0xFF);
  EXPECT_EQ(hex(content(b)), hex(testutil::readFile(out)));
}

TEST(BufferTypedValues, SpecifiedEdgeCases) {
  {
    Buffer b;
    fill(b, "02 05 01 02 03 04 05 30 00");
    int32_t v = 0;
    EXPECT_FALSE(b.readInteger(&v));
    EXPECT_EQ(b.getPosition(), 7u);  // skipped the refused content
    Buffer z;
    fill(z, "02 00");
    EXPECT_FALSE(z.readInteger(&v));
    EXPECT_EQ(z.getPosition(), 2u);
  }
  struct {
    const char* in;
    const char* out;
    bool ok;
  } octets[] = {
      {"24 80 04 02 AA BB 04 01 CC 00 00", "AA BB CC", true},
      {"24 06 04 01 AA 04 01 BB", "AA BB", true},
      {"05 00", "", true},
      {"24 00", "", false},
      {"24 06 04 01 AA 02 01 BB", "", false},           // segment of another tag
      {"24 05 04 01 AA 04 02 BB", "", false},           // segment runs past the string
      {"24 80 04 01 AA", "", false},                    // no end-of-contents
      {"24 80 24 80 04 01 AA 00 00 00 00", "AA", true},  // nested constructed segments (X.690 8.7.3.2)
      {"24 80 2C 80 04 01 AA 00 00 00 00", "", false},  // a constructed segment of another tag
      {"04 03 AA BB", "", false},                       // shorter than its length
  };
  for (auto& c : octets) {
    Buffer b;
    fill(b, c.in);
    uint8_t* d = nullptr;
    uint32_t n = 99;
    EXPECT_EQ(b.readOctetString(&d, &n), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hex(d, n), c.out) << c.in;
    } else {
      EXPECT_EQ(d, nullptr) << c.in;
    }
    delete[] d;
  }
  struct {
    const char* in;
    bool ok;
    uint32_t n;
    uint8_t unused;
    const char* data;
  } bits[] = {
      {"03 02 04 F7", true, 1, 4, "F0"}, {"03 01 00", true, 0, 0, ""},
      {"03 01 03", false, 0, 0, ""},     // unused bits in an empty string
      {"03 02 08 FF", false, 0, 0, ""},  // more than 7 unused bits
      {"03 00", false, 0, 0, ""},        {"05 00", true, 0, 0, ""},
  };
  for (auto& c : bits) {
    Buffer b;
    fill(b, c.in);
    uint8_t* d = nullptr;
    uint32_t n = 0;
    uint8_t u = 0;
    EXPECT_EQ(b.readBitString(&d, &n, &u), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(u, c.unused);
      EXPECT_EQ(hex(d, n), c.data);
    }
    delete[] d;
  }
  struct {
    const char* in;
    bool ok;
  } oneByte[] = {{"01 01 FF", true}, {"01 00", false}, {"01 02 00 FF", false}, {"02 01 00", false}};
  for (auto& c : oneByte) {
    Buffer b;
    fill(b, c.in);
    uint8_t v = 0;
    EXPECT_EQ(b.readBoolean(&v), c.ok) << c.in;
  }
}

TEST(BufferTypedValues, HostileObjectIdentifiersFail) {
  const char* bad[] = {
      "06 02 2A 86",                 // last subidentifier unterminated
      "06 03 80 01 02",              // leading 0x80 group
      "06 03 2A 90 80",              // a long arc unterminated (any size is read: values_test)
      "06 02 2A",                    // shorter than its length
  };
  for (auto* h : bad) {
    Buffer b;
    fill(b, h);
    ObjectIdentifier o;
    EXPECT_FALSE(b.readObjectIdentifier(&o)) << h;
  }
}

TEST(BufferText, AbsentValuesAndEmbeddedNul) {
  Buffer b;
  b.writeOctetStringText(nullptr);
  EXPECT_EQ(hex(content(b)), "05 00");
  char* t = reinterpret_cast<char*>(1);
  EXPECT_TRUE(b.readOctetStringText(&t));
  EXPECT_EQ(t, nullptr);
  Buffer c;
  fill(c, "0C 03 61 62 63");
  ASSERT_TRUE(c.readTaggedText(&t, 12));
  EXPECT_STREQ(t, "abc");
  delete[] t;
  Buffer nul;
  fill(nul, "16 03 61 00 63");
  EXPECT_FALSE(nul.readTaggedText(&t, 0x16));
}

TEST(Base64, AgreesWithOpenssl) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
  for (auto& c : cases) {
    char* e = base64Encode(reinterpret_cast<const uint8_t*>(c.in),
                           static_cast<uint32_t>(std::strlen(c.in)));
    EXPECT_STREQ(e, c.out);
    delete[] e;
  }
  uint32_t n = 0;
  uint8_t* d = base64Decode("YWJj\nYWI=", 9, &n);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), n), "abcab");
  delete[] d;
  uint8_t out[16];
  uint32_t len = 4;
  EXPECT_EQ(base64DecodeInto("YW=j", out, sizeof out, &len), 0);
  len = 4;
  EXPECT_EQ(base64DecodeInto("YWI=", out, sizeof out, &len), 1);
  EXPECT_EQ(len, 2u);
  len = 8;
  EXPECT_EQ(base64DecodeInto("YWJjYWJj", out, 2, &len), 0);  // output capacity respected

  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  testutil::writeFile(testutil::path("b64.bin"), data);
  std::string ref;
  ASSERT_EQ(testutil::run("openssl base64 -A -in '" + testutil::path("b64.bin") + "'", &ref), 0);
  char* e = base64Encode(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(std::string(e), ref);
  delete[] e;
  EXPECT_STREQ(findSubstringNoCase("Content-Type: multipart; BOUNDARY=x", "boundary="),
               "BOUNDARY=x");
  char* date = dateTextFromDigits("30062011");
  EXPECT_STREQ(date, "30.06.2011");
  delete[] date;
}

TEST(BufferPem, WritesLikeOpensslWithCrLf) {
  Bytes der;
  ASSERT_EQ(testutil::run("openssl req -x509 -key '" +
                          orvo::testing::seededKey(testutil::tempDir(), "pem", "rsa:1024") +
                          "' -set_serial 0x9E1 -out '" + testutil::path("c.pem") + "' -subj /CN=pem -days 1"),
            0);
  ASSERT_EQ(testutil::run("openssl x509 -in '" + testutil::path("c.pem") + "' -outform DER -out '" +
                          testutil::path("c.der") + "'"),
            0);
  Buffer b;
  ASSERT_EQ(b.loadFile(testutil::path("c.der").c_str()), 255);
  ASSERT_EQ(b.savePemFile(testutil::path("ours.pem").c_str(), "CERTIFICATE"), 255);
  std::string ref;
  ASSERT_EQ(
      testutil::run("openssl x509 -in '" + testutil::path("c.der") + "' -inform DER -outform PEM",
                    &ref),
      0);
  std::string crlf;
  for (char ch : ref) {
    if (ch == '\n')
      crlf += "\r\n";
    else
      crlf += ch;
  }
  Bytes ours = testutil::readFile(testutil::path("ours.pem"));
  EXPECT_EQ(std::string(ours.begin(), ours.end()), crlf);
  // openssl reads ours back to the same certificate
  EXPECT_EQ(testutil::run("openssl x509 -in '" + testutil::path("ours.pem") + "' -noout"), 0);

  // load: armoured with CR LF in front, label capacity respected, bare Base64
  testutil::writeText(testutil::path("lead.pem"), "\r\n" + crlf);
  char label[32];
  Buffer l;
  ASSERT_EQ(l.loadPemFile(testutil::path("lead.pem").c_str(), label, sizeof label), 255);
  EXPECT_STREQ(label, "CERTIFICATE");
  EXPECT_EQ(content(l), content(b));
  char tiny[5] = "keep";
  EXPECT_EQ(l.loadPemFile(testutil::path("lead.pem").c_str(), tiny, sizeof tiny), 0);
  Buffer s;
  ASSERT_EQ(s.loadPemFileStream(testutil::path("lead.pem").c_str(), label, sizeof label), 255);
  EXPECT_EQ(content(s), content(b));
  ASSERT_EQ(b.savePemFile(testutil::path("bare.b64").c_str(), nullptr), 255);
  char untouched[16] = "untouched";
  Buffer bare;
  ASSERT_EQ(bare.loadPemFile(testutil::path("bare.b64").c_str(), untouched, sizeof untouched), 255);
  EXPECT_STREQ(untouched, "untouched");
  EXPECT_EQ(content(bare), content(b));
  // Explanatory text before the block (RFC 7468 §2), as openssl reads it.
  testutil::writeText(testutil::path("text.pem"), "Certificato di prova\r\n-- da Orvo --\n\n" + crlf);
  EXPECT_EQ(testutil::run("openssl x509 -in '" + testutil::path("text.pem") + "' -noout"), 0);
  Buffer explained;
  ASSERT_EQ(explained.loadPemFile(testutil::path("text.pem").c_str(), label, sizeof label), 255);
  EXPECT_STREQ(label, "CERTIFICATE");
  EXPECT_EQ(content(explained), content(b));
  testutil::writeText(testutil::path("empty.pem"), "");
  EXPECT_EQ(s.loadPemFileStream(testutil::path("empty.pem").c_str(), label, sizeof label), 0);
}

// Blocks read one after another from one descriptor: each load ends just
// after its END line, from a file (read in blocks) and from a pipe (read a
// byte at a time), blocks larger than a read block included; the text after
// the last block is left for the caller.
TEST(BufferPem, StreamOfBlocksLeavesTheRestUnread) {
  std::string text, expectLabels;
  std::vector<Bytes> blocks;
  for (uint32_t n : {3u, 5000u, 48u}) {
    Bytes data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + n);
    Buffer b;
    b.setData(data.data(), n);
    const std::string label = "BLOCK " + std::to_string(n);
    const std::string p = testutil::path("block.pem");
    ASSERT_EQ(b.savePemFile(p.c_str(), label.c_str()), 255);
    const Bytes f = testutil::readFile(p);
    text += std::string(f.begin(), f.end());
    expectLabels += label + ";";
    blocks.push_back(data);
  }
  const std::string tail = "trailing text\n";
  text += tail;
  const std::string file = testutil::path("blocks.pem");
  testutil::writeText(file, text);
  for (bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "pipe" : "file");
    int fd = -1, fds[2] = {-1, -1};
    if (fromPipe) {
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fds[1]);
      fd = fds[0];
    } else {
      fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    std::string labels;
    for (const Bytes& want : blocks) {
      Buffer b;
      char label[32];
      ASSERT_EQ(b.loadPemStream(fd, label, sizeof label), 255);
      labels += std::string(label) + ";";
      EXPECT_EQ(content(b), want);
    }
    EXPECT_EQ(labels, expectLabels);
    char rest[64] = {};
    EXPECT_EQ(read(fd, rest, sizeof rest), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(std::string(rest), tail);
    close(fd);
  }
}

TEST(BufferPem, LineLayout) {
  for (uint32_t n : {48u, 49u}) {
    Buffer b;
    Bytes data(n, 0x5A);
    b.setData(data.data(), n);
    std::string p = testutil::path("layout.pem");
    ASSERT_EQ(b.savePemFile(p.c_str(), "RSA PRIVATE KEY", 0600), 255);
    Bytes f = testutil::readFile(p);
    std::string s(f.begin(), f.end());
    std::string expect = "-----BEGIN RSA PRIVATE KEY-----\r\n" + std::string(64, 'W').substr(0, 0);
    char* e = base64Encode(data.data(), n);
    std::string b64(e);
    delete[] e;
    expect += b64.substr(0, 64) + "\r\n";
    if (b64.size() > 64) expect += b64.substr(64) + "\r\n";
    expect += "-----END RSA PRIVATE KEY-----\r\n";
    EXPECT_EQ(s, expect);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(BufferFiles, SaveIsAtomicAndLoadDetectsFailures) {
  std::string p = testutil::path("data.bin");
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  Buffer b(16);
  b.setData(big.data(), static_cast<uint32_t>(big.size()));
  ASSERT_EQ(b.saveFileLocked(p.c_str()), 255);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Buffer r(8);  // smaller than the file: grows
  ASSERT_EQ(r.loadFileLocked(p.c_str()), 255);
  EXPECT_EQ(content(r), big);
  // A regular file is held once, in storage of its own size.
  EXPECT_EQ(r.getCapacity(), big.size());
  Buffer fresh;
  ASSERT_EQ(fresh.loadFile(p.c_str()), 255);
  EXPECT_EQ(fresh.getCapacity(), big.size());
  EXPECT_EQ(content(fresh), big);
  EXPECT_EQ(r.loadFile(testutil::path("missing").c_str()), 0);
  EXPECT_EQ(b.saveFile((testutil::path("nodir") + "/x").c_str()), 0);
  EXPECT_EQ(r.loadFd(-1), 0);
  EXPECT_EQ(r.saveFd(-1), 0);
  // loadFd from a pipe (no size known in advance)
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], big.data(), 5000), 5000);
  close(fds[1]);
  Buffer pr;
  EXPECT_EQ(pr.loadFd(fds[0]), 255);
  close(fds[0]);
  EXPECT_EQ(pr.getLength(), 5000u);
}

namespace {
// Names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs save with the file size limited to 'limit' bytes: writes beyond it
// fail (EFBIG), or kill the process (SIGXFSZ) when 'killed'.
uint8_t saveWithSizeLimit(const std::function<uint8_t()>& save, rlim_t limit, bool killed) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = limit;
  if (killed) {
    pid_t child = fork();
    if (child == 0) {
      struct rlimit noCore {};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(SIGXFSZ, SIG_DFL);
      setrlimit(RLIMIT_FSIZE, &small);
      save();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ ? 0 : 255;
  }
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  uint8_t r = save();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  return r;
}
}  // namespace

// A save that fails half way, or a process killed during it, leaves the
// file that was there byte for byte and nothing else in its folder.
TEST(BufferFiles, FailedOrKilledSaveLeavesTheOldFileAndNoTemporary) {
  Bytes old(10000, 0x5A), fresh(100000, 0xA5);
  Buffer b;
  b.setData(fresh.data(), static_cast<uint32_t>(fresh.size()));
  // fresh in pieces of 1000 bytes, stopping after stopAfter of them.
  const auto inPieces = [&](size_t stopAfter) {
    return [&fresh, stopAfter](const Buffer::Put& put) {
      for (size_t at = 0, k = 0; at < fresh.size(); at += 1000, ++k)
        if (k == stopAfter || !put(std::string_view(reinterpret_cast<const char*>(fresh.data()) + at, 1000)))
          return false;
      return true;
    };
  };
  struct Case {
    const char* what;
    bool killed;
    std::function<uint8_t(const std::string&)> save;
  } cases[] = {
      {"saveFile", false, [&](const std::string& p) { return b.saveFile(p.c_str()); }},
      {"saveFileLocked", false, [&](const std::string& p) { return b.saveFileLocked(p.c_str()); }},
      {"savePemFile", false,
       [&](const std::string& p) { return b.savePemFile(p.c_str(), "CERTIFICATE"); }},
      {"saveFileWith", false,
       [&](const std::string& p) { return Buffer::saveFileWith(p.c_str(), 0644, inPieces(SIZE_MAX)); }},
      {"saveFile killed", true, [&](const std::string& p) { return b.saveFile(p.c_str()); }},
      {"savePemFile killed", true,
       [&](const std::string& p) { return b.savePemFile(p.c_str(), nullptr); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testutil::path("atomic" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string p = dir + "/data.bin";
    testutil::writeFile(p, old);
    EXPECT_EQ(saveWithSizeLimit([&] { return c.save(p); }, 4096, c.killed), 0);
    EXPECT_EQ(testutil::readFile(p), old);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"data.bin"});
    // without the limit the same save replaces the file whole
    ASSERT_EQ(c.save(p), 255);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"data.bin"});
    if (std::string(c.what) == "saveFile" || std::string(c.what) == "saveFileWith") {
      EXPECT_EQ(testutil::readFile(p), fresh);
    }
  }
  // a writer that gives up half way leaves the file it would replace
  {
    const std::string dir = testutil::path("atomic-given-up");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string p = dir + "/data.bin";
    testutil::writeFile(p, old);
    EXPECT_EQ(Buffer::saveFileWith(p.c_str(), 0644, inPieces(50)), 0);
    EXPECT_EQ(testutil::readFile(p), old);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"data.bin"});
  }
  // a locked save that fails where no file was leaves none
  const std::string dir = testutil::path("atomic-new");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(
      saveWithSizeLimit([&] { return b.saveFileLocked((dir + "/new.bin").c_str()); }, 4096, false),
      0);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
}

TEST(BufferFiles, SavedModeFollowsTheUmask) {
  Buffer b;
  fill(b, "30 00");
  struct {
    mode_t mask;
    unsigned mode;
    unsigned expected;
  } cases[] = {{022, 0644, 0644}, {077, 0644, 0600}, {022, 0600, 0600}, {027, 0644, 0640}};
  int n = 0;
  for (auto& c : cases) {
    const std::string p = testutil::path("mode" + std::to_string(n++));
    mode_t old = umask(c.mask);
    uint8_t saved = b.saveFile(p.c_str(), c.mode);
    uint8_t savedPem = b.savePemFile((p + ".pem").c_str(), nullptr, c.mode);
    umask(old);
    ASSERT_EQ(saved, 255);
    ASSERT_EQ(savedPem, 255);
    struct stat st {
    }, sp{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    ASSERT_EQ(stat((p + ".pem").c_str(), &sp), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << std::oct << c.mask << " " << c.mode;
    EXPECT_EQ(sp.st_mode & 0777, c.expected) << std::oct << c.mask << " " << c.mode;
  }
}

TEST(BufferBase64IfText, OnlyForBase64Sequences) {
  Buffer der;
  fill(der, "30 03 02 01 05");
  EXPECT_EQ(der.decodeBase64IfText(), 0);
  EXPECT_EQ(der.getLength(), 5u);
  char* e = base64Encode(unhex("30 82 00 03 02 01 05").data(), 7);
  Buffer t;
  t.setData(reinterpret_cast<uint8_t*>(e), static_cast<uint32_t>(std::strlen(e)));
  delete[] e;
  EXPECT_EQ(t.decodeBase64IfText(), 255);
  EXPECT_EQ(hex(content(t)), "30 82 00 03 02 01 05");
}

TEST(BufferFiles, ShortWriteIsAFailure) {
  Buffer b;
  Bytes data(70000, 0x41);
  b.setData(data.data(), static_cast<uint32_t>(data.size()));
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(b.saveFd(fd), 0);
  EXPECT_EQ(b.writePemFd(fd, "CERTIFICATE"), 0);
  close(fd);
}

// Writes piece by piece grow the storage geometrically: a 4 MB buffer built
// from 7-byte blocks or single bytes is reallocated a few dozen times, not
// once per piece. A first block write into an empty buffer takes exactly
// its size, and a reserved buffer does not grow at all.
TEST(BufferGrowth, PiecewiseWritesGrowGeometrically) {
  constexpr uint32_t kTotal = 4u << 20;
  const uint8_t piece[7] = {1, 2, 3, 4, 5, 6, 7};
  struct Way {
    const char* what;
    std::function<void(Buffer&)> write;
    uint32_t step;
  };
  const std::vector<Way> ways = {
      {"putBytes", [&](Buffer& b) { b.putBytes(piece, 7); }, 7},
      {"append", [&](Buffer& b) { b.append(piece, 7); }, 7},
      {"putByte", [&](Buffer& b) { b.putByte(piece[b.getLength() % 7]); }, 1},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    Buffer b;
    int growths = 0;
    uint32_t capacity = b.getCapacity();
    while (b.getLength() < kTotal) {
      w.write(b);
      if (b.getCapacity() != capacity) ++growths, capacity = b.getCapacity();
    }
    EXPECT_LE(growths, 40);
    EXPECT_LE(b.getCapacity(), kTotal + kTotal / 2 + 4096);
    for (uint32_t i = 0; i < b.getLength(); i += 4099) ASSERT_EQ(b.getData()[i], piece[i % 7]);
  }
  Buffer exact;
  exact.putBytes(piece, 7);
  EXPECT_EQ(exact.getCapacity(), 7u);
  Buffer reserved;
  reserved.reserve(7000);
  for (int i = 0; i < 1000; ++i) reserved.putBytes(piece, 7);
  EXPECT_EQ(reserved.getCapacity(), 7000u);
}

// Whole groups are decoded at once and everything else character by
// character: both ways agree with openssl's decoder on every split of
// padding, foreign bytes and white space.
TEST(BufferBase64, GroupsAndSingleCharactersAgree) {
  struct Case {
    const char* text;
    const char* decoded;  // null: refused
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUJDREVG", "ABCDEF"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QU JD", "ABC"},
      {"Q\nUJDREVG", "ABCDEF"},
      {"QUJD\r\nREVG", "ABCDEF"},
      {"QQ==QUJD", "AABC"},
      {"QUJ", nullptr},
      {"Q===", nullptr},
      {"QQ=Q", nullptr},
      {"QUJD!REVG", "ABCDEF"},
      {"QU=D", nullptr},
      {"QUJDREVGRw==", "ABCDEFG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    uint32_t len = static_cast<uint32_t>(std::strlen(c.text));
    const int ok = base64DecodeInto(c.text, out, sizeof out, &len);
    ASSERT_EQ(ok != 0, c.decoded != nullptr);
    if (c.decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.decoded);
    }
  }
  // Capacity: three bytes fit exactly, one short fails.
  uint8_t three[3];
  uint32_t len = 4;
  EXPECT_EQ(base64DecodeInto("QUJD", three, 3, &len), 1);
  len = 4;
  EXPECT_EQ(base64DecodeInto("QUJD", three, 2, &len), 0);
  EXPECT_EQ(len, 0u);
  // A long text in 76-column lines against openssl.
  Bytes data(30000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  testutil::writeFile(testutil::path("b64-long.bin"), data);
  std::string text;
  ASSERT_EQ(testutil::run("openssl base64 -in '" + testutil::path("b64-long.bin") + "'", &text), 0);
  std::vector<uint8_t> back(data.size() + 3);
  len = static_cast<uint32_t>(text.size());
  ASSERT_EQ(base64DecodeInto(text.c_str(), back.data(), static_cast<uint32_t>(back.size()), &len),
            1);
  back.resize(len);
  EXPECT_TRUE(back == data);
}
