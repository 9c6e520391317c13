// Behaviour that follows the module's configuration file. Each test process
// names a file of its own in a private folder, read in place of the one
// beside the module.
#include "CKProfile.h"
#include "FakePcsc.h"
#include "ModulePath.h"
#include "PKCS11Object.h"
#include "TokenMultiplexer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

// Checks that settings in the configuration file change how the module acts, by rewriting the file
// and repeating the same calls. The Conf fixture points the module at a private file and starts it
// over a simulated reader with one card, so sessions go to slot 1. The first two tests go through
// the exported functions. The last one builds a combined token directly from two doubles and
// follows where each new certificate goes as the personalization counter moves through the
// configured sequence.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

using namespace fetest;

namespace {

class Conf : public ::testing::Test {
 protected:
  std::string path = orvo::testing::makePrivateTempDir("p11fe-conf") + "/module.conf";
  FakePcsc pcsc;
  RegisterDoubles doubles;
  CK_FUNCTION_LIST_PTR f = nullptr;

  void SetUp() override {
    // Set before C_Initialize, so the module does not see a configuration file of the machine at
    // any point of the test.
    CCKProfile::SetPathForTests(path.c_str());
    C_GetFunctionList(&f);
    pcsc.Add("Virtual PCD 00 00");
    pcsc.Insert(0, FakeCardImage::Maker(0xE1));
    oqp11::SetModuleTransport(&pcsc);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    // The module is shut down while its transport is still alive; the transport belongs to the
    // fixture and goes after this.
    f->C_Finalize(nullptr);
    oqp11::SetModuleTransport(nullptr);
    std::remove(path.c_str());
    CCKProfile::SetPathForTests(nullptr);
  }
  // Replaces the whole file. The stream is a temporary, so it is closed and its text is on disk
  // before the next call into the module.
  void Write(const std::string& text) { std::ofstream(path) << text; }
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    return s;
  }
};

// With two sessions open, closing the first must leave the cache alone. Closing the second clears
// it only if the setting is present and false; a missing file, a missing entry and true all keep
// it.
TEST_F(Conf, CacheClearedOnLastSessionCloseOnlyWhenAsked) {
  struct Case {
    const char* conf;
    bool cleared;
  } cases[] = {
      {nullptr, false},
      {"[Global]\nOther = 1\n", false},
      {"[Global]\nNoCacheClearOnLastSessionClose = true\n", false},
      {"[Global]\nNoCacheClearOnLastSessionClose = false\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : "no file");
    std::remove(path.c_str());
    if (c.conf) Write(c.conf);
    CK_SESSION_HANDLE a = Open(), b = Open();
    FfsDouble* t = doubles.lastAlone;
    // Reset by hand, as the double does not clear its flag and the same token can serve several
    // cases.
    t->cacheCleared = false;
    f->C_CloseSession(a);
    EXPECT_FALSE(t->cacheCleared);
    f->C_CloseSession(b);
    EXPECT_EQ(t->cacheCleared, c.cleared);
  }
}

TEST_F(Conf, AlreadyLoggedInErrorCanBeSilenced) {
  CK_SESSION_HANDLE s = Open();
  Bytes pin = S("12345678");
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin.data(), pin.size()), CKR_OK);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin.data(), pin.size()), CKR_USER_ALREADY_LOGGED_IN);
  // The file is written after C_Initialize and still takes effect, so the setting is looked up at
  // login time. Section and entry names match in any letter case.
  Write("[global]\ndisablealreadyloggedinerror = true\n");
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin.data(), pin.size()), CKR_OK);
  // The value, unlike the names, is compared exactly: TRUE does not count as true, and the error
  // returns.
  Write("[Global]\nDisableAlreadyLoggedInError = TRUE\n");
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin.data(), pin.size()), CKR_USER_ALREADY_LOGGED_IN);
}

// The token owns both doubles; the plain pointers give access to them for as long as it lives.
struct Combined {
  FfsDouble* ffs;
  CnsDouble* cns;
  std::unique_ptr<CCns_Ffs_Token_tc> token;
  Combined() {
    auto fs = std::make_unique<FfsDouble>("R");
    auto c = std::make_unique<CnsDouble>("R");
    ffs = fs.get(), cns = c.get();
    // With the CNS application present and the signature application inside it, the CNS double is
    // a valid target for both markers.
    cns->SetCNSAppPresent(1);
    cns->SetDSApp(DSApp_InCNS);
    token = std::make_unique<CCns_Ffs_Token_tc>("R", std::move(fs), std::move(c));
  }
  CK_RV Cert(CK_OBJECT_HANDLE* h) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    return token->CreateObject(t, 1, h);
  }
};

// The counter is the index of the next letter. D and A create in the CNS double with marker DS or
// CNS, F creates in the file system double, and R restarts at index 0.
TEST_F(Conf, CreationSequence) {
  Write("[Global]\nCreationSequence = A,D,F\n");
  EXPECT_EQ(Combined().token->Sequence(), "ADF");
  Write("[Global]\nCreationSequence = xyz\n");
  EXPECT_FALSE(Combined().token->HasSequence());

  Write("[Global]\nCreationSequence = DDR\n");
  Combined m;
  // Index 1 of DDR is the second D: a DS object is made and the counter becomes 2, which is the R.
  m.cns->counter = 1;
  CK_OBJECT_HANDLE h;
  ASSERT_EQ(m.Cert(&h), CKR_OK);
  EXPECT_EQ(m.cns->log.created, (std::vector<std::string>{"DS"}));
  EXPECT_EQ(m.cns->counter, 2);
  ASSERT_EQ(m.Cert(&h), CKR_OK);  // R: back to the first D
  EXPECT_EQ(m.cns->log.created.size(), 2u);
  EXPECT_EQ(m.cns->counter, 1);
  m.cns->counter = 3;  // the sequence length: profile rules
  ASSERT_EQ(m.Cert(&h), CKR_OK);
  EXPECT_EQ(m.ffs->log.created.size(), 1u);
  EXPECT_EQ(m.cns->counter, 3);

  // A failed counter write is reported, and the object it would have
  // counted is not left on the card: a retry makes one object, not two.
  m.cns->counter = 0;
  m.cns->counterWrite = 0x6581;
  const std::size_t before = m.cns->objects.size();
  EXPECT_EQ(m.Cert(&h), CKR_DEVICE_ERROR);
  EXPECT_EQ(m.cns->objects.size(), before);
  m.cns->counterWrite = 0;
  ASSERT_EQ(m.Cert(&h), CKR_OK);
  EXPECT_EQ(m.cns->objects.size(), before + 1);
  EXPECT_EQ(m.cns->counter, 1);

  // A sequence that starts with R ends in the profile rules.
  Write("[Global]\nCreationSequence = RA\n");
  Combined r;
  // R at index 0 leads back to itself, so no letter can be chosen and the object goes to the file
  // system double.
  r.cns->counter = 0;
  ASSERT_EQ(r.Cert(&h), CKR_OK);
  EXPECT_EQ(r.ffs->log.created.size(), 1u);

  Write("[Global]\nCreationSequence = AF\n");
  Combined a;
  ASSERT_EQ(a.Cert(&h), CKR_OK);
  EXPECT_EQ(a.cns->log.created, (std::vector<std::string>{"CNS"}));
  ASSERT_EQ(a.Cert(&h), CKR_OK);
  EXPECT_EQ(a.ffs->log.created.size(), 1u);
  // The counter lives in the CNS double and advances for the F step too: 0 to 1 for A, 1 to 2 for
  // F.
  EXPECT_EQ(a.cns->counter, 2);
}

}  // namespace
