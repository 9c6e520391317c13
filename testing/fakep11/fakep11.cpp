// fakep11: scriptable PKCS#11 module for tests. See fakep11.h for the script
// format and the call log.
#include "fakep11.h"
#include "Pkcs11Params.h"

#include <p11-kit/pkcs11.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- names

struct NamedValue {
  const char* name;
  CK_ULONG value;
};

// Stringises the constant, so scripts and log lines use exactly the spelling of the PKCS#11
// header.
#define RV(x) \
  { #x, x }
// Read in both directions: parseRv() turns a script's name into a value, rvName() turns a value
// into the name in the log. A code missing here is logged in hex and can be scripted only as a
// number.
const NamedValue kReturnCodes[] = {
    RV(CKR_OK),
    RV(CKR_CANCEL),
    RV(CKR_HOST_MEMORY),
    RV(CKR_SLOT_ID_INVALID),
    RV(CKR_GENERAL_ERROR),
    RV(CKR_FUNCTION_FAILED),
    RV(CKR_ARGUMENTS_BAD),
    RV(CKR_NO_EVENT),
    RV(CKR_NEED_TO_CREATE_THREADS),
    RV(CKR_CANT_LOCK),
    RV(CKR_ATTRIBUTE_READ_ONLY),
    RV(CKR_ATTRIBUTE_SENSITIVE),
    RV(CKR_ATTRIBUTE_TYPE_INVALID),
    RV(CKR_ATTRIBUTE_VALUE_INVALID),
    RV(CKR_ACTION_PROHIBITED),
    RV(CKR_DATA_INVALID),
    RV(CKR_DATA_LEN_RANGE),
    RV(CKR_DEVICE_ERROR),
    RV(CKR_DEVICE_MEMORY),
    RV(CKR_DEVICE_REMOVED),
    RV(CKR_ENCRYPTED_DATA_INVALID),
    RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    RV(CKR_FUNCTION_CANCELED),
    RV(CKR_FUNCTION_NOT_PARALLEL),
    RV(CKR_FUNCTION_NOT_SUPPORTED),
    RV(CKR_KEY_HANDLE_INVALID),
    RV(CKR_KEY_SIZE_RANGE),
    RV(CKR_KEY_TYPE_INCONSISTENT),
    RV(CKR_KEY_NOT_NEEDED),
    RV(CKR_KEY_CHANGED),
    RV(CKR_KEY_NEEDED),
    RV(CKR_KEY_INDIGESTIBLE),
    RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
    RV(CKR_KEY_NOT_WRAPPABLE),
    RV(CKR_KEY_UNEXTRACTABLE),
    RV(CKR_MECHANISM_INVALID),
    RV(CKR_MECHANISM_PARAM_INVALID),
    RV(CKR_OBJECT_HANDLE_INVALID),
    RV(CKR_OPERATION_ACTIVE),
    RV(CKR_OPERATION_NOT_INITIALIZED),
    RV(CKR_PIN_INCORRECT),
    RV(CKR_PIN_INVALID),
    RV(CKR_PIN_LEN_RANGE),
    RV(CKR_PIN_EXPIRED),
    RV(CKR_PIN_LOCKED),
    RV(CKR_SESSION_CLOSED),
    RV(CKR_SESSION_COUNT),
    RV(CKR_SESSION_HANDLE_INVALID),
    RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    RV(CKR_SESSION_READ_ONLY),
    RV(CKR_SESSION_EXISTS),
    RV(CKR_SESSION_READ_ONLY_EXISTS),
    RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
    RV(CKR_SIGNATURE_INVALID),
    RV(CKR_SIGNATURE_LEN_RANGE),
    RV(CKR_TEMPLATE_INCOMPLETE),
    RV(CKR_TEMPLATE_INCONSISTENT),
    RV(CKR_TOKEN_NOT_PRESENT),
    RV(CKR_TOKEN_NOT_RECOGNIZED),
    RV(CKR_TOKEN_WRITE_PROTECTED),
    RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_USER_ALREADY_LOGGED_IN),
    RV(CKR_USER_NOT_LOGGED_IN),
    RV(CKR_USER_PIN_NOT_INITIALIZED),
    RV(CKR_USER_TYPE_INVALID),
    RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    RV(CKR_USER_TOO_MANY_TYPES),
    RV(CKR_WRAPPED_KEY_INVALID),
    RV(CKR_WRAPPED_KEY_LEN_RANGE),
    RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
    RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
    RV(CKR_RANDOM_NO_RNG),
    RV(CKR_DOMAIN_PARAMS_INVALID),
    RV(CKR_CURVE_NOT_SUPPORTED),
    RV(CKR_BUFFER_TOO_SMALL),
    RV(CKR_SAVED_STATE_INVALID),
    RV(CKR_INFORMATION_SENSITIVE),
    RV(CKR_STATE_UNSAVEABLE),
    RV(CKR_CRYPTOKI_NOT_INITIALIZED),
    RV(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    RV(CKR_MUTEX_BAD),
    RV(CKR_MUTEX_NOT_LOCKED),
    RV(CKR_NEW_PIN_MODE),
    RV(CKR_NEXT_OTP),
    RV(CKR_EXCEEDED_MAX_ITERATIONS),
    RV(CKR_FIPS_SELF_TEST_FAILED),
    RV(CKR_LIBRARY_LOAD_FAILED),
    RV(CKR_PIN_TOO_WEAK),
    RV(CKR_PUBLIC_KEY_INVALID),
    RV(CKR_FUNCTION_REJECTED),
};

// Used for logging only. A type that is not listed appears as a number, for example CKA_VALUE_LEN
// as 0x161.
const NamedValue kAttributeNames[] = {
    RV(CKA_CLASS),
    RV(CKA_TOKEN),
    RV(CKA_PRIVATE),
    RV(CKA_LABEL),
    RV(CKA_APPLICATION),
    RV(CKA_VALUE),
    RV(CKA_OBJECT_ID),
    RV(CKA_CERTIFICATE_TYPE),
    RV(CKA_ISSUER),
    RV(CKA_SERIAL_NUMBER),
    RV(CKA_TRUSTED),
    RV(CKA_CERTIFICATE_CATEGORY),
    RV(CKA_KEY_TYPE),
    RV(CKA_SUBJECT),
    RV(CKA_ID),
    RV(CKA_SENSITIVE),
    RV(CKA_ENCRYPT),
    RV(CKA_DECRYPT),
    RV(CKA_WRAP),
    RV(CKA_UNWRAP),
    RV(CKA_SIGN),
    RV(CKA_SIGN_RECOVER),
    RV(CKA_VERIFY),
    RV(CKA_VERIFY_RECOVER),
    RV(CKA_DERIVE),
    RV(CKA_MODULUS),
    RV(CKA_MODULUS_BITS),
    RV(CKA_PUBLIC_EXPONENT),
    RV(CKA_PRIVATE_EXPONENT),
    RV(CKA_PRIME_1),
    RV(CKA_PRIME_2),
    RV(CKA_EXPONENT_1),
    RV(CKA_EXPONENT_2),
    RV(CKA_COEFFICIENT),
    RV(CKA_EXTRACTABLE),
    RV(CKA_LOCAL),
    RV(CKA_NEVER_EXTRACTABLE),
    RV(CKA_ALWAYS_SENSITIVE),
    RV(CKA_MODIFIABLE),
    RV(CKA_ALWAYS_AUTHENTICATE),
};
#undef RV

// The names a script may put after "fail."; anything else is reported as a script error, so a
// misspelt function does not pass unnoticed.
const char* const kFunctionNames[] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
    "C_WaitForSlotEvent",
};

std::string hexOf(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

std::string hexBytes(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: 0x3f gives '3' and then 'f'.
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string rvName(CK_RV rv) {
  for (const auto& e : kReturnCodes)
    if (e.value == rv) return e.name;
  return hexOf(rv);
}

std::string attrName(CK_ATTRIBUTE_TYPE t) {
  for (const auto& e : kAttributeNames)
    if (e.value == t) return e.name;
  return hexOf(t);
}

bool isUlongAttr(CK_ATTRIBUTE_TYPE t) {
  // Decides which values templateText() prints as decimal numbers. A numeric type that is not
  // named here is logged as raw bytes in the machine's byte order.
  return t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE ||
         t == CKA_MODULUS_BITS || t == CKA_CERTIFICATE_CATEGORY;
}

bool isBoolAttr(CK_ATTRIBUTE_TYPE t) {
  // Serves two callers: templateText() prints these as 0 or 1, and templateValid() refuses them
  // unless they are one byte of 0 or 1. Adding a type therefore also tightens the checks of
  // C_GenerateKey and C_UnwrapKey.
  switch (t) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_ALWAYS_AUTHENTICATE: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- model

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// A token or session object. The attribute map is what callers can read and search by; for RSA
// private keys the separate flags drive the decisions, so code that changes one has to bring the
// other in line. Secret keys are judged by the map through allows().
struct Object {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS cls = CKO_DATA;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
  bool isPrivate = false;
  bool canSign = false;
  bool canDecrypt = false;
  bool alwaysAuthenticate = false;
  bool extractable = false;
  // Shared ownership, because objects are copied and moved while the slot list is built and
  // changed; the last holder frees the key.
  std::shared_ptr<EVP_PKEY> key;  // private keys only
  CK_KEY_TYPE keyType = CKK_RSA;
  // Kept out of the attribute map, so C_GetAttributeValue does not find the value that the token
  // uses.
  Bytes secret;                 // secret keys: the key value
  // 0 means a token object. Session handles start at 1, so closing a session cannot match such an
  // object.
  CK_SESSION_HANDLE owner = 0;  // session objects: their session
};

// A slot together with its token: what the script configured first, the login state last. The
// counters and the PINs also change at run time, and the next C_Initialize reads the script's
// values again.
struct Slot {
  CK_SLOT_ID id = 0;
  std::string description, manufacturer = "Orvo fakep11";
  bool tokenPresent = true;
  bool removable = true;
  std::string label, tokenManufacturer = "Orvo fakep11", model = "fakep11", serial;
  std::string pin = "12345678", soPin = "87654321";
  bool pinLocked = false;
  unsigned long pinTries = 0;  // 0: unlimited
  // Counts down on wrong user PINs and goes back to pinTries on a correct one. It has no meaning
  // while pinTries is 0.
  unsigned long pinTriesLeft = 0;
  // Set by a wrong PIN and cleared by a good one; it becomes the "count low" token flag.
  bool pinCountLow = false;
  // Allows C_Login without a PIN, as if it had been entered on a reader's keypad.
  bool protectedAuth = false;
  // Only reported in the token flags. Whether an object can be seen depends on its own private
  // flag and on the login, not on this.
  bool loginRequired = true;
  bool userPinInitialized = true;
  std::vector<Object> objects;
  // runtime
  bool userLoggedIn = false;
  bool soLoggedIn = false;
};

// A session runs one operation at a time, and a search counts as one: C_SignInit answers
// CKR_OPERATION_ACTIVE until C_FindObjectsFinal is called. Sign and Decrypt mean RSA; Encrypt,
// SecretDecrypt, Mac and MacVerify work with a secret key.
enum class Op { None, Find, Sign, Decrypt, Encrypt, SecretDecrypt, Mac, MacVerify };

struct Session {
  CK_SESSION_HANDLE handle = 0;
  // An index stays right because the slot list is complete before initialisation ends and is not
  // changed until the state is replaced as a whole.
  size_t slot = 0;  // index into State::slots
  CK_FLAGS flags = 0;
  Op op = Op::None;
  // The handles that matched when the search began, so objects created later do not appear in a
  // running search.
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundPos = 0;
  const Object* key = nullptr;
  // Set by a context-specific C_Login and used up by one RSA operation, which is what a key with
  // always_authenticate asks for.
  bool contextAuthenticated = false;
  // Secret-key operations keep the key by handle and their parameters.
  CK_OBJECT_HANDLE secretKey = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  Bytes iv;
  // Effective RC2 key bits from the mechanism parameter; 0 for DES and triple DES, which have no
  // such setting.
  CK_ULONG effectiveBits = 0;
};

// One "fail." line of the script: the code to return and the call it applies to.
struct Forced {
  unsigned long nth = 0;  // 0: every call
  CK_RV rv = CKR_OK;
};

// Everything that one C_Initialize sets up and C_Finalize throws away. Keeping it in one value
// lets both functions replace it by assignment, with no field left over from an earlier run.
struct State {
  bool initialized = false;
  std::string infoManufacturer = "Orvo", infoDescription = "Orvo fakep11 test module";
  std::vector<Slot> slots;
  std::map<std::string, std::vector<Forced>> forced;
  // Calls per function since initialisation, compared with the number after '@' in the script.
  std::map<std::string, unsigned long> calls;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextHandle = 1;
};

// Guards the state below. It is not recursive, so a helper called from an entry point must not use
// FAKE_ENTER again.
std::mutex gMutex;
State gState;
// Lives outside State because C_Finalize resets that. "fail.C_Initialize@2" can thus refer to the
// second initialisation of the process.
unsigned long gInitializeCalls = 0;  // since load

// ---------------------------------------------------------------- log

void appendLog(const std::string& line) {
  // Looked up for every line, so a test can set or change the log path after the module has been
  // loaded. Without the variable nothing is logged.
  const char* path = std::getenv(ORVO_FAKEP11_LOG_ENV);
  if (path == nullptr || *path == '\0') return;
  // Opened and closed for each line, in append mode, so that lines from several processes go to
  // the end of the same file, and a test may read it at any moment.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  // write may take only part of the line or be interrupted by a signal. Any other error drops the
  // rest silently, since logging must not change what the module answers.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Collects one log line while the call runs. The parts come out as name, lead, fields and result,
// for example "C_Sign session=1 slot=0x0 datalen=35 rv=CKR_OK", although datalen was added before
// the session was looked up.
class Call {
 public:
  explicit Call(const char* name) : name_(name) {}
  // Session and slot come first in the line, whenever they are added.
  Call& lead(const char* key, const std::string& value) {
    lead_ += ' ';
    lead_ += key;
    lead_ += '=';
    lead_ += value;
    return *this;
  }
  Call& field(const char* key, const std::string& value) {
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    fields_ += value;
    return *this;
  }
  Call& dec(const char* key, unsigned long v) { return field(key, std::to_string(v)); }
  Call& hex(const char* key, unsigned long v) { return field(key, hexOf(v)); }
  CK_RV ret(CK_RV rv) {
    // Writing the line is tied to returning the code, so every exit of an entry point goes through
    // ret(). A plain return would leave the call out of the log.
    appendLog(name_ + lead_ + fields_ + " rv=" + rvName(rv));
    return rv;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string lead_;
  std::string fields_;
};

// Counts the call and returns a forced code when the script asks for one.
std::optional<CK_RV> forcedFor(const std::string& name) {
  // Counted before the lookup, so the first call has number 1 and calls without a scripted failure
  // count too.
  unsigned long n = ++gState.calls[name];
  auto it = gState.forced.find(name);
  if (it == gState.forced.end()) return std::nullopt;
  std::optional<CK_RV> everyCall;
  for (const auto& f : it->second) {
    // An exact call number beats a rule for every call. With "fail.C_Sign" and "fail.C_Sign@2"
    // both present, call 1 returns the first code, call 2 the second and call 3 the first again.
    // Of several rules for every call the last one wins.
    if (f.nth == n) return f.rv;
    if (f.nth == 0) everyCall = f.rv;
  }
  return everyCall;
}

// ---------------------------------------------------------------- script

struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string trim(const std::string& s) {
  // Only blanks and tabs are removed; the carriage return of a DOS line end is cut off in
  // loadScript() beforehand.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

unsigned long parseNumber(const std::string& v) {
  // Signs are refused here because strtoull would accept "-1" and turn it into the largest number.
  if (v.empty() || v[0] == '-' || v[0] == '+') throw ScriptError("bad number '" + v + "'");
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: "10" is ten, "0x10" is sixteen and "010" is eight.
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  // errno shows overflow, and the end pointer catches text without digits or with something after
  // them. The last test matters where CK_ULONG is narrower than unsigned long long.
  if (errno != 0 || end == v.c_str() || *end != '\0' ||
      n > static_cast<unsigned long long>(static_cast<CK_ULONG>(-1)))
    throw ScriptError("bad number '" + v + "'");
  return static_cast<unsigned long>(n);
}

bool parseBool(const std::string& v) {
  if (v == "yes" || v == "true" || v == "1") return true;
  if (v == "no" || v == "false" || v == "0") return false;
  throw ScriptError("bad boolean '" + v + "'");
}

CK_RV parseRv(const std::string& v) {
  for (const auto& e : kReturnCodes)
    if (v == e.name) return e.value;
  // The numeric form permits codes without a name in the table, such as vendor-defined ones from
  // 0x80000000 upwards.
  if (!v.empty() && (v[0] >= '0' && v[0] <= '9')) return parseNumber(v);
  throw ScriptError("unknown return code '" + v + "'");
}

Bytes parseHex(const std::string& v) {
  // Empty text is valid and gives empty bytes, while half a byte is not. "1f" becomes 1 * 16 + 15
  // = 31.
  if (v.size() % 2 != 0) throw ScriptError("odd number of hex digits in '" + v + "'");
  Bytes out;
  for (size_t i = 0; i < v.size(); i += 2) {
    auto nib = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw ScriptError("bad hex '" + v + "'");
    };
    out.push_back(static_cast<unsigned char>(nib(v[i]) * 16 + nib(v[i + 1])));
  }
  return out;
}

std::string limited(const std::string& v, size_t max, const std::string& key) {
  // The limits are the widths of the fixed PKCS#11 text fields. A long text is reported here
  // rather than cut off later in padCopy().
  if (v.size() > max)
    throw ScriptError(key + ": text longer than " + std::to_string(max) + " bytes");
  return v;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScriptError("cannot read " + path);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

struct ObjectSpec {
  // The object as written in the script, before anything is loaded. Its lines may come in any
  // order, so checks that need several of them wait until buildObject().
  std::string cls, file, label, keyType;
  Bytes id, value;
  // Left empty when the script says nothing, because the default depends on the class: "private"
  // is yes for private and secret keys but no for certificates and public keys.
  std::optional<bool> isPrivate, sign, decrypt, alwaysAuth, showPublic, extractable;
};

struct SlotSpec {
  Slot slot;
  // Remember what the script set. Defaults contain the slot number, and an empty text given on
  // purpose must not be replaced by one.
  bool idSet = false, descriptionSet = false, labelSet = false, serialSet = false;
  std::map<unsigned long, ObjectSpec> objects;
};

Bytes ulongBytes(CK_ULONG v) {
  // Machine width and byte order, the form in which a caller passes a CK_ULONG. This is what lets
  // C_FindObjectsInit compare attributes byte by byte.
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes boolBytes(bool v) { return Bytes{static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)}; }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes bnParam(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) throw ScriptError("cannot read RSA key");
  // The shortest big-endian form, without a leading zero byte.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

template <typename T, typename F>
Bytes derOf(T* v, F i2d) {
  // The first call measures and the second writes. i2d moves the pointer it is given, so it works
  // on a copy of the buffer's start.
  int len = i2d(v, nullptr);
  if (len <= 0) throw ScriptError("cannot encode certificate field");
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d(v, &p);
  return out;
}

EvpKey loadKey(const std::string& path, bool wantPrivate) {
  Bytes data = readFile(path);
  // The BIO reads directly from data without copying it, so data must outlive the BIO and may be
  // wiped only after BIO_free.
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  if (k == nullptr && !wantPrivate) {
    // The first attempt has consumed the input, so the BIO is rewound before the text is read
    // again as a public key. A "pubkey" object can thus name either a private or a public key
    // file.
    BIO_reset(bio);
    k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  }
  BIO_free(bio);
  OPENSSL_cleanse(data.data(), data.size());
  if (k == nullptr) throw ScriptError("cannot read key " + path);
  // Ownership is taken before the type check, so the exception for a key that is not RSA frees it.
  EvpKey key(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) throw ScriptError(path + ": not an RSA key");
  return key;
}

// Secret key types of the script and of C_GenerateKey, with their lengths.
struct SecretType {
  const char* name;
  CK_KEY_TYPE type;
  // Limits in bytes, both included; buildObject() checks the script's value against them.
  size_t minLength, maxLength;
};
const SecretType kSecretTypes[] = {{"des", CKK_DES, 8, 8},
                                   {"des2", CKK_DES2, 16, 16},
                                   {"des3", CKK_DES3, 24, 24},
                                   {"rc2", CKK_RC2, 1, 128},
                                   {"generic", CKK_GENERIC_SECRET, 1, 1024}};

// A secret key object: what the token answers of it, the value kept apart
// (CKA_VALUE is sensitive).
Object secretObject(CK_KEY_TYPE type, Bytes value) {
  Object o;
  o.cls = CKO_SECRET_KEY;
  o.keyType = type;
  o.attrs[CKA_CLASS] = ulongBytes(CKO_SECRET_KEY);
  o.attrs[CKA_KEY_TYPE] = ulongBytes(type);
  o.attrs[CKA_VALUE_LEN] = ulongBytes(value.size());
  // All uses are permitted to begin with. A template applied afterwards in C_GenerateKey can
  // switch single ones off.
  for (CK_ATTRIBUTE_TYPE a : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_VERIFY})
    o.attrs[a] = boolBytes(true);
  o.attrs[CKA_SENSITIVE] = boolBytes(true);
  o.attrs[CKA_EXTRACTABLE] = boolBytes(false);
  o.secret = std::move(value);
  return o;
}

Object buildObject(const ObjectSpec& spec, const std::string& where) {
  if (spec.cls == "secret") {
    const SecretType* type = nullptr;
    for (const auto& t : kSecretTypes)
      if (spec.keyType == t.name) type = &t;
    if (!type) throw ScriptError(where + ".key_type must be des, des2, des3, rc2 or generic");
    // Checked here because the ciphers later read as many key bytes as the type implies, without
    // looking at the length again.
    if (spec.value.size() < type->minLength || spec.value.size() > type->maxLength)
      throw ScriptError(where + ".value has the wrong length for its key type");
    Object o = secretObject(type->type, spec.value);
    o.attrs[CKA_TOKEN] = boolBytes(true);
    o.attrs[CKA_LABEL] = bytesOf(spec.label);
    o.attrs[CKA_ID] = spec.id;
    o.isPrivate = spec.isPrivate.value_or(true);
    o.attrs[CKA_PRIVATE] = boolBytes(o.isPrivate);
    return o;
  }
  // The remaining classes take their content from a file; a secret key has its value in the script
  // and has already returned.
  if (spec.file.empty()) throw ScriptError(where + ".file missing");
  Object o;
  o.attrs[CKA_TOKEN] = boolBytes(true);
  o.attrs[CKA_MODIFIABLE] = boolBytes(false);
  o.attrs[CKA_LABEL] = bytesOf(spec.label);
  o.attrs[CKA_ID] = spec.id;
  if (spec.cls == "cert") {
    o.cls = CKO_CERTIFICATE;
    Bytes data = readFile(spec.file);
    const unsigned char* p = data.data();
    // DER is tried first and PEM second, so certificate files may have either form. d2i moves only
    // the pointer p, and data is still whole for the second attempt.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (cert == nullptr) {
      BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
      cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    if (cert == nullptr) throw ScriptError("cannot read certificate " + spec.file);
    // derOf() throws when a field cannot be encoded. The certificate is a raw pointer, so it is
    // freed on that way out as well.
    try {
      o.attrs[CKA_VALUE] = derOf(cert, i2d_X509);
      o.attrs[CKA_SUBJECT] = derOf(X509_get_subject_name(cert), i2d_X509_NAME);
      o.attrs[CKA_ISSUER] = derOf(X509_get_issuer_name(cert), i2d_X509_NAME);
      // The serial number is stored as a complete DER INTEGER with tag and length, as PKCS#11
      // defines CKA_SERIAL_NUMBER, and not as the bare number.
      o.attrs[CKA_SERIAL_NUMBER] =
          derOf(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert)), i2d_ASN1_INTEGER);
    } catch (...) {
      X509_free(cert);
      throw;
    }
    X509_free(cert);
    o.attrs[CKA_CERTIFICATE_TYPE] = ulongBytes(CKC_X_509);
    o.attrs[CKA_TRUSTED] = boolBytes(false);
    o.attrs[CKA_CERTIFICATE_CATEGORY] = ulongBytes(0);
    o.isPrivate = spec.isPrivate.value_or(false);
  } else if (spec.cls == "privkey" || spec.cls == "pubkey") {
    bool priv = spec.cls == "privkey";
    // For a private key object the file must hold the private key; for a public one either kind
    // will do.
    EvpKey key = loadKey(spec.file, priv);
    o.attrs[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
    o.attrs[CKA_MODULUS] = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    o.attrs[CKA_PUBLIC_EXPONENT] = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    o.attrs[CKA_SUBJECT] = Bytes{};
    o.attrs[CKA_DERIVE] = boolBytes(false);
    o.attrs[CKA_LOCAL] = boolBytes(false);
    if (priv) {
      o.cls = CKO_PRIVATE_KEY;
      // The flags are kept twice, as fields for the checks in initRsa() and runRsa() and as
      // attributes for callers that ask.
      o.canSign = spec.sign.value_or(true);
      o.canDecrypt = spec.decrypt.value_or(true);
      o.alwaysAuthenticate = spec.alwaysAuth.value_or(false);
      o.isPrivate = spec.isPrivate.value_or(true);
      o.attrs[CKA_SIGN] = boolBytes(o.canSign);
      o.attrs[CKA_DECRYPT] = boolBytes(o.canDecrypt);
      o.attrs[CKA_SIGN_RECOVER] = boolBytes(false);
      o.attrs[CKA_UNWRAP] = boolBytes(false);
      o.attrs[CKA_SENSITIVE] = boolBytes(true);
      o.attrs[CKA_ALWAYS_SENSITIVE] = boolBytes(true);
      o.extractable = spec.extractable.value_or(false);
      o.attrs[CKA_EXTRACTABLE] = boolBytes(o.extractable);
      o.attrs[CKA_NEVER_EXTRACTABLE] = boolBytes(!o.extractable);
      o.attrs[CKA_ALWAYS_AUTHENTICATE] = boolBytes(o.alwaysAuthenticate);
      // Only private key objects keep the OpenSSL key. For a public one the attributes are all
      // that remains, and the key is freed on return.
      o.key.reset(key.release(), EVP_PKEY_free);
      // With show_public = no the token does not tell the modulus and exponent of its private key,
      // so a caller has to learn the key size elsewhere.
      if (!spec.showPublic.value_or(true)) {
        o.attrs.erase(CKA_MODULUS);
        o.attrs.erase(CKA_PUBLIC_EXPONENT);
      }
    } else {
      o.cls = CKO_PUBLIC_KEY;
      o.isPrivate = spec.isPrivate.value_or(false);
      o.attrs[CKA_MODULUS_BITS] = ulongBytes(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key.get())));
      o.attrs[CKA_VERIFY] = boolBytes(true);
      o.attrs[CKA_ENCRYPT] = boolBytes(true);
      o.attrs[CKA_VERIFY_RECOVER] = boolBytes(false);
      o.attrs[CKA_WRAP] = boolBytes(false);
    }
  } else {
    throw ScriptError(where + ".class must be cert, privkey, pubkey or secret");
  }
  // Stored last, since the branches above decide on class and privacy.
  o.attrs[CKA_CLASS] = ulongBytes(o.cls);
  o.attrs[CKA_PRIVATE] = boolBytes(o.isPrivate);
  return o;
}

bool isFunctionName(const std::string& n) {
  for (const char* f : kFunctionNames)
    if (n == f) return true;
  return false;
}

// Splits "a.b.c" into parts.
std::vector<std::string> splitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last part is added even when it is empty, so the result has at least one element and
  // callers may read the first without a check.
  parts.push_back(cur);
  return parts;
}

void applyObjectKey(ObjectSpec& o, const std::string& field, const std::string& value,
                    const std::string& baseDir, const std::string& key) {
  // A key given twice keeps its last value. The class is stored unchecked and judged in
  // buildObject(), while numbers, hex and booleans fail at once with the line they stand on. A
  // relative file name is resolved against the script's folder.
  if (field == "class")
    o.cls = value;
  else if (field == "file")
    o.file = (!value.empty() && value[0] == '/') ? value : baseDir + "/" + value;
  else if (field == "id")
    o.id = parseHex(value);
  else if (field == "label")
    o.label = value;
  else if (field == "private")
    o.isPrivate = parseBool(value);
  else if (field == "sign")
    o.sign = parseBool(value);
  else if (field == "decrypt")
    o.decrypt = parseBool(value);
  else if (field == "always_authenticate")
    o.alwaysAuth = parseBool(value);
  else if (field == "show_public")
    o.showPublic = parseBool(value);
  else if (field == "extractable")
    o.extractable = parseBool(value);
  else if (field == "key_type")
    o.keyType = value;
  else if (field == "value")
    o.value = parseHex(value);
  else
    throw ScriptError("unknown key " + key);
}

void applySlotKey(SlotSpec& s, const std::vector<std::string>& parts, const std::string& value,
                  const std::string& baseDir, const std::string& key) {
  // parts[0] == "slot", parts[1] == N
  Slot& sl = s.slot;
  // Cuts off "slot.N." with its two dots. For "slot.3.token.label" that is 4 + 1 + 2 = 7
  // characters, which leaves "token.label".
  const std::string rest = key.substr(parts[0].size() + parts[1].size() + 2);
  if (rest == "id") {
    sl.id = parseNumber(value);
    s.idSet = true;
  } else if (rest == "description") {
    sl.description = limited(value, 64, key);
    s.descriptionSet = true;
  } else if (rest == "manufacturer")
    sl.manufacturer = limited(value, 32, key);
  else if (rest == "token")
    sl.tokenPresent = parseBool(value);
  else if (rest == "removable")
    sl.removable = parseBool(value);
  else if (rest == "token.label") {
    sl.label = limited(value, 32, key);
    s.labelSet = true;
  } else if (rest == "token.manufacturer")
    sl.tokenManufacturer = limited(value, 32, key);
  else if (rest == "token.model")
    sl.model = limited(value, 16, key);
  else if (rest == "token.serial") {
    sl.serial = limited(value, 16, key);
    s.serialSet = true;
  } else if (rest == "token.pin")
    sl.pin = value;
  else if (rest == "token.so_pin")
    sl.soPin = value;
  else if (rest == "token.pin_locked")
    sl.pinLocked = parseBool(value);
  else if (rest == "token.pin_tries")
    sl.pinTries = parseNumber(value);
  else if (rest == "token.protected_auth")
    sl.protectedAuth = parseBool(value);
  else if (rest == "token.login_required")
    sl.loginRequired = parseBool(value);
  else if (rest == "token.user_pin_initialized")
    sl.userPinInitialized = parseBool(value);
  else if (parts.size() == 5 && parts[2] == "object") {
    // Form "slot.N.object.M.FIELD". The first mention of M creates the object, so the numbers need
    // not start at 0 or be without gaps.
    unsigned long m = parseNumber(parts[3]);
    applyObjectKey(s.objects[m], parts[4], value, baseDir, key);
  } else {
    throw ScriptError("unknown key " + key);
  }
}

// Parses the script into a fresh state (throws ScriptError).
State loadScript(const std::string& path) {
  State st;
  std::string baseDir = ".";
  // "/tmp/x/script" gives "/tmp/x", and a name without a slash gives the current folder.
  if (auto slash = path.rfind('/'); slash != std::string::npos)
    baseDir = slash == 0 ? "/" : path.substr(0, slash);
  Bytes raw = readFile(path);
  std::string text(raw.begin(), raw.end());
  std::istringstream in(text);
  std::string line;
  unsigned lineNo = 0;
  std::map<unsigned long, SlotSpec> slots;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    // '#' starts a comment only as the first character of a line; after a value it belongs to that
    // value.
    if (t.empty() || t[0] == '#') continue;
    // The first '=' separates key and value, so a value may contain further ones.
    size_t eq = t.find('=');
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (eq == std::string::npos) throw ScriptError(where + "expected KEY = VALUE");
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    // One pair of quotes is removed after trimming, which is the way to write a value with leading
    // or trailing blanks.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    try {
      auto parts = splitDots(key);
      if (parts.size() == 2 && parts[0] == "fail") {
        Forced f;
        std::string fn = parts[1];
        // "fail.C_Sign@2" stands for the second call of C_Sign. 0 is refused because Forced uses
        // it for "every call".
        if (auto at = fn.find('@'); at != std::string::npos) {
          f.nth = parseNumber(fn.substr(at + 1));
          if (f.nth == 0) throw ScriptError("call numbers start at 1");
          fn = fn.substr(0, at);
        }
        // C_GetFunctionList does not look at forced codes, so a rule for it would have no effect
        // and is reported as an error.
        if (!isFunctionName(fn) || fn == "C_GetFunctionList")
          throw ScriptError("unknown or unscriptable function " + fn);
        f.rv = parseRv(value);
        st.forced[fn].push_back(f);
      } else if (key == "info.manufacturer") {
        st.infoManufacturer = limited(value, 32, key);
      } else if (key == "info.description") {
        st.infoDescription = limited(value, 32, key);
      } else if (parts.size() >= 3 && parts[0] == "slot") {
        unsigned long n = parseNumber(parts[1]);
        applySlotKey(slots[n], parts, value, baseDir, key);
      } else {
        throw ScriptError("unknown key " + key);
      }
    } catch (const ScriptError& e) {
      // Adds file and line number to the message of whatever parser failed, so those helpers need
      // not know where they are.
      throw ScriptError(where + e.what());
    }
  }
  // Handles start at 1, because 0 is the invalid handle in PKCS#11.
  CK_OBJECT_HANDLE nextHandle = 1;
  // The map is ordered by slot number, and so are the objects within a slot. The slot list and the
  // handles therefore do not depend on the order of the script's lines.
  for (auto& [n, spec] : slots) {
    Slot sl = spec.slot;
    if (!spec.idSet) sl.id = n;
    if (!spec.descriptionSet) sl.description = "Fake Slot " + std::to_string(n);
    if (!spec.labelSet) sl.label = "Fake Token " + std::to_string(n);
    if (!spec.serialSet) sl.serial = "FAKE" + std::to_string(n);
    sl.description = limited(sl.description, 64, "slot description");
    // Checked again for the text built from the slot number: "FAKE" leaves 12 digits, so a larger
    // number needs a serial of its own.
    sl.serial = limited(sl.serial, 16, "token serial");
    sl.pinTriesLeft = sl.pinTries;
    // findSlot() takes the first match, so a second slot with the same id could not be reached.
    // This happens when an explicit id equals another slot's id or number.
    for (const auto& s2 : st.slots)
      if (s2.id == sl.id) throw ScriptError(path + ": slot id " + hexOf(sl.id) + " used twice");
    for (auto& [m, ospec] : spec.objects) {
      std::string where = "slot." + std::to_string(n) + ".object." + std::to_string(m);
      try {
        Object o = buildObject(ospec, where);
        o.handle = nextHandle++;
        sl.objects.push_back(std::move(o));
      } catch (const ScriptError& e) {
        throw ScriptError(path + ": " + where + ": " + e.what());
      }
    }
    st.slots.push_back(std::move(sl));
  }
  // Objects made by calls later continue the numbering, so their handles do not collide with those
  // of the script.
  st.nextHandle = nextHandle;
  return st;
}

// ---------------------------------------------------------------- helpers

void padCopy(unsigned char* dst, size_t size, const std::string& s) {
  // PKCS#11 text fields are filled with blanks and have no terminating zero; text that is too long
  // is cut at the field size.
  std::memset(dst, ' ', size);
  std::memcpy(dst, s.data(), std::min(size, s.size()));
}

// The optional index is for callers that go on to deal with sessions, which refer to their slot by
// position and not by id.
Slot* findSlot(CK_SLOT_ID id, size_t* index = nullptr) {
  for (size_t i = 0; i < gState.slots.size(); ++i) {
    if (gState.slots[i].id == id) {
      if (index) *index = i;
      return &gState.slots[i];
    }
  }
  return nullptr;
}

Session* findSession(CK_SESSION_HANDLE h, Call& call) {
  auto it = gState.sessions.find(h);
  // Logged before the check, so a call with an unknown handle still shows which one it used; only
  // the slot is missing then.
  call.lead("session", std::to_string(h));
  if (it == gState.sessions.end()) return nullptr;
  call.lead("slot", hexOf(gState.slots[it->second.slot].id));
  return &it->second;
}

// Only the user's login reveals private objects; a security officer sees the public ones.
bool visible(const Slot& slot, const Object& o) { return !o.isPrivate || slot.userLoggedIn; }

Object* findObject(Slot& slot, CK_OBJECT_HANDLE h) {
  // Looks at the handle alone. Entry points that get a handle from the caller also test visible(),
  // so that a private object is not available before login.
  for (auto& o : slot.objects)
    if (o.handle == h) return &o;
  return nullptr;
}

size_t sessionCount(size_t slotIndex, bool rwOnly) {
  size_t n = 0;
  for (const auto& [h, s] : gState.sessions)
    if (s.slot == slotIndex && (!rwOnly || (s.flags & CKF_RW_SESSION))) ++n;
  return n;
}

void logoutSlot(Slot& slot) {
  slot.userLoggedIn = false;
  slot.soLoggedIn = false;
}

void closeSession(CK_SESSION_HANDLE h) {
  auto it = gState.sessions.find(h);
  if (it == gState.sessions.end()) return;
  // Remembered before the erase, which invalidates the iterator.
  size_t slot = it->second.slot;
  gState.sessions.erase(it);
  auto& objects = gState.slots[slot].objects;
  // Session objects go with the session that made them. Token objects have owner 0 and stay.
  objects.erase(
      std::remove_if(objects.begin(), objects.end(), [h](const Object& o) { return o.owner == h; }),
      objects.end());
  // Counted after the erase. When the last session of a slot closes, the login ends with it, as
  // PKCS#11 prescribes.
  if (sessionCount(slot, false) == 0) logoutSlot(gState.slots[slot]);
}

bool pinEquals(const std::string& expected, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  // The caller's PIN is a counted byte string without a terminating zero. CRYPTO_memcmp needs
  // equal lengths, and its running time does not depend on where the bytes differ.
  if (len != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), pin, len) == 0;
}

void setPin(std::string& target, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  // Wiped first, because the assignment may move to a new buffer and leave the old PIN behind in
  // freed memory.
  OPENSSL_cleanse(target.data(), target.size());
  target.assign(reinterpret_cast<const char*>(pin), len);
}

void wrongUserPin(Slot& slot) {
  // With pinTries 0 nothing is counted and the PIN cannot be locked this way. With 3, wrong PINs
  // lead from 3 to 2, 1 and 0, and the third one locks.
  if (slot.pinTries == 0) return;
  if (slot.pinTriesLeft > 0) --slot.pinTriesLeft;
  slot.pinCountLow = true;
  if (slot.pinTriesLeft == 0) slot.pinLocked = true;
}

void goodUserPin(Slot& slot) {
  // Does not lift a lock: C_Login and C_SetPIN refuse a locked PIN before they come here, and
  // C_InitPIN clears the lock itself.
  slot.pinTriesLeft = slot.pinTries;
  slot.pinCountLow = false;
}

std::string templateText(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  std::string s;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (i) s += ',';
    const CK_ATTRIBUTE& a = tmpl[i];
    // The result looks like "CKA_CLASS:3,CKA_ID:01". A null value leaves nothing after the colon.
    s += attrName(a.type) + ":";
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    if (p == nullptr) continue;
    if (isUlongAttr(a.type) && a.ulValueLen == sizeof(CK_ULONG)) {
      CK_ULONG v;
      // Copied rather than read through a cast pointer, since the caller's value need not be
      // aligned.
      std::memcpy(&v, p, sizeof v);
      s += std::to_string(v);
    } else if (isBoolAttr(a.type) && a.ulValueLen == 1) {
      s += std::to_string(p[0]);  // as sent: a token refuses values other than 0 and 1
    } else {
      s += hexBytes(p, a.ulValueLen);
    }
  }
  return s;
}

using Lock = std::lock_guard<std::mutex>;

// Every function: take the lock, start the log line, count the call and
// look up a forced return code. The arguments are logged before a forced code
// is returned (FAKE_FORCED / FAKE_SESSION).
#define FAKE_ENTER(callName)                                              \
  Lock lock(gMutex);                                                      \
  Call call(callName);                                                    \
  if (!gState.initialized) return call.ret(CKR_CRYPTOKI_NOT_INITIALIZED); \
  const std::optional<CK_RV> forced = forcedFor(call.name())

// Returns from the surrounding function. Placed after the arguments have been logged, so the log
// shows what the caller sent even when the script makes the call fail.
#define FAKE_FORCED() \
  if (forced) return call.ret(*forced)

// Needs hSession, call and forced in scope and declares two names: the session under the name
// given, and its slot as "slot". The order matters: the session is logged, then a forced code is
// returned, and only then is an unknown handle reported. A scripted failure therefore works with
// an invalid session too.
#define FAKE_SESSION(var)                                          \
  Session* var = findSession(hSession, call);                      \
  FAKE_FORCED();                                                   \
  if (var == nullptr) return call.ret(CKR_SESSION_HANDLE_INVALID); \
  Slot& slot = gState.slots[var->slot]

// Defines a complete entry point. The call is still counted and logged, and a script can give it
// another return code; the session handle is not looked at.
#define FAKE_UNSUPPORTED(name, params)           \
  extern "C" CK_RV name params {                 \
    FAKE_ENTER(#name);                           \
    FAKE_FORCED();                               \
    return call.ret(CKR_FUNCTION_NOT_SUPPORTED); \
  }

CK_RV runRsa(Session& s, Op op, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen) {
  EVP_PKEY* key = s.key->key.get();
  // Modulus length in bytes, 256 for a 2048-bit key. Signatures and ciphertexts have exactly this
  // length.
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
  // Ends the operation and passes the code through. Size queries and a buffer that is too small
  // return without it, so the caller can repeat the call on the same operation.
  auto end = [&](CK_RV rv) {
    s.op = Op::None;
    s.key = nullptr;
    s.contextAuthenticated = false;
    return rv;
  };
  if (op == Op::Sign) {
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus signs 245 bytes at most.
    if (inLen > k - 11) return end(CKR_DATA_LEN_RANGE);
    if (out == nullptr) {
      *outLen = k;
      return CKR_OK;
    }
    // The length of a signature is known beforehand, so a small buffer is reported before any
    // work. For decryption this has to wait until the plaintext is there.
    if (*outLen < k) {
      *outLen = k;
      return CKR_BUFFER_TOO_SMALL;
    }
  } else if (inLen != k) {
    return end(CKR_ENCRYPTED_DATA_LEN_RANGE);
  } else if (out == nullptr) {
    *outLen = k;  // an upper bound of the plaintext length
    return CKR_OK;
  }
  // Comes after the size queries, so asking for the length needs no extra login. Without one the
  // operation ends, and the caller has to start again with the Init call.
  if (s.key->alwaysAuthenticate && !s.contextAuthenticated) return end(CKR_USER_NOT_LOGGED_IN);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr) return end(CKR_HOST_MEMORY);
  // OpenSSL's error queue may be shared with the program under test; errors raised after the mark
  // are removed again below.
  ERR_set_mark();
  Bytes result(k);
  size_t resultLen = k;
  int ok = op == Op::Sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Like a card, report bad padding as an error (OpenSSL >= 3.2 would
  // otherwise return a random plaintext; older versions know no such option).
  if (ok == 1 && op == Op::Decrypt)
    (void)EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
  if (ok == 1)
    ok = op == Op::Sign ? EVP_PKEY_sign(ctx, result.data(), &resultLen, in, inLen)
                        : EVP_PKEY_decrypt(ctx, result.data(), &resultLen, in, inLen);
  EVP_PKEY_CTX_free(ctx);
  ERR_pop_to_mark();
  if (ok != 1) {
    OPENSSL_cleanse(result.data(), result.size());
    return end(op == Op::Sign ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID);
  }
  // The operation stays active, and so does a context login. The caller can come back with a
  // larger buffer, and the decryption is done again.
  if (*outLen < resultLen) {
    OPENSSL_cleanse(result.data(), result.size());
    *outLen = resultLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, result.data(), resultLen);
  *outLen = resultLen;
  // The buffer may hold decrypted data, so it is wiped on each way out that follows the RSA step.
  OPENSSL_cleanse(result.data(), result.size());
  return end(CKR_OK);
}

CK_RV initRsa(Call& call, const std::optional<CK_RV>& forced, CK_SESSION_HANDLE hSession,
              CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE hKey, Op op) {
  // The RSA half of C_SignInit and C_DecryptInit. These have already taken the lock and counted
  // the call, so the forced code is passed in and not looked up again. Logging comes first because
  // FAKE_SESSION may return.
  if (mech != nullptr) call.hex("mechanism", mech->mechanism);
  call.dec("key", hKey);
  FAKE_SESSION(s);
  // Arguments, active operation, mechanism, key handle, login, key class and permitted use are
  // tested in this order; when several things are wrong, the first decides the answer a test sees.
  if (mech == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  if (s->op != Op::None) return call.ret(CKR_OPERATION_ACTIVE);
  if (mech->mechanism != CKM_RSA_PKCS) return call.ret(CKR_MECHANISM_INVALID);
  Object* o = findObject(slot, hKey);
  if (o == nullptr) return call.ret(CKR_KEY_HANDLE_INVALID);
  // A private key hidden by the missing login is answered with "not logged in" here, whereas
  // initSecret() reports such a key as an invalid handle.
  if (!visible(slot, *o)) return call.ret(CKR_USER_NOT_LOGGED_IN);
  if (o->cls != CKO_PRIVATE_KEY) return call.ret(CKR_KEY_TYPE_INCONSISTENT);
  if (op == Op::Sign ? !o->canSign : !o->canDecrypt)
    return call.ret(CKR_KEY_FUNCTION_NOT_PERMITTED);
  s->op = op;
  s->key = o;
  // A login made for an earlier operation must not carry over to this one.
  s->contextAuthenticated = false;
  return call.ret(CKR_OK);
}

// ---------------------------------------------------------------- secret keys

// OpenSSL's legacy ciphers (single DES, RC2) in a library context of the
// module's own, so that the caller's default context stays as it is.
OSSL_LIB_CTX* legacyContext() {
  // Built on first use and kept until the process ends. The initialiser of a local static runs
  // once, even with several threads.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      // Loading one provider explicitly switches off OpenSSL's automatic loading of the default
      // one in this context, and triple DES comes from there.
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

// Template checks of the functions that make objects: CK_BBOOL values are
// one byte of 0 or 1.
CK_RV templateValid(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    // Null with length 0 is an empty value and allowed in general; null with a length is not.
    if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    if (!isBoolAttr(a.type)) continue;
    // The length is tested first. An empty boolean with a null pointer is thus refused before the
    // pointer would be read.
    if (a.ulValueLen != 1 || *static_cast<const unsigned char*>(a.pValue) > 1)
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// The template's value of an attribute, null when it has none.
const CK_ATTRIBUTE* templateAttr(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  // When a type occurs twice the first entry is found, whereas applyTemplate() lets the last one
  // win.
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].type == type) return &tmpl[i];
  return nullptr;
}

bool templateUlong(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* v) {
  const CK_ATTRIBUTE* a = templateAttr(tmpl, count, type);
  // A value of the wrong size counts as absent, and *v then keeps what it had.
  if (a == nullptr || a->ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(v, a->pValue, sizeof *v);
  return true;
}

// Copies the template's attributes over the object's.
void applyTemplate(Object& o, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
    // Changes the attribute map only. The flags of Object that mirror attributes have to be
    // derived again afterwards, as addObject() and C_UnwrapKey do.
    o.attrs[tmpl[i].type] = p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
  }
}

bool allows(const Object& o, CK_ATTRIBUTE_TYPE a) {
  // Strict on purpose of the checks built on it: a missing attribute, another length or a value
  // other than CK_TRUE all count as not allowed.
  auto it = o.attrs.find(a);
  return it != o.attrs.end() && it->second.size() == 1 && it->second[0] == CK_TRUE;
}

// Adds an object made by a call; CKA_TOKEN FALSE makes it the session's.
CK_OBJECT_HANDLE addObject(Slot& slot, Object o, CK_SESSION_HANDLE session) {
  // Reads the attributes, so the template must have been applied before. An object without
  // CKA_TOKEN TRUE belongs to the session and disappears in closeSession().
  if (!allows(o, CKA_TOKEN)) o.owner = session;
  o.isPrivate = allows(o, CKA_PRIVATE);
  // Numbers are not reused within one initialisation, so the handle of a destroyed object stays
  // invalid.
  o.handle = gState.nextHandle++;
  slot.objects.push_back(std::move(o));
  return slot.objects.back().handle;
}

bool isRc2(CK_MECHANISM_TYPE m) { return m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD; }

bool isPadded(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD || m == CKM_RC2_CBC_PAD;
}

bool isSecretCipher(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC || m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD ||
         isRc2(m);
}

// OpenSSL's cipher for a mechanism and key type; null when they do not fit.
const char* cipherName(CK_MECHANISM_TYPE m, CK_KEY_TYPE type) {
  // Also the check whether a key fits a mechanism: triple DES takes 16-byte keys as two-key EDE
  // and 24-byte keys as three-key EDE, and a DES key under it gives null.
  if ((m == CKM_DES_CBC || m == CKM_DES_CBC_PAD) && type == CKK_DES) return "DES-CBC";
  if (m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD) {
    if (type == CKK_DES2) return "DES-EDE-CBC";
    if (type == CKK_DES3) return "DES-EDE3-CBC";
  }
  if (isRc2(m) && type == CKK_RC2) return "RC2-CBC";
  return nullptr;
}

// The IV of a CBC mechanism, or for RC2 a CK_RC2_CBC_PARAMS of exactly its
// size with 1 to 1024 effective bits.
CK_RV cipherParams(const CK_MECHANISM& m, Bytes& iv, CK_ULONG& bits) {
  const auto* p = static_cast<const unsigned char*>(m.pParameter);
  if (isRc2(m.mechanism)) {
    // The exact structure size is required, so a caller that passes just the 8-byte IV for RC2
    // gets an error.
    if (p == nullptr || m.ulParameterLen != sizeof(CkRc2CbcParams))
      return CKR_MECHANISM_PARAM_INVALID;
    const auto* rc2 = static_cast<const CkRc2CbcParams*>(m.pParameter);
    if (rc2->ulEffectiveBits < 1 || rc2->ulEffectiveBits > 1024) return CKR_MECHANISM_PARAM_INVALID;
    bits = rc2->ulEffectiveBits;
    iv.assign(rc2->iv, rc2->iv + 8);
    return CKR_OK;
  }
  if (p == nullptr || m.ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
  iv.assign(p, p + 8);
  // Reset, because the session may still hold the effective bits of an earlier RC2 operation.
  bits = 0;
  return CKR_OK;
}

CK_RV runCipher(const Object& key, CK_MECHANISM_TYPE m, const Bytes& iv, CK_ULONG bits,
                bool encrypt, const unsigned char* in, size_t n, Bytes& out) {
  const char* name = cipherName(m, key.keyType);
  if (name == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  // Without padding the input must be whole blocks: 13 bytes are refused. The code differs by
  // direction, as PKCS#11 has one for data and one for encrypted data.
  if (!isPadded(m) && n % 8 != 0)
    return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  // Ciphertext consists of at least one whole block, with or without padding.
  if (!encrypt && (n == 0 || n % 8 != 0)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  ERR_set_mark();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(legacyContext(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 8 bytes, so 5 bytes become 8 and 8 become 16. The spare 16 bytes cover that,
  // and the buffer is cut to the real length at the end.
  out.assign(n + 16, 0);
  int len1 = 0, len2 = 0;
  // Selects the cipher without a key. The key length and the effective bits of RC2 influence the
  // key schedule, so they must be set before the key is given in the second call.
  bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr);
  if (ok && isRc2(m)) {
    ok = EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.secret.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(bits), nullptr) > 0;
  }
  // Now key and IV follow, with a null cipher that keeps the one selected above. Padding is set
  // before any data goes in.
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.secret.data(), iv.data(), encrypt, nullptr) &&
       EVP_CIPHER_CTX_set_padding(ctx, isPadded(m) ? 1 : 0) &&
       EVP_CipherUpdate(ctx, out.data(), &len1, in, static_cast<int>(n)) &&
       EVP_CipherFinal_ex(ctx, out.data() + len1, &len2);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  ERR_pop_to_mark();
  // On decryption a wrong key usually shows as bad padding. For the mechanisms without padding
  // there is nothing to check, and a wrong key just yields other bytes.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return encrypt ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID;
  }
  out.resize(static_cast<size_t>(len1 + len2));
  return CKR_OK;
}

// Key and IV of a password-based key generation mechanism: PBKDF1 with MD5
// (key bytes 0-7, IV 8-15) or the PKCS#12 derivation with SHA-1 (id 1 key,
// id 2 IV, id 3 MAC key). The password is taken as the bytes given.
CK_RV derivePbe(const CK_MECHANISM& m, Call& call, CK_KEY_TYPE& type, Bytes& key, Bytes& iv) {
  if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CkPbeParams))
    return CKR_MECHANISM_PARAM_INVALID;
  const auto* p = static_cast<const CkPbeParams*>(m.pParameter);
  // Only lengths and the iteration count go to the log, not the password or the salt.
  call.dec("passlen", p->ulPasswordLen).dec("saltlen", p->ulSaltLen).dec("iter", p->ulIteration);
  if ((p->pPassword == nullptr && p->ulPasswordLen) || (p->pSalt == nullptr && p->ulSaltLen))
    return CKR_ARGUMENTS_BAD;
  // OpenSSL takes these numbers as int, so larger ones are refused before the conversion could
  // make them negative. Zero iterations are refused as well.
  if (p->ulIteration < 1 || p->ulIteration > 0x7FFFFFFF || p->ulPasswordLen > 0x7FFFFFFF ||
      p->ulSaltLen > 0x7FFFFFFF)
    return CKR_MECHANISM_PARAM_INVALID;
  // Gives an empty password or salt a valid address, so that no null pointer reaches the code
  // below.
  unsigned char none = 0;
  unsigned char* pass = p->pPassword ? p->pPassword : &none;
  unsigned char* salt = p->pSalt ? p->pSalt : &none;
  const int passLen = static_cast<int>(p->ulPasswordLen), saltLen = static_cast<int>(p->ulSaltLen);
  const int iter = static_cast<int>(p->ulIteration);
  size_t keyLength = 0;
  switch (m.mechanism) {
    case CKM_PBE_MD5_DES_CBC: {
      type = CKK_DES;
      // PBKDF1 hashes password and salt together once and then hashes the digest again and again.
      Bytes t(pass, pass + passLen);
      t.insert(t.end(), salt, salt + saltLen);
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int dl = 0;
      bool ok = EVP_Digest(t.data(), t.size(), d, &dl, EVP_md5(), nullptr) == 1;
      // Starts at 1 because the first round is done: an iteration count of 1 adds none, and 3 adds
      // two.
      for (int i = 1; ok && i < iter; ++i) ok = EVP_Digest(d, dl, d, &dl, EVP_md5(), nullptr) == 1;
      OPENSSL_cleanse(t.data(), t.size());
      if (!ok) return CKR_FUNCTION_FAILED;
      // The 16 bytes of MD5 are just enough for a DES key and an IV, so no further derivation is
      // needed.
      key.assign(d, d + 8);
      iv.assign(d + 8, d + 16);
      OPENSSL_cleanse(d, sizeof d);
      break;
    }
    case CKM_PBE_SHA1_DES3_EDE_CBC: type = CKK_DES3, keyLength = 24; break;
    case CKM_PBE_SHA1_DES2_EDE_CBC: type = CKK_DES2, keyLength = 16; break;
    case CKM_PBE_SHA1_RC2_128_CBC: type = CKK_RC2, keyLength = 16; break;
    case CKM_PBE_SHA1_RC2_40_CBC: type = CKK_RC2, keyLength = 5; break;
    case CKM_PBA_SHA1_WITH_SHA1_HMAC: type = CKK_GENERIC_SECRET, keyLength = 20; break;
    default: return CKR_MECHANISM_INVALID;
  }
  // keyLength is still 0 after the MD5 case, which has filled key and iv itself; the others all
  // use the PKCS#12 derivation.
  if (keyLength) {
    const int id = type == CKK_GENERIC_SECRET ? 3 : 1;
    key.assign(keyLength, 0);
    // This variant takes the password bytes as they are. The PKCS#12 form, two bytes per character
    // with a closing zero pair, is therefore the caller's task.
    if (PKCS12_key_gen_uni(pass, passLen, salt, saltLen, id, iter, static_cast<int>(keyLength),
                           key.data(), EVP_sha1()) != 1)
      return CKR_FUNCTION_FAILED;
    // The IV comes from the same inputs with id 2. A MAC key needs none, so iv stays empty there.
    if (id == 1) {
      iv.assign(8, 0);
      if (PKCS12_key_gen_uni(pass, passLen, salt, saltLen, 2, iter, 8, iv.data(), EVP_sha1()) != 1)
        return CKR_FUNCTION_FAILED;
    }
  }
  // The IV goes back through the caller's parameter, which needs room for 8 bytes; the new key
  // object does not hold it. For the MAC mechanism iv is empty, and a null pointer is accepted.
  if (!iv.empty()) {
    if (p->pInitVector == nullptr) return CKR_ARGUMENTS_BAD;
    std::memcpy(p->pInitVector, iv.data(), iv.size());
  }
  return CKR_OK;
}

// Starts a secret-key cipher or MAC operation on the session.
CK_RV initSecret(Session& s, Slot& slot, const CK_MECHANISM& m, CK_OBJECT_HANDLE hKey, Op op) {
  if (s.op != Op::None) return CKR_OPERATION_ACTIVE;
  const bool mac = op == Op::Mac || op == Op::MacVerify;
  // An HMAC mechanism fits the MAC operations and a CBC mechanism the cipher operations; anything
  // else is refused, RSA included.
  if (mac ? m.mechanism != CKM_SHA_1_HMAC : !isSecretCipher(m.mechanism))
    return CKR_MECHANISM_INVALID;
  Object* o = findObject(slot, hKey);
  // A hidden private key looks the same as a handle that does not exist.
  if (o == nullptr || !visible(slot, *o)) return CKR_KEY_HANDLE_INVALID;
  if (o->cls != CKO_SECRET_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  if (!mac && cipherName(m.mechanism, o->keyType) == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  // Each operation has its own permission attribute, so a key may for instance verify but not
  // sign.
  const CK_ATTRIBUTE_TYPE use = op == Op::Encrypt         ? CKA_ENCRYPT
                                : op == Op::SecretDecrypt ? CKA_DECRYPT
                                : op == Op::Mac           ? CKA_SIGN
                                                          : CKA_VERIFY;
  if (!allows(*o, use)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (!mac) {
    CK_RV rv = cipherParams(m, s.iv, s.effectiveBits);
    if (rv != CKR_OK) return rv;
  } else if (m.ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The operation becomes active only after all checks, so a failed Init leaves the session free
  // for another attempt.
  s.op = op;
  // The key is remembered by handle and looked up again when it is used, because it may be
  // destroyed in between.
  s.secretKey = hKey;
  s.mechanism = m.mechanism;
  return CKR_OK;
}

void endSecret(Session& s) {
  // The RSA fields of the session are not touched here; runRsa() resets them itself.
  s.op = Op::None;
  s.secretKey = 0;
  s.iv.clear();
}

// Single-part secret-key cipher with the two-call output convention.
CK_RV runSecretCipher(Session& s, Slot& slot, const unsigned char* in, CK_ULONG n, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
  const bool encrypt = s.op == Op::Encrypt;
  const Object* key = findObject(slot, s.secretKey);
  // The key was destroyed after the Init call, so the operation can no longer succeed and ends.
  if (key == nullptr) {
    endSecret(s);
    return CKR_KEY_HANDLE_INVALID;
  }
  // Answers the size question without running the cipher. For encryption this is an upper bound: 5
  // bytes are answered with 13, while the padded result has 8. The operation stays active.
  if (out == nullptr) {
    *outLen = encrypt ? n + 8 : n;
    return CKR_OK;
  }
  Bytes result;
  CK_RV rv = runCipher(*key, s.mechanism, s.iv, s.effectiveBits, encrypt, in, n, result);
  // The cipher has already run, but the IV and the operation are unchanged. A second call with a
  // larger buffer repeats it with the same result.
  if (rv == CKR_OK && *outLen < result.size()) {
    *outLen = result.size();
    OPENSSL_cleanse(result.data(), result.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  if (rv == CKR_OK) {
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
  }
  OPENSSL_cleanse(result.data(), result.size());
  // Success ends the operation and so does a cipher error; only the size query and the small
  // buffer above leave it open.
  endSecret(s);
  return rv;
}

Bytes hmacSha1(const Object& key, const unsigned char* data, size_t n) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  // Failure gives an empty result. Callers recognise it by comparing the length with the 20 bytes
  // of SHA-1.
  if (!HMAC(EVP_sha1(), key.secret.data(), static_cast<int>(key.secret.size()),
            data ? data : &empty, n, mac, &len))
    return {};
  return Bytes(mac, mac + len);
}

// The PKCS#8 PrivateKeyInfo of an RSA key.
Bytes pkcs8Of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) return {};
  // Starting from null makes i2d allocate the buffer. It holds the private key in clear, so it is
  // wiped when freed.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- general

extern "C" CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // Written out rather than using FAKE_ENTER, which would refuse the call because the module is
  // not yet initialised.
  Lock lock(gMutex);
  Call call("C_Initialize");
  // Counts every call, including those refused below for their arguments or because the module is
  // already initialised. This matters for the number in "fail.C_Initialize@N".
  ++gInitializeCalls;
  if (pInitArgs != nullptr) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    call.hex("flags", args->flags);
    if (args->pReserved != nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    // PKCS#11 allows all four mutex functions or none. They are only checked; the module locks
    // with its own mutex.
    const int mutexFns = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                         (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (mutexFns != 0 && mutexFns != 4) return call.ret(CKR_ARGUMENTS_BAD);
  }
  if (gState.initialized) return call.ret(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // The script is read into a local state, so an error in it leaves the module as it was,
  // uninitialised. Without a script the module starts with no slots.
  State st;
  if (const char* script = std::getenv(ORVO_FAKEP11_SCRIPT_ENV); script && *script) {
    // OpenSSL errors of the loading stay out of the caller's error queue.
    ERR_set_mark();
    try {
      st = loadScript(script);
      ERR_pop_to_mark();
    } catch (const std::exception& e) {
      ERR_pop_to_mark();
      // The return code cannot carry the reason, so the text goes to stderr and into the log,
      // where it is easy to find as a line starting with "error".
      std::fprintf(stderr, "fakep11: %s\n", e.what());
      appendLog(std::string("error ") + e.what());
      return call.ret(CKR_GENERAL_ERROR);
    }
  }
  // forcedFor() cannot serve here: the rules are still in the local state, and the counter is the
  // one that outlives C_Finalize. As there, an exact number wins over a rule for every call.
  auto it = st.forced.find("C_Initialize");
  if (it != st.forced.end()) {
    std::optional<CK_RV> rv;
    for (const auto& f : it->second) {
      if (f.nth == gInitializeCalls) {
        rv = f.rv;
        break;
      }
      if (f.nth == 0) rv = f.rv;
    }
    if (rv) return call.ret(*rv);
  }
  gState = std::move(st);
  // Set after the move, which overwrites the whole state including this flag.
  gState.initialized = true;
  gState.calls["C_Initialize"] = 1;
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  FAKE_ENTER("C_Finalize");
  // A scripted failure returns before anything is torn down, so the module stays initialised with
  // its sessions.
  FAKE_FORCED();
  if (pReserved != nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // The PINs are overwritten before the state is dropped, because freeing a string does not clear
  // its memory.
  for (auto& sl : gState.slots) {
    OPENSSL_cleanse(sl.pin.data(), sl.pin.size());
    OPENSSL_cleanse(sl.soPin.data(), sl.soPin.size());
  }
  // Drops sessions, objects, call counters and scripted failures at once. Session handles start at
  // 1 again after the next C_Initialize, which also reads the script anew.
  gState = State{};
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  FAKE_ENTER("C_GetInfo");
  FAKE_FORCED();
  if (pInfo == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // Clears the flags field and any gaps in the structure before the known fields are filled.
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion.major = 2;
  pInfo->cryptokiVersion.minor = 40;
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, gState.infoManufacturer);
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, gState.infoDescription);
  pInfo->libraryVersion.major = 1;
  pInfo->libraryVersion.minor = 0;
  return call.ret(CKR_OK);
}

// ---------------------------------------------------------------- slots and tokens

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  FAKE_ENTER("C_GetSlotList");
  call.dec("tokenPresent", tokenPresent ? 1 : 0);
  FAKE_FORCED();
  if (pulCount == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
  for (const auto& sl : gState.slots)
    if (!tokenPresent || sl.tokenPresent) ids.push_back(sl.id);
  // Logged even when the call only asks for the size or the buffer is too small.
  call.dec("count", ids.size());
  if (pSlotList == nullptr) {
    *pulCount = ids.size();
    return call.ret(CKR_OK);
  }
  // The needed size is reported along with the error, so the caller can enlarge its buffer and try
  // again.
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return call.ret(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  FAKE_ENTER("C_GetSlotInfo");
  call.hex("slot", slotID);
  FAKE_FORCED();
  Slot* sl = findSlot(slotID);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  if (pInfo == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  std::memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, sl->description);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, sl->manufacturer);
  // The token flag follows the script's "token" setting, the same one that C_GetSlotList filters
  // by and C_OpenSession checks.
  pInfo->flags = CKF_HW_SLOT | (sl->removable ? CKF_REMOVABLE_DEVICE : 0) |
                 (sl->tokenPresent ? CKF_TOKEN_PRESENT : 0);
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 0};
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  FAKE_ENTER("C_GetTokenInfo");
  call.hex("slot", slotID);
  FAKE_FORCED();
  size_t index = 0;
  Slot* sl = findSlot(slotID, &index);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  // An empty slot has no token data, and the caller must be able to tell this from an unknown slot
  // id.
  if (!sl->tokenPresent) return call.ret(CKR_TOKEN_NOT_PRESENT);
  if (pInfo == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  std::memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->label, sizeof pInfo->label, sl->label);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, sl->tokenManufacturer);
  padCopy(pInfo->model, sizeof pInfo->model, sl->model);
  padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, sl->serial);
  CK_FLAGS f = CKF_RNG | CKF_TOKEN_INITIALIZED;
  if (sl->userPinInitialized) f |= CKF_USER_PIN_INITIALIZED;
  if (sl->loginRequired) f |= CKF_LOGIN_REQUIRED;
  if (sl->protectedAuth) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
  // Locked and final try exclude each other. With three tries, one wrong PIN sets only "count
  // low", a second adds "final try", and the third leaves just "locked".
  if (sl->pinLocked)
    f |= CKF_USER_PIN_LOCKED;
  else if (sl->pinTries > 0 && sl->pinTriesLeft == 1)
    f |= CKF_USER_PIN_FINAL_TRY;
  if (sl->pinCountLow && !sl->pinLocked) f |= CKF_USER_PIN_COUNT_LOW;
  pInfo->flags = f;
  pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulSessionCount = sessionCount(index, false);
  pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulRwSessionCount = sessionCount(index, true);
  // The same limits that C_InitPIN and C_SetPIN enforce for a new PIN. PINs from the script are
  // not measured against them.
  pInfo->ulMaxPinLen = 64;
  pInfo->ulMinPinLen = 4;
  pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 0};
  // Left blank, since the flags do not announce a clock on the token.
  padCopy(pInfo->utcTime, sizeof pInfo->utcTime, "");
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  FAKE_ENTER("C_GetMechanismList");
  call.hex("slot", slotID);
  FAKE_FORCED();
  Slot* sl = findSlot(slotID);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  if (!sl->tokenPresent) return call.ret(CKR_TOKEN_NOT_PRESENT);
  if (pulCount == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  call.dec("count", 1);
  // The usual two steps: a null list asks for the number, a second call fetches the entries.
  if (pMechanismList == nullptr) {
    *pulCount = 1;
    return call.ret(CKR_OK);
  }
  if (*pulCount < 1) {
    *pulCount = 1;
    return call.ret(CKR_BUFFER_TOO_SMALL);
  }
  pMechanismList[0] = CKM_RSA_PKCS;
  *pulCount = 1;
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  FAKE_ENTER("C_GetMechanismInfo");
  call.hex("slot", slotID).hex("mechanism", type);
  FAKE_FORCED();
  Slot* sl = findSlot(slotID);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  if (!sl->tokenPresent) return call.ret(CKR_TOKEN_NOT_PRESENT);
  if (type != CKM_RSA_PKCS) return call.ret(CKR_MECHANISM_INVALID);
  if (pInfo == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // Only what the token claims, in bits. Keys from the script are not checked against this range.
  pInfo->ulMinKeySize = 1024;
  pInfo->ulMaxKeySize = 4096;
  pInfo->flags = CKF_HW | CKF_SIGN | CKF_DECRYPT;
  return call.ret(CKR_OK);
}

FAKE_UNSUPPORTED(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))

extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  FAKE_ENTER("C_InitPIN");
  call.dec("pinlen", ulPinLen);
  FAKE_SESSION(s);
  // Setting the user PIN without knowing the old one is the security officer's right, so the
  // user's own login is not enough.
  if (!slot.soLoggedIn) return call.ret(CKR_USER_NOT_LOGGED_IN);
  if (!(s->flags & CKF_RW_SESSION)) return call.ret(CKR_SESSION_READ_ONLY);
  if (pPin == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  if (ulPinLen < 4 || ulPinLen > 64) return call.ret(CKR_PIN_LEN_RANGE);
  setPin(slot.pin, pPin, ulPinLen);
  // This is how a locked PIN comes back into use: the lock is lifted here, and goodUserPin()
  // restores the number of tries.
  slot.pinLocked = false;
  goodUserPin(slot);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  FAKE_ENTER("C_SetPIN");
  call.dec("oldlen", ulOldLen).dec("newlen", ulNewLen);
  FAKE_SESSION(s);
  if (!(s->flags & CKF_RW_SESSION)) return call.ret(CKR_SESSION_READ_ONLY);
  if (pOldPin == nullptr || pNewPin == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // With the security officer logged in, the call changes that role's PIN. Wrong attempts are not
  // counted on this path. Otherwise it changes the user PIN, and no login is needed because the
  // old PIN is proof enough.
  if (slot.soLoggedIn) {
    if (!pinEquals(slot.soPin, pOldPin, ulOldLen)) return call.ret(CKR_PIN_INCORRECT);
    if (ulNewLen < 4 || ulNewLen > 64) return call.ret(CKR_PIN_LEN_RANGE);
    setPin(slot.soPin, pNewPin, ulNewLen);
    return call.ret(CKR_OK);
  }
  if (slot.pinLocked) return call.ret(CKR_PIN_LOCKED);
  if (!pinEquals(slot.pin, pOldPin, ulOldLen)) {
    // A wrong old PIN costs a try just as in C_Login and can lock the PIN.
    wrongUserPin(slot);
    return call.ret(CKR_PIN_INCORRECT);
  }
  // The old PIN was right, so the tries are restored even when the new PIN is then refused for its
  // length.
  goodUserPin(slot);
  if (ulNewLen < 4 || ulNewLen > 64) return call.ret(CKR_PIN_LEN_RANGE);
  setPin(slot.pin, pNewPin, ulNewLen);
  return call.ret(CKR_OK);
}

// ---------------------------------------------------------------- sessions

extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                               CK_SESSION_HANDLE_PTR phSession) {
  FAKE_ENTER("C_OpenSession");
  call.hex("slot", slotID).hex("flags", flags);
  FAKE_FORCED();
  size_t index = 0;
  Slot* sl = findSlot(slotID, &index);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  // PKCS#11 keeps this flag for historical reasons and demands it for every session.
  if (!(flags & CKF_SERIAL_SESSION)) return call.ret(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if (!sl->tokenPresent) return call.ret(CKR_TOKEN_NOT_PRESENT);
  if (phSession == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // A security officer's login exists only in read-write sessions, so a read-only one cannot be
  // opened beside it. C_Login checks the same rule from the other side.
  if (sl->soLoggedIn && !(flags & CKF_RW_SESSION))
    return call.ret(CKR_SESSION_READ_WRITE_SO_EXISTS);
  Session s;
  s.handle = gState.nextSession++;
  s.slot = index;
  s.flags = flags;
  gState.sessions[s.handle] = s;
  *phSession = s.handle;
  // The new handle is logged as a field at the end, not as a lead: "C_OpenSession slot=0x0
  // flags=0x4 session=1 rv=CKR_OK".
  call.dec("session", s.handle);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  FAKE_ENTER("C_CloseSession");
  FAKE_SESSION(s);
  (void)slot;
  // Removes the session from the map, so s must not be used after this line.
  closeSession(s->handle);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  FAKE_ENTER("C_CloseAllSessions");
  call.hex("slot", slotID);
  FAKE_FORCED();
  size_t index = 0;
  Slot* sl = findSlot(slotID, &index);
  if (sl == nullptr) return call.ret(CKR_SLOT_ID_INVALID);
  for (auto it = gState.sessions.begin(); it != gState.sessions.end();) {
    if (it->second.slot == index)
      it = gState.sessions.erase(it);
    else
      ++it;
  }
  // No session is left on this slot, so the login ends here as it does when the last one is closed
  // singly.
  logoutSlot(*sl);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  FAKE_ENTER("C_GetSessionInfo");
  FAKE_SESSION(s);
  if (pInfo == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  bool rw = (s->flags & CKF_RW_SESSION) != 0;
  pInfo->slotID = slot.id;
  pInfo->flags = s->flags;
  pInfo->ulDeviceError = 0;
  // The login belongs to the slot, not to the session, so all sessions of a token change state
  // together. A security officer has only a read-write state.
  if (slot.soLoggedIn)
    pInfo->state = CKS_RW_SO_FUNCTIONS;
  else if (slot.userLoggedIn)
    pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else
    pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return call.ret(CKR_OK);
}

FAKE_UNSUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_SetOperationState,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))

extern "C" CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  FAKE_ENTER("C_Login");
  // The length is logged but not the PIN. A null pointer is logged as 0 whatever length came with
  // it.
  call.dec("user", userType).dec("pinlen", pPin ? ulPinLen : 0);
  FAKE_SESSION(s);
  if (userType != CKU_USER && userType != CKU_SO && userType != CKU_CONTEXT_SPECIFIC)
    return call.ret(CKR_USER_TYPE_INVALID);
  bool noPin = pPin == nullptr;
  // Without a PIN the login works only on a token with protected authentication. There it is
  // treated as a correct entry, since all comparisons below are skipped.
  if (noPin && !slot.protectedAuth) return call.ret(CKR_ARGUMENTS_BAD);
  if (userType == CKU_SO) {
    if (slot.soLoggedIn) return call.ret(CKR_USER_ALREADY_LOGGED_IN);
    if (slot.userLoggedIn) return call.ret(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The counts differ as soon as one read-only session is open, and the security officer may not
    // log in beside one.
    if (sessionCount(s->slot, false) != sessionCount(s->slot, true))
      return call.ret(CKR_SESSION_READ_ONLY_EXISTS);
    if (!noPin && !pinEquals(slot.soPin, pPin, ulPinLen)) return call.ret(CKR_PIN_INCORRECT);
    slot.soLoggedIn = true;
    return call.ret(CKR_OK);
  }
  if (userType == CKU_CONTEXT_SPECIFIC) {
    // This kind of login belongs to an operation already begun: it comes after C_SignInit or
    // C_DecryptInit and before the RSA call itself, on the same session, and on top of a normal
    // user login.
    if (s->op != Op::Sign && s->op != Op::Decrypt) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
    if (!slot.userLoggedIn) return call.ret(CKR_USER_NOT_LOGGED_IN);
  } else {
    if (slot.userLoggedIn) return call.ret(CKR_USER_ALREADY_LOGGED_IN);
    if (slot.soLoggedIn) return call.ret(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  }
  // Applies to both the normal and the context-specific login, and even a correct PIN does not get
  // past it.
  if (slot.pinLocked) return call.ret(CKR_PIN_LOCKED);
  if (!noPin && !pinEquals(slot.pin, pPin, ulPinLen)) {
    wrongUserPin(slot);
    return call.ret(CKR_PIN_INCORRECT);
  }
  goodUserPin(slot);
  // A context-specific login marks just this session's operation, while the normal one changes the
  // whole slot.
  if (userType == CKU_CONTEXT_SPECIFIC)
    s->contextAuthenticated = true;
  else
    slot.userLoggedIn = true;
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  FAKE_ENTER("C_Logout");
  FAKE_SESSION(s);
  (void)s;
  // Logging out twice is an error in PKCS#11, so a caller's mistake shows up in tests.
  if (!slot.userLoggedIn && !slot.soLoggedIn) return call.ret(CKR_USER_NOT_LOGGED_IN);
  logoutSlot(slot);
  return call.ret(CKR_OK);
}

// ---------------------------------------------------------------- objects

FAKE_UNSUPPORTED(C_CreateObject,
                 (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
FAKE_UNSUPPORTED(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                CK_OBJECT_HANDLE_PTR))
extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  FAKE_ENTER("C_DestroyObject");
  call.dec("object", hObject);
  FAKE_SESSION(s);
  (void)s;
  for (auto it = slot.objects.begin(); it != slot.objects.end(); ++it) {
    // A private object that is hidden for lack of a login is answered like an unknown handle.
    if (it->handle != hObject || !visible(slot, *it)) continue;
    // Token objects from the script can be destroyed too; they are back after the next
    // initialisation, which builds them again.
    slot.objects.erase(it);
    return call.ret(CKR_OK);
  }
  return call.ret(CKR_OBJECT_HANDLE_INVALID);
}
FAKE_UNSUPPORTED(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_SetAttributeValue,
                 (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))

extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  FAKE_ENTER("C_GetAttributeValue");
  call.dec("object", hObject);
  if (pTemplate != nullptr) {
    std::string types;
    // The requested types are logged without values, so a test can check which attributes a caller
    // asks for, even on calls that fail.
    for (CK_ULONG i = 0; i < ulCount; ++i) types += (i ? "," : "") + attrName(pTemplate[i].type);
    call.field("types", types);
  }
  FAKE_SESSION(s);
  (void)s;
  if (pTemplate == nullptr && ulCount > 0) return call.ret(CKR_ARGUMENTS_BAD);
  Object* o = findObject(slot, hObject);
  if (o == nullptr || !visible(slot, *o)) return call.ret(CKR_OBJECT_HANDLE_INVALID);
  CK_RV rv = CKR_OK;
  // One bad attribute does not stop the loop: the others are still filled, as PKCS#11 demands, and
  // the first error found becomes the return code.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    auto it = o->attrs.find(a.type);
    if (it == o->attrs.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      // The private parts of an RSA key are not in the map, but the caller is told that they are
      // sensitive. A type the object simply does not have gets the other code.
      bool secret = o->cls == CKO_PRIVATE_KEY &&
                    (a.type == CKA_PRIVATE_EXPONENT || a.type == CKA_PRIME_1 ||
                     a.type == CKA_PRIME_2 || a.type == CKA_EXPONENT_1 ||
                     a.type == CKA_EXPONENT_2 || a.type == CKA_COEFFICIENT || a.type == CKA_VALUE);
      if (secret) {
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (rv == CKR_OK) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      }
      continue;
    }
    const Bytes& v = it->second;
    // A null buffer asks for the size; a buffer larger than the value gets the real length back.
    if (a.pValue == nullptr) {
      a.ulValueLen = v.size();
    } else if (a.ulValueLen < v.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
      a.ulValueLen = v.size();
    }
  }
  return call.ret(rv);
}

extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  FAKE_ENTER("C_FindObjectsInit");
  if (pTemplate != nullptr) call.field("template", templateText(pTemplate, ulCount));
  FAKE_SESSION(s);
  if (pTemplate == nullptr && ulCount > 0) return call.ret(CKR_ARGUMENTS_BAD);
  // Checked before the comparison below reads the values. Null with length 0 is a valid way to ask
  // for an empty attribute.
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen > 0)
      return call.ret(CKR_ARGUMENTS_BAD);
  if (s->op != Op::None) return call.ret(CKR_OPERATION_ACTIVE);
  // The whole search happens here, and C_FindObjects just hands out the stored handles.
  s->found.clear();
  s->foundPos = 0;
  for (const auto& o : slot.objects) {
    if (!visible(slot, o)) continue;
    bool match = true;
    for (CK_ULONG i = 0; i < ulCount && match; ++i) {
      auto it = o.attrs.find(pTemplate[i].type);
      // Every template entry must match in length and content. A missing attribute is no match,
      // and an empty template finds all visible objects. Private objects were already skipped
      // without a login.
      match = it != o.attrs.end() && it->second.size() == pTemplate[i].ulValueLen &&
              (it->second.empty() ||
               std::memcmp(it->second.data(), pTemplate[i].pValue, it->second.size()) == 0);
    }
    if (match) s->found.push_back(o.handle);
  }
  // The search is open even when nothing was found, and C_FindObjectsFinal must end it before the
  // session can do anything else.
  s->op = Op::Find;
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  FAKE_ENTER("C_FindObjects");
  call.dec("max", ulMaxObjectCount);
  FAKE_SESSION(s);
  (void)slot;
  if (s->op != Op::Find) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0))
    return call.ret(CKR_ARGUMENTS_BAD);
  // Each call continues where the last one stopped, and a count of 0 tells the caller that the
  // list is finished. Five objects fetched two at a time give 2, 2, 1 and 0.
  CK_ULONG n = 0;
  while (n < ulMaxObjectCount && s->foundPos < s->found.size())
    phObject[n++] = s->found[s->foundPos++];
  *pulObjectCount = n;
  call.dec("count", n);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  FAKE_ENTER("C_FindObjectsFinal");
  FAKE_SESSION(s);
  (void)slot;
  if (s->op != Op::Find) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  // Frees the session for the next operation; handles already given out keep their meaning.
  s->op = Op::None;
  s->found.clear();
  return call.ret(CKR_OK);
}

// ---------------------------------------------------------------- crypto

extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  FAKE_ENTER("C_EncryptInit");
  if (pMechanism != nullptr) call.hex("mechanism", pMechanism->mechanism);
  call.dec("key", hKey);
  FAKE_SESSION(s);
  if (pMechanism == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // Only secret-key ciphers are accepted: initSecret() refuses RSA as an invalid mechanism.
  return call.ret(initSecret(*s, slot, *pMechanism, hKey, Op::Encrypt));
}

extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  FAKE_ENTER("C_Encrypt");
  call.dec("datalen", ulDataLen);
  FAKE_SESSION(s);
  if (s->op != Op::Encrypt) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if ((pData == nullptr && ulDataLen > 0) || pulEncryptedDataLen == nullptr)
    return call.ret(CKR_ARGUMENTS_BAD);
  // A valid address to use for empty data, which a caller may pass as a null pointer.
  static unsigned char empty = 0;
  return call.ret(runSecretCipher(*s, slot, pData ? pData : &empty, ulDataLen, pEncryptedData,
                                  pulEncryptedDataLen));
}
// Only single-part operations exist. A refused multi-part call leaves the session's current
// operation as it was.
FAKE_UNSUPPORTED(C_EncryptUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))

extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  FAKE_ENTER("C_DecryptInit");
  // A null mechanism takes the RSA path as well, where initRsa() reports it as a bad argument
  // after logging and forced codes. The mechanism is logged there, not here, so that it appears
  // once.
  if (pMechanism == nullptr || pMechanism->mechanism == CKM_RSA_PKCS)
    return initRsa(call, forced, hSession, pMechanism, hKey, Op::Decrypt);
  call.hex("mechanism", pMechanism->mechanism);
  call.dec("key", hKey);
  FAKE_SESSION(s);
  return call.ret(initSecret(*s, slot, *pMechanism, hKey, Op::SecretDecrypt));
}

extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) {
  FAKE_ENTER("C_Decrypt");
  call.dec("datalen", ulEncryptedDataLen);
  FAKE_SESSION(s);
  // The Init call has decided whether RSA or a secret key is used, and the operation stored in the
  // session carries that choice.
  if (s->op == Op::SecretDecrypt) {
    // Unlike C_Encrypt, null input is refused even with length 0, since an empty ciphertext is not
    // valid in any case.
    if (pEncryptedData == nullptr || pulDataLen == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    return call.ret(
        runSecretCipher(*s, slot, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
  }
  if (s->op != Op::Decrypt) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if (pEncryptedData == nullptr || pulDataLen == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  return call.ret(runRsa(*s, Op::Decrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}

FAKE_UNSUPPORTED(C_DecryptUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
FAKE_UNSUPPORTED(C_Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
FAKE_UNSUPPORTED(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
FAKE_UNSUPPORTED(C_DigestFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))

extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  FAKE_ENTER("C_SignInit");
  // Everything except HMAC goes to the RSA path, so an unknown mechanism is rejected by initRsa().
  if (pMechanism == nullptr || pMechanism->mechanism != CKM_SHA_1_HMAC)
    return initRsa(call, forced, hSession, pMechanism, hKey, Op::Sign);
  call.hex("mechanism", pMechanism->mechanism);
  call.dec("key", hKey);
  FAKE_SESSION(s);
  return call.ret(initSecret(*s, slot, *pMechanism, hKey, Op::Mac));
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  FAKE_ENTER("C_Sign");
  call.dec("datalen", ulDataLen);
  FAKE_SESSION(s);
  if (s->op == Op::Mac) {
    if ((pData == nullptr && ulDataLen > 0) || pulSignatureLen == nullptr)
      return call.ret(CKR_ARGUMENTS_BAD);
    // 20 bytes is the length of a SHA-1 HMAC for any key and data. The size query and the small
    // buffer both leave the operation open for the real call.
    if (pSignature == nullptr) {
      *pulSignatureLen = 20;
      return call.ret(CKR_OK);
    }
    if (*pulSignatureLen < 20) {
      *pulSignatureLen = 20;
      return call.ret(CKR_BUFFER_TOO_SMALL);
    }
    const Object* key = findObject(slot, s->secretKey);
    Bytes mac = key ? hmacSha1(*key, pData, ulDataLen) : Bytes{};
    // From here the operation is over whatever the result. A key destroyed since the Init call
    // gives an empty MAC and so a function failure.
    endSecret(*s);
    if (mac.size() != 20) return call.ret(CKR_FUNCTION_FAILED);
    std::memcpy(pSignature, mac.data(), mac.size());
    *pulSignatureLen = mac.size();
    return call.ret(CKR_OK);
  }
  if (s->op != Op::Sign) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if ((pData == nullptr && ulDataLen > 0) || pulSignatureLen == nullptr)
    return call.ret(CKR_ARGUMENTS_BAD);
  static unsigned char empty = 0;
  return call.ret(
      runRsa(*s, Op::Sign, pData ? pData : &empty, ulDataLen, pSignature, pulSignatureLen));
}

FAKE_UNSUPPORTED(C_SignUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
FAKE_UNSUPPORTED(C_SignFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
FAKE_UNSUPPORTED(C_SignRecover,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  FAKE_ENTER("C_VerifyInit");
  if (pMechanism != nullptr) call.hex("mechanism", pMechanism->mechanism);
  call.dec("key", hKey);
  FAKE_SESSION(s);
  if (pMechanism == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // Verification exists for HMAC only; initSecret() turns down all other mechanisms.
  return call.ret(initSecret(*s, slot, *pMechanism, hKey, Op::MacVerify));
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  FAKE_ENTER("C_Verify");
  call.dec("datalen", ulDataLen);
  FAKE_SESSION(s);
  if (s->op != Op::MacVerify) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if ((pData == nullptr && ulDataLen > 0) || pSignature == nullptr)
    return call.ret(CKR_ARGUMENTS_BAD);
  const Object* key = findObject(slot, s->secretKey);
  Bytes mac = key ? hmacSha1(*key, pData, ulDataLen) : Bytes{};
  // Ended before the comparison, so a wrong signature also needs a new C_VerifyInit for the next
  // attempt.
  endSecret(*s);
  if (mac.size() != 20) return call.ret(CKR_FUNCTION_FAILED);
  // The length is settled first, because the comparison below reads as many bytes from the caller
  // as the MAC has.
  if (ulSignatureLen != mac.size()) return call.ret(CKR_SIGNATURE_LEN_RANGE);
  return call.ret(CRYPTO_memcmp(mac.data(), pSignature, mac.size()) == 0 ? CKR_OK
                                                                         : CKR_SIGNATURE_INVALID);
}
FAKE_UNSUPPORTED(C_VerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
FAKE_UNSUPPORTED(C_VerifyFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
FAKE_UNSUPPORTED(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
FAKE_UNSUPPORTED(C_VerifyRecover,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DigestEncryptUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DecryptDigestUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_SignEncryptUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
FAKE_UNSUPPORTED(C_DecryptVerifyUpdate,
                 (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey) {
  FAKE_ENTER("C_GenerateKey");
  if (pMechanism != nullptr) call.hex("mechanism", pMechanism->mechanism);
  if (pTemplate != nullptr) call.field("template", templateText(pTemplate, ulCount));
  FAKE_SESSION(s);
  (void)s;
  if (pMechanism == nullptr || phKey == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  // Run before the template is used; applyTemplate() and templateUlong() rely on valid pointers.
  if (CK_RV rv = templateValid(pTemplate, ulCount); rv != CKR_OK) return call.ret(rv);
  CK_KEY_TYPE type = 0;
  Bytes key, iv;
  // Keys come only from a password here. The mechanism fixes type and length of the key, and an
  // ordinary random generation mechanism is refused.
  CK_RV rv = derivePbe(*pMechanism, call, type, key, iv);
  if (rv != CKR_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return call.ret(rv);
  }
  CK_ULONG v = 0;
  // The template may repeat the class and type that follow from the mechanism but not contradict
  // them; leaving them out is fine.
  if ((templateUlong(pTemplate, ulCount, CKA_CLASS, &v) && v != CKO_SECRET_KEY) ||
      (templateUlong(pTemplate, ulCount, CKA_KEY_TYPE, &v) && v != type)) {
    OPENSSL_cleanse(key.data(), key.size());
    return call.ret(CKR_TEMPLATE_INCONSISTENT);
  }
  Object o = secretObject(type, key);
  OPENSSL_cleanse(key.data(), key.size());
  // Defaults go in before the template, so the template can turn the key into a token object or a
  // public one.
  o.attrs[CKA_TOKEN] = boolBytes(false);
  o.attrs[CKA_PRIVATE] = boolBytes(true);
  applyTemplate(o, pTemplate, ulCount);
  *phKey = addObject(slot, std::move(o), hSession);
  // Logged so that a test can link this key to later lines that use the same number as "key" or
  // "wrapping".
  call.dec("handle", *phKey);
  return call.ret(CKR_OK);
}
FAKE_UNSUPPORTED(C_GenerateKeyPair,
                 (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))
// Wrapping with a secret key: RSA private keys travel as a PKCS#8
// PrivateKeyInfo under a padded CBC mechanism only (PKCS#11 lets the plain
// CBC mechanisms wrap secret keys alone); secret keys as their value.
extern "C" CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  FAKE_ENTER("C_WrapKey");
  if (pMechanism != nullptr) call.hex("mechanism", pMechanism->mechanism);
  call.dec("wrapping", hWrappingKey).dec("key", hKey);
  FAKE_SESSION(s);
  (void)s;
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  if (!isSecretCipher(pMechanism->mechanism)) return call.ret(CKR_MECHANISM_INVALID);
  const Object* wrapping = findObject(slot, hWrappingKey);
  if (wrapping == nullptr || !visible(slot, *wrapping))
    return call.ret(CKR_WRAPPING_KEY_HANDLE_INVALID);
  // The wrapping key must be a secret key whose type suits the mechanism, and these failures have
  // codes of their own, separate from those of the key to be wrapped.
  if (wrapping->cls != CKO_SECRET_KEY ||
      cipherName(pMechanism->mechanism, wrapping->keyType) == nullptr)
    return call.ret(CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
  if (!allows(*wrapping, CKA_WRAP)) return call.ret(CKR_KEY_FUNCTION_NOT_PERMITTED);
  const Object* key = findObject(slot, hKey);
  if (key == nullptr || !visible(slot, *key)) return call.ret(CKR_KEY_HANDLE_INVALID);
  Bytes plain;
  // The two kinds are judged differently: RSA keys by their flag, secret keys by the attribute
  // that a template may have set.
  if (key->cls == CKO_PRIVATE_KEY && key->key) {
    if (!isPadded(pMechanism->mechanism)) return call.ret(CKR_KEY_NOT_WRAPPABLE);
    if (!key->extractable) return call.ret(CKR_KEY_UNEXTRACTABLE);
    plain = pkcs8Of(key->key.get());
  } else if (key->cls == CKO_SECRET_KEY) {
    if (!allows(*key, CKA_EXTRACTABLE)) return call.ret(CKR_KEY_UNEXTRACTABLE);
    plain = key->secret;
  } else {
    return call.ret(CKR_KEY_NOT_WRAPPABLE);
  }
  Bytes iv;
  CK_ULONG bits = 0;
  CK_RV rv = cipherParams(*pMechanism, iv, bits);
  Bytes wrapped;
  // The encryption is done even for a size query, so the length reported is exact and not an
  // estimate.
  if (rv == CKR_OK)
    rv = runCipher(*wrapping, pMechanism->mechanism, iv, bits, true, plain.data(), plain.size(),
                   wrapped);
  OPENSSL_cleanse(plain.data(), plain.size());
  // Speaks of the key rather than of data: a 5-byte RC2 key under a mechanism without padding is
  // not a whole block and ends here.
  if (rv == CKR_DATA_LEN_RANGE) rv = CKR_KEY_SIZE_RANGE;
  if (rv != CKR_OK) return call.ret(rv);
  if (pWrappedKey == nullptr) {
    *pulWrappedKeyLen = wrapped.size();
    return call.ret(CKR_OK);
  }
  if (*pulWrappedKeyLen < wrapped.size()) {
    *pulWrappedKeyLen = wrapped.size();
    return call.ret(CKR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pWrappedKey, wrapped.data(), wrapped.size());
  *pulWrappedKeyLen = wrapped.size();
  return call.ret(CKR_OK);
}

// Unwrapping of RSA private keys wrapped as above.
extern "C" CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  FAKE_ENTER("C_UnwrapKey");
  if (pMechanism != nullptr) call.hex("mechanism", pMechanism->mechanism);
  call.dec("unwrapping", hUnwrappingKey).dec("datalen", ulWrappedKeyLen);
  if (pTemplate != nullptr) call.field("template", templateText(pTemplate, ulAttributeCount));
  FAKE_SESSION(s);
  (void)s;
  if (pMechanism == nullptr || pWrappedKey == nullptr || phKey == nullptr)
    return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = templateValid(pTemplate, ulAttributeCount); rv != CKR_OK) return call.ret(rv);
  if (!isSecretCipher(pMechanism->mechanism)) return call.ret(CKR_MECHANISM_INVALID);
  const Object* unwrapping = findObject(slot, hUnwrappingKey);
  if (unwrapping == nullptr || !visible(slot, *unwrapping))
    return call.ret(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  if (unwrapping->cls != CKO_SECRET_KEY ||
      cipherName(pMechanism->mechanism, unwrapping->keyType) == nullptr)
    return call.ret(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
  if (!allows(*unwrapping, CKA_UNWRAP)) return call.ret(CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_ULONG cls = 0, type = 0;
  // The template must state both class and type, because the wrapped bytes do not say what object
  // the caller wants; only RSA private keys are accepted.
  if (!templateUlong(pTemplate, ulAttributeCount, CKA_CLASS, &cls) || cls != CKO_PRIVATE_KEY ||
      !templateUlong(pTemplate, ulAttributeCount, CKA_KEY_TYPE, &type) || type != CKK_RSA)
    return call.ret(CKR_TEMPLATE_INCONSISTENT);
  // Mirrors C_WrapKey, which wraps private keys with padding only; a PKCS#8 structure seldom fills
  // whole blocks.
  if (!isPadded(pMechanism->mechanism)) return call.ret(CKR_MECHANISM_INVALID);
  Bytes iv, plain;
  CK_ULONG bits = 0;
  CK_RV rv = cipherParams(*pMechanism, iv, bits);
  if (rv == CKR_OK)
    rv = runCipher(*unwrapping, pMechanism->mechanism, iv, bits, false, pWrappedKey,
                   ulWrappedKeyLen, plain);
  // A wrong parameter is reported as such. All cipher errors become one code, so a wrong key and
  // damaged data look alike.
  if (rv != CKR_OK)
    return call.ret(rv == CKR_MECHANISM_PARAM_INVALID ? rv : CKR_WRAPPED_KEY_INVALID);
  const unsigned char* p = plain.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size()));
  // The decoder moves p to the end of what it has read. Bytes left over mean that the plaintext is
  // not just a key, and it is refused.
  const bool whole = p8 != nullptr && p == plain.data() + plain.size();
  EVP_PKEY* k = whole ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  // The plaintext is the private key in clear and is wiped as soon as it has been decoded, before
  // the result is judged.
  OPENSSL_cleanse(plain.data(), plain.size());
  ERR_clear_error();
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    EVP_PKEY_free(k);
    return call.ret(CKR_WRAPPED_KEY_INVALID);
  }
  Object o;
  o.cls = CKO_PRIVATE_KEY;
  // The object owns the key from here on, so the early return below frees it without further code.
  o.key.reset(k, EVP_PKEY_free);
  o.attrs[CKA_CLASS] = ulongBytes(CKO_PRIVATE_KEY);
  o.attrs[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
  o.attrs[CKA_TOKEN] = boolBytes(false);
  o.attrs[CKA_PRIVATE] = boolBytes(true);
  o.attrs[CKA_LABEL] = Bytes{};
  o.attrs[CKA_ID] = Bytes{};
  o.attrs[CKA_SUBJECT] = Bytes{};
  try {
    // Modulus and exponent are taken from the key itself, so that callers can find and match the
    // object by them.
    o.attrs[CKA_MODULUS] = bnParam(k, OSSL_PKEY_PARAM_RSA_N);
    o.attrs[CKA_PUBLIC_EXPONENT] = bnParam(k, OSSL_PKEY_PARAM_RSA_E);
  } catch (const ScriptError&) {
    return call.ret(CKR_WRAPPED_KEY_INVALID);
  }
  o.attrs[CKA_SENSITIVE] = boolBytes(true);
  applyTemplate(o, pTemplate, ulAttributeCount);
  // initRsa() and C_WrapKey look at the fields, so they are set from the final attributes. A
  // template without CKA_SIGN gives a key that cannot sign, since allows() treats a missing
  // attribute as no.
  o.canSign = allows(o, CKA_SIGN);
  o.canDecrypt = allows(o, CKA_DECRYPT);
  o.extractable = allows(o, CKA_EXTRACTABLE);
  *phKey = addObject(slot, std::move(o), hSession);
  call.dec("handle", *phKey);
  return call.ret(CKR_OK);
}
FAKE_UNSUPPORTED(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                               CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))

// ---------------------------------------------------------------- random and misc

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  FAKE_ENTER("C_SeedRandom");
  FAKE_SESSION(s);
  (void)s;
  (void)slot;
  // A proper answer for a token that has a random generator but takes no seed; the session is
  // still checked first.
  return call.ret(CKR_RANDOM_SEED_NOT_SUPPORTED);
}

extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen) {
  FAKE_ENTER("C_GenerateRandom");
  call.dec("datalen", ulRandomLen);
  FAKE_SESSION(s);
  (void)s;
  (void)slot;
  if (pRandomData == nullptr && ulRandomLen > 0) return call.ret(CKR_ARGUMENTS_BAD);
  // RAND_bytes takes the length as int, so larger requests are refused before the conversion.
  // Asking for 0 bytes succeeds, even with a null buffer.
  if (ulRandomLen > 0x7FFFFFFF) return call.ret(CKR_ARGUMENTS_BAD);
  if (ulRandomLen > 0 && RAND_bytes(pRandomData, static_cast<int>(ulRandomLen)) != 1)
    return call.ret(CKR_FUNCTION_FAILED);
  return call.ret(CKR_OK);
}

extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  FAKE_ENTER("C_GetFunctionStatus");
  FAKE_FORCED();
  // This and C_CancelFunction are left over from parallel sessions, and the standard fixes this
  // answer for both. The session handle is not checked.
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
}

extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  FAKE_ENTER("C_CancelFunction");
  FAKE_FORCED();
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
}

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  FAKE_ENTER("C_WaitForSlotEvent");
  call.hex("flags", flags);
  FAKE_FORCED();
  // Slots do not change while the module runs, so there is no event to report. Blocking is not
  // offered: the wait would hold the lock and stop all other calls.
  if (flags & CKF_DONT_BLOCK) return call.ret(CKR_NO_EVENT);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
}

namespace {
// Filled by position, so the order must be that of CK_FUNCTION_LIST. Some neighbours have the same
// signature, for instance C_GetFunctionStatus and C_CancelFunction, and the compiler would accept
// them swapped.
CK_FUNCTION_LIST gFunctionList = {
    {2, 40},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};
}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // Has to work before C_Initialize, as callers get all other functions from here. It therefore
  // skips FAKE_ENTER: the call is logged, but neither counted nor open to scripted failures.
  Call call("C_GetFunctionList");
  if (ppFunctionList == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
  *ppFunctionList = &gFunctionList;
  return call.ret(CKR_OK);
}
