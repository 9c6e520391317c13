// The front end over pcscd + vpcd + the card simulator: card typing with
// the simulator's profiles, card removal and insertion, slot events, and
// the built module loaded by our own signing layer.
#include "FrontendDoubles.h"
#include "PKCS11Object.h"
#include "TokenMultiplexer.h"
#include "cardsim_control.h"
#include "vtCrypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

using namespace fetest;

namespace {

const char* const kReader = "Virtual PCD 00 00";

class Card : public ::testing::Test {
 protected:
  CK_FUNCTION_LIST_PTR f = nullptr;
  void SetUp() override { C_GetFunctionList(&f); }
  void TearDown() override { f->C_Finalize(nullptr); }

  // The slot of the simulator's reader.
  CK_SLOT_ID SimSlot() {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, ids.data(), &n), CKR_OK);
    for (CK_SLOT_ID id : ids) {
      CK_SLOT_INFO si;
      if (f->C_GetSlotInfo(id, &si) == CKR_OK &&
          std::string(reinterpret_cast<char*>(si.slotDescription), std::strlen(kReader)) == kReader)
        return id;
    }
    ADD_FAILURE() << "no slot for " << kReader;
    return 0;
  }
  CK_FLAGS SlotFlags(CK_SLOT_ID id) {
    CK_SLOT_INFO si{};
    EXPECT_EQ(f->C_GetSlotInfo(id, &si), CKR_OK);
    return si.flags;
  }
};

TEST_F(Card, TypingFollowsTheProfiles) {
  struct Case {
    const char* profile;
    const char* kind;  // "alone" or "combined"
    bool ffsMember, cnsMember;
    eDSAppType ds;
  } cases[] = {
      {"frontend-combined", "combined", true, true, DSApp_None},
      {"frontend-fs2fff", "alone", true, false, DSApp_None},
      {"frontend-cns", "combined", false, true, DSApp_InCNS},
      {"basic", "alone", true, false, DSApp_None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    cardsim::Env env(c.profile);
    RegisterDoubles doubles;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = SimSlot();
    EXPECT_TRUE(SlotFlags(slot) & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
    std::shared_ptr<CToken> t = g_pPk11->SlotMgr().Slot(slot)->CurrentToken();
    auto* combined = dynamic_cast<CCns_Ffs_Token_tc*>(t.get());
    EXPECT_EQ(combined != nullptr, std::string(c.kind) == "combined");
    if (combined) {
      EXPECT_EQ(combined->First() != nullptr, c.ffsMember);
      EXPECT_EQ(combined->Second() != nullptr, c.cnsMember);
      if (combined->Second()) {
        EXPECT_EQ(combined->Second()->GetDSApp(), c.ds);
      }
    }
    // The typing commands the card saw, in order.
    std::vector<std::string> sent = env.control().commandsSent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], "00A404000CA00000009501004D00000001");  // the application SELECT
    f->C_Finalize(nullptr);
  }
}

TEST_F(Card, RemovalInsertionAndSlotEvents) {
  cardsim::Env env("basic");
  cardsim::Control control = env.control();
  RegisterDoubles doubles;
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID slot = SimSlot();
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_SLOT_ID event = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

  control.removeCard();
  ASSERT_EQ(f->C_WaitForSlotEvent(0, &event, nullptr), CKR_OK);  // blocking
  EXPECT_EQ(event, slot);
  EXPECT_FALSE(SlotFlags(slot) & CKF_TOKEN_PRESENT);
  control.resetLog();
  CK_SESSION_INFO si;
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &sha1), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_PRESENT);

  control.insertCard();
  // Non-blocking polls see the insertion.
  CK_RV rv = CKR_NO_EVENT;
  for (int i = 0; i < 400 && rv == CKR_NO_EVENT; ++i) {
    rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
    if (rv == CKR_NO_EVENT) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(event, slot);
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
  EXPECT_TRUE(control.commandsSent().empty());      // the old session never reached the card
  ASSERT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);  // a new token
  EXPECT_EQ(doubles.made, 2);
  EXPECT_EQ(f->C_CloseSession(s), CKR_DEVICE_REMOVED);
  CK_SESSION_HANDLE fresh = 0;
  ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
  EXPECT_EQ(f->C_GetSessionInfo(fresh, &si), CKR_OK);
}

// The basic card is no token of the module: a card is in the reader and
// answers, so the signing layer gets "token not recognized" cleanly.
TEST_F(Card, SigningLayerOverTheBuiltModule) {
  cardsim::Env env("basic");
  EXPECT_EQ(vtInitialize(nullptr, OQPKCS11_PATH, 0), 1);
  EXPECT_EQ(vtGetLastError(), static_cast<int64_t>(CKR_TOKEN_NOT_RECOGNIZED));
  vtUnload();
}

// A card in the reader that answers wrongly while it is typed is a token
// not recognised, not a missing one; taken out, it is not present.
TEST_F(Card, ACardAnsweringWronglyIsNotRecognisedNotAbsent) {
  cardsim::Env env("frontend-cns");
  cardsim::Control control = env.control();
  RegisterDoubles doubles;
  control.storm6F00(100000);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID slot = SimSlot();
  EXPECT_TRUE(SlotFlags(slot) & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_RECOGNIZED);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_TOKEN_NOT_RECOGNIZED);
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetMechanismList(slot, nullptr, &n), CKR_TOKEN_NOT_RECOGNIZED);
  control.clearFaults();
  control.removeCard();
  ASSERT_TRUE(env.waitCard(false));
  EXPECT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
