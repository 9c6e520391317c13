// Digests, ciphers and signatures of the software token, judged by openssl,
// in process and through the loadable module.
#include <openssl/evp.h>

#include "SoftTokenTestSupport.h"

using namespace softtoken_test;

namespace {

// openssl's answers, computed once for both roads.
Bytes cached(const std::string& key, const std::function<Bytes()>& make) {
  // The map outlives each test, so the second road reuses what the first had openssl compute. The
  // key must name all that the answer depends on, such as "md5" + "55" for a digest or "DS0" +
  // "md5" for a signature, because a hit is returned without calling make. A make that throws
  // leaves no entry behind, as the right side of the assignment runs first.
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  return cache[key] = make();
}

struct DigestCase {
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;
};
const DigestCase kDigests[] = {
    {CKM_MD5, "md5"},       {CKM_SHA_1, "sha1"},    {CKM_RIPEMD160, "ripemd160"},
    {CKM_SHA256, "sha256"}, {CKM_SHA384, "sha384"}, {CKM_SHA512, "sha512"}};

class Digests : public SoftTokenRoad {
 protected:
  // A part of 0 takes the one-call C_Digest; otherwise the data goes through C_DigestUpdate in
  // pieces of at most part bytes and C_DigestFinal ends it. With empty data the loop does not run,
  // so C_DigestFinal closes a digest that saw no update.
  Bytes digest(CK_MECHANISM_TYPE m, const Bytes& data, size_t part) {
    CK_MECHANISM mech{m, nullptr, 0};
    EXPECT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
    if (part == 0) {
      return twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
        return f->C_Digest(s, in(data), data.size(), o, n);
      });
    }
    for (size_t i = 0; i < data.size(); i += part) {
      const size_t n = std::min(part, data.size() - i);
      EXPECT_EQ(f->C_DigestUpdate(s, const_cast<CK_BYTE_PTR>(data.data() + i), n), CKR_OK);
    }
    return twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_DigestFinal(s, o, n); });
  }
};

// The openssl runner's words IN and OUT stand for its files; a path already in
// the arguments, under a folder of random letters, stays as it is.
TEST(OpensslRunner, OnlyTheWordsInAndOutArePlaced) {
  // The folder name holds IN within its random letters, which a plain text replacement would
  // damage. The target paths hold both words as well, so text already placed must not be searched
  // again.
  const std::string key = ot::shellQuote("/tmp/orvo-softtoken-oAINOF/e3.key");
  EXPECT_EQ(placeOpensslFiles("pkeyutl -decrypt -inkey " + key + " -in IN -out OUT",
                              "/w/OUTIN/io1.in", "/w/OUTIN/io1.out"),
            "pkeyutl -decrypt -inkey " + key + " -in " + ot::shellQuote("/w/OUTIN/io1.in") +
                " -out " + ot::shellQuote("/w/OUTIN/io1.out"));
  EXPECT_EQ(placeOpensslFiles("dgst -binary -out OUT IN", "i", "o"),
            "dgst -binary -out " + ot::shellQuote("o") + " " + ot::shellQuote("i"));
  EXPECT_EQ(placeOpensslFiles("mac -binary -in IN -out OUT HMAC INOUT", "i", "o"),
            "mac -binary -in " + ot::shellQuote("i") + " -out " + ot::shellQuote("o") +
                " HMAC INOUT");
}

TEST_P(Digests, AllSixEqualOpensslInOnePartAndInMany) {
  // MD5, SHA-1, RIPEMD-160 and SHA-256 pad a 64-byte block with one marker byte and an 8-byte
  // length. 55 bytes just fit (55 + 1 + 8 = 64), 56 spill into a second block and 64 fill one
  // exactly; 0 and 1 << 20 cover the empty input and a long run.
  for (size_t len : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, size_t{1} << 20}) {
    const Bytes data = pattern(len, static_cast<unsigned>(len));
    for (const DigestCase& d : kDigests) {
      SCOPED_TRACE(std::string(d.openssl) + " over " + std::to_string(len));
      const Bytes want = cached(std::string(d.openssl) + std::to_string(len), [&] {
        return openssl(std::string("dgst -") + d.openssl + " -binary -out OUT IN", data);
      });
      EXPECT_EQ(digest(d.mechanism, data, 0), want);
      // 1 + len / 7 cannot be 0, which would select the one-call path, and it gives at most seven
      // pieces: 55 bytes go in parts of 8, seven in all, the last one 7 bytes long.
      EXPECT_EQ(digest(d.mechanism, data, 1 + len / 7), want);
      if (len <= 64) {
        EXPECT_EQ(digest(d.mechanism, data, 1), want);
      }
    }
  }
}

TEST_P(Digests, DeliveryAfterALengthQueryEndsTheDigest) {
  const Bytes data = toBytes("abc");
  CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
  CK_ULONG n = 0;
  // A null output pointer only asks for the length, 20 for SHA-1, and leaves the digest waiting to
  // be fetched.
  ASSERT_EQ(f->C_Digest(s, const_cast<CK_BYTE_PTR>(data.data()), 3, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 20u);
  Bytes first(20), second(20);
  n = 10;
  EXPECT_EQ(f->C_Digest(s, first.data(), 3, first.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 20u);
  // The kept digest is delivered whatever the data of the new call.
  ASSERT_EQ(f->C_Digest(s, second.data(), 0, second.data(), &n), CKR_OK);
  // This is the SHA-1 of "abc", the data of the first call; the delivering call passed zero bytes,
  // which would give another value.
  EXPECT_EQ(ot::ToHex(second), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(f->C_Digest(s, const_cast<CK_BYTE_PTR>(data.data()), 3, second.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_DigestFinal(s, second.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM md2{CKM_MD2, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &md2), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_DigestInit(s, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_P(Digests, DigestKeyDigestsTheKeyValue) {
  const Bytes des3 = pattern(24, 3), secret = pattern(33, 4);
  const CK_OBJECT_HANDLE k1 = createSecret(f, s, CKK_DES3, des3);
  const CK_OBJECT_HANDLE k2 = createSecret(f, s, CKK_GENERIC_SECRET, secret);
  const CK_OBJECT_HANDLE rsa = createRsaPrivate(f, s, "R1024");
  // openssl hashes the bare key bytes, so C_DigestKey has to feed the value alone, with no type or
  // length around it.
  for (auto [key, value] : {std::pair{k1, des3}, std::pair{k2, secret}}) {
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
    ASSERT_EQ(f->C_DigestKey(s, key), CKR_OK);
    Bytes got = twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_DigestFinal(s, o, n); });
    EXPECT_EQ(got, openssl("dgst -sha256 -binary -out OUT IN", value));
  }
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &mech), CKR_OK);
  // An RSA private key is an existing object but not a secret key, and it is refused with the same
  // code as handle 0, which PKCS #11 keeps as the invalid handle.
  EXPECT_EQ(f->C_DigestKey(s, rsa), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_DigestKey(s, 0), CKR_KEY_HANDLE_INVALID);
}

// ------------------------------------------------------------------ ciphers

struct CipherCase {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  const char* openssl;  // openssl enc cipher
  bool padded;
};
// LengthsPaddingAndKeyUseAreChecked picks entries 0 and 2 by index, so new cases belong at the
// end. The two-key type pairs with openssl's des-ede names and the three-key type with des-ede3.
const CipherCase kCiphers[] = {
    {CKM_DES_ECB, CKK_DES, "des-ecb", false},
    {CKM_DES_CBC, CKK_DES, "des-cbc", false},
    {CKM_DES_CBC_PAD, CKK_DES, "des-cbc", true},
    {CKM_DES3_ECB, CKK_DES2, "des-ede", false},
    {CKM_DES3_CBC, CKK_DES2, "des-ede-cbc", false},
    {CKM_DES3_CBC_PAD, CKK_DES2, "des-ede-cbc", true},
    {CKM_DES3_ECB, CKK_DES3, "des-ede3", false},
    {CKM_DES3_CBC, CKK_DES3, "des-ede3-cbc", false},
    {CKM_DES3_CBC_PAD, CKK_DES3, "des-ede3-cbc", true},
};
// The 48 hex digits are 24 bytes. Shorter keys take the front of them, 8 bytes for DES and 16 for
// two-key DES, for the token's key and in opensslArgs alike, so both sides work with the same key.
const char* kKeyHex = "0123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A6978";
const char* kIvHex = "A1B2C3D4E5F60718";

class Ciphers : public SoftTokenRoad {
 protected:
  // rv, when given, receives the result code; a refused Init returns empty bytes. A part other
  // than 0 must be a multiple of 8 and needs an unpadded case, because the parts go through
  // Update, where the token takes whole blocks and no padded mechanism.
  Bytes run(const CipherCase& c, CK_OBJECT_HANDLE key, bool encrypt, const Bytes& in,
            CK_RV* rv = nullptr, size_t part = 0) {
    Bytes iv = ot::FromHex(kIvHex);
    const bool cbc = std::string(c.openssl).find("cbc") != std::string::npos;
    CK_MECHANISM m{c.mechanism, cbc ? iv.data() : nullptr, cbc ? 8ul : 0ul};
    CK_RV r = encrypt ? f->C_EncryptInit(s, &m, key) : f->C_DecryptInit(s, &m, key);
    if (r != CKR_OK) {
      if (rv) *rv = r;
      return {};
    }
    CK_BYTE_PTR p = softtoken_test::in(in);
    if (part == 0)
      return twoStep(
          [&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
            return encrypt ? f->C_Encrypt(s, p, in.size(), o, n)
                           : f->C_Decrypt(s, p, in.size(), o, n);
          },
          rv);
    Bytes all;
    for (size_t i = 0; i < in.size(); i += part) {
      const size_t n = std::min(part, in.size() - i);
      Bytes out = twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR ol) {
        return encrypt ? f->C_EncryptUpdate(s, p + i, n, o, ol)
                       : f->C_DecryptUpdate(s, p + i, n, o, ol);
      });
      all.insert(all.end(), out.begin(), out.end());
    }
    // Whole blocks leave nothing over, so Final has to report 0 bytes. Starting from 99 shows that
    // it really wrote the length.
    CK_ULONG last = 99;
    EXPECT_EQ(encrypt ? f->C_EncryptFinal(s, nullptr, &last) : f->C_DecryptFinal(s, nullptr, &last),
              CKR_OK);
    EXPECT_EQ(last, 0u);
    return all;
  }
  static size_t keyLength(CK_KEY_TYPE t) { return t == CKK_DES ? 8 : t == CKK_DES2 ? 16 : 24; }
  static std::string opensslArgs(const CipherCase& c, bool encrypt) {
    std::string a = std::string("enc -") + c.openssl + (encrypt ? " -e" : " -d") + " -K " +
                    std::string(kKeyHex).substr(0, 2 * keyLength(c.keyType));
    if (std::string(c.openssl).find("cbc") != std::string::npos) a += std::string(" -iv ") + kIvHex;
    if (!c.padded) a += " -nopad";
    // Single DES lives in OpenSSL's legacy provider. Naming a provider switches off the implicit
    // loading of the default one, so default has to be named as well.
    if (c.keyType == CKK_DES) a += " -provider legacy -provider default";
    return a + " -in IN -out OUT";
  }
};

TEST_P(Ciphers, DesAndTripleDesEqualOpensslBothWays) {
  const Bytes keyBytes = ot::FromHex(kKeyHex);
  for (const CipherCase& c : kCiphers) {
    const CK_OBJECT_HANDLE key = createSecret(
        f, s, c.keyType, Bytes(keyBytes.begin(), keyBytes.begin() + keyLength(c.keyType)));
    for (size_t len : {8, 16, 17, 4096}) {
      // 17 bytes are no whole number of blocks, so only the padded mechanisms run them, with 24
      // bytes coming out.
      if (len % 8 && !c.padded) continue;
      SCOPED_TRACE(std::string(c.openssl) + (c.padded ? " padded" : "") + " over " +
                   std::to_string(len));
      const Bytes plain = pattern(len, static_cast<unsigned>(len + c.mechanism));
      const Bytes want = openssl(opensslArgs(c, true), plain);
      EXPECT_EQ(run(c, key, true, plain), want);
      EXPECT_EQ(run(c, key, false, want), plain);
      EXPECT_EQ(openssl(opensslArgs(c, false), run(c, key, true, plain)), plain);
      // At 8 bytes, half the length would round down to 0 (8 / 2 / 8 * 8), and 0 means the
      // one-call path. 16 gives parts of 8, and 4096 gives parts of 2048.
      if (!c.padded && len >= 16) {
        // Parts chain like one call.
        EXPECT_EQ(run(c, key, true, plain, nullptr, 8), want);
        EXPECT_EQ(run(c, key, true, plain, nullptr, len / 2 / 8 * 8), want);
        EXPECT_EQ(run(c, key, false, want, nullptr, 8), plain);
      }
    }
    f->C_DestroyObject(s, key);
  }
}

TEST_P(Ciphers, LengthsPaddingAndKeyUseAreChecked) {
  const Bytes k8 = ot::FromHex("0123456789ABCDEF");
  const CK_OBJECT_HANDLE key = createSecret(f, s, CKK_DES, k8);
  const CipherCase ecb = kCiphers[0], padded = kCiphers[2];
  CK_RV rv = CKR_OK;
  run(ecb, key, true, pattern(10), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  run(ecb, key, false, pattern(10), &rv);
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  // Input that already fills its blocks still gets a full block of padding: 16 + 8 = 24.
  EXPECT_EQ(run(padded, key, true, pattern(16)).size(), 24u);
  // Update parts must be whole blocks; padded mechanisms take no parts.
  Bytes iv = ot::FromHex(kIvHex), out(64);
  CK_ULONG n = 64;
  CK_MECHANISM cbc{CKM_DES_CBC, iv.data(), 8};
  ASSERT_EQ(f->C_EncryptInit(s, &cbc, key), CKR_OK);
  EXPECT_EQ(f->C_EncryptUpdate(s, out.data(), 12, out.data(), &n), CKR_DATA_LEN_RANGE);
  CK_MECHANISM pad{CKM_DES_CBC_PAD, iv.data(), 8};
  ASSERT_EQ(f->C_EncryptInit(s, &pad, key), CKR_OK);
  n = 64;
  EXPECT_EQ(f->C_EncryptUpdate(s, out.data(), 8, out.data(), &n), CKR_MECHANISM_INVALID);
  // Bad padding: 0, 9, unequal bytes, empty input.
  for (const char* last : {"0000000000000000", "0909090909090909", "0000000000030203", ""}) {
    SCOPED_TRACE(last);
    const Bytes plain = ot::FromHex(last);
    // The blocks are encrypted by openssl without padding, so the padded mechanism finds exactly
    // these bytes after decrypting. This works because k8 equals the first 8 bytes of kKeyHex, the
    // key opensslArgs uses. A valid last byte is 1 to 8; in the third block it asks for three
    // bytes of 03, but one of them is 02.
    Bytes c = plain.empty()
                  ? Bytes{}
                  : openssl(opensslArgs({CKM_DES_CBC, CKK_DES, "des-cbc", false}, true), plain);
    run(padded, key, false, c, &rv);
    // Empty input may be refused for its length instead, as there is no block whose padding could
    // be read.
    EXPECT_TRUE(rv == CKR_FUNCTION_FAILED || (plain.empty() && rv == CKR_ENCRYPTED_DATA_LEN_RANGE))
        << rv;
  }
  // Parameters and key use.
  CK_MECHANISM noIv{CKM_DES3_CBC, nullptr, 0};
  EXPECT_EQ(f->C_EncryptInit(s, &noIv, key), CKR_MECHANISM_PARAM_INVALID);  // before the key type
  CK_MECHANISM des3{CKM_DES3_ECB, nullptr, 0};
  EXPECT_EQ(f->C_EncryptInit(s, &des3, key), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(f->C_EncryptInit(s, &sha, key), CKR_MECHANISM_INVALID);
  // One zero byte is CK_FALSE. Taking encryption away must leave decryption allowed with the same
  // key, as the two Init calls below show.
  CK_ATTRIBUTE noEncrypt = attr(CKA_ENCRYPT, "\0", 1);
  ASSERT_EQ(f->C_SetAttributeValue(s, key, &noEncrypt, 1), CKR_OK);
  CK_MECHANISM mecb{CKM_DES_ECB, nullptr, 0};
  EXPECT_EQ(f->C_EncryptInit(s, &mecb, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(f->C_DecryptInit(s, &mecb, key), CKR_OK);
  // One family at a time: a decryption is not an encryption.
  n = 64;
  EXPECT_EQ(f->C_Encrypt(s, out.data(), 8, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignEncryptUpdate(s, out.data(), 8, out.data(), &n), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_P(Ciphers, RsaPkcsAndRawEqualPkeyutl) {
  for (const std::string name : {"R1024", "DS0"}) {
    SCOPED_TRACE(name);
    const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, name);
    const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, name);
    // k is the modulus length in bytes. PKCS #1 v1.5 padding takes at least 11 of them, so k - 11
    // is the longest message: 117 for R1024 and 245 for DS0.
    const size_t k = name == "R1024" ? 128 : 256;
    const Bytes data = pattern(k - 11, 7);
    auto crypt = [&](CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, bool encrypt, const Bytes& in,
                     CK_RV* rv = nullptr) {
      CK_MECHANISM mech{m, nullptr, 0};
      CK_RV r = encrypt ? f->C_EncryptInit(s, &mech, key) : f->C_DecryptInit(s, &mech, key);
      EXPECT_EQ(r, CKR_OK);
      CK_BYTE_PTR p = softtoken_test::in(in);
      return twoStep(
          [&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
            return encrypt ? f->C_Encrypt(s, p, in.size(), o, n)
                           : f->C_Decrypt(s, p, in.size(), o, n);
          },
          rv);
    };
    const std::string inkey = " -inkey " + ot::shellQuote(keyPath(name));
    const std::string pubkey = " -pubin -inkey " + ot::shellQuote(publicKeyPath(name));
    // This padding holds random bytes, so two encryptions differ and the ciphertext cannot be
    // compared; each side opens what the other made instead.
    Bytes c = crypt(CKM_RSA_PKCS, pub, true, data);
    ASSERT_EQ(c.size(), k);
    EXPECT_EQ(openssl("pkeyutl -decrypt" + inkey + " -in IN -out OUT", c), data);
    c = openssl("pkeyutl -encrypt" + pubkey + " -in IN -out OUT", data);
    EXPECT_EQ(crypt(CKM_RSA_PKCS, priv, false, c), data);
    CK_RV rv = CKR_OK;
    // One byte past the limit. The ciphertext cut to k - 1 bytes below gets the same code on
    // decryption, unlike DES, where decryption answers CKR_ENCRYPTED_DATA_LEN_RANGE.
    crypt(CKM_RSA_PKCS, pub, true, pattern(k - 10), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    crypt(CKM_RSA_PKCS, priv, false, Bytes(c.begin() + 1, c.end()), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    // Raw RSA: deterministic, so byte for byte.
    Bytes block = pattern(k, 9);
    // A modulus of 1024 or 2048 bits fills its k bytes and starts with 0x80 or more, so a first
    // byte of 0x01 keeps the block below it; raw RSA cannot give back a larger number unchanged.
    block[0] = 0x01;
    const Bytes raw = openssl(
        "pkeyutl -encrypt -pkeyopt rsa_padding_mode:none" + pubkey + " -in IN -out OUT", block);
    EXPECT_EQ(crypt(CKM_RSA_X_509, pub, true, block), raw);
    EXPECT_EQ(crypt(CKM_RSA_X_509, priv, false, raw), block);
  }
}

// --------------------------------------------------------------- signatures

struct HashCase {
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;
};
const HashCase kHashes[] = {{CKM_MD5_RSA_PKCS, "md5"},
                            {CKM_SHA1_RSA_PKCS, "sha1"},
                            {CKM_SHA256_RSA_PKCS, "sha256"},
                            {CKM_SHA384_RSA_PKCS, "sha384"},
                            {CKM_SHA512_RSA_PKCS, "sha512"}};

class Signatures : public SoftTokenRoad {};

TEST_P(Signatures, HashWithRsaEqualsOpensslAndCatchesEveryFlippedByte) {
  const Bytes data = pattern(1000, 11);
  for (const std::string name : {"DS0", "R1024", "R3072"}) {
    const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, name);
    const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, name);
    for (const HashCase& h : kHashes) {
      SCOPED_TRACE(name + " " + h.openssl);
      const Bytes want = cached(name + h.openssl, [&] {
        return openssl(std::string("dgst -") + h.openssl + " -sign " +
                           ot::shellQuote(keyPath(name)) + " -out OUT IN",
                       data);
      });
      EXPECT_EQ(sign(h.mechanism, priv, data), want);
      EXPECT_EQ(verify(h.mechanism, pub, data, want), CKR_OK);
      Bytes flipped = data;
      flipped[500] ^= 0x01;
      EXPECT_EQ(verify(h.mechanism, pub, flipped, want), CKR_SIGNATURE_INVALID);
      // One bit is flipped at either end of the signature, each time in a fresh copy. A signature
      // of the right length with a wrong value and one of the wrong length answer with different
      // codes.
      Bytes bad = want;
      bad[bad.size() - 1] ^= 0x80;
      EXPECT_EQ(verify(h.mechanism, pub, data, bad), CKR_SIGNATURE_INVALID);
      bad = want;
      bad[0] ^= 0x01;
      EXPECT_EQ(verify(h.mechanism, pub, data, bad), CKR_SIGNATURE_INVALID);
      EXPECT_EQ(verify(h.mechanism, pub, data, Bytes(want.begin() + 1, want.end())),
                CKR_SIGNATURE_LEN_RANGE);
      // In parts, through C_SignFinal and C_VerifyFinal.
      CK_MECHANISM m{h.mechanism, nullptr, 0};
      ASSERT_EQ(f->C_SignInit(s, &m, priv), CKR_OK);
      for (size_t i = 0; i < data.size(); i += 300)
        ASSERT_EQ(f->C_SignUpdate(s, const_cast<CK_BYTE_PTR>(data.data() + i),
                                  std::min<size_t>(300, data.size() - i)),
                  CKR_OK);
      EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_SignFinal(s, o, n); }),
                want);
      ASSERT_EQ(f->C_VerifyInit(s, &m, pub), CKR_OK);
      ASSERT_EQ(f->C_VerifyUpdate(s, const_cast<CK_BYTE_PTR>(data.data()), data.size()), CKR_OK);
      EXPECT_EQ(f->C_VerifyFinal(s, const_cast<CK_BYTE_PTR>(want.data()), want.size()), CKR_OK);
      EXPECT_EQ(f->C_VerifyFinal(s, const_cast<CK_BYTE_PTR>(want.data()), want.size()),
                CKR_OPERATION_NOT_INITIALIZED);
    }
  }
}

TEST_P(Signatures, RawRsaAndIso9796EqualRawSignedBlocks) {
  const std::string name = "R1024";
  const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, name);
  const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, name);
  const std::string inkey = " -inkey " + ot::shellQuote(keyPath(name));
  const std::string pubkey = " -pubin -inkey " + ot::shellQuote(publicKeyPath(name));
  const Bytes data = pattern(30, 5);
  // CKM_RSA_PKCS: pkeyutl -sign, opened by -verifyrecover.
  const Bytes pkcs = sign(CKM_RSA_PKCS, priv, data);
  EXPECT_EQ(pkcs, openssl("pkeyutl -sign" + inkey + " -in IN -out OUT", data));
  EXPECT_EQ(openssl("pkeyutl -verifyrecover" + pubkey + " -in IN -out OUT", pkcs), data);
  EXPECT_EQ(verify(CKM_RSA_PKCS, pub, data, pkcs), CKR_OK);
  Bytes other = data;
  other[29] ^= 1;
  EXPECT_EQ(verify(CKM_RSA_PKCS, pub, other, pkcs), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify(CKM_RSA_PKCS, pub, Bytes(data.begin(), data.end() - 1), pkcs),
            CKR_SIGNATURE_INVALID);
  // CKM_RSA_X_509: the data right-aligned; fewer bytes do not pass.
  Bytes block(128, 0);
  std::copy(data.begin(), data.end(), block.end() - 30);
  const Bytes raw = sign(CKM_RSA_X_509, priv, data);
  EXPECT_EQ(raw,
            openssl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none" + inkey + " -in IN -out OUT",
                    block));
  // Leading zeros do not change the number, so the 30 bytes and the full 128-byte block both
  // match.
  EXPECT_EQ(verify(CKM_RSA_X_509, pub, data, raw), CKR_OK);
  EXPECT_EQ(verify(CKM_RSA_X_509, pub, block, raw), CKR_OK);
  EXPECT_EQ(verify(CKM_RSA_X_509, pub, Bytes{}, raw), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify(CKM_RSA_X_509, pub, Bytes(data.begin(), data.begin() + 10), raw),
            CKR_SIGNATURE_INVALID);
  // CKM_RSA_9796: the block built by hand.
  Bytes iso(128, 0);
  // Laid out from the end: 0xBC at 127, the 20-byte SHA-1 at 107 to 126 (128 - 21 = 107), the 30
  // bytes of data at 77 to 106, 0x01 at 76 as the mark before the data, zeros down to 1, and 0x40
  // at 0. The data itself sits in the block, which is why the recover functions can return it.
  iso[127] = 0xBC;
  unsigned char sha1[20];
  EVP_Digest(data.data(), data.size(), sha1, nullptr, EVP_sha1(), nullptr);
  std::copy(sha1, sha1 + 20, iso.begin() + 128 - 21);
  std::copy(data.begin(), data.end(), iso.begin() + 128 - 21 - 30);
  iso[0] = 0x40;
  iso[128 - 22 - 30] = 0x01;
  const Bytes isoSigned =
      openssl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none" + inkey + " -in IN -out OUT", iso);
  EXPECT_EQ(sign(CKM_RSA_9796, priv, data), isoSigned);
  EXPECT_EQ(verify(CKM_RSA_9796, pub, data, isoSigned), CKR_OK);
  EXPECT_EQ(verify(CKM_RSA_9796, pub, other, isoSigned), CKR_SIGNATURE_INVALID);
  // Sign-recover and verify-recover give the 30 bytes back.
  CK_MECHANISM m{CKM_RSA_9796, nullptr, 0};
  ASSERT_EQ(f->C_SignRecoverInit(s, &m, priv), CKR_OK);
  const Bytes recovered = twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
    return f->C_SignRecover(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), o, n);
  });
  EXPECT_EQ(recovered, isoSigned);
  ASSERT_EQ(f->C_VerifyRecoverInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(twoStep([&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
              return f->C_VerifyRecover(s, const_cast<CK_BYTE_PTR>(recovered.data()),
                                        recovered.size(), o, n);
            }),
            data);
  CK_MECHANISM big{CKM_RSA_9796, nullptr, 0};
  CK_RV rv = CKR_OK;
  // 65 is one more than half the 128-byte modulus, the most this mechanism takes; 118 is one more
  // than the 128 - 11 = 117 of PKCS #1 v1.5.
  sign(big.mechanism, priv, pattern(65), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  sign(CKM_RSA_PKCS, priv, pattern(118), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

TEST_P(Signatures, HostileBlocksNeverVerify) {
  // Blocks signed raw (the private operation of `pkeyutl -decrypt` without
  // padding) with the e = 3 key and DS0; only the two well-formed
  // DigestInfo blocks are valid.
  const Bytes data = toBytes("the signed document");
  unsigned char h[32];
  EVP_Digest(data.data(), data.size(), h, nullptr, EVP_sha256(), nullptr);
  const Bytes digest(h, h + 32);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The prefix is 19 bytes and the digest 32, 51 in all; without the parameters it is 17 + 32 =
  // 49. Both forms name the same digest and must be accepted, while the third prefix names another
  // one over the same 32 bytes.
  const Bytes withNull = cat({ot::FromHex("3031300d060960864801650304020105000420"), digest});
  const Bytes noParams = cat({ot::FromHex("302f300b0609608648016503040201"
                                          "0420"),
                              digest});
  const Bytes sha384Oid = cat({ot::FromHex("3031300d060960864801650304020205000420"), digest});
  // Builds 00 01, psLength bytes of FF, 00 and the payload. The k - 3 in the calls takes off the
  // three fixed bytes: for the 51-byte payload, 256 - 3 - 51 = 202 bytes of FF fill the block
  // exactly. With only 7, below the 8 that PKCS #1 asks for, the content ends after 61 bytes and
  // resize fills the other 195 with zeros. A longer block would be cut short by resize, so the
  // lengths must add up.
  auto pkcs1 = [](const Bytes& payload, size_t psLength, size_t k) {
    Bytes b = {0x00, 0x01};
    b.insert(b.end(), psLength, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(k, 0x00);  // trailing bytes when the payload is short
    return b;
  };
  for (const std::string name : {"E3", "DS0"}) {
    const size_t k = 256;
    const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, name);
    struct Case {
      const char* what;
      Bytes block;
      CK_RV want;
    };
    // The 9 extra bytes are made up for by 9 fewer FF bytes, so that block is also full and only
    // what follows the digest is wrong.
    const Case cases[] = {
        {"DigestInfo with NULL", pkcs1(withNull, k - 3 - withNull.size(), k), CKR_OK},
        {"DigestInfo without parameters", pkcs1(noParams, k - 3 - noParams.size(), k), CKR_OK},
        {"DigestInfo then extra bytes",
         pkcs1(cat({withNull, pattern(9)}), k - 3 - withNull.size() - 9, k), CKR_SIGNATURE_INVALID},
        {"another digest's OID", pkcs1(sha384Oid, k - 3 - sha384Oid.size(), k),
         CKR_SIGNATURE_INVALID},
        {"7-byte PS then garbage", pkcs1(withNull, 7, k), CKR_SIGNATURE_INVALID},
        {"block type 2",
         [&] {
           Bytes b = pkcs1(withNull, k - 3 - withNull.size(), k);
           b[1] = 0x02;
           return b;
         }(),
         CKR_SIGNATURE_INVALID},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      // The first byte of each block is 0, so the block is below the modulus and survives the raw
      // operation unchanged.
      const Bytes sig = openssl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " +
                                    ot::shellQuote(keyPath(name)) + " -in IN -out OUT",
                                c.block);
      // The hashing mechanism accepts DigestInfo with and without the parameters. Plain
      // CKM_RSA_PKCS must match the opened payload to withNull as it stands, so it passes the
      // first block only.
      EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, sig), c.want);
      // CKM_RSA_PKCS over the DigestInfo sees the same blocks.
      EXPECT_EQ(verify(CKM_RSA_PKCS, pub, withNull, sig),
                std::string(c.what) == "DigestInfo with NULL" ? CKR_OK : CKR_SIGNATURE_INVALID);
      // Recovery checks the padding and hands back whatever payload is behind it, even one with
      // extra bytes or another digest's OID. So just the two blocks with broken padding fail here.
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      ASSERT_EQ(f->C_VerifyRecoverInit(s, &m, pub), CKR_OK);
      CK_RV rv = CKR_OK;
      Bytes opened = twoStep(
          [&](CK_BYTE_PTR o, CK_ULONG_PTR n) {
            return f->C_VerifyRecover(s, const_cast<CK_BYTE_PTR>(sig.data()), sig.size(), o, n);
          },
          &rv);
      const std::string what = c.what;
      if (what == "7-byte PS then garbage" || what == "block type 2") {
        EXPECT_EQ(rv, CKR_SIGNATURE_INVALID);
      } else {
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(opened.empty(), false);
      }
    }
    // A signature not below the modulus, and one of zeros.
    const Bytes ones(k, 0xFF), zeros(k, 0x00);
    // 256 bytes of FF are a number no 2048-bit modulus exceeds; the zeros open to a block of
    // zeros, which lacks the 01 type byte.
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, ones), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, zeros), CKR_SIGNATURE_INVALID);
  }
}

TEST_P(Signatures, MacsEqualOpensslAndNeedTheirExactLength) {
  const Bytes key = pattern(20, 21), data = pattern(777, 22);
  const CK_OBJECT_HANDLE k = createSecret(f, s, CKK_GENERIC_SECRET, key);
  const struct {
    CK_MECHANISM_TYPE m;
    const char* digest;
    size_t length;
  } macs[] = {{CKM_MD5_HMAC, "MD5", 16},
              {CKM_SHA_1_HMAC, "SHA1", 20},
              {CKM_RIPEMD160_HMAC, "RIPEMD160", 20}};
  for (const auto& mac : macs) {
    SCOPED_TRACE(mac.digest);
    const Bytes want =
        openssl(std::string("mac -digest ") + mac.digest + " -macopt hexkey:" + ot::ToHex(key) +
                    " -binary -in IN -out OUT HMAC",
                data);
    ASSERT_EQ(want.size(), mac.length);
    EXPECT_EQ(sign(mac.m, k, data), want);
    EXPECT_EQ(verify(mac.m, k, data, want), CKR_OK);
    Bytes bad = want;
    bad[3] ^= 4;
    EXPECT_EQ(verify(mac.m, k, data, bad), CKR_SIGNATURE_INVALID);
    for (size_t len : {size_t{0}, size_t{1}, mac.length - 1, mac.length + 1}) {
      // A short length keeps the true first bytes of the MAC, and a long one adds a zero after the
      // whole MAC. For MD5 the lengths are 0, 1, 15 and 17, and each is refused for its length
      // although the MAC bytes present are right.
      Bytes cut(want.begin(), want.begin() + std::min(len, want.size()));
      cut.resize(len, 0);
      EXPECT_EQ(verify(mac.m, k, data, cut), CKR_SIGNATURE_LEN_RANGE) << len;
    }
  }
}

TEST_P(Signatures, EachFamilyKeepsItsOwnOperation) {
  const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, "R1024");
  const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, "R1024");
  const Bytes data = pattern(20);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &m, priv), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(s, &m, pub), CKR_OK);  // replaces the signing
  Bytes out(128);
  CK_ULONG n = 128;
  // C_VerifyInit took the place of the signing, so C_Sign has nothing to work on, and C_Encrypt
  // does not pick up the verification either.
  EXPECT_EQ(f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), 20, out.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Encrypt(s, const_cast<CK_BYTE_PTR>(data.data()), 20, out.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
  // Keys of the wrong class or without the use.
  EXPECT_EQ(f->C_SignInit(s, &m, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(f->C_VerifyInit(s, &m, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_MECHANISM sha224{CKM_SHA224_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &sha224, priv), CKR_MECHANISM_INVALID);
  CK_MECHANISM hashed{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f->C_SignRecoverInit(s, &hashed, priv), CKR_MECHANISM_INVALID);
  ASSERT_EQ(f->C_SignInit(s, &m, priv), CKR_OK);
  EXPECT_EQ(f->C_SignUpdate(s, out.data(), 4), CKR_MECHANISM_INVALID);
  // A destroyed key ends the operation that used it.
  ASSERT_EQ(f->C_DestroyObject(s, priv), CKR_OK);
  n = 128;
  EXPECT_EQ(f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), 20, out.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
}

// Each suite runs twice, calling the token in this process and through the loadable module, and
// roadName tells the two apart in the test names.
INSTANTIATE_TEST_SUITE_P(Roads, Digests, ::testing::Values(Road::kInProcess, Road::kModule),
                         roadName);
INSTANTIATE_TEST_SUITE_P(Roads, Ciphers, ::testing::Values(Road::kInProcess, Road::kModule),
                         roadName);
INSTANTIATE_TEST_SUITE_P(Roads, Signatures, ::testing::Values(Road::kInProcess, Road::kModule),
                         roadName);

}  // namespace
