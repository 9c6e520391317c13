// The exported PKCS#11 functions over an in-process PC/SC service, with
// doubles standing in for the card tokens.
#include "FakePcsc.h"
#include "PKCS11Object.h"
#include "Reader.h"
#include "TokenMultiplexer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Drives the module through its exported function table and checks return codes, handles and what
// reaches the token. The Module fixture supplies two simulated readers, which become slots 1 and
// 2, and registers the doubles; a test usually puts a card in slot 2, calls Start and opens a
// session, and only then does lastAlone point at a token. The tests run from initialisation,
// forking and shutdown through card typing, sessions, objects, signing and digests to card removal
// and calls from many threads. Several of them depend on timing between threads, so their sleeps
// and join order matter.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

using namespace fetest;

namespace {

CK_FUNCTION_LIST_PTR Fn() {
  CK_FUNCTION_LIST_PTR f = nullptr;
  C_GetFunctionList(&f);
  return f;
}

class Module : public ::testing::Test {
 protected:
  // Declared before the doubles and used by the module until TearDown has finalised it, so it
  // outlives each use.
  FakePcsc pcsc;
  std::unique_ptr<RegisterDoubles> doubles = std::make_unique<RegisterDoubles>();
  CK_FUNCTION_LIST_PTR f = Fn();

  void SetUp() override {
    // Slot ids are the reader index plus one: reader 0 is slot 1 and reader 1 is slot 2.
    pcsc.Add("ACME Reader 01");
    pcsc.Add("Virtual PCD 00 01");
    oqp11::SetModuleTransport(&pcsc);
  }
  void TearDown() override {
    // The result is ignored because some tests have already finalised, or did not initialise at
    // all.
    f->C_Finalize(nullptr);
    oqp11::SetModuleTransport(nullptr);
  }
  void Start() { ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK); }
  // A token object the double holds: an RSA private key with a 128-byte modulus.
  CK_OBJECT_HANDLE AddKey(FfsDouble& t, bool priv = true) {
    // The handle returned is the double's own. Calls through the module need the handle that Find
    // returns. The 128-byte modulus fits the signature length the double produces.
    return t.Add({{CKA_CLASS, V<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY)},
                  {CKA_MODULUS, Bytes(128, 0xC1)},
                  {CKA_PRIVATE, Bytes{static_cast<unsigned char>(priv)}},
                  {CKA_ID, S("K")}});
  }
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 2,
                         CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  // Finds every object of the session with the template.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t = {},
                                     CK_ULONG step = 10) {
    // An empty template is passed as null, which matches all objects.
    EXPECT_EQ(f->C_FindObjectsInit(s, t.empty() ? nullptr : t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    for (;;) {
      CK_OBJECT_HANDLE h[64];
      CK_ULONG n = 0;
      // step must not exceed the 64 entries of the array.
      EXPECT_EQ(f->C_FindObjects(s, h, step, &n), CKR_OK);
      // Only an empty batch ends the search. A short one does not, since session objects and token
      // objects arrive in separate batches.
      if (!n) break;
      all.insert(all.end(), h, h + n);
    }
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return all;
  }
  // A card in slot 2 whose token holds one private key, and a session on it.
  struct Keyed {
    CK_SESSION_HANDLE session = 0;
    FfsDouble* token = nullptr;
    CK_OBJECT_HANDLE key = 0;
  } keyed;
  // The token exists only once a session has been opened, so the key is added after that. It is
  // private yet found without a login, because the double does not filter by login state. Callers
  // wrap this in ASSERT_NO_FATAL_FAILURE, as a failed assertion here returns only from the helper.
  void OpenWithOneKey() {
    pcsc.Insert(1, FakeCardImage::Maker(0xE1));
    Start();
    keyed.session = Open();
    keyed.token = doubles->lastAlone;
    AddKey(*keyed.token);
    auto keys = Find(keyed.session);
    ASSERT_EQ(keys.size(), 1u);
    keyed.key = keys[0];
  }
  void Login(CK_SESSION_HANDLE s, CK_USER_TYPE u = CKU_USER) {
    Bytes pin = S("12345678");
    ASSERT_EQ(f->C_Login(s, u, pin.data(), pin.size()), CKR_OK);
  }
};

TEST_F(Module, BeforeInitialisation) {
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, f);
  // The table states version 2.1 while C_GetInfo, once initialised, reports 2.30; the two are
  // checked separately.
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 1);
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE s;
  EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  // Unsupported functions say so even before initialisation.
  EXPECT_EQ(f->C_Verify(1, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f->C_CopyObject(1, 1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // The argument is checked before the state: null gives CKR_ARGUMENTS_BAD, a valid pointer
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  CK_INFO info;
  EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_MECHANISM_INFO mi;
  EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_RSA_PKCS, &mi), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Module, InitialiseAndFinalise) {
  CK_C_INITIALIZE_ARGS args{};
  // The unary plus turns the lambda into a plain function pointer, which the cast then needs.
  args.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(+[](void**) -> CK_RV { return CKR_OK; });
  args.DestroyMutex = args.LockMutex = args.UnlockMutex = +[](void*) -> CK_RV { return CKR_OK; };
  // Four callbacks without CKF_OS_LOCKING_OK mean that only the application's own locks may be
  // used, and the module does not accept that.
  EXPECT_EQ(f->C_Initialize(&args), CKR_CANT_LOCK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);  // after a failed initialisation
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(f->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_INFO info;
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 30);
  // PKCS#11 text fields are padded with blanks and have no terminating zero, hence the fixed
  // length of 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Vornic Microdevics              ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Tidewell Cryptoki               ");
  EXPECT_EQ(info.libraryVersion.major, 1);
  // A non-null reserved argument is refused without shutting anything down, so the next C_Finalize
  // still succeeds.
  EXPECT_EQ(f->C_Finalize(reinterpret_cast<void*>(1)), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_C_INITIALIZE_ARGS plain{};
  // A structure with no callbacks and no flags is accepted just like a null pointer.
  EXPECT_EQ(f->C_Initialize(&plain), CKR_OK);
}

// The reserved pointer must be null, and the four callbacks must be given together or not at all.
// Operating system locking is allowed in the callback cases, so that the incomplete set alone
// causes the refusal.
TEST_F(Module, InitialisationArgumentsOutsidePkcs11AreRefused) {
  auto create = +[](void**) -> CK_RV { return CKR_OK; };
  auto other = +[](void*) -> CK_RV { return CKR_OK; };
  struct Case {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
  };
  Case cases[] = {{"reserved", {}}, {"only create", {}}, {"three of four", {}}};
  // Any non-null address will do here.
  cases[0].args.pReserved = &cases[0];
  cases[1].args.CreateMutex = create;
  cases[1].args.flags = CKF_OS_LOCKING_OK;
  cases[2].args.CreateMutex = create;
  cases[2].args.DestroyMutex = other;
  cases[2].args.LockMutex = other;
  cases[2].args.flags = CKF_OS_LOCKING_OK;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->C_Initialize(&c.args), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    // A refused call must leave the module uninitialised, or the next case would fail with
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  CK_C_INITIALIZE_ARGS all{};
  all.CreateMutex = create;
  all.DestroyMutex = all.LockMutex = all.UnlockMutex = other;
  all.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(f->C_Initialize(&all), CKR_OK);
}

// A child of fork() shares nothing of the parent's module: not its PC/SC
// context, not a lock another thread held at the fork.
TEST_F(Module, AForkedChildStartsUninitialisedAndMayInitialiseItself) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  std::atomic<bool> stop{false};
  std::thread busy([&] {  // keeps taking the module lock while we fork
    while (!stop) {
      CK_ULONG n = 0;
      f->C_GetSlotList(CK_FALSE, nullptr, &n);
    }
  });
  // Gives the thread time to start, so that the fork is likely to fall while it is inside a call.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = ::fork();
  // Only the forking thread exists in the child. A lock that the other thread held would stay
  // locked there, and a module that waited for it would hang.
  if (child == 0) {
    CK_ULONG n = 0;
    // Each bit names one failed check, so an exit status of 12 means that both C_Initialize and
    // the slot list after it failed. The child leaves through _exit, which skips the exit handlers
    // and test reporting it inherited.
    int code = 0;
    if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
    if (f->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 2;
    if (f->C_Initialize(nullptr) != CKR_OK) code |= 4;
    if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n != 2) code |= 8;
    if (f->C_Finalize(nullptr) != CKR_OK) code |= 16;
    ::_exit(code);
  }
  // The thread is joined before the first assertion: a failed ASSERT returns at once, and
  // destroying a joinable std::thread ends the process.
  stop = true;
  busy.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK) << "the parent keeps its module";
}

// C_Finalize while other threads wait for slot events and make calls: the
// module object is freed only when none of them can still use it
// (AddressSanitizer reports any use after the free).
TEST_F(Module, FinaliseWhileOtherThreadsWaitAndCall) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  // Whether a call overlaps the shutdown is a matter of timing, so the whole cycle is repeated.
  for (int round = 0; round < 20; ++round) {
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        // One thread blocks in the wait, one polls and one lists slots. Their results are ignored,
        // since after C_Finalize an error is the expected answer.
        while (!stop) {
          CK_SLOT_ID slot = 0;
          CK_ULONG n = 0;
          if (t == 0)
            f->C_WaitForSlotEvent(0, &slot, nullptr);
          else if (t == 1)
            f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
          else
            f->C_GetSlotList(CK_TRUE, nullptr, &n);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called while the threads are still looping, and stop is set only afterwards. The blocking
    // wait has to be woken by this call, or the join below would not return.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    stop = true;
    for (auto& th : threads) th.join();
  }
}

TEST_F(Module, NoPcscServiceFailsInitialisation) {
  pcsc.failEstablish = true;
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
}

TEST_F(Module, SlotsFollowTheReadersAndCards) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  CK_SLOT_ID ids[4];
  // With room for one id and two slots, the call fails and sets the count to the 2 needed.
  n = 1;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  n = 4;
  // Asking for slots with a token leaves out the empty first reader.
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ids[0], 2u);
  CK_SLOT_INFO si;
  ASSERT_EQ(f->C_GetSlotInfo(1, &si), CKR_OK);
  // The manufacturer is the first word of the reader name, filled with blanks: 4 letters and 28
  // blanks make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.manufacturerID), 32),
            "ACME" + std::string(28, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 14), "ACME Reader 01");
  EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  ASSERT_EQ(f->C_GetSlotInfo(2, &si), CKR_OK);
  EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO ti;
  // Ids start at 1, so 0 is invalid and 3 is one past the last of the two readers.
  for (CK_SLOT_ID bad : {0ul, 3ul, 101ul}) {
    EXPECT_EQ(f->C_GetSlotInfo(bad, &si), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetTokenInfo(bad, &ti), CKR_SLOT_ID_INVALID);
    CK_ULONG m = 0;
    EXPECT_EQ(f->C_GetMechanismList(bad, nullptr, &m), CKR_SLOT_ID_INVALID);
  }
  EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
  CK_SESSION_HANDLE s;
  EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_SLOT_ID_INVALID);
  // PKCS#11 requires CKF_SERIAL_SESSION in each open call; without it the card in the slot does
  // not matter.
  EXPECT_EQ(f->C_OpenSession(2, 0, nullptr, nullptr, &s), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
}

TEST_F(Module, NoReaderAtAll) {
  pcsc.readers.clear();
  Start();
  for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
    // Starts at 9 so that the zero checked below must have been written by the call.
    CK_ULONG n = 9;
    ASSERT_EQ(f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
  }
}

// Card recognition and the token kinds it leads to.
TEST_F(Module, CardTyping) {
  struct Case {
    const char* what;
    std::function<FakeCardImage()> card;
    const char* expect;  // "none", "alone", "combined"
  } cases[] = {
      {"application SELECT answers 90 00", [] { return FakeCardImage::Maker(0xE1); }, "alone"},
      {"GET DATA K-essa 01 60",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         // Refusing the application SELECT makes recognition depend on the GET DATA answer. Only
         // the case ending in 01 60 within a ten-byte answer is accepted; 01 61 and an eight-byte
         // answer are not.
         c.selectAidOk = false;
         c.getData = B({'K', '-', 'e', 's', 's', 'a', 0x01, 0x60, 0x01, 0x00});
         return c;
       },
       "alone"},
      {"GET DATA K-essa 01 61",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         c.selectAidOk = false;
         c.getData = B({'K', '-', 'e', 's', 's', 'a', 0x01, 0x61, 0x01, 0x00});
         return c;
       },
       "none"},
      {"GET DATA answer of 8 bytes",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         c.selectAidOk = false;
         c.getData = B({'K', '-', 'e', 's', 's', 'a', 0x01, 0x60});
         return c;
       },
       "none"},
      {"unknown card",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         c.selectAidOk = false;
         return c;
       },
       "none"},
      {"EF EECF of two bytes",
       [] {
         auto c = FakeCardImage::Maker(0xE0);
         c.efs[0xEECF] = B({0, 0});
         return c;
       },
       "none"},
      {"EF EECF of three bytes",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         c.efs[0xEECF] = B({0, 0, 0xE1});
         return c;
       },
       "alone"},
      {"no EF EECF",
       [] {
         auto c = FakeCardImage::Maker(0xE1);
         c.efs.clear();
         return c;
       },
       "none"},
      {"combined, FS_2FFF and CNS",
       [] {
         auto c = FakeCardImage::Maker(0xE0);
         // Both applications are present, and the first byte of the file system's EF is 1. In the
         // next case it is 0 and there is no CNS, so neither member exists and no token results.
         c.dfs.insert({0x2FFF, 0x1100});
         c.efs[0x0000] = B({0x01, 0x00});
         return c;
       },
       "combined"},
      {"combined, FS_2FFF byte 0 is 0, no CNS",
       [] {
         auto c = FakeCardImage::Maker(0xE0);
         c.dfs.insert(0x2FFF);
         c.efs[0x0000] = B({0x00, 0x01});
         return c;
       },
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pcsc.Insert(1, c.card());
    Start();
    CK_TOKEN_INFO ti;
    // This call makes the module type the card, so it has to come before the current token is
    // read.
    CK_RV rv = f->C_GetTokenInfo(2, &ti);
    std::shared_ptr<CToken> t = g_pPk11->SlotMgr().Slot(2)->CurrentToken();
    if (std::string(c.expect) == "none") {
      EXPECT_EQ(rv, CKR_TOKEN_NOT_RECOGNIZED);  // a card is there, but no token
      CK_ULONG n = 4;
      CK_SLOT_ID ids[4];
      // Presence and recognition are separate: the slot counts as occupied although no token could
      // be made.
      ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
      EXPECT_EQ(n, 1u);  // the card is still shown in the slot
    } else {
      EXPECT_EQ(rv, CKR_OK);
      ASSERT_TRUE(t);
      const bool combined = dynamic_cast<CCns_Ffs_Token_tc*>(t.get()) != nullptr;
      EXPECT_EQ(combined, std::string(c.expect) == "combined");
    }
    // Finalising in each round makes the next card start with no remembered slot or token.
    f->C_Finalize(nullptr);
  }
}

TEST_F(Module, CombinedCardMembers) {
  auto card = FakeCardImage::Maker(0xE0);
  // 0x1100 makes the CNS application present, and 0x1400 with 0x8110 is then reported as the path
  // of the signature application inside it.
  card.dfs.insert({0x1100, 0x1400, 0x8110});
  pcsc.Insert(1, card);
  Start();
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
  // The plain pointer stays usable only because the slot goes on holding the token.
  auto* t = dynamic_cast<CCns_Ffs_Token_tc*>(g_pPk11->SlotMgr().Slot(2)->CurrentToken().get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->First(), nullptr);  // no FS_2FFF file system
  ASSERT_NE(t->Second(), nullptr);
  EXPECT_EQ(t->Second()->GetCNSAppPresent(), 1);
  EXPECT_EQ(t->Second()->GetDSApp(), DSApp_InCNS);
  EXPECT_EQ(t->Second()->DS_DfRoot(), (std::vector<unsigned short>{0x1400, 0x8110}));
}

// The number of commands in the transport log shows whether the card was contacted. A failed
// typing is remembered, so the second call sends nothing; removal and insertion discard that
// result and the card is tried again.
TEST_F(Module, UnrecognisedCardIsProbedOncePerInsertion) {
  auto unknown = FakeCardImage::Maker(0xE1);
  unknown.selectAidOk = false;
  pcsc.Insert(1, unknown);
  Start();
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_RECOGNIZED);
  const std::size_t sent = pcsc.log.size();
  EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(pcsc.log.size(), sent);
  pcsc.Remove(1);
  pcsc.Insert(1, unknown);
  EXPECT_EQ(f->C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_GT(pcsc.log.size(), sent);
}

TEST_F(Module, SessionsHandlesAndCounts) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE a = Open(), b = Open(2, CKF_SERIAL_SESSION);
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  CK_TOKEN_INFO ti;
  // The token's own figure is set to a wrong value to show that the module replaces it with its
  // count of open sessions, here 2.
  doubles->lastAlone->info.ulSessionCount = 77;
  ASSERT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
  EXPECT_EQ(ti.ulSessionCount, 2u);
  CK_SESSION_INFO si;
  ASSERT_EQ(f->C_GetSessionInfo(b, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(si.slotID, 2u);
  EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_GetSessionInfo(a, &si), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE c = Open();
  EXPECT_NE(c, a);  // never reused
  Bytes label(32, ' ');
  Bytes pin = S("87654321");
  // A card cannot be initialised while sessions are open on it. The same call on slot 1 gets as
  // far as finding no token there.
  EXPECT_EQ(f->C_InitToken(2, pin.data(), pin.size(), label.data()), CKR_SESSION_EXISTS);
  EXPECT_EQ(f->C_InitToken(1, pin.data(), pin.size(), label.data()), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f->C_CloseAllSessions(2), CKR_OK);
  // Closing all sessions of a valid slot succeeds even with no card and nothing to close.
  EXPECT_EQ(f->C_CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(f->C_GetSessionInfo(c, &si), CKR_SESSION_HANDLE_INVALID);
  // This global flag is reset by C_CloseSession even if the handle is unknown.
  CNS0_AlreadyPresent = true;
  EXPECT_EQ(f->C_CloseSession(12345), CKR_SESSION_HANDLE_INVALID);
  EXPECT_FALSE(CNS0_AlreadyPresent);
}

// Login belongs to the token, not to the session: b is in the user state after a logged in, and it
// stays so until the last session is closed.
TEST_F(Module, LoginEndsWithTheLastSession) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE a = Open(), b = Open();
  Login(a);
  CK_SESSION_INFO si;
  ASSERT_EQ(f->C_GetSessionInfo(b, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  Bytes pin = S("12345678");
  // The module itself must refuse this one, because the double would accept a second user type
  // that presents the right PIN.
  EXPECT_EQ(f->C_Login(b, CKU_SO, pin.data(), pin.size()), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(f->C_Login(b, CKU_USER, pin.data(), pin.size()), CKR_USER_ALREADY_LOGGED_IN);
  f->C_CloseSession(a);
  EXPECT_TRUE(doubles->lastAlone->isLoggedin(CKU_USER));
  f->C_CloseSession(b);
  EXPECT_FALSE(doubles->lastAlone->isLoggedin(CKU_USER));
  // The security officer too is logged out with the last session.
  CK_SESSION_HANDLE c = Open();
  Login(c, CKU_SO);
  ASSERT_EQ(f->C_GetSessionInfo(c, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_SO_FUNCTIONS);
  f->C_CloseSession(c);
  EXPECT_FALSE(doubles->lastAlone->isLoggedin(CKU_SO));
}

TEST_F(Module, SessionObjectsAndSearch) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  // Read-only, to show which operations that still allows: creating and destroying session
  // objects, but not token objects.
  CK_SESSION_HANDLE ro = Open(2, CKF_SERIAL_SESSION);
  FfsDouble& t = *doubles->lastAlone;
  t.Add({{CKA_CLASS, V<CK_OBJECT_CLASS>(CKO_CERTIFICATE)}, {CKA_LABEL, S("cert")}});
  t.Add({{CKA_CLASS, V<CK_OBJECT_CLASS>(CKO_DATA)}});
  CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE sessionData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE d1, d2;
  ASSERT_EQ(f->C_CreateObject(ro, sessionData, 2, &d1), CKR_OK);  // allowed read-only
  ASSERT_EQ(f->C_CreateObject(ro, sessionData, 2, &d2), CKR_OK);
  CK_ATTRIBUTE sessionCert[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE h;
  // A session object of class certificate is refused, whereas a data object with the same template
  // layout was accepted.
  EXPECT_EQ(f->C_CreateObject(ro, sessionCert, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE noClass[] = {{CKA_TOKEN, &no, 1}};
  EXPECT_EQ(f->C_CreateObject(ro, noClass, 1, &h), CKR_TEMPLATE_INCOMPLETE);
  CK_ATTRIBUTE tokenData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
  EXPECT_EQ(f->C_CreateObject(ro, tokenData, 2, &h), CKR_SESSION_READ_ONLY);
  CK_ULONG size = 0;
  EXPECT_EQ(f->C_GetObjectSize(ro, d1, &size), CKR_OK);
  // Session objects have no size to report. The double would have answered 42, so the request did
  // not go to the token.
  EXPECT_EQ(size, CK_UNAVAILABLE_INFORMATION);

  // Without CKA_TOKEN: the session objects first (newest first), then the token's.
  CK_OBJECT_HANDLE hs[10];
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjectsInit(ro, nullptr, 0), CKR_OK);
  // No room: nothing returned, and the search does not move.
  n = 5;
  ASSERT_EQ(f->C_FindObjects(ro, hs, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f->C_FindObjects(ro, hs, 10, &n), CKR_OK);
  // Four objects match and there is room for ten, yet this batch stops at the end of the session
  // objects. The token's objects come with the next call.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(hs[0], d2);
  EXPECT_EQ(hs[1], d1);
  ASSERT_EQ(f->C_FindObjects(ro, hs, 10, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  std::vector<CK_OBJECT_HANDLE> tokenHandles(hs, hs + n);
  ASSERT_EQ(f->C_FindObjects(ro, hs, 10, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f->C_FindObjectsFinal(ro), CKR_OK);
  EXPECT_EQ(f->C_FindObjectsFinal(ro), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_FindObjects(ro, hs, 10, &n), CKR_OPERATION_NOT_INITIALIZED);

  EXPECT_EQ(Find(ro, {{CKA_TOKEN, &yes, 1}}), tokenHandles);  // found again: same handles
  EXPECT_EQ(Find(ro, {{CKA_TOKEN, &no, 1}}), (std::vector<CK_OBJECT_HANDLE>{d2, d1}));
  EXPECT_EQ(Find(ro, {{CKA_CLASS, &cert, sizeof cert}}).size(), 1u);
  // A second session sees the token objects under the same handles but none of the first session's
  // own objects. It is read-write, which the deletion below needs.
  CK_SESSION_HANDLE other = Open();
  EXPECT_EQ(Find(other, {{CKA_TOKEN, &yes, 1}}), tokenHandles);  // shared between sessions
  EXPECT_TRUE(Find(other, {{CKA_TOKEN, &no, 1}}).empty());

  std::vector<CK_ATTRIBUTE> big(101, CK_ATTRIBUTE{CKA_LABEL, nullptr, 0});
  // A search template may have at most 100 attributes; 101 are refused before a search starts.
  EXPECT_EQ(f->C_FindObjectsInit(ro, big.data(), 101), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjectsInit(ro, big.data(), 100), CKR_OK);
  f->C_FindObjectsFinal(ro);

  char buf[4];
  CK_ATTRIBUTE q{CKA_LABEL, buf, 2};
  // The label is four bytes long and the template offers two, so the token's error reaches the
  // caller.
  EXPECT_EQ(f->C_GetAttributeValue(ro, tokenHandles[0], &q, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(f->C_DestroyObject(ro, tokenHandles[0]), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f->C_DestroyObject(other, tokenHandles[0]), CKR_OK);
  // Destroyed through one session, the object's handle is invalid in the other as well.
  EXPECT_EQ(f->C_GetAttributeValue(ro, tokenHandles[0], &q, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_DestroyObject(ro, d1), CKR_OK);
  EXPECT_EQ(f->C_DestroyObject(ro, d1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Module, TokenLostDuringASearchGivesAnErrorAndNoHandle) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE s = Open();
  FfsDouble& t = *doubles->lastAlone;
  AddKey(t);
  AddKey(t, false);
  // The card answers the search, then the token stops being usable before
  // the module hands out handles for what it found.
  t.afterGetObjs = [&t] { t.valid = false; };
  ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE h[4] = {};
  // A non-zero start shows that the count is cleared when the call fails.
  CK_ULONG n = 99;
  EXPECT_EQ(f->C_FindObjects(s, h, 4, &n), CKR_DEVICE_REMOVED);
  EXPECT_EQ(n, 0u);
  // Nothing was handed out, so nothing answers for those objects (and the
  // leak check of the sanitizer build finds no lost handle).
  t.valid = true;
  t.afterGetObjs = nullptr;
  CK_OBJECT_CLASS cls;
  CK_ATTRIBUTE q{CKA_CLASS, &cls, sizeof cls};
  for (CK_OBJECT_HANDLE guess : h)
    EXPECT_EQ(f->C_GetAttributeValue(s, guess, &q, 1), CKR_OBJECT_HANDLE_INVALID);
  // The failed batch did not end the search, so it still has to be closed before a new one can
  // begin.
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  EXPECT_EQ(Find(s).size(), 2u);
}

TEST_F(Module, LogoutDropsPrivateHandles) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE s = Open();
  FfsDouble& t = *doubles->lastAlone;
  AddKey(t, true);
  AddKey(t, false);
  Login(s);
  auto handles = Find(s);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  CK_OBJECT_CLASS cls;
  CK_ATTRIBUTE q{CKA_CLASS, &cls, sizeof cls};
  int valid = 0;
  // Adds one for each handle that still answers. Logging out removes the private key's handle and
  // keeps the other, which gives 1.
  for (auto h : handles) valid += f->C_GetAttributeValue(s, h, &q, 1) == CKR_OK;
  EXPECT_EQ(valid, 1);
}

TEST_F(Module, SigningRules) {
  ASSERT_NO_FATAL_FAILURE(OpenWithOneKey());
  CK_SESSION_HANDLE s = keyed.session;
  FfsDouble& t = *keyed.token;
  const std::vector<CK_OBJECT_HANDLE> keys{keyed.key};
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  Bytes data(35, 1);
  CK_BYTE sig[256];
  CK_ULONG len = sizeof sig;
  // The login test comes before the state test.
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig, &len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(f->C_SignInit(s, &rsa, keys[0]), CKR_USER_NOT_LOGGED_IN);
  Login(s);
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignInit(s, &rsa, 424242), CKR_KEY_HANDLE_INVALID);
  ASSERT_EQ(f->C_SignInit(s, &rsa, keys[0]), CKR_OK);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte key signs up to 117. 118 bytes are
  // refused by the module before the token is asked, as the unchanged count shows.
  Bytes tooLong(128 - 10, 1);
  EXPECT_EQ(f->C_Sign(s, tooLong.data(), tooLong.size(), sig, &len), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(t.log.signs, 0);
  Bytes longest(128 - 11, 1);
  // Works without another C_SignInit, so the length error above left the operation open.
  EXPECT_EQ(f->C_Sign(s, longest.data(), longest.size(), sig, &len), CKR_OK);

  // CKM_RSA_PKCS and CKM_RSA_X_509 in parts: the token signs the parts
  // joined, as C_Sign would; more than one signature takes ends the operation.
  struct RawCase {
    CK_MECHANISM_TYPE mechanism;
    std::vector<std::size_t> parts;
    CK_RV lastUpdate;
  };
  // The limit applies to the sum of the parts: 100 + 17 = 117 fits CKM_RSA_PKCS and 118 does not,
  // while CKM_RSA_X_509 has no padding and takes 64 + 64 = 128 but not 129.
  const RawCase rawCases[] = {
      {CKM_RSA_PKCS, {5, 10, 20}, CKR_OK},           {CKM_RSA_PKCS, {100, 17}, CKR_OK},
      {CKM_RSA_PKCS, {100, 18}, CKR_DATA_LEN_RANGE}, {CKM_RSA_X_509, {64, 64}, CKR_OK},
      {CKM_RSA_X_509, {64, 65}, CKR_DATA_LEN_RANGE},
  };
  for (const RawCase& c : rawCases) {
    SCOPED_TRACE(testing::Message() << "mechanism " << c.mechanism << ", " << c.parts.size()
                                    << " parts, the last " << c.parts.back());
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &m, keys[0]), CKR_OK);
    Bytes all;
    CK_RV last = CKR_OK;
    for (std::size_t n : c.parts) {
      Bytes part(n);
      // The values run on from one part to the next, so after a first part of 5 bytes the second
      // begins with 5. Parts lost, repeated or swapped would show in the comparison.
      for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<CK_BYTE>(all.size() + i);
      last = f->C_SignUpdate(s, part.data(), part.size());
      if (last != CKR_OK) break;
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(last, c.lastUpdate);
    len = sizeof sig;
    const int signsBefore = t.log.signs;
    if (last != CKR_OK) {
      // Unlike the length error in C_Sign, one in C_SignUpdate closes the operation, so nothing is
      // left to finish and the token is not called.
      EXPECT_EQ(f->C_SignFinal(s, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
      EXPECT_EQ(t.log.signs, signsBefore);
      continue;
    }
    ASSERT_EQ(f->C_SignFinal(s, sig, &len), CKR_OK);
    EXPECT_EQ(t.log.lastMechanism, c.mechanism);
    EXPECT_EQ(t.log.lastSignData, all);
  }
  // Other mechanisms sign in one part only.
  CK_MECHANISM des{CKM_DES3_MAC, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &des, keys[0]), CKR_OK);
  EXPECT_EQ(f->C_SignUpdate(s, data.data(), 3), CKR_FUNCTION_FAILED);

  // Multi-part SHA-1 signature: the token signs the DigestInfo with CKM_RSA_PKCS,
  // and the mechanism parameter is the module's own copy.
  Bytes param = S("P1");
  CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, param.data(), param.size()};
  ASSERT_EQ(f->C_SignInit(s, &sha1, keys[0]), CKR_OK);
  // Changing the caller's buffer after C_SignInit must not alter the parameter the token gets.
  param[0] = 'X';
  Bytes abc = S("abc");
  ASSERT_EQ(f->C_SignUpdate(s, abc.data(), 3), CKR_OK);
  len = 0;
  // A null buffer asks for the length and keeps the operation open, so the next call can still
  // deliver the signature.
  ASSERT_EQ(f->C_SignFinal(s, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  ASSERT_EQ(f->C_SignFinal(s, sig, &len), CKR_OK);
  EXPECT_EQ(t.log.lastMechanism, CKM_RSA_PKCS);
  EXPECT_EQ(t.log.lastMechanismParameter, S("P1"));
  Bytes expect =
      B({0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14});
  // 15 fixed bytes followed by the 20-byte SHA-1 value make 35. The hash is computed separately
  // with OpenSSL.
  expect.resize(35);
  SHA1(abc.data(), 3, expect.data() + 15);
  EXPECT_EQ(t.log.lastSignData, expect);

  // A session data object is no key.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE d;
  ASSERT_EQ(f->C_CreateObject(s, tmpl, 2, &d), CKR_OK);
  EXPECT_EQ(f->C_EncryptInit(s, &rsa, d), CKR_KEY_TYPE_INCONSISTENT);
}

// Digesting and a multi-part signature each keep their own hash: neither
// C_DigestInit nor C_DigestUpdate changes what the signature covers.
TEST_F(Module, ADigestDuringAMultiPartSignatureLeavesTheSignedHashAlone) {
  ASSERT_NO_FATAL_FAILURE(OpenWithOneKey());
  CK_SESSION_HANDLE s = keyed.session;
  FfsDouble& t = *keyed.token;
  const std::vector<CK_OBJECT_HANDLE> keys{keyed.key};
  Login(s);
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0}, md5{CKM_MD5, nullptr, 0};
  Bytes abc = S("abc"), other = S("other");
  ASSERT_EQ(f->C_SignInit(s, &sha1Rsa, keys[0]), CKR_OK);
  ASSERT_EQ(f->C_SignUpdate(s, abc.data(), 1), CKR_OK);
  // The running signature has a hash of its own, which does not count as a digest operation.
  EXPECT_EQ(f->C_DigestUpdate(s, other.data(), other.size()), CKR_OPERATION_NOT_INITIALIZED);
  // MD5 rather than SHA-1, so a shared hash would change both the type and the content of the
  // signed data.
  ASSERT_EQ(f->C_DigestInit(s, &md5), CKR_OK);
  ASSERT_EQ(f->C_DigestUpdate(s, other.data(), other.size()), CKR_OK);
  // Completes "abc" after the digest calls in between; the signature must cover exactly these 1 +
  // 2 bytes.
  ASSERT_EQ(f->C_SignUpdate(s, abc.data() + 1, 2), CKR_OK);
  CK_BYTE sig[256];
  CK_ULONG len = sizeof sig;
  ASSERT_EQ(f->C_SignFinal(s, sig, &len), CKR_OK);
  Bytes expect =
      B({0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14});
  expect.resize(35);
  SHA1(abc.data(), 3, expect.data() + 15);
  EXPECT_EQ(t.log.lastSignData, expect);

  // And the digest covers only its own parts.
  CK_BYTE out[16];
  len = sizeof out;
  ASSERT_EQ(f->C_DigestFinal(s, out, &len), CKR_OK);
  CK_BYTE ref[16];
  ASSERT_EQ(EVP_Digest(other.data(), other.size(), ref, nullptr, EVP_md5(), nullptr), 1);
  EXPECT_EQ(0, std::memcmp(out, ref, 16));
}

TEST_F(Module, Digests) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE s = Open();
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, sha256{CKM_SHA256, nullptr, 0};
  Bytes abc = S("abc");
  CK_BYTE out[20];
  CK_ULONG len = sizeof out;
  ASSERT_EQ(f->C_DigestInit(s, &sha1), CKR_OK);
  // Empty input is refused and a short buffer reports the 20 bytes needed; neither ends the
  // operation, so the third attempt succeeds without a new C_DigestInit.
  EXPECT_EQ(f->C_Digest(s, abc.data(), 0, out, &len), CKR_ARGUMENTS_BAD);
  len = 10;
  EXPECT_EQ(f->C_Digest(s, abc.data(), 3, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  ASSERT_EQ(f->C_Digest(s, abc.data(), 3, out, &len), CKR_OK);
  CK_BYTE ref[20];
  SHA1(abc.data(), 3, ref);
  EXPECT_EQ(0, std::memcmp(out, ref, 20));
  // No C_DigestInit comes before this: after a successful C_Digest the session can go on hashing
  // from a clean start, as the equal result below confirms.
  ASSERT_EQ(f->C_DigestUpdate(s, abc.data(), 3), CKR_OK);
  len = 10;
  EXPECT_EQ(f->C_DigestFinal(s, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(f->C_DigestFinal(s, nullptr, &len), CKR_OK);
  ASSERT_EQ(f->C_DigestFinal(s, out, &len), CKR_OK);
  EXPECT_EQ(0, std::memcmp(out, ref, 20));
  EXPECT_EQ(f->C_DigestInit(s, &sha256), CKR_MECHANISM_INVALID);
  // The final call and the refused mechanism leave no digest operation open.
  EXPECT_EQ(f->C_DigestUpdate(s, abc.data(), 3), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Module, RandomNumbers) {
  Start();
  // Session handle 0 is used throughout, so these calls need no open session. A null pointer is
  // refused even for zero bytes, while a valid pointer with zero length is fine.
  EXPECT_EQ(f->C_GenerateRandom(0, nullptr, 0), CKR_ARGUMENTS_BAD);
  CK_BYTE b[4096] = {};
  EXPECT_EQ(f->C_GenerateRandom(0, b, 0), CKR_OK);
  EXPECT_EQ(f->C_GenerateRandom(0, b, sizeof b), CKR_OK);
  std::set<int> seen(b, b + sizeof b);
  // With 4096 random bytes each of the 256 values is expected 16 times, so finding 250 or fewer
  // distinct ones is practically impossible.
  EXPECT_GT(seen.size(), 250u);
  EXPECT_EQ(f->C_SeedRandom(0, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_SeedRandom(0, b, 8), CKR_OK);
}

TEST_F(Module, RemovalAndReinsertion) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SLOT_ID slot = 0;
  // A card that was already in the reader at initialisation does not count as an event.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, reinterpret_cast<void*>(1)),
            CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE s = Open();
  FfsDouble* old = doubles->lastAlone;
  AddKey(*old);
  auto keys = Find(s);
  Login(s);
  pcsc.Remove(1);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  // Each change is reported once.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Remembered so that the calls below can be shown to stop in the module. The old token is still
  // there to be read because the open session refers to it.
  const int calls = old->log.calls;
  CK_SESSION_INFO si;
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &rsa, keys[0]), CKR_DEVICE_REMOVED);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_DEVICE_REMOVED);
  EXPECT_EQ(old->log.calls, calls);  // the old token is not called any more
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  ASSERT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);  // a new token
  // The session stays tied to the token it was opened on, even though the same slot has a working
  // card again.
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
  EXPECT_EQ(doubles->made, 2);
  // The error tells of the lost card, but the session is closed all the same, as the second call
  // shows.
  EXPECT_EQ(f->C_CloseSession(s), CKR_DEVICE_REMOVED);
  EXPECT_EQ(f->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE fresh = Open();
  EXPECT_EQ(f->C_GetSessionInfo(fresh, &si), CKR_OK);
}

TEST_F(Module, RemovedTokenListIsTrimmedWithoutHarmToSessions) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  CK_SESSION_HANDLE first = Open();
  CK_TOKEN_INFO ti;
  for (int i = 0; i < 201; ++i) {
    pcsc.Remove(1);
    pcsc.Insert(1, FakeCardImage::Maker(0xE1));
    // Typing the card in each round creates a token that the next removal can retire; without it
    // there would be nothing to add to the list.
    ASSERT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
  }
  ASSERT_TRUE(g_pTokenOut);
  // 201 tokens were removed and 101 are left, so older entries are dropped while the session
  // opened on the first one must go on answering.
  EXPECT_EQ(g_pTokenOut->size(), 101u);
  CK_SESSION_INFO si;
  EXPECT_EQ(f->C_GetSessionInfo(first, &si), CKR_DEVICE_REMOVED);  // its token id was trimmed away
  EXPECT_EQ(f->C_CloseSession(first), CKR_DEVICE_REMOVED);
}

TEST_F(Module, BlockingWaitEndsWithFinalize) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  // Starts as CKR_OK, so the value expected at the end can only come from the wait itself.
  std::atomic<CK_RV> result{CKR_OK};
  std::thread waiter([&] {
    CK_SLOT_ID slot = 0;
    result = f->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  // Gives the waiter time to block first. A call made after C_Finalize would return the same code
  // without testing the wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(result.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  Start();  // waits work again after a new initialisation
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(Module, ManyThreadsAtOnce) {
  pcsc.Insert(1, FakeCardImage::Maker(0xE1));
  Start();
  // The lambda is run on the spot: its call makes the module create the token, whose pointer it
  // returns. The key is added before any thread starts, because the double's object map has no
  // lock.
  AddKey(*[&] {
    CK_TOKEN_INFO ti;
    f->C_GetTokenInfo(2, &ti);
    return doubles->lastAlone;
  }());
  // Threads add up failures here, and the one check is made after they have all been joined.
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      CK_SLOT_ID slot;
      CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
      // No card moves during the test, but an event is tolerated; any other code is a failure.
      if (rv != CKR_NO_EVENT && rv != CKR_OK) ++failures;
    }
  });
  std::vector<std::thread> workers;
  // Eight threads with 50 rounds each open 400 sessions. Each round has its own session, so digest
  // and search states are not shared between threads.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        CK_SESSION_HANDLE s = 0;
        if (f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
          ++failures;
          continue;
        }
        CK_ULONG n = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1) ++failures;
        CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
        CK_BYTE out[20];
        CK_ULONG len = 20;
        Bytes data = S("threads");
        if (f->C_DigestInit(s, &sha1) != CKR_OK ||
            f->C_Digest(s, data.data(), data.size(), out, &len) != CKR_OK)
          ++failures;
        CK_OBJECT_HANDLE h[4];
        // One key and no session objects: a single batch has to hold exactly one handle.
        if (f->C_FindObjectsInit(s, nullptr, 0) != CKR_OK ||
            f->C_FindObjects(s, h, 4, &n) != CKR_OK || n != 1)
          ++failures;
        f->C_FindObjectsFinal(s);
        if (f->C_CloseSession(s) != CKR_OK) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  // The poller runs until the workers have finished, so that waits overlap with all their calls.
  stop = true;
  waiter.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
