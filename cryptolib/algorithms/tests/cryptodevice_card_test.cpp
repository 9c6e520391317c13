// The crypto device over liboqPKCS11.so and the simulated CNS card behind
// pcscd + vpcd. Run by cryptodevice_card_test.sh, which brings the card up
// and names the module (ORVO_CARD_MODULE) and the card's PKI
// (ORVO_CARD_PKI); without them every test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DeviceTestUtil.h"
#include "SecureBuffer.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look alike to callers, which test with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Opens the module and the device in steps and stops at the first that fails, leaving ready false.
// The device keeps a raw pointer to the module, so module is declared first: members are destroyed
// in reverse order and the device goes before it.
struct Card {
  std::string pki = env("ORVO_CARD_PKI");
  std::string dir = makePrivateTempDir("card");
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  bool ready = false;
  Card() {
    if (env("ORVO_CARD_MODULE").empty()) return;
    module = std::make_unique<PKCS11Module>(env("ORVO_CARD_MODULE").c_str());
    if (module->C_Initialize() != CKR_OK) return;
    device = std::make_unique<CryptoDevice>(module.get());
    ready = device->getSlotCount() > 0;
  }
  std::string path(const std::string& name) const { return pki + "/" + name; }
  // The public key of a certificate of the card, as PEM in the work folder.
  std::string publicKey(const std::string& certificate) {
    std::string out = dir + "/" + certificate + ".pub";
    // The result of the command is not checked. The shell creates the output file even when
    // openssl fails, so a bad certificate shows up later as a failed verification or encryption.
    run("openssl x509 -noout -pubkey -in " + shellQuote(path(certificate)) + " > " +
        shellQuote(out));
    return out;
  }
};

// Must be a macro used directly in the test body: GTEST_SKIP returns from the function it stands
// in, so in a helper it would leave only the helper.
#define NEED_CARD(card) \
  if (!(card).ready) GTEST_SKIP() << "no simulated card (run cryptodevice_card_test.sh)"

// pkcs11-tool over the module (which may carry the sanitizers).
std::string tool(const std::string& args) {
  std::string out;
  // The :+ form sets LD_PRELOAD only when ORVO_CARD_PRELOAD is set and not empty, and only for
  // pkcs11-tool. Standard error is merged into the returned text.
  run("env ${ORVO_CARD_PRELOAD:+LD_PRELOAD=$ORVO_CARD_PRELOAD} ASAN_OPTIONS=detect_leaks=0 "
      "pkcs11-tool --module " +
          shellQuote(env("ORVO_CARD_MODULE")) + " " + args + " 2>&1",
      &out);
  return out;
}

TEST(CryptoDeviceCard, WrongPinThenTablesAsPkcs11ToolListsThem) {
  Card c;
  NEED_CARD(c);
  CryptoDevice& d = *c.device;
  // openSession returns 255 on success and 0 on failure. After the refusal the handle must be 0,
  // and the same device object must still open with the right PIN.
  EXPECT_EQ(d.openSession(0, "11112222", 8), 0);
  EXPECT_EQ(text(d.getLastErrorText()), "PIN non corretto");
  EXPECT_EQ(d.getSession(), 0U);
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorText());
  auto listed = parseListing(tool("-O -l -p 12345678"));
  EXPECT_EQ(listedByDevice(d), listed);
  // IDs are passed with their length and without the terminating zero, so "DS0" is 3 bytes and
  // "CNS0" is 4.
  EXPECT_EQ(d.selectPrivateKeyById(u8("DS0"), 3), 255);
  EXPECT_EQ(d.selectPrivateKeyById(u8("DS3"), 3), 255);
  EXPECT_EQ(d.selectPrivateKeyById(u8("CNS0"), 4), 255);
}

TEST(CryptoDeviceCard, SignaturesOnBothPathsAndInPiecesVerify) {
  Card c;
  NEED_CARD(c);
  CryptoDevice& d = *c.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorText());
  const std::string ds0 = c.publicKey("rsa1024.pem");
  const std::string data = "Contratto di prova\n";
  writeFile(c.dir + "/data", data);
  ASSERT_EQ(d.selectPrivateKeyById(u8("DS0"), 3), 255);
  // The algorithm setters that take an OID string return 0 on success, unlike the select calls
  // around them, which return 255.
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.5"), 0);
  std::unique_ptr<BitString> token(d.sign(u8(data.data()), data.size()));
  ASSERT_TRUE(token) << text(d.getLastErrorText());
  // PKCS #1 v1.5 signatures have no random part, so hashing apart from signing must give the very
  // same bytes. The setting stays on the device until it is cleared.
  d.setSeparateDigest(true);
  std::unique_ptr<BitString> separate(d.sign(u8(data.data()), data.size()));
  d.setSeparateDigest(false);
  ASSERT_TRUE(separate) << text(d.getLastErrorText());
  EXPECT_EQ(hex(bytesOf(token.get())), hex(bytesOf(separate.get())));
  writeFile(c.dir + "/sig", bytesOf(token.get()));
  EXPECT_EQ(run("openssl dgst -sha1 -verify " + shellQuote(ds0) + " -signature " +
                shellQuote(c.dir + "/sig") + " " + shellQuote(c.dir + "/data") + " > /dev/null"),
            0);

  // More than one piece: C_SignUpdate on the card's token.
  SecureBuffer big(&d, 4096);
  // One byte more than 1 MiB. The i >> 9 term shifts the pattern by one every 512 bytes (byte 0 is
  // 0, byte 512 is 1), so neighbouring blocks differ and a swapped or repeated piece would change
  // the digest.
  std::string bytes(0x100001, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 9));
  big.setData(u8(bytes.data()), static_cast<uint32_t>(bytes.size()));
  std::unique_ptr<BitString> streamed(big.sign());
  ASSERT_TRUE(streamed) << text(d.getLastErrorText());
  writeFile(c.dir + "/big", bytes);
  writeFile(c.dir + "/bigsig", bytesOf(streamed.get()));
  EXPECT_EQ(run("openssl dgst -sha1 -verify " + shellQuote(ds0) + " -signature " +
                shellQuote(c.dir + "/bigsig") + " " + shellQuote(c.dir + "/big") + " > /dev/null"),
            0);

  // DS3 signs a DigestInfo that the caller made.
  const std::string ds3 = c.publicKey("ds0.pem");
  ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  ASSERT_EQ(d.selectPrivateKeyById(u8("DS3"), 3), 255);
  std::string digest;
  ASSERT_EQ(run("openssl dgst -sha256 -binary " + shellQuote(c.dir + "/data"), &digest), 0);
  // DER header of a SHA-256 DigestInfo. The length 19 is given because the text holds a zero byte.
  // The outer length 0x31 is 49: the 17 header bytes after it plus the 32 of the digest.
  const std::string digestInfo =
      std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                  19) +
      digest;
  std::unique_ptr<BitString> prehashed(d.signPrehashed(u8(digestInfo.data()), digestInfo.size()));
  ASSERT_TRUE(prehashed) << text(d.getLastErrorText());
  writeFile(c.dir + "/digest", digest);
  writeFile(c.dir + "/sig3", bytesOf(prehashed.get()));
  // With digest:sha256 pkeyutl builds the DigestInfo itself, so it gets the bare 32-byte digest
  // and not the block that was signed.
  EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey " + shellQuote(ds3) + " -in " +
                shellQuote(c.dir + "/digest") + " -sigfile " + shellQuote(c.dir + "/sig3") +
                " -pkeyopt digest:sha256 > /dev/null"),
            0);
}

TEST(CryptoDeviceCard, TheAuthenticationKeyDecrypts) {
  Card c;
  NEED_CARD(c);
  CryptoDevice& d = *c.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorText());
  const std::string cns = c.publicKey("cns1024.pem");
  writeFile(c.dir + "/plain", "segreto");
  ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + shellQuote(cns) + " -in " +
                shellQuote(c.dir + "/plain") + " -out " + shellQuote(c.dir + "/enc")),
            0);
  const std::string enc = readFile(c.dir + "/enc");
  ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  ASSERT_EQ(d.selectPrivateKeyById(u8("CNS0"), 4), 255);
  // Holds the ciphertext length going in and the plaintext length coming out. taken gets its
  // address, so the length is read after the decryption has set it.
  size_t n = enc.size();
  EXPECT_EQ(taken(d.privateDecrypt(u8(enc.data()), &n), &n), "segreto")
      << text(d.getLastErrorText());
}

}  // namespace
