/*
 * Drives the crypto device over four kinds of module: SoftHSM2, a scripted fake, a shim that
 * changes the manufacturer text, and a small function table built here. Results on SoftHSM2 are
 * compared with pkcs11-tool and openssl; the fake is judged by the codes it was told to return and
 * by its call log. The SoftHSM2 tests share one token, so a changed PIN has to be put back. Most
 * device operations return 255 for success and 0 for failure, but algorithm setters and digest or
 * sign steps return 0 for success.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PKCS11Module.h"
#include "fakep11.h"
#include "testsupport.h"
#include "DeviceTestUtil.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;

// A multiset ignores the order in which objects are listed but still counts duplicates.
std::multiset<Listed> listedByTool() {
  return parseListing(pkcs11Tool("--token-label 'Orvo Test' -O -l -p 12345678"));
}

// Bits of the public key in `openssl x509 -noout -text` of a PKI file.
unsigned long certificateBits(const std::string& file) {
  std::string out;
  if (run("openssl x509 -noout -text -in " + shellQuote(testPki().path(file)), &out) != 0) return 0;
  size_t at = out.find("Public-Key: (");
  // Skips the 13 characters of the marker, and stoul stops at the first non-digit: "Public-Key:
  // (2048 bit)" gives 2048. A failed command or a missing marker gives 0, which the caller
  // rejects.
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 13));
}

// The test token plus an EC P-256 pair and two data objects, one with
// CKA_OBJECT_ID, made once per process.
void addEcKeyAndDataObjects() {
  // Set only after the last step has succeeded. Without it a second call would add another EC pair
  // and more data objects to the shared token.
  static bool done = false;
  if (done) return;
  std::string dir = makePrivateTempDir("device");
  // The stream is a temporary and closes at the end of the statement, so the file is fully written
  // before pkcs11-tool reads it.
  std::ofstream(dir + "/d1") << "first data";
  std::ofstream(dir + "/d2") << "second data";
  int rc = 0;
  // The ID is hex: 4543 is "EC", the same as the label.
  std::string out = pkcs11Tool(
      "--token-label 'Orvo Test' -l -p 12345678 --keypairgen --key-type EC:prime256v1 --id 4543 "
      "--label EC",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  out = pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 --write-object " +
                       shellQuote(dir + "/d1") +
                       " --type data --label D1 --application-id 1.2.3.4 --private",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  out = pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 --write-object " +
                       shellQuote(dir + "/d2") + " --type data --label D2",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  done = true;
}

TEST(CryptoDeviceSoftHsm, TablesListWhatPkcs11ToolListsWithTheBitCountsOfTheCertificates) {
  // Has to run before the session opens: the device loads its tables at the opening and would not
  // see objects that another process adds later.
  addEcKeyAndDataObjects();
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  EXPECT_EQ(d.getKind(), 0);
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255)
      << text(d.getLastErrorText());
  EXPECT_EQ(listedByDevice(d), listedByTool());

  // Bit counts as openssl reads them from the certificates of the test PKI.
  const std::pair<const char*, const char*> signers[] = {
      {"DS0", "ds0.pem"}, {"R1024", "rsa1024.pem"}, {"R3072", "rsa3072.pem"}};
  for (const auto& [name, file] : signers) {
    unsigned long bits = certificateBits(file);
    ASSERT_GT(bits, 0U) << file;
    // Without this flag the test would pass when the label is not in the table at all, as the
    // inner loop would then check nothing.
    bool seen = false;
    for (const auto& e : *d.privateKeyTable()) {
      if (e.label != name) continue;
      EXPECT_EQ(e.modulusBits, bits) << name;
      EXPECT_TRUE(e.hasCertificate) << name;
      seen = true;
    }
    EXPECT_TRUE(seen) << name;
  }
  // The EC key is listed without bits and cannot be selected as an RSA key.
  for (const auto& e : *d.privateKeyTable()) {
    if (e.label != "EC") continue;
    EXPECT_EQ(e.modulusBits, 0U);
  }
  // An EC key under a matching label is refused with the same code as a label that does not exist.
  EXPECT_EQ(d.selectPrivateKeyByLabel("EC"), 0);
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
  // Data objects: CKA_OBJECT_ID where the token has one.
  int seen = 0;
  // D1 was written with application ID 1.2.3.4. The first two numbers share one byte, 1 * 40 + 2 =
  // 42 = 0x2a, then come 03 and 04, without DER tag or length. D2 has no such ID and gives an
  // empty one.
  for (const auto& e : *d.dataTable()) {
    if (e.label == "D1") {
      EXPECT_EQ(hex(e.objectId), "2a0304");  // as pkcs11-tool writes it
      EXPECT_EQ(e.value, "first data");
      ++seen;
    } else if (e.label == "D2") {
      EXPECT_EQ(e.objectId, "");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(CryptoDeviceSoftHsm, LabelsAndIdsMatchExactly) {
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  // Before a session there are no tables.
  EXPECT_EQ(d.selectPrivateKeyByLabel("DS0"), 0);
  // Missing tables have their own code. Once a session is open, a name that is not found gives
  // CKR_ARGUMENTS_BAD instead.
  EXPECT_EQ(d.getLastError(), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  struct Case {
    const char* label;
    int selected;
  };
  // One match and three near misses: a name longer by one character, a bare prefix and the empty
  // name. The keys on the token carry the same text as label and as ID, so one row serves all four
  // lookups.
  for (const Case& c : {Case{"DS0", 255}, Case{"DS00", 0}, Case{"DS", 0}, Case{"", 0}}) {
    EXPECT_EQ(d.selectPrivateKeyByLabel(c.label), c.selected) << c.label;
    EXPECT_EQ(d.selectPublicKeyByLabel(c.label), c.selected) << c.label;
    EXPECT_EQ(d.selectPrivateKeyById(u8(c.label), std::strlen(c.label)), c.selected) << c.label;
    EXPECT_EQ(d.selectPublicKeyById(u8(c.label), std::strlen(c.label)), c.selected) << c.label;
    if (!c.selected) {
      EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
    }
  }
  // The failed selections came after the good one, so this also shows that a failed lookup keeps
  // the earlier selection.
  EXPECT_NE(d.selectedPrivateKey(), 0U);
  EXPECT_EQ(d.findPrivateKeyById(u8("DS0"), 3), d.selectedPrivateKey());
  EXPECT_EQ(d.findObjectById(u8("DS0"), 3, CKO_PRIVATE_KEY), d.selectedPrivateKey());
  EXPECT_EQ(d.selectPrivateKeyByHandle(d.selectedPrivateKey()), 255);
  // Secret-key lookups take their type from the key-generation mechanism.
  EXPECT_EQ(d.selectSecretKeyByLabel("DS0"), 0);
  // Refused because no mechanism has set a type yet. With the DES3 type set below, the search runs
  // but there is still no secret key labelled DS0.
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
  d.setKeyGenMechanism(CKM_DES3_KEY_GEN);
  EXPECT_EQ(d.selectSecretKeyByLabel("DS0"), 0);
}

TEST(CryptoDeviceSoftHsm, WrongPinGivesItsTextAndNoSession) {
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  EXPECT_EQ(d.openSession(slotOf(d, "Orvo Test"), "00000000", 8), 0);
  EXPECT_EQ(text(d.getLastErrorText()), "PIN non corretto");
  // 0xA0 is CKR_PIN_INCORRECT, written as eight hex digits.
  EXPECT_EQ(text(d.getLastErrorHex()), "000000A0");
  EXPECT_EQ(d.getSession(), 0U);
  EXPECT_EQ(d.isLoggedIn(), 0);
  EXPECT_EQ(d.privateKeyTable(), nullptr);
  // A slot beyond the list is refused, not read.
  EXPECT_EQ(d.openSession(static_cast<int>(d.getSlotCount()), "12345678", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(d.openSession(-1, "12345678", 8), 0);
  EXPECT_EQ(d.getTokenInfo(99), nullptr);
  // A second opening replaces the first session.
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  CK_SESSION_HANDLE first = d.getSession();
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  CK_SESSION_INFO info{};
  // Asks the module directly, since the device no longer knows the first handle. An invalid handle
  // shows that the old session was closed and not leaked.
  EXPECT_EQ(s.module.C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(d.isLoggedIn(), 255);
  uint8_t random[32];
  EXPECT_EQ(d.fillRandom(random, sizeof random), 255);
  EXPECT_EQ(d.closeSession(), 255);
  // Closing the session drops the tables too, so pointers taken from them must not be used
  // afterwards.
  EXPECT_EQ(d.privateKeyTable(), nullptr);
}

TEST(CryptoDeviceSoftHsm, ChangePinAndInitTokenAsPkcs11ToolConfirms) {
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  int slot = slotOf(d, "Orvo Test");
  ASSERT_GE(slot, 0);
  ASSERT_EQ(d.openSession(slot, "12345678", 8), 255);
  // The slot is named again although a session is open on it, because changePin takes its own slot
  // and PIN.
  ASSERT_EQ(d.changePin(slot, "12345678", 8, "87651234", 8), 255) << text(d.getLastErrorText());
  // The device's own session is still usable afterwards.
  EXPECT_EQ(d.isLoggedIn(), 255);
  EXPECT_EQ(d.loadObjectTables(), 255);
  int rc = 0;
  // The listing itself is not looked at. The exit code tells whether the login worked: the new PIN
  // must pass and the old one must fail.
  pkcs11Tool("--token-label 'Orvo Test' -l -p 87651234 -O", &rc);
  EXPECT_EQ(rc, 0);
  pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 -O", &rc);
  EXPECT_NE(rc, 0);
  // Puts the old PIN back, because the other tests log in to this same token with it.
  ASSERT_EQ(d.changePin(slot, "87651234", 8, "12345678", 8), 255);

  // The free slot: SoftHSM2 lists it after the initialised tokens.
  int freeSlot = -1;
  for (uint32_t i = 0; i < d.getSlotCount(); ++i) {
    // The caller owns the returned structure, and a null result is skipped below.
    std::unique_ptr<CK_TOKEN_INFO> info(d.getTokenInfo(static_cast<int>(i)));
    if (info && !(info->flags & CKF_TOKEN_INITIALIZED)) freeSlot = static_cast<int>(i);
  }
  ASSERT_GE(freeSlot, 0);
  // The label is 36 bytes and the field of a PKCS #11 token holds 32. The refusal leaves the slot
  // uninitialised, so the next call can still use it.
  EXPECT_EQ(d.initToken(freeSlot, "A label longer than thirty-two bytes", "11223344", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(d.initToken(freeSlot, "Fresh", "11223344", 8), 255) << text(d.getLastErrorText());
  EXPECT_EQ(d.isLoggedIn(), 255);  // the device's session is left alone
  // This logs in as the normal user, so initToken must also have set the user PIN, to the same
  // value it was given.
  std::string out = pkcs11Tool("--token-label Fresh -l -p 11223344 -O", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST(CryptoDeviceSoftHsm, DigestsEqualOpensslAndStreamedDigestsEqualOneShot) {
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  std::string dir = makePrivateTempDir("digest");
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(dir + "/data", std::ios::binary) << data;
  const auto* bytes = u8(data.data());
  const std::pair<const char*, const char*> cases[] = {{"1.2.840.113549.2.5", "md5"},
                                                       {"1.3.14.3.2.26", "sha1"},
                                                       {"2.16.840.1.101.3.4.2.1", "sha256"},
                                                       {"2.16.840.1.101.3.4.2.2", "sha384"},
                                                       {"2.16.840.1.101.3.4.2.3", "sha512"}};
  for (const auto& [oid, name] : cases) {
    SCOPED_TRACE(name);
    std::string want;
    // With -r openssl prints the hex digest, a space and the file name. Cutting at the first space
    // leaves the digest.
    ASSERT_EQ(run("openssl dgst -" + std::string(name) + " -r " + shellQuote(dir + "/data"), &want),
              0);
    want = want.substr(0, want.find(' '));
    ASSERT_EQ(d.setDigestAlgorithm(oid), 0);
    std::unique_ptr<DigestInfo> one(d.digest(bytes, data.size()));
    ASSERT_TRUE(one) << text(d.getLastErrorText());
    std::string got(reinterpret_cast<const char*>(one->getDigestRef()), one->getDigestLength());
    EXPECT_EQ(hex(got), want);
    EXPECT_EQ(one->getDigestLength(), d.getDigestLength());
    ASSERT_EQ(d.digestInit(), CKR_OK);
    // 4099 is 64 * 64 + 3, so the pieces do not line up with the hash blocks and the token has to
    // carry partial blocks over. The 100000 bytes make 24 full pieces and a last one of 1624.
    for (size_t at = 0; at < data.size(); at += 4099)
      ASSERT_EQ(d.digestUpdate(bytes + at, std::min<size_t>(4099, data.size() - at)), CKR_OK);
    std::unique_ptr<DigestInfo> streamed(d.digestFinal());
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->equals(*one));
  }
  // RIPEMD-160 is known here but not to SoftHSM2; an unknown OID sets nothing.
  ASSERT_EQ(d.setDigestAlgorithm("1.3.36.3.2.1"), 0);
  // Setting the algorithm succeeded, so it is the token that refuses, and only when the digest is
  // asked for.
  EXPECT_EQ(d.digest(bytes, 10), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
  EXPECT_NE(d.setDigestAlgorithm("1.2.3.4"), 0);
  EXPECT_EQ(d.digest(bytes, 10), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
  // An unknown OID also clears what was set before: no digest is made and the length is 0.
  EXPECT_EQ(d.getDigestLength(), 0U);
}

TEST(CryptoDeviceSoftHsm, SignaturesOnEveryPathEqualOpenssl) {
  SoftHsmDevice s;
  CryptoDevice& d = *s.device;
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
  std::string dir = makePrivateTempDir("sign");
  // 17 + 3000 bytes, so the streamed form below takes three pieces of 1000 and one of 17.
  std::string data = "Dati da firmare, " + std::string(3000, 'x');
  std::ofstream(dir + "/data", std::ios::binary) << data;
  const auto* bytes = u8(data.data());
  const auto& cases = kSignatureAlgorithms;
  for (const char* key : {"DS0", "R1024", "R3072"}) {
    std::string keyFile = key == std::string("DS0")     ? "ds0.key"
                          : key == std::string("R1024") ? "rsa1024.key"
                                                        : "rsa3072.key";
    ASSERT_EQ(d.selectPrivateKeyByLabel(key), 255);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.oid);
      ASSERT_EQ(run("openssl dgst -" + std::string(c.md) + " -sign " +
                    shellQuote(testPki().path(keyFile)) + " -out " + shellQuote(dir + "/sig") +
                    " " + shellQuote(dir + "/data")),
                0);
      std::string want = readFile(dir + "/sig");
      ASSERT_EQ(d.setSignatureAlgorithm(c.oid), 0);
      // Each key and algorithm is signed four ways: with and without a separate digest, in one
      // call and in pieces. PKCS #1 v1.5 has no random part, so all four must equal the file from
      // openssl.
      for (bool separate : {false, true}) {
        d.setSeparateDigest(separate);
        std::unique_ptr<BitString> one(d.sign(bytes, data.size()));
        EXPECT_EQ(bytesOf(one.get()), want) << separate << " " << text(d.getLastErrorText());
        ASSERT_EQ(d.signInit(), CKR_OK);
        for (size_t at = 0; at < data.size(); at += 1000)
          ASSERT_EQ(d.signUpdate(bytes + at, std::min<size_t>(1000, data.size() - at)), CKR_OK);
        std::unique_ptr<BitString> streamed(d.signFinal());
        EXPECT_EQ(bytesOf(streamed.get()), want) << separate;
      }
      // The setting outlives the loop, and the raw signature further down must not run with a
      // separate digest.
      d.setSeparateDigest(false);
    }
  }
  // The raw form signs the block as it is.
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  // As long as the 2048-bit modulus, with a zero first byte so that the number stays below it. Raw
  // RSA accepts nothing larger.
  std::string block(256, '\x11');
  block[0] = 0;
  std::ofstream(dir + "/block", std::ios::binary) << block;
  // The raw private-key operation: pkeyutl's -sign refuses a block this long.
  ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + shellQuote(testPki().path("ds0.key")) +
                " -pkeyopt rsa_padding_mode:none -in " + shellQuote(dir + "/block") + " -out " +
                shellQuote(dir + "/raw")),
            0);
  ASSERT_EQ(d.setSignatureAlgorithm("2.5.8.1.1"), 0);
  std::unique_ptr<BitString> raw(d.sign(u8(block.data()), block.size()));
  EXPECT_EQ(bytesOf(raw.get()), readFile(dir + "/raw"));
  // Unknown algorithms sign nothing.
  EXPECT_NE(d.setSignatureAlgorithm("1.2.3.4"), 0);
  EXPECT_EQ(d.sign(bytes, 10), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
}

TEST(CryptoDeviceFake, BrindleRetriesARefusedSessionReadOnly) {
  // The @1 makes only the first C_OpenSession fail, so a second attempt can succeed.
  FakeDevice f(
      "info.manufacturer = \"Brindle S.p.A.\"\nslot.0.token.login_required = no\n"
      "slot.0.token.user_pin_initialized = no\nfail.C_OpenSession@1 = CKR_TOKEN_WRITE_PROTECTED\n");
  CryptoDevice& d = *f.device;
  EXPECT_EQ(d.getKind(), 4);
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorText());
  std::string log = f.calls();
  // Flags 0x6 are CKF_SERIAL_SESSION (4) plus CKF_RW_SESSION (2). The retry goes out with 0x4, the
  // same without read-write.
  EXPECT_NE(log.find("C_OpenSession slot=0x0 flags=0x6 rv=CKR_TOKEN_WRITE_PROTECTED"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("C_OpenSession slot=0x0 flags=0x4 session=1 rv=CKR_OK"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("C_Login"), std::string::npos) << log;  // neither flag: no login
}

TEST(CryptoDeviceFake, OtherKindsDoNotRetry) {
  // The same single failure as above, but with a manufacturer that gets no second attempt: the
  // first code is the final one.
  FakeDevice f("fail.C_OpenSession@1 = CKR_TOKEN_WRITE_PROTECTED\nslot.0.token.label = T\n");
  CryptoDevice& d = *f.device;
  EXPECT_EQ(d.openSession(0, "12345678", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_TOKEN_WRITE_PROTECTED);
}

TEST(CryptoDeviceFake, PinLockingShowsInTheTokenFlags) {
  FakeDevice f("slot.0.token.pin_tries = 3\n");
  CryptoDevice& d = *f.device;
  struct Step {
    CK_RV rv;
    const char* flags;
  };
  // Three tries: each wrong PIN moves the flag one step, from low count to final try to locked.
  // The fourth attempt meets a locked PIN, so its code changes while the flag stays.
  const Step steps[] = {{CKR_PIN_INCORRECT, "USER_PIN_COUNT_LOW"},
                        {CKR_PIN_INCORRECT, "USER_PIN_FINAL_TRY"},
                        {CKR_PIN_INCORRECT, "USER_PIN_LOCKED"},
                        {CKR_PIN_LOCKED, "USER_PIN_LOCKED"}};
  for (const auto& step : steps) {
    EXPECT_EQ(d.openSession(0, "00000000", 8), 0);
    EXPECT_EQ(d.getLastError(), step.rv);
    std::unique_ptr<CK_TOKEN_INFO> info(d.getTokenInfo(0));
    ASSERT_TRUE(info);
    EXPECT_NE(text(d.getTokenFlagsText(info.get())).find(step.flags), std::string::npos)
        << step.flags;
  }
}

TEST(CryptoDeviceFake, ListsEveryObjectPastAHundredAndTwentyEight) {
  std::string script;
  // 130 keys with one key file but different labels, enough to need more than one batch of 128
  // handles.
  for (int i = 0; i < 130; ++i) {
    script += "slot.0.object." + std::to_string(i) + ".class = pubkey\n";
    script += "slot.0.object." + std::to_string(i) + ".file = " + testPki().path("ds0.key") + "\n";
    script += "slot.0.object." + std::to_string(i) + ".label = K" + std::to_string(i) + "\n";
  }
  script += "fail.C_DestroyObject = CKR_FUNCTION_NOT_SUPPORTED\n";
  FakeDevice f(script);
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255) << text(d.getLastErrorText());
  ASSERT_EQ(d.publicKeyTable()->size(), 130U);
  // K129 is the last object, so it is found only if the listing went on to the end. K1 is a prefix
  // of K10 and others and must still match exactly.
  EXPECT_EQ(d.selectPublicKeyByLabel("K129"), 255);
  EXPECT_EQ(d.selectPublicKeyByLabel("K1"), 255);
  EXPECT_EQ(d.publicKeyTable()->back().modulusBits, 2048U);
  // The token refuses to destroy: the key stays, and so the removal fails.
  EXPECT_EQ(d.removePublicKeyByLabel("K5"), 0);
  EXPECT_EQ(d.getLastError(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(d.publicKeyTable()->size(), 130U);
}

TEST(CryptoDeviceFake, AForcedFailureOfTheLoadFailsTheOpeningWithItsCode) {
  // These are calls made while the tables are loaded. Each must make openSession return 0 and pass
  // on the module's own code, so that no session with half-filled tables is left.
  for (const char* function : {"C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue"}) {
    SCOPED_TRACE(function);
    FakeDevice f("slot.0.object.0.class = pubkey\nslot.0.object.0.file = " +
                 testPki().path("ds0.key") + "\nfail." + function + " = CKR_DEVICE_ERROR\n");
    EXPECT_EQ(f.device->openSession(0, "12345678", 8), 0);
    EXPECT_EQ(f.device->getLastError(), CKR_DEVICE_ERROR);
  }
}

TEST(CryptoDeviceFake, AFailedSignUpdateGivesNoSignature) {
  FakeDevice f("slot.0.object.0.class = privkey\nslot.0.object.0.file = " +
               testPki().path("ds0.key") + "\nslot.0.object.0.label = DS0\n");
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255);
  ASSERT_EQ(d.selectPrivateKeyByLabel("DS0"), 255);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  // fakep11 signs only in one part: every update fails.
  d.signInit();
  // Both updates must report failure, but only the first may reach the module: the log is later
  // allowed one C_SignUpdate at most.
  EXPECT_NE(d.signUpdate(u8("abc"), 3), CKR_OK);
  EXPECT_NE(d.signUpdate(u8("def"), 3), CKR_OK);
  EXPECT_EQ(d.signFinal(), nullptr);
  std::string log = f.calls();
  size_t updates = 0;
  // Counts the occurrences of the name in the log, moving on one character after each hit.
  for (size_t p = log.find("C_SignUpdate"); p != std::string::npos;
       p = log.find("C_SignUpdate", p + 1))
    ++updates;
  EXPECT_LE(updates, 1U) << log;
}

TEST(CryptoDeviceFake, FailedRandomGivesZeros) {
  FakeDevice f("slot.0.token.label = T\nfail.C_GenerateRandom = CKR_DEVICE_ERROR\n");
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255);
  uint8_t bytes[16];
  // Filled with a value other than zero, so zeros afterwards show that fillRandom cleared the
  // buffer and did not just leave it alone.
  std::memset(bytes, 0x5A, sizeof bytes);
  EXPECT_EQ(d.fillRandom(bytes, sizeof bytes), 0);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
  // Zero is also a possible random word, so only getLastError tells a failure from chance.
  EXPECT_EQ(d.randomWord(), 0U);
  EXPECT_EQ(d.randomBytes(), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_DEVICE_ERROR);
}

TEST(CryptoDeviceFake, ConsoleRemovalAsksAgainForANumberOutOfRangeAndStopsAtEndOfInput) {
  FakeDevice f(
      "slot.0.object.0.class = pubkey\nslot.0.object.0.file = " + testPki().path("ds0.key") +
      "\nslot.0.object.0.label = DS0\nslot.0.object.0.id = 445330\n");
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, "12345678", 8), 255);
  std::string input = f.dir + "/input";
  // One number out of range, one line that is no number, then the end of input. That makes three
  // prompts, and the third must end the loop.
  std::ofstream(input) << "7\nx\n";
  // Replaces stdin for the whole process, and it is not put back: tests that run later in this
  // process see the same exhausted file.
  ASSERT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);
  testing::internal::CaptureStdout();
  d.removePublicKeysInteractively();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nRemoving Public Keys\n"), std::string::npos) << out;
  // The removal menu counts from 1, while printObjects below counts from 0. The ID is shown in
  // hex: 445330 is "DS0".
  EXPECT_NE(out.find("1:\tRSA Key\n\t\"DS0\"\n\t445330\n"), std::string::npos) << out;
  size_t asked = 0;
  for (size_t p = out.find("Which one? "); p != std::string::npos;
       p = out.find("Which one? ", p + 1))
    ++asked;
  EXPECT_EQ(asked, 3U) << out;
  // None of the input was a valid choice, so the module must not have been asked to destroy
  // anything.
  EXPECT_EQ(f.calls().find("C_DestroyObject"), std::string::npos);
  testing::internal::CaptureStdout();
  d.printObjects();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nPublic Keys\n\n0:\tRSA Key 2048 bits\n\t\"DS0\"\n\t445330\n"),
            std::string::npos)
      << out;
}

TEST(CryptoDeviceKinds, ManufacturerTextChoosesTheKind) {
  {
    // A PIN pad: the device logs in with a null PIN, read-only.
    ShimDevice chrysalis("Chrysalis-ITS", true);
    CryptoDevice& d = *chrysalis.device;
    EXPECT_EQ(d.getKind(), 1);
    EXPECT_TRUE(d.usesNoPin());
    // The PIN given is wrong on purpose: the opening succeeds only because this kind does not pass
    // it on.
    ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "wrong", 5), 255) << text(d.getLastErrorText());
    std::unique_ptr<CK_SESSION_INFO> info(d.getSessionInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->flags & CKF_RW_SESSION, 0U);
    // The user state shows that a login did take place, in spite of the missing PIN.
    EXPECT_EQ(info->state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(d.isLoggedIn(), 255);
  }
  {
    ShimDevice both("Eracom AEP", false);
    // The text holds the names of two kinds, and the one for kind 3 wins over the one for kind 2.
    EXPECT_EQ(both.device->getKind(), 3);
    EXPECT_EQ(both.device->getSessionFlags(), CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_FALSE(both.device->usesSeparateDigest());
  }
  {
    ShimDevice aep("AEP Networks", false);
    CryptoDevice& d = *aep.device;
    EXPECT_EQ(d.getKind(), 2);
    EXPECT_EQ(d.getDeviceOption(), 4);
    EXPECT_TRUE(d.usesSeparateDigest());
    EXPECT_FALSE(d.readsDataObjectIds());
    ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), "12345678", 8), 255);
    std::unique_ptr<CK_SESSION_INFO> info(d.getSessionInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, CKS_RW_USER_FUNCTIONS);
  }
  // Only the first 32 bytes count: a name cut by the field is no match.
  ShimDevice cut("0123456789012345678901234567890Chrysalis", false);
  // 31 digits come first, so of the name only its first letter fits in the 32-byte field, and the
  // device stays kind 0.
  EXPECT_EQ(cut.device->getKind(), 0);
}


// A module whose digests come back as long as it is told: the device over it
// through the built-in provider's entry.
namespace lengthy {
// Set by the test before each call. It is a global because PKCS #11 entries are plain function
// pointers with no place for context.
CK_ULONG answerLength = 0;
CK_RV ok(CK_VOID_PTR) { return CKR_OK; }
// Reports no slots at all, so no session can be opened. The digest functions above the table work
// without one.
CK_RV noSlots(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count) {
  *count = 0;
  return CKR_OK;
}
// Fills the field with blanks, the padding PKCS #11 uses for its fixed-length texts, so no
// manufacturer name is found in it.
CK_RV info(CK_INFO_PTR out) {
  *out = CK_INFO{};
  std::memset(out->manufacturerID, ' ', sizeof out->manufacturerID);
  return CKR_OK;
}
CK_RV digestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return CKR_OK; }
// Shared by the one-shot and the final call. Follows the PKCS #11 rule for small buffers,
// otherwise writes exactly answerLength bytes and reports that length with CKR_OK, even when it is
// 0.
CK_RV answer(CK_BYTE_PTR out, CK_ULONG_PTR length) {
  if (*length < answerLength) return CKR_BUFFER_TOO_SMALL;
  std::memset(out, 0xA5, answerLength);
  *length = answerLength;
  return CKR_OK;
}
CK_RV digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR length) {
  return answer(out, length);
}
CK_RV digestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }
CK_RV digestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR length) {
  return answer(out, length);
}
// The table is static because the module keeps using it after this call. Entries that are not set
// stay null, so the device under test may reach only the ones filled in here.
CK_RV functionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = ok;
    f.C_Finalize = ok;
    f.C_GetInfo = info;
    f.C_GetSlotList = noSlots;
    f.C_DigestInit = digestInit;
    f.C_Digest = digest;
    f.C_DigestUpdate = digestUpdate;
    f.C_DigestFinal = digestFinal;
    return f;
  }();
  *list = &functions;
  return CKR_OK;
}
}  // namespace lengthy

// A digest is as long as its algorithm's, or there is none: a token that
// answers with fewer or more bytes gives no DigestInfo to sign or compare.
TEST(CryptoDeviceDigestLength, OnlyTheAlgorithmsLengthIsADigest) {
  // Has to come before the module is built: PKCS11Module without a path binds to the registered
  // provider.
  registerSoftTokenProvider(lengthy::functionList);
  {
    // The inner scope makes the device and then the module go away before the provider is taken
    // back below.
    PKCS11Module module;
    ASSERT_TRUE(module.isBound());
    CryptoDevice d(&module);
    struct Case {
      const char* oid;
      CK_ULONG answered;
      bool digest;
    };
    // For SHA-256 only 32 bytes count: 20 would be a whole SHA-1 digest, 0 is a success without
    // any bytes and 64 is too long. SHA-1 takes 20 and not 16.
    const Case cases[] = {
        {"2.16.840.1.101.3.4.2.1", 32, true}, {"2.16.840.1.101.3.4.2.1", 20, false},
        {"2.16.840.1.101.3.4.2.1", 0, false}, {"2.16.840.1.101.3.4.2.1", 64, false},
        {"1.3.14.3.2.26", 20, true},          {"1.3.14.3.2.26", 16, false},
    };
    const uint8_t data[] = "document";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.oid) + " answered with " + std::to_string(c.answered));
      lengthy::answerLength = c.answered;
      ASSERT_EQ(d.setDigestAlgorithm(c.oid), 0);
      // The one-shot and the streamed way are both tried for each answer, since each receives the
      // length from the module on its own.
      std::unique_ptr<DigestInfo> oneShot(d.digest(data, sizeof data));
      ASSERT_EQ(d.digestInit(), CKR_OK);
      ASSERT_EQ(d.digestUpdate(data, sizeof data), CKR_OK);
      std::unique_ptr<DigestInfo> streamed(d.digestFinal());
      EXPECT_EQ(oneShot != nullptr, c.digest);
      EXPECT_EQ(streamed != nullptr, c.digest);
      if (c.digest) {
        EXPECT_EQ(oneShot->getDigestLength(), c.answered);
        EXPECT_EQ(streamed->getDigestLength(), c.answered);
      } else {
        // The module itself answered CKR_OK or found the buffer too small. The device replaces
        // that with its own code for a digest of the wrong length.
        EXPECT_EQ(d.getLastError(), CKR_DEVICE_ERROR);
      }
    }
  }
  registerSoftTokenProvider(nullptr);
}

}  // namespace
