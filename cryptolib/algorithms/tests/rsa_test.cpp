// qsRSA against `openssl pkeyutl` on keys made by openssl: padded and raw
// operations both ways, and every kind of bad block refused.
#include "Crypto.h"
#include "Key.h"
#include "KeyTestUtil.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>
#include <memory>

using keytest::Bytes;
using testutil::hex;

namespace {

// Quotes p for the shell, so that a path with spaces stays one argument; p itself must hold no
// single quote.
std::string q(const std::string& p) { return "'" + p + "'"; }

// The files on disk and the decoded objects hold the same key, so openssl and qsRSA can work on
// one key. k is the modulus length in bytes, for example 128 for 1024 bits.
struct KeyPair {
  std::string pem, pubPem;
  RSAPrivateKey priv;
  RSAPublicKey pub;
  uint32_t k = 0;
};

// Key pairs of openssl genpkey, decoded by us.
KeyPair& pair(int bits) {
  // One pair per size for the life of the process. The map holds pointers, so a KeyPair& handed
  // out earlier stays valid when another size is added.
  static std::map<int, std::unique_ptr<KeyPair>> pairs;
  auto& slot = pairs[bits];
  if (slot) return *slot;
  slot = std::make_unique<KeyPair>();
  slot->pem = keytest::opensslRsaKey(bits);
  // The key files are shared by parallel test processes: the public half goes to this
  // process's own folder, so no process reads it while another one writes it.
  slot->pubPem = testutil::path("rsa" + std::to_string(bits) + ".pub.pem");
  // These two names are the same for every key size. That works because each file is read into a
  // or b before the next call can overwrite it.
  std::string privDer = testutil::path("p.der"), pubDer = testutil::path("pub.der");
  // -traditional gives the bare PKCS#1 RSAPrivateKey instead of a PKCS#8 wrapper, and
  // -RSAPublicKey_out below gives the bare RSAPublicKey instead of a SubjectPublicKeyInfo.
  Bytes a = keytest::opensslOut(
      "rsa -in " + q(slot->pem) + " -traditional -outform DER -out " + q(privDer), privDer);
  Bytes b = keytest::opensslOut(
      "rsa -in " + q(slot->pem) + " -RSAPublicKey_out -outform DER -out " + q(pubDer), pubDer);
  testutil::run("openssl pkey -in " + q(slot->pem) + " -pubout -out " + q(slot->pubPem));
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return a
  // reference.
  EXPECT_TRUE(keytest::decodeAll(slot->priv, a));
  EXPECT_TRUE(keytest::decodeAll(slot->pub, b));
  slot->k = bits / 8;
  return *slot;
}

// openssl pkeyutl over IN; its output bytes (empty on failure).
Bytes pkeyutl(const std::string& args, const Bytes& in) {
  std::string i = testutil::path("pk.in"), o = testutil::path("pk.out");
  testutil::writeFile(i, in);
  // Without this, the output of an earlier call could be read back as the result of this one.
  std::remove(o.c_str());
  if (testutil::run("openssl pkeyutl " + args + " -in " + q(i) + " -out " + q(o)) != 0) {
    ADD_FAILURE() << "openssl pkeyutl " << args;
    return {};
  }
  return testutil::readFile(o);
}

// Runs one qsRSA operation. n carries the input length in and the result length out, and the
// returned array is owned and freed here. A null result becomes an empty vector, so a successful
// but empty result looks the same as a refusal; callers that must tell them apart call rsa
// directly.
Bytes call(uint8_t* (qsRSA::*op)(const uint8_t*, uint64_t*, const Key*), qsRSA& rsa,
           const Bytes& in, const Key* key) {
  uint64_t n = in.size();
  std::unique_ptr<uint8_t[]> out((rsa.*op)(in.data(), &n, key));
  if (!out) return {};
  return Bytes(out.get(), out.get() + n);
}

// The step 31 is odd, so 256 bytes pass before the sequence repeats. pattern(3, 1) is 01 20 3F.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

}  // namespace

// Padding under the private key is fixed, so those results are compared byte for byte with
// openssl. Padding under the public key is random, so there each side opens what the other one
// made.
TEST(QsRsa, PaddedOperationsMatchOpenssl) {
  SystemRandomGenerator gen;
  qsRSA rsa(&gen);
  for (int bits : {1024, 2048, 3072}) {
    SCOPED_TRACE(bits);
    KeyPair& kp = pair(bits);
    Bytes data = pattern(36, static_cast<uint8_t>(bits));

    Bytes sig = call(&qsRSA::encrypt, rsa, data, &kp.priv);
    ASSERT_EQ(sig.size(), kp.k);
    // Given no digest option, pkeyutl pads the data as it is, without a DigestInfo around it,
    // which is also what encrypt is expected to do.
    EXPECT_EQ(hex(sig), hex(pkeyutl("-sign -inkey " + q(kp.pem), data)));
    EXPECT_EQ(hex(pkeyutl("-verifyrecover -pubin -inkey " + q(kp.pubPem), sig)), hex(data));
    EXPECT_EQ(hex(call(&qsRSA::decrypt, rsa, sig, &kp.pub)), hex(data));

    Bytes ct = call(&qsRSA::encrypt, rsa, data, &kp.pub);
    ASSERT_EQ(ct.size(), kp.k);
    EXPECT_EQ(hex(pkeyutl("-decrypt -inkey " + q(kp.pem), ct)), hex(data));
    Bytes theirs = pkeyutl("-encrypt -pubin -inkey " + q(kp.pubPem), data);
    EXPECT_EQ(hex(call(&qsRSA::decrypt, rsa, theirs, &kp.priv)), hex(data));

    // Raw operations on a value below n.
    Bytes raw = pattern(kp.k, 3);
    // The modulus fills all k bytes, so a leading zero byte puts the value below n whatever
    // follows.
    raw[0] = 0x00;
    // Unpadded, the operation's name no longer matters, just the key: encryptRaw with the private
    // key equals openssl's -decrypt, and decryptRaw with the public key equals its -encrypt.
    Bytes rawPriv = call(&qsRSA::encryptRaw, rsa, raw, &kp.priv);
    EXPECT_EQ(
        hex(rawPriv),
        hex(pkeyutl("-decrypt -inkey " + q(kp.pem) + " -pkeyopt rsa_padding_mode:none", raw)));
    Bytes rawPub = call(&qsRSA::decryptRaw, rsa, raw, &kp.pub);
    EXPECT_EQ(hex(rawPub), hex(pkeyutl("-encrypt -pubin -inkey " + q(kp.pubPem) +
                                           " -pkeyopt rsa_padding_mode:none",
                                       raw)));
    // The leading zero of raw must come back too, so the raw result has the full k bytes.
    EXPECT_EQ(hex(call(&qsRSA::decryptRaw, rsa, rawPriv, &kp.pub)), hex(raw));
  }
}

TEST(QsRsa, LengthLimitsAndKeyClasses) {
  SystemRandomGenerator gen;
  qsRSA rsa(&gen);
  KeyPair& kp = pair(1024);
  // PKCS#1 v1.5 needs 11 bytes besides the data: two leading bytes, at least 8 of padding and a
  // separator. With a 128-byte modulus 117 bytes fit and 118 don't.
  EXPECT_EQ(call(&qsRSA::encrypt, rsa, pattern(117, 1), &kp.pub).size(), 128u);
  EXPECT_TRUE(call(&qsRSA::encrypt, rsa, pattern(118, 1), &kp.pub).empty());
  EXPECT_TRUE(call(&qsRSA::encryptRaw, rsa, pattern(129, 1), &kp.pub).empty());
  EXPECT_TRUE(call(&qsRSA::decrypt, rsa, pattern(129, 1), &kp.priv).empty());
  Bytes ff(128, 0xFF);  // above n
  EXPECT_TRUE(call(&qsRSA::decryptRaw, rsa, ff, &kp.priv).empty());
  EXPECT_TRUE(call(&qsRSA::encryptRaw, rsa, ff, &kp.pub).empty());
  EXPECT_TRUE(call(&qsRSA::decrypt, rsa, ff, &kp.priv).empty());

  // A key of another class is refused with null by the operations and with 0 by getModulusLength.
  Bytes k8(8, 0x11);
  DESKey des(k8.data());
  EXPECT_TRUE(call(&qsRSA::encrypt, rsa, pattern(8, 1), &des).empty());
  EXPECT_TRUE(call(&qsRSA::decryptRaw, rsa, pattern(8, 1), &des).empty());
  EXPECT_TRUE(call(&qsRSA::privateKeyOperation, rsa, pattern(3, 1), &kp.pub).empty());
  EXPECT_EQ(rsa.getModulusLength(&des), 0);
  EXPECT_EQ(rsa.getModulusLength(&kp.priv), 128);
  EXPECT_EQ(rsa.getAlgorithmKind(), 1);

  // privateKeyOperation puts the data first, encryptRaw last.
  Bytes three = {0x12, 0x34, 0x56};
  // The three bytes followed by 125 zeros. The first byte 0x12 keeps this value below a 1024-bit
  // modulus, whose first byte is at least 0x80.
  Bytes block(128, 0);
  std::copy(three.begin(), three.end(), block.begin());
  EXPECT_EQ(hex(call(&qsRSA::privateKeyOperation, rsa, three, &kp.priv)),
            hex(call(&qsRSA::encryptRaw, rsa, block, &kp.priv)));
  uint64_t n = 3;
  std::unique_ptr<uint8_t[]> viaPublic(rsa.publicKeyOperation(three.data(), &n, &kp.pub));
  ASSERT_TRUE(viaPublic);
  EXPECT_EQ(hex(viaPublic.get(), n), hex(call(&qsRSA::encryptRaw, rsa, three, &kp.pub)));

  // Without a generator (or with the base class's) there is no padding.
  qsRSA bare;
  // Padding for a public key needs random bytes, so it fails here; the private-key padding is
  // constant FF and needs no generator.
  EXPECT_TRUE(call(&qsRSA::encrypt, bare, pattern(8, 1), &kp.pub).empty());
  EXPECT_EQ(call(&qsRSA::encrypt, bare, pattern(8, 1), &kp.priv).size(), 128u);
}

// Blocks are built by hand and passed through encryptRaw, which adds no padding, so that decrypt
// with the opposite key meets exactly these bytes.
TEST(QsRsa, BadBlocksGiveNull) {
  SystemRandomGenerator gen;
  qsRSA rsa(&gen);
  KeyPair& kp = pair(1024);
  const uint32_t k = kp.k;
  // 00 02, ps padding bytes, 00, then data up to k. With ps = 8 the separator is at index 10 and
  // 117 data bytes follow; ps may be at most k - 3, where the separator is the last byte and the
  // data is empty.
  auto type2 = [&](size_t ps) {
    Bytes b(k, 0x5A);
    b[0] = 0x00, b[1] = 0x02, b[2 + ps] = 0x00;
    return b;
  };
  auto type1 = [&](size_t ps) {
    Bytes b(k, 0x5A);
    b[0] = 0x00, b[1] = 0x01;
    std::fill(b.begin() + 2, b.begin() + 2 + ps, 0xFF);
    b[2 + ps] = 0x00;
    return b;
  };
  struct Case {
    const char* what;
    Bytes block;
    bool good;
  };
  Bytes noSep(k, 0x5A);
  noSep[0] = 0x00, noSep[1] = 0x02;
  Case encryption[] = {
      {"good", type2(8), true},
      {"first byte",
       [&] {
         Bytes b = type2(20);
         b[0] = 1;
         return b;
       }(),
       false},
      {"type 1", type1(20), false},
      {"no separator", noSep, false},
      {"7 padding bytes", type2(7), false},
      {"empty data", type2(k - 3), true},
  };
  for (const auto& c : encryption) {
    SCOPED_TRACE(c.what);
    Bytes ct = call(&qsRSA::encryptRaw, rsa, c.block, &kp.pub);
    if (ct.empty()) {  // the value is not below n: refused outright
      EXPECT_FALSE(c.good);
      continue;
    }
    // decrypt is called directly because "empty data" must give a non-null result of length 0,
    // which call() would turn into the same empty vector as a refusal.
    uint64_t n = ct.size();
    std::unique_ptr<uint8_t[]> out(rsa.decrypt(ct.data(), &n, &kp.priv));
    EXPECT_EQ(out != nullptr, c.good);
  }
  Case signature[] = {
      {"good", type1(8), true},
      {"type 2", type2(20), false},
      {"7 padding bytes", type1(7), false},
      {"padding not FF",
       [&] {
         Bytes b = type1(20);
         b[10] = 0xFE;
         return b;
       }(),
       false},
  };
  // The good block here carries data, so an empty vector from call() can just mean a refusal.
  for (const auto& c : signature) {
    SCOPED_TRACE(c.what);
    Bytes sig = call(&qsRSA::encryptRaw, rsa, c.block, &kp.priv);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(!call(&qsRSA::decrypt, rsa, sig, &kp.pub).empty(), c.good);
  }
}

TEST(QsRsa, CiphertextWithoutLeadingZerosStillOpens) {
  SystemRandomGenerator gen;
  qsRSA rsa(&gen);
  KeyPair& kp = pair(1024);
  Bytes data = pattern(20, 9);
  Bytes ct;
  // Each encryption draws new padding and so gives another ciphertext. A zero first byte turns up
  // about once in 256 tries or more often, so 5000 tries practically always find one. The
  // emptiness check comes first so that ct[0] isn't read before the first encryption.
  for (int i = 0; i < 5000 && (ct.empty() || ct[0] != 0); ++i)
    ct = call(&qsRSA::encrypt, rsa, data, &kp.pub);
  ASSERT_EQ(ct[0], 0);
  // 127 bytes that stand for the same number as the full 128.
  Bytes shortCt(ct.begin() + 1, ct.end());
  EXPECT_EQ(hex(call(&qsRSA::decrypt, rsa, shortCt, &kp.priv)), hex(data));
}

TEST(QsRsa, ZeroBytesFromTheGeneratorAreDrawnAgain) {
  int calls = 0;
  keytest::ScriptedGenerator zerosFirst([&](uint8_t* b, int32_t n) {
    // calls counts bytes, not requests. The first 99 are zero; after that each one whose number
    // divides by 3 is zero, so redrawn bytes can be zero again.
    for (int32_t i = 0; i < n; ++i) b[i] = (++calls < 100 || calls % 3 == 0) ? 0x00 : 0x42;
    return true;
  });
  qsRSA rsa(&zerosFirst);
  KeyPair& kp = pair(1024);
  Bytes ct = call(&qsRSA::encrypt, rsa, pattern(20, 1), &kp.pub);
  ASSERT_EQ(ct.size(), kp.k);
  Bytes block = call(&qsRSA::decryptRaw, rsa, ct, &kp.priv);
  ASSERT_EQ(block.size(), kp.k);
  EXPECT_EQ(block[1], 0x02);
  // Of 128 bytes the last 20 are data and index 107 is the separator, so indices 2 to 106 are
  // padding. A zero left among them would end the padding early when the block is opened.
  for (uint32_t i = 2; i < kp.k - 21; ++i) EXPECT_EQ(block[i], 0x42) << i;

  keytest::ScriptedGenerator onlyZeros([](uint8_t* b, int32_t n) {
    std::memset(b, 0, n);
    return true;
  });
  // A generator that yields nothing but zeros must lead to a null result and not to an endless
  // redraw.
  qsRSA barren(&onlyZeros);
  EXPECT_TRUE(call(&qsRSA::encrypt, barren, pattern(20, 1), &kp.pub).empty());
}

TEST(QsRsa, GeneratedKeysWorkBothWays) {
  RSAPrivateKey key;
  ASSERT_TRUE(key.generateWithPublicExponent(1024, 3, nullptr));
  std::unique_ptr<RSAPublicKey> pub(key.getPublicKey());
  SystemRandomGenerator gen;
  qsRSA rsa(&gen);
  Bytes data = pattern(40, 5);
  EXPECT_EQ(hex(call(&qsRSA::decrypt, rsa, call(&qsRSA::encrypt, rsa, data, pub.get()), &key)),
            hex(data));
  EXPECT_EQ(hex(call(&qsRSA::decrypt, rsa, call(&qsRSA::encrypt, rsa, data, &key), pub.get())),
            hex(data));
  BigInteger c(12345), m;
  ASSERT_TRUE(key.privateOperation(c, &m));
  BigInteger back;
  // Undoes the private operation by hand: m to the public exponent, modulo n, must be c again.
  ASSERT_TRUE(back.modExp(m, key.publicExponentRef(), key.modulusRef()));
  EXPECT_EQ(back.compare(c), 0);
  EXPECT_FALSE(key.privateOperation(key.modulusRef(), &m));  // not below n
}
