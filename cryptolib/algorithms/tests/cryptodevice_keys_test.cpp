// RSA key pairs and public-key operations of the crypto device over SoftHSM2
// (as a read-write device through p11shim), judged by pkcs11-tool and openssl.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestUtil.h"
#include "Key.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// A read-write device (kind 3) on the test token, logged in.
struct Eracom {
  // The manufacturer text makes the device kind 3. shim must stay declared before d, which refers
  // to the device that shim owns.
  ShimDevice shim{"Eracom Technologies", false};
  CryptoDevice& d = *shim.device;
  // Uses EXPECT because gtest's ASSERT macros return from the function and cannot stand in a
  // constructor. A failed login is reported, but the test body still runs.
  Eracom() {
    EXPECT_EQ(d.getKind(), 3);
    EXPECT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
    EXPECT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  }
  // The return code is dropped on purpose of the start value: 0xEE is neither CK_TRUE nor
  // CK_FALSE, so a read that fails and leaves it alone fails either expectation.
  CK_BBOOL boolean(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL value = 0xEE;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    d.getModule()->C_GetAttributeValue(d.getSession(), object, &a, 1);
    return value;
  }
  // Reads in two calls, as PKCS #11 asks for values of unknown size: a null pointer first to learn
  // the length, then a buffer of that length. A refused first call gives an empty string.
  std::string bytes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (d.getModule()->C_GetAttributeValue(d.getSession(), object, &a, 1) != CKR_OK) return "";
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    d.getModule()->C_GetAttributeValue(d.getSession(), object, &a, 1);
    return value;
  }
};

TEST(CryptoDeviceKeys, GeneratedPairsMatchPkcs11ToolAndOpenssl) {
  Eracom t;
  CryptoDevice& d = t.d;
  std::string dir = makePrivateTempDir("keypair");
  struct Case {
    const char* id;
    CK_ULONG bits;
    std::vector<uint8_t> exponent;
  };
  // Exponents are big-endian bytes: 01 00 01 is 65537 and 03 is 3. The two pairs thus differ in
  // modulus size as well as in exponent length.
  const Case cases[] = {{"G1", 1024, {0x01, 0x00, 0x01}}, {"G2", 2048, {0x03}}};
  // Bits of the first byte of an X.509 KeyUsage: digitalSignature, keyEncipherment and
  // dataEncipherment, together 0xB0. The loop needs both sides, as it signs and also decrypts with
  // each pair.
  const uint8_t usage = 0x80 | 0x20 | 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<SubjectPublicKeyInfo> info(
        d.generateKeyPair(u8(c.id), 2, "Generata", c.exponent.data(), c.exponent.size(), c.bits,
                          true, false, &usage));
    ASSERT_TRUE(info) << text(d.getLastErrorText());
    // The key length is in bytes: 128 for the 1024-bit pair and 256 for the 2048-bit one.
    EXPECT_EQ(info->getKeyLength(), c.bits / 8);
    std::string tool;
    // The tool runs without the LD_PRELOAD of the test process but with the same SoftHSM2
    // configuration, so it reads the same token. It wants the ID in hex ("G1" is 4731), and
    // openssl re-encodes the key as DER for a comparison byte by byte.
    ASSERT_EQ(run("env -u LD_PRELOAD SOFTHSM2_CONF=" + shellQuote(testSoftHsm().conf) +
                      " pkcs11-tool --module " + shellQuote(testSoftHsm().module) +
                      " --token-label 'Orvo Test' -l -p 12345678 --read-object --type pubkey "
                      "--id " +
                      hex(c.id) + " 2>/dev/null | openssl pkey -pubin -outform DER",
                  &tool),
              0);
    EXPECT_EQ(hex(derOf(*info)), hex(tool));
    writeFile(dir + "/pub.der", derOf(*info));
    // The pair is selected: its signatures verify.
    ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
    const std::string data = "firmato con la chiave nuova";
    writeFile(dir + "/data", data);
    // No select call comes first: signing works at once because generateKeyPair leaves the new
    // pair selected.
    std::unique_ptr<BitString> sig(d.sign(u8(data.data()), data.size()));
    ASSERT_TRUE(sig) << text(d.getLastErrorText());
    writeFile(dir + "/sig", bytesOf(sig.get()));
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + shellQuote(dir + "/pub.der") +
                  " -keyform DER -signature " + shellQuote(dir + "/sig") + " " +
                  shellQuote(dir + "/data") + " > /dev/null"),
              0);
    // The device judges its own signature as well, with the key information that the generation
    // returned.
    EXPECT_EQ(d.verify(*sig, u8(data.data()), data.size(), *info), 255);
    // privateDecrypt opens what openssl encrypts to it.
    const std::string secret = "segreto";
    writeFile(dir + "/plain", secret);
    ASSERT_EQ(
        run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + shellQuote(dir + "/pub.der") +
            " -in " + shellQuote(dir + "/plain") + " -out " + shellQuote(dir + "/enc")),
        0);
    const std::string enc = readFile(dir + "/enc");
    // In and out: 128 or 256 bytes of ciphertext going in, the 7 bytes of the secret coming out.
    size_t n = enc.size();
    EXPECT_EQ(taken(d.privateDecrypt(u8(enc.data()), &n), &n), secret)
        << text(d.getLastErrorText());
    // The table lists the pair; the same ID again is refused before the token.
    ASSERT_EQ(d.selectPrivateKeyById(u8(c.id), 2), 255);
    // This overload takes neither label nor exponent. The ID is taken by the pair just selected,
    // so the call must give null and leave its reason in getLastError.
    EXPECT_EQ(d.generateKeyPair(u8(c.id), 2, c.bits, true, false, &usage), nullptr);
    EXPECT_EQ(d.getLastError(), CKR_ATTRIBUTE_VALUE_INVALID);
  }

  // nonRepudiation alone: sign and verify only.
  const uint8_t nonRepudiation = 0x40;
  // Returns the private handle, or 0 on failure. The public half is reached through
  // selectedPublicKey, since the new pair becomes the selected one.
  CK_OBJECT_HANDLE priv = d.generateKeyPairHandle(u8("G3"), 2, 1024, false, false, &nonRepudiation);
  ASSERT_NE(priv, 0U) << text(d.getLastErrorText());
  CK_OBJECT_HANDLE pub = d.selectedPublicKey();
  EXPECT_EQ(t.boolean(priv, CKA_SIGN), CK_TRUE);
  EXPECT_EQ(t.boolean(pub, CKA_VERIFY), CK_TRUE);
  // With keyEncipherment and dataEncipherment both absent, neither half may decrypt, unwrap,
  // encrypt or wrap.
  for (CK_ATTRIBUTE_TYPE a : {CKA_DECRYPT, CKA_UNWRAP}) EXPECT_EQ(t.boolean(priv, a), CK_FALSE);
  for (CK_ATTRIBUTE_TYPE a : {CKA_ENCRYPT, CKA_WRAP}) EXPECT_EQ(t.boolean(pub, a), CK_FALSE);
  // This overload was given no label and no exponent, so these are the defaults: "RSA Key" and
  // 65537. The expected exponent needs its length because of the zero byte in the middle.
  EXPECT_EQ(t.bytes(pub, CKA_LABEL), "RSA Key");
  EXPECT_EQ(t.bytes(pub, CKA_PUBLIC_EXPONENT), std::string("\x01\x00\x01", 3));
  // The recover attributes follow sign and verify and stay on for a nonRepudiation key.
  EXPECT_EQ(t.boolean(priv, CKA_SIGN_RECOVER), CK_TRUE);
  EXPECT_EQ(t.boolean(pub, CKA_VERIFY_RECOVER), CK_TRUE);
}

TEST(CryptoDeviceKeys, ImportedKeysReadBackAsTheSameDer) {
  Eracom t;
  CryptoDevice& d = t.d;
  const std::string der = spkiDerOf("rsa1024.pem");
  auto spki = decodeSpki(der);
  ASSERT_TRUE(spki);
  // No ID is passed, so the device picks one: 01 for this import and 02 for the next, as the
  // checks on CKA_ID show.
  ASSERT_EQ(d.importPublicKey(*spki, true), 255) << text(d.getLastErrorText());
  CK_OBJECT_HANDLE imported = d.selectedPublicKey();
  // Looks the key up by the ID the device chose and encodes it again. Equal DER shows that modulus
  // and exponent survived the way into the token and back.
  std::unique_ptr<SubjectPublicKeyInfo> back(d.getPublicKeyById(u8("\x01"), 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(derOf(*back)), hex(der));
  EXPECT_EQ(t.bytes(imported, CKA_LABEL), "RSA Key");
  EXPECT_EQ(t.bytes(imported, CKA_ID), "\x01");
  // The token holds the values in their fewest bytes.
  EXPECT_EQ(t.bytes(imported, CKA_PUBLIC_EXPONENT), std::string("\x01\x00\x01", 3));
  // 1024 bits are 128 bytes. The DER form needs 129, with a leading zero to keep the number
  // positive, and that zero must not reach the token.
  EXPECT_EQ(t.bytes(imported, CKA_MODULUS).size(), 128U);
  // R1024 is a key of the test token under its own label. It has the same modulus and exponent as
  // the imported copy, hence the same DER.
  std::unique_ptr<SubjectPublicKeyInfo> byLabel(d.getPublicKeyByLabel("R1024"));
  ASSERT_TRUE(byLabel);
  EXPECT_EQ(hex(derOf(*byLabel)), hex(der));
  // In the session: ID 02.
  ASSERT_EQ(d.importPublicKey(*spki, false), 255);
  EXPECT_EQ(t.bytes(d.selectedPublicKey(), CKA_ID), "\x02");
  // The last argument of importPublicKey ends up as CKA_TOKEN: false makes a session object, which
  // goes away with the session.
  EXPECT_EQ(t.boolean(d.selectedPublicKey(), CKA_TOKEN), CK_FALSE);
  // An ID of a private key, or a key that is not RSA, is refused.
  EXPECT_EQ(d.importPublicKey(u8("DS0"), 3, *spki, true), 0);
  // The session is logged in here. This code stands for an ID already in use, where
  // generateKeyPair answers CKR_ATTRIBUTE_VALUE_INVALID for its own duplicate.
  EXPECT_EQ(d.getLastError(), CKR_USER_NOT_LOGGED_IN);
  // Names the RSA algorithm but carries no key, so the refusal comes from the missing key content
  // and not from the OID.
  SubjectPublicKeyInfo none;
  none.setAlgorithm("1.2.840.113549.1.1.1");
  EXPECT_EQ(d.importPublicKey(u8("X"), 1, none, true), 0);
  EXPECT_EQ(d.getLastError(), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(d.getPublicKeyById(u8("none"), 4), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
}

TEST(CryptoDeviceKeys, EncryptionsOpenWithOpensslAndRawFormsStayOneCall) {
  Eracom t;
  CryptoDevice& d = t.d;
  std::string dir = makePrivateTempDir("rsaenc");
  const std::string key = testPki().path("ds0.key");
  auto spki = spkiOf("ds0.pem");
  ASSERT_TRUE(spki);
  // Both halves are selected up front: two of the three encryption forms below use the selected
  // public key, and privateDecrypt uses the selected private one.
  ASSERT_EQ(d.selectPublicKeyByLabel("DS0"), 255);
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  // Decrypts with openssl and the key file. Failure gives a marker text instead of an empty
  // string, because an empty plaintext is a valid result for length 0.
  auto opened = [&](const std::string& cipher, const std::string& padding) {
    writeFile(dir + "/c", cipher);
    std::string out;
    if (run("openssl pkeyutl -decrypt -inkey " + shellQuote(key) + padding + " -in " +
                shellQuote(dir + "/c"),
            &out) != 0)
      return std::string("<refused>");
    return out;
  };
  // From the shortest to the longest plaintext: PKCS #1 v1.5 padding takes at least 11 bytes, so a
  // 2048-bit key holds 256 - 11 = 245.
  for (size_t length : {size_t{0}, size_t{1}, size_t{100}, size_t{245}}) {
    SCOPED_TRACE(length);
    const std::string plain(length, 'p');
    struct Form {
      const char* name;
      std::function<uint8_t*(size_t*)> encrypt;
    };
    const Form forms[] = {
        {"given key", [&](size_t* n) { return d.publicEncrypt(u8(plain.data()), n, *spki); }},
        {"selected key", [&](size_t* n) { return d.publicEncrypt(u8(plain.data()), n); }},
        {"handle",
         [&](size_t* n) { return d.publicEncrypt(u8(plain.data()), n, d.selectedPublicKey()); }},
    };
    for (const Form& f : forms) {
      // Starts as the plaintext length and comes back as the ciphertext length, so it has to be
      // set again for every form.
      size_t n = plain.size();
      std::string cipher = taken(f.encrypt(&n), &n);
      ASSERT_EQ(cipher.size(), 256U) << f.name << " " << text(d.getLastErrorText());
      // The padding is random and two ciphertexts of one text differ, so the forms are compared by
      // what they decrypt to, never by their bytes.
      EXPECT_EQ(opened(cipher, ""), plain) << f.name;
      n = cipher.size();
      EXPECT_EQ(taken(d.privateDecrypt(u8(cipher.data()), &n), &n), plain) << f.name;
    }
  }
  // Raw: as openssl without padding, and the next encryption is padded again.
  std::string block(256, '\x5C');
  // Raw RSA takes the block as a number that must be below the modulus. A 2048-bit modulus has its
  // top bit set, so a block of the same 256 bytes with a zero first byte is always smaller.
  block[0] = 0;
  writeFile(dir + "/block", block);
  std::string want;
  writeFile(dir + "/pub.der", spkiDerOf("ds0.pem"));
  ASSERT_EQ(
      run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + shellQuote(dir + "/pub.der") +
              " -pkeyopt rsa_padding_mode:none -in " + shellQuote(dir + "/block"),
          &want),
      0);
  ASSERT_EQ(want.size(), 256U);
  using Raw = std::function<uint8_t*(size_t*)>;
  // Unlike the padded form, raw encryption is deterministic, so all three ways of naming the key
  // must give exactly the bytes openssl gave.
  const Raw raws[] = {
      [&](size_t* n) { return d.rawPublicEncrypt(u8(block.data()), n, *spki); },
      [&](size_t* n) { return d.rawPublicEncrypt(u8(block.data()), n); },
      [&](size_t* n) { return d.rawPublicEncrypt(u8(block.data()), n, d.selectedPublicKey()); },
  };
  for (const Raw& raw : raws) {
    size_t n = block.size();
    EXPECT_EQ(hex(taken(raw(&n), &n)), hex(want)) << text(d.getLastErrorText());
    // A padded encryption follows each raw one. If the raw mechanism stayed set, a 5-byte input
    // would not come back as "fresh" after openssl strips the padding.
    n = 5;
    std::string padded = taken(d.publicEncrypt(u8("fresh"), &n, *spki), &n);
    EXPECT_EQ(opened(padded, ""), "fresh");
  }
  size_t n = want.size();
  // The way back, once with the selected key and once with its handle, must return the whole
  // block, including the leading zero byte.
  EXPECT_EQ(hex(taken(d.rawPrivateDecrypt(u8(want.data()), &n), &n)), hex(block));
  n = want.size();
  EXPECT_EQ(hex(taken(d.rawPrivateDecrypt(u8(want.data()), &n, d.selectedPrivateKey()), &n)),
            hex(block));
  n = want.size();
  // A public key cannot do the private operation: the call gives null and its own error code.
  EXPECT_EQ(d.rawPrivateDecrypt(u8(want.data()), &n, *spki), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // Separate-digest signatures are padded after a raw encryption too.
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  n = block.size();
  // The caller owns the returned array. The bytes do not matter here, only the state that the raw
  // call may leave behind for the signature below.
  delete[] d.rawPublicEncrypt(u8(block.data()), &n);
  d.setSeparateDigest(true);
  std::unique_ptr<BitString> sig(d.sign(u8("abc"), 3));
  EXPECT_EQ(d.verify(*sig, u8("abc"), 3, *spki), 255);
  // All-zero ciphertexts are refused before the token.
  const std::string zeros(256, '\0');
  n = zeros.size();
  EXPECT_EQ(d.privateDecrypt(u8(zeros.data()), &n), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_ENCRYPTED_DATA_INVALID);
}

}  // namespace

namespace {

TEST(CryptoDevicePassThrough, CallsRunOnTheDeviceSessionAndObjectsShowInTheTables) {
  Eracom t;
  CryptoDevice& d = t.d;
  // Counts are compared with this start value, because the token may already hold data objects.
  const size_t before = d.dataTable()->size();
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  std::string label = "Passato", value = "valore";
  // CKA_TOKEN is false, so these are session objects and leave nothing on the token that other
  // tests share.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &no, sizeof no},
                         {CKA_LABEL, label.data(), label.size()},
                         {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE object = 0, copy = 0;
  ASSERT_EQ(d.C_CreateObject(tmpl, 4, &object), CKR_OK);
  EXPECT_EQ(d.dataTable()->size(), before + 1);
  std::string copyLabel = "Copia";
  CK_ATTRIBUTE relabel{CKA_LABEL, copyLabel.data(), copyLabel.size()};
  // The template names only the label. The other attributes come from the original, which is why
  // the copy is later expected to hold the same value.
  ASSERT_EQ(d.C_CopyObject(object, &relabel, 1, &copy), CKR_OK);
  EXPECT_EQ(d.dataTable()->size(), before + 2);
  // Searches by the last template entry alone, the value, which the original and its copy share:
  // hence two hits. C_FindObjectsFinal has to end the search before another can begin in the
  // session.
  ASSERT_EQ(d.C_FindObjectsInit(tmpl + 3, 1), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(d.C_FindObjects(found, 4, &count), CKR_OK);
  EXPECT_EQ(count, 2U);
  ASSERT_EQ(d.C_FindObjectsFinal(), CKR_OK);
  EXPECT_EQ(t.bytes(copy, CKA_VALUE), value);
  EXPECT_EQ(t.bytes(copy, CKA_LABEL), copyLabel);
  // Answers are kept as the last error.
  CK_ULONG size = 0;
  EXPECT_EQ(d.C_GetObjectSize(0xFFFFFF, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(d.getLastError(), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(d.destroyObject(copy), CKR_OK);
  EXPECT_EQ(d.destroyObject(object), CKR_OK);
  // destroyObject also updates the table, so the count is back at its start without a reload.
  EXPECT_EQ(d.dataTable()->size(), before);
  // A signature through the calls themselves equals the device's own.
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  std::unique_ptr<BitString> own(d.sign(u8("abc"), 3));
  // The one-step SHA-256 mechanism does its own hashing. It adds no random bytes, so its result
  // can be compared directly with the signature from sign.
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(d.C_SignInit(&m, d.selectedPrivateKey()), CKR_OK);
  CK_BYTE sig[256];
  CK_ULONG n = sizeof sig;
  // PKCS #11 declares the input pointer without const, hence the cast. n holds the room in sig
  // going in and the signature length coming out.
  ASSERT_EQ(d.C_Sign(const_cast<uint8_t*>(u8("abc")), 3, sig, &n), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), n), bytesOf(own.get()));
}

}  // namespace
