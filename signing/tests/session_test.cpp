#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake_module.h"
#include "testsupport.h"
#include "vtCrypto.h"

namespace {

class Session : public ::testing::Test {
 protected:
  void TearDown() override { vtFinalize(); }
};

TEST_F(Session, NoPresentTokenAnywhere) {
  for (const char* script : {"slot.0.token = no\nslot.1.token = no\n", ""}) {
    FakeModule fake(script);
    EXPECT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 1);
    EXPECT_EQ(vtGetLastError(), 0x90000044);
    vtFinalize();
    // C_Initialize succeeded, so the module is finalised even without a session.
    EXPECT_TRUE(fake.called("C_Finalize"));
    EXPECT_FALSE(fake.called("C_CloseSession"));
  }
}

TEST_F(Session, ChoosesTheFirstPresentSlotInListOrder) {
  FakeModule fake(
      "slot.0.id = 5\nslot.0.token = no\n"
      "slot.1.id = 6\nslot.1.token = no\n"
      "slot.2.id = 0x80000001\nslot.2.description = Lettore\n");
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0) << vtErrorText();
  // The id above 0x7FFFFFFF is kept whole.
  EXPECT_TRUE(fake.hasLine({"C_OpenSession ", "slot=0x80000001 ", "flags=0x6 "})) << fake.log();
  EXPECT_EQ(IsTokenPresent(0x80000001), 1);
  EXPECT_EQ(IsTokenPresent(5), 0);
}

TEST_F(Session, ReaderFilterMatchesTrimmedDescriptions) {
  struct Case {
    const char* script;
    const char* filter;
    int result;
    const char* opened;
  };
  const Case cases[] = {
      // A blank description trims to the empty text, found in every filter.
      {"slot.0.id = 1\nslot.0.description = \"\"\nslot.1.id = 2\n", "Anything", 0, "slot=0x1 "},
      // The filter holds the reader name followed by more text.
      {"slot.0.id = 1\nslot.0.description = Altro\nslot.1.id = 2\nslot.1.description = "
       "\"Virtual PCD 00 00\"\n",
       "Virtual PCD 00 00 (extra)", 0, "slot=0x2 "},
      // No description occurs in the filter.
      {"slot.0.id = 1\nslot.0.description = Altro\n", "Virtual PCD", 1, nullptr},
  };
  for (const auto& c : cases) {
    FakeModule fake(c.script);
    EXPECT_EQ(vtInitialize(c.filter, fake.path().c_str(), 1), c.result) << c.script;
    if (c.opened) {
      EXPECT_TRUE(fake.hasLine({"C_OpenSession ", c.opened, "flags=0x4 "})) << fake.log();
    } else {
      EXPECT_EQ(vtGetLastError(), 0x90000044);
    }
    vtFinalize();
  }
}

TEST_F(Session, FailingSlotListEndsWithoutSlot) {
  FakeModule fake("slot.0.id = 1\nfail.C_GetSlotList = CKR_GENERAL_ERROR\n");
  EXPECT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 1);
  EXPECT_EQ(vtGetLastError(), 0x90000044);
}

TEST_F(Session, SecondInitializeIsRefusedAndKeepsTheSession) {
  FakeModule fake("slot.0.id = 1\n");
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  EXPECT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 1);
  EXPECT_EQ(vtGetLastError(), 0x90000066);
  EXPECT_EQ(vtLogin("12345678"), 0);
}

TEST_F(Session, MissingModuleGivesTheLoaderError) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(vtInitialize(nullptr, "/nonexistent/libnothing.so", 0), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(vtGetLastError(), 0x90000064);
  EXPECT_STREQ(vtErrorText(), "Errore nella funzione 'dlopen'");
  EXPECT_NE(out.find("vtInitialize: dlopen, error: /nonexistent/libnothing.so"), std::string::npos);
}

TEST_F(Session, LoginOutcomes) {
  FakeModule fake("slot.0.id = 1\nslot.0.token.pin = 11112222\n");
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  EXPECT_EQ(vtLogin("00000000"), 0xA0);
  EXPECT_EQ(vtGetLastError(), 0xA0);
  EXPECT_STREQ(vtErrorText(), "PIN errato");
  // Not logged in: signing is refused before the module is asked.
  unsigned char hash[32] = {};
  std::string sig;
  EXPECT_EQ(vtSignHash("DS0", hash, 32, sig, "SHA256"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000034);
  EXPECT_FALSE(fake.called("C_FindObjectsInit"));

  EXPECT_EQ(vtLogin("11112222"), 0);
  EXPECT_TRUE(fake.hasLine({"C_Login ", "user=1 ", "pinlen=8 ", "rv=CKR_OK"})) << fake.log();
  EXPECT_EQ(vtLogout(), 0);
  EXPECT_EQ(vtGetLastError(), 0);
  // A failed logout is a failure with the module's reason.
  EXPECT_EQ(vtLogout(), 1);
  EXPECT_EQ(vtGetLastError(), CKR_USER_NOT_LOGGED_IN);
}

// A login makes the process non-dumpable: no core file, its memory closed
// to the user's other processes (in a child made dumpable first).
TEST_F(Session, ALoginLeavesTheProcessUndumpable) {
  FakeModule fake("slot.0.id = 1\nslot.0.token.pin = 11112222\n");
  const pid_t child = fork();
  if (child == 0) {
    const bool dumpable = prctl(PR_SET_DUMPABLE, 1) == 0 && prctl(PR_GET_DUMPABLE) == 1;
    const bool in = dumpable && vtInitialize(nullptr, fake.path().c_str(), 0) == 0 &&
                    vtLogin("11112222") == 0;
    _exit(in && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Session, LockedPinAndPinChanges) {
  FakeModule fake("slot.0.id = 1\nslot.0.token.pin_locked = yes\n");
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  EXPECT_EQ(vtLogin("12345678"), 0xA4);
  EXPECT_STREQ(vtErrorText(), "PIN bloccato");

  // Unlock: security officer with the PUK, then a new PIN. The buffers are
  // not NUL-terminated; the text length counts for the PIN.
  const unsigned char puk[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
  EXPECT_EQ(vtLoginSO(puk, sizeof puk), 0);
  const unsigned char pin[] = {'2', '2', '2', '2', '3', '3', '3', '3', 0, 'x'};
  EXPECT_EQ(vtInitPin(pin, sizeof pin), 0);
  EXPECT_TRUE(fake.hasLine({"C_InitPIN ", "pinlen=8 ", "rv=CKR_OK"})) << fake.log();
  EXPECT_EQ(vtLogout(), 0);
  EXPECT_EQ(vtLogin("22223333"), 0);
  EXPECT_EQ(vtChangePIN("22223333", "44445555"), 0);
  EXPECT_EQ(vtLogout(), 0);
  EXPECT_EQ(vtLogin("44445555"), 0);
}

TEST_F(Session, NothingCallsIntoAnUnloadedModule) {
  FakeModule fake("slot.0.id = 1\n");
  ASSERT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 0);
  ASSERT_EQ(vtLogin("12345678"), 0);
  EXPECT_EQ(vtFinalize(), 0);
  // Logged-in session closed properly.
  EXPECT_TRUE(fake.called("C_Logout"));
  EXPECT_TRUE(fake.called("C_CloseSession"));
  EXPECT_TRUE(fake.called("C_Finalize"));
  EXPECT_EQ(vtLogout(), 255);
  EXPECT_EQ(vtGetLastError(), 0x90000036);
  EXPECT_EQ(vtChangePIN("1", "2"), 1);
  EXPECT_EQ(vtLogin("12345678"), -1);
  EXPECT_EQ(vtGetLastError(), 0x90000036);
  EXPECT_EQ(IsTokenPresent(1), 0);
}

TEST_F(Session, UnloadAfterAFailedStartStillFinalises) {
  FakeModule fake("slot.0.id = 1\nfail.C_OpenSession = CKR_SESSION_COUNT\n");
  EXPECT_EQ(vtInitialize(nullptr, fake.path().c_str(), 0), 1);
  EXPECT_EQ(vtGetLastError(), CKR_SESSION_COUNT);
  EXPECT_EQ(vtUnload(), 0);
  EXPECT_TRUE(fake.called("C_Finalize"));
  // A new start works after that.
  FakeModule again("slot.0.id = 1\n");
  EXPECT_EQ(vtInitialize(nullptr, again.path().c_str(), 0), 0);
}

}  // namespace
