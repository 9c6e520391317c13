// The verifier's road: the crypto device over the built-in provider
// (PKCS11Module() without a path, slot 0 without a PIN) gives the verdicts
// and codes that it gives over SoftHSM2 with the same keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AlgorithmIdentifier.h"
#include "DeviceTestUtil.h"
#include "SecureBuffer.h"
#include "SoftToken.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// Runs one set of checks through CryptoDevice over two PKCS#11 providers and expects the same
// results, with the points where they differ chosen by the Provider parameter. Device does the
// set-up: it binds and initialises a module, then opens the session that the test body uses. The
// signatures to verify come from the openssl command, so the device is judged against an
// independent signer. The device keeps the chosen algorithm between calls, so a setter has to run
// before the verify, digest or sign that relies on it.
enum class Provider { kBuiltIn, kSoftHsm };

// A device ready for the verifier over one provider.
struct Device {
  // The device is built on a raw pointer to this module. Members are destroyed in reverse order,
  // so declaring the module first makes it outlive the device.
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  // The checks here are EXPECT, because the ASSERT macros return from the function and cannot be
  // used in a constructor. A failed set-up is therefore reported, but the test body still runs.
  explicit Device(Provider p) {
    if (p == Provider::kBuiltIn) {
      installSoftToken();
      module = std::make_unique<PKCS11Module>();
    } else {
      module = std::make_unique<PKCS11Module>(testSoftHsm().module.c_str());
    }
    EXPECT_EQ(module->C_Initialize(), CKR_OK);
    device = std::make_unique<CryptoDevice>(module.get());
    // The built-in provider takes slot 0 with no PIN, while the SoftHSM2 slot is looked up by its
    // token label and needs the user PIN.
    if (p == Provider::kBuiltIn)
      EXPECT_EQ(device->openSession(0, nullptr, 0), 255);
    else
      EXPECT_EQ(device->openSession(slotOf(*device, "Orvo Test"), "12345678", 8), 255);
  }
};

// Supplies the suffix of each parameterised test's name. GoogleTest needs it unique and free of
// spaces and punctuation.
std::string name(const ::testing::TestParamInfo<Provider>& info) {
  return info.param == Provider::kBuiltIn ? "BuiltIn" : "SoftHsm";
}

BitString bits(const std::string& s) {
  return BitString(u8(s.data()), static_cast<uint32_t>(s.size()));
}

// Takes the string by value, so the caller's signature stays intact for the next check. Only the
// lowest bit of one byte changes, and the index must be below the size.
std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(SoftTokenBinding, TheModuleWithoutAPathBindsTheProvider) {
  installSoftToken();
  PKCS11Module module;
  ASSERT_TRUE(module.isBound());
  EXPECT_EQ(module.C_Initialize(), CKR_OK);
  // Initialising through a second module must also give CKR_OK, not an "already initialised" code.
  PKCS11Module second;  // shares the provider
  EXPECT_EQ(second.C_Initialize(), CKR_OK);
  CryptoDevice device(&module);
  EXPECT_EQ(device.getKind(), 4);
  ASSERT_EQ(device.openSession(0, nullptr, 0), 255);
  std::unique_ptr<CK_SESSION_INFO> info(device.getSessionInfo());
  ASSERT_TRUE(info);
  // The session was opened with a null PIN, yet it must report the logged-in user state.
  EXPECT_EQ(info->state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(softtoken::sessionsOpen(), 1u);
  EXPECT_EQ(device.closeSession(), 255);
  EXPECT_EQ(softtoken::sessionsOpen(), 0u);
}

class VerifierRoad : public ::testing::TestWithParam<Provider> {};

TEST_P(VerifierRoad, VerdictsAndCodesMatchOverBothProviders) {
  Device t(GetParam());
  CryptoDevice& d = *t.device;
  const std::string dir = makePrivateTempDir("road");
  const std::string data = "Documento firmato, " + std::string(3000, 'z');
  writeFile(dir + "/data", data);
  const struct {
    const char* certificate;
    const char* key;
  } signers[] = {
      {"ds0.pem", "ds0.key"}, {"rsa1024.pem", "rsa1024.key"}, {"rsa3072.pem", "rsa3072.key"}};
  for (const auto& signer : signers) {
    auto spki = spkiOf(signer.certificate);
    ASSERT_TRUE(spki);
    for (const auto& a : kSignatureAlgorithms) {
      SCOPED_TRACE(std::string(signer.key) + " " + a.oid);
      ASSERT_EQ(run("openssl dgst -" + std::string(a.md) + " -sign " +
                    shellQuote(testPki().path(signer.key)) + " -out " + shellQuote(dir + "/sig") +
                    " " + shellQuote(dir + "/data")),
                0);
      const std::string sig = readFile(dir + "/sig");
      // Success is 0 for this setter, unlike the 255 of openSession and verify.
      ASSERT_EQ(d.setSignatureAlgorithm(a.oid), 0);
      EXPECT_EQ(d.verify(bits(sig), u8(data.data()), data.size(), *spki), 255)
          << text(d.getLastErrorText());
      // The data is 19 + 3000 = 3019 bytes, so this checks 3018 of them against a signature over
      // them all.
      EXPECT_EQ(d.verify(bits(sig), u8(data.data()), data.size() - 1, *spki), 0);
      EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
      // The damaged byte is in the middle: a 1024-bit key gives 128 signature bytes, so index 64.
      EXPECT_EQ(d.verify(bits(flipped(sig, sig.size() / 2)), u8(data.data()), data.size(), *spki),
                0);
      EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
      // No digest algorithm is set here: the hash follows from the signature algorithm chosen
      // above, and so matches what openssl signed.
      std::unique_ptr<DigestInfo> digest(d.digest(u8(data.data()), data.size()));
      ASSERT_TRUE(digest);
      EXPECT_EQ(d.verifyDigest(bits(sig), *digest, *spki), 255) << text(d.getLastErrorText());
      EXPECT_EQ(d.verifyDigest(bits(flipped(sig, 0)), *digest, *spki), 0);
      EXPECT_EQ(d.getLastError(), CKR_SIGNATURE_INVALID);
    }
  }
  // Through a SecureBuffer bound to the device.
  SecureBuffer buffer(&d, 4096);
  buffer.setData(u8(data.data()), static_cast<uint32_t>(data.size()));
  AlgorithmIdentifier sha256("2.16.840.1.101.3.4.2.1");
  ASSERT_EQ(buffer.setDigestAlgorithm(&sha256), 255);
  std::unique_ptr<DigestInfo> whole(buffer.digest());
  ASSERT_TRUE(whole);
  std::string want;
  // The -binary option gives the raw hash bytes, which can be compared directly with the
  // DigestInfo contents.
  ASSERT_EQ(run("openssl dgst -sha256 -binary " + shellQuote(dir + "/data"), &want), 0);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(whole->getDigestRef()), whole->getDigestLength()),
      want);
}

TEST_P(VerifierRoad, RipemdDigestsAndIso9796WorkOnlyOnTheBuiltInProvider) {
  Device t(GetParam());
  CryptoDevice& d = *t.device;
  const bool builtIn = GetParam() == Provider::kBuiltIn;
  ASSERT_EQ(d.setDigestAlgorithm("1.3.36.3.2.1"), 0);
  std::unique_ptr<DigestInfo> digest(d.digest(u8("abc"), 3));
  if (builtIn) {
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(digest->getDigestRef()), 20)),
              "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  } else {
    EXPECT_FALSE(digest);
  }
  CK_MECHANISM_INFO info{};
  std::unique_ptr<CK_SESSION_INFO> session(d.getSessionInfo());
  ASSERT_TRUE(session);
  // The slot comes from the open session, since the two providers do not use the same one.
  const CK_RV rv = t.module->C_GetMechanismInfo(session->slotID, CKM_RSA_9796, &info);
  EXPECT_EQ(rv, builtIn ? CKR_OK : CKR_MECHANISM_INVALID);
}

// A pair made for key encipherment alone signs in no form: neither plainly
// nor with recovery (which SoftHSM2 does not offer at all).
TEST_P(VerifierRoad, AKeyEnciphermentPairDoesNotSign) {
  Device t(GetParam());
  CryptoDevice& d = *t.device;
  ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  // In the X.509 key usage bits, counted from the top of the byte, keyEncipherment is bit 2: 0x80
  // >> 2 = 0x20.
  const uint8_t keyEncipherment = 0x20;
  const CK_OBJECT_HANDLE priv =
      d.generateKeyPairHandle(u8("KE"), 2, 1024, false, false, &keyEncipherment);
  ASSERT_NE(priv, 0U) << text(d.getLastErrorText());
  const CK_OBJECT_HANDLE pub = d.selectedPublicKey();
  PKCS11Module* m = d.getModule();
  const CK_SESSION_HANDLE s = d.getSession();
  auto flag = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    // 0xEE is neither CK_TRUE nor CK_FALSE, so an attribute that the provider leaves unwritten
    // fails either comparison.
    CK_BBOOL v = 0xEE;
    CK_ATTRIBUTE a{type, &v, 1};
    EXPECT_EQ(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK) << type;
    return v;
  };
  for (CK_ATTRIBUTE_TYPE a : {CKA_SIGN, CKA_SIGN_RECOVER, CKA_DECRYPT})
    EXPECT_EQ(flag(priv, a), CK_FALSE) << a;
  EXPECT_EQ(flag(priv, CKA_UNWRAP), CK_TRUE);
  for (CK_ATTRIBUTE_TYPE a : {CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_ENCRYPT})
    EXPECT_EQ(flag(pub, a), CK_FALSE) << a;
  const CK_RV noRecovery = GetParam() == Provider::kBuiltIn ? CKR_KEY_FUNCTION_NOT_PERMITTED
                                                            : CKR_FUNCTION_NOT_SUPPORTED;
  // These calls go to the module directly, so the provider itself must refuse the key. Each
  // refused init leaves no operation active, which lets the next one start on the same session.
  for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    EXPECT_EQ(m->C_SignInit(s, &mechanism, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(m->C_SignRecoverInit(s, &mechanism, priv), noRecovery);
    EXPECT_EQ(m->C_VerifyInit(s, &mechanism, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  // The same refusal must come up through the device as a null result, with the provider's code
  // kept as the last error.
  std::unique_ptr<BitString> sig(d.sign(u8("dati"), 4));
  EXPECT_EQ(sig, nullptr);
  EXPECT_EQ(d.getLastError(), CKR_KEY_FUNCTION_NOT_PERMITTED);
  m->C_DestroyObject(s, pub);
  m->C_DestroyObject(s, priv);
}

// Stands outside the parameterised suite because the softtoken counters cover the built-in
// provider alone.
TEST(VerifierRoadBuiltIn, TenThousandChecksLeaveNoObjectAndOneSession) {
  Device t(Provider::kBuiltIn);
  CryptoDevice& d = *t.device;
  const std::string dir = makePrivateTempDir("many");
  writeFile(dir + "/data", "x");
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + shellQuote(testPki().path("rsa1024.key")) +
                " -out " + shellQuote(dir + "/sig") + " " + shellQuote(dir + "/data")),
            0);
  const std::string sig = readFile(dir + "/sig");
  auto spki = spkiOf("rsa1024.pem");
  ASSERT_TRUE(spki);
  ASSERT_EQ(d.setSignatureAlgorithm("1.2.840.113549.1.1.11"), 0);
  int good = 0;
  // Each comparison adds 1 or 0, so failures show as one wrong total instead of thousands of
  // messages.
  for (int i = 0; i < 10000; ++i) good += d.verify(bits(sig), u8("x"), 1, *spki) == 255;
  EXPECT_EQ(good, 10000);
  EXPECT_EQ(softtoken::objectsInUse(), 0u);
  // The one session left is the one that Device opened, still open at this point.
  EXPECT_EQ(softtoken::sessionsOpen(), 1u);
}

// Each of the three TEST_P bodies runs once per provider, six tests in all.
INSTANTIATE_TEST_SUITE_P(Providers, VerifierRoad,
                         ::testing::Values(Provider::kBuiltIn, Provider::kSoftHsm), name);

}  // namespace
