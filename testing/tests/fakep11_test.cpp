// fakep11 honours its script and records the calls it gets.
#include "fakep11.h"
#include "p11module.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvo::testing;
using fixtures_test::P11Module;

// One token in slot 7 holding DS0's certificate and key.
std::string ds0Token(const std::string& extra = "") {
  const Pki& pki = testPki();
  return "slot.0.id = 7\n"
         "slot.0.token.label = Firma\n"
         "slot.0.object.0.class = cert\n"
         "slot.0.object.0.file = " +
         pki.path("ds0.der") +
         "\n"
         "slot.0.object.0.id = 445330\n"
         "slot.0.object.0.label = DS0\n"
         "slot.0.object.1.class = privkey\n"
         "slot.0.object.1.file = " +
         pki.path("ds0.key") +
         "\n"
         "slot.0.object.1.id = 445330\n"
         "slot.0.object.1.label = DS0\n" +
         extra;
}

class FakeP11 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makePrivateTempDir("fakep11");
    log_ = dir_ + "/calls.log";
    setenv(ORVO_FAKEP11_LOG_ENV, log_.c_str(), 1);
    unsetenv(ORVO_FAKEP11_SCRIPT_ENV);
    m_ = std::make_unique<P11Module>(fakeP11Path());
    ASSERT_TRUE(*m_) << m_->error();
  }
  void TearDown() override {
    (*m_)->C_Finalize(nullptr);
    m_.reset();
    unsetenv(ORVO_FAKEP11_LOG_ENV);
    unsetenv(ORVO_FAKEP11_SCRIPT_ENV);
  }
  void script(const std::string& text) {
    const std::string path = dir_ + "/script.conf";
    std::ofstream(path, std::ios::trunc) << text;
    setenv(ORVO_FAKEP11_SCRIPT_ENV, path.c_str(), 1);
  }
  std::string log() const { return readFile(log_); }
  bool logHas(const std::string& line) const {
    return ("\n" + log()).find("\n" + line + "\n") != std::string::npos;
  }
  P11Module& m() { return *m_; }

  CK_SESSION_HANDLE openAndLogin(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(m()->C_OpenSession(slot, flags, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(login(s, "12345678"), CKR_OK);
    return s;
  }
  CK_RV login(CK_SESSION_HANDLE s, std::string pin, CK_USER_TYPE user = CKU_USER) {
    return m()->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
  }

  std::string dir_, log_;
  std::unique_ptr<P11Module> m_;
};

TEST_F(FakeP11, SlotsTokensAndDescriptionsFollowTheScript) {
  script(
      "slot.0.id = 0x80000001\n"
      "slot.0.description = \"\"\n"
      "slot.0.token = no\n"
      "slot.1.id = 0xFFFFFFFFFFFFFFF0\n"
      "slot.1.description = \"   \"\n"
      "slot.1.token = no\n"
      "slot.2.id = 5\n"
      "slot.2.description = Lettore\n"
      "slot.2.token.label = Firma\n");
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(m().slots(false), (std::vector<CK_SLOT_ID>{0x80000001UL, 0xFFFFFFFFFFFFFFF0UL, 5}));
  EXPECT_EQ(m().slots(true), (std::vector<CK_SLOT_ID>{5}));

  // Too small a buffer: the needed count comes back and nothing past it is written.
  CK_SLOT_ID ids[3] = {111, 222, 333};
  CK_ULONG n = 1;
  EXPECT_EQ(m()->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ids[1], 222u);
  EXPECT_EQ(ids[2], 333u);

  CK_SLOT_INFO si;
  for (CK_SLOT_ID id : {0x80000001UL, 0xFFFFFFFFFFFFFFF0UL}) {
    ASSERT_EQ(m()->C_GetSlotInfo(id, &si), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64), std::string(64, ' '));
    EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(m()->C_GetTokenInfo(id, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE s;
    EXPECT_EQ(m()->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_TOKEN_NOT_PRESENT);
  }
  ASSERT_EQ(m()->C_GetSlotInfo(5, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64),
            "Lettore" + std::string(57, ' '));
  EXPECT_NE(si.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(m()->C_GetTokenInfo(5, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "Firma" + std::string(27, ' '));
  EXPECT_NE(ti.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(m()->C_GetSlotInfo(6, &si), CKR_SLOT_ID_INVALID);
  EXPECT_TRUE(logHas("C_GetSlotInfo slot=0x80000001 rv=CKR_OK")) << log();
  EXPECT_TRUE(logHas("C_OpenSession slot=0xfffffffffffffff0 flags=0x4 rv=CKR_TOKEN_NOT_PRESENT"))
      << log();
}

TEST_F(FakeP11, WithoutScriptThereAreNoSlots) {
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  CK_RV rv;
  EXPECT_TRUE(m().slots(false, &rv).empty());
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(m()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(m()->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(m()->C_GetSlotList(CK_FALSE, nullptr, &rv), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Runs the signing road and reports where it stopped.
struct Stop {
  std::string function;
  CK_RV rv = CKR_OK;
  std::vector<unsigned char> signature;
};

Stop signingRoad(P11Module& m) {
  CK_RV rv = m->C_Initialize(nullptr);
  if (rv != CKR_OK) return {"C_Initialize", rv, {}};
  auto slots = m.slots(true, &rv);
  if (rv != CKR_OK) return {"C_GetSlotList", rv, {}};
  if (slots.empty()) return {"no slot", CKR_OK, {}};
  CK_SESSION_HANDLE s = 0;
  rv = m->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  if (rv != CKR_OK) return {"C_OpenSession", rv, {}};
  std::string pin = "12345678";
  rv = m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
  if (rv != CKR_OK) return {"C_Login", rv, {}};
  auto keys = m.find(s, CKO_PRIVATE_KEY, "DS0", &rv);
  if (rv != CKR_OK) return {"C_FindObjects", rv, {}};
  if (keys.size() != 1) return {"no key", CKR_OK, {}};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  rv = m->C_SignInit(s, &mech, keys[0]);
  if (rv != CKR_OK) return {"C_SignInit", rv, {}};
  auto tbs = fixtures_test::sha256DigestInfo("document");
  std::vector<unsigned char> sig(512);
  CK_ULONG len = sig.size();
  rv = m->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len);
  if (rv != CKR_OK) return {"C_Sign", rv, {}};
  sig.resize(len);
  m->C_Logout(s);
  m->C_CloseSession(s);
  return {"", CKR_OK, sig};
}

TEST_F(FakeP11, ForcedReturnCodesStopTheRoadWhereScripted) {
  struct Case {
    std::string lines;
    std::string function;
    CK_RV rv;
  };
  const Case cases[] = {
      {"", "", CKR_OK},
      {"fail.C_Initialize = CKR_GENERAL_ERROR\n", "C_Initialize", CKR_GENERAL_ERROR},
      {"fail.C_GetSlotList = CKR_DEVICE_ERROR\n", "C_GetSlotList", CKR_DEVICE_ERROR},
      {"fail.C_GetSlotList@2 = CKR_DEVICE_REMOVED\n", "C_GetSlotList", CKR_DEVICE_REMOVED},
      {"fail.C_OpenSession = 0x80000123\n", "C_OpenSession", 0x80000123UL},
      {"fail.C_Login = CKR_PIN_LOCKED\n", "C_Login", CKR_PIN_LOCKED},
      {"fail.C_FindObjects = CKR_DEVICE_ERROR\n", "C_FindObjects", CKR_DEVICE_ERROR},
      {"fail.C_SignInit = CKR_KEY_FUNCTION_NOT_PERMITTED\n", "C_SignInit",
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"fail.C_Sign = CKR_KEY_FUNCTION_NOT_PERMITTED\n", "C_Sign", CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"fail.C_Sign@2 = CKR_DEVICE_ERROR\n", "", CKR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    script(ds0Token(c.lines));
    Stop stop = signingRoad(m());
    EXPECT_EQ(stop.function, c.function);
    EXPECT_EQ(stop.rv, c.rv);
    if (c.function.empty()) {
      EXPECT_TRUE(fixtures_test::verifyWithCert(
          testPki().path("ds0.pem"), fixtures_test::sha256DigestInfo("document"), stop.signature));
    }
    m()->C_Finalize(nullptr);
  }
  // Forced calls still log their arguments.
  EXPECT_TRUE(logHas("C_OpenSession slot=0x7 flags=0x4 rv=0x80000123")) << log();
  EXPECT_TRUE(logHas("C_Login session=1 slot=0x7 user=1 pinlen=8 rv=CKR_PIN_LOCKED")) << log();
  EXPECT_TRUE(
      logHas("C_SignInit session=1 slot=0x7 mechanism=0x1 key=2 rv=CKR_KEY_FUNCTION_NOT_PERMITTED"))
      << log();
  EXPECT_TRUE(logHas("C_GetSlotList tokenPresent=1 rv=CKR_DEVICE_REMOVED")) << log();

  // A failed C_Initialize leaves the module uninitialised.
  script(ds0Token("fail.C_Initialize = CKR_DEVICE_ERROR\n"));
  EXPECT_EQ(m()->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  CK_ULONG n = 0;
  EXPECT_EQ(m()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(FakeP11, SignsWithBufferConventionsAndLogsTheCalls) {
  script(ds0Token());
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = openAndLogin(7, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  auto keys = m().find(s, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(keys.size(), 1u);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_OK);
  EXPECT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_OPERATION_ACTIVE);
  auto tbs = fixtures_test::sha256DigestInfo("x");

  CK_ULONG len = 0;
  ASSERT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  std::vector<unsigned char> sig(300, 0xAA);
  len = 255;
  ASSERT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(sig[0], 0xAA) << "nothing written into a too small buffer";
  len = sig.size();
  ASSERT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len), CKR_OK)
      << "operation stayed active";
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(sig[256], 0xAA);
  sig.resize(len);
  EXPECT_TRUE(fixtures_test::verifyWithCert(testPki().path("ds0.pem"), tbs, sig));
  EXPECT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len),
            CKR_OPERATION_NOT_INITIALIZED);

  // Data longer than k - 11 bytes.
  ASSERT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_OK);
  std::vector<unsigned char> big(246, 1);
  len = 256;
  EXPECT_EQ(m()->C_Sign(s, big.data(), big.size(), sig.data(), &len), CKR_DATA_LEN_RANGE);

  EXPECT_EQ(m()->C_Logout(s), CKR_OK);
  EXPECT_EQ(m()->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m()->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(m()->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m()->C_Finalize(nullptr), CKR_OK);

  const std::string text = log();
  EXPECT_TRUE(logHas("C_Initialize rv=CKR_OK")) << text;
  EXPECT_TRUE(logHas("C_OpenSession slot=0x7 flags=0x6 session=1 rv=CKR_OK")) << text;
  EXPECT_TRUE(logHas("C_Login session=1 slot=0x7 user=1 pinlen=8 rv=CKR_OK")) << text;
  EXPECT_TRUE(
      logHas("C_FindObjectsInit session=1 slot=0x7 template=CKA_CLASS:3,CKA_ID:445330 rv=CKR_OK"))
      << text;
  EXPECT_TRUE(logHas("C_SignInit session=1 slot=0x7 mechanism=0x1 key=2 rv=CKR_OK")) << text;
  EXPECT_TRUE(logHas("C_Sign session=1 slot=0x7 datalen=51 rv=CKR_BUFFER_TOO_SMALL")) << text;
  EXPECT_TRUE(logHas("C_Logout session=1 slot=0x7 rv=CKR_OK")) << text;
  EXPECT_TRUE(logHas("C_CloseSession session=1 slot=0x7 rv=CKR_OK")) << text;
  EXPECT_TRUE(logHas("C_Finalize rv=CKR_OK")) << text;
  EXPECT_EQ(text.find("12345678"), std::string::npos) << "the PIN never reaches the log";
}

TEST_F(FakeP11, PinTriesLockThePin) {
  script(ds0Token("slot.0.token.pin_tries = 2\n"));
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m()->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(login(s, "00000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(m()->C_GetTokenInfo(7, &ti), CKR_OK);
  EXPECT_EQ(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
            CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(login(s, "00000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(m()->C_GetTokenInfo(7, &ti), CKR_OK);
  EXPECT_NE(ti.flags & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(login(s, "12345678"), CKR_PIN_LOCKED);
  EXPECT_TRUE(logHas("C_Login session=1 slot=0x7 user=1 pinlen=8 rv=CKR_PIN_LOCKED")) << log();
  m()->C_Finalize(nullptr);

  script(ds0Token("slot.0.token.pin_locked = yes\n"));
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(m()->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(login(s, "12345678"), CKR_PIN_LOCKED);
}

TEST_F(FakeP11, ObjectsAttributesAndKeyPermissions) {
  script(ds0Token("slot.0.object.1.sign = no\n"));
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m()->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_TRUE(m().find(s, CKO_PRIVATE_KEY, "").empty()) << "private objects need a login";
  auto certs = m().find(s, CKO_CERTIFICATE, "DS0");
  ASSERT_EQ(certs.size(), 1u);

  // Length query, then the value.
  CK_ATTRIBUTE a[2] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
  ASSERT_EQ(m()->C_GetAttributeValue(s, certs[0], a, 2), CKR_OK);
  const std::string der = readFile(testPki().path("ds0.der"));
  ASSERT_EQ(a[0].ulValueLen, der.size());
  ASSERT_EQ(a[1].ulValueLen, 3u);
  std::vector<unsigned char> value(a[0].ulValueLen), id(3);
  a[0].pValue = value.data();
  a[1].pValue = id.data();
  ASSERT_EQ(m()->C_GetAttributeValue(s, certs[0], a, 2), CKR_OK);
  EXPECT_EQ(std::string(value.begin(), value.end()), der);
  EXPECT_EQ(std::string(id.begin(), id.end()), "DS0");

  // Too small: CK_UNAVAILABLE_INFORMATION, untouched buffer, the rest still served.
  unsigned char small[2] = {0xAA, 0xAA};
  CK_ATTRIBUTE b[2] = {{CKA_ID, small, 2}, {CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(m()->C_GetAttributeValue(s, certs[0], b, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(b[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(small[1], 0xAA);
  EXPECT_EQ(b[1].ulValueLen, 3u);

  ASSERT_EQ(login(s, "12345678"), CKR_OK);
  auto keys = m().find(s, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(keys.size(), 1u);
  CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(m()->C_GetAttributeValue(s, keys[0], &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_BBOOL canSign = CK_TRUE;
  CK_ATTRIBUTE signAttr{CKA_SIGN, &canSign, sizeof canSign};
  ASSERT_EQ(m()->C_GetAttributeValue(s, keys[0], &signAttr, 1), CKR_OK);
  EXPECT_EQ(canSign, CK_FALSE);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(m()->C_SignInit(s, &mech, certs[0]), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(m()->C_SignInit(s, &sha, keys[0]), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(
      logHas("C_GetAttributeValue session=1 slot=0x7 object=1 types=CKA_VALUE,CKA_ID rv=CKR_OK"))
      << log();
}

TEST_F(FakeP11, AlwaysAuthenticateKeyNeedsContextLogin) {
  script(ds0Token("slot.0.object.1.always_authenticate = yes\n"));
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = openAndLogin(7);
  auto keys = m().find(s, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(keys.size(), 1u);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  auto tbs = fixtures_test::sha256DigestInfo("y");
  std::vector<unsigned char> sig(256);
  CK_ULONG len = sig.size();
  ASSERT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_OK);
  EXPECT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(m()->C_SignInit(s, &mech, keys[0]), CKR_OK);
  EXPECT_EQ(login(s, "00000000", CKU_CONTEXT_SPECIFIC), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(s, "12345678", CKU_CONTEXT_SPECIFIC), CKR_OK);
  len = sig.size();
  EXPECT_EQ(m()->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &len), CKR_OK);
}

TEST_F(FakeP11, DecryptsWithRsaPkcs) {
  script(ds0Token());
  ASSERT_EQ(m()->C_Initialize(nullptr), CKR_OK);
  // Encrypt a short secret for DS0's public key.
  FILE* f = std::fopen(testPki().path("ds0.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get_pubkey(cert);
  X509_free(cert);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  const std::string secret = "session key 0123456789";
  std::vector<unsigned char> enc(256);
  size_t encLen = enc.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, enc.data(), &encLen,
                             reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);

  CK_SESSION_HANDLE s = openAndLogin(7);
  auto keys = m().find(s, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(keys.size(), 1u);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m()->C_DecryptInit(s, &mech, keys[0]), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(m()->C_Decrypt(s, enc.data(), encLen, nullptr, &len), CKR_OK);
  EXPECT_GE(len, secret.size());
  std::vector<unsigned char> out(64, 0xAA);
  len = 4;
  ASSERT_EQ(m()->C_Decrypt(s, enc.data(), encLen, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, secret.size());
  EXPECT_EQ(out[0], 0xAA);
  len = out.size();
  ASSERT_EQ(m()->C_Decrypt(s, enc.data(), encLen, out.data(), &len), CKR_OK);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(len)), secret);

  // Damaged ciphertext: an error, never a "plaintext".
  enc[10] ^= 0x55;
  ASSERT_EQ(m()->C_DecryptInit(s, &mech, keys[0]), CKR_OK);
  len = out.size();
  EXPECT_EQ(m()->C_Decrypt(s, enc.data(), encLen, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(FakeP11, ScriptErrorsFailInitialize) {
  const std::string cases[] = {
      "slot.0.colour = red\n",
      "slot.0.description = " + std::string(65, 'x') + "\n",
      "slot.0.id = -1\n",
      "slot.0.id = 3\nslot.1.id = 3\n",
      "fail.C_Nothing = CKR_OK\n",
      "fail.C_Login = CKR_NOPE\n",
      "fail.C_Login@0 = CKR_PIN_LOCKED\n",
      "slot.0.object.0.class = privkey\n",
      "slot.0.object.0.class = cert\nslot.0.object.0.file = missing.der\n",
      "slot.0.object.0.class = key\nslot.0.object.0.file = x\n",
      "slot.0.object.0.id = 4G\n",
      "just words\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    script(c);
    EXPECT_EQ(m()->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    CK_ULONG n = 0;
    EXPECT_EQ(m()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  EXPECT_NE(log().find("\nerror "), std::string::npos);
}

}  // namespace
