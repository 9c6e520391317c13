/*
 * Tests a wrapper that loads a PKCS#11 provider and forwards calls to it, along with the functions
 * that turn PKCS#11 codes and flags into text. The forwarding tests load a fake provider that
 * takes its answers from a script file and writes its calls to a log, both named by environment
 * variables that must be set before the module is used. One helper calls the whole set of
 * forwarders and serves both the bound case, where the answers must come from the provider, and
 * the unbound case, where one fixed code is expected. The text tests compare results with rows of
 * a data file and with short tables written here.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11Module.h"
#include "Pkcs11Caller.h"
#include "fakep11.h"
#include "testsupport.h"

namespace {

using orvo::testing::fakeP11Path;
using orvo::testing::makePrivateTempDir;

// Frees the array it is given, so each returned text may be passed in once only. Null becomes
// "<null>" to keep it apart from an empty string, which is a valid answer when no flag is set.
std::string text(char* owned) {
  std::unique_ptr<char[]> hold(owned);
  return owned ? std::string(owned) : std::string("<null>");
}

// A file that cannot be opened reads as an empty string, so a log that was never written counts as
// no calls.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of the fakep11 call log that start with `function`.
int callsOf(const std::string& log, const std::string& function) {
  int n = 0;
  std::istringstream lines(log);
  // The blank after the name is part of the match, so counting C_Sign does not also count
  // C_SignInit or C_SignUpdate.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(function + " ", 0) == 0) ++n;
  return n;
}

// Points fakep11 at a script and a log in a private folder for one test.
struct FakeModuleFiles {
  // Members are initialised in the order they are declared, and script and log are built from dir,
  // so dir has to stay first.
  std::string dir = makePrivateTempDir("p11module");
  std::string script = dir + "/script";
  std::string log = dir + "/log";
  explicit FakeModuleFiles(const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the environment points to it.
    std::ofstream(script) << body;
    setenv(ORVO_FAKEP11_SCRIPT_ENV, script.c_str(), 1);
    setenv(ORVO_FAKEP11_LOG_ENV, log.c_str(), 1);
  }
  ~FakeModuleFiles() {
    // Clears both variables so that a later test does not pick up this one's script or log.
    unsetenv(ORVO_FAKEP11_SCRIPT_ENV);
    unsetenv(ORVO_FAKEP11_LOG_ENV);
  }
};

// The macro keeps only the name of each entry in the list and drops its parameters, so this table
// follows the .def file without being edited.
const char* const kForwarded[] = {
#define P11_FORWARD(name, params, args) #name,
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD
};

// Calls every forwarder once with harmless arguments; returns their answers.
std::map<std::string, CK_RV> callEveryForwarder(PKCS11Module& m) {
  std::map<std::string, CK_RV> rv;
  CK_INFO info{};
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_SESSION_INFO sessionInfo{};
  CK_MECHANISM_INFO mechInfo{};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CK_ATTRIBUTE attr{CKA_CLASS, nullptr, 0};
  CK_ULONG n = 0, len = 0;
  CK_SLOT_ID slot = 0;
  CK_MECHANISM_TYPE mt = 0;
  CK_OBJECT_HANDLE h = 0, h2 = 0;
  CK_SESSION_HANDLE s = 0;
  CK_BYTE buf[16] = {};
  CK_UTF8CHAR pin[] = "12345678";
  // A token label in PKCS#11 is 32 bytes filled up with blanks and has no terminating zero.
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  // Stands in for a session in the calls that need one; it is not a handle obtained here, so they
  // do not act on a session opened by this function.
  const CK_SESSION_HANDLE bad = 999;
  // Finalising comes first on purpose: a script can make just the first C_Finalize fail, and the
  // calls after it then still find the module initialised.
  rv["C_Finalize"] = m.C_Finalize(nullptr);
  rv["C_GetInfo"] = m.C_GetInfo(&info);
  // A null list asks only for the number of slots, so no buffer is needed.
  rv["C_GetSlotList"] = m.C_GetSlotList(CK_FALSE, nullptr, &n);
  rv["C_GetSlotInfo"] = m.C_GetSlotInfo(0, &slotInfo);
  rv["C_GetTokenInfo"] = m.C_GetTokenInfo(0, &tokenInfo);
  rv["C_GetMechanismList"] = m.C_GetMechanismList(0, nullptr, &n);
  rv["C_GetMechanismInfo"] = m.C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechInfo);
  rv["C_InitToken"] = m.C_InitToken(0, pin, 8, label);
  rv["C_InitPIN"] = m.C_InitPIN(bad, pin, 8);
  rv["C_SetPIN"] = m.C_SetPIN(bad, pin, 8, pin, 8);
  rv["C_OpenSession"] = m.C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  rv["C_CloseSession"] = m.C_CloseSession(bad);
  rv["C_CloseAllSessions"] = m.C_CloseAllSessions(0);
  rv["C_GetSessionInfo"] = m.C_GetSessionInfo(bad, &sessionInfo);
  rv["C_GetOperationState"] = m.C_GetOperationState(bad, nullptr, &len);
  rv["C_SetOperationState"] = m.C_SetOperationState(bad, buf, sizeof buf, 0, 0);
  rv["C_Login"] = m.C_Login(bad, CKU_USER, pin, 8);
  rv["C_Logout"] = m.C_Logout(bad);
  rv["C_CreateObject"] = m.C_CreateObject(bad, &attr, 1, &h);
  rv["C_CopyObject"] = m.C_CopyObject(bad, 1, &attr, 1, &h);
  rv["C_DestroyObject"] = m.C_DestroyObject(bad, 1);
  rv["C_GetObjectSize"] = m.C_GetObjectSize(bad, 1, &len);
  rv["C_GetAttributeValue"] = m.C_GetAttributeValue(bad, 1, &attr, 1);
  rv["C_SetAttributeValue"] = m.C_SetAttributeValue(bad, 1, &attr, 1);
  rv["C_FindObjectsInit"] = m.C_FindObjectsInit(bad, &attr, 1);
  rv["C_FindObjects"] = m.C_FindObjects(bad, &h, 1, &n);
  rv["C_FindObjectsFinal"] = m.C_FindObjectsFinal(bad);
  rv["C_EncryptInit"] = m.C_EncryptInit(bad, &mech, 1);
  // From here on len goes in as the room available in buf, whereas before it only received sizes.
  // It is set once, so a provider that wrote to it would change the room announced to the next
  // call.
  len = sizeof buf;
  rv["C_Encrypt"] = m.C_Encrypt(bad, buf, 1, buf, &len);
  rv["C_EncryptUpdate"] = m.C_EncryptUpdate(bad, buf, 1, buf, &len);
  rv["C_EncryptFinal"] = m.C_EncryptFinal(bad, buf, &len);
  rv["C_DecryptInit"] = m.C_DecryptInit(bad, &mech, 1);
  rv["C_Decrypt"] = m.C_Decrypt(bad, buf, 1, buf, &len);
  rv["C_DecryptUpdate"] = m.C_DecryptUpdate(bad, buf, 1, buf, &len);
  rv["C_DecryptFinal"] = m.C_DecryptFinal(bad, buf, &len);
  rv["C_DigestInit"] = m.C_DigestInit(bad, &mech);
  rv["C_Digest"] = m.C_Digest(bad, buf, 1, buf, &len);
  rv["C_DigestUpdate"] = m.C_DigestUpdate(bad, buf, 1);
  rv["C_DigestKey"] = m.C_DigestKey(bad, 1);
  rv["C_DigestFinal"] = m.C_DigestFinal(bad, buf, &len);
  rv["C_SignInit"] = m.C_SignInit(bad, &mech, 1);
  rv["C_Sign"] = m.C_Sign(bad, buf, 1, buf, &len);
  rv["C_SignUpdate"] = m.C_SignUpdate(bad, buf, 1);
  rv["C_SignFinal"] = m.C_SignFinal(bad, buf, &len);
  rv["C_SignRecoverInit"] = m.C_SignRecoverInit(bad, &mech, 1);
  rv["C_SignRecover"] = m.C_SignRecover(bad, buf, 1, buf, &len);
  rv["C_VerifyInit"] = m.C_VerifyInit(bad, &mech, 1);
  rv["C_Verify"] = m.C_Verify(bad, buf, 1, buf, 1);
  rv["C_VerifyUpdate"] = m.C_VerifyUpdate(bad, buf, 1);
  rv["C_VerifyFinal"] = m.C_VerifyFinal(bad, buf, 1);
  rv["C_VerifyRecoverInit"] = m.C_VerifyRecoverInit(bad, &mech, 1);
  rv["C_VerifyRecover"] = m.C_VerifyRecover(bad, buf, 1, buf, &len);
  rv["C_DigestEncryptUpdate"] = m.C_DigestEncryptUpdate(bad, buf, 1, buf, &len);
  rv["C_DecryptDigestUpdate"] = m.C_DecryptDigestUpdate(bad, buf, 1, buf, &len);
  rv["C_SignEncryptUpdate"] = m.C_SignEncryptUpdate(bad, buf, 1, buf, &len);
  rv["C_DecryptVerifyUpdate"] = m.C_DecryptVerifyUpdate(bad, buf, 1, buf, &len);
  rv["C_GenerateKey"] = m.C_GenerateKey(bad, &mech, &attr, 1, &h);
  rv["C_GenerateKeyPair"] = m.C_GenerateKeyPair(bad, &mech, &attr, 1, &attr, 1, &h, &h2);
  rv["C_WrapKey"] = m.C_WrapKey(bad, &mech, 1, 2, buf, &len);
  rv["C_UnwrapKey"] = m.C_UnwrapKey(bad, &mech, 1, buf, 1, &attr, 1, &h);
  rv["C_DeriveKey"] = m.C_DeriveKey(bad, &mech, 1, &attr, 1, &h);
  rv["C_SeedRandom"] = m.C_SeedRandom(bad, buf, 1);
  rv["C_GenerateRandom"] = m.C_GenerateRandom(bad, buf, 1);
  rv["C_GetFunctionStatus"] = m.C_GetFunctionStatus(bad);
  rv["C_CancelFunction"] = m.C_CancelFunction(bad);
  // Without CKF_DONT_BLOCK this call could wait for a slot event and hang the test.
  rv["C_WaitForSlotEvent"] = m.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
  (void)mt;
  return rv;
}

TEST(PKCS11Module, EveryForwarderReachesItsEntryAndReturnsItsAnswer) {
  // Every entry is forced to one odd code, so that its answer can only come
  // from the provider; the first C_Finalize too, so that the module stays up.
  std::string script;
  // Builds one line per entry, such as "fail.C_GetInfo = 0x4242", while the finalise line reads
  // "fail.C_Finalize@1 = 0x4242" and so covers its first call only.
  for (const char* name : kForwarded)
    script += std::string("fail.") + name + (std::string(name) == "C_Finalize" ? "@1" : "") +
              " = 0x4242\n";
  FakeModuleFiles files(script);
  {
    // The inner scope destroys the module before the log is read, so that the C_Finalize made by
    // the destructor is in it.
    PKCS11Module module(fakeP11Path().c_str());
    ASSERT_TRUE(module.isBound());
    ASSERT_EQ(module.C_Initialize(), CKR_OK);
    auto answers = callEveryForwarder(module);
    // Catches an entry added to the .def file without a matching call in callEveryForwarder, which
    // would otherwise go untested.
    ASSERT_EQ(answers.size(), std::size(kForwarded));
    for (const auto& [name, rv] : answers) EXPECT_EQ(rv, 0x4242UL) << name;
  }
  std::string log = readFile(files.log);
  // C_Finalize is logged twice: the forwarded call, which was made to fail, and the one at
  // destruction, because the module still counts as initialised after that failure. The others
  // appear exactly once.
  for (const char* name : kForwarded)
    EXPECT_EQ(callsOf(log, name), name == std::string("C_Finalize") ? 2 : 1) << name;
  // 0x2 is CKF_OS_LOCKING_OK, which the call without arguments passes by itself. The blank at the
  // end keeps a longer value such as 0x20 from matching.
  EXPECT_NE(log.find("C_Initialize flags=0x2 "), std::string::npos) << log;
}

TEST(PKCS11Module, DestroyingFinalisesOnceAndInitialiseTakesTheCallersArguments) {
  FakeModuleFiles files("");
  {
    PKCS11Module module(fakeP11Path().c_str());
    CK_C_INITIALIZE_ARGS args{};
    // Zero differs from the 0x2 that the call without arguments sends, so the log shows whose
    // arguments reached the provider.
    args.flags = 0;
    ASSERT_EQ(module.C_Initialize(&args), CKR_OK);
    // The refused second call must not undo the first or add to it; the log below still has to
    // show a single C_Finalize.
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  }
  std::string log = readFile(files.log);
  EXPECT_EQ(callsOf(log, "C_Finalize"), 1) << log;
  EXPECT_NE(log.find("C_Initialize flags=0x0 "), std::string::npos) << log;
}

// A module that cannot be bound answers CKR_CRYPTOKI_NOT_INITIALIZED to every
// call and never calls anything, also when it is destroyed.
void expectUnbound(PKCS11Module& module) {
  EXPECT_FALSE(module.isBound());
  // The call without arguments and the call with a null pointer are different cases for the
  // wrapper, since the first supplies arguments of its own, so both are tried.
  EXPECT_EQ(module.C_Initialize(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(module.C_Initialize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  auto answers = callEveryForwarder(module);
  for (const auto& [name, rv] : answers) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
}

TEST(PKCS11Module, MissingFilePrintsTheLoaderTextBetweenNewlinesAndStaysUnbound) {
  // The folder has just been made and nothing is put in it, so the file is sure to be missing.
  std::string path = makePrivateTempDir("p11module") + "/missing.so";
  // Capturing starts before the module is built because the constructor does the loading and
  // prints the message.
  testing::internal::CaptureStdout();
  PKCS11Module module(path.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // Has to stop the test on short output, since front and back are undefined on an empty string.
  // Two characters are the least that can hold both newlines.
  ASSERT_GE(out.size(), 2U);
  EXPECT_EQ(out.front(), '\n');
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find(path), std::string::npos) << out;
  expectUnbound(module);
}

TEST(PKCS11Module, ModulesWithoutAUsableFunctionListStayUnbound) {
  // The first library loads but lacks the entry point; the second has it, but its function list
  // call fails. The loader has no complaint in either case, so nothing may be printed.
  for (const char* path : {P11NOLIST_PATH, P11BADLIST_PATH}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    PKCS11Module module(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectUnbound(module);
  }
}

TEST(PKCS11Module, BuiltInTokenIsNotThereYet) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  EXPECT_EQ(getSoftTokenFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(getSoftTokenFunctionList(&list), CKR_FUNCTION_NOT_SUPPORTED);
  // The refused call must leave the caller's pointer as it was, so a caller that ignores the code
  // does not pick up a stray list.
  EXPECT_EQ(list, nullptr);
  PKCS11Module module;
  expectUnbound(module);
}

// Opening has three steps, each with its own status: loading the library, finding the entry point
// and fetching the function list. Only a load failure is checked for loader text, and only a
// failed list call for the provider's code.
TEST(Pkcs11Caller, OpeningReportsWhichStepFailed) {
  auto missing = p11::openModule("/nonexistent/module.so", RTLD_NOW);
  EXPECT_EQ(missing.status, p11::OpenStatus::kNotLoaded);
  EXPECT_NE(missing.loaderText.find("/nonexistent/module.so"), std::string::npos);
  auto noEntry = p11::openModule(P11NOLIST_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(noEntry.status, p11::OpenStatus::kNoEntry);
  // The library itself was loaded, so its handle is still returned although the entry point is
  // missing.
  EXPECT_NE(noEntry.handle, nullptr);
  auto failing = p11::openModule(P11BADLIST_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(failing.status, p11::OpenStatus::kListFailed);
  EXPECT_EQ(failing.rv, CKR_FUNCTION_FAILED);
  EXPECT_EQ(failing.list, nullptr);
  auto good = p11::openModule(fakeP11Path().c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(good.status, p11::OpenStatus::kOk);
  EXPECT_NE(good.list, nullptr);
}

struct ExpectedText {
  unsigned long value;
  std::string text;
};

// Rows of pkcs11-texts.txt of one kind ("rv" or "mechanism").
std::vector<ExpectedText> expectedTexts(const std::string& kind) {
  std::ifstream in(PKCS11_TEXTS_FILE);
  std::vector<ExpectedText> rows;
  for (std::string line; std::getline(in, line);) {
    // The blank after the kind is matched too, so a kind cannot match a longer word that starts
    // the same way.
    if (line.empty() || line[0] == '#' || line.rfind(kind + " ", 0) != 0) continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // A row is the kind, a blank, a hex value, a tab and the text. The slice handed to stoul can
    // run on past the tab, but parsing stops at the first character that is not a hex digit: "rv
    // 5", a tab and "X" give the value 5 and the text "X".
    rows.push_back(
        {std::stoul(line.substr(kind.size() + 1, tab), nullptr, 16), line.substr(tab + 1)});
  }
  return rows;
}

TEST(Pkcs11Texts, EveryReturnValueRowAsItStands) {
  auto rows = expectedTexts("rv");
  // Fixes the number of rows, because with a missing or shortened file the loop below would check
  // little or nothing and still pass.
  EXPECT_EQ(rows.size(), 84U);
  for (const auto& row : rows)
    EXPECT_EQ(text(PKCS11Module::ckrText(row.value)), row.text) << std::hex << row.value;
  // Values without a row, among them the one just above CKR_VENDOR_DEFINED and the largest
  // possible, share a single fallback text.
  for (CK_RV other : {0x4UL, 0x80000001UL, 0x1FFUL, ~0UL})
    EXPECT_EQ(text(PKCS11Module::ckrText(other)), "errore sconosciuto") << std::hex << other;
}

TEST(Pkcs11Texts, EveryMechanismRowAsItStands) {
  auto rows = expectedTexts("mechanism");
  EXPECT_EQ(rows.size(), 172U);
  for (const auto& row : rows)
    EXPECT_EQ(text(PKCS11Module::mechanismName(row.value)), row.text) << std::hex << row.value;
  // The CKM_ prefix is not used uniformly, so a name cannot be worked out from its constant; these
  // two lines pin both forms.
  EXPECT_EQ(text(PKCS11Module::mechanismName(CKM_SHA256)), "SHA256");
  EXPECT_EQ(text(PKCS11Module::mechanismName(CKM_SHA256_HMAC)), "CKM_SHA256_HMAC");
  // Only the exact value 0x80000000 gets the vendor text. The next value up is treated as unknown,
  // not as part of a vendor range.
  EXPECT_EQ(text(PKCS11Module::mechanismName(0x80000000UL)), "VENDOR_DEFINED");
  EXPECT_EQ(text(PKCS11Module::mechanismName(0x80000001UL)), "Unknown Mechanism");
  EXPECT_EQ(text(PKCS11Module::mechanismName(CKM_ECDH1_DERIVE)), "Unknown Mechanism");
}

TEST(Pkcs11Texts, TypeNamesAndSessionStates) {
  struct Case {
    // Holds an owned array until the loop at the end hands it to text, which frees it.
    char* got;
    const char* want;
  };
  CK_SESSION_INFO s{};
  s.state = CKS_RW_SO_FUNCTIONS;
  CK_SESSION_INFO unknown{};
  // The standard session states run from 0 to 4, with CKS_RW_SO_FUNCTIONS as the last, so 5 is the
  // first value without a name.
  unknown.state = 5;
  const Case cases[] = {
      {PKCS11Module::keyTypeName(CKK_RSA), "RSA"},
      {PKCS11Module::keyTypeName(CKK_GENERIC_SECRET), "GENERIC_SECRET"},
      {PKCS11Module::keyTypeName(CKK_DES3), "DES3"},
      {PKCS11Module::keyTypeName(CKK_CDMF), "CDMF"},
      {PKCS11Module::keyTypeName(CKK_X9_42_DH), "Unknown type"},
      {PKCS11Module::keyTypeName(0x80000000UL), "VENDOR DEFINED"},
      {PKCS11Module::keyTypeName(0x80000001UL), "Unknown type"},
      {PKCS11Module::certificateTypeName(CKC_X_509), "X509"},
      {PKCS11Module::certificateTypeName(CKC_X_509_ATTR_CERT), "X509 Attribute"},
      {PKCS11Module::certificateTypeName(CKC_WTLS), "WTLS"},
      {PKCS11Module::certificateTypeName(0x80000000UL), "VENDOR DEFINED"},
      {PKCS11Module::certificateTypeName(3), "Unknown type"},
      {PKCS11Module::sessionStateText(&s), "RW_SO_FUNCTIONS"},
      {PKCS11Module::sessionStateText(&unknown), "Unknown State"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.got), c.want);
}

TEST(Pkcs11Texts, FlagWordsEachFollowedByOneBlankInBitOrder) {
  CK_SLOT_INFO slot{};
  // No flags must give an empty string and not null, which text would show as "<null>".
  EXPECT_EQ(text(PKCS11Module::slotFlagsText(&slot)), "");
  // The extra bit 0x100 has no word and must leave no trace in the result, not even a blank.
  slot.flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT | 0x100;
  EXPECT_EQ(text(PKCS11Module::slotFlagsText(&slot)), "TOKEN_PRESENT HW_SLOT ");

  CK_TOKEN_INFO token{};
  // With all bits set the result lists every word the function knows, in order, and shows that
  // bits without a name add nothing.
  token.flags = ~0UL;
  const std::string all =
      "RNG WRITE_PROTECTED LOGIN_REQUIRED USER_PIN_INITIALIZED RESTORE_KEY_NOT_NEEDED "
      "CLOCK_ON_TOKEN PROTECTED_AUTHENTICATION_PATH DUAL_CRYPTO_OPERATIONS TOKEN_INITIALIZED "
      "SECONDARY_AUTHENTICATION USER_PIN_COUNT_LOW USER_PIN_FINAL_TRY USER_PIN_LOCKED "
      "USER_PIN_TO_BE_CHANGED SO_PIN_COUNT_LOW SO_PIN_FINAL_TRY SO_PIN_LOCKED "
      "SO_PIN_TO_BE_CHANGED ";
  EXPECT_EQ(text(PKCS11Module::tokenFlagsText(&token)), all);
  // The flags are written here in the reverse of the expected order, so the order must come from
  // the bit values and not from the caller.
  token.flags = CKF_USER_PIN_LOCKED | CKF_LOGIN_REQUIRED;
  EXPECT_EQ(text(PKCS11Module::tokenFlagsText(&token)), "LOGIN_REQUIRED USER_PIN_LOCKED ");

  CK_MECHANISM_INFO mech{};
  mech.flags = ~0UL;
  EXPECT_EQ(text(PKCS11Module::mechanismFlagsText(&mech)),
            "HW ENCRYPT DECRYPT DIGEST SIGN SIGN_RECOVER VERIFY VERIFY_RECOVER GENERATE "
            "GENERATE_KEY_PAIR WRAP UNWRAP DERIVE EXTENSION ");

  CK_SESSION_INFO session{};
  session.flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  EXPECT_EQ(text(PKCS11Module::sessionFlagsText(&session)), "RW_SESSION SERIAL_SESSION ");
}

}  // namespace
