// Signature checks of the crypto device over SoftHSM2 (and p11shim, fakep11),
// against signatures that openssl makes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "DeviceTestUtil.h"
#include "Key.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// The size is narrowed to 32 bits. An empty string gives a BitString of length zero, which the
// test of empty signatures relies on.
BitString bitString(const std::string& s) {
  return BitString(u8(s.data()), static_cast<uint32_t>(s.size()));
}

// Works on its own copy, so the caller's string keeps its value, and toggles only the lowest bit:
// 0x42 becomes 0x43. The length never changes, so a failure comes from the content and not from
// the size. The index must be below the size of the string.
std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// The three names must stand for one key pair: openssl signs with the key file, and the same
// signature is checked first with the certificate's public key and then with the token object
// found by its label.
struct Signer {
  const char* label;
  const char* certificate;
  const char* key;
};
// The keys differ in length, so their signatures do too. The check against CNS0's key depends on
// it: a 256-byte signature reaches the comparison and is invalid, a shorter or longer one is
// refused for its length.
const Signer kSigners[] = {{"DS0", "ds0.pem", "ds0.key"},
                           {"R1024", "rsa1024.pem", "rsa1024.key"},
                           {"R3072", "rsa3072.pem", "rsa3072.key"}};

// A logged-in device on the test token: SubjectPublicKeyInfo keys become
// private session objects.
struct LoggedIn {
  // Must stay declared before d: members are initialized in declaration order, and d is bound to
  // the device that s holds.
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  // A constructor cannot use the ASSERT macros, which return from the function. A failed login is
  // therefore recorded but the test goes on, and its later calls fail as well. The 8 is the length
  // of the PIN, and 255 is the device's answer for success.
  LoggedIn() { EXPECT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255); }
};

TEST(CryptoDeviceVerify, OpensslSignaturesPassAndAlteredOnesFailAsInvalid) {
  LoggedIn t;
  CryptoDevice& d = t.d;
  std::string dir = makePrivateTempDir("verify");
  // 19 characters and 2000 more make 2019 bytes, so each hash has to run over many blocks.
  const std::string data = "Documento firmato, " + std::string(2000, 'y');
  writeFile(dir + "/data", data);
  auto cns0 = spkiOf("cns0.pem");
  ASSERT_TRUE(cns0);
  // Counted before the first check with a key from a certificate; the last lines of the test
  // compare with it to find session objects left on the token.
  const size_t publicKeys = d.publicKeyTable()->size();
  for (const Signer& signer : kSigners) {
    auto spki = spkiOf(signer.certificate);
    ASSERT_TRUE(spki) << signer.certificate;
    for (const auto& a : kSignatureAlgorithms) {
      SCOPED_TRACE(std::string(signer.label) + " " + a.oid);
      // The signature is made by openssl from the file that holds the same bytes as data, so the
      // device's result is measured against another implementation and not against its own
      // signing.
      ASSERT_EQ(run("openssl dgst -" + std::string(a.md) + " -sign " +
                    shellQuote(testPki().path(signer.key)) + " -out " + shellQuote(dir + "/sig") +
                    " " + shellQuote(dir + "/data")),
                0);
      const std::string sig = readFile(dir + "/sig");
      // This form, which takes the identifier as text, answers 0 for success, while the form that
      // takes an AlgorithmIdentifier answers 255.
      ASSERT_EQ(d.setSignatureAlgorithm(a.oid), 0);
      // Both settings must give the same results and the same error codes, whichever way the hash
      // is computed.
      for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate digest" : "token mechanism");
        d.setSeparateDigest(separate);
        EXPECT_EQ(d.verify(bitString(sig), u8(data.data()), data.size(), *spki), 255)
            << text(d.getLastErrorText());
        EXPECT_EQ(d.getLastError(), CKR_OK);
        struct Bad {
          std::string signature, data;
          const SubjectPublicKeyInfo* key;
          CK_RV code;
        };
        // CNS0's modulus is 2048 bits: other lengths are out of its range.
        const CK_RV otherKey = sig.size() == 256 ? CKR_SIGNATURE_INVALID : CKR_SIGNATURE_LEN_RANGE;
        // Each entry spoils one thing only. Byte 1009 of the data, a 'y', becomes 'x'; in a
        // 256-byte signature it is byte 85 that changes; the last entry leaves both intact and
        // takes another key.
        const Bad bad[] = {{sig, flipped(data, data.size() / 2), spki.get(), CKR_SIGNATURE_INVALID},
                           {flipped(sig, sig.size() / 3), data, spki.get(), CKR_SIGNATURE_INVALID},
                           {sig, data, cns0.get(), otherKey}};
        for (const Bad& b : bad) {
          EXPECT_EQ(d.verify(bitString(b.signature), u8(b.data.data()), b.data.size(), *b.key), 0);
          EXPECT_EQ(d.getLastError(), b.code);
        }
      }
      // The setting outlasts the call, so it is put back before the digest checks and before the
      // next algorithm.
      d.setSeparateDigest(false);
      // The same through a digest made on the token.
      std::unique_ptr<DigestInfo> digest(d.digest(u8(data.data()), data.size()));
      // The digest uses the hash that belongs to the signature algorithm set above, so it fits the
      // signature that openssl made with a.md.
      ASSERT_TRUE(digest);
      EXPECT_EQ(d.verifyDigest(bitString(sig), *digest, *spki), 255) << text(d.getLastErrorText());
      EXPECT_EQ(d.verifyDigest(bitString(flipped(sig, 5)), *digest, *spki), 0);
      EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
      EXPECT_EQ(d.verifyDigest(bitString(sig), *digest, *cns0), 0);
      EXPECT_EQ(d.getLastError(),
                sig.size() == 256 ? CKR_SIGNATURE_INVALID : CKR_SIGNATURE_LEN_RANGE);
    }
    // The token's own public key, selected.
    ASSERT_EQ(d.selectPublicKeyByLabel(signer.label), 255);
    // The loop above left its last algorithm set, so the one that matches the sha256 signature
    // below has to be chosen again.
    ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
    ASSERT_EQ(run("openssl dgst -sha256 -sign " + shellQuote(testPki().path(signer.key)) +
                  " -out " + shellQuote(dir + "/sig") + " " + shellQuote(dir + "/data")),
              0);
    const std::string sig = readFile(dir + "/sig");
    EXPECT_EQ(d.verify(bitString(sig), u8(data.data()), data.size()), 255);
    // Byte 0 is the most significant one, so the change may lift the number above the modulus.
    // Only the result is checked here, not the error code.
    EXPECT_EQ(d.verify(bitString(flipped(sig, 0)), u8(data.data()), data.size()), 0);
  }
  // Session keys do not stay behind (the tables list session objects too).
  ASSERT_EQ(d.loadObjectTables(), 255);
  EXPECT_EQ(d.publicKeyTable()->size(), publicKeys);
}

// A DigestInfo can be encoded with NULL parameters (05 00) or with none, and signers use both.
// Each round signs one form and hands verifyDigest the other, so a check that tried only the
// caller's encoding would fail. The caller's object must come back with the same flag and the same
// DER.
TEST(CryptoDeviceVerify, DigestInfoWithAndWithoutNullParametersVerifiesAndStaysAsItWas) {
  LoggedIn t;
  CryptoDevice& d = t.d;
  std::string dir = makePrivateTempDir("verifydi");
  const std::string data = "contenuto";
  auto spki = spkiOf("ds0.pem");
  ASSERT_TRUE(spki);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  std::unique_ptr<DigestInfo> digest(d.digest(u8(data.data()), data.size()));
  ASSERT_TRUE(digest);
  for (uint8_t parameters : {uint8_t{255}, uint8_t{0}}) {
    SCOPED_TRACE(parameters ? "05 00" : "no parameters");
    // A clone is changed, not digest itself, because the next round starts from it again.
    std::unique_ptr<DigestInfo> form(digest->clone());
    form->setParametersPresent(parameters);
    writeFile(dir + "/di", derOf(*form));
    // Without a digest option pkeyutl only pads and signs its input, so the signature covers
    // exactly the DER written above, with or without the 05 00.
    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + shellQuote(testPki().path("ds0.key")) +
                  " -in " + shellQuote(dir + "/di") + " -out " + shellQuote(dir + "/sig")),
              0);
    // The caller's DigestInfo, in the other form, is left in it.
    std::unique_ptr<DigestInfo> caller(digest->clone());
    // The opposite of the form that was signed: 255 was signed, so the caller holds 0, and the
    // other way round.
    caller->setParametersPresent(parameters ? 0 : 255);
    const std::string before = derOf(*caller);
    EXPECT_EQ(d.verifyDigest(bitString(readFile(dir + "/sig")), *caller, *spki), 255)
        << text(d.getLastErrorText());
    EXPECT_EQ(derOf(*caller), before);
    EXPECT_EQ(caller->getParametersPresent(), parameters ? 0 : 255);
  }
  // The identifier forms of the setters answer 255 when known.
  AlgorithmIdentifier sha1("1.2.840.113549.1.1.5"), unknown("1.2.3.4");
  EXPECT_EQ(d.setSignatureAlgorithm(sha1), 255);
  // Setting a signature algorithm also sets its hash: SHA-1 gives 20 bytes.
  EXPECT_EQ(d.getDigestLength(), 20U);
  EXPECT_EQ(d.setSignatureAlgorithm(unknown), 0);
  AlgorithmIdentifier sha384("2.16.840.1.101.3.4.2.2"), rsa("1.2.840.113549.1.1.1");
  // The hash can be set by itself too; SHA-384 gives 384 / 8 = 48 bytes.
  EXPECT_EQ(d.setDigestAlgorithm(sha384), 255);
  EXPECT_EQ(d.getDigestLength(), 48U);
  EXPECT_EQ(d.setDigestAlgorithm(unknown), 0);
  EXPECT_EQ(d.setKeyAlgorithm(rsa), 255);
  EXPECT_EQ(d.setKeyAlgorithm(unknown), 0);
}

TEST(CryptoDeviceVerify, UnsupportedAlgorithmsAndKeysFailWithTheirCode) {
  LoggedIn t;
  CryptoDevice& d = t.d;
  auto spki = spkiOf("ds0.pem");
  ASSERT_TRUE(spki);
  // 256 bytes fit DS0's modulus and are not zero. An all-zero signature would be refused before
  // the token is asked, and the mechanism error would never appear.
  const std::string sig(256, '\x42'), data = "abc";
  // Needed for the sign calls below, so that they fail for the mechanism and not for want of a
  // key.
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  // RIPEMD-160 with RSA and ISO 9796: SoftHSM2 has neither mechanism. The
  // session key is destroyed afterwards and the code stays.
  for (const char* oid : {"1.3.36.3.3.1.2", "1.3.36.3.4.1"}) {
    for (bool separate : {false, true}) {
      SCOPED_TRACE(std::string(oid) + (separate ? " separate" : ""));
      ASSERT_EQ(d.setSignatureAlgorithm(oid), 0);
      d.setSeparateDigest(separate);
      EXPECT_EQ(d.verify(bitString(sig), u8(data.data()), data.size(), *spki), 0);
      EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
      EXPECT_EQ(d.sign(u8(data.data()), data.size()), nullptr);
      EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
    }
  }
  // Puts a supported state back, since the digest made further down needs a hash that the token
  // has.
  d.setSeparateDigest(false);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  // Keys that are not RSA public keys: no session object is made.
  const uint8_t key24[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  DES3Key des3(key24);
  // Three ways to miss an RSA public key: a triple DES key under its own identifier, the RSA
  // identifier with no key at all, and an RSA key under the DSA identifier. The last one shows
  // that the identifier counts as well as the type of the key.
  SubjectPublicKeyInfo desInfo, empty, mismatched;
  desInfo.setAlgorithm("1.2.840.113549.3.7");
  desInfo.setKey(&des3);
  empty.setAlgorithm("1.2.840.113549.1.1.1");
  mismatched.setAlgorithm("1.2.840.10040.4.1");
  mismatched.setKey(spki->getKeyRef());
  std::unique_ptr<DigestInfo> digest(d.digest(u8(data.data()), data.size()));
  ASSERT_TRUE(digest);
  for (const SubjectPublicKeyInfo* key : {&desInfo, &empty, &mismatched}) {
    EXPECT_EQ(d.verify(bitString(sig), u8(data.data()), data.size(), *key), 0);
    EXPECT_EQ(d.getLastError(), CKR_KEY_TYPE_INCONSISTENT);
    // The digest path must refuse the same keys with the same code as the data path.
    EXPECT_EQ(d.verifyDigest(bitString(sig), *digest, *key), 0);
    EXPECT_EQ(d.getLastError(), CKR_KEY_TYPE_INCONSISTENT);
  }
}

// The key with another public exponent (the same modulus).
std::unique_ptr<SubjectPublicKeyInfo> withExponent(const SubjectPublicKeyInfo& spki, uint32_t e) {
  // getKey hands over an object that the caller frees, unlike getKeyRef, so the exponent is
  // changed on this one and not on the key inside spki.
  std::unique_ptr<Key> key(spki.getKey());
  auto* rsa = dynamic_cast<RSAPublicKey*>(key.get());
  // Big-endian and always four bytes: 0x10003 becomes 00 01 00 03, leading zero included.
  const uint8_t bytes[4] = {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
  // Null when the key is not RSA or the exponent is refused; the callers assert on the result.
  if (!rsa || !rsa->setPublicExponentBytes(bytes, 4)) return nullptr;
  auto out = std::make_unique<SubjectPublicKeyInfo>();
  out->setAlgorithm(spki.getAlgorithmRef());
  out->setKey(rsa);
  return out;
}

// Within a KeyReuse scope each key is made on the token once, yet every
// check is its own: a kept key never lets another signature or another key
// pass. The objects go when the scope ends; past kMaxReusedKeys keys a key
// lives for its call only.
TEST(CryptoDeviceVerify, KeysKeptForAVerificationJudgeEachCheckOnItsOwn) {
  LoggedIn t;
  CryptoDevice& d = t.d;
  std::string dir = makePrivateTempDir("verifyreuse");
  const std::string data = "Documento controfirmato";
  writeFile(dir + "/data", data);
  auto ds0 = spkiOf("ds0.pem");
  auto cns0 = spkiOf("cns0.pem");
  ASSERT_TRUE(ds0 && cns0);
  // Shares DS0's modulus and differs only in the exponent. A kept key looked up by modulus alone
  // would be taken for this one and let DS0's signature pass.
  auto otherExponent = withExponent(*ds0, 0x10003);
  ASSERT_TRUE(otherExponent);
  // Both calls write the same file, so each signature is read back before the next one is made. An
  // ASSERT cannot stand in a lambda that returns a string, hence the EXPECT.
  auto signedBy = [&](const char* key) {
    EXPECT_EQ(run("openssl dgst -sha256 -sign " + shellQuote(testPki().path(key)) + " -out " +
                  shellQuote(dir + "/sig") + " " + shellQuote(dir + "/data")),
              0);
    return readFile(dir + "/sig");
  };
  const std::string byDs0 = signedBy("ds0.key"), byCns0 = signedBy("cns0.key");
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  std::unique_ptr<DigestInfo> digest(d.digest(u8(data.data()), data.size()));
  ASSERT_TRUE(digest);
  const std::string other = "altro documento";
  std::unique_ptr<DigestInfo> otherDigest(d.digest(u8(other.data()), other.size()));
  ASSERT_TRUE(otherDigest);
  // Read after the digests and before the scope opens, as the starting count for all the
  // comparisons below.
  ASSERT_EQ(d.loadObjectTables(), 255);
  const size_t publicKeys = d.publicKeyTable()->size();
  // digest must be the digest of *text, because every case is expected to give one result through
  // verifyDigest and through verify.
  struct Case {
    const char* what;
    std::string signature;
    const SubjectPublicKeyInfo* key;
    const std::string* text;  // what is checked, and its digest
    const DigestInfo* digest;
    int result;
  };
  // The order matters: the genuine check comes first and leaves DS0's key on the token, the
  // failing cases then meet a kept key, and the last entry shows that those failures did not spoil
  // it.
  const Case cases[] = {
      {"DS0's signature, DS0's key", byDs0, ds0.get(), &data, digest.get(), 255},
      {"DS0's signature altered", flipped(byDs0, 100), ds0.get(), &data, digest.get(), 0},
      {"DS0's signature over another text", byDs0, ds0.get(), &other, otherDigest.get(), 0},
      {"DS0's signature, CNS0's key", byDs0, cns0.get(), &data, digest.get(), 0},
      {"CNS0's signature, CNS0's key", byCns0, cns0.get(), &data, digest.get(), 255},
      {"CNS0's signature, DS0's key", byCns0, ds0.get(), &data, digest.get(), 0},
      {"DS0's signature, DS0's modulus with another exponent", byDs0, otherExponent.get(), &data, digest.get(),
       0},
      {"DS0's signature, DS0's key again", byDs0, ds0.get(), &data, digest.get(), 255},
  };
  {
    // The scope lasts as long as this object, so the kept keys go at the closing brace of the
    // block.
    const CryptoDevice::KeyReuse reuse(d);
    // In the second round all three keys are already on the token, so even the first use of each
    // one meets a kept object.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (round ? ", again" : ""));
        EXPECT_EQ(d.verifyDigest(bitString(c.signature), *c.digest, *c.key), c.result);
        // The error must go back to CKR_OK after a success, although the check before it may have
        // left CKR_SIGNATURE_INVALID.
        EXPECT_EQ(d.getLastError(), c.result ? CKR_OK : CKR_SIGNATURE_INVALID);
        EXPECT_EQ(d.verify(bitString(c.signature), u8(c.text->data()), c.text->size(), *c.key), c.result);
        EXPECT_EQ(d.getLastError(), c.result ? CKR_OK : CKR_SIGNATURE_INVALID);
      }
    }
    // One object for each of the three keys, kept; scopes nest.
    ASSERT_EQ(d.loadObjectTables(), 255);
    // Two rounds of eight cases with two calls each make 32 checks, but only three new objects.
    EXPECT_EQ(d.publicKeyTable()->size(), publicKeys + 3);
    {
      // The end of the inner scope must not destroy what the outer one keeps; the count after it
      // is still three above the start.
      const CryptoDevice::KeyReuse inner(d);
      EXPECT_EQ(d.verifyDigest(bitString(byDs0), *digest, *ds0), 255);
    }
    ASSERT_EQ(d.loadObjectTables(), 255);
    EXPECT_EQ(d.publicKeyTable()->size(), publicKeys + 3);
    // Up to kMaxReusedKeys keys are kept; the rest are made for their call.
    for (uint32_t e = 3; e < 2 * CryptoDevice::kMaxReusedKeys + 3; e += 2) {
      auto key = withExponent(*ds0, e);
      ASSERT_TRUE(key);
      EXPECT_EQ(d.verifyDigest(bitString(byDs0), *digest, *key), 0);
    }
    ASSERT_EQ(d.loadObjectTables(), 255);
    EXPECT_EQ(d.publicKeyTable()->size(), publicKeys + CryptoDevice::kMaxReusedKeys);
    // With all places taken, DS0's kept key still accepts its own signature and refuses an altered
    // one.
    EXPECT_EQ(d.verifyDigest(bitString(byDs0), *digest, *ds0), 255);
    EXPECT_EQ(d.verifyDigest(bitString(flipped(byDs0, 7)), *digest, *ds0), 0);
  }
  ASSERT_EQ(d.loadObjectTables(), 255);
  EXPECT_EQ(d.publicKeyTable()->size(), publicKeys);
  // Outside a scope nothing is kept.
  EXPECT_EQ(d.verifyDigest(bitString(byDs0), *digest, *ds0), 255);
  ASSERT_EQ(d.loadObjectTables(), 255);
  EXPECT_EQ(d.publicKeyTable()->size(), publicKeys);
}

// Empty and all-zero signatures are invalid, over data and over a digest
// alike, and the token is not asked (fakep11 could not even make the key).
TEST(CryptoDeviceVerify, EmptyAndAllZeroSignaturesAreInvalidWithoutATokenCall) {
  // The fake module records the calls it receives, which lets the test tell a refusal by the
  // device from one by the token.
  FakeDevice f("slot.0.token.label = T\n");
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255);
  auto spki = spkiOf("ds0.pem");
  ASSERT_TRUE(spki);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  // Filled in by hand, with 32 bytes to match SHA-256, so that no digest is asked of the fake
  // token.
  DigestInfo digest;
  AlgorithmIdentifier sha256("2.16.840.1.101.3.4.2.1");
  digest.setDigestAlgorithm(&sha256);
  const std::string digestBytes(32, '\x5A');
  digest.setDigest(u8(digestBytes.data()), 32);
  // Taken after the login, so the calls of openSession are part of both sides of the comparison.
  const std::string before = f.calls();
  for (const std::string& sig : {std::string(256, '\0'), std::string(1, '\0'), std::string()}) {
    SCOPED_TRACE(sig.size());
    // The empty signature is passed as a null pointer with length 0, so the raw forms are tried
    // with no buffer at all.
    const uint8_t* raw = sig.empty() ? nullptr : u8(sig.data());
    EXPECT_EQ(d.verify(bitString(sig), u8("abc"), 3, *spki), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    // No key is selected in this test, yet the answer is an invalid signature: the look at the
    // signature's bytes comes before anything that concerns the key.
    EXPECT_EQ(d.verify(bitString(sig), u8("abc"), 3), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(d.verify(raw, sig.size(), u8("abc"), 3, 1), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(d.verifyDigest(bitString(sig), digest, *spki), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(d.verifyDigest(bitString(sig), digest), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(d.verifyDigest(raw, sig.size(), digest, 1), 0);
    EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
  }
  EXPECT_EQ(f.calls(), before);
  // A signature with one non-zero byte goes to the token, which cannot
  // make the key: the check could not run.
  std::string one(256, '\0');
  // 255 zeros and a final 1: a single bit anywhere is enough to take the signature out of the
  // all-zero case.
  one[255] = 1;
  EXPECT_EQ(d.verifyDigest(bitString(one), digest, *spki), 0);
  EXPECT_EQ(d.getLastError(), CKR_FUNCTION_NOT_SUPPORTED);
  // The search starts where the earlier log ended, so only a call made by this last check can
  // match.
  EXPECT_NE(f.calls().find("C_CreateObject", before.size()), std::string::npos) << f.calls();
}

// An RSA signature of DS0's key over some message whose first byte is 0.
std::string signatureStartingWithZero(std::string& message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_file(testPki().path("ds0.key").c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Failures give an empty string, which the caller catches by asserting a size of 256.
  if (!key) return "";
  // This kind of RSA signature is the same each time for the same message, so the message has to
  // change in every round. Very roughly one signature in 256 starts with a zero byte, so 20000
  // tries leave practically no chance of finding none.
  for (int i = 0; i < 20000; ++i) {
    message = "messaggio " + std::to_string(i);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    // With a null buffer EVP_DigestSign only reports the size to reserve; the second call signs
    // and sets n to the length written.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, u8(message.data()), message.size()) != 1)
      return "";
    std::string sig(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       u8(message.data()), message.size()) != 1)
      return "";
    sig.resize(n);
    // message keeps the text of this round, so the caller gets the signature and its message
    // together.
    if (sig[0] == 0) return sig;
  }
  return "";
}

TEST(CryptoDeviceVerify, KindOneDropsAZeroOnlyFromASignatureLongerThanTheModulus) {
  std::string message;
  const std::string zeroFirst = signatureStartingWithZero(message);
  // Full length with a zero in front: here the zero belongs to the signature, and without it only
  // 255 bytes would be left.
  ASSERT_EQ(zeroFirst.size(), 256U);
  std::string dir = makePrivateTempDir("kind1");
  const std::string data = "dati";
  writeFile(dir + "/data", data);
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + shellQuote(testPki().path("ds0.key")) + " -out " +
                shellQuote(dir + "/sig") + " " + shellQuote(dir + "/data")),
            0);
  const std::string sig = readFile(dir + "/sig");
  auto spki = spkiOf("ds0.pem");
  ASSERT_TRUE(spki);

  {
    ShimDevice chrysalis("Chrysalis-ITS", true);
    CryptoDevice& d = *chrysalis.device;
    ASSERT_EQ(d.getKind(), 1);
    ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), nullptr, 0), 255) << text(d.getLastErrorText());
    ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
    // Needed by the calls below that name no key.
    ASSERT_EQ(d.selectPublicKeyByLabel("DS0"), 255);
    std::unique_ptr<DigestInfo> digest(d.digest(u8(message.data()), message.size()));
    ASSERT_TRUE(digest);
    // 257 bytes against a modulus of 256: the extra zero is dropped and exactly sig remains.
    EXPECT_EQ(d.verify(bitString(std::string(1, '\0') + sig), u8(data.data()), data.size(), *spki),
              255)
        << text(d.getLastErrorText());
    EXPECT_EQ(d.verify(bitString(std::string(1, '\0') + sig), u8(data.data()), data.size()), 255);
    // 256 bytes are no longer than the modulus, so the leading zero has to stay. A rule that
    // looked only at the first byte would cut the signature to 255 bytes.
    EXPECT_EQ(d.verify(bitString(zeroFirst), u8(message.data()), message.size(), *spki), 255)
        << text(d.getLastErrorText());
    EXPECT_EQ(d.verify(bitString(zeroFirst), u8(message.data()), message.size()), 255);
    EXPECT_EQ(d.verifyDigest(bitString(zeroFirst), *digest, *spki), 255);
    // 257 bytes that start with two zeros: only the first is dropped, the second is part of the
    // signature.
    EXPECT_EQ(d.verifyDigest(bitString(std::string(1, '\0') + zeroFirst), *digest), 255);
    // Two zeros in front are one too many.
    EXPECT_EQ(d.verify(bitString(std::string(2, '\0') + sig), u8(data.data()), data.size(), *spki),
              0);
  }

  // Other kinds pass the signature as it is: the 257-byte form fails.
  LoggedIn plain;
  ASSERT_EQ(plain.d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  EXPECT_EQ(plain.d.verify(bitString(zeroFirst), u8(message.data()), message.size(), *spki), 255);
  EXPECT_EQ(
      plain.d.verify(bitString(std::string(1, '\0') + sig), u8(data.data()), data.size(), *spki),
      0);
}

// A device that formats PKCS#1 type-1 blocks for signRawBlock.
class BlockDevice : public CryptoDevice {
 public:
  using CryptoDevice::CryptoDevice;
  // n goes in as the length of the data and comes out as the length of the block, 256. The caller
  // frees the block with delete[]. For 13 bytes of data the block is 00 01, then 240 bytes of FF
  // in 2 to 241, a zero at 242 and the data from 243 to 255.
  uint8_t* formatRawBlock(const uint8_t* data, size_t* n) override {
    const size_t k = 256;
    // Eleven bytes are the two leading ones, the zero before the data and at least eight of FF, so
    // 245 bytes of data still fit and 246 give null.
    if (*n + 11 > k) return nullptr;
    auto* block = new uint8_t[k];
    block[0] = 0;
    block[1] = 1;
    std::memset(block + 2, 0xFF, k - 3 - *n);
    block[k - 1 - *n] = 0;
    std::memcpy(block + k - *n, data, *n);
    *n = k;
    return block;
  }
};

TEST(CryptoDeviceVerify, RawBlockSignaturesLeaveTheSignatureAlgorithmAlone) {
  std::string dir = makePrivateTempDir("rawblock");
  const std::string data = "blocco grezzo";
  writeFile(dir + "/data", data);
  // pkeyutl pads the data itself without a hash or a DigestInfo, which is the block that
  // formatRawBlock builds, so the two signatures can be compared byte for byte.
  ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + shellQuote(testPki().path("ds0.key")) + " -in " +
                shellQuote(dir + "/data") + " -out " + shellQuote(dir + "/raw")),
            0);
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + shellQuote(testPki().path("ds0.key")) + " -out " +
                shellQuote(dir + "/sha256") + " " + shellQuote(dir + "/data")),
            0);
  {
    // The plain device formats nothing: no signature and no token call.
    LoggedIn t;
    ASSERT_EQ(t.d.selectPrivateKeyByLabel("DS0"), 255);
    EXPECT_EQ(t.d.signRawBlock(u8(data.data()), data.size()), nullptr);
    EXPECT_EQ(t.d.getLastError(), CKR_FUNCTION_NOT_SUPPORTED);
  }
  SoftHsmDevice s;
  // Uses the module that s holds, so s has to be declared first and outlive this device.
  BlockDevice d(&s.module);
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  std::unique_ptr<BitString> raw(d.signRawBlock(u8(data.data()), data.size()));
  EXPECT_EQ(bytesOf(raw.get()), readFile(dir + "/raw"));
  // A plain sign right after the raw one must still hash with SHA-256; had the raw mechanism
  // stayed set, the bytes would differ from openssl's.
  std::unique_ptr<BitString> after(d.sign(u8(data.data()), data.size()));
  EXPECT_EQ(bytesOf(after.get()), readFile(dir + "/sha256"));
  // useRawSignature changes it for good.
  EXPECT_EQ(d.useRawSignature(), 0);
  // Changed by formatRawBlock from 13 to 256, so sign below receives the whole block.
  size_t n = data.size();
  std::unique_ptr<uint8_t[]> block(d.formatRawBlock(u8(data.data()), &n));
  // With the raw algorithm set, sign neither hashes nor pads, so the block has to be formatted by
  // the caller; the result is the same as that of signRawBlock.
  std::unique_ptr<BitString> rawAgain(d.sign(block.get(), n));
  EXPECT_EQ(bytesOf(rawAgain.get()), readFile(dir + "/raw"));
}

}  // namespace
