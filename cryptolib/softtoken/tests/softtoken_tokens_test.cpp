// The function list, slot and token information, sessions and session
// objects, in process and through the loadable module.
#include <atomic>
#include <thread>

#include "SoftTokenTestSupport.h"

using namespace softtoken_test;

namespace {

// The string is built from both bounds, so it always holds exactly n bytes, blanks and any zero
// bytes included. A field ended by a zero instead of blanks therefore fails the comparison.
std::string field(const unsigned char* p, size_t n) { return std::string(p, p + n); }
// Needs s.size() <= n: the subtraction is unsigned, so a longer text would ask for a huge run of
// blanks and throw. For example, "Virtual Token" has 13 characters, so a width of 16 adds 3
// blanks.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

class Tokens : public SoftTokenRoad {};

// Pins the exact answers of the information calls, so a change to a text, limit, flag word or
// mechanism has to be made here as well.
TEST_P(Tokens, InformationRecordsAndTheMechanismTableHoldTheirBytes) {
  CK_INFO info{};
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 0);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 0);
  // Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating zero,
  // so the whole width is compared.
  EXPECT_EQ(field(info.manufacturerID, 32), padded("Brindle S.p.A.", 32));
  EXPECT_EQ(field(info.libraryDescription, 32), padded("PKCS #11 PKCS11CryptoKi", 32));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 2);
  EXPECT_EQ(info.libraryVersion.minor, 0);

  CK_SLOT_INFO si{};
  ASSERT_EQ(f->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(field(si.slotDescription, 64), padded("Crypto Software Module", 64));
  EXPECT_EQ(field(si.manufacturerID, 32), padded("Brindle S.p.A.", 32));
  EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT);
  EXPECT_EQ(si.hardwareVersion.major, 1);
  EXPECT_EQ(si.firmwareVersion.major, 1);

  CK_TOKEN_INFO ti{};
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(field(ti.label, 32), padded("Not Persistent Token", 32));
  EXPECT_EQ(field(ti.manufacturerID, 32), padded("Brindle S.p.A.", 32));
  EXPECT_EQ(field(ti.model, 16), padded("Virtual Token", 16));
  EXPECT_EQ(field(ti.serialNumber, 16), std::string(16, '0'));
  // The flag word is compared as a whole, so an extra bit fails just as a missing one does.
  EXPECT_EQ(ti.flags, 0x401u);
  EXPECT_EQ(ti.ulMaxSessionCount, 4u);
  EXPECT_EQ(ti.ulSessionCount, 1u);  // the fixture's
  EXPECT_EQ(ti.ulMaxRwSessionCount, 1u);
  // The one open session is read-only, so it counts in the total above but not here.
  EXPECT_EQ(ti.ulRwSessionCount, 0u);
  EXPECT_EQ(ti.ulMaxPinLen, 8u);
  EXPECT_EQ(ti.ulMinPinLen, 5u);
  // This is the standard's answer for a figure the token does not report; it is not a size.
  EXPECT_EQ(ti.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(ti.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);

  struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  // The order matters, because row i is compared with entry i of the returned list. A new
  // mechanism also means changing the 40 in this bound, in the count checks, in the list size and
  // in the loop, and the 39 of the short-buffer call. With fewer than 40 rows the array would
  // still compile, its tail filled with zeros.
  const Row rows[40] = {
      {CKM_MD5, 0, 0, 0x400},
      {CKM_SHA_1, 0, 0, 0x400},
      {CKM_DES_ECB, 8, 8, 0x60300},
      {CKM_DES_CBC, 8, 8, 0x60300},
      {CKM_DES_CBC_PAD, 8, 8, 0x60300},
      {CKM_DES3_ECB, 16, 24, 0x60300},
      {CKM_DES3_CBC, 16, 24, 0x60300},
      {CKM_DES3_CBC_PAD, 16, 24, 0x60300},
      {CKM_RC2_CBC, 1, 128, 0x60300},
      {CKM_RC2_CBC_PAD, 1, 128, 0x60300},
      {CKM_RC2_ECB, 1, 128, 0x60300},
      {CKM_RSA_PKCS, 512, 2048, 0x67B00},
      {CKM_RSA_X_509, 512, 2048, 0x67B00},
      {CKM_RSA_9796, 512, 2048, 0x7800},
      {CKM_MD5_RSA_PKCS, 512, 2048, 0x2800},
      {CKM_SHA1_RSA_PKCS, 512, 2048, 0x2800},
      {CKM_GENERIC_SECRET_KEY_GEN, 0, 1024, 0x8000},
      {CKM_DES_KEY_GEN, 8, 8, 0x8000},
      {CKM_DES2_KEY_GEN, 16, 16, 0x8000},
      {CKM_DES3_KEY_GEN, 24, 24, 0x8000},
      {CKM_RC2_KEY_GEN, 1, 128, 0x8000},
      {CKM_RIPEMD160, 0, 0, 0x400},
      {CKM_MD5_HMAC, 0, 16, 0x2800},
      {CKM_SHA_1_HMAC, 0, 20, 0x2800},
      {CKM_RIPEMD160_HMAC, 0, 20, 0x2800},
      {CKM_RC2_MAC, 0, 20, 0x2800},
      {CKM_PBE_MD5_DES_CBC, 8, 8, 0x8000},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10000},
      {CKM_PBE_SHA1_DES2_EDE_CBC, 16, 16, 0x8000},
      {CKM_PBE_SHA1_DES3_EDE_CBC, 24, 24, 0x8000},
      {CKM_PBE_SHA1_RC2_40_CBC, 5, 5, 0x8000},
      {CKM_PBE_SHA1_RC2_128_CBC, 16, 16, 0x8000},
      {CKM_PBA_SHA1_WITH_SHA1_HMAC, 20, 20, 0x8000},
      {CKM_PKCS5_PBKD2, 0, 24, 0x8000},
      {CKM_SHA256, 0, 0, 0x400},
      {CKM_SHA256_RSA_PKCS, 512, 2048, 0x2800},
      {CKM_SHA384, 0, 0, 0x400},
      {CKM_SHA384_RSA_PKCS, 512, 2048, 0x2800},
      {CKM_SHA512, 0, 0, 0x400},
      {CKM_SHA512_RSA_PKCS, 512, 2048, 0x2800},
  };
  CK_ULONG count = 0;
  // A null list asks only for the number of entries. The next check is an ASSERT because the
  // vector and the loop below rely on 40.
  ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 40u);
  std::vector<CK_MECHANISM_TYPE> list(40);
  // One entry too few: the call must refuse and report the size it needs. It leaves count at 40,
  // and the successful call below uses that as its capacity.
  count = 39;
  EXPECT_EQ(f->C_GetMechanismList(0, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 40u);
  ASSERT_EQ(f->C_GetMechanismList(0, list.data(), &count), CKR_OK);
  for (int i = 0; i < 40; ++i) {
    // Failures report the position counted from one, so the first row shows as 1.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(list[i], rows[i].type);
    // Cleared for each row, so that figures left from the row before cannot pass for an answer.
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(f->C_GetMechanismInfo(0, rows[i].type, &mi), CKR_OK);
    EXPECT_EQ(mi.ulMinKeySize, rows[i].min);
    EXPECT_EQ(mi.ulMaxKeySize, rows[i].max);
    EXPECT_EQ(mi.flags, rows[i].flags);
  }
  CK_MECHANISM_INFO mi{};
  // Related digests and signatures that the table does not list must be refused, not answered with
  // an empty record.
  for (CK_MECHANISM_TYPE absent : {CKM_SHA224, CKM_RIPEMD160_RSA_PKCS, CKM_SHA224_RSA_PKCS})
    EXPECT_EQ(f->C_GetMechanismInfo(0, absent, &mi), CKR_MECHANISM_INVALID);

  CK_SLOT_ID slots[8];
  CK_ULONG n = 0;
  // CK_TRUE counts only slots that hold a token and CK_FALSE below counts all of them. Both give
  // 1, which agrees with CKF_TOKEN_PRESENT in the slot record.
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);  // no PKCS11SLOT in this program
  // On input n is the capacity of the array, on output the number of slots written.
  n = 8;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 0u);
  // The only slot has number 0, so 1 is the first number out of range.
  EXPECT_EQ(f->C_GetSlotInfo(1, &si), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f->C_GetTokenInfo(1, &ti), CKR_SLOT_ID_INVALID);
}

// Covers calls whose answer depends on their arguments or on a fixed policy. Refused calls must
// leave the library usable, since later steps go on with the same session.
TEST_P(Tokens, CallsWithoutStateAnswerAsTheLibraryPromises) {
  CK_C_INITIALIZE_ARGS args{};
  int reserved = 0;
  // The standard reserves this pointer and requires it to be null; any other value must be refused
  // before anything else is done.
  args.pReserved = &reserved;
  EXPECT_EQ(f->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args.pReserved = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(f->C_Initialize(&args), CKR_OK);
  // The standard has CKR_CRYPTOKI_ALREADY_INITIALIZED for a repeated call, but callers of this
  // library get CKR_OK and may rely on it.
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);  // a second one too
  // The refused call must not shut the library down: the random and session calls below still need
  // it.
  EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST* again = nullptr;
  EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, f);
  // Treats the members from C_Initialize onwards as an array of pointers. Starting at that member
  // skips the version field and the padding after it. This relies on function pointers being as
  // large as data pointers and lying side by side, as they do in the Cryptoki list with its 68
  // functions.
  const CK_VOID_PTR* entries = reinterpret_cast<const CK_VOID_PTR*>(&f->C_Initialize);
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << i;

  CK_SLOT_ID slot = 77;
  // Polling is answered with "no event", while a call that would have to block is refused as
  // unsupported.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // The seed is well formed, so the refusal concerns seeding itself and not a bad argument.
  unsigned char seed[4] = {};
  EXPECT_EQ(f->C_SeedRandom(s, seed, 4), CKR_RANDOM_SEED_NOT_SUPPORTED);
  // Two independent draws of 64 bytes are equal with a chance of 1 in 2^512, so the inequality
  // below does not fail by luck.
  Bytes r1(64), r2(64);
  ASSERT_EQ(f->C_GenerateRandom(s, r1.data(), 64), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(s, r2.data(), 64), CKR_OK);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(f->C_GenerateRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
  // The two errors tell handles apart: 5 lies beyond the four session handles and is invalid,
  // while 4 is a possible handle with no open session behind it.
  EXPECT_EQ(f->C_GetFunctionStatus(5), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_GetFunctionStatus(4), CKR_SESSION_CLOSED);
  EXPECT_EQ(f->C_CancelFunction(s), CKR_OK);

  // No operation state is saved or restored.
  CK_ULONG len = 0;
  unsigned char state[4] = {};
  // Arguments are checked first: a missing length pointer is reported as such, and only a
  // well-formed call learns that the function is not supported.
  EXPECT_EQ(f->C_GetOperationState(s, state, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetOperationState(s, state, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f->C_SetOperationState(s, nullptr, 4, 0, 0), CKR_ARGUMENTS_BAD);
  // The key handle is checked before support is refused. In the next call 0 means that no key is
  // passed, so it gets past the check that 41 fails.
  EXPECT_EQ(f->C_SetOperationState(s, state, 4, 41, 0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f->C_SetOperationState(s, state, 4, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

// Uses up the session limits, then frees them again, and shows which error wins when several would
// apply. The steps build on each other and cannot be reordered freely.
TEST_P(Tokens, SessionLimitsAndLoginOnTheTokenInMemory) {
  CK_SESSION_HANDLE rw = 0, ro2 = 0, ro3 = 0, extra = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw),
            CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(rw, &info), CKR_OK);
  // Nothing in this test has logged in, yet both sessions report user functions: on this token the
  // user counts as logged in from the start.
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  struct Case {
    const char* what;
    CK_RV got, want;
  };
  // The calls run while this array is being initialised, from top to bottom, and the loop below
  // only compares results. Row order therefore matters. Two sessions are open at the start; the
  // third and fourth rows succeed and make four, so the fifth is refused. The parallel and slot 1
  // rows come when no session is free, and so show that flags and slot number are checked before
  // the count.
  const Case cases[] = {
      {"second read-write session",
       f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &extra),
       CKR_SESSION_COUNT},
      {"third session", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro2), CKR_OK},
      {"fourth session", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro3), CKR_OK},
      {"fifth session", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &extra),
       CKR_SESSION_COUNT},
      {"parallel session", f->C_OpenSession(0, 0, nullptr, nullptr, &extra),
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"slot 1", f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &extra),
       CKR_SLOT_ID_INVALID},
      {"user login", f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "12345", 5),
       CKR_USER_ALREADY_LOGGED_IN},
      {"SO login", f->C_Login(rw, CKU_SO, (CK_UTF8CHAR_PTR) "12345", 5),
       CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
      {"login without PIN", f->C_Login(s, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD},
      {"init token", f->C_InitToken(0, (CK_UTF8CHAR_PTR) "12345", 5, nullptr), CKR_SESSION_EXISTS},
      {"set PIN read-only",
       f->C_SetPIN(s, (CK_UTF8CHAR_PTR) "12345", 5, (CK_UTF8CHAR_PTR) "54321", 5),
       CKR_SESSION_READ_ONLY},
      {"set PIN writes no file",
       f->C_SetPIN(rw, (CK_UTF8CHAR_PTR) "12345", 5, (CK_UTF8CHAR_PTR) "54321", 5),
       CKR_TOKEN_WRITE_PROTECTED},
      {"init PIN", f->C_InitPIN(rw, (CK_UTF8CHAR_PTR) "12345", 5), CKR_USER_NOT_LOGGED_IN},
      {"handle above 4", f->C_CloseSession(5), CKR_SESSION_HANDLE_INVALID},
      {"handle 0", f->C_CloseSession(0), CKR_SESSION_CLOSED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  // The fixture's session, rw, ro2 and ro3 make four. The refused calls that wrote to extra must
  // not have used up a place.
  EXPECT_EQ(ti.ulSessionCount, 4u);
  EXPECT_EQ(ti.ulRwSessionCount, 1u);
  EXPECT_EQ(f->C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(rw), CKR_SESSION_CLOSED);
  // Only one read-write session may exist, so this succeeds only if closing rw also lowered the
  // read-write count.
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw),
            CKR_OK);
  // This also closes the fixture's session, so no handle from above may be used afterwards.
  EXPECT_EQ(f->C_CloseAllSessions(0), CKR_OK);
  ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(ti.ulSessionCount, 0u);
  EXPECT_EQ(ti.ulRwSessionCount, 0u);
  // Initialising the token in memory would write a file: refused.
  EXPECT_EQ(f->C_InitToken(0, (CK_UTF8CHAR_PTR) "12345", 5, nullptr), CKR_TOKEN_WRITE_PROTECTED);
}

// CK_ATTRIBUTE holds a pointer to its value, so these shared values live at namespace scope, where
// their addresses stay good for every template that uses them.
CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Creates a data object without CKA_TOKEN, that is, one that belongs to session s and ends with
// it. Without rv a failure is reported here; with rv the caller gets the code and judges it, as
// the test of a full object table does.
CK_OBJECT_HANDLE makeData(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& label,
                          bool isPrivate = false, CK_RV* rv = nullptr) {
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &kData, sizeof kData),
                      attr(CKA_LABEL, label.data(), label.size()),
                      attr(CKA_PRIVATE, isPrivate ? &kTrue : &kFalse, 1)};
  CK_OBJECT_HANDLE h = 0;
  CK_RV r = f->C_CreateObject(s, t, 3, &h);
  if (rv)
    *rv = r;
  else
    EXPECT_EQ(r, CKR_OK) << label;
  return h;
}

// Collects every match in the order the library returns it, which the callers compare exactly.
// With no template it lists all the objects the session can see.
std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                      CK_ATTRIBUTE* t = nullptr, CK_ULONG n = 0) {
  std::vector<CK_OBJECT_HANDLE> all;
  EXPECT_EQ(f->C_FindObjectsInit(s, t, n), CKR_OK);
  CK_OBJECT_HANDLE got[3];
  CK_ULONG count = 0;
  // A full batch of three means there may be more. Four objects take two calls (3, then 1); three
  // objects also take two (3, then 0).
  do {
    EXPECT_EQ(f->C_FindObjects(s, got, 3, &count), CKR_OK);
    all.insert(all.end(), got, got + count);
  } while (count == 3);
  // Ends the search so that the session can start another; an open one would block the next
  // C_FindObjectsInit.
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  return all;
}

// Two sessions each own a public and a private object, so each step shows which of the four must
// go and which must stay.
TEST_P(Tokens, ClosingASessionDestroysExactlyItsObjectsAndLogoutThePrivateOnes) {
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  const CK_OBJECT_HANDLE mine = makeData(f, s, "mine");
  const CK_OBJECT_HANDLE minePrivate = makeData(f, s, "mine private", true);
  const CK_OBJECT_HANDLE theirs = makeData(f, other, "theirs");
  const CK_OBJECT_HANDLE theirsPrivate = makeData(f, other, "theirs private", true);
  // Sessions see each other's objects, private ones included, and the search returns them in order
  // of creation.
  EXPECT_EQ(findAll(f, s),
            (std::vector<CK_OBJECT_HANDLE>{mine, minePrivate, theirs, theirsPrivate}));
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
  EXPECT_EQ(findAll(f, s), (std::vector<CK_OBJECT_HANDLE>{mine, minePrivate}));
  // Logout on the token in memory keeps the login, but drops the private
  // session objects.
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // The object belongs to the other session while the logout comes from s, which shows that a
  // logout drops private objects in all sessions.
  const CK_OBJECT_HANDLE again = makeData(f, other, "theirs private", true);
  EXPECT_EQ(f->C_Logout(s), CKR_OK);
  // Only the public object is left. Since the user stays logged in, the private ones are really
  // gone and not merely hidden.
  EXPECT_EQ(findAll(f, s), (std::vector<CK_OBJECT_HANDLE>{mine}));
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  // Confirms that there was an object for the logout to remove.
  EXPECT_NE(again, 0u);
}

// Needs a read-write session: through a read-only one, a token object would be refused before the
// write protection is reached.
TEST_P(Tokens, CreationAndChangeRulesOfTheObjectFamily) {
  CK_SESSION_HANDLE rw = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw),
            CKR_OK);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY, pub = CKO_PUBLIC_KEY, cert = CKO_CERTIFICATE;
  CK_KEY_TYPE rc2 = CKK_RC2, rsa = CKK_RSA, des = CKK_DES, ec = CKK_EC;
  CK_CERTIFICATE_TYPE wtls = CKC_WTLS;
  // Used for three refusals: as a modulus length, as a value length, and as an 8-byte value for a
  // boolean attribute.
  CK_ULONG bits = 1024;
  // The second value is one byte shorter than a DES key, to test the length check.
  const Bytes des8 = ot::FromHex("0123456789ABCDEF"), des7 = ot::FromHex("0123456789ABCD");
  const auto& c = rsaComponents("R1024");
  // The attributes point at the locals above, which must therefore outlive the table. The sizes
  // written as 8 are those of a CK_ULONG on a 64-bit Unix platform.
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> t;
    CK_RV want;
  };
  // Some rows break more than one rule and so fix which error is reported. The "modulus bits",
  // "value length" and "local" templates also lack required attributes, yet the forbidden
  // attribute is what the caller hears about. The RC2 key has all its parts, so there the key type
  // itself is the reason.
  const Case cases[] = {
      {"RC2 key",
       {attr(CKA_CLASS, &secret, 8), attr(CKA_KEY_TYPE, &rc2, 8), attr(CKA_VALUE, des8.data(), 8)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC key",
       {attr(CKA_CLASS, &pub, 8), attr(CKA_KEY_TYPE, &ec, 8)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"WTLS certificate",
       {attr(CKA_CLASS, &cert, 8), attr(CKA_CERTIFICATE_TYPE, &wtls, 8)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no class", {attr(CKA_KEY_TYPE, &des, 8)}, CKR_TEMPLATE_INCOMPLETE},
      {"no key type",
       {attr(CKA_CLASS, &secret, 8), attr(CKA_VALUE, des8.data(), 8)},
       CKR_TEMPLATE_INCOMPLETE},
      {"modulus bits",
       {attr(CKA_CLASS, &pub, 8), attr(CKA_KEY_TYPE, &rsa, 8), attr(CKA_MODULUS_BITS, &bits, 8)},
       CKR_TEMPLATE_INCONSISTENT},
      {"value length",
       {attr(CKA_CLASS, &secret, 8), attr(CKA_KEY_TYPE, &des, 8), attr(CKA_VALUE_LEN, &bits, 8)},
       CKR_TEMPLATE_INCONSISTENT},
      {"local", {attr(CKA_CLASS, &secret, 8), attr(CKA_LOCAL, &kTrue, 1)}, CKR_ATTRIBUTE_READ_ONLY},
      {"secret without value",
       {attr(CKA_CLASS, &secret, 8), attr(CKA_KEY_TYPE, &des, 8)},
       CKR_TEMPLATE_INCOMPLETE},
      {"7-byte DES value",
       {attr(CKA_CLASS, &secret, 8), attr(CKA_KEY_TYPE, &des, 8), attr(CKA_VALUE, des7.data(), 7)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"public key without exponent",
       {attr(CKA_CLASS, &pub, 8), attr(CKA_KEY_TYPE, &rsa, 8),
        attr(CKA_MODULUS, c["modulus"].data(), c["modulus"].size())},
       CKR_TEMPLATE_INCOMPLETE},
      {"boolean of 8 bytes",
       {attr(CKA_CLASS, &kData, 8), attr(CKA_PRIVATE, &bits, 8)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown attribute",
       {attr(CKA_CLASS, &kData, 8), attr(CKA_MODULUS, des8.data(), 8)},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"token object",
       {attr(CKA_CLASS, &kData, 8), attr(CKA_TOKEN, &kTrue, 1)},
       CKR_TOKEN_WRITE_PROTECTED},
  };
  for (const Case& k : cases) {
    CK_OBJECT_HANDLE h = 0;
    // The cast is needed because the C interface takes a non-const template.
    EXPECT_EQ(f->C_CreateObject(rw, const_cast<CK_ATTRIBUTE*>(k.t.data()), k.t.size(), &h), k.want)
        << k.what;
  }
  CK_ATTRIBUTE tokenData[] = {attr(CKA_CLASS, &kData, 8), attr(CKA_TOKEN, &kTrue, 1)};
  CK_OBJECT_HANDLE h = 0;
  // The same template gave CKR_TOKEN_WRITE_PROTECTED in the read-write session; here the kind of
  // session is checked first.
  EXPECT_EQ(f->C_CreateObject(s, tokenData, 2, &h), CKR_SESSION_READ_ONLY);

  // Changes after creation.
  const CK_OBJECT_HANDLE key = createSecret(f, rw, CKK_DES, des8);
  const CK_OBJECT_HANDLE data = makeData(f, rw, "hello");
  CK_ULONG len = 0;
  // The rows are applied in order by the loop below and build on each other: "sensitive off again"
  // needs the row before it, and the later checks need the label "bye" and the sensitive key.
  // CKA_CLASS is refused even though the value offered is the one the object already has.
  const struct {
    const char* what;
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE a;
    CK_RV want;
  } changes[] = {
      {"CKA_TOKEN", data, attr(CKA_TOKEN, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_PRIVATE", data, attr(CKA_PRIVATE, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_CLASS", data, attr(CKA_CLASS, &kData, 8), CKR_ATTRIBUTE_READ_ONLY},
      {"label", data, attr(CKA_LABEL, "bye", 3), CKR_OK},
      {"7-byte DES value", key, attr(CKA_VALUE, des7.data(), 7), CKR_ATTRIBUTE_VALUE_INVALID},
      {"value length", key, attr(CKA_VALUE_LEN, &len, 8), CKR_ATTRIBUTE_READ_ONLY},
      {"extractable on", key, attr(CKA_EXTRACTABLE, &kTrue, 1), CKR_OK},
      {"sensitive on", key, attr(CKA_SENSITIVE, &kTrue, 1), CKR_OK},
      {"sensitive off again", key, attr(CKA_SENSITIVE, &kFalse, 1), CKR_ATTRIBUTE_READ_ONLY},
  };
  for (const auto& ch : changes) {
    // The interface wants a mutable attribute, and the table is const.
    CK_ATTRIBUTE a = ch.a;
    EXPECT_EQ(f->C_SetAttributeValue(rw, ch.object, &a, 1), ch.want) << ch.what;
  }
  // A failed template changes nothing.
  CK_ATTRIBUTE mixed[] = {attr(CKA_LABEL, "lost", 4), attr(CKA_TOKEN, &kTrue, 1)};
  EXPECT_EQ(f->C_SetAttributeValue(rw, data, mixed, 2), CKR_ATTRIBUTE_READ_ONLY);
  char label[8] = {};
  CK_ATTRIBUTE read = attr(CKA_LABEL, label, sizeof label);
  ASSERT_EQ(f->C_GetAttributeValue(rw, data, &read, 1), CKR_OK);
  // ulValueLen went in as 8, the room available, and came back as the real length of 3.
  EXPECT_EQ(std::string(label, read.ulValueLen), "bye");
  // A sensitive value stays hidden.
  unsigned char value[8];
  read = attr(CKA_VALUE, value, sizeof value);
  EXPECT_EQ(f->C_GetAttributeValue(rw, key, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(read.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // Extractable can be switched off but not on again, the mirror image of sensitive. "Extractable
  // on" passed in the table because the key was still extractable then.
  CK_ATTRIBUTE unwrap = attr(CKA_EXTRACTABLE, &kFalse, 1);
  EXPECT_EQ(f->C_SetAttributeValue(rw, key, &unwrap, 1), CKR_OK);
  unwrap = attr(CKA_EXTRACTABLE, &kTrue, 1);
  EXPECT_EQ(f->C_SetAttributeValue(rw, key, &unwrap, 1), CKR_ATTRIBUTE_READ_ONLY);

  // A non-modifiable object refuses every change.
  CK_ATTRIBUTE fixedTemplate[] = {attr(CKA_CLASS, &kData, 8), attr(CKA_MODIFIABLE, &kFalse, 1)};
  CK_OBJECT_HANDLE fixed = 0;
  ASSERT_EQ(f->C_CreateObject(rw, fixedTemplate, 2, &fixed), CKR_OK);
  // The same kind of change succeeded on the data object above, so the refusal comes from
  // CKA_MODIFIABLE alone.
  CK_ATTRIBUTE relabel = attr(CKA_LABEL, "x", 1);
  EXPECT_EQ(f->C_SetAttributeValue(rw, fixed, &relabel, 1), CKR_ATTRIBUTE_READ_ONLY);
}

// Shows that one failing entry does not stop the others from being filled, and what each class
// answers for attributes nobody set.
TEST_P(Tokens, ReadingAttributesAnswersEachEntryAndDefaultsByClass) {
  const CK_OBJECT_HANDLE data = makeData(f, s, "hello");
  char one[1];
  CK_ULONG cls = 0;
  // Starts as neither CK_TRUE nor CK_FALSE, so a value that was never written shows up.
  CK_BBOOL b = 9;
  CK_ATTRIBUTE t[] = {attr(CKA_LABEL, one, 1), attr(CKA_CLASS, &cls, 8),
                      attr(CKA_MODULUS, nullptr, 0), attr(CKA_PRIVATE, &b, 1)};
  // The entries are, in turn, too short, readable, foreign to the class and readable. One code has
  // to stand for the whole call, and the foreign type wins over the short buffer. The last entry
  // is still filled, although two before it failed.
  EXPECT_EQ(f->C_GetAttributeValue(s, data, t, 4), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[1].ulValueLen, 8u);
  EXPECT_EQ(cls, CKO_DATA);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(b, CK_FALSE);
  CK_ATTRIBUTE shortOnly = attr(CKA_LABEL, one, 1);
  // Alone, the short buffer gets its own code. The length is set to unavailable, not to the 5
  // bytes the label needs.
  EXPECT_EQ(f->C_GetAttributeValue(s, data, &shortOnly, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortOnly.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(f->C_GetAttributeValue(s, data, t, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetAttributeValue(s, 40, t, 1), CKR_OBJECT_HANDLE_INVALID);

  // What each class answers for attributes its template left out.
  const CK_OBJECT_HANDLE priv = createRsaPrivate(f, s, "R1024");
  const CK_OBJECT_HANDLE pub = createRsaPublic(f, s, "R1024");
  const CK_OBJECT_HANDLE secret = createSecret(f, s, CKK_DES3, pattern(24));
  struct Default {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  // Copies the number in the machine's own byte order, the form in which the library returns a
  // CK_ULONG.
  auto ulong = [](CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // An empty value is still an answer: the read succeeds with length 0, unlike an attribute the
  // class does not have.
  const Bytes t1{CK_TRUE}, f0{CK_FALSE}, none;
  // CKA_MODULUS_BITS and CKA_VALUE_LEN are refused in creation templates, as the test above shows,
  // so 1024 and 24 have to come from the keys themselves.
  const Default defaults[] = {
      {data, CKA_TOKEN, f0},
      {data, CKA_MODIFIABLE, t1},
      {data, CKA_VALUE, none},
      {data, CKA_APPLICATION, none},
      {pub, CKA_VERIFY, t1},
      {pub, CKA_ENCRYPT, t1},
      {pub, CKA_MODULUS_BITS, ulong(1024)},
      {pub, CKA_LOCAL, f0},
      {pub, CKA_ID, none},
      {priv, CKA_SIGN, t1},
      {priv, CKA_SENSITIVE, f0},
      {priv, CKA_EXTRACTABLE, t1},
      {priv, CKA_ALWAYS_SENSITIVE, f0},
      {priv, CKA_NEVER_EXTRACTABLE, f0},
      {priv, CKA_DERIVE, f0},
      {secret, CKA_VALUE_LEN, ulong(24)},
      {secret, CKA_ENCRYPT, t1},
      {secret, CKA_KEY_TYPE, ulong(CKK_DES3)},
  };
  for (const Default& d : defaults) {
    unsigned char buf[16] = {};
    CK_ATTRIBUTE a = attr(d.type, buf, sizeof buf);
    ASSERT_EQ(f->C_GetAttributeValue(s, d.object, &a, 1), CKR_OK) << std::hex << d.type;
    EXPECT_EQ(Bytes(buf, buf + a.ulValueLen), d.value) << std::hex << d.type;
  }
  // Modulus bits belong to the public key only; the private key refuses the type even when just
  // the length is asked for.
  CK_ATTRIBUTE bitsOnPrivate = attr(CKA_MODULUS_BITS, nullptr, 0);
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &bitsOnPrivate, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ULONG size = 0;
  EXPECT_EQ(f->C_GetObjectSize(s, data, &size), CKR_OK);
  // The label "hello" alone takes 5 bytes, so the reported size must be larger.
  EXPECT_GT(size, 5u);

  // Private components follow CKA_SENSITIVE and CKA_EXTRACTABLE.
  unsigned char big[512];
  CK_ATTRIBUTE d = attr(CKA_PRIVATE_EXPONENT, big, sizeof big);
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &d, 1), CKR_OK);
  CK_ATTRIBUTE sensitive = attr(CKA_SENSITIVE, &kTrue, 1);
  ASSERT_EQ(f->C_SetAttributeValue(s, priv, &sensitive, 1), CKR_OK);
  // Rebuilt because the first read replaced the buffer size in ulValueLen with the length of the
  // value.
  d = attr(CKA_PRIVATE_EXPONENT, big, sizeof big);
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &d, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(d.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // Being sensitive hides the private parts only; the modulus stays readable.
  CK_ATTRIBUTE n = attr(CKA_MODULUS, big, sizeof big);
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &n, 1), CKR_OK);
  // A private value is not found by value either.
  CK_ATTRIBUTE byValue =
      attr(CKA_PRIVATE_EXPONENT, rsaComponents("R1024")["privateExponent"].data(),
           rsaComponents("R1024")["privateExponent"].size());
  // The template holds the right exponent and still finds nothing. A match would let a caller
  // confirm a guess at a value that cannot be read.
  EXPECT_TRUE(findAll(f, s, &byValue, 1).empty());
}

// A copy starts from the attributes of its source, and the template may then change some of them,
// but not from private to public.
TEST_P(Tokens, CopiesTakeTheSourcesAttributesAndNeverBecomePublic) {
  const CK_OBJECT_HANDLE priv = makeData(f, s, "secret data", true);
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(f->C_CopyObject(s, priv, nullptr, 0, &copy), CKR_OK);
  // Starts as false, so the true below must have been written by the library.
  CK_BBOOL isPrivate = CK_FALSE;
  CK_ATTRIBUTE a = attr(CKA_PRIVATE, &isPrivate, 1);
  ASSERT_EQ(f->C_GetAttributeValue(s, copy, &a, 1), CKR_OK);
  EXPECT_EQ(isPrivate, CK_TRUE);
  char label[16];
  a = attr(CKA_LABEL, label, sizeof label);
  ASSERT_EQ(f->C_GetAttributeValue(s, copy, &a, 1), CKR_OK);
  EXPECT_EQ(std::string(label, a.ulValueLen), "secret data");
  CK_ATTRIBUTE makePublic = attr(CKA_PRIVATE, &kFalse, 1);
  EXPECT_EQ(f->C_CopyObject(s, priv, &makePublic, 1, &copy), CKR_TEMPLATE_INCONSISTENT);
  CK_ATTRIBUTE relabel = attr(CKA_LABEL, "other", 5);
  EXPECT_EQ(f->C_CopyObject(s, priv, &relabel, 1, &copy), CKR_OK);
  // A null template is allowed only with a count of 0, as in the first copy; a count of 1 promises
  // an entry that is not there.
  EXPECT_EQ(f->C_CopyObject(s, priv, nullptr, 1, &copy), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_CopyObject(s, priv, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_P(Tokens, SearchesMatchExactSizesListEverythingAndStopAtTheFortiethObject) {
  const CK_OBJECT_HANDLE a = makeData(f, s, "abc");
  const CK_OBJECT_HANDLE key = createSecret(f, s, CKK_DES, ot::FromHex("0123456789ABCDEF"));
  CK_ULONG desType = CKK_DES;
  unsigned char wide[16] = {};
  // The first 8 bytes are the right class and the rest are zero. A comparison that ignored the
  // length would match this 16-byte value, and likewise the 2 zero bytes offered for CKA_TOKEN,
  // whose value is the single byte CK_FALSE.
  std::memcpy(wide, &kData, sizeof kData);
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> t;
    std::vector<CK_OBJECT_HANDLE> want;
  };
  // An empty template matches everything. In the other rows a value must agree in both length and
  // content, so "ab" does not find "abc".
  const Case cases[] = {
      {"everything", {}, {a, key}},
      {"label", {attr(CKA_LABEL, "abc", 3)}, {a}},
      {"label prefix", {attr(CKA_LABEL, "ab", 2)}, {}},
      {"class", {attr(CKA_CLASS, &kData, 8)}, {a}},
      {"class with a longer value", {attr(CKA_CLASS, wide, 16)}, {}},
      {"class of 4 bytes", {attr(CKA_CLASS, &kData, 4)}, {}},
      {"boolean of 2 bytes", {attr(CKA_TOKEN, wide + 8, 2)}, {}},
      {"key type", {attr(CKA_KEY_TYPE, &desType, 8)}, {key}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findAll(f, s, const_cast<CK_ATTRIBUTE*>(c.t.data()), c.t.size()), c.want) << c.what;
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
  // Succeeds only if the refused call before it left no search open.
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE got[40];
  CK_ULONG count = 0;
  // Asking for no handles at all is an error, but it does not end the search, so the final call
  // still succeeds.
  EXPECT_EQ(f->C_FindObjects(s, got, 0, &count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);

  std::vector<CK_OBJECT_HANDLE> made;
  // 37 objects and the two from the start make 39, the most that fit.
  for (int i = 0; i < 37; ++i) made.push_back(makeData(f, s, "n" + std::to_string(i)));
  CK_RV rv = CKR_OK;
  makeData(f, s, "fortieth", false, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  // The refused object left nothing behind. As 39 is 13 batches of 3, findAll needs a 14th, empty
  // call to stop.
  EXPECT_EQ(findAll(f, s).size(), 39u);
  EXPECT_EQ(f->C_DestroyObject(s, made[5]), CKR_OK);
  EXPECT_EQ(f->C_DestroyObject(s, made[5]), CKR_OBJECT_HANDLE_INVALID);
  // The freed handle is given out again, so a handle kept after its object was destroyed may later
  // name another object.
  EXPECT_EQ(makeData(f, s, "again"), made[5]);
}

// Runs every test above twice, once for each way of reaching the library, so both must give the
// same answers.
INSTANTIATE_TEST_SUITE_P(Roads, Tokens, ::testing::Values(Road::kInProcess, Road::kModule),
                         roadName);

}  // namespace

namespace {

// The entries take one lock: four threads with a session each digest and
// create objects at once, and every answer is right.
TEST(SoftTokenThreads, FourSessionsWorkAtOnce) {
  CK_FUNCTION_LIST* f = inProcessList();
  const Bytes data = pattern(4096, 9);
  // The expected digest comes from the same library before any thread starts, so the threads are
  // compared with a result made without competition.
  unsigned char want[32];
  CK_SESSION_HANDLE probe = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &probe), CKR_OK);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_ULONG n = 32;
  ASSERT_EQ(f->C_DigestInit(probe, &sha), CKR_OK);
  ASSERT_EQ(f->C_Digest(probe, in(data), data.size(), want, &n), CKR_OK);
  // Must come before the threads start: only four sessions can be open, and each of the four
  // threads needs one.
  ASSERT_EQ(f->C_CloseSession(probe), CKR_OK);
  // Threads only count their failures here; the check is made once, after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      CK_SESSION_HANDLE s = 0;
      if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        unsigned char got[32];
        CK_ULONG len = 32;
        CK_MECHANISM m{CKM_SHA256, nullptr, 0};
        // The checks stop at the first failure, so the digest is compared only when it was really
        // produced.
        if (f->C_DigestInit(s, &m) != CKR_OK ||
            f->C_Digest(s, in(data), data.size(), got, &len) != CKR_OK ||
            std::memcmp(got, want, 32) != 0)
          ++wrong;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE a = attr(CKA_CLASS, &cls, sizeof cls);
        CK_OBJECT_HANDLE h = 0;
        // Each thread holds at most one object at a time, so four at most exist together and the
        // limit of 39 is never reached.
        if (f->C_CreateObject(s, &a, 1, &h) != CKR_OK || f->C_DestroyObject(s, h) != CKR_OK)
          ++wrong;
      }
      f->C_CloseSession(s);
    });
  // The lambdas use locals of this function by reference, so all threads must end before it
  // returns and before the counter is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every object was destroyed or ended with its session, so a count left over points to a lost
  // update in the shared table.
  EXPECT_EQ(softtoken::objectsInUse(), 0u);
}

}  // namespace
