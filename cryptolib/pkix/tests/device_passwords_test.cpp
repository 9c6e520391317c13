// Password-based MAC, encryption and private-key wrapping of the crypto
// device over fakep11 (SoftHSM2 has no PBE mechanisms), judged by openssl:
// PKCS#12 files, PKCS#8 containers and `openssl enc`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "CryptoDevice.h"
#include "DeviceKeyWrapping.h"
#include "DeviceTestUtil.h"
#include "DigestInfo.h"
#include "Key.h"
#include "PrivateKeyInfo.h"
#include "SecureBuffer.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// Naming a provider on the command line stops openssl from loading its default one by itself, so
// both must be listed. The legacy provider supplies RC2 and single DES, the default provider the
// rest.
const char* kLegacy = " -provider legacy -provider default";
// The narrow and wide constants must spell the same password: openssl and bmp() take this one, the
// Unicode interfaces of the device take the wide one. If they differ, the comparisons with openssl
// fail.
const char* kPassword = "segreto";
const wchar_t* kWidePassword = L"segreto";

const std::string& dir() {
  // The directory is made on the first call and shared by the tests of this process. File names
  // are fixed, so a later call overwrites an earlier file; helpers therefore return the contents
  // as strings and not as paths.
  static const std::string d = makePrivateTempDir("pbe");
  return d;
}
std::string at(const std::string& name) { return dir() + "/" + name; }

// The arguments go to a shell, so callers must quote paths with shellQuote. ASSERT_EQ needs a void
// function and returns from this helper alone: after a failure the calling test still goes on to
// read the output file.
void openssl(const std::string& args) {
  ASSERT_EQ(run("openssl " + args + " 2>/dev/null"), 0) << args;
}

// The pointer borrows the string's storage. With a temporary it is good until the end of the full
// expression, so keep a named string when the bytes are used later.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The password as PKCS#12 forms it: BMP units and a zero unit.
std::string bmp(const std::string& ascii) {
  // Each character becomes a zero byte and the character, which is right for ASCII input alone.
  // "ab" gives 00 61 00 62 00 00, six bytes, and "segreto" gives 2 * 7 + 2 = 16.
  std::string out;
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out + std::string(2, '\0');
}

// One element of an `openssl asn1parse` listing.
struct Element {
  // The offset counts from the start of the parsed file to the tag byte. The header is the size of
  // tag and length bytes together, so the content starts at offset + header.
  size_t offset = 0, header = 0, length = 0;
  int depth = 0;
  bool primitive = false;
  std::string text;  // the type and value, after "prim: " or "cons: "
};

// Each line of the listing gives one element, in file order, so a parent comes directly before its
// first child. A line such as "4:d=1  hl=2 l=   1 prim: INTEGER :03" yields offset 4, depth 1,
// header 2, length 1 and the text "INTEGER :03".
std::vector<Element> asn1(const std::string& path) {
  std::string out;
  EXPECT_EQ(run("openssl asn1parse -inform DER -in " + shellQuote(path), &out), 0);
  std::vector<Element> list;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Element e;
    // stoul skips the leading blanks and stops at the colon, so the whole line can be passed.
    e.offset = std::stoul(line);
    e.depth = std::stoi(line.substr(line.find("d=") + 2));
    e.header = std::stoul(line.substr(line.find("hl=") + 3));
    // The blank before "l=" matters: without it the search would stop inside "hl=" and return the
    // header size. Lengths must be definite, as in DER; for "l=inf" stoul would throw.
    e.length = std::stoul(line.substr(line.find(" l=") + 3));
    const size_t kind =
        line.find("prim: ") != std::string::npos ? line.find("prim: ") : line.find("cons: ");
    e.primitive = line.compare(kind, 4, "prim") == 0;
    e.text = line.substr(kind + 6);
    list.push_back(e);
  }
  return list;
}

// The string must hold the same bytes that asn1() listed, since offsets are relative to that file.
// An element from a nested file must be cut from the nested string.
std::string contentOf(const std::string& file, const Element& e) {
  return file.substr(e.offset + e.header, e.length);
}
// Unlike contentOf this keeps the tag and length bytes, so the result is a complete DER value that
// can be decoded by itself.
std::string wholeOf(const std::string& file, const Element& e) {
  return file.substr(e.offset, e.header + e.length);
}

// The caller owns the result. A decoding failure is recorded, but the object is returned all the
// same and the test carries on with it.
AlgorithmIdentifier* identifierOf(const std::string& der) {
  Buffer b;
  b.setData(bytes(der), static_cast<uint32_t>(der.size()));
  auto* id = new AlgorithmIdentifier();
  EXPECT_TRUE(id->decode(&b)) << hex(der);
  return id;
}

// `openssl pkcs12 -export -legacy -macalg sha1` of ds0, taken apart.
struct Pkcs12File {
  std::string authSafe;  // the content the MAC covers
  std::string macDigest, macSalt;
  uint32_t macIterations = 0;
  std::string certAlgorithm, certCiphertext;  // the RC2-40 SafeContents
  std::string shroudedKey;                    // EncryptedPrivateKeyInfo DER
};

const Pkcs12File& pkcs12File() {
  // The lambda runs once per process and the result is shared. That matters because openssl draws
  // new salts for each file: the MAC, salt, algorithm and ciphertext must all come from the same
  // run.
  static const Pkcs12File f = [] {
    Pkcs12File p;
    const auto& pki = testPki();
    const std::string path = at("ds0.p12");
    EXPECT_EQ(run("openssl pkcs12 -export -legacy -macalg sha1 -in " +
                  shellQuote(pki.path("ds0.pem")) + " -inkey " + shellQuote(pki.path("ds0.key")) +
                  " -passout pass:" + kPassword + " -out " + shellQuote(path) + " 2>/dev/null"),
              0);
    const std::string file = readFile(path);
    auto top = asn1(path);
    for (size_t i = 0; i < top.size(); ++i) {
      const Element& e = top[i];
      // At depth 3 the outer file has two OCTET STRINGs: first the authenticated content, later
      // the MAC digest. The empty() test makes the first one win.
      if (e.depth == 3 && e.text.find("OCTET STRING") == 0 && p.authSafe.empty())
        p.authSafe = contentOf(file, e);
      // The authenticated content is element 5 of the listing, and by now the statement above has
      // filled authSafe from it. The bound i > 5 keeps that same element from being taken for the
      // digest too.
      if (e.depth == 3 && e.text.find("OCTET STRING") == 0 && !p.authSafe.empty() && i > 5)
        p.macDigest = contentOf(file, e);
      if (e.depth == 2 && e.text.find("OCTET STRING") == 0) p.macSalt = contentOf(file, e);
      // asn1parse prints integers in hexadecimal, hence base 16: "0800" means 2048. The version
      // number of the file sits at depth 1 and so does not match.
      if (e.depth == 2 && e.text.find("INTEGER") == 0)
        p.macIterations =
            static_cast<uint32_t>(std::stoul(e.text.substr(e.text.find(':') + 1), nullptr, 16));
    }
    // asn1parse does not descend into an OCTET STRING, so the content is written out and listed as
    // a file of its own. From here on, offsets refer to p.authSafe and no longer to the outer
    // file.
    writeFile(at("authsafe.der"), p.authSafe);
    auto safe = asn1(at("authsafe.der"));
    std::string safeContents;
    for (size_t i = 0; i < safe.size(); ++i) {
      const Element& e = safe[i];
      // The match is the OID inside the AlgorithmIdentifier. The element just before it is the
      // enclosing SEQUENCE, and wholeOf takes that with its salt and count.
      if (e.text.find("pbeWithSHA1And40BitRC2-CBC") != std::string::npos)
        p.certAlgorithm = wholeOf(p.authSafe, safe[i - 1]);
      // The encrypted content is an implicitly tagged [0] primitive, so its content bytes are the
      // ciphertext itself, with no OCTET STRING header to strip.
      if (e.depth == 5 && e.primitive && e.text.find("cont [ 0 ]") == 0)
        p.certCiphertext = contentOf(p.authSafe, e);
      // The unencrypted SafeContents, which carries the key bag, is an OCTET STRING at depth 3.
      // Its content is parsed in a third pass below.
      if (e.depth == 3 && e.text.find("OCTET STRING") == 0) safeContents = contentOf(p.authSafe, e);
    }
    writeFile(at("safecontents.der"), safeContents);
    auto bags = asn1(at("safecontents.der"));
    // A bag lists its OID, then the explicit [0] wrapper, then the value, so the
    // EncryptedPrivateKeyInfo is two elements after the OID. The loop bound keeps i + 2 inside the
    // list.
    for (size_t i = 0; i + 2 < bags.size(); ++i)
      if (bags[i].text.find("pkcs8ShroudedKeyBag") != std::string::npos)
        p.shroudedKey = wholeOf(safeContents, bags[i + 2]);
    return p;
  }();
  return f;
}

// The token: ds0's key pair (extractable) and a three-key DES key of known
// value, logged in.
const char* kDesKey = "0123456789ABCDEFFEDCBA98765432100011223344556677";

// Object IDs are written in hexadecimal: 445330 is "DS0" and 5333 is "S3", the names by which the
// tests look the keys up. The private key must stay extractable, or wrapping it could not succeed.
std::string script(const std::string& manufacturer = "Orvo") {
  const auto& pki = testPki();
  return "info.manufacturer = " + manufacturer +
         "\n"
         "slot.0.object.0.class = privkey\n"
         "slot.0.object.0.file = " +
         pki.path("ds0.key") +
         "\n"
         "slot.0.object.0.id = 445330\n"
         "slot.0.object.0.extractable = yes\n"
         "slot.0.object.1.class = pubkey\n"
         "slot.0.object.1.file = " +
         pki.path("ds0.key") +
         "\n"
         "slot.0.object.1.id = 445330\n"
         "slot.0.object.2.class = secret\n"
         "slot.0.object.2.key_type = des3\n"
         "slot.0.object.2.value = " +
         kDesKey +
         "\n"
         "slot.0.object.2.id = 5333\n";
}

struct Token : FakeDevice {
  // This refers to the device owned by the base, which is constructed first. It spares the tests
  // the dereference and must not outlive the Token.
  CryptoDevice& d;
  explicit Token(const std::string& manufacturer = "Orvo")
      : FakeDevice(script(manufacturer)), d(*device) {
    // A constructor cannot use ASSERT, so a failed login is recorded and the test continues
    // without a session. As in most calls of the device below, 255 is success and 0 is failure.
    EXPECT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorHex());
  }
  // No derived key is left, the password and IV are gone from the
  // parameters and the cipher carries no parameter.
  void expectClean() {
    // The tables are loaded again first, so the count reflects what is on the token now.
    ASSERT_EQ(d.loadObjectTables(), 255);
    // The one secret key expected is the scripted triple-DES key. A test that adds a secret key of
    // its own cannot use this check; unwrapped private keys do not disturb it.
    EXPECT_EQ(d.secretKeyTable()->size(), 1u) << "a derived key was left on the token";
    EXPECT_EQ(d.pbeParameters().pPassword, nullptr);
    EXPECT_EQ(d.pbeParameters().ulPasswordLen, 0u);
    EXPECT_EQ(d.pbeParameters().pInitVector, nullptr);
    EXPECT_EQ(d.cipherMechanismRef().pParameter, nullptr);
  }
  // Counts the log lines since the token was made that begin with the function name. The blank
  // after the name makes it match whole: "C_Digest" does not count a C_DigestInit line.
  size_t count(const std::string& function) const {
    std::istringstream lines(calls());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(function + " ", 0) == 0) ++n;
    return n;
  }
};

// Gives the reference for key comparisons: openssl's unencrypted PKCS#8 DER of the key. Equal
// bytes mean that key and encoding both survived the round trip.
std::string nocrypt(const std::string& keyFile) {
  const std::string out = at("nocrypt.der");
  openssl("pkcs8 -topk8 -nocrypt -in " + shellQuote(keyFile) + " -outform DER -out " +
          shellQuote(out));
  return readFile(out);
}

std::string derOfContainer(const EncryptedPrivateKeyInfo& c) {
  Buffer b;
  c.encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// The caller owns the container, and gets it even when decoding failed, as that is recorded
// without stopping the test.
EncryptedPrivateKeyInfo* containerFrom(const std::string& der) {
  Buffer b;
  b.setData(bytes(der), static_cast<uint32_t>(der.size()));
  auto* c = new EncryptedPrivateKeyInfo();
  EXPECT_TRUE(c->decode(&b)) << hex(der);
  return c;
}

struct Pkcs12Form {
  const char* opensslName;
  const char* oid;
};
// The last digits of the OIDs differ from each other (3, 4, 6, 5). The unwrapping test builds its
// key IDs from them, so a form added here needs a last digit of its own.
const Pkcs12Form kPkcs12Forms[] = {{"PBE-SHA1-3DES", "1.2.840.113549.1.12.1.3"},
                                   {"PBE-SHA1-2DES", "1.2.840.113549.1.12.1.4"},
                                   {"PBE-SHA1-RC2-40", "1.2.840.113549.1.12.1.6"},
                                   {"PBE-SHA1-RC2-128", "1.2.840.113549.1.12.1.5"}};

// openssl's container of ds0's key in a -v1 form.
std::string opensslContainer(const char* form, int iterations = 2048) {
  // Each call draws a new salt, so two containers of the same form differ. Tests that compare
  // bytes must keep working with the one container they obtained.
  const std::string out = at(std::string(form) + ".der");
  openssl(std::string("pkcs8 -topk8 -v1 ") + form + " -iter " + std::to_string(iterations) +
          " -passout pass:" + kPassword + " -in " + shellQuote(testPki().path("ds0.key")) +
          " -outform DER -out " + shellQuote(out) + kLegacy);
  return readFile(out);
}

// ---------------------------------------------------------------- MAC

TEST(DevicePasswordMac, ReproducesTheMacOfOpensslsPkcs12File) {
  const Pkcs12File& p = pkcs12File();
  ASSERT_EQ(p.macDigest.size(), 20u);
  ASSERT_EQ(p.macSalt.size(), 8u);
  // The script's manufacturer string changes how the device treats the token: with "AEP" the test
  // expects kind 2. The verification steps below must give the same results for both.
  for (const char* maker : {"Orvo", "AEP"}) {
    SCOPED_TRACE(maker);
    Token t(maker);
    PBEParameter params;
    params.setSalt(bytes(p.macSalt), static_cast<uint32_t>(p.macSalt.size()));
    params.setIterationCount(p.macIterations);
    // This is the HMAC-SHA-1 OID. The password parameters travel inside it: salt and count say how
    // the MAC key is derived from the password.
    AlgorithmIdentifier hmac("1.3.6.1.5.5.8.1.2");
    hmac.setParameters(&params);
    ASSERT_EQ(t.d.setSignatureAlgorithm(hmac), 255);
    const std::string password = bmp(kPassword);
    if (std::string(maker) == "Orvo") {
      std::unique_ptr<BitString> mac(
          t.d.macSign(bytes(p.authSafe), p.authSafe.size(), bytes(password), password.size()));
      ASSERT_NE(mac, nullptr) << text(t.d.getLastErrorHex());
      EXPECT_EQ(hex(bytesOf(mac.get())), hex(p.macDigest));
    } else {
      EXPECT_EQ(t.d.getKind(), 2);
    }
    // The digest is given as a whole 20-byte value, the output size of SHA-1.
    BitString good(bytes(p.macDigest), 20);
    EXPECT_EQ(
        t.d.macVerify(good, bytes(p.authSafe), p.authSafe.size(), bytes(password), password.size()),
        255)
        << text(t.d.getLastErrorHex());
    std::string flipped = p.macDigest;
    // One changed bit in the MAC must be enough for refusal, and the reason must be recorded as an
    // invalid signature, not as a general failure.
    flipped[7] ^= 0x01;
    BitString bad(bytes(flipped), 20);
    EXPECT_EQ(
        t.d.macVerify(bad, bytes(p.authSafe), p.authSafe.size(), bytes(password), password.size()),
        0);
    EXPECT_EQ(t.d.getLastError(), CKR_SIGNATURE_INVALID);
    std::string data = p.authSafe;
    // The same check from the other side: the MAC is right and one bit of the covered content is
    // changed.
    data[100] ^= 0x80;
    EXPECT_EQ(t.d.macVerify(good, bytes(data), data.size(), bytes(password), password.size()), 0);
    EXPECT_EQ(t.d.getLastError(), CKR_SIGNATURE_INVALID);

    // The digest form takes the digest bytes as the data.
    const std::string digestBytes = p.authSafe.substr(0, 32);
    // The 32 bytes are simply a piece of the content, not a hash of anything. macVerifyDigest must
    // accept a MAC that macSign made over those same bytes, which shows that it does not hash or
    // wrap them first.
    DigestInfo digest;
    digest.setDigest(bytes(digestBytes), 32);
    std::unique_ptr<BitString> overDigest(
        t.d.macSign(bytes(digestBytes), digestBytes.size(), bytes(password), password.size()));
    ASSERT_NE(overDigest, nullptr);
    EXPECT_EQ(t.d.macVerifyDigest(*overDigest, digest, bytes(password), password.size()), 255);
    EXPECT_EQ(t.count("C_Digest"), 0u) << "no separate digest for an HMAC";
    // The derived key's label goes with its zero byte.
    EXPECT_NE(t.calls().find("CKA_LABEL:" + hex(std::string("PBA Secret Key", 15))),
              std::string::npos);
    t.expectClean();
  }
}

// ---------------------------------------------------------------- PKCS#12

TEST(DevicePkcs12, DecryptsAndReencryptsOpensslsBags) {
  const Pkcs12File& p = pkcs12File();
  Token t;
  const std::string password = bmp(kPassword);
  std::unique_ptr<AlgorithmIdentifier> rc2(identifierOf(p.certAlgorithm));
  // The length goes in as the ciphertext size and comes back as the plaintext size, so the
  // variable must be set again before each call.
  size_t n = p.certCiphertext.size();
  std::unique_ptr<uint8_t[]> plain(
      t.d.pkcs12Decrypt(*rc2, bytes(password), password.size(), bytes(p.certCiphertext), &n));
  ASSERT_NE(plain, nullptr) << text(t.d.getLastErrorHex());
  const std::string safeContents(reinterpret_cast<const char*>(plain.get()), n);
  // The certificate lies unchanged inside the decrypted bags, so its DER must appear as a run of
  // bytes.
  EXPECT_NE(safeContents.find(readFile(testPki().path("ds0.der"))), std::string::npos);
  size_t m = safeContents.size();
  // The identifier fixes salt and count, so the same password gives the same key and IV. CBC with
  // its fixed padding rule then has to reproduce openssl's ciphertext exactly.
  std::unique_ptr<uint8_t[]> again(
      t.d.pkcs12Encrypt(*rc2, bytes(password), password.size(), bytes(safeContents), &m));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(again.get()), m)), hex(p.certCiphertext));

  // The shrouded key bag holds the PrivateKeyInfo.
  std::unique_ptr<EncryptedPrivateKeyInfo> shrouded(containerFrom(p.shroudedKey));
  // This getter hands over an object that the caller frees, while getEncryptedDataRef, used below,
  // lends a pointer into the container.
  std::unique_ptr<AlgorithmIdentifier> keyAlgorithm(shrouded->getEncryptionAlgorithm());
  size_t k = shrouded->getEncryptedDataLength();
  std::unique_ptr<uint8_t[]> key(t.d.pkcs12Decrypt(*keyAlgorithm, bytes(password), password.size(),
                                                   shrouded->getEncryptedDataRef(), &k));
  ASSERT_NE(key, nullptr);
  Buffer b;
  b.setData(key.get(), static_cast<uint32_t>(k));
  PrivateKeyInfo info;
  ASSERT_TRUE(info.decode(&b));
  std::unique_ptr<Key> rsa(info.getPrivateKey());
  Buffer pkcs8;
  info.encode(&pkcs8);
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(pkcs8.getData()), pkcs8.getLength())),
            hex(nocrypt(testPki().path("ds0.key"))));
  t.expectClean();

  // A wrong password gives null with the code recorded: usually the padding
  // is refused, but the salt is new with each file and about one time in 256
  // the last block happens to end in a valid pad; then what comes out is not
  // the bag.
  const std::string wrong = bmp("sbagliato");
  // After the successful call above, n holds the plaintext length, so the ciphertext length has to
  // be put back.
  n = p.certCiphertext.size();
  std::unique_ptr<uint8_t[]> opened(
      t.d.pkcs12Decrypt(*rc2, bytes(wrong), wrong.size(), bytes(p.certCiphertext), &n));
  if (opened) {
    EXPECT_NE(hex(std::string(reinterpret_cast<const char*>(opened.get()), n)), hex(safeContents));
  } else {
    EXPECT_NE(t.d.getLastError(), 0u);
  }
  // The failure path must clean up as well: the key derived from the wrong password may not remain
  // on the token.
  t.expectClean();
}

// -------------------------------------------------- containers under a password

TEST(DeviceEncryptedPrivateKeyInfo, OpensslContainersOpenAndReencryptByteForByte) {
  Token t;
  const std::string expected = nocrypt(testPki().path("ds0.key"));
  Unicode password(kWidePassword);
  for (const auto& form : kPkcs12Forms) {
    SCOPED_TRACE(form.opensslName);
    std::unique_ptr<EncryptedPrivateKeyInfo> c(containerFrom(opensslContainer(form.opensslName)));
    SecureBuffer scratch(&t.d);
    // The container turns the wide password into the form PKCS#12 needs. The result belongs to the
    // caller, and the buffer serves as working space on this device.
    std::unique_ptr<PrivateKeyInfo> info(c->decrypt(&scratch, &password));
    ASSERT_NE(info, nullptr) << text(t.d.getLastErrorHex());
    std::unique_ptr<Key> key(info->getPrivateKey());
    Buffer der;
    info->encode(&der);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(der.getData()), der.getLength())),
              hex(expected));
    // The decrypted key passes through the buffer, which must be empty again afterwards.
    EXPECT_EQ(scratch.getLength(), 0u);

    // With openssl's salt and count, encrypt gives openssl's bytes.
    EncryptedPrivateKeyInfo mine;
    mine.setEncryptionAlgorithm(c->getEncryptionAlgorithmRef());
    const std::string pw = bmp(kPassword);
    // encrypt stores the ciphertext in the container and also returns an array that the caller
    // frees. Here the password is passed as ready-made bytes, so it must already have the BMP
    // form.
    std::unique_ptr<uint8_t[]> data(
        mine.encrypt(info.get(), &scratch, bytes(pw), static_cast<uint32_t>(pw.size())));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(hex(derOfContainer(mine)), hex(derOfContainer(*c)));

    // A wrong password opens nothing.
    Unicode wrong(L"sbagliato");
    EXPECT_EQ(c->decrypt(&scratch, &wrong), nullptr);
    t.expectClean();
  }
  // PKCS#5 pbeWithMD5AndDES-CBC takes the password bytes as they are.
  std::unique_ptr<EncryptedPrivateKeyInfo> md5(containerFrom(opensslContainer("PBE-MD5-DES")));
  SecureBuffer scratch(&t.d);
  // Seven bytes with no terminating zero: PKCS#5 takes the password as a plain octet string.
  std::unique_ptr<PrivateKeyInfo> info(
      md5->decryptBytes(&scratch, bytes(kPassword), static_cast<uint32_t>(std::strlen(kPassword))));
  ASSERT_NE(info, nullptr);
  std::unique_ptr<Key> key(info->getPrivateKey());
  EXPECT_EQ(md5->decrypt(&scratch, &password), nullptr) << "the BMP form is not its password";
  t.expectClean();
}

TEST(DeviceEncryptedPrivateKeyInfo, SavedPemOpensWithOpenssl) {
  Token t;
  std::unique_ptr<EncryptedPrivateKeyInfo> c(containerFrom(opensslContainer("PBE-SHA1-3DES")));
  const std::string path = at("saved-epki.pem");
  // The file gets owner-only access, and O_CLOEXEC keeps the descriptor out of the openssl
  // processes that the test starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Buffer scratch;
  ASSERT_EQ(c->savePem(fd, &scratch), 255);
  ::close(fd);
  std::string out;
  // The key goes to a file, so the captured output holds messages alone and can be shown when
  // openssl fails.
  EXPECT_EQ(run("openssl pkcs8 -inform PEM -in " + shellQuote(path) + " -passin pass:" + kPassword +
                    " -topk8 -nocrypt -outform DER -out " + shellQuote(at("from-pem.der")) +
                    kLegacy + " 2>&1",
                &out),
            0)
      << out;
  EXPECT_EQ(hex(readFile(at("from-pem.der"))), hex(nocrypt(testPki().path("ds0.key"))));
}

// ------------------------------------------------------ wrapping under a password

TEST(DeviceKeyWrapping, WrappedKeysOpenWithOpensslForEveryPkcs12Form) {
  Token t;
  const std::string expected = nocrypt(testPki().path("ds0.key"));
  for (const auto& form : kPkcs12Forms) {
    SCOPED_TRACE(form.opensslName);
    PBEParameter params;
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The salt and count are chosen here and not by the device. openssl must find them in the
    // finished container in order to derive the same key.
    params.setSalt(salt);
    params.setIterationCount(1000);
    AlgorithmIdentifier algorithm(form.oid);
    algorithm.setParameters(&params);
    std::unique_ptr<EncryptedPrivateKeyInfo> c(
        devicekeys::wrapPrivateKeyWithPassword(t.d, kWidePassword, u8("DS0"), 3, algorithm));
    ASSERT_NE(c, nullptr) << text(t.d.getLastErrorHex());
    writeFile(at("wrapped.der"), derOfContainer(*c));
    std::string out;
    EXPECT_EQ(run("openssl pkcs8 -inform DER -in " + shellQuote(at("wrapped.der")) +
                      " -passin pass:" + kPassword + " -topk8 -nocrypt -outform DER -out " +
                      shellQuote(at("unwrapped.der")) + kLegacy + " 2>&1",
                  &out),
              0)
        << out;
    EXPECT_EQ(hex(readFile(at("unwrapped.der"))), hex(expected));
    t.expectClean();
  }
  // The RC2 forms use the padded mechanism; the wide password of two
  // characters reaches the token as six bytes.
  EXPECT_NE(t.calls().find("C_WrapKey session=1 slot=0x0 mechanism=0x105"), std::string::npos)
      << t.calls();
  // In PKCS#11, 0x105 is RC2-CBC with padding and 0x102 is the same without it. A PrivateKeyInfo
  // need not fill whole 8-byte blocks, so the unpadded mechanism must not appear anywhere in the
  // log.
  EXPECT_EQ(t.calls().find("mechanism=0x102"), std::string::npos);
  PBEParameter params;
  const uint8_t salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  params.setSalt(salt);
  params.setIterationCount(10);
  AlgorithmIdentifier algorithm("1.2.840.113549.1.12.1.3");
  algorithm.setParameters(&params);
  std::unique_ptr<EncryptedPrivateKeyInfo> c(
      devicekeys::wrapPrivateKeyWithPassword(t.d, L"ab", u8("DS0"), 3, algorithm));
  ASSERT_NE(c, nullptr);
  // "passlen=6" tells this call from those in the loop, where the seven-character password makes 2
  // * 7 + 2 = 16 bytes. "iter=10" would not do so alone, as it is also the start of "iter=1000".
  EXPECT_NE(t.calls().find("passlen=6 saltlen=8 iter=10"), std::string::npos);
  // "PBE Secret Key" has 14 characters, so a length of 15 takes in the terminating zero.
  EXPECT_NE(t.calls().find("CKA_LABEL:" + hex(std::string("PBE Secret Key", 15))),
            std::string::npos);
}

// Proves that a key handle on the token is ds0's private key: it signs on the token and openssl
// verifies with the public half of ds0.key. The result is openssl's message, so a failed
// comparison shows the reason.
std::string signatureCheck(CryptoDevice& d, CK_OBJECT_HANDLE key) {
  const std::string data = "dati da firmare";
  writeFile(at("data.txt"), data);
  std::string digest;
  EXPECT_EQ(run("openssl dgst -sha256 -binary " + shellQuote(at("data.txt")), &digest), 0);
  // The length must be given because the prefix contains a zero byte, at which a plain C string
  // would end. With the 32 bytes of SHA-256 the signed input is 19 + 32 = 51 bytes.
  const std::string prefix = std::string(
      "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02"
      "\x01\x05\x00\x04\x20",
      19);
  const std::string digestInfo = prefix + digest;
  EXPECT_EQ(d.selectPrivateKeyByHandle(key), 255);
  // The algorithm is plain RSA encryption, which adds no hash identifier of its own; that is why
  // the DigestInfo is assembled here.
  EXPECT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  std::unique_ptr<BitString> sig(d.signPrehashed(bytes(digestInfo), digestInfo.size()));
  if (!sig) return "no signature";
  writeFile(at("sig.bin"), bytesOf(sig.get()));
  openssl("pkey -in " + shellQuote(testPki().path("ds0.key")) + " -pubout -out " +
          shellQuote(at("pub.pem")));
  std::string out;
  run("openssl dgst -sha256 -verify " + shellQuote(at("pub.pem")) + " -signature " +
          shellQuote(at("sig.bin")) + " " + shellQuote(at("data.txt")) + " 2>&1",
      &out);
  return out;
}

TEST(DeviceKeyWrapping, OpensslContainersUnwrapIntoSigningKeys) {
  Token t;
  // In a key usage octet the first bit is the highest, so bit 1, nonRepudiation, is 0x40.
  const uint8_t nonRepudiation = 0x40;
  for (const auto& form : kPkcs12Forms) {
    SCOPED_TRACE(form.opensslName);
    std::unique_ptr<EncryptedPrivateKeyInfo> c(containerFrom(opensslContainer(form.opensslName)));
    // All four keys end up on the same token, so each needs its own ID: "U3", "U4", "U6" and "U5"
    // from the last digit of the OID.
    const std::string id = std::string("U") + form.oid[std::strlen(form.oid) - 1];
    ASSERT_EQ(devicekeys::unwrapPrivateKeyWithPassword(
                  t.d, bytes(id), static_cast<unsigned>(id.size()), "Firma", kWidePassword, *c,
                  false, false, &nonRepudiation),
              255)
        << text(t.d.getLastErrorHex());
    CK_OBJECT_HANDLE key = t.d.findPrivateKeyById(bytes(id), id.size());
    ASSERT_NE(key, 0u);
    // Finding an object would not prove that the right key was unwrapped; a signature that
    // verifies under ds0's public key does.
    EXPECT_EQ(signatureCheck(t.d, key), "Verified OK\n");
    // An ID in use is refused before the token is asked.
    EXPECT_EQ(devicekeys::unwrapPrivateKeyWithPassword(
                  t.d, bytes(id), static_cast<unsigned>(id.size()), "Firma", kWidePassword, *c,
                  false, false, &nonRepudiation),
              0);
    EXPECT_EQ(t.d.getLastError(), CKR_ATTRIBUTE_VALUE_INVALID);
    t.expectClean();
  }
  // Without an ID the key gets CKA_ID FF; the byte form uses the password
  // bytes as they are.
  std::unique_ptr<EncryptedPrivateKeyInfo> c(containerFrom(opensslContainer("PBE-SHA1-3DES")));
  const std::string pw = bmp(kPassword);
  // This overload returns the new key's handle, with 0 for failure, whereas the one above returns
  // 255 or 0.
  CK_OBJECT_HANDLE h = devicekeys::unwrapPrivateKeyWithPassword(t.d, *c, bytes(pw), pw.size(),
                                                                nullptr, 0, false, false);
  ASSERT_NE(h, 0u) << text(t.d.getLastErrorHex());
  EXPECT_EQ(t.d.findPrivateKeyById(u8("\xFF"), 1), h);
  for (const auto& e : *t.d.privateKeyTable())
    if (e.handle == h) {
      EXPECT_EQ(e.label, "RSA Private Key");
    }
  // A wrong password makes no key.
  const std::string wrong = bmp("sbagliato");
  EXPECT_EQ(devicekeys::unwrapPrivateKeyWithPassword(t.d, *c, bytes(wrong), wrong.size(), u8("W"),
                                                     1, false, false),
            0u);
  t.expectClean();
  // Every CK_BBOOL the token received was 0 or 1.
  std::istringstream lines(t.calls());
  // The device's own calls use 255 for true, while PKCS#11 allows a CK_BBOOL to be 0 or 1 alone.
  // The log of the whole test is searched for other values.
  for (std::string line; std::getline(lines, line);) {
    for (const char* a : {"CKA_TOKEN:", "CKA_PRIVATE:", "CKA_SIGN:", "CKA_DECRYPT:", "CKA_UNWRAP:",
                          "CKA_EXTRACTABLE:", "CKA_ENCRYPT:", "CKA_WRAP:"}) {
      for (size_t pos = line.find(a); pos != std::string::npos; pos = line.find(a, pos + 1)) {
        // The first character after the colon must be 0 or 1 and no further digit may follow: 255
        // fails at the 2, and a value such as 10 passes the first check and fails the second.
        const char v = line[pos + std::strlen(a)];
        EXPECT_TRUE(v == '0' || v == '1') << line;
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(line[pos + std::strlen(a) + 1])))
            << line;
      }
    }
  }
}

// ------------------------------------------------- wrapping under a secret key

TEST(DeviceKeyWrapping, PrivateKeyUnderAKnownTripleDesKeyOpensWithOpensslEnc) {
  Token t;
  ASSERT_EQ(t.d.setCipherAlgorithm("1.2.840.113549.3.7"), 0);
  const uint8_t iv[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  DESParameter des;
  des.setIv(iv);
  AlgorithmIdentifier algorithm("1.2.840.113549.3.7");
  algorithm.setParameters(&des);

  // Without a selected secret key nothing reaches the token.
  EXPECT_EQ(devicekeys::wrapPrivateKey(t.d, u8("DS0"), 3, algorithm), nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(t.count("C_WrapKey"), 0u);

  // The wrapping key is a selection held by the device and not an argument, so it must be made
  // before wrapPrivateKey.
  ASSERT_EQ(t.d.selectSecretKeyById(u8("S3"), 2), 255) << text(t.d.getLastErrorHex());
  std::unique_ptr<EncryptedPrivateKeyInfo> c(
      devicekeys::wrapPrivateKey(t.d, u8("DS0"), 3, algorithm));
  ASSERT_NE(c, nullptr) << text(t.d.getLastErrorHex());
  // The IV comes from the container's identifier.
  std::unique_ptr<AlgorithmParameter> params(c->getEncryptionParameters());
  auto* carried = dynamic_cast<DESParameter*>(params.get());
  ASSERT_NE(carried, nullptr);
  // getIv returns a new array, which the caller frees; it holds the eight bytes of one DES block.
  std::unique_ptr<uint8_t[]> ivCopy(carried->getIv());
  writeFile(at("wrapped.bin"), std::string(reinterpret_cast<const char*>(c->getEncryptedDataRef()),
                                           c->getEncryptedDataLength()));
  // -K passes the raw key, so openssl derives nothing. It also removes the block padding by
  // default, so this succeeds only if the token padded the key before encrypting.
  openssl("enc -d -des-ede3-cbc -K " + std::string(kDesKey) + " -iv " +
          hex(std::string(reinterpret_cast<const char*>(ivCopy.get()), 8)) + " -in " +
          shellQuote(at("wrapped.bin")) + " -out " + shellQuote(at("opened.der")));
  EXPECT_EQ(hex(readFile(at("opened.der"))), hex(nocrypt(testPki().path("ds0.key"))));

  // Back onto the token under a new ID; an ID in use is refused.
  const uint8_t usage = 0x40;
  // The key selected earlier is still in effect and unwraps here too, with the IV taken from the
  // container.
  EXPECT_EQ(devicekeys::unwrapPrivateKey(t.d, u8("DS9"), 3, "Ritorno", *c, false, false, &usage),
            255)
      << text(t.d.getLastErrorHex());
  CK_OBJECT_HANDLE back = t.d.findPrivateKeyById(u8("DS9"), 3);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(signatureCheck(t.d, back), "Verified OK\n");
  EXPECT_EQ(devicekeys::unwrapPrivateKey(t.d, u8("DS9"), 3, "Ritorno", *c, false, false, &usage),
            0);
  // This route reports an ID in use with a different code from the password route, which gives
  // CKR_ATTRIBUTE_VALUE_INVALID.
  EXPECT_EQ(t.d.getLastError(), CKR_USER_NOT_LOGGED_IN);
}

// ---------------------------------------------------------------- refusals

TEST(DevicePasswordRefusals, NothingReachesTheTokenWithoutAUsableAlgorithmCountOrKey) {
  Token t;
  const std::string pw = bmp(kPassword);
  const std::string data(64, 'x');
  // Each case names the code that both pkcs12Encrypt and the wrapping function must record. The
  // two counts lie just outside the accepted range: 0, and 0x80000000, one above the largest
  // signed 32-bit number.
  struct Case {
    const char* name;
    const char* oid;
    uint32_t count;
    CK_RV expected;
  } cases[] = {
      {"count 0", "1.2.840.113549.1.12.1.3", 0, CKR_MECHANISM_PARAM_INVALID},
      {"count 2^31", "1.2.840.113549.1.12.1.3", 0x80000000u, CKR_MECHANISM_PARAM_INVALID},
      {"PKCS#5 DES with SHA-1", "1.2.840.113549.1.5.10", 2048, CKR_MECHANISM_INVALID},
      {"PKCS#5 MD5 DES in a PKCS#12 operation", "1.2.840.113549.1.5.3", 2048,
       CKR_MECHANISM_INVALID},
      {"not password-based", "1.2.840.113549.3.7", 2048, CKR_MECHANISM_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PBEParameter params;
    const uint8_t salt[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    params.setSalt(salt);
    params.setIterationCount(c.count);
    AlgorithmIdentifier algorithm(c.oid);
    algorithm.setParameters(&params);
    size_t n = data.size();
    EXPECT_EQ(t.d.pkcs12Encrypt(algorithm, bytes(pw), pw.size(), bytes(data), &n), nullptr);
    EXPECT_EQ(t.d.getLastError(), c.expected);
    std::unique_ptr<EncryptedPrivateKeyInfo> wrapped(
        devicekeys::wrapPrivateKeyWithPassword(t.d, kWidePassword, u8("DS0"), 3, algorithm));
    EXPECT_EQ(wrapped, nullptr);
    EXPECT_EQ(t.d.getLastError(), c.expected);
  }
  // pbeEncrypt with a count of 0, and after a cipher that is not
  // password-based.
  PBEParameter zero;
  AlgorithmIdentifier pbe("1.2.840.113549.1.12.1.3");
  pbe.setParameters(&zero);
  // Setting the algorithm succeeds even with a count of 0; the count is refused when pbeEncrypt
  // uses it.
  ASSERT_EQ(t.d.setCipherAlgorithm(pbe), 255);
  size_t n = data.size();
  EXPECT_EQ(t.d.pbeEncrypt(bytes(data), &n, bytes(pw), pw.size()), nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_MECHANISM_PARAM_INVALID);
  ASSERT_EQ(t.d.setCipherAlgorithm("1.2.840.113549.3.7"), 0);
  EXPECT_EQ(t.d.pbeEncrypt(bytes(data), &n, bytes(pw), pw.size()), nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_MECHANISM_INVALID);
  // PKCS#5 pbeWithSHA1AndDES-CBC is refused, even after a password-based
  // algorithm was set.
  PBEParameter counted;
  counted.setIterationCount(10);
  AlgorithmIdentifier before("1.2.840.113549.1.12.1.3"), sha1Des("1.2.840.113549.1.5.10");
  before.setParameters(&counted);
  ASSERT_EQ(t.d.setCipherAlgorithm(before), 255);
  EXPECT_EQ(t.d.setCipherAlgorithm(sha1Des), 0);
  // The refused identifier must not leave the earlier one in force. Otherwise this call would
  // encrypt with a form the caller had not asked for.
  EXPECT_EQ(t.d.pbeEncrypt(bytes(data), &n, bytes(pw), pw.size()), nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_MECHANISM_INVALID);
  // A MAC without the HMAC algorithm set.
  ASSERT_EQ(t.d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  EXPECT_EQ(t.d.macSign(bytes(data), data.size(), bytes(pw), pw.size()), nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_MECHANISM_INVALID);
  // A key ID that names no key.
  PBEParameter fine;
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  fine.setSalt(salt);
  fine.setIterationCount(5);
  AlgorithmIdentifier good("1.2.840.113549.1.12.1.3");
  good.setParameters(&fine);
  EXPECT_EQ(devicekeys::wrapPrivateKeyWithPassword(t.d, kWidePassword, u8("NONE"), 4, good),
            nullptr);
  EXPECT_EQ(t.d.getLastError(), CKR_ARGUMENTS_BAD);
  // The counts cover the whole life of this token, so they speak for all the refusals above: no
  // key was derived from a password and nothing was wrapped, not even where the private key was
  // looked up and not found.
  EXPECT_EQ(t.count("C_GenerateKey"), 0u);
  EXPECT_EQ(t.count("C_WrapKey"), 0u);
  t.expectClean();
}

// pbeEncrypt and pbeDecrypt through a SecureBuffer, and the cipher left
// without an IV.
TEST(DevicePbe, SecureBufferRoundTripLeavesTheCipherWithoutIv) {
  Token t;
  for (const char* oid :
       {"1.2.840.113549.1.5.3", "1.2.840.113549.1.12.1.6", "1.2.840.113549.1.12.1.4"}) {
    SCOPED_TRACE(oid);
    PBEParameter params;
    // The password is passed as seven plain bytes for the PKCS#12 forms too. That is enough for a
    // round trip, where both directions derive from the same bytes, but openssl would not open the
    // result.
    const uint8_t salt[8] = {9, 9, 9, 9, 1, 2, 3, 4};
    params.setSalt(salt);
    params.setIterationCount(100);
    AlgorithmIdentifier algorithm(oid);
    algorithm.setParameters(&params);
    SecureBuffer b(&t.d);
    const std::string message = "contenuto riservato di prova";
    b.setData(bytes(message), static_cast<uint32_t>(message.size()));
    ASSERT_EQ(b.setCipherAlgorithm(&algorithm), 255);
    size_t n = 0;
    std::unique_ptr<uint8_t[]> sealed(b.pbeEncrypt(bytes(kPassword), 7, &n));
    ASSERT_NE(sealed, nullptr) << text(t.d.getLastErrorHex());
    // The message has 28 characters, so padding brings it to 32, a multiple of the 8-byte block.
    EXPECT_EQ(n % 8, 0u);
    // The IV comes out of the key derivation, so the mechanism must not go on pointing to it. The
    // decryption below has to derive key and IV again from the password.
    EXPECT_EQ(t.d.cipherMechanismRef().pParameter, nullptr);
    // The ciphertext is passed in and the plaintext replaces the buffer's contents, with its
    // length set to the unpadded size.
    ASSERT_EQ(b.pbeDecrypt(bytes(kPassword), 7, sealed.get(), n), 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getLength()), message);
    t.expectClean();
  }
  // RC2 reaches the token with its effective bits.
  EXPECT_NE(t.calls().find("C_EncryptInit session=1 slot=0x0 mechanism=0x105"), std::string::npos);
}

}  // namespace
