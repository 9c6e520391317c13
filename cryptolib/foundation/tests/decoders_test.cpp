// The decoders' answers on the edges of valid input, one row per case: what
// they accept and what value they give, and the few inputs still refused
// because accepting them would give a wrong value or cut data silently.
#include "BigInteger.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "ObjectIdentifier.h"
#include "TestUtil.h"
#include "TimeValue.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using testutil::fill;
using testutil::hex;

namespace {
// Takes ownership of s, an array from new[]: the text is copied out before delete[] frees it. A
// null s gives "(null)", so a failed conversion shows as a wrong answer in the row.
std::string take(char* s) {
  std::string r = s ? s : "(null)";
  delete[] s;
  return r;
}

// Each reader decodes the buffer and describes the value it got; the row's
// answer is compared with that description when the decode succeeds.
using Reader = std::function<bool(Buffer&, std::string*)>;

// "<count> arcs [flagged] <first three arcs>"
bool oid(Buffer& b, std::string* out) {
  ObjectIdentifier o;
  if (!b.readObjectIdentifier(&o)) return false;
  *out = std::to_string(o.getArcCount()) + " arcs" + (o.hasError() ? " flagged " : " ");
  std::unique_ptr<char[]> text(o.toString());
  std::string dotted = text.get();
  // Cuts the text at the third dot, so 1.2.5.5.5 becomes 1.2.5, while a text with fewer dots stays
  // whole. The resize also ends the loop, since i is then past the new size.
  for (int dots = 0, i = 0; i < static_cast<int>(dotted.size()); ++i)
    if (dotted[static_cast<size_t>(i)] == '.' && ++dots == 3) dotted.resize(static_cast<size_t>(i));
  *out += dotted;
  return true;
}

// A time as a token's genTime is read (its fraction too).
bool decodedTime(Buffer& b, std::string* out) {
  TimeValue t;
  if (!t.decodeWithFraction(&b)) return false;
  *out = std::to_string(t.getSeconds()) + " " + std::to_string(t.getMicroseconds()) + " " +
         t.getTextRef() + " [" + t.getFraction() + "]";
  Buffer re;
  t.encode(&re);  // a decoded time re-encodes as received
  // The lengths are compared first so that memcmp stays inside both buffers. No row's answer holds
  // " re-encoded", so a changed byte fails the row and the message shows what was written instead.
  if (re.getLength() != b.getLength() || std::memcmp(re.getData(), b.getData(), b.getLength()) != 0)
    *out += " re-encoded " + hex(re.getData(), re.getLength());
  return true;
}

// The row's input bytes are the text to parse.
bool parsedTime(Buffer& b, std::string* out) {
  // The length is given because the bytes carry no terminator of their own. Unlike in decodedTime,
  // the text that comes back is rebuilt: a fraction of .1234567 is cut to .123456, and .500000001
  // to .5 once its trailing zeros go.
  std::string text(reinterpret_cast<const char*>(b.getData()), b.getLength());
  TimeValue t;
  if (!t.parseGeneralizedTime(text.c_str())) return false;
  *out = std::to_string(t.getSeconds()) + " " + std::to_string(t.getMicroseconds()) + " " +
         t.getTextRef() + " [" + t.getFraction() + "]";
  return true;
}

// Writes each character as U+ and at least four hex digits with spaces between, as in "U+0041
// U+0042"; an empty string is marked "(empty)".
std::string wideHex(const ISO10646& s) {
  std::string r;
  for (uint32_t i = 0; i < s.length(); ++i) {
    char u[16];
    std::snprintf(u, sizeof u, "%sU+%04X", i ? " " : "", static_cast<unsigned>(s.getWideRef()[i]));
    r += u;
  }
  return r.empty() ? "(empty)" : r;
}

bool bmp(Buffer& b, std::string* out) {
  Unicode u;
  if (!u.decode(&b)) return false;
  *out = wideHex(u);
  return true;
}

bool universal(Buffer& b, std::string* out) {
  ISO10646 u;
  if (!u.decode(&b)) return false;
  *out = wideHex(u);
  return true;
}

// The answer pairs the decimal value with the bytes of a new encoding, since the value alone would
// not show whether the form that was read is kept. Empty content, 02 00, comes back as 02 01 00.
bool strictInteger(Buffer& b, std::string* out) {
  BigInteger v;
  if (!v.decode(&b)) return false;
  Buffer re;
  v.encode(&re);
  *out = take(v.toText(10)) + " as " + hex(re.getData(), re.getLength());
  return true;
}

// Gives the same description as strictInteger, so the rows show the difference in form: 02 03 00
// 00 80 is accepted here and encodes again with both zero bytes, where the shortest form of 128 is
// 02 02 00 80.
bool lenientInteger(Buffer& b, std::string* out) {
  BigInteger v;
  if (!v.decodeLenient(&b)) return false;
  Buffer re;
  v.encode(&re);
  *out = take(v.toText(10)) + " as " + hex(re.getData(), re.getLength());
  return true;
}

bool taggedBits(Buffer& b, std::string* out) {
  // Null at the start so that the delete[] below is valid even if a refused read leaves the
  // pointer untouched.
  uint8_t* data = nullptr;
  uint32_t n = 0;
  uint8_t unused = 0;
  // 0x81, context tag 1, stands in place of the usual 03. On success the array belongs to this
  // function. Bits counted as unused come back as zero: F7 with 4 unused is 1111 0111 and gives
  // F0.
  bool ok = b.readTaggedBitString(&data, &n, &unused, 0x81);
  if (ok)
    *out =
        std::to_string(n) + " bytes, " + std::to_string(unused) + " unused [" + hex(data, n) + "]";
  delete[] data;
  return ok;
}

// hex of the ASCII characters of a text
std::string ascii(const std::string& s) {
  return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Builds an OID of the given number of arcs, at least 2. The byte 2A packs the first two, 1 * 40 +
// 2 = 42, and each 05 adds one, so the content is arcs - 1 bytes: 64 arcs give length 3F. The
// single length byte holds up to 127, which limits arcs to 128.
std::string longOid(int arcs) {
  std::string h = "06 " + hex(std::vector<uint8_t>{uint8_t(arcs - 1)}) + " 2A";
  for (int i = 2; i < arcs; ++i) h += " 05";
  return h;
}
}  // namespace

// The long arcs can be checked by hand, seven bits to a byte. 90 80 80 80 80 00 is 16 * 2^35 =
// 549755813888. 88 37 is 8 * 128 + 55 = 1079, which is 2 * 40 + 999 and so gives 2.999; the ten
// bytes after it make 2 * 2^63 + 1 = 18446744073709551617. In the time rows 1704110400 is
// 2024-01-01 12:00:00 UTC.
TEST(Decoders, AnswerTheEdgesOfValidInput) {
  struct Row {
    const char* what;
    Reader read;
    std::string in;
    bool ok;
    std::string answer;  // the value when ok
  } rows[] = {
      // OBJECT IDENTIFIER
      {"empty OID is the one arc 0", oid, "06 00", true, "1 arcs 0"},
      {"64 arcs", oid, longOid(64), true, "64 arcs 1.2.5"},
      {"65 arcs keep 64 and flag the OID", oid, longOid(65), true, "64 arcs flagged 1.2.5"},
      {"100 arcs keep 64 and flag the OID", oid, longOid(100), true, "64 arcs flagged 1.2.5"},
      {"kept: last subidentifier unterminated (would alias 2A 06)", oid, "06 02 2A 86", false, ""},
      {"kept: leading 0x80 group (would alias 06 02 2A 01)", oid, "06 03 2A 80 01", false, ""},
      {"arc beyond 32 bits read whole, not cut", oid, "06 07 2A 90 80 80 80 80 00", true,
       "3 arcs 1.2.549755813888"},
      {"arc beyond 64 bits under 2 read whole", oid, "06 0C 88 37 82 80 80 80 80 80 80 80 80 01", true,
       "3 arcs 2.999.18446744073709551617"},
      // GeneralizedTime: six fraction digits make microseconds
      {"decode: 7 fraction digits", decodedTime, "18 17 " + ascii("20240101120000.1234567Z"), true,
       "1704110400 123456 20240101120000.1234567Z [123456]"},
      {"decode: 10 fraction digits", decodedTime, "18 1A " + ascii("20240101120000.0000005009Z"),
       true, "1704110400 0 20240101120000.0000005009Z [000000]"},
      {"decode: 10 fraction digits beyond a 32-bit number", decodedTime,
       "18 1A " + ascii("20240101120000.9999999999Z"), true,
       "1704110400 999999 20240101120000.9999999999Z [999999]"},
      {"decode: 6 fraction digits", decodedTime, "18 16 " + ascii("20240101120000.123456Z"), true,
       "1704110400 123456 20240101120000.123456Z [123456]"},
      {"kept: a text beyond 26 characters (would be cut)", decodedTime,
       "18 1B " + ascii("20240101120000.12345678901Z"), false, ""},
      {"kept: fraction of other characters", decodedTime, "18 11 " + ascii("20240101120000.5xZ"),
       false, ""},
      // DER times (X.690 11.7, 11.8; RFC 5280 4.1.2.5): Zulu, UTCTime with seconds
      {"UTCTime YYMMDDHHMMSSZ", decodedTime, "17 0D " + ascii("240101120000Z"), true,
       "1704110400 0 240101120000Z []"},
      {"kept: UTCTime without seconds", decodedTime, "17 0B " + ascii("2401011200Z"), false, ""},
      {"kept: UTCTime with an offset", decodedTime, "17 11 " + ascii("240101120000+0100"), false, ""},
      {"kept: UTCTime without seconds, with an offset", decodedTime, "17 0F " + ascii("2401011200-0000"),
       false, ""},
      {"kept: GeneralizedTime without Z (local time)", decodedTime, "18 0E " + ascii("20240101120000"),
       false, ""},
      {"kept: GeneralizedTime with +0000", decodedTime, "18 13 " + ascii("20240101120000+0000"), false, ""},
      {"parse: 7 fraction digits", parsedTime, ascii("20240101120000.1234567Z"), true,
       "1704110400 123456 20240101120000.123456Z [123456]"},
      {"parse: 9 fraction digits, trailing zeros", parsedTime, ascii("20240101120000.500000001Z"),
       true, "1704110400 500000 20240101120000.5Z [5]"},
      // BMPString / UniversalString: bytes short of a whole character are
      // refused, never dropped
      {"kept: BMPString with an odd byte left (would drop it)", bmp, "1E 03 00 41 00", false, ""},
      {"kept: BMPString of one byte", bmp, "1E 01 41", false, ""},
      {"BMPString of two characters", bmp, "1E 04 00 41 00 42", true, "U+0041 U+0042"},
      {"kept: UniversalString with 3 bytes left", universal, "1C 07 00 00 00 41 00 00 00", false, ""},
      {"kept: UniversalString with 1 byte left", universal, "1C 05 00 00 00 41 00", false, ""},
      {"kept: BMPString holding U+0000 (would cut the text)", bmp, "1E 04 00 41 00 00", false, ""},
      // INTEGER
      {"strict: empty content is 0", strictInteger, "02 00", true, "0 as 02 01 00"},
      {"lenient: empty content is 0", lenientInteger, "02 00", true, "0 as 02 01 00"},
      {"strict: non-minimal refused", strictInteger, "02 02 00 7F", false, ""},
      {"lenient: non-minimal kept as read", lenientInteger, "02 03 00 00 80", true,
       "128 as 02 03 00 00 80"},
      // BIT STRING under an implicit tag
      {"empty with 3 unused bits", taggedBits, "81 01 03", true, "0 bytes, 3 unused []"},
      {"empty with 0 unused bits", taggedBits, "81 01 00", true, "0 bytes, 0 unused []"},
      {"empty content", taggedBits, "81 00", true, "0 bytes, 0 unused []"},
      {"unused bits cleared", taggedBits, "81 02 04 F7", true, "1 bytes, 4 unused [F0]"},
      {"kept: 8 unused bits over data (no such bit string)", taggedBits, "81 02 08 FF", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + ": " + r.in);
    Buffer b;
    fill(b, r.in);
    std::string answer;
    // A wrong result ends the whole test here, before an answer that may be unset is compared; the
    // trace above names the row and its input.
    ASSERT_EQ(r.read(b, &answer), r.ok);
    if (r.ok) {
      EXPECT_EQ(answer, r.answer);
    }
  }
}

// subWord and mulWord change their operand as well; a copy of a leniently
// read INTEGER is minimal while assign keeps its form; isPrime takes the
// caller's round count.
TEST(Decoders, BigIntegerCopiesAndWordOperations) {
  BigInteger a(10), r;
  ASSERT_TRUE(r.subWord(a, 3));
  EXPECT_EQ(a.getWord(), 7u);
  EXPECT_EQ(r.getWord(), 7u);
  ASSERT_TRUE(r.mulWord(a, 3));
  EXPECT_EQ(a.getWord(), 21u);
  EXPECT_EQ(r.getWord(), 21u);
  // Result and operand are the same object here, and the word must come off once: 21 - 1 = 20, not
  // 19.
  ASSERT_TRUE(a.subWord(a, 1));
  EXPECT_EQ(a.getWord(), 20u);

  Buffer nm;
  // 128 needs one zero byte before 80 to stay positive; the second one makes the form longer than
  // DER allows and is what the two copies treat differently.
  fill(nm, "02 03 00 00 80");
  BigInteger l;
  ASSERT_TRUE(l.decodeLenient(&nm));
  struct {
    const char* what;
    BigInteger value;
    uint8_t minimal;
    const char* der;
  } copies[] = {
      {"copy constructor", BigInteger(l), 255, "02 02 00 80"},
      {"assign", BigInteger(), 0, "02 03 00 00 80"},
  };
  // assign works on an existing object, so this row starts with an empty value and is filled here,
  // before the loop reads it.
  copies[1].value.assign(l);
  for (auto& c : copies) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.isMinimal(), c.minimal);
    Buffer re;
    c.value.encode(&re);
    EXPECT_EQ(hex(re.getData(), re.getLength()), c.der);
  }

  BigInteger prime, composite;
  prime.fromText("170141183460469231731687303715884105727", 10);  // 2^127 - 1
  composite.fromText("3215031751", 10);  // strong pseudoprime to bases 2, 3, 5 and 7
  // Both answers must hold for every round count in the list: a count of 0 must not let the
  // composite through, and a high one must not turn the prime away.
  for (int checks : {0, 1, 50, 200}) {
    SCOPED_TRACE(checks);
    EXPECT_EQ(prime.isPrime(checks), 1);
    EXPECT_EQ(composite.isPrime(checks), 0);
  }
}
