// Password-based derivation against RFC 6070, `openssl mac`, `openssl kdf`
// and `openssl pkcs8 -v1`; the stored-format departures (PBKDF2 block 0,
// the PBES1 SHA-1 chain) pinned step by step.
#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Cipher.h"
#include "DigestInfo.h"
#include "Key.h"
#include "KeyTestUtil.h"
#include "Mac.h"
#include "MessageDigest.h"
#include "ObjectIdentifier.h"
#include "PasswordKeyDerivation.h"

#include <gtest/gtest.h>
#include <memory>

using keytest::Bytes;
using keytest::bytesOf;
using keytest::hexPlain;
using testutil::hex;
using testutil::unhex;

namespace {

// Takes over a new[] buffer and frees it with delete[] after copying. Null gives an empty vector,
// so a refused derivation ends in a failed comparison; n must not exceed the size of the buffer.
Bytes take(uint8_t* p, size_t n) {
  std::unique_ptr<uint8_t[]> owned(p);
  return p ? Bytes(p, p + n) : Bytes();
}

// p is gone when this returns, and some callers pass the password as a temporary, yet the
// derivations run later; the tests therefore rely on setParameters keeping what it needs.
void setUp(PasswordKeyDerivation& kdf, const Bytes& password, const Bytes& salt, uint32_t count) {
  PBEParameter p;
  p.setSalt(salt.data(), static_cast<uint32_t>(salt.size()));
  p.setIterationCount(count);
  kdf.setParameters(password.data(), static_cast<uint32_t>(password.size()), &p);
}

// `openssl kdf` output as bytes (it prints hex with colons).
Bytes opensslKdf(const std::string& args) {
  std::string out;
  if (testutil::run("openssl kdf " + args, &out) != 0) {
    ADD_FAILURE() << args;
    return {};
  }
  return unhex(out);
}

// One HMAC-SHA1 by openssl, as 20 raw bytes. The key travels in hex so that its bytes need no
// shell quoting, and the output is read back at once because the next call uses the same two
// files.
Bytes opensslMacSha1(const Bytes& key, const Bytes& data) {
  std::string in = testutil::path("m.in"), out = testutil::path("m.out");
  testutil::writeFile(in, data);
  EXPECT_EQ(testutil::run("openssl mac -digest SHA1 -macopt hexkey:" + hexPlain(key) +
                          " -binary -in '" + in + "' -out '" + out + "' HMAC"),
            0);
  return testutil::readFile(out);
}

// An EncryptedPrivateKeyInfo: its algorithm OID, parameter and data.
struct Encrypted {
  std::string oid;
  PBEParameter parameter;
  Bytes data;
  Bytes algorithmDer;
};

// Walks SEQUENCE { SEQUENCE { OID, parameter }, OCTET STRING } from the front. On false, e may
// already be partly filled, so its contents count just after true.
bool parseEncrypted(const Bytes& der, Encrypted* e) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  uint32_t len = 0;
  if (!b.readSequenceHeader(&len)) return false;
  // With the outer header read, the position stands on the tag of the AlgorithmIdentifier; once
  // its parameter is decoded it stands just past the end. The bytes between the two are the
  // complete element, header included, ready for AlgorithmIdentifier::decode.
  uint32_t algStart = b.getPosition();
  ObjectIdentifier oid;
  if (!b.readSequenceHeader(&len) || !b.readObjectIdentifier(&oid) || !e->parameter.decode(&b))
    return false;
  e->algorithmDer.assign(der.begin() + algStart, der.begin() + b.getPosition());
  std::unique_ptr<char[]> text(oid.toString());
  e->oid = text.get();
  uint8_t* data = nullptr;
  uint32_t n = 0;
  if (!b.readOctetString(&data, &n)) return false;
  e->data = take(data, n);
  return true;
}

// The key the encrypted forms hold, made on first use.
const std::string& pkcs8Key() {
  static const std::string path = orvo::testing::seededKey(testutil::tempDir(), "pkcs8", "rsa:1024");
  return path;
}

// The key encrypted by openssl pkcs8 -v1 with the scheme, and its plain
// PKCS#8 form.
bool opensslPkcs8(const std::string& scheme, const std::string& pass, int iter, Encrypted* e,
                  Bytes* plain) {
  std::string enc = testutil::path("enc.p8"), clear = testutil::path("clear.p8");
  // The old DES and RC2 schemes sit in OpenSSL's legacy provider. The default provider has to be
  // named as well, since naming one provider stops the automatic loading of the default.
  std::string common = " -in '" + pkcs8Key() + "' -outform DER -provider legacy -provider default";
  // The pass phrase goes into the shell command unquoted, so it must not contain blanks or shell
  // characters. Both commands start from the same key, which is why the decrypted form can be
  // compared with the clear one byte by byte.
  if (testutil::run("openssl pkcs8 -topk8 -v1 " + scheme + " -iter " + std::to_string(iter) +
                    " -passout pass:" + pass + common + " -out '" + enc + "'") != 0 ||
      testutil::run("openssl pkcs8 -topk8 -nocrypt" + common + " -out '" + clear + "'") != 0)
    return false;
  *plain = testutil::readFile(clear);
  return parseEncrypted(testutil::readFile(enc), e);
}

}  // namespace

// pbkdf2 puts an extra block, number 0, ahead of the standard output. The test asks for 20 bytes
// more than the vector and compares from offset 20: for the 25-byte vector it derives 45 bytes and
// checks the last 25.
TEST(Pbkdf2, Rfc6070AppearsOneBlockLater) {
  HmacPrf prf("SHA1");
  struct Case {
    const char* password;
    // Lengths are given explicitly because one password and its salt contain a zero byte: strlen
    // would see 4 of the 9 bytes of "pass\0word".
    size_t passwordLength;
    const char* salt;
    size_t saltLength;
    uint32_t count;
    const char* dk;
  } cases[] = {
      {"password", 8, "salt", 4, 1, "0C8F3569888F28555F1932429C21D7EF468CC74C"},
      {"password", 8, "salt", 4, 2, "EA2AE9D11CA3B1BD03FC1E171440BBAFDAC4A33C"},
      {"password", 8, "salt", 4, 4096, "4B1C0F64B4E1AC208BD70B3CC21A0C3054156920"},
      {"passwordPASSWORDpassword", 24, "saltSALTsaltSALTsaltSALTsaltSALTsalt", 36, 4096,
       "3D2EEC4FE41C849B80C8D83662C0E44A8B291A964CF2F07038"},
      {"pass\0word", 9, "sa\0lt", 5, 4096, "56FA6AA75548099DCC37D7F03425E0C3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.passwordLength));
    PasswordKeyDerivation kdf;
    setUp(kdf, Bytes(c.password, c.password + c.passwordLength),
          Bytes(c.salt, c.salt + c.saltLength), c.count);
    Bytes dk = unhex(c.dk);
    Bytes ours = take(kdf.pbkdf2(prf, 20, static_cast<uint32_t>(20 + dk.size())), 20 + dk.size());
    ASSERT_EQ(ours.size(), 20 + dk.size());
    EXPECT_EQ(hex(Bytes(ours.begin() + 20, ours.end())), hex(dk));
  }
}

TEST(Pbkdf2, BlockZeroAndLongerOutputs) {
  HmacPrf prf("SHA1");
  const Bytes password = bytesOf("correct horse"), salt = unhex("0011223344556677");
  PasswordKeyDerivation kdf;
  setUp(kdf, password, salt, 3);

  // Block 0: HMAC over salt || 00 00 00 00, chained three times.
  Bytes in = salt;
  // The block number as four big-endian bytes; standard PBKDF2 starts counting at 00 00 00 01.
  in.insert(in.end(), 4, 0x00);
  // The count is 3, so there are three HMACs, each taking the one before as its data. The
  // declarators are evaluated in order, which this chain needs.
  Bytes u1 = opensslMacSha1(password, in), u2 = opensslMacSha1(password, u1),
        u3 = opensslMacSha1(password, u2);
  Bytes t(20);
  for (int i = 0; i < 20; ++i) t[i] = u1[i] ^ u2[i] ^ u3[i];
  EXPECT_EQ(hex(take(kdf.pbkdf2(prf, 20, 20), 20)), hex(t));
  // An output shorter than a block is the front of that block.
  EXPECT_EQ(hex(take(kdf.pbkdf2(prf, 20, 13), 13)), hex(Bytes(t.begin(), t.begin() + 13)));

  // Blocks 1.. are the standard's blocks 1.. (openssl kdf) one place later.
  Bytes theirs =
      opensslKdf("-keylen 100 -kdfopt digest:SHA1 -kdfopt hexpass:" + hexPlain(password) +
                 " -kdfopt hexsalt:" + hexPlain(salt) + " -kdfopt iter:3 PBKDF2");
  // 100 bytes are the standard's blocks 1 to 5; ours are 120 because block 0 comes first.
  ASSERT_EQ(theirs.size(), 100u);
  Bytes ours = take(kdf.pbkdf2(prf, 20, 120), 120);
  EXPECT_EQ(hex(Bytes(ours.begin() + 20, ours.end())), hex(theirs));

  EXPECT_EQ(kdf.pbkdf2(prf, 20, 0), nullptr);
  // 0xFFFFFFFF - 19 plus one PRF length of 20 is 2^32, which wraps to 0 in 32 bits; such a length
  // has to be refused before a buffer is sized from it.
  EXPECT_EQ(kdf.pbkdf2(prf, 20, 0xFFFFFFFFu - 19), nullptr);
  EXPECT_EQ(kdf.pbkdf2(prf, 0, 20), nullptr);
  EXPECT_EQ(kdf.pbkdf2(PasswordKeyDerivation::Prf(), 20, 20), nullptr);

  PasswordKeyDerivation zero, one;
  // A count of 0 is treated as 1, so both objects must give the same 40 bytes.
  setUp(zero, password, salt, 0);
  setUp(one, password, salt, 1);
  EXPECT_EQ(hex(take(zero.pbkdf2(prf, 20, 40), 40)), hex(take(one.pbkdf2(prf, 20, 40), 40)));
}

// With a count of 2, PBKDF1 is MD5(MD5(password || salt)), which the two piped openssl commands
// compute independently.
TEST(Pbkdf1, IteratedDigest) {
  const Bytes password = bytesOf("password"), salt = unhex("7884010CBC1B66C5");
  std::string in = testutil::path("p1.in");
  Bytes b = password;
  b.insert(b.end(), salt.begin(), salt.end());
  testutil::writeFile(in, b);
  ASSERT_EQ(testutil::run("openssl dgst -md5 -binary '" + in + "' | openssl dgst -md5 -binary > '" +
                          in + ".out'"),
            0);
  Bytes expect = testutil::readFile(in + ".out");
  PasswordKeyDerivation kdf;
  setUp(kdf, password, salt, 2);
  MD5 md5;
  EXPECT_EQ(hex(take(kdf.pbkdf1(&md5, 16), 16)), hex(expect));
  // The md5 object has been through a derivation already, so this matches only if no state from
  // the first call leaks into the second.
  EXPECT_EQ(hex(take(kdf.pbkdf1(&md5, 5), 5)), hex(Bytes(expect.begin(), expect.begin() + 5)));
  // PBKDF1 cuts its output from a single digest, so 16 bytes is the limit with MD5.
  EXPECT_EQ(kdf.pbkdf1(&md5, 17), nullptr);
  EXPECT_EQ(kdf.pbkdf1(&md5, 0), nullptr);
}

// Opens what openssl sealed, then seals the clear key again. Key and IV both come from password,
// salt and count, so encryption has no random part and the second result must equal openssl's
// bytes.
TEST(Pbes1, OpensslPkcs8BothWays) {
  struct Case {
    const char* scheme;
    // The SHA-1 scheme appears with one iteration because a single digest is the same with or
    // without chaining; from the second digest on, the chained form departs from openssl.
    int iter;
    std::function<MessageDigest*()> digest;
  } cases[] = {{"PBE-MD5-DES", 2048, [] { return new MD5(); }},
               {"PBE-MD5-DES", 1, [] { return new MD5(); }},
               {"PBE-SHA1-DES", 1, [] { return new class SHA1(); }}};
  const std::string pass = "segreto-lungo";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "/" + std::to_string(c.iter));
    Encrypted e;
    Bytes plain;
    ASSERT_TRUE(opensslPkcs8(c.scheme, pass, c.iter, &e, &plain));
    std::unique_ptr<MessageDigest> digest(c.digest());
    PasswordKeyDerivation kdf;
    kdf.setParameters(reinterpret_cast<const uint8_t*>(pass.data()),
                      static_cast<uint32_t>(pass.size()), &e.parameter);
    EXPECT_EQ(kdf.getIterationCount(), static_cast<uint32_t>(c.iter));
    DES des;
    // n goes in as the input length and comes back as the output length; it is read as a size
    // after a non-null result.
    uint64_t n = e.data.size();
    uint8_t* out = kdf.decrypt(&des, digest.get(), 2, e.data.data(), &n);
    Bytes opened = take(out, out ? n : 0);
    EXPECT_EQ(hex(opened), hex(plain));
    n = plain.size();
    out = kdf.encrypt(&des, digest.get(), 2, plain.data(), &n);
    Bytes sealed = take(out, out ? n : 0);
    EXPECT_EQ(n, e.data.size());
    EXPECT_EQ(hex(sealed), hex(e.data));

    // A wrong password does not open it: usually the padding is refused, but
    // about one time in 256 the last block happens to end in a valid pad, and
    // then what comes out is not the key.
    const std::string wrong = "segreto-lunga";
    kdf.setParameters(reinterpret_cast<const uint8_t*>(wrong.data()),
                      static_cast<uint32_t>(wrong.size()), &e.parameter);
    // The calls above have overwritten n, so it must be set to the ciphertext length again.
    n = e.data.size();
    out = kdf.decrypt(&des, digest.get(), 2, e.data.data(), &n);
    if (out) {
      EXPECT_NE(hex(take(out, n)), hex(plain));
    }
  }
}

TEST(Pbes1, Sha1ChainWithoutResetAndShortInputs) {
  // Disk tokens: SHA-1, count 3, password + salt of 12 bytes.
  const Bytes password = bytesOf("1234"), salt = unhex("0102030405060708");
  PasswordKeyDerivation kdf;
  setUp(kdf, password, salt, 3);
  class SHA1 sha1;
  std::unique_ptr<DESKey> key(kdf.deriveDesKey(&sha1));
  ASSERT_TRUE(key);

  // Step by step: one digest of B, then two of the first 12 bytes of the
  // previous result, each continuing the SHA-1 chain.
  class SHA1 chain;
  Bytes b = password;
  b.insert(b.end(), salt.begin(), salt.end());
  std::unique_ptr<DigestInfo> r(chain.digest(b.data(), 12));
  // The new digest is computed before reset() deletes the old one, so the reference into the old
  // result is still valid while it is being read.
  for (int i = 0; i < 2; ++i) r.reset(chain.digest(r->getDigestRef(), 12));
  // Of the 20 digest bytes, 0 to 7 become the key and 8 to 15 the IV.
  DESKey expect(r->getDigestRef(), r->getDigestRef() + 8);
  std::unique_ptr<uint8_t[]> k1(key->getKeyBytes()), k2(expect.getKeyBytes());
  std::unique_ptr<uint8_t[]> iv1(key->getIv()), iv2(expect.getIv());
  EXPECT_EQ(hex(k1.get(), 8), hex(k2.get(), 8));
  EXPECT_EQ(hex(iv1.get(), 8), hex(iv2.get(), 8));
  // The same chain computed outside with a SHA-1 compression that starts
  // from the previous result (parity then set on key bytes 0-6).
  const Bytes pinnedKey = unhex("DB0BE86DB3E424F0"), pinnedIv = unhex("647F2F261FF23AC3");
  // The pinned key goes through the DESKey constructor to have its parity set as k1 had; the IV
  // has no parity and is compared as it stands.
  DESKey pinned(pinnedKey.data(), pinnedIv.data());
  std::unique_ptr<uint8_t[]> pk(pinned.getKeyBytes());
  EXPECT_EQ(hex(k1.get(), 8), hex(pk.get(), 8));
  EXPECT_EQ(hex(iv1.get(), 8), hex(pinnedIv));

  // A plain PBKDF1 over SHA-1 differs from the chain.
  Bytes pbkdf1 = take(kdf.pbkdf1(&sha1, 16), 16);
  EXPECT_NE(hex(Bytes(pbkdf1.begin(), pbkdf1.begin() + 8)), hex(k2.get(), 8));

  // Count 0: B itself needs 16 bytes.
  setUp(kdf, password, salt, 0);
  // Without a digest step B itself is split into key and IV. Here it has 4 + 8 = 12 bytes, too
  // few; an 8-byte password makes 16, and the IV is then exactly the salt.
  EXPECT_EQ(kdf.deriveDesKey(&sha1), nullptr);
  setUp(kdf, bytesOf("12345678"), salt, 0);
  std::unique_ptr<DESKey> raw(kdf.deriveDesKey(&sha1));
  ASSERT_TRUE(raw);
  std::unique_ptr<uint8_t[]> rawIv(raw->getIv());
  EXPECT_EQ(hex(rawIv.get(), 8), hex(salt));
}

TEST(Pkcs12, DeriveEqualsOpensslKdf) {
  // 70 bytes of salt exceed the 64-byte block of SHA-1, so the repeated salt fills two blocks
  // there; the 82-byte password does the same.
  Bytes longSalt(70), longPass;
  for (size_t i = 0; i < longSalt.size(); ++i) longSalt[i] = static_cast<uint8_t>(i * 3 + 1);
  std::string text(40, 'x');  // 82 bytes as a BMPString
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  for (char ch : text) longPass.push_back(0), longPass.push_back(static_cast<uint8_t>(ch));
  longPass.push_back(0), longPass.push_back(0);
  struct Case {
    std::string text;
    Bytes salt;
    uint32_t count;
    // Each length exceeds one digest (24 and 45 against 20, 60 against 32, 70 against 64), so the
    // step that alters the input block between rounds is exercised too.
    uint32_t n;
    const char* digest;
  } cases[] = {{"ab", unhex("0102030405060708"), 1, 24, "SHA1"},
               {text, longSalt, 2048, 45, "SHA1"},
               {"smeg", unhex("0A58CF64530D823F"), 1000, 60, "SHA256"},
               {text, longSalt, 3, 70, "SHA512"}};
  for (const auto& c : cases) {
    Bytes bmp;
    for (char ch : c.text) bmp.push_back(0), bmp.push_back(static_cast<uint8_t>(ch));
    bmp.push_back(0), bmp.push_back(0);
    // PKCS#12 separates its outputs by this number: 1 for a key, 2 for an IV, 3 for a MAC key.
    for (uint8_t id : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.digest) + "/" + std::to_string(c.count) + "/" +
                   std::to_string(id));
      PasswordKeyDerivation kdf;
      kdf.setPasswordBmp(c.text.c_str());
      PBEParameter p;
      p.setSalt(c.salt.data(), static_cast<uint32_t>(c.salt.size()));
      p.setIterationCount(c.count);
      kdf.setParameters(bmp.data(), static_cast<uint32_t>(bmp.size()), &p);
      std::unique_ptr<MessageDigest> digest;
      if (std::string(c.digest) == "SHA1")
        digest = std::make_unique<class SHA1>();
      else if (std::string(c.digest) == "SHA256")
        digest = std::make_unique<class SHA256>();
      else
        digest = std::make_unique<class SHA512>();
      Bytes theirs =
          opensslKdf("-keylen " + std::to_string(c.n) + " -kdfopt digest:" + c.digest +
                     " -kdfopt hexpass:" + hexPlain(bmp) + " -kdfopt hexsalt:" + hexPlain(c.salt) +
                     " -kdfopt iter:" + std::to_string(c.count) +
                     " -kdfopt id:" + std::to_string(id) + " PKCS12KDF");
      EXPECT_EQ(hex(take(kdf.pkcs12Derive(c.n, id, digest.get()), c.n)), hex(theirs));
    }
  }

  // setPasswordBmp gives 00 c per character, then 00 00.
  PasswordKeyDerivation a, b;
  // a gets its password as text and b as ready-made bytes; equal results show that the conversion
  // is the one described.
  a.setPasswordBmp("ab");
  Bytes bmp = unhex("0061 0062 0000");
  PBEParameter p;
  p.setSalt(unhex("0102030405060708").data(), 8);
  p.setIterationCount(0);  // counts as 1
  b.setParameters(bmp.data(), 6, &p);
  Bytes salt = unhex("0102030405060708");
  class SHA1 sha1;
  // The MAC key must be what pkcs12Derive gives for purpose 3, with the digest chosen by its OID.
  Bytes viaMacKey = take(a.pkcs12DeriveMacKey(20, salt.data(), 8, 1, "1.3.14.3.2.26"), 20);
  EXPECT_EQ(hex(viaMacKey), hex(take(b.pkcs12Derive(20, 3, &sha1), 20)));
  EXPECT_EQ(a.pkcs12DeriveMacKey(20, salt.data(), 8, 1, "2.16.840.1.101.3.4.2.1"), nullptr);
}

TEST(Pkcs12, EncryptionAgreesWithOpensslPkcs8) {
  const std::string pass = "password12";
  for (const char* scheme : {"PBE-SHA1-3DES", "PBE-SHA1-RC2-40"}) {
    SCOPED_TRACE(scheme);
    Encrypted e;
    Bytes plain;
    ASSERT_TRUE(opensslPkcs8(scheme, pass, 2048, &e, &plain));
    // The identifier is decoded from openssl's own bytes, so scheme, salt and count all reach the
    // derivation the way they would from a real file.
    AlgorithmIdentifier alg;
    Buffer b;
    b.setData(e.algorithmDer.data(), static_cast<uint32_t>(e.algorithmDer.size()));
    ASSERT_TRUE(alg.decode(&b));
    PasswordKeyDerivation kdf;
    kdf.setPasswordBmp(pass.c_str());
    uint64_t n = e.data.size();
    uint8_t* out = kdf.pkcs12Decrypt(&alg, e.data.data(), &n);
    Bytes opened = take(out, out ? n : 0);
    EXPECT_EQ(hex(opened), hex(plain));
    n = plain.size();
    out = kdf.pkcs12Encrypt(&alg, plain.data(), &n);
    Bytes sealed = take(out, out ? n : 0);
    EXPECT_EQ(hex(sealed), hex(e.data));
  }
  // This OID is the 128-bit RC4 scheme of PKCS#12. It is refused with null, so callers have to
  // test the result before they use it.
  AlgorithmIdentifier other("1.2.840.113549.1.12.1.1");
  PBEParameter p;
  p.setIterationCount(1);
  other.setParameters(&p);
  PasswordKeyDerivation kdf;
  kdf.setPasswordBmp("x");
  uint64_t n = 8;
  Bytes data(8, 1);
  EXPECT_EQ(kdf.pkcs12Encrypt(&other, data.data(), &n), nullptr);
}
