// Keys and SubjectPublicKeyInfo against the forms the openssl command line
// writes, generated keys checked by `openssl rsa -check`, strict decoders,
// DES parity and weak keys.
#include "AlgorithmIdentifier.h"
#include "Key.h"
#include "KeyTestUtil.h"
#include "SubjectPublicKeyInfo.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <type_traits>

using keytest::Bytes;
using keytest::decodeAll;
using keytest::der;
using testutil::hex;
using testutil::unhex;

namespace {

// Single quotes keep blanks and shell characters literal; the path itself must not contain a
// single quote.
std::string q(const std::string& p) { return "'" + p + "'"; }

struct OpensslForms {
  Bytes spki, rsaPublic, rsaPrivate;
};

// Writes one PEM key in three DER forms: SubjectPublicKeyInfo, PKCS#1 public and PKCS#1 private.
// The -traditional option is what selects PKCS#1 for the private key where PKCS#8 would otherwise
// be written.
OpensslForms formsOf(const std::string& pem) {
  OpensslForms f;
  std::string a = testutil::path("spki.der"), b = testutil::path("pub.der"),
              c = testutil::path("priv.der");
  f.spki = keytest::opensslOut("pkey -in " + q(pem) + " -pubout -outform DER -out " + q(a), a);
  f.rsaPublic =
      keytest::opensslOut("rsa -in " + q(pem) + " -RSAPublicKey_out -outform DER -out " + q(b), b);
  f.rsaPrivate =
      keytest::opensslOut("rsa -in " + q(pem) + " -traditional -outform DER -out " + q(c), c);
  return f;
}

}  // namespace

TEST(Keys, OpensslKeysDecodeAndEncodeByteForByte) {
  for (auto [bits, e] : {std::pair{1024, 65537}, {2048, 65537}, {4096, 3}}) {
    SCOPED_TRACE(bits);
    OpensslForms f = formsOf(keytest::opensslRsaKey(bits, e));
    ASSERT_FALSE(f.spki.empty());
    ASSERT_FALSE(f.rsaPrivate.empty());

    SubjectPublicKeyInfo spki;
    ASSERT_TRUE(decodeAll(spki, f.spki));
    EXPECT_EQ(hex(der(spki)), hex(f.spki));
    // Key lengths are counted in bytes: 1024 bits give 128.
    EXPECT_EQ(spki.getKeyLength(), static_cast<uint32_t>(bits / 8));
    EXPECT_EQ(spki.isKeyEncodingMinimal(), 255);
    std::unique_ptr<Key> key(spki.getKey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getKeyKind(), kKeyRsaPublic);

    RSAPublicKey pub;
    ASSERT_TRUE(decodeAll(pub, f.rsaPublic));
    EXPECT_EQ(hex(der(pub)), hex(f.rsaPublic));
    EXPECT_EQ(pub.publicExponentRef().getWord(), static_cast<unsigned long>(e));

    RSAPrivateKey priv;
    ASSERT_TRUE(decodeAll(priv, f.rsaPrivate));
    EXPECT_EQ(hex(der(priv)), hex(f.rsaPrivate));
    // The public half taken from the private key must encode to the same bytes openssl extracts.
    std::unique_ptr<RSAPublicKey> fromPrivate(priv.getPublicKey());
    EXPECT_EQ(hex(der(*fromPrivate)), hex(f.rsaPublic));
    // A private key refuses to be copied, so code that works through Key::clone has to expect
    // null.
    EXPECT_EQ(priv.clone(), nullptr);
  }
}

TEST(Keys, GeneratedKeysPassOpensslCheck) {
  for (auto [bits, e] : {std::pair{1024u, 65537u}, {2048u, 65537u}, {1024u, 3u}, {2048u, 3u}}) {
    SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(e));
    RSAPrivateKey key;
    ASSERT_TRUE(key.generateWithPublicExponent(bits, e, nullptr));
    EXPECT_EQ(key.getModulusLength(), bits / 8);
    // The product of two primes of half the length can come out one bit short, so the top bit is
    // checked separately from the byte length.
    EXPECT_TRUE(key.modulusRef().isTopBitSet());
    EXPECT_EQ(key.publicExponentRef().getWord(), e);
    std::unique_ptr<BigInteger> p(key.getPrime1()), q2(key.getPrime2());
    // prime1 must be the larger of the two primes.
    EXPECT_GT(p->compare(*q2), 0);

    std::string path = testutil::path("gen.der");
    testutil::writeFile(path, der(key));
    std::string out;
    EXPECT_EQ(testutil::run("openssl rsa -inform DER -in " + q(path) + " -check -noout", &out), 0);
    // The verdict is looked for in the text as well, so the test does not rest on the exit code
    // alone.
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;

    std::string spkiPath = testutil::path("gen.spki");
    Bytes theirs = keytest::opensslOut(
        "pkey -inform DER -in " + q(path) + " -pubout -outform DER -out " + q(spkiPath), spkiPath);
    SubjectPublicKeyInfo spki;
    AlgorithmIdentifier rsa("1.2.840.113549.1.1.1");
    spki.setAlgorithm(&rsa);
    std::unique_ptr<RSAPublicKey> pub(key.getPublicKey());
    // pub stays with its unique_ptr, so setKey must not adopt the pointer; otherwise the key would
    // be deleted twice.
    spki.setKey(pub.get());
    EXPECT_EQ(hex(der(spki)), hex(theirs));
  }
}

TEST(Keys, GenerationRefusesUnsafeParameters) {
  RSAPrivateKey key;
  EXPECT_FALSE(key.generateWithPublicExponent(1024, 65536, nullptr));  // even
  EXPECT_FALSE(key.generateWithPublicExponent(1024, 1, nullptr));      // d would be 1
  EXPECT_FALSE(key.generateWithPublicExponent(1024, 0, nullptr));
  EXPECT_FALSE(key.generateWithPublicExponent(256, 65537, nullptr));  // too small
  // An exponent without bytes is refused as well, not read as some default.
  EXPECT_FALSE(key.generateWithExponentBytes(1024, nullptr, 0, nullptr));
  EXPECT_TRUE(key.modulusRef().isZero());  // nothing was filled
}

// Both inputs are well-formed SubjectPublicKeyInfo records written by openssl, but their keys are
// not of a kind this decoder takes. After the failure the record must still answer its getters,
// with a null key and length 0.
TEST(Keys, EcAndDsaKeysFailCleanly) {
  // The DSA key is made afresh: only its kind matters here.
  std::string ec = orvo::testing::seededKey(testutil::tempDir(), "ec", "ec:P-256"),
              dsaParams = testutil::path("dsap.pem"), dsa = testutil::path("dsa.pem");
  ASSERT_EQ(
      testutil::run(
          "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
          q(dsaParams) + " && openssl genpkey -paramfile " + q(dsaParams) + " -out " + q(dsa)),
      0);
  for (const std::string& pem : {ec, dsa}) {
    std::string out = testutil::path("other.spki");
    Bytes spkiDer =
        keytest::opensslOut("pkey -in " + q(pem) + " -pubout -outform DER -out " + q(out), out);
    ASSERT_FALSE(spkiDer.empty());
    SubjectPublicKeyInfo spki;
    EXPECT_FALSE(decodeAll(spki, spkiDer));
    EXPECT_EQ(spki.getKey(), nullptr);
    EXPECT_EQ(spki.getKeyLength(), 0u);
  }
}

// SPKI around a small RSA key; 'modulus' and 'exponent' are INTEGER TLVs.
static Bytes rsaSpki(const std::string& modulus, const std::string& exponent) {
  Bytes m = unhex(modulus), e = unhex(exponent);
  // Lengths are written as one byte in short form, so the contents of this and the enclosing
  // elements must stay below 128 bytes.
  Bytes seq = {0x30, static_cast<uint8_t>(m.size() + e.size())};
  seq.insert(seq.end(), m.begin(), m.end());
  seq.insert(seq.end(), e.begin(), e.end());
  Bytes alg = unhex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
  // A BIT STRING starts with a byte counting its unused bits, here 0, hence the + 1 in the length.
  Bytes bits = {0x03, static_cast<uint8_t>(seq.size() + 1), 0x00};
  bits.insert(bits.end(), seq.begin(), seq.end());
  Bytes out = {0x30, static_cast<uint8_t>(alg.size() + bits.size())};
  out.insert(out.end(), alg.begin(), alg.end());
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

// The padded exponent 00 01 00 01 is still 65537, with one zero byte too many. The 00 in front of
// C3 in the modulus is not redundant: without it the top bit would make the number negative.
TEST(Keys, RedundantLeadingZeroIsReportedAndKept) {
  const std::string modulus = "02 11 00 C3 5A 77 19 2B 44 90 AF 01 23 45 67 89 AB CD EF";
  Bytes minimal = rsaSpki(modulus, "02 03 01 00 01");
  Bytes padded = rsaSpki(modulus, "02 04 00 01 00 01");
  SubjectPublicKeyInfo a, b;
  ASSERT_TRUE(decodeAll(a, minimal));
  EXPECT_EQ(a.isKeyEncodingMinimal(), 255);
  ASSERT_TRUE(decodeAll(b, padded));
  EXPECT_EQ(b.isKeyEncodingMinimal(), 0);
  // A fresh DER encoding would drop the extra zero, so equality here shows that the form received
  // is written, and below that a copy keeps it.
  EXPECT_EQ(hex(der(b)), hex(padded));
  std::unique_ptr<SubjectPublicKeyInfo> copy(b.clone());
  EXPECT_EQ(hex(der(*copy)), hex(padded));
}

// DER integers are signed, which is how the negative cases arise: 80 01 has its top bit set, and
// FD is -3.
TEST(Keys, MalformedKeysAreRefused) {
  const std::string m = "02 09 00 C3 5A 77 19 2B 44 90 AF";
  struct Case {
    const char* what;
    Bytes der;
  } cases[] = {
      {"zero modulus", rsaSpki("02 01 00", "02 01 03")},
      {"negative modulus", rsaSpki("02 02 80 01", "02 01 03")},
      {"zero exponent", rsaSpki(m, "02 01 00")},
      {"negative exponent", rsaSpki(m, "02 01 FD")},
      {"byte after the key",
       [&] {
         Bytes d = rsaSpki(m, "02 01 03");
         d.insert(d.begin() + 19, 0x05);  // inside the RSAPublicKey SEQUENCE
         d[1]++, d[16]++, d[18]++;
         return d;
       }()},
      {"unused bits",
       [&] {
         Bytes d = rsaSpki(m, "02 01 03");
         d[17] = 0x01;
         return d;
       }()},
      {"bit string longer than the key",
       [&] {
         Bytes d = rsaSpki(m, "02 01 03");
         d.push_back(0x00);
         d[1]++, d[16]++;
         return d;
       }()},
      {"key of an algorithm without a key class",
       unhex("30 13 30 09 06 05 2B 0E 03 02 1A 05 00 03 06 00 30 03 02 01 03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SubjectPublicKeyInfo spki;
    EXPECT_FALSE(decodeAll(spki, c.der));
  }

  // RSAPrivateKey: version other than 0, a byte left inside the SEQUENCE.
  RSAPrivateKey key;
  ASSERT_TRUE(key.generate(1024, nullptr));
  Bytes good = der(key);
  Bytes v1 = good;
  // Offset 6 is the version byte because the body of a 1024-bit private key needs a two-octet
  // length, which makes the outer header four bytes long.
  v1[6] = 0x01;  // 30 82 LL LL 02 01 00
  RSAPrivateKey k1;
  EXPECT_FALSE(decodeAll(k1, v1));
  RSAPrivateKey k2;
  // The control for the case above: the unaltered bytes decode, so it was the version that was
  // refused.
  EXPECT_TRUE(decodeAll(k2, good));
}

// The small RSA key 0x025B / 0x0202 with its SEQUENCE length in long form,
// the same in DER, and the rsaEncryption identifier.
constexpr const char* kSmallKeyLong = "30 81 08 02 02 02 5B 02 02 02 02";
constexpr const char* kSmallKey = "30 08 02 02 02 5B 02 02 02 02";
constexpr const char* kRsaAlgorithm = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00";

// Its SubjectPublicKeyInfo with every length in long form.
static Bytes smallSpkiLong() {
  // The outer length 1E is 30: 15 bytes of algorithm, 3 of BIT STRING header, the unused-bits byte
  // and 11 bytes of key.
  return unhex(std::string("30 81 1E ") + kRsaAlgorithm + " 03 81 0C 00 " + kSmallKeyLong);
}

// An openssl key's PKCS#1 private key with its length in four octets.
static Bytes privateLongForm(const Bytes& rsaPrivate) {
  // 30 82 LL LL as 30 84 00 00 LL LL
  const bool twoOctets = rsaPrivate.size() > 2 && rsaPrivate[1] == 0x82;
  // The two extra zero bytes at offsets 2 and 3 are the high octets of the length, and the
  // original LL LL follows them. Input in another form, or empty after a failed command, gives the
  // bare header 30 84 00 00, which then fails to decode in the test.
  Bytes out(twoOctets ? rsaPrivate.size() + 2 : 4, 0x00);
  out[0] = 0x30;
  out[1] = 0x84;
  if (twoOctets) std::copy(rsaPrivate.begin() + 2, rsaPrivate.end(), out.begin() + 4);
  return out;
}

// What openssl reads from the input, written back by it as DER.
static Bytes opensslDer(const std::string& command, const Bytes& input) {
  // Running the input through openssl turns its length forms into DER, giving an outside answer to
  // what values the input holds.
  const std::string in = testutil::path("ber.in"), out = testutil::path("der.out");
  testutil::writeFile(in, input);
  return keytest::opensslOut(command + " -inform DER -in " + q(in) + " -outform DER -out " + q(out),
                             out);
}

// The DER of the values a record holds (new records hold no received bytes).
static Bytes valuesDer(const RSAPublicKey& pub) {
  // Building a new record from the values leaves the received bytes behind, so the result shows
  // what was understood and not what was stored.
  return der(RSAPublicKey(pub.modulusRef(), pub.publicExponentRef()));
}

static Bytes valuesDer(const RSAPrivateKey& priv) {
  // The getters hand over new objects, which the array frees. Their order is the order of the
  // constructor's arguments below and of the fields in PKCS#1.
  std::unique_ptr<BigInteger> v[8] = {std::unique_ptr<BigInteger>(priv.getModulus()),
                                      std::unique_ptr<BigInteger>(priv.getPublicExponent()),
                                      std::unique_ptr<BigInteger>(priv.getPrivateExponent()),
                                      std::unique_ptr<BigInteger>(priv.getPrime1()),
                                      std::unique_ptr<BigInteger>(priv.getPrime2()),
                                      std::unique_ptr<BigInteger>(priv.getExponent1()),
                                      std::unique_ptr<BigInteger>(priv.getExponent2()),
                                      std::unique_ptr<BigInteger>(priv.getCoefficient())};
  return der(RSAPrivateKey(*v[0], *v[1], *v[2], *v[3], *v[4], *v[5], *v[6], *v[7]));
}

static Bytes valuesDer(const SubjectPublicKeyInfo& spki) {
  auto* pub = dynamic_cast<const RSAPublicKey*>(spki.getKeyRef());
  // An empty result stands for "no RSA key"; compared with openssl's output, which is checked to
  // be non-empty, it fails.
  if (!pub) return {};
  RSAPublicKey fresh(pub->modulusRef(), pub->publicExponentRef());
  SubjectPublicKeyInfo values;
  values.setAlgorithm(spki.getAlgorithmRef());
  values.setKey(&fresh);
  return der(values);
}

// Decodes the input into a new record, which must write back exactly the
// input and count its size; gives the DER of the values it read.
template <class T>
Bytes writesBackAndGivesValues(const Bytes& input) {
  T record;
  if (!decodeAll(record, input)) {
    ADD_FAILURE() << "does not decode";
    return {};
  }
  Buffer sizer;
  EXPECT_EQ(hex(der(record)), hex(input));
  EXPECT_EQ(record.getEncodedSize(&sizer), input.size());
  // With if constexpr the branch not taken is not instantiated, so DESKey needs no valuesDer
  // overload of its own.
  if constexpr (std::is_same_v<T, DESKey>)
    return {};
  else
    return valuesDer(record);
}

// Keys read from bytes in other length forms write back exactly what they
// read; where openssl reads the same bytes, its DER of them is the DER of
// the values we read.
TEST(Keys, DecodedKeysWriteBackTheBytesTheyRead) {
  OpensslForms f = formsOf(keytest::opensslRsaKey(1024));
  struct Case {
    const char* what;
    // Each instantiation of the template has this same signature, so records of different types
    // fit in one table.
    Bytes (*check)(const Bytes&);
    Bytes input;
    const char* openssl;  // the command that reads the input, or null
  } cases[] = {
      {"RSAPublicKey SEQUENCE length in long form", writesBackAndGivesValues<RSAPublicKey>,
       unhex(kSmallKeyLong), "rsa -pubin -RSAPublicKey_in -RSAPublicKey_out"},
      {"RSAPublicKey INTEGER length in long form", writesBackAndGivesValues<RSAPublicKey>,
       unhex("30 09 02 81 02 02 5B 02 02 02 02"), "rsa -pubin -RSAPublicKey_in -RSAPublicKey_out"},
      {"RSAPublicKey after zero bytes", writesBackAndGivesValues<RSAPublicKey>,
       unhex(std::string("00 00 ") + kSmallKey), nullptr},
      {"SubjectPublicKeyInfo lengths in long form", writesBackAndGivesValues<SubjectPublicKeyInfo>,
       smallSpkiLong(), "pkey -pubin"},
      {"SubjectPublicKeyInfo of an openssl key", writesBackAndGivesValues<SubjectPublicKeyInfo>,
       f.spki, "pkey -pubin"},
      {"RSAPrivateKey SEQUENCE length in four octets", writesBackAndGivesValues<RSAPrivateKey>,
       privateLongForm(f.rsaPrivate), "rsa -traditional"},
      {"DES key BIT STRING length in long form", writesBackAndGivesValues<DESKey>,
       unhex("03 81 19 00 30 16 03 09 00 01 23 45 67 89 AB CD EF "
             "03 09 00 12 34 56 78 90 AB CD EF"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes values = c.check(c.input);
    // The write-back check has already run at this point; what is skipped is the comparison with
    // openssl.
    if (!c.openssl) continue;
    Bytes theirs = opensslDer(c.openssl, c.input);
    // Without this, a failed openssl command and a failed decode would compare equal as two empty
    // strings.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(hex(values), hex(theirs));
  }
}

// Copies keep the received bytes; a change drops them and the record is
// then written as DER from its values.
TEST(Keys, ChangedKeysWriteTheirValuesNotTheReceivedBytes) {
  const Bytes smallKeyLong = unhex(kSmallKeyLong);
  Buffer sizer;

  RSAPublicKey pub;
  ASSERT_TRUE(decodeAll(pub, smallKeyLong));
  std::unique_ptr<Key> copy(pub.clone());
  EXPECT_EQ(hex(der(*copy)), hex(smallKeyLong));
  const uint8_t modulus[] = {0x02, 0x5D};
  ASSERT_TRUE(pub.setModulusBytes(modulus, 2));
  EXPECT_EQ(hex(der(pub)), "30 08 02 02 02 5D 02 02 02 02");
  // 2 bytes of header and two integers of 4 bytes make 10, one less than the received form with
  // its long length.
  EXPECT_EQ(pub.getEncodedSize(&sizer), 10u);
  // Decoding into the used record replaces the altered modulus and brings back the received bytes,
  // so the next setter is tested from the same start; the result therefore shows 5B again.
  ASSERT_TRUE(decodeAll(pub, smallKeyLong));
  const uint8_t exponent[] = {0x03};
  ASSERT_TRUE(pub.setPublicExponentBytes(exponent, 1));
  EXPECT_EQ(hex(der(pub)), "30 07 02 02 02 5B 02 01 03");

  // The record keeps its bytes through a copy and writes them under the
  // tag it was read with; a new algorithm or key drops them, and a key it
  // holds still writes back its own.
  const Bytes spkiLong = smallSpkiLong();
  SubjectPublicKeyInfo spki;
  ASSERT_TRUE(decodeAll(spki, spkiLong));
  std::unique_ptr<SubjectPublicKeyInfo> spkiCopy(spki.clone());
  EXPECT_EQ(hex(der(*spkiCopy)), hex(spkiLong));
  Buffer tagged;
  // The outer tag and length are written anew: 1D is 29, that is 15 bytes of algorithm and 14 of
  // BIT STRING. The BIT STRING length is in short form too, while the key inside still has its 30
  // 81 08.
  spki.encodeTagged(0xA1, &tagged);
  EXPECT_EQ(hex(testutil::content(tagged)),
            std::string("A1 1D ") + kRsaAlgorithm + " 03 0C 00 " + kSmallKeyLong);
  // The new algorithm element has 10 bytes, and 10 + 14 gives the outer length 18 in hex.
  spki.setAlgorithm("2.5.8.1.1");
  EXPECT_EQ(hex(der(spki)),
            std::string("30 18 30 08 06 04 55 08 01 01 05 00 03 0C 00 ") + kSmallKeyLong);
  // copy was cloned before pub was changed, so it still carries the long-form bytes of the key.
  spkiCopy->setKey(copy.get());
  EXPECT_EQ(hex(der(*spkiCopy)),
            std::string("30 1D ") + kRsaAlgorithm + " 03 0C 00 " + kSmallKeyLong);
  EXPECT_EQ(spkiCopy->getEncodedSize(&sizer), 31u);
  // pub had its exponent changed above and holds no received bytes, so the key inside shrinks from
  // 11 bytes to 9 and the outer length from 1D to 1B.
  spkiCopy->setKey(&pub);
  EXPECT_EQ(hex(der(*spkiCopy)),
            std::string("30 1B ") + kRsaAlgorithm + " 03 0A 00 30 07 02 02 02 5B 02 01 03");

  // A private key read again through its components, or generated, drops
  // the bytes of the element it was read from.
  OpensslForms f = formsOf(keytest::opensslRsaKey(1024));
  const Bytes privateLong = privateLongForm(f.rsaPrivate);
  RSAPrivateKey priv;
  ASSERT_TRUE(decodeAll(priv, privateLong));
  Buffer components;
  priv.encodeComponents(&components);
  // The components carry the same values as before, so after reading them the record must encode
  // to openssl's DER, not to the four-octet form.
  ASSERT_EQ(priv.decodeComponents(&components), 1);
  EXPECT_EQ(hex(der(priv)), hex(f.rsaPrivate));
  // Decoding again puts received bytes back in place; otherwise generate() would have nothing to
  // drop and the check below would prove little.
  ASSERT_TRUE(decodeAll(priv, privateLong));
  ASSERT_TRUE(priv.generate(1024, nullptr));
  const Bytes generated = der(priv);
  EXPECT_EQ(priv.getEncodedSize(&sizer), generated.size());
  EXPECT_EQ(hex(generated), hex(valuesDer(priv)));

  // A DES key given its parity is written from its parts.
  const Bytes desLong =
      unhex("03 81 19 00 30 16 03 09 00 00 23 45 67 89 AB CD EF 03 09 00 12 34 56 78 90 AB CD EF");
  // The first key byte is 00, which has even parity. Decoding leaves it alone, as the copy shows,
  // and setParity makes it 01; the other bytes of the key have odd parity already and stay as they
  // are.
  DESKey des;
  ASSERT_TRUE(decodeAll(des, desLong));
  std::unique_ptr<Key> desCopy(des.clone());
  EXPECT_EQ(hex(der(*desCopy)), hex(desLong));
  des.setParity();
  EXPECT_EQ(hex(der(des)),
            "03 19 00 30 16 03 09 00 01 23 45 67 89 AB CD EF 03 09 00 12 34 56 78 90 AB CD EF");
}

// 03 01 00 is a BIT STRING with nothing but its unused-bits byte. It decodes successfully, so a
// caller cannot take a true result as proof that there is a key and must test getKey for null.
TEST(Keys, EmptyBitStringMeansNoKey) {
  SubjectPublicKeyInfo spki;
  Bytes d = unhex("30 12 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 01 00");
  ASSERT_TRUE(decodeAll(spki, d));
  EXPECT_EQ(spki.getKey(), nullptr);
  EXPECT_EQ(spki.getKeyLength(), 0u);
  EXPECT_EQ(spki.isKeyEncodingMinimal(), 255);
  EXPECT_EQ(hex(der(spki)), hex(d));
}

// setKey does not take a private key: the record is left without a key, and the caller has to pass
// the result of getPublicKey instead.
TEST(Keys, PrivateKeyLeavesNoKeyInSpki) {
  RSAPrivateKey key;
  ASSERT_TRUE(key.generate(1024, nullptr));
  SubjectPublicKeyInfo spki;
  spki.setAlgorithm("1.2.840.113549.1.1.1");
  spki.setKey(&key);
  EXPECT_EQ(spki.getKeyRef(), nullptr);
}

TEST(DesKeys, EncodingAndSpkiRoundTrip) {
  Bytes k = unhex("01 23 45 67 89 AB CD EF"), iv = unhex("12 34 56 78 90 AB CD EF");
  DESKey des(k.data(), iv.data());
  EXPECT_EQ(hex(der(des)),
            "03 19 00 30 16 03 09 00 01 23 45 67 89 AB CD EF 03 09 00 12 34 56 78 90 AB CD EF");
  Buffer sizer;
  // 2 bytes of header and 25 of content, the content being the unused-bits byte and a 24-byte
  // SEQUENCE.
  EXPECT_EQ(des.getEncodedSize(&sizer), 27u);

  // The bytes have odd parity already, so setting parity does not change them and they can be
  // compared directly.
  Bytes k24 = unhex("01 23 45 67 89 AB CD EF 23 45 67 89 AB CD EF 01 45 67 89 AB CD EF 01 23");
  DES3Key des3(k24.data(), iv.data());
  std::unique_ptr<uint8_t[]> bytes(des3.getKeyBytes());
  EXPECT_EQ(hex(bytes.get(), 24), hex(k24));
  Bytes enc = der(des3);
  // The first 3 bytes are tag, length and unused bits of the outer string, the 2 are the SEQUENCE
  // header, and the four strings hold three key parts and the IV: 49 bytes in all.
  EXPECT_EQ(enc.size(), 3u + 2 + 4 * 11);  // BIT STRING { SEQUENCE { 4 x BIT STRING(8) } }

  SubjectPublicKeyInfo spki;
  // This OID is triple DES in CBC mode; the decoder must arrive at a 24-byte key from it.
  spki.setAlgorithm("1.2.840.113549.3.7");
  spki.setKey(&des3);
  Bytes spkiDer = der(spki);
  SubjectPublicKeyInfo back;
  ASSERT_TRUE(decodeAll(back, spkiDer));
  EXPECT_EQ(hex(der(back)), hex(spkiDer));
  EXPECT_EQ(back.getKeyLength(), 24u);
  std::unique_ptr<Key> key(back.getKey());
  ASSERT_TRUE(key);
  std::unique_ptr<uint8_t[]> kb(key->getKeyBytes());
  EXPECT_EQ(hex(kb.get(), 24), hex(k24));

  // Inner strings must be exactly 8 bytes.
  for (const char* bad :
       {"03 18 00 30 15 03 08 00 01 23 45 67 89 AB CD 03 09 00 12 34 56 78 90 AB CD EF",
        "03 1A 00 30 17 03 0A 00 01 23 45 67 89 AB CD EF 00 03 09 00 12 34 56 78 90 AB CD EF",
        "03 1A 00 30 16 03 09 00 01 23 45 67 89 AB CD EF 03 09 00 12 34 56 78 90 AB CD EF 00",
        "03 19 01 30 16 03 09 00 01 23 45 67 89 AB CD EF 03 09 00 12 34 56 78 90 AB CD EF"}) {
    // In turn: a key of 7 bytes, a key of 9 bytes, a byte left over after the SEQUENCE, and a
    // non-zero count of unused bits.
    DESKey d;
    EXPECT_FALSE(decodeAll(d, unhex(bad))) << bad;
  }
}

TEST(DesKeys, ParityOnBytesZeroToSixAndWeakKeysInAnyParity) {
  Bytes zero(8, 0);
  DESKey z(zero.data());
  std::unique_ptr<uint8_t[]> zb(z.getKeyBytes());
  // Parity is set on bytes 0 to 6, turning 00 into 01; byte 7 is left as given.
  EXPECT_EQ(hex(zb.get(), 8), "01 01 01 01 01 01 01 00");
  EXPECT_EQ(z.isWeak(), 255);

  // The four weak and twelve semi-weak keys of DES, written with odd parity.
  const char* weak[] = {
      "0101010101010101", "FEFEFEFEFEFEFEFE", "1F1F1F1F0E0E0E0E", "E0E0E0E0F1F1F1F1",
      "01FE01FE01FE01FE", "FE01FE01FE01FE01", "1FE01FE00EF10EF1", "E01FE01FF10EF10E",
      "01E001E001F101F1", "E001E001F101F101", "1FFE1FFE0EFE0EFE", "FE1FFE1FFE0EFE0E",
      "011F011F010E010E", "1F011F010E010E01", "E0FEE0FEF1FEF1FE", "FEE0FEE0FEF1FEF1"};
  for (const char* w : weak) {
    Bytes b = unhex(w);
    // Toggles the low bit, which is parity and not key material, in different sets of bytes: all
    // eight for 0, the odd positions for 1, positions 1, 4 and 7 for 2, positions 1 and 5 for 3.
    // The key must be recognised as weak in each form.
    for (int flips = 0; flips < 4; ++flips) {
      Bytes v = b;
      for (int i = 0; i < 8; ++i)
        if ((i + flips) % (flips + 1) == 0) v[i] ^= 1;
      EXPECT_EQ(DesKeyBase::isWeakPart(v.data()), 255) << hex(v);
    }
  }
  // The control: a key outside the table must not be reported as weak.
  Bytes strong = unhex("0123456789ABCDEF");
  EXPECT_EQ(DesKeyBase::isWeakPart(strong.data()), 0);

  Bytes two = unhex("0123456789ABCDEF 0101010101010100");
  DES2Key k2(two.data());
  EXPECT_EQ(k2.isKey1Weak(), 0);
  EXPECT_EQ(k2.isKey2Weak(), 255);
  // One weak part is enough to make the whole key weak.
  EXPECT_EQ(k2.isWeak(), 255);
}

TEST(DesKeys, GenerationDrawsAgainWhileWeakAndGivesUp) {
  int calls = 0;
  // IV, then one weak draw, then a good one for each part.
  keytest::ScriptedGenerator gen([&](uint8_t* b, int32_t n) {
    ++calls;
    Bytes v = calls % 2 == 0 ? unhex("FEFEFEFEFEFEFEFE") : unhex("0123456789ABCDEF");
    // v holds 8 bytes, so this relies on generate() asking for at most 8 at a time.
    std::memcpy(b, v.data(), n);
    return true;
  });
  DES3Key k;
  ASSERT_TRUE(k.generate(&gen));
  EXPECT_EQ(k.isWeak(), 0);
  // Odd calls return the good value and even calls the weak one: call 1 is the IV, then each of
  // the three parts takes a weak draw and a good one, which makes 7.
  EXPECT_EQ(calls, 1 + 2 * 3);

  keytest::ScriptedGenerator alwaysWeak([](uint8_t* b, int32_t n) {
    std::memset(b, 0x01, n);
    return true;
  });
  DESKey w;
  // The number of redraws is bounded, so a generator stuck on a weak value ends in false, not in
  // an endless loop, and no key bytes are left behind.
  EXPECT_FALSE(w.generate(&alwaysWeak));
  EXPECT_EQ(w.getKeyBytes(), nullptr);

  keytest::ScriptedGenerator failing([](uint8_t*, int32_t) { return false; });
  DES2Key f;
  EXPECT_FALSE(f.generate(&failing));

  SystemRandomGenerator sys;
  DESKey s;
  ASSERT_TRUE(s.generate(&sys));
  std::unique_ptr<uint8_t[]> sb(s.getKeyBytes());
  // Byte 7 is left out because its parity is not set and may be even.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(__builtin_popcount(sb[i]) % 2, 1);
}

TEST(Rc2Keys, GenerateAndClone) {
  SystemRandomGenerator sys;
  RC2Key k;
  Bytes iv(8, 7);
  k.setIV(iv.data());
  ASSERT_TRUE(k.generate(&sys, 16));
  EXPECT_EQ(k.getKeyLength(), 16u);
  // generate() discards the IV set before it, so callers have to set the IV afterwards.
  EXPECT_EQ(k.getIV(), nullptr);
  k.setEffectiveBits(40);
  std::unique_ptr<Key> c(k.clone());
  auto* rc2 = dynamic_cast<RC2Key*>(c.get());
  ASSERT_TRUE(rc2);
  // A copy that lost the effective bits would encrypt differently even with identical key bytes.
  EXPECT_EQ(rc2->getEffectiveBits(), 40u);
  EXPECT_EQ(std::memcmp(rc2->keyRef(), k.keyRef(), 16), 0);
  // RC2 keys have at most 128 bytes, so 129 is the first length to be refused.
  EXPECT_FALSE(k.generate(&sys, 129));
}
