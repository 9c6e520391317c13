// Keys the token makes, wraps, unwraps and derives, judged by openssl:
// RC2 keys and their ciphers and MAC, password-based keys (PBES1 with MD5,
// the PKCS#12 derivation, PBKDF2), RSA key pairs, wrapping and derivation.
#include "MechanismParameters.h"
#include "SoftTokenTestSupport.h"

using namespace softtoken_test;

namespace {

using softtoken::PbeParams;
using softtoken::Pbkd2Params;
using softtoken::Rc2CbcParams;

// Odd parity on bytes 0-6 of each 8-byte part, as the token sets it.
Bytes withParity(Bytes b) {
  for (size_t i = 0; i < b.size(); ++i) {
    // The eighth byte of each part stays as given: in a 24-byte key that is bytes 7, 15 and 23.
    // Expected values built here would differ from the token's if this byte were adjusted too.
    if (i % 8 == 7) continue;
    unsigned char c = b[i] & 0xFE;
    // The low bit is cleared before counting, so only the upper seven bits decide. 0x03 becomes
    // 0x02 with one bit set and stays 0x02; 0x00 has none set and becomes 0x01.
    int ones = __builtin_popcount(c);
    b[i] = static_cast<unsigned char>(c | (ones % 2 == 0 ? 1 : 0));
  }
  return b;
}

// The left part is taken by value and extended, so the caller's own bytes stay as they were.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The helpers come in two kinds. generated and value check the status themselves and give back a
// result, for steps that must work; generate and unwrap return the status, and encrypt and wrap
// hand it out through rv, so that a test can also expect a refusal.
class Keys : public SoftTokenRoad {
 protected:
  CK_RV generate(CK_MECHANISM m, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* h) {
    // An empty template goes in as a null pointer with count 0. The mechanism is a by-value copy,
    // but the parameter it points to still belongs to the caller and must live through the call.
    return f->C_GenerateKey(s, &m, t.empty() ? nullptr : t.data(), t.size(), h);
  }
  CK_OBJECT_HANDLE generated(CK_MECHANISM m, CK_KEY_TYPE type, CK_ULONG length = 0) {
    CK_BBOOL yes = CK_TRUE;
    // The key is made extractable because value reads CKA_VALUE back, and the tests compare that
    // value with openssl's.
    std::vector<CK_ATTRIBUTE> t = {attr(CKA_KEY_TYPE, &type, sizeof type),
                                   attr(CKA_EXTRACTABLE, &yes, 1)};
    // A length of 0 means that none is named. Key types with a fixed size need this: a DES key
    // asked for with 20 bytes is refused with CKR_KEY_SIZE_RANGE further down.
    if (length) t.push_back(attr(CKA_VALUE_LEN, &length, sizeof length));
    CK_OBJECT_HANDLE h = 0;
    // A failure is recorded but does not stop the test, so the caller goes on with whatever handle
    // is in h, 0 if nothing was written.
    EXPECT_EQ(generate(m, t, &h), CKR_OK);
    return h;
  }
  Bytes value(CK_OBJECT_HANDLE h) {
    // With a null pointer the first call only reports the length. The second call reuses the same
    // attribute, whose ulValueLen now states the size of the buffer.
    CK_ATTRIBUTE a = attr(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  Bytes encrypt(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv = nullptr) {
    CK_RV r = f->C_EncryptInit(s, &m, key);
    // When the init is refused there is nothing to encipher, so the result is empty. A caller that
    // passes no rv sees the refusal only as that empty result.
    if (r != CKR_OK) {
      if (rv) *rv = r;
      return {};
    }
    return twoStep(
        [&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_Encrypt(s, in(data), data.size(), o, n); },
        rv);
  }
  Bytes wrap(CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, CK_RV* rv = nullptr) {
    // The lambda fixes the keys and the mechanism and leaves just the output buffer and its length
    // open, which is the shape twoStep drives.
    return twoStep(
        [&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_WrapKey(s, &m, wrapping, key, o, n); },
        rv);
  }
  CK_RV unwrap(CK_MECHANISM m, CK_OBJECT_HANDLE unwrapping, const Bytes& wrapped,
               std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* h) {
    return f->C_UnwrapKey(s, &m, unwrapping, in(wrapped), wrapped.size(), t.data(), t.size(), h);
  }
};

// ---------------------------------------------------------------------- RC2

TEST_P(Keys, Rc2KeysEncipherAndMacAsOpensslDoes) {
  const Bytes iv = ot::FromHex("0011223344556677");
  // The effective key bits are a parameter of their own in RC2, apart from the key length. Each
  // row sets them to eight times the length (5 bytes and 40 bits, for example), which is what the
  // named openssl cipher uses.
  const struct {
    CK_ULONG length, bits;
    CK_MECHANISM_TYPE mechanism;
    const char* cipher;
    bool padded;
  } cases[] = {
      {16, 128, CKM_RC2_ECB, "rc2-ecb", false},    {16, 128, CKM_RC2_CBC, "rc2-cbc", false},
      {16, 128, CKM_RC2_CBC_PAD, "rc2-cbc", true}, {5, 40, CKM_RC2_CBC_PAD, "rc2-40-cbc", true},
      {8, 64, CKM_RC2_CBC, "rc2-64-cbc", false},   {8, 64, CKM_RC2_CBC_PAD, "rc2-64-cbc", true}};
  CK_MECHANISM gen{CKM_RC2_KEY_GEN, nullptr, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + std::string(c.padded ? " padded" : ""));
    const CK_OBJECT_HANDLE key = generated(gen, CKK_RC2, c.length);
    // The token picks the key at random, so its value is read back and given to openssl on the
    // command line.
    const Bytes k = value(key);
    ASSERT_EQ(k.size(), c.length);
    Rc2CbcParams cbc{c.bits, {}};
    // The parameter holds the IV itself and not a pointer to it, so the eight bytes are copied in.
    std::copy(iv.begin(), iv.end(), cbc.iv);
    CK_ULONG bits = c.bits;
    const bool isEcb = c.mechanism == CKM_RC2_ECB;
    // ECB takes the effective bits alone as its parameter, CBC the structure with bits and IV.
    // Both variables are declared outside the choice, since the mechanism keeps only a pointer to
    // one of them.
    CK_MECHANISM m{c.mechanism, isEcb ? static_cast<void*>(&bits) : &cbc,
                   isEcb ? sizeof bits : sizeof cbc};
    // RC2 lives in openssl's legacy provider. Once a provider is named the default one is no
    // longer loaded by itself, so it is named as well.
    const std::string args = std::string("enc -") + c.cipher +
                             " -provider legacy -provider default" + " -K " + ot::ToHex(k) +
                             (isEcb ? "" : " -iv " + ot::ToHex(iv)) + (c.padded ? "" : " -nopad");
    for (size_t len : {8, 24, 29}) {
      // 29 bytes are not whole blocks, so only the padded rows take them, giving 32 bytes of
      // ciphertext. With padding, 8 bytes grow to 16, because a full block is added to data that
      // already fits.
      if (len % 8 && !c.padded) continue;
      const Bytes data = pattern(len, static_cast<unsigned>(len + c.length));
      const Bytes want = openssl(args + " -e -in IN -out OUT", data);
      EXPECT_EQ(encrypt(m, key, data), want) << len;
      ASSERT_EQ(f->C_DecryptInit(s, &m, key), CKR_OK);
      // The token deciphers openssl's output and not its own, so an error made alike in both
      // directions cannot cancel out.
      EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
                  return f->C_Decrypt(s, in(want), want.size(), o, n);
                }),
                data);
    }
    f->C_DestroyObject(s, key);
  }
  // The MAC: the first 4 bytes of the last CBC block over the zero-padded
  // data, from a zero IV.
  const CK_OBJECT_HANDLE key = generated(gen, CKK_RC2, 16);
  const Bytes k = value(key);
  // The lengths cover a part of a block, exactly one block, one block and a part, and many blocks.
  for (size_t len : {1, 8, 13, 64}) {
    const Bytes data = pattern(len, 40 + static_cast<unsigned>(len));
    Bytes padded = data;
    // This rounds up to whole blocks: 13 becomes 16 and 1 becomes 8, while 8 stays 8 and gains no
    // extra block.
    padded.resize((len + 7) / 8 * 8, 0);
    const Bytes blocks = openssl("enc -rc2-cbc -provider legacy -provider default -nopad -K " +
                                     ot::ToHex(k) + " -iv 0000000000000000 -in IN -out OUT",
                                 padded);
    // For 13 bytes of data the ciphertext has 16 bytes, and the MAC is bytes 8 to 11 of it.
    const Bytes want(blocks.end() - 8, blocks.end() - 4);
    CK_ULONG bits = 128;
    // As with ECB, the parameter is just the effective bits; the mechanism has no place for an IV.
    CK_MECHANISM m{CKM_RC2_MAC, &bits, sizeof bits};
    ASSERT_EQ(f->C_SignInit(s, &m, key), CKR_OK);
    EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
                return f->C_Sign(s, in(data), data.size(), o, n);
              }),
              want)
        << len;
    ASSERT_EQ(f->C_VerifyInit(s, &m, key), CKR_OK);
    // The MAC checked here is the one built from openssl's output, so verification does not lean
    // on the token's own signing.
    EXPECT_EQ(f->C_Verify(s, in(data), data.size(), in(want), want.size()), CKR_OK);
  }
  // C_CreateObject does not make RC2 keys; only the token does.
  CK_RV rv = CKR_OK;
  // The key value is one the token made itself, so the refusal cannot come from its length or
  // content.
  createSecret(f, s, CKK_RC2, k, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
}

// ------------------------------------------------------- password-based keys

TEST_P(Keys, PasswordKeysEqualOpensslDigestsAndKdfs) {
  const Bytes password = toBytes("parola12"), salt = ot::FromHex("0102030405060708");
  const CK_ULONG count = 5;
  // The token writes the derived IV into this buffer through the pointer in pbe. The 0xEE filling
  // makes a buffer that was never written stand out.
  Bytes iv(8, 0xEE);
  PbeParams pbe{iv.data(),       const_cast<CK_BYTE_PTR>(password.data()),
                password.size(), const_cast<CK_BYTE_PTR>(salt.data()),
                salt.size(),     count};
  // The mechanism type is set before each use; the password, salt and count stay the same for all
  // of them.
  CK_MECHANISM mech{0, &pbe, sizeof pbe};

  // PBES1 with MD5: the digest of password and salt, digested again.
  Bytes chain = openssl("dgst -md5 -binary -out OUT IN", cat(password, salt));
  // The first digest was taken above, so with a count of 5 the loop runs four times and the chain
  // has five digests in all.
  for (CK_ULONG i = 1; i < count; ++i) chain = openssl("dgst -md5 -binary -out OUT IN", chain);
  mech.mechanism = CKM_PBE_MD5_DES_CBC;
  CK_OBJECT_HANDLE key = generated(mech, CKK_DES);
  // The 16 digest bytes are split in half: the first 8 become the DES key, with parity set, and
  // the last 8 the IV, unchanged.
  EXPECT_EQ(value(key), withParity(Bytes(chain.begin(), chain.begin() + 8)));
  EXPECT_EQ(iv, Bytes(chain.begin() + 8, chain.end()));

  // The PKCS#12 derivation: key (id 1), IV (id 2) and MAC key (id 3).
  auto kdf = [&](size_t n, int id) {
    // The password goes to openssl as hex of its plain bytes, so both sides derive from the same
    // bytes with no change of character form. The id chooses which of the three outputs is
    // derived.
    return openssl("kdf -keylen " + std::to_string(n) + " -kdfopt digest:SHA1 -kdfopt hexpass:" +
                   ot::ToHex(password) + " -kdfopt hexsalt:" + ot::ToHex(salt) +
                   " -kdfopt iter:" + std::to_string(count) + " -kdfopt id:" + std::to_string(id) +
                   " -binary -out OUT PKCS12KDF");
  };
  // The DES rows expect parity on the derived bytes, the RC2 rows expect them untouched. The
  // lengths are what each key type must come out with, though the template names none.
  const struct {
    CK_MECHANISM_TYPE m;
    CK_KEY_TYPE type;
    size_t length;
    bool des;
  } rows[] = {{CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, 24, true},
              {CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, 16, true},
              {CKM_PBE_SHA1_RC2_128_CBC, CKK_RC2, 16, false},
              {CKM_PBE_SHA1_RC2_40_CBC, CKK_RC2, 5, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.m);
    // The IV depends only on password, salt and count, so it is the same in every row. Without the
    // refill, a row that wrote no IV would pass on the one left by the row before. Filling in
    // place also keeps the address that pbe holds.
    std::fill(iv.begin(), iv.end(), 0xEE);
    mech.mechanism = row.m;
    key = generated(mech, row.type);
    const Bytes k = kdf(row.length, 1);
    EXPECT_EQ(value(key), row.des ? withParity(k) : k);
    EXPECT_EQ(iv, kdf(8, 2));
  }
  mech.mechanism = CKM_PBA_SHA1_WITH_SHA1_HMAC;
  std::fill(iv.begin(), iv.end(), 0xEE);
  key = generated(mech, CKK_GENERIC_SECRET);
  // The MAC key is 20 bytes, the size of a SHA-1 digest, and as a generic secret it gets no
  // parity.
  EXPECT_EQ(value(key), kdf(20, 3));
  EXPECT_EQ(iv, Bytes(8, 0xEE));  // no IV for the MAC key

  // PBKDF2 with HMAC-SHA1, blocks numbered from 0: block 0 is the HMAC
  // chain over salt || 00 00 00 00, block 1 the standard's first.
  Pbkd2Params p2{1,      const_cast<CK_BYTE_PTR>(salt.data()),     salt.size(),     count,
                 1,      const_cast<CK_BYTE_PTR>(password.data()), password.size(), nullptr,
                 nullptr};
  CK_MECHANISM pbkd2{CKM_PKCS5_PBKD2, &p2, sizeof p2};
  auto hmac = [&](const Bytes& data) {
    return openssl(
        "mac -digest SHA1 -macopt hexkey:" + ot::ToHex(password) + " -binary -in IN -out OUT HMAC",
        data);
  };
  // block0 starts as a copy of the first HMAC. From here on u carries the chain and block0 the
  // running XOR.
  Bytes u = hmac(cat(salt, Bytes(4, 0))), block0 = u;
  // With a count of 5 four more HMACs follow, each over the result before it, so five values are
  // combined in the block.
  for (CK_ULONG i = 1; i < count; ++i) {
    u = hmac(u);
    for (size_t j = 0; j < block0.size(); ++j) block0[j] ^= u[j];
  }
  const Bytes standard =
      openssl("kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt hexpass:" + ot::ToHex(password) +
              " -kdfopt hexsalt:" + ot::ToHex(salt) + " -kdfopt iter:" + std::to_string(count) +
              " -binary -out OUT PBKDF2");
  // A 24-byte key needs more than one 20-byte block: all of block 0 and then the first 4 bytes of
  // block 1. Parity is set on the joined bytes.
  const Bytes want = withParity(cat(block0, Bytes(standard.begin(), standard.begin() + 4)));
  const CK_OBJECT_HANDLE first = generated(pbkd2, CKK_DES3);
  EXPECT_EQ(value(first), want);
  EXPECT_EQ(value(generated(pbkd2, CKK_DES3)), want);  // every call the same
  // A shorter key is the front of the same output. The parity rule works byte by byte within each
  // 8-byte part, so the first part of the longer key can serve as the expected value.
  EXPECT_EQ(value(generated(pbkd2, CKK_DES)), Bytes(want.begin(), want.begin() + 8));
  // Twenty bytes are exactly block 0, here without parity, which shows the plain output of the
  // derivation.
  EXPECT_EQ(value(generated(pbkd2, CKK_GENERIC_SECRET, 20)), block0);
}

// Each refusal starts from parameters that are accepted and changes one thing, so the returned
// code can be laid to that change.
TEST_P(Keys, GenerationRefusesBadParametersAndSizes) {
  const Bytes password = toBytes("parola12"), salt = ot::FromHex("0102030405060708");
  Bytes iv(8);
  CK_KEY_TYPE des = CKK_DES, rc2 = CKK_RC2, des3 = CKK_DES3;
  // An attribute holds a pointer to its value, so the key types and lengths are named variables
  // that last through the whole test.
  const CK_ATTRIBUTE desType = attr(CKA_KEY_TYPE, &des, sizeof des);
  const CK_ATTRIBUTE rc2Type = attr(CKA_KEY_TYPE, &rc2, sizeof rc2);
  const CK_ATTRIBUTE des3Type = attr(CKA_KEY_TYPE, &des3, sizeof des3);
  CK_ULONG big = 129, twenty = 20;
  const CK_ATTRIBUTE tooLong = attr(CKA_VALUE_LEN, &big, sizeof big);
  const CK_ATTRIBUTE len20 = attr(CKA_VALUE_LEN, &twenty, sizeof twenty);
  // The parameters come in by value, so the mechanism points at a copy that lives until the call
  // returns.
  auto pbe = [&](PbeParams p) {
    CK_MECHANISM m{CKM_PBE_MD5_DES_CBC, &p, sizeof p};
    CK_OBJECT_HANDLE h = 0;
    return generate(m, {desType}, &h);
  };
  const PbeParams good{iv.data(),       const_cast<CK_BYTE_PTR>(password.data()),
                       password.size(), const_cast<CK_BYTE_PTR>(salt.data()),
                       salt.size(),     3};
  // The unchanged parameters must work first; otherwise the refusals below would prove nothing.
  EXPECT_EQ(pbe(good), CKR_OK);
  PbeParams p = good;
  p.pInitVector = nullptr;
  EXPECT_EQ(pbe(p), CKR_MECHANISM_PARAM_INVALID);
  p = good;
  p.pPassword = nullptr;
  EXPECT_EQ(pbe(p), CKR_MECHANISM_PARAM_INVALID);
  p = good;
  p.pSalt = nullptr;
  EXPECT_EQ(pbe(p), CKR_MECHANISM_PARAM_INVALID);
  p = good;
  // This is the first count that does not fit in 32 bits. It must be refused and not cut down,
  // since its lower 32 bits are 0.
  p.ulIteration = CK_ULONG{1} << 32;
  EXPECT_EQ(pbe(p), CKR_MECHANISM_PARAM_INVALID);
  p = good;
  // The content is sound here and only the stated size is one byte too small.
  CK_MECHANISM shortParameter{CKM_PBE_MD5_DES_CBC, &p, sizeof p - 1};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(generate(shortParameter, {desType}, &h), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM wrongType{CKM_PBE_MD5_DES_CBC, &p, sizeof p};
  // The parameter has its full size again, so the DES3 type, which does not fit a DES mechanism,
  // is the only reason left to refuse.
  EXPECT_EQ(generate(wrongType, {des3Type}, &h), CKR_TEMPLATE_INCONSISTENT);

  Pbkd2Params p2{1,      const_cast<CK_BYTE_PTR>(salt.data()),     salt.size(),     3,
                 1,      const_cast<CK_BYTE_PTR>(password.data()), password.size(), nullptr,
                 nullptr};
  auto pbkd2 = [&](Pbkd2Params q, std::vector<CK_ATTRIBUTE> t) {
    CK_MECHANISM m{CKM_PKCS5_PBKD2, &q, sizeof q};
    CK_OBJECT_HANDLE k = 0;
    return generate(m, t, &k);
  };
  EXPECT_EQ(pbkd2(p2, {desType}), CKR_OK);
  EXPECT_EQ(pbkd2(p2, {}), CKR_TEMPLATE_INCOMPLETE);
  // RC2 keys have no fixed size, so the type alone does not say how much to derive. DES implies 8
  // bytes, which is why it passes without a length above and is refused with 20 below.
  EXPECT_EQ(pbkd2(p2, {rc2Type}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(pbkd2(p2, {rc2Type, len20}), CKR_OK);
  EXPECT_EQ(pbkd2(p2, {desType, len20}), CKR_KEY_SIZE_RANGE);
  Pbkd2Params q = p2;
  q.saltSource = 2;
  EXPECT_EQ(pbkd2(q, {desType}), CKR_MECHANISM_PARAM_INVALID);
  q = p2;
  q.prf = 2;
  EXPECT_EQ(pbkd2(q, {desType}), CKR_MECHANISM_PARAM_INVALID);
  q = p2;
  q.pPrfData = nullptr;
  EXPECT_EQ(pbkd2(q, {desType}), CKR_MECHANISM_PARAM_INVALID);
  q = p2;
  q.iterations = CK_ULONG{1} << 32;
  EXPECT_EQ(pbkd2(q, {desType}), CKR_MECHANISM_PARAM_INVALID);

  CK_MECHANISM rc2Gen{CKM_RC2_KEY_GEN, nullptr, 0};
  // A missing length counts as an inconsistent template here, while PBKDF2 calls the same gap
  // incomplete. The two codes must be kept apart.
  EXPECT_EQ(generate(rc2Gen, {rc2Type}, &h), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(generate(rc2Gen, {rc2Type, tooLong}, &h), CKR_KEY_SIZE_RANGE);
  // The length of 20 is acceptable for RC2, so it is the DES type that does not fit the mechanism.
  EXPECT_EQ(generate(rc2Gen, {desType, len20}, &h), CKR_TEMPLATE_INCONSISTENT);
}

// ----------------------------------------------------------------- RSA pairs

TEST_P(Keys, RsaPairsSignAndOpensslVerifiesWithTheirPublicHalf) {
  const Bytes data = pattern(300, 7);
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    // The exponents are big-endian bytes: 1, 0, 1 is 65537.
    for (const Bytes& e : {Bytes{1, 0, 1}, Bytes{3}}) {
      SCOPED_TRACE(std::to_string(bits) + " e=" + ot::ToHex(e));
      CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE pub[] = {attr(CKA_MODULUS_BITS, &bits, sizeof bits),
                            attr(CKA_PUBLIC_EXPONENT, e.data(), e.size())};
      CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
      ASSERT_EQ(f->C_GenerateKeyPair(s, &m, pub, 2, nullptr, 0, &hPub, &hPriv), CKR_OK);
      // The modulus fills 128 or 256 bytes exactly. The exponent gets more room than it needs.
      Bytes n(bits / 8), exponent(8);
      CK_ULONG modulusBits = 0;
      CK_BBOOL local = CK_FALSE;
      CK_ATTRIBUTE read[] = {attr(CKA_MODULUS, n.data(), n.size()),
                             attr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()),
                             attr(CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits),
                             attr(CKA_LOCAL, &local, 1)};
      ASSERT_EQ(f->C_GetAttributeValue(s, hPub, read, 4), CKR_OK);
      // Cutting the buffer to the reported length makes the comparison strict: an exponent stored
      // with leading zero bytes would not equal the one asked for.
      exponent.resize(read[1].ulValueLen);
      EXPECT_EQ(exponent, e);
      EXPECT_EQ(modulusBits, bits);
      EXPECT_EQ(local, CK_TRUE);
      const Bytes sig = sign(CKM_SHA256_RSA_PKCS, hPriv, data);
      // An RSA signature is as long as the modulus, so 1024 bits give 128 bytes.
      ASSERT_EQ(sig.size(), bits / 8);
      EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, hPub, data, sig), CKR_OK);
      // openssl checks it with the public components.
      const std::string dir = ot::makePrivateTempDir("pair");
      // The configuration describes a PKCS#1 public key, a sequence of the two integers n and e.
      // openssl builds it from the attributes read above, so a wrong modulus or exponent would
      // make the verification fail.
      ot::writeFile(dir + "/conf", "asn1=SEQUENCE:k\n[k]\nn=INTEGER:0x" + ot::ToHex(n) +
                                       "\ne=INTEGER:0x" + ot::ToHex(e) + "\n");
      ot::writeFile(dir + "/data", std::string(data.begin(), data.end()));
      ot::writeFile(dir + "/sig", std::string(sig.begin(), sig.end()));
      const std::string q = ot::shellQuote(dir);
      // The steps are joined with &&, so the exit status is 0 only if the key could be built and
      // converted and the signature verified.
      EXPECT_EQ(ot::run("cd " + q +
                        " && openssl asn1parse -genconf conf -noout -out pkcs1.der && openssl rsa "
                        "-RSAPublicKey_in -inform DER -in pkcs1.der -pubout -out pub.pem "
                        "2>/dev/null && openssl dgst -sha256 -verify pub.pem -signature sig data"),
                0);
    }
  }
}

// The private template is empty unless a case needs it, so most cases turn on the size or the
// exponent alone.
TEST_P(Keys, KeyPairGenerationRefusesWhatItsRowDoesNotAllow) {
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  auto pair = [&](CK_ULONG bits, Bytes e, std::vector<CK_ATTRIBUTE> privateT = {}) {
    std::vector<CK_ATTRIBUTE> pub = {attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    // An empty exponent means that the attribute is left out of the template, not that it is sent
    // with no bytes.
    if (!e.empty()) pub.push_back(attr(CKA_PUBLIC_EXPONENT, e.data(), e.size()));
    return f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(),
                                privateT.empty() ? nullptr : privateT.data(), privateT.size(),
                                &hPub, &hPriv);
  };
  // 1020 lies between the refused 256 and the accepted 1024, so it fails as a value and not as a
  // size out of range.
  EXPECT_EQ(pair(1020, {}), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(pair(4096, {}), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(pair(256, {}), CKR_KEY_SIZE_RANGE);
  // 1, 0, 0 is 65536. An even exponent cannot belong to an RSA key.
  EXPECT_EQ(pair(1024, {1, 0, 0}), CKR_ATTRIBUTE_VALUE_INVALID);
  const Bytes n(64, 0xC3);
  // The modulus is a result of the generation, so a template may not bring its own.
  EXPECT_EQ(pair(1024, {3}, {attr(CKA_MODULUS, n.data(), n.size())}), CKR_TEMPLATE_INCONSISTENT);
  CK_BBOOL yes = CK_TRUE;
  EXPECT_EQ(pair(1024, {3}, {attr(CKA_LOCAL, &yes, 1)}), CKR_ATTRIBUTE_READ_ONLY);
  // A token pair needs a read-write session; slot 0 keeps no token objects.
  EXPECT_EQ(pair(1024, {3}, {attr(CKA_TOKEN, &yes, 1)}), CKR_SESSION_READ_ONLY);
  // This mechanism signs and wraps elsewhere in these tests, but it does not generate pairs.
  CK_MECHANISM other{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pub = attr(CKA_MODULUS_BITS, &bits, sizeof bits);
  EXPECT_EQ(f->C_GenerateKeyPair(s, &other, &pub, 1, nullptr, 0, &hPub, &hPriv),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_GenerateKeyPair(s, &m, nullptr, 0, nullptr, 0, &hPub, &hPriv), CKR_ARGUMENTS_BAD);
}

// The recover forms follow the use they extend unless the template names
// them: a pair made for unwrapping alone signs in no form.
TEST_P(Keys, RecoverFormsFollowTheirUse) {
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  auto flag = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    // The start value is neither CK_TRUE nor CK_FALSE, so a flag that was never filled in matches
    // no expectation.
    CK_BBOOL v = 0xEE;
    CK_ATTRIBUTE a = attr(type, &v, 1);
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  };
  CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};
  // Every row sets both halves alike, so one pair of flags and one pair of codes serves the
  // signing side and the verifying side.
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> pub, priv;
    CK_BBOOL signs, recovers;  // the stored flags of the private key
    CK_RV signInit, recoverInit;
  };
  const Case cases[] = {
      {"defaults", {}, {}, CK_TRUE, CK_TRUE, CKR_OK, CKR_OK},
      {"no signing",
       {attr(CKA_VERIFY, &no, 1)},
       {attr(CKA_SIGN, &no, 1)},
       CK_FALSE,
       CK_FALSE,
       CKR_KEY_FUNCTION_NOT_PERMITTED,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      // Named apart: kept as named, but recovery still needs the use.
      {"recovery alone",
       {attr(CKA_VERIFY, &no, 1), attr(CKA_VERIFY_RECOVER, &yes, 1)},
       {attr(CKA_SIGN, &no, 1), attr(CKA_SIGN_RECOVER, &yes, 1)},
       CK_FALSE,
       CK_TRUE,
       CKR_KEY_FUNCTION_NOT_PERMITTED,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"signing without recovery",
       {attr(CKA_VERIFY_RECOVER, &no, 1)},
       {attr(CKA_SIGN_RECOVER, &no, 1)},
       CK_TRUE,
       CK_FALSE,
       CKR_OK,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The templates are copied because the modulus size, common to all rows, is added to the
    // public one.
    std::vector<CK_ATTRIBUTE> pub = c.pub, priv = c.priv;
    pub.push_back(attr(CKA_MODULUS_BITS, &bits, sizeof bits));
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(),
                                   priv.empty() ? nullptr : priv.data(), priv.size(), &hPub,
                                   &hPriv),
              CKR_OK);
    EXPECT_EQ(flag(hPriv, CKA_SIGN), c.signs);
    EXPECT_EQ(flag(hPriv, CKA_SIGN_RECOVER), c.recovers);
    EXPECT_EQ(flag(hPub, CKA_VERIFY), c.signs);
    EXPECT_EQ(flag(hPub, CKA_VERIFY_RECOVER), c.recovers);
    // The operations begun here are not finished, yet the later rows still expect the plain result
    // of their own inits.
    EXPECT_EQ(f->C_SignInit(s, &pkcs1, hPriv), c.signInit);
    EXPECT_EQ(f->C_SignRecoverInit(s, &pkcs1, hPriv), c.recoverInit);
    EXPECT_EQ(f->C_VerifyInit(s, &pkcs1, hPub), c.signInit);
    EXPECT_EQ(f->C_VerifyRecoverInit(s, &pkcs1, hPub), c.recoverInit);
    // Turning signing off later turns recovery off with it.
    CK_ATTRIBUTE off = attr(CKA_SIGN, &no, 1);
    ASSERT_EQ(f->C_SetAttributeValue(s, hPriv, &off, 1), CKR_OK);
    // Only CKA_SIGN was set, so the recover flag must change with it. This holds even for the row
    // that had named recovery as CK_TRUE while signing was already off.
    EXPECT_EQ(flag(hPriv, CKA_SIGN_RECOVER), CK_FALSE);
    EXPECT_EQ(f->C_SignRecoverInit(s, &pkcs1, hPriv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    f->C_DestroyObject(s, hPub);
    f->C_DestroyObject(s, hPriv);
  }
}

// ------------------------------------------------------- wrapping, deriving

TEST_P(Keys, WrappedKeysOpenWithOpensslAndUnwrapToTheSameValue) {
  const Bytes k8 = ot::FromHex("0123456789ABCDEF"), iv = ot::FromHex("A1B2C3D4E5F60718");
  // The value already has its parity bits set, so it reads back equal whether or not the token
  // sets them again.
  const Bytes k16 = withParity(pattern(16, 9));
  const CK_OBJECT_HANDLE wrapping = createSecret(f, s, CKK_DES, k8);
  const CK_OBJECT_HANDLE key = createSecret(f, s, CKK_DES2, k16);
  CK_MECHANISM pad{CKM_DES_CBC_PAD, const_cast<CK_BYTE_PTR>(iv.data()), 8};
  CK_MECHANISM plain{CKM_DES_CBC, const_cast<CK_BYTE_PTR>(iv.data()), 8};
  const Bytes wrapped = wrap(pad, wrapping, key);
  // 16 bytes are whole blocks already, so the padding adds a full block and makes 24; without
  // padding the size stays 16.
  ASSERT_EQ(wrapped.size(), 24u);
  EXPECT_EQ(wrap(plain, wrapping, key).size(), 16u);
  // openssl removes the padding while deciphering, so exactly the 16 key bytes are left.
  EXPECT_EQ(openssl("enc -d -des-cbc -provider legacy -provider default -K " + ot::ToHex(k8) +
                        " -iv " + ot::ToHex(iv) + " -in IN -out OUT",
                    wrapped),
            k16);
  // Unwrapping strips the padding: the key is 16 bytes again.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE des2 = CKK_DES2, generic = CKK_GENERIC_SECRET;
  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(
      unwrap(pad, wrapping, wrapped,
             {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &des2, sizeof des2)}, &back),
      CKR_OK);
  EXPECT_EQ(value(back), k16);
  // A generic secret of 20 bytes wrapped without padding comes back with
  // its length.
  const Bytes k20 = pattern(20, 11);
  const CK_OBJECT_HANDLE secret = createSecret(f, s, CKK_GENERIC_SECRET, k20);
  const Bytes w20 = wrap(plain, wrapping, secret);
  // 20 bytes are filled up to 24 for the unpadded cipher. Nothing in the result tells the filling
  // from the key, so the unwrapping template has to name the length of 20.
  ASSERT_EQ(w20.size(), 24u);
  CK_ULONG twenty = 20;
  ASSERT_EQ(unwrap(plain, wrapping, w20,
                   {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &generic, sizeof generic),
                    attr(CKA_VALUE_LEN, &twenty, sizeof twenty)},
                   &back),
            CKR_OK);
  EXPECT_EQ(value(back), k20);
  // Wrong padding is refused.
  Bytes bad = wrapped;
  // Changing one byte of the last ciphertext block garbles the whole deciphered block. That block
  // held only padding, so the key part is intact and the padding check alone must refuse it.
  bad.back() ^= 0x5A;
  EXPECT_EQ(
      unwrap(pad, wrapping, bad,
             {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &des2, sizeof des2)}, &back),
      CKR_FUNCTION_FAILED);
  // RSA: a public key wraps a secret key, its private key unwraps it.
  const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, "R1024");
  const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, "R1024");
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  const Bytes wr = wrap(rsa, pub, key);
  // The wrapped key is one RSA block, 128 bytes for a 1024-bit modulus, whatever the length of the
  // key inside.
  ASSERT_EQ(wr.size(), 128u);
  ASSERT_EQ(
      unwrap(rsa, priv, wr,
             {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &des2, sizeof des2)}, &back),
      CKR_OK);
  EXPECT_EQ(value(back), k16);
  // A private key does not wrap, a public key does not unwrap, and RSA
  // mechanisms need the RSA half of the right class.
  CK_RV rv = CKR_OK;
  wrap(rsa, priv, key, &rv);
  // An RSA key of the wrong class is reported as a bad handle, while the DES key below is reported
  // as a wrong type. Each refusal read through rv here has its own code, so a value left from the
  // call before would not pass.
  EXPECT_EQ(rv, CKR_WRAPPING_KEY_HANDLE_INVALID);
  EXPECT_EQ(unwrap(rsa, pub, wr, {attr(CKA_CLASS, &cls, sizeof cls)}, &back),
            CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  wrap(rsa, wrapping, key, &rv);
  EXPECT_EQ(rv, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(unwrap(rsa, wrapping, wr, {attr(CKA_CLASS, &cls, sizeof cls)}, &back),
            CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
  // A key that may not leave is not wrapped.
  CK_BBOOL no = CK_FALSE;
  // This key has the same type and value as the one wrapped above; CKA_EXTRACTABLE is the one
  // thing that makes it stay.
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &des2, sizeof des2),
                      attr(CKA_VALUE, k16.data(), k16.size()), attr(CKA_EXTRACTABLE, &no, 1)};
  CK_OBJECT_HANDLE kept = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 4, &kept), CKR_OK);
  wrap(pad, wrapping, kept, &rv);
  EXPECT_EQ(rv, CKR_KEY_NOT_WRAPPABLE);
  CK_MECHANISM ecb3{CKM_DES3_ECB, nullptr, 0};
  wrap(ecb3, wrapping, key, &rv);
  EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
  // The value of an unwrapped key comes from the wrapped bytes, so a template that also gives
  // CKA_VALUE contradicts it.
  EXPECT_EQ(
      unwrap(pad, wrapping, wrapped,
             {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_VALUE, k8.data(), k8.size())}, &back),
      CKR_TEMPLATE_INCONSISTENT);
}

// RSA private keys travel as PKCS#8 PrivateKeyInfo: openssl reads what the
// token wraps, and the token unwraps what openssl made into a key that
// signs as the original does.
TEST_P(Keys, RsaKeysWrapAsPkcs8AndUnwrapToKeysThatSign) {
  const Bytes k24 = withParity(pattern(24, 17)), iv = ot::FromHex("0102030405060708");
  const CK_OBJECT_HANDLE wrapping = createSecret(f, s, CKK_DES3, k24);
  CK_MECHANISM pad{CKM_DES3_CBC_PAD, const_cast<CK_BYTE_PTR>(iv.data()), 8};
  CK_MECHANISM plain{CKM_DES3_CBC, const_cast<CK_BYTE_PTR>(iv.data()), 8};
  // The command is shared by both directions; -d or -e and, where wanted, -nopad are added at each
  // use.
  const std::string enc = "enc -des-ede3-cbc -K " + ot::ToHex(k24) + " -iv " + ot::ToHex(iv);
  const Bytes data = pattern(64, 19);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  // CKA_SIGN is asked for because the unwrapped key is judged by the signature it makes.
  const std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof cls),
                                       attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                                       attr(CKA_SIGN, &yes, 1)};
  for (const char* name : {"R1024", "E3"}) {
    SCOPED_TRACE(name);
    const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, name);
    // PKCS#1 v1.5 signatures have no random part, so the same key and data give the same bytes.
    // Equal signatures below therefore show that the private key survived the journey.
    const Bytes original = sign(CKM_SHA256_RSA_PKCS, priv, data);
    const Bytes pkcs8 = openssl("pkcs8 -topk8 -nocrypt -in " + ot::shellQuote(keyPath(name)) +
                                " -outform DER -out OUT");
    // What the token wraps opens to the PrivateKeyInfo openssl writes.
    const Bytes wrapped = wrap(pad, wrapping, priv);
    const Bytes opened = openssl(enc + " -d -in IN -out OUT", wrapped);
    // The comparison covers the whole encoding, so the token must write the same DER as openssl,
    // not just something openssl can read.
    EXPECT_EQ(opened, pkcs8);
    EXPECT_EQ(
        openssl("pkey -inform DER -in IN -pubout -outform DER -out OUT", opened),
        openssl("pkey -in " + ot::shellQuote(keyPath(name)) + " -pubout -outform DER -out OUT"));
    // What openssl enciphers unwraps to a key that signs the same.
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(unwrap(pad, wrapping, openssl(enc + " -e -in IN -out OUT", pkcs8), t, &back), CKR_OK);
    EXPECT_EQ(sign(CKM_SHA256_RSA_PKCS, back, data), original);
    // Without padding the record is followed by up to 7 zero bytes, and
    // by nothing else.
    Bytes zeroed = pkcs8;
    // The record is rounded up to whole blocks: one of 634 bytes would get 6 zero bytes and reach
    // 640, and one that already fits would get none.
    zeroed.resize((pkcs8.size() + 7) / 8 * 8, 0);
    const std::string raw = enc + " -nopad -e -in IN -out OUT";
    EXPECT_EQ(wrap(plain, wrapping, priv), openssl(raw, zeroed));
    ASSERT_EQ(unwrap(plain, wrapping, openssl(raw, zeroed), t, &back), CKR_OK);
    EXPECT_EQ(sign(CKM_SHA256_RSA_PKCS, back, data), original);
    Bytes longer = zeroed;
    // Eight more zero bytes keep the length in whole blocks, so openssl can encipher it, but they
    // go past the 7 that rounding up can need.
    longer.resize(zeroed.size() + 8, 0);
    EXPECT_EQ(unwrap(plain, wrapping, openssl(raw, longer), t, &back), CKR_FUNCTION_FAILED);
    Bytes trailing = zeroed;
    trailing.resize(zeroed.size() + 8, 0);
    // The length equals that of the case before; here the bytes after the record are also not all
    // zero.
    trailing.back() = 1;
    EXPECT_EQ(unwrap(plain, wrapping, openssl(raw, trailing), t, &back), CKR_FUNCTION_FAILED);
    // A key that is not RSA is refused.
    CK_KEY_TYPE des = CKK_DES;
    // The wrapped bytes are the good ones from above, so the refusal comes from the template's key
    // type.
    EXPECT_EQ(
        unwrap(pad, wrapping, wrapped,
               {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &des, sizeof des)}, &back),
        CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

// The base key is digested once by openssl for each algorithm, and every derived key is compared
// with the front of that digest.
TEST_P(Keys, DerivedKeysAreTheLeadingDigestBytes) {
  const Bytes base = pattern(24, 13);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET, des = CKK_DES;
  CK_BBOOL yes = CK_TRUE;
  // The base key is created by hand because it needs CKA_DERIVE. The copy made by createSecret
  // below has the same value but not this right, and is refused for it.
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls),
                      attr(CKA_KEY_TYPE, &generic, sizeof generic),
                      attr(CKA_VALUE, base.data(), base.size()), attr(CKA_DERIVE, &yes, 1)};
  CK_OBJECT_HANDLE b = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 4, &b), CKR_OK);
  const CK_OBJECT_HANDLE notForDeriving = createSecret(f, s, CKK_GENERIC_SECRET, base);
  const struct {
    CK_MECHANISM_TYPE m;
    const char* digest;
  } rows[] = {{CKM_SHA1_KEY_DERIVATION, "sha1"}, {CKM_MD5_KEY_DERIVATION, "md5"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digest);
    const Bytes digest = openssl(std::string("dgst -") + row.digest + " -binary -out OUT IN", base);
    CK_MECHANISM m{row.m, nullptr, 0};
    // The lengths reach from one byte to the whole digest, 20 bytes for SHA-1 and 16 for MD5.
    for (CK_ULONG n : {1ul, 10ul, static_cast<CK_ULONG>(digest.size())}) {
      CK_ATTRIBUTE d[] = {attr(CKA_CLASS, &cls, sizeof cls),
                          attr(CKA_KEY_TYPE, &generic, sizeof generic),
                          attr(CKA_VALUE_LEN, &n, sizeof n)};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(f->C_DeriveKey(s, &m, b, d, 3, &h), CKR_OK);
      EXPECT_EQ(value(h), Bytes(digest.begin(), digest.begin() + n));
    }
    // DES implies its own length, so none is given. The key is the first 8 digest bytes with
    // parity set.
    CK_ATTRIBUTE d[] = {attr(CKA_KEY_TYPE, &des, sizeof des)};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_DeriveKey(s, &m, b, d, 1, &h), CKR_OK);
    EXPECT_EQ(value(h), withParity(Bytes(digest.begin(), digest.begin() + 8)));
    // One byte more than the digest, 21 or 17, cannot be supplied and is refused, not filled up.
    CK_ULONG tooLong = digest.size() + 1;
    CK_ATTRIBUTE longer[] = {attr(CKA_VALUE_LEN, &tooLong, sizeof tooLong)};
    EXPECT_EQ(f->C_DeriveKey(s, &m, b, longer, 1, &h), CKR_KEY_SIZE_RANGE);
    // Naming the generic type without a length is incomplete. A template with the class alone, as
    // used further down, does succeed.
    CK_ATTRIBUTE untold[] = {attr(CKA_KEY_TYPE, &generic, sizeof generic)};
    EXPECT_EQ(f->C_DeriveKey(s, &m, b, untold, 1, &h), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(f->C_DeriveKey(s, &m, notForDeriving, d, 1, &h), CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  CK_ATTRIBUTE secretClass = attr(CKA_CLASS, &cls, sizeof cls);
  // With a template the mechanism is refused; with none the same call fails on its arguments. The
  // arguments are therefore judged before the mechanism.
  EXPECT_EQ(f->C_DeriveKey(s, &sha256, b, &secretClass, 1, &h), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_DeriveKey(s, &sha256, b, nullptr, 0, &h), CKR_ARGUMENTS_BAD);
  // A derivation in the middle of the session's own SHA-1 digest leaves it
  // whole.
  const Bytes part1 = pattern(100, 1), part2 = pattern(50, 2);
  // The derivation uses the same algorithm as the open digest, so a shared hash state would show
  // up as a wrong final value.
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, derive{CKM_SHA1_KEY_DERIVATION, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &sha1), CKR_OK);
  ASSERT_EQ(f->C_DigestUpdate(s, in(part1), part1.size()), CKR_OK);
  ASSERT_EQ(f->C_DeriveKey(s, &derive, b, &secretClass, 1, &h), CKR_OK);
  ASSERT_EQ(f->C_DigestUpdate(s, in(part2), part2.size()), CKR_OK);
  Bytes out(20);
  CK_ULONG n = out.size();
  ASSERT_EQ(f->C_DigestFinal(s, out.data(), &n), CKR_OK);
  // The expected digest covers the 100 and the 50 bytes and nothing of the derivation between
  // them.
  EXPECT_EQ(out, openssl("dgst -sha1 -binary -out OUT IN", cat(part1, part2)));
}

// A digest runs beside a signature or MAC over the same digest algorithm in
// one session; each gives what it gives alone.
TEST_P(Keys, ADigestRunsBesideASignatureAndAMacOfTheSameAlgorithm) {
  const Bytes a = pattern(300, 3), b = pattern(200, 4);
  const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, "R1024");
  const Bytes macKey = pattern(20, 5);
  const CK_OBJECT_HANDLE secret = createSecret(f, s, CKK_GENERIC_SECRET, macKey);
  // Each row pairs a digest with a signing mechanism that hashes with the same algorithm, the case
  // in which two operations could meet in one state.
  const struct {
    CK_MECHANISM_TYPE digest, sign;
    CK_OBJECT_HANDLE key;
    const char* openssl;
  } rows[] = {{CKM_SHA256, CKM_SHA256_RSA_PKCS, priv, "sha256"},
              {CKM_SHA_1, CKM_SHA_1_HMAC, secret, "sha1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.openssl);
    // The reference is taken before the digest is opened. Neither mechanism uses random input, so
    // it can be compared byte for byte.
    const Bytes alone = sign(row.sign, row.key, cat(a, b));
    CK_MECHANISM dm{row.digest, nullptr, 0}, sm{row.sign, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &dm), CKR_OK);
    ASSERT_EQ(f->C_SignInit(s, &sm, row.key), CKR_OK);
    // The updates alternate, so mixed-up state would put a part of the data into the wrong
    // operation or count it twice.
    ASSERT_EQ(f->C_DigestUpdate(s, in(a), a.size()), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(s, in(a), a.size()), CKR_OK);
    ASSERT_EQ(f->C_DigestUpdate(s, in(b), b.size()), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(s, in(b), b.size()), CKR_OK);
    // The digest ends while the signature is still open, so closing one must not reset the other.
    EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_DigestFinal(s, o, n); }),
              openssl(std::string("dgst -") + row.openssl + " -binary -out OUT IN", cat(a, b)));
    EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_SignFinal(s, o, n); }),
              alone);
  }
}

// Every test above runs once for each of the two roads, with the same expectations, so both ways
// of reaching the token must behave alike.
INSTANTIATE_TEST_SUITE_P(Roads, Keys, ::testing::Values(Road::kInProcess, Road::kModule), roadName);

}  // namespace
