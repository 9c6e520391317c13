// The crypto device over the built-in provider's disk tokens: the token of
// slot 1 initialised and its PIN changed through CryptoDevice, as the
// application's card panels do, and judged through the provider's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "testsupport.h"

namespace {

namespace ot = orvo::testing;

// PKCS11SLOT names a private folder before the provider is made.
struct DiskSlots : ::testing::Environment {
  static std::string& prefix() {
    static std::string p;
    return p;
  }
  void SetUp() override {
    prefix() = ot::makePrivateTempDir("device-disk") + "/tok";
    setenv("PKCS11SLOT", prefix().c_str(), 1);
  }
};
::testing::Environment* const kSlots = ::testing::AddGlobalTestEnvironment(new DiskSlots);

std::string tokenFile(int slot) { return DiskSlots::prefix() + "0" + std::to_string(slot); }

CK_FLAGS tokenFlags(CryptoDevice& d, int slot) {
  std::unique_ptr<CK_TOKEN_INFO> info(d.getTokenInfo(slot));
  return info ? info->flags : 0;
}

TEST(DiskDevice, InitTokenAndChangePinOnSlotOne) {
  installSoftToken();
  PKCS11Module module;
  ASSERT_EQ(module.C_Initialize(), CKR_OK);
  CryptoDevice d(&module);
  ASSERT_EQ(d.getSlotCount(), 5u);
  // A label longer than the field is refused before the token is touched.
  EXPECT_EQ(d.initToken(1, std::string(33, 'x').c_str(), "87654321", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
  struct stat st {};
  EXPECT_NE(stat(tokenFile(1).c_str(), &st), 0);

  ASSERT_EQ(d.initToken(1, "Firma su disco", "87654321", 8), 255) << std::hex << d.getLastError();
  ASSERT_EQ(stat(tokenFile(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<CK_TOKEN_INFO> info(d.getTokenInfo(1));
  ASSERT_TRUE(info);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->label), 32),
            "Firma su disco" + std::string(18, ' '));
  EXPECT_EQ(info->flags,
            CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
  // The user PIN starts as the security officer's.
  ASSERT_EQ(d.openSession(1, "87654321", 8), 255) << std::hex << d.getLastError();
  EXPECT_EQ(d.isLoggedIn(), 255);

  // The PIN changes while the device's own session is open, and the next
  // session logs in with the new one only.
  ASSERT_EQ(d.changePin(1, "87654321", 8, "2468024", 7), 255) << std::hex << d.getLastError();
  EXPECT_EQ(d.closeSession(), 255);
  EXPECT_EQ(d.openSession(1, "87654321", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_PIN_INCORRECT);
  EXPECT_EQ(tokenFlags(d, 1) & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(d.openSession(1, "2468024", 7), 255) << std::hex << d.getLastError();
  EXPECT_EQ(d.closeSession(), 255);

  // A wrong old PIN and a new PIN outside 5 to 8 bytes change nothing.
  EXPECT_EQ(d.changePin(1, "1111111", 7, "7777777", 7), 0);
  EXPECT_EQ(d.getLastError(), CKR_PIN_INCORRECT);
  EXPECT_EQ(d.changePin(1, "2468024", 7, "123", 3), 0);
  EXPECT_EQ(d.getLastError(), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(d.openSession(1, "2468024", 7), 255) << std::hex << d.getLastError();
  EXPECT_EQ(d.closeSession(), 255);

  // Initialising again needs the security officer's PIN.
  EXPECT_EQ(d.initToken(1, "Altro", "11111111", 8), 0);
  EXPECT_EQ(d.getLastError(), CKR_PIN_INCORRECT);
  ASSERT_EQ(d.initToken(1, "Altro", "87654321", 8), 255) << std::hex << d.getLastError();
  info.reset(d.getTokenInfo(1));
  ASSERT_TRUE(info);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->label), 5), "Altro");
  // The other disk slots are untouched.
  EXPECT_NE(stat(tokenFile(2).c_str(), &st), 0);
}

}  // namespace
