// The SoftHSM2 test tokens hold the PKI keys and certificates.
#include "p11module.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

using namespace orvo::testing;
using fixtures_test::P11Module;

std::string pkcs11Tool(const std::string& args) {
  const SoftHsm& h = testSoftHsm();
  return "SOFTHSM2_CONF=" + shellQuote(h.conf) + " pkcs11-tool --module " + shellQuote(h.module) +
         " " + args;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(SoftHsm, FolderIsPrivateAndConfIsSet) {
  const SoftHsm& h = testSoftHsm();
  struct stat st {};
  ASSERT_EQ(stat(h.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_NE(std::getenv("SOFTHSM2_CONF"), nullptr);
  EXPECT_EQ(std::string(std::getenv("SOFTHSM2_CONF")), h.conf);
  EXPECT_EQ(h.userPin, "12345678");
  EXPECT_EQ(h.soPin, "87654321");
  const std::string script = sourceDir() + "/testing/softhsm/make-token.sh";
  EXPECT_EQ(run(shellQuote(script) + " 2>/dev/null"), 2) << "usage error";
}

TEST(SoftHsm, BothTokensAreListed) {
  std::string out;
  ASSERT_EQ(run(pkcs11Tool("--list-token-slots"), &out), 0) << out;
  EXPECT_NE(out.find("Orvo Test"), std::string::npos) << out;
  EXPECT_NE(out.find("Orvo Second"), std::string::npos) << out;
}

TEST(SoftHsm, FirstTokenHoldsEveryKeyWithItsCertificate) {
  std::string keys, certs;
  ASSERT_EQ(
      run(pkcs11Tool(
              "--token-label 'Orvo Test' --login --pin 12345678 --list-objects --type privkey"),
          &keys),
      0);
  ASSERT_EQ(run(pkcs11Tool("--token-label 'Orvo Test' --list-objects --type cert"), &certs), 0);
  EXPECT_GT(countOf(keys, "Private Key Object"), 8u) << keys;
  EXPECT_EQ(countOf(certs, "Certificate Object"), 9u) << certs;
  struct Item {
    const char* label;
    const char* hexId;
  };
  const Item items[] = {{"DS0", "445330"}, {"CNS0", "434e5330"},    {"ENC", "454e43"},
                        {"EXP", "455850"}, {"FAR", "464152"},       {"S16", "533136"},
                        {"NKU", "4e4b55"}, {"R1024", "5231303234"}, {"R3072", "5233303732"}};
  for (const auto& it : items) {
    SCOPED_TRACE(it.label);
    const std::string block =
        std::string("label:      ") + it.label + "\n  ID:         " + it.hexId;
    EXPECT_NE(keys.find(block), std::string::npos);
    EXPECT_NE(certs.find(std::string("label:      ") + it.label + "\n"), std::string::npos);
    EXPECT_NE(certs.find(std::string("ID:         ") + it.hexId + "\n"), std::string::npos);
  }
  std::string second;
  ASSERT_EQ(
      run(pkcs11Tool("--token-label 'Orvo Second' --login --pin 12345678 --list-objects"), &second),
      0);
  EXPECT_EQ(countOf(second, "Private Key Object"), 1u) << second;
  EXPECT_EQ(countOf(second, "Certificate Object"), 1u) << second;
  EXPECT_NE(second.find("label:      DS1\n  ID:         445331"), std::string::npos) << second;
}

// Loads SoftHSM2 into this (sanitized) process, signs with DS0 found by CKA_ID
// and checks the signature with the PKI certificate.
TEST(SoftHsm, SignsWithDs0ThroughTheModule) {
  const SoftHsm& h = testSoftHsm();
  P11Module m(h.module);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  bool found = false;
  for (CK_SLOT_ID id : m.slots(true)) {
    CK_TOKEN_INFO ti;
    ASSERT_EQ(m->C_GetTokenInfo(id, &ti), CKR_OK);
    if (std::string(reinterpret_cast<char*>(ti.label), 9) == "Orvo Test" && ti.label[9] == ' ') {
      slot = id;
      found = true;
    }
  }
  ASSERT_TRUE(found);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  std::string pin = h.userPin;
  ASSERT_EQ(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
            CKR_OK);
  auto keys = m.find(s, CKO_PRIVATE_KEY, "DS0");
  ASSERT_EQ(keys.size(), 1u);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  auto tbs = fixtures_test::sha256DigestInfo("hello");
  ASSERT_EQ(m->C_SignInit(s, &mech, keys[0]), CKR_OK);
  std::vector<unsigned char> sig(256);
  CK_ULONG sigLen = sig.size();
  ASSERT_EQ(m->C_Sign(s, tbs.data(), tbs.size(), sig.data(), &sigLen), CKR_OK);
  sig.resize(sigLen);
  EXPECT_TRUE(fixtures_test::verifyWithCert(testPki().path("ds0.pem"), tbs, sig));
  EXPECT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
