// LDAP filters: byte vectors both ways, text forms, misfits and the
// nesting limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Buffer.h"
#include "LdapFilter.h"
#include "Hex.h"

namespace {

std::string fromHex(const std::string& h) {
  auto v = orvo::testing::FromHex(h);
  return std::string(v.begin(), v.end());
}
std::string toHex(const std::string& s) {
  return orvo::testing::ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Fills the caller's filter as an equality match, whose choice tag is 0xA3; the tag and the
// assertion have to agree for the encoding to make sense.
void equality(const char* d, const char* v, Filter* f) {
  AttributeValueAssertion a;
  a.setAttributeDesc(d);
  a.setAssertionValue(v);
  f->setTag(0xA3);
  f->setAttributeValueAssertion(a);
}

// Starts from 16 bytes, less than some of the vectors need, so the Buffer has to grow. The size
// worked out beforehand must equal the bytes written, since enclosing headers depend on it.
std::string encoded(const Filter& f) {
  Buffer b(16);
  f.encode(&b);
  EXPECT_EQ(b.getLength(), f.getEncodedSize());
  return toHex(std::string(reinterpret_cast<const char*>(b.getData()), b.getLength()));
}

// Decodes hex whole; "" when it fails.
std::string roundTrip(const std::string& hex, Filter* f) {
  std::string bytes = fromHex(hex);
  Buffer b(16);
  b.setData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  // Bytes left after the filter count as failure too. No filter encodes to nothing, so "" cannot
  // be mistaken for a result.
  if (!f->decode(&b) || !b.atEnd()) return "";
  return encoded(*f);
}

}  // namespace

TEST(LdapFilter, VectorsAndTexts) {
  Filter present;
  present.setTag(0x87);
  present.setPresent("objectclass");
  Filter a, b;
  equality("a", "1", &a);
  equality("b", "2", &b);
  Filter both;
  both.setTag(0xA0);
  both.addOperand(a);
  both.addOperand(b);
  Filter notA;
  notA.setTag(0xA2);
  notA.setNot(a);
  Filter sub;
  SubstringFilter s;
  s.type = "cn";
  Substring i, any, fin;
  i.setInitial("ro");
  any.setAny("ss");
  fin.setFinal("i");
  // The three parts take the tags 0x80, 0x81 and 0x82 in this order. Their sizes 4, 4 and 3 give
  // the inner length 0x0B, and with the type "cn" the whole is 0x11.
  s.substrings = {i, any, fin};
  sub.setTag(0xA4);
  sub.setSubstrings(s);
  Filter ext;
  MatchingRuleAssertion m;
  m.type = "cn";
  m.matchValue = "x";
  // Any true value must go out as FF, the DER form of TRUE: the 1 set here appears as 8401FF at
  // the end of the vector.
  m.dnAttributes = 1;
  ext.setTag(0xA9);
  ext.setExtensibleMatch(m);
  struct Case {
    const Filter* f;
    const char* hex;
    const char* text;
  } cases[] = {
      {&present, "870B6F626A656374636C617373", "( objectclass=* )"},
      {&a, "A3060401610401 31", "( a = 1)"},
      {&both, "A010A3060401610401 31A306040162040132", "( &( ( a = 1) ( b = 2) ))"},
      {&notA, "A208A306040161040131", "( !( a = 1))"},
      {&sub, "A4110402636E300B8002726F8102737382 0169", "( cn = ( ro * ss * i ))"},
      {&ext, "A90A8202636E8301788401FF", ""},
  };
  for (const Case& c : cases) {
    std::string hex;
    // Spaces in the vectors are for reading alone and may fall anywhere, so they go before the
    // comparison with the solid hex of toHex.
    for (const char* p = c.hex; *p; ++p)
      if (*p != ' ') hex += *p;
    SCOPED_TRACE(hex);
    EXPECT_EQ(encoded(*c.f), hex);
    EXPECT_EQ(c.f->toString(), c.text);
    Filter back;
    // Decoding must consume the whole vector and encode back to the same bytes; the text of the
    // decoded copy is then compared as well, and so is the encoding of a clone.
    EXPECT_EQ(roundTrip(hex, &back), hex);
    EXPECT_EQ(back.toString(), c.text);
    EXPECT_EQ(encoded(*c.f->clone()), hex);
  }
  EXPECT_EQ(ext.hasExtensibleMatch(), 255);
  AttributeValueAssertion bin;
  bin.setAttributeDescBinary("userCertificate");
  EXPECT_EQ(bin.getAttributeDesc(), "userCertificate;binary");
  EXPECT_EQ(bin.isBinary(), 255);
}

TEST(LdapFilter, MisfitsAndDeepNestingFail) {
  // Each entry aims at one defect. In A203AA0100 the outer tag and length are right, so the
  // refusal has to come from the nested AA. In 8784FFFFFFFF61 a 32-bit sum of position and length
  // would wrap round.
  const char* bad[] = {
      "AA00",                  // tag outside the table
      "A203AA0100",            // nested tag outside the table
      "A3060401610402 31",     // value longer than its element
      "A3070401610401 3100",   // assertion with a byte left over
      "A00AA306040161040131",  // set longer than the data
      "8784FFFFFFFF61",        // huge length
      "A080",                  // indefinite length
      "A4080402636E30028300",  // substring item with a foreign tag
  };
  for (const char* h : bad) {
    std::string hex;
    for (const char* p = h; *p; ++p)
      if (*p != ' ') hex += *p;
    SCOPED_TRACE(hex);
    Filter f;
    EXPECT_EQ(roundTrip(hex, &f), "");
  }
  // 32 levels decode; 33 and 10,000 do not (no deep recursion).
  auto nested = [](int depth) {
    const std::string leaf = fromHex("870161");
    // Headers are made from the inside out, because each length counts everything within it.
    // Keeping just the running size avoids copying the growing filter at every level.
    std::vector<std::string> heads;  // outermost last
    size_t n = leaf.size();
    // The leaf is itself one level, so depth 32 takes 31 NOT headers around it.
    for (int i = 1; i < depth; ++i) {
      std::string head = "\xA2";
      // Picks the shortest length form. At depth 10,000 the filter comes to 39,830 bytes, so two
      // length octets are enough.
      if (n < 0x80)
        head += static_cast<char>(n);
      else if (n < 0x100)
        head += "\x81" + std::string(1, static_cast<char>(n));
      else
        head += "\x82" + std::string(1, static_cast<char>(n >> 8)) + static_cast<char>(n & 0xFF);
      n += head.size();
      heads.push_back(head);
    }
    std::string out;
    for (auto it = heads.rbegin(); it != heads.rend(); ++it) out += *it;
    return out + leaf;
  };
  for (int depth : {32, 33, 10000}) {
    std::string bytes = nested(depth);
    Buffer b(16);
    b.setData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    Filter f;
    EXPECT_EQ(f.decode(&b), depth <= Filter::kMaxDepth ? 255 : 0) << depth;
  }
}
