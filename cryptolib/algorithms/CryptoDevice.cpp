// Construction, sessions, settings, information and random numbers.
#include "CryptoDevice.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Device kinds by the manufacturer text, first match wins.
struct KindRule {
  const char* text;
  uint8_t kind;
};
constexpr KindRule kKindRules[] = {{"Chrysalis", 1}, {"Eracom", 3}, {"AEP", 2}, {"Brindle", 4}};

// A PIN handed to the token: a copy that is wiped, or null for the protected
// authentication path.
class PinArgument {
 public:
  // With none set, or with a null pin, nothing is copied and both accessors answer null and 0,
  // which is how PKCS#11 is told to take the PIN from the token's own keypad. The length comes
  // from the caller, so the PIN needs no terminating NUL.
  PinArgument(const char* pin, unsigned length, bool none) {
    if (!none && pin) bytes_.assign(pin, pin + length);
    none_ = none || !pin;
  }
  ~PinArgument() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Copying is disabled so that each PIN copy has a single owner, whose destructor wipes it.
  PinArgument(const PinArgument&) = delete;
  PinArgument& operator=(const PinArgument&) = delete;
  CK_UTF8CHAR_PTR data() { return none_ ? nullptr : bytes_.data(); }
  CK_ULONG size() const { return none_ ? 0 : bytes_.size(); }

 private:
  std::vector<CK_UTF8CHAR> bytes_;
  bool none_ = false;
};

}  // namespace

// The steps run from most to least essential, and each failure leaves a usable object with its
// code in lastError. Without a slot list every slot index is refused; if only C_GetInfo fails, the
// slots stay usable and kind remains 0 with the default settings.
CryptoDevice::CryptoDevice(PKCS11Module* m) : module(m) {
  if (!module) return;
  CK_ULONG count = 0;
  if (record(module->C_GetSlotList(CK_FALSE, nullptr, &count)) != CKR_OK) return;
  std::vector<CK_SLOT_ID> list(count);
  if (record(module->C_GetSlotList(CK_FALSE, list.data(), &count)) != CKR_OK) return;
  // The second call may report fewer slots than the first, for example 3 after 4. The unused tail
  // is cut off, since its zeros would otherwise pass as slot IDs.
  if (count < list.size()) list.resize(count);
  slots = std::move(list);
  if (record(module->C_GetInfo(&moduleInfo)) != CKR_OK) return;
  // manufacturerID is blank padded, without a terminating NUL.
  std::string_view maker(reinterpret_cast<const char*>(moduleInfo.manufacturerID),
                         sizeof moduleInfo.manufacturerID);
  for (const auto& rule : kKindRules) {
    if (maker.find(rule.text) == std::string_view::npos) continue;
    kind = rule.kind;
    break;
  }
  // These settings must be in place before the first openSession, which reads sessionFlags and
  // noPin. Kinds 0 and 1 keep the initial CKF_SERIAL_SESSION alone, so their sessions are
  // read-only.
  switch (kind) {
    case 1: noPin = 255; break;
    case 2:
      deviceOption = 4;
      separateDigest = 255;
      readDataObjectIds = 0;
      sessionFlags |= CKF_RW_SESSION;
      break;
    case 3:
    case 4: sessionFlags |= CKF_RW_SESSION; break;
    default: break;
  }
}

CryptoDevice::~CryptoDevice() { closeOpenSession(); }

// Can be called repeatedly: once session is 0 no logout or close reaches the token, so the
// destructor may follow closeSession. The logout and close answers are not recorded, and the
// object tables are left to the callers.
void CryptoDevice::closeOpenSession() {
  // This has to come before the session is closed, while the kept handles can still be destroyed
  // through it.
  dropReusedKeys();  // the session's objects
  if (module && session != 0) {
    module->C_Logout(session);
    module->C_CloseSession(session);
  }
  session = 0;
  // Object handles are meaningful only while their session lasts, so a later session must select
  // its keys again.
  privateKeyHandle = publicKeyHandle = secretKeyHandle = 0;
}

bool CryptoDevice::slotIndexValid(int slotIndex) {
  if (!module) {
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return false;
  }
  if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= slots.size()) {
    record(CKR_SLOT_ID_INVALID);
    return false;
  }
  return true;
}

// The order is close, open, read the token flags, log in, then fill the tables. Every failure
// after the open closes the new session again, so session is non-zero only once the login has
// succeeded or was not needed. The previous session is gone even when the new one cannot be
// opened.
int CryptoDevice::openSession(int slotIndex, const char* pin, unsigned pinLength) {
  if (!slotIndexValid(slotIndex)) return 0;
  closeOpenSession();
  const CK_SLOT_ID slot = slots[slotIndex];
  CK_SESSION_HANDLE opened = 0;
  if (record(module->C_OpenSession(slot, sessionFlags, nullptr, nullptr, &opened)) != CKR_OK) {
    // Only kind 4 gets a second attempt, without CKF_RW_SESSION. sessionFlags itself is unchanged,
    // so the next openSession asks for read-write again.
    if (kind != 4) return 0;
    if (record(module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened)) !=
        CKR_OK)
      return 0;
  }
  session = opened;
  CK_TOKEN_INFO token{};
  if (record(module->C_GetTokenInfo(slot, &token)) != CKR_OK) {
    // The answer is saved across the cleanup and recorded again, so the caller sees why the open
    // failed and not a result of the cleanup.
    CK_RV rv = lastError;
    closeOpenSession();
    record(rv);
    return 0;
  }
  if (token.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED)) {
    PinArgument p(pin, pinLength, noPin != 0);
    if (record(module->C_Login(session, CKU_USER, p.data(), p.size())) != CKR_OK) {
      CK_RV rv = lastError;
      module->C_CloseSession(session);
      session = 0;
      record(rv);
      return 0;
    }
  }
  // With the object cache off, tables that already exist survive a change of session and are not
  // read again.
  if (objectCacheEnabled == 0 && tablesPresent) return 255;
  privateKeys.clear();
  publicKeys.clear();
  secretKeys.clear();
  certificates.clear();
  dataObjects.clear();
  // With the cache off the empty tables still count as present, so the table accessors give empty
  // vectors instead of null.
  tablesPresent = true;
  if (objectCacheEnabled == 0) return 255;
  return loadObjectTables();
}

int CryptoDevice::closeSession() {
  closeOpenSession();
  if (objectCacheEnabled) {
    privateKeys.clear();
    publicKeys.clear();
    secretKeys.clear();
    certificates.clear();
    dataObjects.clear();
    tablesPresent = false;
  }
  return 255;
}

int CryptoDevice::initToken(int slotIndex, const char* label, const char* pin, unsigned pinLength) {
  if (!slotIndexValid(slotIndex)) return 0;
  // C_InitToken reads exactly 32 bytes, blank padded.
  CK_UTF8CHAR padded[32];
  // A label of 4 bytes is followed by 28 blanks, one of exactly 32 fills the field, and a null
  // label gives all blanks. The limit counts bytes, not characters.
  std::memset(padded, ' ', sizeof padded);
  if (label) {
    size_t n = std::strlen(label);
    if (n > sizeof padded) {
      record(CKR_ARGUMENTS_BAD);
      return 0;
    }
    std::memcpy(padded, label, n);
  }
  const CK_SLOT_ID slot = slots[slotIndex];
  PinArgument p(pin, pinLength, noPin != 0);
  if (record(module->C_InitToken(slot, p.data(), p.size(), padded)) != CKR_OK) return 0;
  // C_InitPIN requires a read-write session with the security officer logged in, hence this
  // separate session. It is closed on every path and never becomes the device's own.
  CK_SESSION_HANDLE own = 0;
  if (record(module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &own)) != CKR_OK)
    return 0;
  if (record(module->C_Login(own, CKU_SO, p.data(), p.size())) != CKR_OK) {
    CK_RV rv = lastError;
    module->C_CloseSession(own);
    record(rv);
    return 0;
  }
  // The answer is held back until the logout and close are done, so the result reflects whether
  // the user PIN was set.
  CK_RV rv = module->C_InitPIN(own, p.data(), p.size());
  module->C_Logout(own);
  module->C_CloseSession(own);
  record(rv);
  return rv == CKR_OK ? 255 : 0;
}

int CryptoDevice::changePin(int slotIndex, const char* oldPin, unsigned oldLength,
                            const char* newPin, unsigned newLength) {
  if (!slotIndexValid(slotIndex)) return 0;
  const CK_SLOT_ID slot = slots[slotIndex];
  PinArgument oldP(oldPin, oldLength, noPin != 0);
  PinArgument newP(newPin, newLength, noPin != 0);
  // The device's own read-write session on this token serves: a token may
  // allow one read-write session only.
  CK_SESSION_HANDLE own = 0;
  bool borrowed = false;
  CK_SESSION_INFO current{};
  // The probe's answer is not recorded, because a failure here only means that a new session is
  // opened. A session on another slot or a read-only one cannot be borrowed, as C_SetPIN needs
  // read-write access to this token.
  if (session != 0 && module->C_GetSessionInfo(session, &current) == CKR_OK &&
      current.slotID == slot && (current.flags & CKF_RW_SESSION)) {
    own = session;
    borrowed = true;
  } else if (record(module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                          nullptr, &own)) != CKR_OK) {
    return 0;
  }
  CK_RV rv = module->C_Login(own, CKU_USER, oldP.data(), oldP.size());
  // The device's own session may already be logged in on this token.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    if (!borrowed) module->C_CloseSession(own);
    record(rv);
    return 0;
  }
  // Login state is shared by all the application's sessions on a token, so logging out here would
  // also log out the device's own session. It is done only when this call made the login; a
  // borrowed session stays open either way.
  bool ownLogin = rv == CKR_OK;
  rv = module->C_SetPIN(own, oldP.data(), oldP.size(), newP.data(), newP.size());
  if (ownLogin) module->C_Logout(own);
  if (!borrowed) module->C_CloseSession(own);
  record(rv);
  return rv == CKR_OK ? 255 : 0;
}

// Accepts modes 0 to 3. A larger value changes neither field, and lastError is not touched in
// either case.
int CryptoDevice::setDeviceMode(uint8_t mode, uint8_t flag) {
  if (mode > 3) return 0;
  deviceMode = mode;
  deviceModeFlag = flag;
  return 255;
}

// The caller owns the returned structure and frees it with delete; null means that lastError holds
// the reason. The token, mechanism and session getters follow the same pattern.
CK_SLOT_INFO* CryptoDevice::getSlotInfo(int i) {
  if (!slotIndexValid(i)) return nullptr;
  auto* info = new CK_SLOT_INFO{};
  if (record(module->C_GetSlotInfo(slots[i], info)) != CKR_OK) {
    delete info;
    return nullptr;
  }
  return info;
}

CK_TOKEN_INFO* CryptoDevice::getTokenInfo(int i) {
  if (!slotIndexValid(i)) return nullptr;
  auto* info = new CK_TOKEN_INFO{};
  if (record(module->C_GetTokenInfo(slots[i], info)) != CKR_OK) {
    delete info;
    return nullptr;
  }
  return info;
}

CK_MECHANISM_TYPE* CryptoDevice::getMechanismList(int i, CK_ULONG* count) {
  if (count) *count = 0;
  if (!count || !slotIndexValid(i)) return nullptr;
  CK_ULONG n = 0;
  if (record(module->C_GetMechanismList(slots[i], nullptr, &n)) != CKR_OK) return nullptr;
  // At least one element is allocated, so that the second call gets a real buffer even for an
  // empty list; a null pointer would make it another length query.
  auto* list = new CK_MECHANISM_TYPE[n ? n : 1];
  CK_ULONG got = n;
  // got goes in as the capacity and comes back as the number written. If the list grew between the
  // calls, say from 10 to 12, it is refused rather than returned truncated.
  if (record(module->C_GetMechanismList(slots[i], list, &got)) != CKR_OK || got > n) {
    if (got > n) record(CKR_BUFFER_TOO_SMALL);
    delete[] list;
    return nullptr;
  }
  *count = got;
  return list;
}

CK_MECHANISM_INFO* CryptoDevice::getMechanismInfo(int i, CK_MECHANISM_TYPE type) {
  if (!slotIndexValid(i)) return nullptr;
  auto* info = new CK_MECHANISM_INFO{};
  if (record(module->C_GetMechanismInfo(slots[i], type, info)) != CKR_OK) {
    delete info;
    return nullptr;
  }
  return info;
}

CK_SESSION_INFO* CryptoDevice::getSessionInfo() {
  if (!module) return nullptr;
  auto* info = new CK_SESSION_INFO{};
  if (record(module->C_GetSessionInfo(session, info)) != CKR_OK) {
    delete info;
    return nullptr;
  }
  return info;
}

// Only the two user states count: a session with the security officer logged in gives 0, as does a
// public one.
int CryptoDevice::isLoggedIn() {
  if (!module || session == 0) return 0;
  CK_SESSION_INFO info{};
  if (record(module->C_GetSessionInfo(session, &info)) != CKR_OK) return 0;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ? 255 : 0;
}

char* CryptoDevice::getLastErrorHex() const {
  constexpr size_t kSize = 2 * sizeof(CK_RV) + 1;
  char* text = new char[kSize];
  // The precision pads to eight digits, so 0x101 becomes "00000101". The buffer has room for every
  // digit of a CK_RV, and the caller frees it with delete[].
  std::snprintf(text, kSize, "%.8lX", static_cast<unsigned long>(lastError));
  return text;
}

int CryptoDevice::fillRandom(uint8_t* bytes, size_t n) {
  if (!bytes && n) return 0;
  if (n == 0) return 255;
  if (!module) {
    std::memset(bytes, 0, n);
    record(CKR_CRYPTOKI_NOT_INITIALIZED);
    return 0;
  }
  time_t now = std::time(nullptr);
  CK_BYTE seed[sizeof now];
  std::memcpy(seed, &now, sizeof now);
  // The seed's answer is ignored because a token may refuse seeding and still generate; only
  // C_GenerateRandom decides the result.
  module->C_SeedRandom(session, seed, sizeof seed);
  if (record(module->C_GenerateRandom(session, bytes, n)) != CKR_OK) {
    // The buffer is cleared because a failed call may have written part of it.
    std::memset(bytes, 0, n);
    return 0;
  }
  return 255;
}

uint8_t* CryptoDevice::randomBytes() {
  auto* bytes = new uint8_t[8];
  if (!fillRandom(bytes, 8)) {
    delete[] bytes;
    return nullptr;
  }
  return bytes;
}

uint32_t CryptoDevice::randomWord() {
  uint8_t bytes[4];
  // Zero is also a possible random word; after a 0, lastError tells the two apart, being CKR_OK
  // when the token delivered.
  if (!fillRandom(bytes, sizeof bytes)) return 0;
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

uint8_t* CryptoDevice::protectForStorage(const uint8_t*, size_t* n, int) {
  // The length is cleared along with the null result, so the input length left in *n is not taken
  // for an output length.
  if (n) *n = 0;
  return nullptr;
}

uint8_t* CryptoDevice::unprotectFromStorage(const uint8_t*, size_t* n, int) {
  if (n) *n = 0;
  return nullptr;
}
