// Value classes: identifiers, parameters, lists, big integers, times,
// character sets, DigestInfo and BitString, random generators.
#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "DigestInfo.h"
#include "ObjectIdentifier.h"
#include "PointerArray.h"
#include "RandomGenerator.h"
#include "TestUtil.h"
#include "TimeValue.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <memory>
#include <string>
#include <vector>

using testutil::Bytes;
using testutil::content;
using testutil::fill;
using testutil::hex;
using testutil::unhex;

namespace {
// Takes over a string made with new[], copies it and frees it. A null pointer comes back as
// "(null)", so a conversion that failed shows up as a text mismatch instead of a crash. Hand it
// only texts the caller owns, such as those from toString, toText or localTimeText. Pointers the
// object keeps, such as those from getTextRef, are compared in place with EXPECT_STREQ, because
// freeing them here would damage the object.
std::string takeText(char* s) {
  std::string r = s ? s : "(null)";
  delete[] s;
  return r;
}

// Encodes an identifier with the parameters and decodes it into back.
bool throughEncoding(const char* oid, const AlgorithmParameter* parameters,
                     AlgorithmIdentifier& back) {
  // The same Buffer serves for writing and reading, with no rewind in between: the decode starts
  // at the first byte that encode appended. The result is that of the decode alone, and after a
  // failure the reason can be asked of back with getDecodeError.
  AlgorithmIdentifier id(oid);
  id.setParameters(parameters);
  Buffer b;
  id.encode(&b);
  return back.decode(&b);
}
}  // namespace

TEST(ObjectIdentifierTest, TextAndLimits) {
  ObjectIdentifier o("1.2.840.113549.1.1.11");
  EXPECT_EQ(o.getArcCount(), 7);
  EXPECT_EQ(takeText(o.toString()), "1.2.840.113549.1.1.11");
  // The yes or no answers declared as numbers are 255 and 0 in this library, so the tests compare
  // with the exact value. A text counts as its own prefix, as the next line checks, and the match
  // goes by arcs: 1.2.840.10045 differs from 1.2.840.113549 in the fourth one.
  EXPECT_EQ(o.hasPrefixText("1.2.840.113549"), 255);
  EXPECT_EQ(ObjectIdentifier("1.2.840.113549").hasPrefixText("1.2.840.113549"), 255);
  EXPECT_EQ(ObjectIdentifier("1.2.840.10045").hasPrefixText("1.2.840.113549"), 0);
  // An index past the last arc answers 0 instead of reading outside the table. As 0 is also a
  // legal arc value, a caller has to check getArcCount to tell the two apart.
  EXPECT_EQ(o.getArc(64), 0u);
  EXPECT_EQ(takeText(ObjectIdentifier().toString()), "0.0.0.0.0.0.0.0");
  // The text starts with one arc and the loop adds 64 more, which makes 65, one past the limit of
  // 64. The identifier is then in error and equals nothing, neither the short "1.1" nor the very
  // text it was made from.
  std::string t65 = "1";
  for (int i = 1; i < 65; ++i) t65 += ".1";
  ObjectIdentifier big(t65.c_str());
  EXPECT_TRUE(big.hasError());
  EXPECT_EQ(big.equalsText("1.1"), 0);
  EXPECT_EQ(big.equalsText(t65.c_str()), 0);
  ObjectIdentifier c;
  // A count past the limit is refused, yet the object does not keep its old count: it stands at 64
  // with the error flag raised. A caller who ignores the false result can still find out through
  // hasError.
  EXPECT_FALSE(c.setArcCount(65));
  EXPECT_EQ(c.getArcCount(), 64);
  EXPECT_TRUE(c.hasError());
}

// equalsText answers as reading the text into an identifier and comparing
// would, for plain dotted texts and for every other form the reader takes.
TEST(ObjectIdentifierTest, EqualsTextAgreesWithTheTextRead) {
  std::string a64 = "1";
  for (int i = 1; i < 64; ++i) a64 += ".1";
  const std::string a65 = a64 + ".1";
  const std::vector<std::string> texts = {
      "2.5.4.3", "2.5.4.03", "2.5.4.3.", "2.5..4.3", ".2.5.4.3", " 2.5.4.3", "2.5.4.+3", "2.5.4.3x", "2.5.4",
      "2.5.4.3.0", "2.5.4.0", "2.5.4.00", "0", "", "1.2.840.113549.1.1.11", "2.5.4.9999999999999999999",
      "2.5.4.18446744073709551615", "2.5.4.18446744073709551616", "2.5.4.00000000000000000000003", "2.5.4.-3",
      a64, a65};
  std::vector<ObjectIdentifier> oids;
  for (const std::string& t : texts) oids.emplace_back(t.c_str());
  ObjectIdentifier decoded;
  // This identifier comes from DER content and not from a text, so the comparison also covers one
  // that never had a written form. The first byte joins two arcs: 0x55 is 85, which is 2 * 40 + 5,
  // hence 2.5, and the bytes 4 and 3 complete 2.5.4.3.
  const uint8_t cn[] = {0x55, 0x04, 0x03};
  ASSERT_TRUE(decoded.setContent(cn, sizeof cn));
  oids.push_back(decoded);
  for (const ObjectIdentifier& o : oids) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(takeText(o.toString()) + " against \"" + t + "\"");
      ObjectIdentifier read;
      const bool readable = read.setText(t.c_str());
      // The expected answer is worked out the long way, by reading the text into an identifier and
      // comparing the two. A text the reader refuses must give 0 even against the identifier that
      // was constructed from that same text, because an identifier in error equals nothing.
      EXPECT_EQ(o.equalsText(t.c_str()), readable && o.equals(read) ? 255 : 0);
    }
  }
}

// An arc of any size is read whole (X.690 §8.19 sets no bound): cut to 32
// or 64 bits it would read as another identifier (2.5.4.4294967299 as
// commonName, 2.5.4.3). Text, DER and back agree with OpenSSL's encoder.
TEST(ObjectIdentifierTest, ArcsOfAnySizeAreExactAndAliasNothing) {
  const ObjectIdentifier cn("2.5.4.3");
  EXPECT_EQ(cn.equalsText("2.5.4.4294967295"), 0);
  EXPECT_EQ(ObjectIdentifier("2.5.4.4294967295").equalsText("2.5.4.4294967295"), 255);
  // Most of these arcs sit just above a power of two, so that a cut would land on a small number.
  // 4294967299 is 2^32 + 3 and 18446744073709551619 is 2^64 + 3, and both would shrink to 3. In
  // 2.18446744073709551696 the large arc is the second one, which DER joins with the first as 80
  // plus the arc, so that sum must be exact too. 1.39 is the largest second arc allowed under 1.
  for (const char* text : {"2.5.4.4294967299", "2.5.4.18446744073709551619", "2.5.4.99999999999999999999999",
                           "2.999.18446744073709551617.0.1", "2.18446744073709551696",
                           "2.25.329800735698586629295641978511506172918", "1.39.4294967296"}) {
    SCOPED_TRACE(text);
    ObjectIdentifier o;
    EXPECT_TRUE(o.setText(text));
    EXPECT_FALSE(o.hasError());
    EXPECT_EQ(takeText(o.toString()), text);
    EXPECT_EQ(o.equalsText(text), 255);
    EXPECT_EQ(o.equals(&cn), 0);
    EXPECT_EQ(o.equalsText("2.5.4.3"), 0);
    EXPECT_EQ(cn.equalsText(text), 0);
    // The DER content is OpenSSL's, and reads back to the same OID.
    ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
    // The second argument 1 makes OpenSSL accept only the dotted form and not a name. The object
    // belongs to the test, while OBJ_get0_data points inside it, so the bytes are copied into want
    // before the object is freed.
    ASSERT_NE(obj, nullptr);
    const std::string want(reinterpret_cast<const char*>(OBJ_get0_data(obj)), OBJ_length(obj));
    ASN1_OBJECT_free(obj);
    EXPECT_EQ(o.contentBytes(), want);
    Buffer b;
    b.writeObjectIdentifier(&o);
    ObjectIdentifier back;
    ASSERT_TRUE(b.readObjectIdentifier(&back));
    EXPECT_EQ(back.equals(&o), 255);
    // The prefix test must not cut arcs either. If 4294967299 were reduced to 3, then
    // 2.5.4.4294967299 would pass as a prefix of 2.5.4.3.1.
    EXPECT_EQ(ObjectIdentifier("2.5.4.3.1").hasPrefixText(text), 0);
  }
  // Refused rather than read as another arc: a sign, or an arc past
  // kMaxArcOctets (in text and in DER).
  const std::string huge = "2.5.4." + std::string(400, '9');
  // The negative arc is picked for what wrapping would make of it: -4294967293 plus 2^32 is 3, so
  // a reader that took the sign and cut to 32 bits would see 2.5.4.3. The other text has an arc of
  // 400 digits.
  for (const char* text : {"2.5.4.-4294967293", huge.c_str()}) {
    SCOPED_TRACE(text);
    ObjectIdentifier o;
    EXPECT_FALSE(o.setText(text));
    EXPECT_TRUE(o.hasError());
    // Equality with itself is 0 as well. Two identifiers that could not be read therefore do not
    // match each other merely because both failed.
    EXPECT_EQ(o.equals(&o), 0);
    EXPECT_EQ(o.equalsText("2.5.4.3"), 0);
    EXPECT_EQ(cn.equalsText(text), 0);
    EXPECT_EQ(ObjectIdentifier("2.5.4.3.1").hasPrefixText(text), 0);
  }
  std::string der = "\x55\x04";
  // Each DER octet of an arc carries seven bits, so the limit of kMaxArcOctets * 8 bits is turned
  // into a count of such octets and then passed. With a limit of 7 octets, for example, that would
  // be 56 / 7 + 2 = 10 continuation octets and the final 7F, 77 bits against 56. Computing it from
  // the constant keeps the test valid if the limit changes.
  der += std::string(ObjectIdentifier::kMaxArcOctets * 8 / 7 + 2, '\xFF') + '\x7F';
  ObjectIdentifier tooBig;
  // setContent answers true here although the arc is too large; the refusal shows only in
  // hasError. Code that takes an identifier from DER has to look at both.
  ASSERT_TRUE(tooBig.setContent(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  EXPECT_TRUE(tooBig.hasError());
  EXPECT_EQ(tooBig.equals(&tooBig), 0);
}

TEST(AlgorithmIdentifierTest, EncodingsAndParameters) {
  {
    AlgorithmIdentifier a("1.2.840.113549.1.1.11");
    Buffer b;
    a.encode(&b);
    EXPECT_EQ(hex(content(b)), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
    EXPECT_EQ(a.getEncodedSize(&b), 15u);
    // Clearing the flag leaves the NULL out completely, so the inner length falls from 0D to 0B,
    // the two bytes of 05 00. The two encodings are different bytes for the same algorithm, which
    // matters wherever they are hashed or compared.
    a.setParametersFlag(0);
    Buffer c;
    a.encode(&c);
    EXPECT_EQ(hex(content(c)), "30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B");
    AlgorithmIdentifier d;
    ASSERT_TRUE(d.decode(&c));
    EXPECT_EQ(d.getParametersFlag(), 0);
    AlgorithmIdentifier e;
    ASSERT_TRUE(e.decode(&b));
    // A NULL that was present gives flag 255 and no parameter object. The flag is thus the only
    // way to tell a NULL from parameters that were left out, since getParametersRef has no object
    // to offer for a NULL.
    EXPECT_EQ(e.getParametersFlag(), 255);
    EXPECT_EQ(e.getParametersRef(), nullptr);
    EXPECT_EQ(e.isAlgorithm("1.2.840.113549.1.1.11"), 255);
  }
  using E = AlgorithmIdentifierError;
  struct {
    const char* in;
    E error;
    const char* oid;
  } cases[] = {
      // an EC key's curve: refused, and said so
      {"30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07", E::kUnsupportedParameters,
       "1.2.840.10045.2.1"},
      {"30 0E 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 00", E::kMalformed,
       nullptr},  // stray byte inside
      {"30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00", E::kNone, "1.2.840.113549.1.1.11"},
      {"30 0F 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 05 00", E::kMalformed,
       nullptr},  // trailing element
      {"30 0B 06 05 2B 0E 03 02 07 04 02 00 01", E::kNone,
       "1.3.14.3.2.7"},  // des-cbc, the IV as a bare OCTET STRING
      {"30 0B 06 05 2B 0E 03 02 07 02 02 00 01", E::kBadParameters,
       "1.3.14.3.2.7"},  // des-cbc, an INTEGER for the IV
      {"30 04 06 02 2A 86", E::kBadAlgorithmOid, nullptr},
      {"31 03 06 01 2A", E::kMalformed, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer b;
    fill(b, c.in);
    AlgorithmIdentifier a;
    // The return value and getDecodeError have to agree: true goes with kNone and false with the
    // reason. The rows that name an algorithm include failures in the parameters, where the
    // identifier has been read already and stays available for a message. A null oid means that
    // the algorithm is not checked for that row.
    EXPECT_EQ(a.decode(&b), c.error == E::kNone);
    EXPECT_EQ(a.getDecodeError(), c.error)
        << AlgorithmIdentifier::decodeErrorText(a.getDecodeError());
    if (c.oid) {
      EXPECT_EQ(takeText(a.getAlgorithm()), c.oid);
    }
  }
  EXPECT_STREQ(AlgorithmIdentifier::decodeErrorText(E::kUnsupportedParameters),
               "parameters of an algorithm this library does not support");
}

// The IV of desCBC and des-ede3-cbc comes as a bare OCTET STRING from openssl
// and every RFC 3370 peer, and as SEQUENCE { OCTET STRING } from this
// library's earlier writers: both read, and each is written back as read.
TEST(AlgorithmParameterTest, DesIvInBothFormsRoundTripsByteForByte) {
  struct Case {
    const char* oid;
    const char* in;  // the whole AlgorithmIdentifier
    const char* iv;  // nullptr: refused
  } cases[] = {
      {"1.2.840.113549.3.7", "30 14 06 08 2A 86 48 86 F7 0D 03 07 04 08 01 23 45 67 89 AB CD EF",
       "01 23 45 67 89 AB CD EF"},
      {"1.2.840.113549.3.7",
       "30 16 06 08 2A 86 48 86 F7 0D 03 07 30 0A 04 08 01 23 45 67 89 AB CD EF",
       "01 23 45 67 89 AB CD EF"},
      {"1.3.14.3.2.7", "30 11 06 05 2B 0E 03 02 07 04 08 FE DC BA 98 76 54 32 10",
       "FE DC BA 98 76 54 32 10"},
      {"1.3.14.3.2.7", "30 13 06 05 2B 0E 03 02 07 30 0A 04 08 FE DC BA 98 76 54 32 10",
       "FE DC BA 98 76 54 32 10"},
      {"1.3.14.3.2.7", "30 09 06 05 2B 0E 03 02 07 04 00", ""},  // empty, as written
      {"1.3.14.3.2.7", "30 0B 06 05 2B 0E 03 02 07 30 02 04 00", ""},
      // refused: a BER segmented IV, a string past its identifier, an
      // element after the IV inside the SEQUENCE, a SET for the SEQUENCE
      {"1.2.840.113549.3.7", "30 12 06 08 2A 86 48 86 F7 0D 03 07 24 06 04 01 01 04 01 02",
       nullptr},
      {"1.2.840.113549.3.7", "30 0E 06 08 2A 86 48 86 F7 0D 03 07 04 08 01 23 45 67 89 AB CD EF",
       nullptr},
      {"1.2.840.113549.3.7", "30 12 06 08 2A 86 48 86 F7 0D 03 07 30 06 04 02 01 02 05 00",
       nullptr},
      {"1.2.840.113549.3.7", "30 10 06 08 2A 86 48 86 F7 0D 03 07 31 04 04 02 01 02", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer b;
    fill(b, c.in);
    AlgorithmIdentifier id;
    // A null iv marks a row that must be refused, while "" marks an empty IV that is accepted. In
    // the row starting 30 0E, the string claims eight bytes and the buffer does hold them, but the
    // SEQUENCE ends after two. The reader must respect the end of the enclosing element and not
    // just the end of the data.
    ASSERT_EQ(id.decode(&b), c.iv != nullptr)
        << AlgorithmIdentifier::decodeErrorText(id.getDecodeError());
    if (!c.iv) continue;
    EXPECT_EQ(id.isAlgorithm(c.oid), 255);
    auto* des = dynamic_cast<const DESParameter*>(id.getParametersRef());
    ASSERT_NE(des, nullptr);
    // getIv hands out a new[] copy that the caller frees, hence the array form of unique_ptr. The
    // DESParameter itself still belongs to id, so it must not be deleted and is valid only while
    // id lives.
    std::unique_ptr<uint8_t[]> iv(des->getIv());
    EXPECT_EQ(hex(Bytes(iv.get(), iv.get() + des->getIvLength())), c.iv);
    // Written back in the form it came in, by the record and by its clone.
    std::unique_ptr<AlgorithmIdentifier> copy(id.clone());
    // The form read, bare or wrapped, is part of the value and has to survive clone. A clone that
    // lost it would write other bytes than those received, and a signature over the original bytes
    // would no longer match. The computed size must follow the form too, since the wrapper takes
    // two bytes.
    const AlgorithmIdentifier* both[] = {&id, copy.get()};
    for (const AlgorithmIdentifier* which : both) {
      Buffer out;
      which->encode(&out);
      EXPECT_EQ(hex(content(out)), c.in);
      EXPECT_EQ(which->getEncodedSize(&out), out.getLength());
    }
    // A new IV keeps the form.
    std::unique_ptr<AlgorithmParameter> changed(des->clone());
    // setIv gets no length and is given eight bytes. The array from unhex lasts only until the end
    // of this statement, so the setter has to copy it.
    static_cast<DESParameter*>(changed.get())->setIv(unhex("11 11 11 11 11 11 11 11").data());
    Buffer before, after;
    des->encode(&before);
    changed->encode(&after);
    // The first byte tells the form: 04 for the bare OCTET STRING, 30 for the SEQUENCE around it.
    // The sizes can differ here, because some rows start with an empty IV and the new one has
    // eight bytes.
    EXPECT_EQ(content(after).at(0), content(before).at(0));
    EXPECT_EQ(changed->getEncodedSize(&after), after.getLength());
  }
}

TEST(AlgorithmParameterTest, DerForms) {
  Buffer b;
  DESParameter des;
  des.setIv(unhex("00 01 02 03 04 05 06 07").data());
  // A DESParameter built by hand, with no form read before, writes the wrapped one: 30 0A around
  // 04 08 and the eight bytes.
  des.encode(&b);
  EXPECT_EQ(hex(content(b)), "30 0A 04 08 00 01 02 03 04 05 06 07");
  EXPECT_EQ(des.getEncodedSize(&b), b.getLength());
  DESParameter des2;
  ASSERT_TRUE(des2.decode(&b));
  EXPECT_EQ(des2.getIvLength(), 8u);

  Buffer p;
  PBEParameter pbe;
  pbe.setSalt(unhex("11 22 33 44 55 66 77 88").data());
  pbe.setIterationCount(2048);
  pbe.encode(&p);
  // The outer length adds up as 10 bytes for the salt element and 4 for the INTEGER, 14 or 0E. The
  // count 2048 is 0x0800 and needs two bytes. The RSA parameter further down has no SEQUENCE at
  // all: 1024 is written as a bare INTEGER, 02 02 04 00.
  EXPECT_EQ(hex(content(p)), "30 0E 04 08 11 22 33 44 55 66 77 88 02 02 08 00");
  EXPECT_EQ(pbe.getEncodedSize(&p), p.getLength());

  Buffer r;
  RSAParameter rsa;
  rsa.setKeySize(1024);
  rsa.encode(&r);
  EXPECT_EQ(hex(content(r)), "02 02 04 00");

  // AlgorithmIdentifier chooses the parameter class from the OID
  AlgorithmIdentifier back;
  ASSERT_TRUE(throughEncoding("1.2.840.113549.1.12.1.3", &pbe, back));
  auto* got = dynamic_cast<const PBEParameter*>(back.getParametersRef());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getIterationCount(), 2048u);

  PBMParameter pbm;
  pbm.setSalt(unhex("01 02 03 04").data(), 4);
  pbm.setOwf("1.3.14.3.2.26");
  pbm.setMac("1.3.6.1.5.5.8.1.2");
  pbm.setIterationCount(500);
  AlgorithmIdentifier pback;
  ASSERT_TRUE(throughEncoding("1.2.840.113533.7.66.13", &pbm, pback));
  // getParameters gives a copy that the caller owns, unlike getParametersRef. Clearing the
  // parameters of pback straight afterwards proves it: the checks below would read freed memory if
  // the object were shared.
  std::unique_ptr<AlgorithmParameter> cl(pback.getParameters());
  pback.setParameters(nullptr);
  auto* pc = dynamic_cast<PBMParameter*>(cl.get());
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->getIterationCount(), 500u);
  EXPECT_EQ(pc->getSaltLength(), 4u);
  std::unique_ptr<AlgorithmIdentifier> owf(pc->getOwf());
  EXPECT_EQ(owf->isAlgorithm("1.3.14.3.2.26"), 255);

  // a chain of PBM identifiers nested beyond the bound fails cleanly
  Buffer chain;
  AlgorithmIdentifier leaf("1.3.14.3.2.26");
  std::unique_ptr<AlgorithmIdentifier> cur(leaf.clone());
  // Each turn wraps the identifier so far as the owf of a new one, giving twenty levels around the
  // leaf. Only the owf side nests. If the mac did too, the encoding would double at every turn, up
  // to 2^20 leaves. p2 dies at the end of the turn and reset deletes the previous identifier, so
  // setOwf and setParameters must have taken copies.
  for (int i = 0; i < 20; ++i) {
    PBMParameter p2;
    p2.setSalt(unhex("01").data(), 1);
    p2.setOwf(cur.get());
    p2.setMac(&leaf);
    auto* next = new AlgorithmIdentifier("1.2.840.113533.7.66.13");
    next->setParameters(&p2);
    cur.reset(next);
  }
  cur->encode(&chain);
  AlgorithmIdentifier deep;
  // Encoding such a chain works; the bound is applied when reading. It has an error of its own, so
  // that nesting is not mistaken for malformed data. The same object then reads another input,
  // which shows that neither the depth nor the error is carried over from the failed call.
  EXPECT_FALSE(deep.decode(&chain));
  EXPECT_EQ(deep.getDecodeError(), AlgorithmIdentifierError::kTooDeep);
  Buffer shallow;
  fill(shallow, "30 0B 06 05 2B 0E 03 02 07 02 02 00 01");  // an INTEGER for the IV
  EXPECT_FALSE(deep.decode(&shallow));                      // the next decode starts afresh
  EXPECT_EQ(deep.getDecodeError(), AlgorithmIdentifierError::kBadParameters);
}

TEST(PointerArrayTest, Operations) {
  int a = 1, b2 = 2, c = 3;
  PointerArray p;
  EXPECT_EQ(p.get(0), nullptr);
  p.append(&a);
  EXPECT_EQ(p.getCapacity(), 1);
  p.append(&b2);
  EXPECT_EQ(p.getCapacity(), 2);
  p.append(&c);
  EXPECT_EQ(p.getCapacity(), 4);  // tables of 1, 2, then 4 slots
  // Positions below zero or at the count and beyond give null, even when the table has a free slot
  // there: the capacity is 4 at this point and the count is 3.
  EXPECT_EQ(p.get(-1), nullptr);
  EXPECT_EQ(p.get(3), nullptr);
  // Removal closes the gap, so later entries move down by one and any index kept from before is
  // off. The array holds addresses of local ints here, so it must not delete what it lets go of.
  EXPECT_EQ(p.removeAt(0), 1);
  EXPECT_EQ(p.get(0), &b2);
  EXPECT_EQ(p.get(1), &c);
  EXPECT_EQ(p.getCount(), 2);
  p.append(&a);
  // clearAt differs from removeAt: it leaves a null in place and shifts nothing. The array goes
  // from b2, c, a to b2, null, a. compact then drops the null, keeps the order of the rest and
  // trims the table from 4 slots to the 2 in use.
  p.clearAt(1);
  p.compact();
  EXPECT_EQ(p.getCount(), 2);
  EXPECT_EQ(p.getCapacity(), 2);
  EXPECT_EQ(p.get(1), &a);
  PointerArray big(1024);
  big.append(&a);
  big.append(&b2);
  EXPECT_EQ(big.getCapacity(), 1024);
}

TEST(ListsTest, EncodeDecodeClone) {
  DigestAlgorithmIdentifiers d;
  AlgorithmIdentifier sha256("2.16.840.1.101.3.4.2.1"), sha1("1.3.14.3.2.26");
  d.add(&sha256);
  d.add(&sha1);
  Buffer b;
  d.encode(&b);
  EXPECT_EQ(b.getData()[0], 0x31);
  EXPECT_EQ(d.getEncodedSize(&b), b.getLength());
  Buffer s1, s2;
  sha256.encode(&s1);
  // The offset 2 skips the tag and a single length byte, which is enough because the content is
  // shorter than 128 bytes. Sorted as DER asks for a SET OF, the shorter SHA-1 entry would come
  // first, its length byte being lower. Finding SHA-256 at the front shows that the order of the
  // add calls was kept.
  EXPECT_EQ(std::memcmp(b.getData() + 2, s1.getData(), s1.getLength()),
            0);  // list order, not sorted
  DigestAlgorithmIdentifiers back;
  ASSERT_TRUE(back.decode(&b));
  EXPECT_EQ(back.getCount(), 2);
  {
    std::unique_ptr<DigestAlgorithmIdentifiers> c(back.clone());
    EXPECT_EQ(c->getCount(), 2);
  }
  // The clone was destroyed at the end of the block above, so a clone that shared its entries with
  // back would have left this one dangling.
  EXPECT_EQ(back.getRef(1)->isAlgorithm("1.3.14.3.2.26"), 255);

  struct {
    const char* in;
    bool seq;
    bool ok;
    int count;
  } cases[] = {
      {"30 00", true, true, 0},
      {"31 80 00 00", false, true, 0},
      {"31 80 30 07 06 05 2B 0E 03 02 1A 00 00", false, true, 1},
      {"31 80 30 07 06 05 2B 0E 03 02 1A", false, false, 1},       // no end-of-contents
      {"30 80 00 00", true, false, 0},                             // SEQUENCE OF is definite only
      {"30 0A 30 07 06 05 2B 0E 03 02 1A 05", true, false, 1},     // item ends inside the list end
      {"30 0B 30 07 06 05 2B 0E 03 02 1A 00 00", true, false, 1},  // zero bytes inside the list
  };
  for (auto& c : cases) {
    Buffer x;
    fill(x, c.in);
    // The flag chooses the class, and with it the rules for the length. The SET reader accepts the
    // indefinite form 31 80 and stops at 00 00, while the SEQUENCE reader refuses 30 80. In the
    // row without end-of-contents the decode fails yet the count is 1: entries read before the
    // error stay in the list, so a caller has to go by the return value and not by the count.
    if (c.seq) {
      AlgorithmIdentifierList l;
      EXPECT_EQ(l.decode(&x), c.ok) << c.in;
    } else {
      DigestAlgorithmIdentifiers l;
      EXPECT_EQ(l.decode(&x), c.ok) << c.in;
      EXPECT_EQ(l.getCount(), c.count) << c.in;
    }
  }
}

TEST(BigIntegerTest, DerForms) {
  struct {
    const char* dec;
    const char* der;
  } cases[] = {
      {"0", "02 01 00"},         {"127", "02 01 7F"},
      {"128", "02 02 00 80"},    {"-128", "02 01 80"},
      {"-129", "02 02 FF 7F"},   {"18446744073709551616", "02 09 01 00 00 00 00 00 00 00 00"},
      {"-1", "02 01 FF"},        {"-256", "02 02 FF 00"},
      {"-32768", "02 02 80 00"}, {"-32769", "02 03 FF 7F FF"}};
  // The rows stand where the two's complement length changes. 128 needs a leading 00, or its top
  // bit would make it negative, while -128 fits in the single byte 80 and -129 needs FF 7F.
  // 18446744073709551616 is 2^64, one past a machine word, and takes nine bytes.
  for (auto& c : cases) {
    BigInteger x;
    ASSERT_GT(x.fromText(c.dec, 10), 0);
    Buffer b;
    x.encode(&b);
    EXPECT_EQ(hex(content(b)), c.der) << c.dec;
    EXPECT_EQ(x.getEncodedSize(&b), b.getLength());
    BigInteger y;
    ASSERT_TRUE(y.decode(&b)) << c.dec;
    EXPECT_EQ(takeText(y.toText(10)), c.dec);
  }
  struct {
    const char* der;
    bool strict;
    bool lenient;
  } dec[] = {{"02 02 00 7F", false, true}, {"02 02 FF 80", false, true},
             {"02 02 00 80", true, true},  {"02 02 FF 7F", true, true},
             {"02 00", true, true},        {"04 01 00", false, false}};
  for (auto& c : dec) {
    // Two buffers are filled because a decode moves the read position, and the second reader has
    // to start from the same first byte. The readers part only where the first byte repeats the
    // sign of the next one: 00 before 7F, or FF before 80.
    Buffer b1, b2;
    fill(b1, c.der);
    fill(b2, c.der);
    BigInteger s, l;
    EXPECT_EQ(s.decode(&b1), c.strict) << c.der;
    EXPECT_EQ(l.decodeLenient(&b2), c.lenient) << c.der;
  }
  Buffer nm;
  fill(nm, "02 03 00 00 80");
  BigInteger l;
  ASSERT_TRUE(l.decodeLenient(&nm));
  // Of the two zeros one is needed, since 80 alone would be negative, so a single byte is
  // redundant. The number remembers it and writes it back, so that a value read leniently gives
  // the same bytes when it is encoded again.
  EXPECT_EQ(l.isMinimal(), 0);
  EXPECT_EQ(l.getRedundantBytes(), 1);
  Buffer re;
  l.encode(&re);
  EXPECT_EQ(hex(content(re)), "02 03 00 00 80");
}

TEST(BigIntegerTest, TextArithmeticAndWords) {
  BigInteger x(255);
  EXPECT_EQ(takeText(x.toText(16)), "FF");
  EXPECT_EQ(x.toText(8), nullptr);
  BigInteger m5;
  m5.fromText("-5", 10);
  EXPECT_EQ(takeText(m5.toText(10)), "-5");
  uint8_t* bytes = nullptr;
  uint32_t n = 0;
  // toBytes allocates the array and the caller frees it with delete[]. The value 1 comes out as
  // eight bytes with leading zeros, so the length is not the shortest one and has to be taken from
  // n.
  BigInteger(1).toBytes(&bytes, &n);
  EXPECT_EQ(hex(bytes, n), "00 00 00 00 00 00 00 01");
  delete[] bytes;
  BigInteger r;
  // The inverses can be checked by hand: 3 * 4 = 12, which is 1 modulo 11, and 10 * 12 = 120,
  // which is 7 * 17 + 1. The object the method is called on receives the result, and the same
  // object may be used again for the next call.
  ASSERT_TRUE(r.modInverse(BigInteger(3), BigInteger(11)));
  EXPECT_EQ(r.getWord(), 4u);
  ASSERT_TRUE(r.modInverse(BigInteger(10), BigInteger(17)));
  EXPECT_EQ(r.getWord(), 12u);
  EXPECT_FALSE(r.modInverse(BigInteger(6), BigInteger(9)));  // gcd 3: no inverse
  BigInteger a(10), q;
  BigInteger rem;
  EXPECT_FALSE(q.divide(a, BigInteger(0ul), rem));
  // The quotient goes into q and the remainder into the last argument: 10 = 3 * 3 + 1. A divisor
  // of zero is reported by the false result, so the return value has to be checked before either
  // number is used.
  EXPECT_TRUE(q.divide(a, BigInteger(3), rem));
  EXPECT_EQ(q.getWord(), 3u);
  EXPECT_EQ(rem.getWord(), 1u);
  EXPECT_TRUE(BigInteger(0ul).isZero());
  EXPECT_FALSE(BigInteger(5).notEqualsWord(5));
  // The sign takes part in the comparison: -5 is not equal to the word 5, although the magnitudes
  // are the same.
  EXPECT_TRUE(m5.notEqualsWord(5));
  BigInteger p;
  p.fromText("170141183460469231731687303715884105727", 10);  // 2^127 - 1
  EXPECT_EQ(p.isPrime(50), 1);

  // A predictable source that counts up from 00, eight bytes at a time. The array is made with
  // new[] and given to the caller, as the nextBytes of the base class requires of an override.
  struct Counting : SystemRandomGenerator {
    uint8_t next = 0;
    uint8_t* nextBytes() override {
      auto* b = new uint8_t[8];
      for (int i = 0; i < 8; ++i) b[i] = next++;
      return b;
    }
  } gen;
  BigInteger ro;
  // 64 is a count of bytes, hence the 512 bits below. The first 64 bytes of the source are 00 to
  // 3F, and none has either of its two highest bits set, so bits 511 and 510 can only be set
  // because randomOdd forces them. With both set, a number is at least 3/4 of 2^512, and the
  // product of two such numbers keeps the full 1024 bits, as 3/4 * 3/4 = 9/16 is above one half.
  ASSERT_TRUE(ro.randomOdd(64, &gen));
  EXPECT_EQ(BN_num_bits(ro.bignum()), 512);
  EXPECT_EQ(ro.isOdd(), 255);
  EXPECT_TRUE(ro.isTopBitSet());
  EXPECT_TRUE(BN_is_bit_set(ro.bignum(), 510));
}

TEST(RandomGeneratorTest, SystemAndBase) {
  SystemRandomGenerator g;
  uint8_t a[13] = {}, b[13] = {};
  // Thirteen is not a multiple of the eight bytes that nextBytes delivers, so the last block is
  // used only in part.
  ASSERT_TRUE(g.fill(a, 13));
  ASSERT_TRUE(g.fill(b, 13));
  EXPECT_NE(std::memcmp(a, b, 13), 0);
  std::unique_ptr<uint8_t[]> nb(g.nextBytes());
  EXPECT_NE(nb, nullptr);
  // The base class has no source of its own. It reports so with null, 0 and false, so a caller
  // that ignores the result of fill would go on with a buffer that holds no random bytes.
  RandomGenerator base;
  EXPECT_EQ(base.nextBytes(), nullptr);
  EXPECT_EQ(base.nextInt(), 0);
  EXPECT_FALSE(base.fill(a, 4));
  struct Counter : SystemRandomGenerator {
    int calls = 0;
    uint8_t* nextBytes() override {
      ++calls;
      return new uint8_t[8]();
    }
  };
  // The expected calls are the length divided by eight and rounded up: 13 bytes need two blocks, 5
  // need one, and 0 must not draw at all.
  for (auto [n, calls] : {std::pair{0, 0}, {5, 1}, {8, 1}, {13, 2}}) {
    Counter c;
    uint8_t buf[16];
    c.fill(buf, n);
    EXPECT_EQ(c.calls, calls) << n;
  }
}

TEST(TimeValueTest, ParsingAndRanges) {
  TimeValue t;
  // The two-digit year turns between 49 and 50: 49 is read as 2049 and 50 as 1950, which is before
  // 1970 and gives negative seconds.
  ASSERT_TRUE(t.parseUtcTime("491231235959Z"));
  EXPECT_EQ(t.getSeconds(), 2524607999);
  ASSERT_TRUE(t.parseUtcTime("500101000000Z"));
  EXPECT_EQ(t.getSeconds(), -631152000);
  // This parser takes more than decode does: here the seconds are missing and there is an offset.
  // Noon at +0100 is 11:00 GMT, and the kept text is the one passed in, not a normalized one. A
  // fraction is tidied, though: .120 is kept as 12.
  ASSERT_TRUE(t.parseUtcTime("0401011200+0100"));
  EXPECT_EQ(t.getSeconds(), 1072954800);
  EXPECT_STREQ(t.getTextRef(), "0401011200+0100");
  ASSERT_TRUE(t.parseGeneralizedTime("20240101120000.120Z"));
  EXPECT_EQ(t.getMicroseconds(), 120000);
  EXPECT_STREQ(t.getFraction(), "12");
  EXPECT_STREQ(t.getTextRef(), "20240101120000.12Z");
  const char* bad[] = {"241301120000Z",     "240230120000Z",  "240101250000Z", "2401011200xxZ",
                       "240101120000+2500", "240101120000ZZ", "24010112000Z"};
  for (auto* s : bad) {
    EXPECT_FALSE(t.parseUtcTime(s)) << s;
    // The same object held a valid time before each of these calls, so a failed parse must
    // overwrite it. Otherwise the old instant would pass for the result of the bad text.
    EXPECT_EQ(t.getSeconds(), -1);
  }
  EXPECT_FALSE(t.parseGeneralizedTime("20240101120000.Z"));
  ASSERT_TRUE(t.parseGeneralizedTime("20240229000000Z"));  // leap day

  TimeValue u;
  u.setUtcTime(0);
  EXPECT_STREQ(u.getTextRef(), "700101000000Z");
  u.setGeneralizedTimeMicro(0, 250000);
  EXPECT_STREQ(u.getTextRef(), "19700101000000.25Z");
  // 2050 and later cannot be UTCTime: they are written as GeneralizedTime
  ASSERT_TRUE(u.setUtcTime(2524608000));  // 2050-01-01
  EXPECT_EQ(u.getType(), 24);
  EXPECT_STREQ(u.getTextRef(), "20500101000000Z");
  Buffer b;
  u.encode(&b);
  TimeValue back;
  ASSERT_TRUE(back.decode(&b));
  EXPECT_EQ(back.getSeconds(), 2524608000);
  u.setUtcTime(1704112496);  // 2024-01-01 12:34:56
  u.truncateToDay();
  EXPECT_STREQ(u.getTextRef(), "240101000000Z");
  // One month after 1 January is 1 February, and 29 days more reach 1 March because 2024 has a 29
  // February; in a common year the result would be 2 March. The text has two year digits again:
  // the switch to GeneralizedTime for 2050 lasted only for that value.
  u.addDate(0, 1, 29);
  EXPECT_STREQ(u.getTextRef(), "240301000000Z");
}

TEST(TimeValueTest, DecodeAndCompare) {
  Buffer g, c, f, bad;
  fill(g, "18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A");
  fill(c, "17 0D 32 34 30 31 30 31 31 32 30 30 30 30 5A");
  TimeValue a, b2, x;
  ASSERT_TRUE(a.decode(&g));
  ASSERT_TRUE(b2.decode(&c));
  EXPECT_EQ(a.getType(), 24);
  EXPECT_EQ(b2.getType(), 23);
  // Equality goes by the instant and not by the type or the text: one value is a GeneralizedTime,
  // the other a UTCTime, and both are noon on 1 January 2024.
  EXPECT_EQ(a.equals(b2), 255);
  // The length byte 0x11 is 17, the number of characters in the text that follows. If the text is
  // changed, this byte has to change with it.
  Bytes frac = {0x18, 0x11};
  for (char ch : std::string("20240101120000.5Z")) frac.push_back(static_cast<uint8_t>(ch));
  f.setData(frac.data(), static_cast<uint32_t>(frac.size()));
  EXPECT_FALSE(x.decode(&f)) << "no fraction in the certificate form";
  // The refused decode may have moved the read position, so the buffer is rewound before the
  // second reader tries the same bytes.
  f.setPosition(0);
  ASSERT_TRUE(x.decodeWithFraction(&f));
  EXPECT_EQ(x.getMicroseconds(), 500000);
  EXPECT_EQ(x.isAfter(a), 255);
  EXPECT_EQ(a.isBefore(x), 255);
  fill(bad, "17 0D 32 34 31 33 30 31 31 32 30 30 30 30 5A");
  TimeValue y;
  EXPECT_FALSE(y.decode(&bad));
  EXPECT_EQ(y.getSeconds(), -1);
  // An unset time still has a text, all zeros with a Z, so printing it does not meet a null
  // pointer. Whether a time was read has to be asked of the return value or the seconds.
  EXPECT_STREQ(y.getTextRef(), "000000000000Z");
  Buffer wrong;
  fill(wrong, "04 01 00");
  EXPECT_FALSE(y.decode(&wrong));
  char out[64];
  a.formatGmt(out, sizeof out, "%Y-%m-%d %H:%M:%S");
  EXPECT_STREQ(out, "2024-01-01 12:00:00");
  // The fraction is added right after the seconds that %S prints, wherever that stands in the
  // format, so the exclamation mark comes behind it. A time without a fraction prints nothing
  // extra.
  x.formatGmt(out, sizeof out, "%H:%M:%S!");
  EXPECT_STREQ(out, "12:00:00.5!");
  EXPECT_EQ(takeText(a.gmtTimeText()), "12:00:00 GMT");
}

// The one reader of each time form, over conforming, non-conforming and
// boundary texts: the DER forms as certificates, CRLs and signed
// attributes carry them (decode), as a time-stamp token's genTime may
// (decodeWithFraction), and xs:dateTime. A text read gives its instant;
// one not read leaves the value unset.
TEST(TimeValueTest, OneStrictReaderPerForm) {
  enum Form { kDer, kDerFraction, kXml, kPdf };
  // The seconds are GMT, so rows with an offset show the conversion: 14:04 at +02:00 is 12:04. An
  // xs:dateTime without a zone is read as GMT. In a PDF date missing fields take their lowest
  // value, so that D:2026 is midnight of 1 January. Digits past the microsecond are cut and not
  // rounded: .123456789 gives 123456.
  struct Row {
    Form form;
    uint8_t tag;  // DER forms
    const char* text;
    long long seconds;  // -1: not read
    long micro;
  } rows[] = {
      {kDer, 23, "491231235959Z", 2524607999, 0},
      {kDer, 23, "500101000000Z", -631152000, 0},
      {kDer, 24, "20500101000000Z", 2524608000, 0},
      {kDer, 24, "99991231235959Z", 253402300799, 0},
      {kDer, 24, "20240229120000Z", 1709208000, 0},
      {kDer, 24, "20250229120000Z", -1, 0},
      {kDer, 24, "20501231235959.5Z", -1, 0},   // a fraction: not in a certificate
      {kDer, 24, "20261201123000+0400", -1, 0}, // an offset
      {kDer, 24, "20261201123000", -1, 0},      // no zone
      {kDer, 24, "202612011230Z", -1, 0},       // no seconds
      {kDer, 24, "20261201240000Z", -1, 0},
      {kDer, 24, "20261201235960Z", -1, 0},
      {kDer, 23, "2612011230Z", -1, 0},
      {kDer, 23, "261201123000+0100", -1, 0},
      {kDerFraction, 24, "20501231235959.5Z", 2556143999, 500000},
      {kDerFraction, 24, "20261201123000.123456789Z", 1796128200, 123456},
      {kDerFraction, 24, "20261201123000Z", 1796128200, 0},
      {kDerFraction, 23, "261201123000Z", 1796128200, 0},  // a TSA's UTCTime genTime
      {kDerFraction, 24, "20261201123000.Z", -1, 0},
      {kDerFraction, 24, "20261201123000,5Z", -1, 0},
      {kDerFraction, 24, "20261201123000.5+0100", -1, 0},
      {kXml, 0, "2025-06-01T12:04:00Z", 1748779440, 0},
      {kXml, 0, "2025-06-01T12:04:00", 1748779440, 0},
      {kXml, 0, "2025-06-01T14:04:00+02:00", 1748779440, 0},
      {kXml, 0, "2025-06-01T12:04:00.25Z", 1748779440, 250000},
      {kXml, 0, "2025-05-31T24:00:00Z", 1748736000, 0},    // the next day's midnight
      {kXml, 0, "2024-12-31T24:00:00Z", 1735689600, 0},    // ... of the next year
      {kXml, 0, "2025-05-31T24:00:00.000Z", 1748736000, 0},
      {kXml, 0, "2025-05-31T24:00:01Z", -1, 0},
      {kXml, 0, "2025-05-31T24:00:00.5Z", -1, 0},
      {kXml, 0, "2025-02-29T12:00:00Z", -1, 0},
      {kXml, 0, "2024-02-29T12:00:00Z", 1709208000, 0},
      {kXml, 0, "2025-06-01T12:04:60Z", -1, 0},
      {kXml, 0, "2025-06-01T12:04:00+14:00", 1748729040, 0},
      {kXml, 0, "2025-06-01T12:04:00+14:01", -1, 0},
      {kXml, 0, "2025-06-01T12:04:00+0200", -1, 0},
      {kXml, 0, "2025-06-01T12:04Z", -1, 0},
      {kXml, 0, "2025-06-01 12:04:00Z", -1, 0},
      // The whiteSpace facet "collapse": blanks around the form are the
      // element's, none inside it.
      {kXml, 0, " 2025-06-01T12:04:00Z", 1748779440, 0},
      {kXml, 0, "\n\t2025-06-01T12:04:00Z \r\n", 1748779440, 0},
      {kXml, 0, "2025-06-01T12:04:00 Z", -1, 0},
      {kXml, 0, "2025-06-01 T12:04:00Z", -1, 0},
      {kXml, 0, " \n ", -1, 0},
      {kXml, 0, "0000-01-01T00:00:00Z", -1, 0},
      {kXml, 0, "9999-12-31T24:00:00Z", -1, 0},           // past 9999
      {kXml, 0, "12025-06-01T12:04:00Z", -1, 0},
      {kXml, 0, "-2025-06-01T12:04:00Z", -1, 0},
      {kXml, 0, "2025-06-01T12:04:00.Z", -1, 0},
      // A PDF date: what signers write, what we write, the prefixes the
      // form allows; nothing else.
      {kPdf, 0, "D:20261213101500+01'00'", 1797153300, 0},
      {kPdf, 0, "D:20261213091500+00'00'", 1797153300, 0},  // ours
      {kPdf, 0, "D:20261213091500Z", 1797153300, 0},
      {kPdf, 0, "D:20261213091500Z00'00'", 1797153300, 0},
      {kPdf, 0, "D:20261213091500", 1797153300, 0},
      {kPdf, 0, "D:20261213041500-05'00", 1797153300, 0},
      {kPdf, 0, "D:20261213101500+01'", 1797153300, 0},
      {kPdf, 0, "D:20261213101500+01", 1797153300, 0},
      {kPdf, 0, "D:20261213143000+05'15'", 1797153300, 0},
      {kPdf, 0, "D:2026121309", 1797152400, 0},
      {kPdf, 0, "D:2026", 1767225600, 0},
      {kPdf, 0, "D:202612", 1796083200, 0},
      {kPdf, 0, "D:20240229", 1709164800, 0},
      {kPdf, 0, "20261213091500Z", -1, 0},                // no "D:"
      {kPdf, 0, "D:20261213101500+01'00'x", -1, 0},       // trailing garbage
      {kPdf, 0, "D:20261213101500+01'00'Z", -1, 0},
      {kPdf, 0, "D:20261213091500 ", -1, 0},
      {kPdf, 0, "D:20261213101500+0100", -1, 0},          // mm without the apostrophe
      {kPdf, 0, "D:20261213101500+1'00'", -1, 0},         // a one-digit offset
      {kPdf, 0, "D:20261213101500+01'0'", -1, 0},
      {kPdf, 0, "D:20261213101500+24'00'", -1, 0},
      {kPdf, 0, "D:20261213101500+01'60'", -1, 0},
      {kPdf, 0, "D:20261213091500Z01'00'", -1, 0},        // Z with an offset
      {kPdf, 0, "D:2026121309150", -1, 0},                // a field cut short
      {kPdf, 0, "D:202612130915+01'00'", -1, 0},          // O before SS
      {kPdf, 0, "D:2026Z", -1, 0},
      {kPdf, 0, "D:26121309", -1, 0},                     // a two-digit year
      {kPdf, 0, "D:20261213091560Z", -1, 0},
      {kPdf, 0, "D:20261213240000Z", -1, 0},
      {kPdf, 0, "D:20250229", -1, 0},
      {kPdf, 0, "D:20261300", -1, 0},
      {kPdf, 0, "D:20261200", -1, 0},
      {kPdf, 0, "D:", -1, 0},
      {kPdf, 0, "", -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TimeValue t;
    bool read = false;
    if (r.form == kXml) {
      read = t.parseXmlDateTime(r.text);
    } else if (r.form == kPdf) {
      read = t.parsePdfDate(r.text);
    } else {
      Buffer b;
      b.writeTaggedText(r.text, r.tag);
      b.setPosition(0);
      read = r.form == kDer ? t.decode(&b) : t.decodeWithFraction(&b);
    }
    // The seconds are compared for refused rows as well, so a reader that answers false but leaves
    // a half-read time behind fails here. The microseconds count only when the text was read.
    EXPECT_EQ(read, r.seconds != -1);
    EXPECT_EQ(static_cast<long long>(t.getSeconds()), r.seconds);
    if (read) {
      EXPECT_EQ(t.getMicroseconds(), r.micro);
    }
  }
  // The application's labels read what a result document carries with
  // the same readers.
  TimeValue t;
  for (const char* text : {"261201123000Z", "20261201123000Z", "20261201123000.5Z",
                           "20261201163000+0400", "2026-12-01T12:30:00Z",
                           "2026-12-01T16:30:00+04:00", "2026-11-30T24:00:00Z"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(t.parseText(text));
    // The texts name different hours of the same day, so the time of day is taken off and only the
    // midnight that starts 1 December 2026 is compared. 16:30 at +04:00 is 12:30 GMT, and 24:00 on
    // 30 November is already that midnight.
    EXPECT_EQ(t.getSeconds() - t.getSeconds() % 86400, 1796083200);
  }
  for (const char* text : {"", "2612011230Z", "2026-12-01", "garbage", "2026-12-01T25:00:00Z"}) {
    EXPECT_FALSE(t.parseText(text)) << text;
  }
}

// Every reader of an outside time against what its standard does not
// write: a fraction where none is allowed, an offset, no seconds, fields out
// of range (month 13, 30 February, hour 24, second 61), bytes after the
// form, a NUL inside it (the readers given a length), the two-digit-year
// pivots, year 0000, blanks, a lowercase z, an overlong text. Beside them
// the boundary values the standard writes, read to the microsecond.
TEST(TimeValueTest, EveryFormRefusesWhatItsStandardDoesNotWrite) {
  enum Form { kUtc, kGen, kGenFraction, kXml, kPdf, kHttp, kLdap, kCkDate };
  // The text is a std::string because some rows hold a NUL inside, and a plain pointer would end
  // there and hide the bytes after it. Such rows are used only with the forms whose reader gets a
  // length.
  struct Row {
    Form form;
    std::string text;
    long long seconds;  // -1: not read
    long micro;
  };
  const std::string overlong = std::string(200, '1') + "Z";
  const Row rows[] = {
      // DER UTCTime (RFC 5280 4.1.2.5.1): YYMMDDHHMMSSZ, 50-99 are 19xx.
      {kUtc, "491231235959Z", 2524607999, 0},
      {kUtc, "500101000000Z", -631152000, 0},
      {kUtc, "4912312359Z", -1, 0},
      {kUtc, "491231235959", -1, 0},
      {kUtc, "491231235959z", -1, 0},
      {kUtc, "491231235960Z", -1, 0},
      {kUtc, "491231235959.5Z", -1, 0},
      {kUtc, "491231235959+0000", -1, 0},
      {kUtc, "491331235959Z", -1, 0},
      {kUtc, "490230235959Z", -1, 0},
      {kUtc, "491231245959Z", -1, 0},
      {kUtc, " 91231235959Z", -1, 0},
      {kUtc, "491231235959Z ", -1, 0},
      {kUtc, std::string("4912312359\0" "9Z", 13), -1, 0},
      {kUtc, overlong, -1, 0},
      // DER GeneralizedTime as certificates and CRLs carry it (RFC 5280
      // 4.1.2.5.2): Zulu, seconds, no fraction.
      {kGen, "20500101000000Z", 2524608000, 0},
      {kGen, "99991231235959Z", 253402300799, 0},
      {kGen, "00000101000000Z", -1, 0},
      {kGen, "20261301000000Z", -1, 0},
      {kGen, "20260230000000Z", -1, 0},
      {kGen, "20261201240000Z", -1, 0},
      {kGen, "20261201235961Z", -1, 0},
      {kGen, "20261201123000z", -1, 0},
      {kGen, "20261201123000.5Z", -1, 0},
      {kGen, "20261201123000+0000", -1, 0},
      {kGen, "202612011230Z", -1, 0},
      {kGen, "20261201123000Z0", -1, 0},
      {kGen, "2026120112300 Z", -1, 0},
      {kGen, std::string("20261201123000\0Z", 16), -1, 0},
      {kGen, overlong, -1, 0},
      // ... and as a time-stamp token's genTime may (RFC 3161 2.4.2): a
      // fraction, in Zulu.
      {kGenFraction, "20261201123000.5Z", 1796128200, 500000},
      {kGenFraction, "20261201123000.000001Z", 1796128200, 1},
      {kGenFraction, "20261201123000.5", -1, 0},
      {kGenFraction, "20261201123000.5z", -1, 0},
      {kGenFraction, "20261201123000.5+0100", -1, 0},
      {kGenFraction, "20261201123000,5Z", -1, 0},
      {kGenFraction, "2026120112.5Z", -1, 0},
      {kGenFraction, "20261201123061.5Z", -1, 0},
      {kGenFraction, "20261201123000.5Z ", -1, 0},
      {kGenFraction, std::string("20261201123000.5\0Z", 18), -1, 0},
      {kGenFraction, "20261201123000." + std::string(40, '1') + "Z", -1, 0},
      // xs:dateTime (XML Schema 3.2.7) as XAdES SigningTime carries it.
      {kXml, "2025-06-01T12:04:00Z", 1748779440, 0},
      {kXml, "2025-06-01T12:04:00z", -1, 0},
      {kXml, "2025-13-01T12:04:00Z", -1, 0},
      {kXml, "2025-02-30T12:04:00Z", -1, 0},
      {kXml, "2025-06-01T12:04:61Z", -1, 0},
      {kXml, "2025-06-01T12:04:00+25:00", -1, 0},
      {kXml, "2025-06-01T12:04:00Zx", -1, 0},
      {kXml, "2025-06-01T12:04:00\tZ", -1, 0},
      {kXml, "25-06-01T12:04:00Z", -1, 0},
      {kXml, "2025-06-01T12:04:00." + std::string(60, '5') + "Z", -1, 0},
      // The PDF date (ISO 32000-1 7.9.4) of /M.
      {kPdf, "D:20261213091500Z", 1797153300, 0},
      {kPdf, "d:20261213091500Z", -1, 0},
      {kPdf, "D:20261213091500z", -1, 0},
      {kPdf, "D:00000101", -1, 0},
      {kPdf, "D:20261213091500.5Z", -1, 0},
      {kPdf, "D:20261213091561Z", -1, 0},
      {kPdf, "D:20261313", -1, 0},
      {kPdf, "D:20260230", -1, 0},
      {kPdf, " D:20261213091500Z", -1, 0},
      {kPdf, "D:" + overlong, -1, 0},
      // HTTP dates (RFC 9110 5.6.7), rfc850 years read on 2026-12-17.
      {kHttp, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777, 0},
      {kHttp, "Sunday, 06-Nov-94 08:49:37 GMT", 784111777, 0},
      {kHttp, "Sun Nov  6 08:49:37 1994", 784111777, 0},
      {kHttp, "Sun Nov 06 08:49:37 1994", 784111777, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:60 GMT", 784111800, 0},  // the grammar's leap second
      {kHttp, "Friday, 31-Dec-49 23:59:59 GMT", 2524607999, 0},
      {kHttp, "Saturday, 01-Jan-50 00:00:00 GMT", 2524608000, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:61 GMT", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 24:00:00 GMT", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37.5 GMT", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 +0000", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 UTC", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49 GMT", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 gmt", -1, 0},
      {kHttp, "sun, 06 nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Mon, 06 Nov 1994 08:49:37 GMT", -1, 0},  // not that date's day
      {kHttp, "Sun, 06 Foo 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sun, 06 13 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Thu, 30 Feb 1995 08:49:37 GMT", -1, 0},
      {kHttp, "Sun, 31 Nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sat, 01 Jan 0000 00:00:00 GMT", -1, 0},
      {kHttp, "Sun, 6 Nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sun,  06 Nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, " Sun, 06 Nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 GMT ", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 GMTx", -1, 0},
      {kHttp, "Sun, 06-Nov-94 08:49:37 GMT", -1, 0},
      {kHttp, "Sunday, 06 Nov 1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sunday, 06-Nov-1994 08:49:37 GMT", -1, 0},
      {kHttp, "Sun Nov 6 08:49:37 1994", -1, 0},
      {kHttp, "Sun Nov  6 08:49:37 1994 GMT", -1, 0},
      {kHttp, "1994-11-06T08:49:37Z", -1, 0},
      {kHttp, "", -1, 0},
      {kHttp, "Sun, 06 Nov 1994 08:49:37 GMT" + overlong, -1, 0},
      // LDAP GeneralizedTime (RFC 4517 3.3.13) of modifyTimestamp.
      {kLdap, "19941216103212Z", 787573932, 0},
      {kLdap, "199412161032Z", 787573920, 0},
      {kLdap, "1994121610Z", 787572000, 0},
      {kLdap, "199412160532-0500", 787573920, 0},
      {kLdap, "19941216103212+05", 787555932, 0},
      {kLdap, "19941216103212.5Z", 787573932, 500000},
      {kLdap, "19941216103212,5Z", 787573932, 500000},
      {kLdap, "1994121610.5Z", 787573800, 0},
      {kLdap, "19941216103260Z", 787573980, 0},  // the leap second
      {kLdap, "19941216103261Z", -1, 0},
      {kLdap, "19941316103212Z", -1, 0},
      {kLdap, "19940230103212Z", -1, 0},
      {kLdap, "19941216243212Z", -1, 0},
      {kLdap, "19941216106012Z", -1, 0},
      {kLdap, "19941216103212", -1, 0},
      {kLdap, "19941216103212z", -1, 0},
      {kLdap, "19941216103212Z ", -1, 0},
      {kLdap, " 19941216103212Z", -1, 0},
      {kLdap, "19941216103212.Z", -1, 0},
      {kLdap, "19941216103212+0560", -1, 0},
      {kLdap, "19941216103212+5", -1, 0},
      {kLdap, "1994121610321Z", -1, 0},
      {kLdap, "00000101000000Z", -1, 0},
      {kLdap, "9412161032Z", -1, 0},
      {kLdap, overlong, -1, 0},
      // A PKCS#11 CK_DATE.
      {kCkDate, "20261217", 1797465600, 0},
      {kCkDate, "20261317", -1, 0},
      {kCkDate, "20260230", -1, 0},
      {kCkDate, "00000101", -1, 0},
      {kCkDate, "2026121", -1, 0},
      {kCkDate, "20261217 ", -1, 0},
      {kCkDate, "2026 217", -1, 0},
      {kCkDate, std::string("2026121\0", 8), -1, 0},
      {kCkDate, "2026-1-1", -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TimeValue t;
    bool read = false;
    switch (r.form) {
      case kUtc:
      case kGen:
      case kGenFraction: {
        Buffer b;
        // The header is built by hand from a tag and one length byte. A single byte can state at
        // most 127, as larger values announce the long form, so a longer text is limited to that
        // and the append below uses the same number. Length and content thus agree, and a refusal
        // is due to the time and not to broken DER.
        const uint8_t head[2] = {r.form == kUtc ? TimeValue::kUtcTime : TimeValue::kGeneralizedTime,
                                 static_cast<uint8_t>(r.text.size() < 128 ? r.text.size() : 127)};
        b.append(head, 2);
        b.append(reinterpret_cast<const uint8_t*>(r.text.data()), head[1]);
        b.setPosition(0);
        // An overlong text goes as its first 127 bytes.
        read = r.form == kGenFraction ? t.decodeWithFraction(&b) : t.decode(&b);
        break;
      }
      case kXml: read = t.parseXmlDateTime(r.text.c_str()); break;
      case kPdf: read = t.parsePdfDate(r.text.c_str()); break;
      // The second argument is the moment of reading, midnight of 17 December 2026, which settles
      // two-digit years. Year 94 read as 2094 would lie more than fifty years ahead and becomes
      // 1994, while 49 and 50 are near enough to stay 2049 and 2050. Passing it in keeps these
      // rows from changing with the clock of the machine.
      case kHttp: read = t.parseHttpDate(r.text.c_str(), 1797465600); break;
      // The fraction belongs to the last field written: in 1994121610.5Z it is half an hour, so
      // the result is 10:30 with no microseconds. Second 60 is accepted and counts as the start of
      // the next minute.
      case kLdap: read = t.parseLdapTime(r.text.c_str()); break;
      case kCkDate: read = t.parseCkDate(r.text.data(), r.text.size()); break;
    }
    EXPECT_EQ(read, r.seconds != -1);
    EXPECT_EQ(static_cast<long long>(t.getSeconds()), r.seconds);
    if (read) {
      EXPECT_EQ(t.getMicroseconds(), r.micro);
    }
  }
}

TEST(CharacterSetsTest, Conversions) {
  const uint8_t hE9[] = {0x68, 0xC3, 0xA9, 0};
  UTF8 u(reinterpret_cast<const char*>(hE9));
  ASSERT_TRUE(u.isValid());
  // The length counts characters and not bytes: the two bytes C3 A9 are one character, U+00E9. The
  // encoded length below is 3, as it counts bytes.
  EXPECT_EQ(u.length(), 2u);
  EXPECT_EQ(u.getWideRef()[1], 0xE9);
  Buffer b;
  u.encode(&b);
  EXPECT_EQ(hex(content(b)), "0C 03 68 C3 A9");
  struct {
    const wchar_t* w;
    const char* hex;
  } enc[] = {{L"\u20AC", "0C 03 E2 82 AC"}, {L"\U0001F600", "0C 04 F0 9F 98 80"}};
  // The second text lies beyond the 16-bit range. It must become one sequence of four bytes, and
  // not two of three bytes made from a surrogate pair.
  for (auto& c : enc) {
    UTF8 w(c.w);
    Buffer x;
    w.encode(&x);
    EXPECT_EQ(hex(content(x)), c.hex);
  }
  const char* invalid[] = {
      "0C 01 80",              // continuation byte first
      "0C 02 C0 80",           // overlong NUL
      "0C 03 E0 80 80",        // overlong
      "0C 03 ED A0 80",        // surrogate
      "0C 04 F4 90 80 80",     // above U+10FFFF
      "0C 02 E2 82",           // cut short
      "0C 02 C3 28",           // bad continuation
      "0C 05 F8 88 80 80 80",  // five-byte form
  };
  for (auto* h : invalid) {
    Buffer x;
    fill(x, h);
    UTF8 d;
    EXPECT_FALSE(d.decode(&x)) << h;
    // A refused text leaves nothing behind: the pointer is null, so the part before the bad byte
    // cannot be used by mistake.
    EXPECT_EQ(d.getUtf8Text(), nullptr) << h;
  }
  Unicode ab("AB");
  Buffer ub;
  ab.encode(&ub);
  EXPECT_EQ(hex(content(ub)), "1E 04 00 41 00 42");
  // The second argument is the size in bytes, so 4 stands for two characters of two bytes each,
  // high byte first. ISO10646 further down writes four bytes for a character.
  Unicode fromBytes(unhex("00 41 00 42").data(), 4);
  EXPECT_EQ(fromBytes.equals(ab), 255);
  Unicode ud;
  ASSERT_TRUE(ud.decode(&ub));
  EXPECT_EQ(ud.equals(ab), 255);
  ISO10646 a("A");
  Buffer ib;
  a.encode(&ib);
  EXPECT_EQ(hex(content(ib)), "1C 04 00 00 00 41");
  ISO10646 ia;
  ASSERT_TRUE(ia.decode(&ib));
  EXPECT_EQ(ia.equals(a), 255);
  const char e8[] = {static_cast<char>(0xE8), 0};
  // The byte is read as Latin-1, where its value is the character number. Where char is signed,
  // 0xE8 is a negative number, and widening it without care would give a huge or negative
  // character instead of 0xE8.
  EXPECT_EQ(ISO10646(e8).getWideRef()[0], 0xE8);
  EXPECT_EQ(ISO10646("a%c").equalsWithWildcard(ISO10646("abc")), 255);
  // The pattern has to cover the whole text: the d left over after the match refuses it.
  EXPECT_EQ(ISO10646("a%c").equalsWithWildcard(ISO10646("abcd")), 0);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(takeText(latin1ToUtf8(e8)).c_str()), 2), "C3 A8");
}

TEST(DigestInfoTest, EncodingAndEquality) {
  Bytes dg(32, 0xAB);
  DigestInfo d;
  AlgorithmIdentifier sha256("2.16.840.1.101.3.4.2.1");
  d.setDigestAlgorithm(&sha256);
  d.setDigest(dg.data(), 32);
  Buffer b;
  d.encode(&b);
  // These 19 bytes are what stands before the digest: 2 of outer header, 15 for the algorithm with
  // its NULL and 2 for the header of the OCTET STRING. Without the NULL both lengths fall by two,
  // from 31 to 2F and from 0D to 0B.
  EXPECT_EQ(hex(Bytes(b.getData(), b.getData() + 19)),
            "30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  d.setParametersPresent(0);
  Buffer c;
  d.encode(&c);
  EXPECT_EQ(hex(Bytes(c.getData(), c.getData() + 4)), "30 2F 30 0B");
  DigestInfo back;
  ASSERT_TRUE(back.decode(&b));
  EXPECT_EQ(back.getDigestLength(), 32u);
  DigestInfo other;
  AlgorithmIdentifier sha1("1.3.14.3.2.26");
  other.setDigestAlgorithm(&sha1);
  other.setDigest(dg.data(), 32);
  // One side names SHA-1 and the other SHA-256, yet the answer is 255, because the digest bytes
  // are the same. A caller for whom the algorithm matters has to compare it separately.
  EXPECT_EQ(other.equals(back), 255);

  BitString bs(unhex("AA BB CC").data(), 3);
  Buffer bb;
  bs.encode(&bb);
  // The content begins with the number of unused bits, here 00, so three bytes of data give a
  // length of 4. getLength leaves that byte out and answers 3.
  EXPECT_EQ(hex(content(bb)), "03 04 00 AA BB CC");
  BitString bd;
  ASSERT_TRUE(bd.decode(&bb));
  EXPECT_EQ(bd.getLength(), 3u);
}

// Sets TZ (null: unset) for one scope and puts the previous value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The old value is copied because a later setenv may invalidate the pointer that getenv
    // returned. The flag is needed besides the text, as a variable that was set but empty must be
    // put back as empty and not removed.
    if (const char* old = getenv("TZ")) saved_ = old, hadZone_ = true;
    if (zone)
      setenv("TZ", zone, 1);
    else
      unsetenv("TZ");
    // tzset makes the C library take over the new TZ at once. The variable belongs to the whole
    // process, so no other thread should work with local times while a scope is open.
    tzset();
  }
  // As this runs in a destructor, the old zone also returns when a failed ASSERT leaves the test
  // early, and the tests after it are not affected.
  ~ZoneScope() {
    if (hadZone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

TEST(TimeValueTest, ConversionsIgnoreAndKeepTheProcessZone) {
  ZoneScope rome("Europe/Rome");
  TimeValue t;
  ASSERT_TRUE(t.parseUtcTime("240701120000Z"));
  // Rome is two hours ahead of GMT in July. A conversion that used the process zone would take
  // noon as local time and give 1719828000, which is 7200 seconds less.
  EXPECT_EQ(t.getSeconds(), 1719835200);
  ASSERT_TRUE(t.parseGeneralizedTime("20240701120000Z"));
  EXPECT_EQ(t.getSeconds(), 1719835200);
  t.addDate(0, 0, 1);
  EXPECT_STREQ(t.getTextRef(), "20240702120000Z");
  EXPECT_STREQ(getenv("TZ"), "Europe/Rome");
}

// The local forms print the time of the zone in force with that zone's own
// name, never a name saved from elsewhere; `date` judges the unset case,
// whose answer depends on the machine.
TEST(TimeValueTest, LocalFormsNameTheZoneTheyUse) {
  struct Case {
    const char* zone;  // null: TZ unset
    const char* instant;
    const char* expected;  // localTimeText; null: as `date` prints it
  } cases[] = {
      {nullptr, "20240101120000Z", nullptr},
      {nullptr, "20240701120000.5Z", nullptr},
      {"Europe/Rome", "20240101120000Z", "13:00:00 CET"},
      {"Europe/Rome", "20240701120000.5Z", "14:00:00.5 CEST"},
      {"America/New_York", "20240101120000Z", "07:00:00 EST"},
      {"America/New_York", "20240701120000Z", "08:00:00 EDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone ? c.zone : "(unset)") + " " + c.instant);
    // The zone has to be in place before initTimeZone is called, and scope has to stay alive to
    // the end of the turn. The date command also depends on it, since a child process inherits TZ
    // from this one.
    ZoneScope scope(c.zone);
    TimeValue::initTimeZone();
    TimeValue t;
    ASSERT_TRUE(t.parseGeneralizedTime(c.instant));
    std::string byDate;
    ASSERT_EQ(
        testutil::run("date -d @" + std::to_string(t.getSeconds()) + " '+%H:%M:%S %Z'", &byDate),
        0);
    if (!byDate.empty() && byDate.back() == '\n') byDate.pop_back();
    // The date format has no fraction, so it is put in behind the eight characters of HH:MM:SS:
    // "14:00:00 CEST" becomes "14:00:00.5 CEST".
    if (t.getFraction()[0]) byDate.insert(8, std::string(".") + t.getFraction());
    if (c.expected) {
      EXPECT_EQ(byDate, c.expected);  // the judge agrees with the table
    }
    EXPECT_EQ(takeText(t.localTimeText()), byDate);
    std::string clock = byDate.substr(0, byDate.find(' '));
    std::string zone = byDate.substr(byDate.find(' ') + 1);
    std::string full = takeText(t.toLocalString());
    // Only the end of the full text is compared, so the form of the date in front does not matter
    // here. The length taken back is the clock, one blank and the zone name.
    EXPECT_EQ(full.substr(full.size() - clock.size() - zone.size() - 1), clock + " " + zone);
    EXPECT_EQ(
        takeText(t.localDateOnlyText()).substr(takeText(t.localDateOnlyText()).rfind(' ') + 1),
        zone);
    // the GMT forms stay in GMT, and the process zone is left as it was
    EXPECT_EQ(takeText(t.gmtTimeText()).substr(0, 8), "12:00:00");
    EXPECT_EQ(takeText(t.gmtTimeText()).substr(takeText(t.gmtTimeText()).size() - 4), " GMT");
    if (c.zone) {
      EXPECT_STREQ(getenv("TZ"), c.zone);
    } else {
      EXPECT_EQ(getenv("TZ"), nullptr);
    }
  }
}
