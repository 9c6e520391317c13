// Card session through a PKCS#11 module loaded by path.
#include <dlfcn.h>
#include <winscard.h>

#include <cstring>
#include <string>
#include <vector>

#include "Pkcs11Caller.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtSecret.h"

using vt::diag;

namespace {

// Closes whatever the module still holds for us, then unloads it. The
// function list is cleared so that nothing calls into an unloaded module.
void closeModule(bool callModule) {
  auto& s = vt::state();
  // The order is fixed: logout and close need the open session, finalize must follow them, and all
  // of it must precede dlclose. Results are ignored, so one refused call does not stop the rest.
  if (callModule && s.fn) {
    if (s.session != 0) {
      if (s.loggedIn) s.fn->C_Logout(s.session);
      s.fn->C_CloseSession(s.session);
    }
    // Set only after our own C_Initialize succeeded, so a library that refused to initialise is
    // not finalised from here.
    if (s.cInitialized) s.fn->C_Finalize(nullptr);
  }
  if (s.module) dlclose(s.module);
  s.module = nullptr;
  s.fn = nullptr;
  s.session = 0;
  s.slot = 0;
  s.slotChosen = false;
  s.initialised = false;
  s.loggedIn = false;
  s.cInitialized = false;
}

// Whether the PC/SC service is not running: it refuses a context with
// SCARD_E_NO_SERVICE. Asked of pcsc-lite, as a card module asks it, loaded
// for the question (the module's own copy when it is loaded).
bool smartCardServiceDown() {
  void* pcsc = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  // Without pcsc-lite nothing can be asked, so the service is not blamed and the caller keeps the
  // module's own code.
  if (!pcsc) return false;
  using Establish = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
  using Release = LONG (*)(SCARDCONTEXT);
  const auto establish = reinterpret_cast<Establish>(dlsym(pcsc, "SCardEstablishContext"));
  const auto release = reinterpret_cast<Release>(dlsym(pcsc, "SCardReleaseContext"));
  bool down = false;
  if (establish && release) {
    SCARDCONTEXT context = 0;
    const LONG rv = establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    down = rv == SCARD_E_NO_SERVICE;
    // The context was opened only to get an answer and is given back before the library is let go.
    if (rv == SCARD_S_SUCCESS) release(context);
  }
  dlclose(pcsc);
  return down;
}

// The module's failure: CKR_FUNCTION_FAILED while the PC/SC service does
// not answer is told as that service not running (the detail names no
// PKCS#11 code, which the application would tell as a card's failure).
void setModuleFailure(CK_RV rv) {
  // The probe runs only for this one code; any other failure goes straight into the last error.
  if (rv == CKR_FUNCTION_FAILED && smartCardServiceDown())
    vt::setError(vt::err::kSmartCardServiceDown, "il servizio PC/SC (pcscd) non risponde al modulo PKCS#11");
  else
    vt::state().lastError = static_cast<int64_t>(rv);
}

// Slot description without its trailing blanks.
std::string trimmedDescription(const CK_SLOT_INFO& info) {
  // PKCS#11 pads this fixed field with blanks and no NUL, so the length is found from the end:
  // "Reader A" in 64 bytes goes down from 64 to 8. A field of blanks alone gives an empty string.
  size_t n = sizeof(info.slotDescription);
  while (n > 0) {
    unsigned char c = info.slotDescription[n - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0)
      --n;
    else
      break;
  }
  return std::string(reinterpret_cast<const char*>(info.slotDescription), n);
}

}  // namespace

namespace {

CK_FLAGS& lastTokenFlags() {
  static CK_FLAGS flags = 0;
  return flags;
}

// The module the last vtInitialize could not load, and the loader's words.
struct ModuleFailure {
  std::string path, words;
};

ModuleFailure& lastModuleFailure() {
  static ModuleFailure failure;
  return failure;
}

}  // namespace

CK_FLAGS vtLastTokenFlags() { return lastTokenFlags(); }

std::string vtModuleFailure(const char* libraryPath) {
  // The words are given only for the very path that failed last. vtInitialize empties the record
  // at its start, so a later attempt with another outcome leaves nothing here.
  const ModuleFailure& f = lastModuleFailure();
  return libraryPath && f.path == libraryPath ? f.words : std::string();
}

// Returns 0 with a session open, or 1 with the last error set. A failure after the load leaves the
// module loaded, and perhaps initialised, until the next call, vtFinalize or vtUnload closes it.
int vtInitialize(const char* readerFilter, const char* libraryPath, int readOnly) {
  auto& s = vt::state();
  vt::setError(0, "");
  lastTokenFlags() = 0;
  lastModuleFailure() = {};
  if (s.initialised) {
    diag("vtInitialize libreria già inizializzata");
    s.lastError = vt::err::kAlreadyInitialised;
    return 1;
  }
  // A module left loaded by an earlier failed attempt is closed first.
  if (s.module) closeModule(true);

  // An empty path would give the program itself, not a module.
  if (!libraryPath || !*libraryPath) {
    diag("vtInitialize: dlopen, error: no module path");
    vt::setError(vt::err::kDlopen, "nessun modulo PKCS#11 indicato");
    return 1;
  }
  p11::ModuleOpening opening = p11::openModule(libraryPath, RTLD_NOW | RTLD_LOCAL);
  // Stored before the status is looked at, so that closeModule can release whatever handle came
  // back with a failure.
  s.module = opening.handle;
  switch (opening.status) {
    case p11::OpenStatus::kNotLoaded:
      diag("vtInitialize: dlopen, error: %s", opening.loaderText.c_str());
      vt::setError(vt::err::kDlopen, opening.loaderText.empty() ? libraryPath : opening.loaderText);
      lastModuleFailure() = {libraryPath, s.errorDetail};
      return 1;
    case p11::OpenStatus::kNoEntry:
      diag("vtInitialize: errore dlsym pC_GetFunctionList ");
      vt::setError(vt::err::kDlsym, std::string(libraryPath) + ": C_GetFunctionList non trovata");
      lastModuleFailure() = {libraryPath, s.errorDetail};
      return 1;
    case p11::OpenStatus::kListFailed:
      diag("vtInitialize: pC_GetFunctionList %lu", opening.rv);
      // CKR_OK is 0 and would read as no error, so a call that succeeded without giving a usable
      // list is reported as kDlsym.
      s.lastError = opening.rv != CKR_OK ? static_cast<int64_t>(opening.rv) : vt::err::kDlsym;
      return 1;
    case p11::OpenStatus::kOk: break;
  }
  s.fn = opening.list;
  // A null argument tells the module that the application will not call it from several threads at
  // once; callers have to keep to that.
  CK_RV rv = s.fn->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    diag("vtInitialize: retcode %lu", rv);
    setModuleFailure(rv);
    return 1;
  }
  s.cInitialized = true;

  CK_ULONG count = 0;
  // This counts all slots, with or without a card, while the second call lists only those with
  // one. With three readers and one card, count is 3 and listed comes back as 1.
  rv = s.fn->C_GetSlotList(CK_FALSE, nullptr, &count);
  if (rv != CKR_OK) {
    diag("vtInitialize: C_GetSlotList FALSE, retcode %lu", rv);
    if (rv == CKR_FUNCTION_FAILED && smartCardServiceDown()) {
      setModuleFailure(rv);
      return 1;
    }
    // Other failures are not final here: with no slots to try, the search below ends in kNoToken.
    count = 0;
  }
  std::vector<CK_SLOT_ID> slots(count);
  CK_ULONG listed = count;
  if (count > 0) {
    rv = s.fn->C_GetSlotList(CK_TRUE, slots.data(), &listed);
    if (rv != CKR_OK) {
      diag("vtInitialize: C_GetSlotList TRUE, retcode %lu", rv);
      listed = 0;
    }
  }
  // Keeps the loop inside the vector even if the module reports more slots than it was given room
  // for.
  if (listed > slots.size()) listed = slots.size();

  s.slotChosen = false;
  for (CK_ULONG i = 0; i < listed; ++i) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    rv = s.fn->C_GetSlotInfo(slots[i], &info);
    if (rv != CKR_OK) {
      diag("vtInitialize: C_GetSlotList, retcode %lu", rv);
      continue;
    }
    // Checked again because the card may have been pulled out since the list was made.
    if (!(info.flags & CKF_TOKEN_PRESENT)) continue;
    // The description is searched for inside the filter, not the reverse: filter "Reader A 00 00"
    // accepts a slot described as "Reader A", but filter "Reader" does not. Without a filter the
    // first slot holding a card wins.
    if (!readerFilter ||
        std::string(readerFilter).find(trimmedDescription(info)) != std::string::npos) {
      s.slot = slots[i];
      s.slotChosen = true;
      break;
    }
  }
  if (!s.slotChosen) {
    diag("vtInitialize: errore lettura slot");
    s.lastError = vt::err::kNoToken;
    return 1;
  }
  CK_TOKEN_INFO token;
  rv = s.fn->C_GetTokenInfo(s.slot, &token);
  if (rv != CKR_OK) {
    diag("vtInitialize: C_GetTokenInfo, retcode %lu", rv);
    s.lastError = static_cast<int64_t>(rv);
    return 1;
  }
  // Kept before the session is opened, so the token's flags can be read even when C_OpenSession
  // fails.
  lastTokenFlags() = token.flags;
  // PKCS#11 requires CKF_SERIAL_SESSION in every case. A read-only session rules out vtLoginSO,
  // vtInitPin and the PIN changes, which need a read-write one.
  CK_FLAGS flags = readOnly ? CKF_SERIAL_SESSION : (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_SESSION_HANDLE session = 0;
  rv = s.fn->C_OpenSession(s.slot, flags, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    diag("vtInitialize: C_OpenSession, retcode %lu", rv);
    s.lastError = static_cast<int64_t>(rv);
    return 1;
  }
  s.session = session;
  // Set last, so a half-finished opening is never taken for a usable session and the next call
  // starts afresh.
  s.initialised = true;
  return 0;
}

namespace {

CK_FLAGS& lastLoginPinFlags() {
  static CK_FLAGS flags = 0;
  return flags;
}

int login(CK_USER_TYPE user, const unsigned char* pin, size_t length, const char* what) {
  auto& s = vt::state();
  s.lastError = 0;
  // Cleared before anything can fail, so a warning from an earlier attempt is not taken for this
  // one's. An SO login leaves the user's flags alone.
  if (user == CKU_USER) lastLoginPinFlags() = 0;
  if (!s.initialised || !s.fn) {
    s.lastError = vt::err::kNotInitialised;
    return -1;
  }
  if (!vt::freedMemoryWiped()) diag("%s: OpenSSL's freed memory is not wiped", what);
  // An empty PIN becomes a null pointer with length 0, which PKCS#11 reads as a PIN to be typed on
  // the reader itself. The copy is wiped on return.
  vt::Secret copy(pin, length);
  CK_RV rv = s.fn->C_Login(s.session, user, copy.data(), copy.size());
  s.lastError = static_cast<int64_t>(rv);
  s.loggedIn = rv == CKR_OK;
  if (rv != CKR_OK) diag("%s: C_Login, retcode %lu", what, rv);
  // After a wrong or blocked PIN the token tells the tries left by its flags.
  if (user == CKU_USER && (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)) {
    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    // If this query fails the flags stay 0, and the caller still gets the code of C_Login.
    if (s.fn->C_GetTokenInfo(s.slot, &token) == CKR_OK)
      lastLoginPinFlags() = token.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                           CKF_USER_PIN_LOCKED);
  }
  return static_cast<int>(rv);
}

}  // namespace

int vtLogin(const char* pin) {
  const auto* p = reinterpret_cast<const unsigned char*>(pin);
  return login(CKU_USER, p, pin ? std::strlen(pin) : 0, "vtLogin");
}

CK_FLAGS vtLastLoginPinFlags() { return lastLoginPinFlags(); }

// The length is used as given, with no stop at a NUL, unlike in vtInitPin and vtSetPin.
int vtLoginSO(const unsigned char* puk, unsigned long length) {
  return login(CKU_SO, puk, puk ? length : 0, "vtLoginSO");
}

int vtLogout() {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.fn) {
    s.lastError = vt::err::kNotInitialised;
    return 255;
  }
  // A refused logout leaves loggedIn set, so closeModule tries again before closing the session.
  CK_RV rv = s.fn->C_Logout(s.session);
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    diag("vtLogout: C_Logout, retcode %lu", rv);
    return 1;
  }
  s.loggedIn = false;
  return 0;
}

// PKCS#11 allows this only in a read-write session after vtLoginSO has succeeded.
int vtInitPin(const unsigned char* pin, unsigned long length) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.initialised || !s.fn) {
    s.lastError = vt::err::kNotInitialised;
    return -1;
  }
  // A fixed buffer padded with NULs is cut at the first one: "1234" in 8 bytes is passed with
  // length 4.
  vt::Secret copy(pin, vt::textLength(pin, length));
  CK_RV rv = s.fn->C_InitPIN(s.session, copy.data(), copy.size());
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    diag("vtInitPin: C_Login, retcode %lu", rv);
  }
  return static_cast<int>(rv);
}

int vtSetPin(const unsigned char* oldPin, unsigned long oldLength, const unsigned char* newPin,
             unsigned long newLength) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.initialised || !s.fn) {
    s.lastError = vt::err::kNotInitialised;
    return -1;
  }
  vt::Secret o(oldPin, vt::textLength(oldPin, oldLength));
  vt::Secret n(newPin, vt::textLength(newPin, newLength));
  // C_SetPIN changes the PIN of whoever is logged in, and the user's PIN when nobody is. After
  // vtLoginSO it therefore changes the PUK.
  CK_RV rv = s.fn->C_SetPIN(s.session, o.data(), o.size(), n.data(), n.size());
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    diag("vtSetPin: C_Login, retcode %lu", rv);
  }
  return static_cast<int>(rv);
}

// Makes the same C_SetPIN call as vtSetPin, but takes NUL-terminated strings, and a null one
// counts as empty.
int vtChangePIN(const char* oldPin, const char* newPin) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!s.fn) return 1;
  const auto* o = reinterpret_cast<const unsigned char*>(oldPin);
  const auto* n = reinterpret_cast<const unsigned char*>(newPin);
  vt::Secret oc(o, oldPin ? std::strlen(oldPin) : 0);
  vt::Secret nc(n, newPin ? std::strlen(newPin) : 0);
  CK_RV rv = s.fn->C_SetPIN(s.session, oc.data(), oc.size(), nc.data(), nc.size());
  s.lastError = static_cast<int64_t>(rv);
  if (rv != CKR_OK) diag("vtChangePIN: C_SetPIN, retcode:%lu", rv);
  return static_cast<int>(rv);
}

// Asks about the slot given, not the one in use, and leaves the last error alone. 0 also stands
// for no module loaded or a failed query.
int IsTokenPresent(CK_SLOT_ID slot) {
  auto& s = vt::state();
  if (!s.fn) return 0;
  CK_SLOT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (s.fn->C_GetSlotInfo(slot, &info) != CKR_OK) return 0;
  return (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
}

int vtFinalize() {
  vt::state().lastError = 0;
  closeModule(true);
  return 0;
}

int vtUnload() {
  // Even on the error paths the module gets its session closed and
  // C_Finalize: unloading an initialised module can leave its threads running.
  closeModule(true);
  return 0;
}
