// PINs of the CNS token: the CNS PIN and PUK (PKCS#11 user and security
// officer), the DS PIN asked for by signing, and the secure-messaging keys.
#include "CKProfile.h"
#include "CKTrace.h"
#include "CnsInternal.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// A PIN padded with FF to 8 bytes, wiped when it goes.
struct PaddedPin {
  unsigned char v[8];
  PaddedPin(const unsigned char* pin, std::size_t len) {
    std::memset(v, 0xFF, sizeof v);
    if (pin) std::memcpy(v, pin, len < 8 ? len : 8);
  }
  ~PaddedPin() { OPENSSL_cleanse(v, sizeof v); }
};

const unsigned char kDefaultPuk[8] = {'5', '9', '3', '0', '2', '7', '1', '6'};
const unsigned char kInitialDsPin[8] = {'5', '8', '2', '0', '3', '7', '4', '6'};
constexpr int kMaxBlockRounds = 16;

}  // namespace

namespace cns {
const unsigned char kPinSmIns[] = {0x2A, 0x20, 0x24, 0x2C, 0xD6, 0xB0};
}

void CSCCnsFs::StoreCredential(const unsigned char* pin, std::size_t len) {
  WipeCredential();
  if (len > kMaxCredential) len = kMaxCredential;
  if (pin && len) std::memcpy(m_credential, pin, len);
  m_credentialLength = static_cast<unsigned char>(len);
}

void CSCCnsFs::WipeCredential() {
  OPENSSL_cleanse(m_credential, sizeof m_credential);
  m_credentialLength = 0;
  m_credentialRefusedAsDsPin = false;
  WipeContextPin();
}

void CSCCnsFs::WipeContextPin() {
  OPENSSL_cleanse(m_contextPin, sizeof m_contextPin);
  m_contextPinLength = 0;
}

long CSCCnsFs::VerifyPadded(unsigned char ref, const unsigned char* pin, std::size_t len,
                            bool retryUnpadded, std::vector<unsigned char>* accepted) {
  PaddedPin padded(pin, len);
  long r = m_card->Verify(ref, padded.v, 8);
  if (r == 0) {
    if (accepted) accepted->assign(padded.v, padded.v + 8);
    return 0;
  }
  if (retryUnpadded && (r & ~0xFFL) == 0x6700 && len < 8) {
    r = m_card->Verify(ref, pin, static_cast<unsigned char>(len));
    if (r == 0 && accepted) accepted->assign(pin, pin + len);
  }
  return r;
}

CK_FLAGS CSCCnsFs::CnsPinFlags() {
  // The DS PIN as the last DS signature of this token left it.
  const CK_FLAGS ds = UserPinFlags(m_dsPinState, kDsPinTries);
  // VERIFY without data asks the card for the PIN's state (no try is used
  // by it). Logged in, the kept PIN's tries are those of our own last
  // VERIFY unless someone presented a wrong value since (or blocked it):
  // then the login ends, and the card's count is shown.
  if (SelectTargetDF(FS_MF, false, 0) != 0) return ds;
  if (m_loggedIn) {
    const unsigned char kept = isLoggedin(CKU_SO) ? m_settings.cnsPukRef : m_settings.cnsPinRef;
    const long state = m_card->CheckKeptPin(kept, {});
    if (state != CSCardCardOSM4::kTriesSpentElsewhere && state != 0x6983) return ds;
    CK_TraceStdErr("the PIN lost tries since this login: the login ends\n");
    EndLogin();
  }
  return ds | UserPinFlags(m_card->Verify(m_settings.cnsPinRef, nullptr, 0), kCnsPinTries);
}

CK_RV CSCCnsFs::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (userType == CKU_CONTEXT_SPECIFIC) {
    // The DS PIN of the next signature: presented by it, once.
    if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
    if (!pin && len) return CKR_ARGUMENTS_BAD;
    if (len == 0 || len > kMaxPin) return CKR_PIN_LEN_RANGE;
    WipeContextPin();
    std::memcpy(m_contextPin, pin, len);
    m_contextPinLength = static_cast<unsigned char>(len);
    return CKR_OK;
  }
  if (isLoggedin(CKU_USER) || isLoggedin(CKU_SO)) return CKR_USER_ALREADY_LOGGED_IN;
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  // The card takes PINs of at most 8 bytes; an empty PIN is never right.
  if (len == 0 || len > kMaxPin) return CKR_PIN_LEN_RANGE;
  long r = m_card->SelectEx(0x3F00, nullptr, 1);
  if (r != 0) return MapCardStatus(r);
  std::vector<unsigned char> accepted;
  const unsigned char ref = userType == CKU_USER ? m_settings.cnsPinRef : m_settings.cnsPukRef;
  r = VerifyPadded(ref, pin, len, userType == CKU_USER, &accepted);
  const CK_RV rv = MapPinStatus(r);
  if (rv == CKR_OK) {
    m_loggedIn = 1;
    m_userType = userType;
    StoreCredential(accepted.data(), accepted.size());
    // The card is verified only inside our transactions: its status is
    // cleared now, and the tries the PIN has after our VERIFY are noted, so
    // a wrong value someone else presents later is seen before the kept
    // PIN is presented again.
    NoteCredentialTries();
  }
  OPENSSL_cleanse(accepted.data(), accepted.size());
  return rv;
}

long CSCCnsFs::PresentCredential() {
  if (!isLoggedin(CKU_USER) && !isLoggedin(CKU_SO)) return 0x6982;
  if (!m_credentialLength) return 0x6982;
  const unsigned char ref = isLoggedin(CKU_SO) ? m_settings.cnsPukRef : m_settings.cnsPinRef;
  const long r = m_card->VerifyKept(ref, {}, m_credential, m_credentialLength);
  if (r == CSCardCardOSM4::kTriesSpentElsewhere) {
    CK_TraceStdErr("the PIN lost tries since this login: the login ends\n");
    EndLogin();
    return 0x6982;
  }
  return r;
}

void CSCCnsFs::NoteCredentialTries() {
  const bool so = isLoggedin(CKU_SO);
  if (SelectTargetDF(FS_MF, false, 0) == 0)
    m_card->NoteKeptPinTries(so ? m_settings.cnsPukRef : m_settings.cnsPinRef, {});
  if (GetDSApp() == DSApp_None) return;
  // The DS PIN (the PUK's DS counterpart) the credential may stand for,
  // both of the DS application's root.
  long r = 0;
  const CnsMainFile* mf = DSMainFile(false, &r);
  if (!mf || SelectTargetDF(FS_DSRoot, false, 0) != 0) return;
  CnsSmScope sm(*this, *mf, cns::kPinSmIns, sizeof cns::kPinSmIns);
  if (sm.failed()) return;
  m_card->NoteKeptPinTries(so ? m_settings.dsPukRef : m_settings.dsPinRef, TargetDfPath(FS_DSRoot));
}

CK_RV CSCCnsFs::KeptDsReferenceUsable(unsigned char ref, eFSType home) {
  const long state = m_card->CheckKeptPin(ref, TargetDfPath(home));
  if (state != CSCardCardOSM4::kTriesSpentElsewhere) return CKR_OK;
  CK_TraceStdErr("the DS PIN lost tries since this login: the login ends\n");
  EndLogin();
  return CKR_USER_NOT_LOGGED_IN;
}

void CSCCnsFs::EndLogin() {
  m_loggedIn = 0;
  // The credential does not outlive the login, nor anything read under it.
  WipeCredential();
  if (!m_card) return;
  m_card->ForgetPins();
  m_card->ForgetKeptPinTries();
}

CK_RV CSCCnsFs::Logout() {
  EndLogin();
  if (!isValid()) return CKR_DEVICE_REMOVED;
  // Our transactions leave nothing verified; for good measure the card's
  // security status is cleared once more.
  Transaction tx(m_card);
  m_card->ResetSecurityStatus();
  return CKR_OK;
}

CK_RV CSCCnsFs::SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  if (!loggedIn) {
    EndLogin();
    return CKR_OK;
  }
  if (len > kMaxCredential || (!pin && len)) return CKR_PIN_LEN_RANGE;
  m_loggedIn = 1;
  m_userType = userType;
  StoreCredential(pin, len);
  // The login another token of the card made: the tries this token's PINs
  // have now are the ones its kept PIN answers for.
  Transaction tx(m_card);
  if (isValid()) NoteCredentialTries();
  return CKR_OK;
}

void CSCCnsFs::GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                              unsigned long& pinLen) {
  loggedIn = m_loggedIn;
  userType = m_loggedIn ? m_userType : CKU_USER;
  pin = m_credential;
  pinLen = m_credentialLength;
}

bool CSCCnsFs::GetDSPin(ePinRequiredFor purpose, unsigned char* out, std::size_t& length,
                        bool* fromCredential) {
  length = 0;
  if (fromCredential) *fromCredential = false;
  if (m_contextPinLength) {
    OPENSSL_cleanse(out, kDSPinRoom);
    std::memcpy(out, m_contextPin, m_contextPinLength);
    length = m_contextPinLength;
    WipeContextPin();
    return true;
  }
  CCKProfile profile;
  profile.ReadProfile();
  const bool useMain =
      profile.IsSettingTrue("DSPinIsMainPinValue") ||
      (purpose == Pin_KeyGen && profile.IsSettingTrue("KeyGen_DSPinIsMainPinValue")) ||
      (purpose == Pin_Sign && profile.IsSettingTrue("Sign_DSPinIsMainPinValue"));
  OPENSSL_cleanse(out, kDSPinRoom);
  unsigned int answer = 0xFFFFFFFFu;
  if (!useMain && m_plugin)
    answer = m_plugin->AskDSPin(reinterpret_cast<char*>(out), static_cast<int>(kDSPinRoom));
  if (answer == 0) {
    length = strnlen(reinterpret_cast<const char*>(out), kDSPinRoom - 1);
    return true;
  }
  if (answer != 0xFFFFFFFFu) return false;  // the user cancelled
  std::memcpy(out, m_credential, m_credentialLength);
  length = m_credentialLength;
  if (fromCredential) *fromCredential = true;
  return true;
}

bool CSCCnsFs::GetDSDes3SMKey(eSMKeyType type, unsigned char key[24]) {
  unsigned int answer = m_plugin ? m_plugin->AskSMKey(type, key) : 0xFFFFFFFFu;
  if (answer == 0) return true;
  if (answer != 0xFFFFFFFFu) return false;
  std::memcpy(key, kDefaultSMKey, 24);
  return true;
}

CSCCnsFs::DsPinValues::~DsPinValues() {
  OPENSSL_cleanse(oldValue, sizeof oldValue);
  OPENSSL_cleanse(newValue, sizeof newValue);
}

CSCCnsFs::DsFollow CSCCnsFs::DsPinFollows(int pinKind, DsPinValues& given) {
  if (ReadProfileFlag("DSPinIsMainPinValue") || ReadProfileFlag("Sign_DSPinIsMainPinValue") ||
      ReadProfileFlag("KeyGen_DSPinIsMainPinValue"))
    return DsFollow::Same;
  const CPluginBinding::Version v = m_plugin ? m_plugin->BoundVersion() : CPluginBinding::None;
  const bool v3 = v == CPluginBinding::V3 || v == CPluginBinding::V4;
  // Without a plug-in that keeps the DS PIN apart, it follows the CNS one.
  if (!v3 && v != CPluginBinding::V1) return DsFollow::Same;
  if (!v3 || ReadProfileFlag("DontTryChangeDifferentDSPin")) return DsFollow::No;
  if (m_plugin->AskDSPinChange(pinKind, given.oldValue, given.newValue) != 0) return DsFollow::No;
  // Each value is at most 8 bytes, ended early by a zero byte.
  given.oldLength = strnlen(reinterpret_cast<const char*>(given.oldValue), 8);
  given.newLength = strnlen(reinterpret_cast<const char*>(given.newValue), 8);
  if (given.oldLength == 0 || given.newLength == 0) {
    CK_TraceStdErr("the plug-in gave an empty DS value: the DS PIN stays as it is\n");
    return DsFollow::No;
  }
  return DsFollow::Given;
}

CK_RV CSCCnsFs::ChangeDsReference(unsigned char ref, const unsigned char* oldPin,
                                  std::size_t oldLen, const unsigned char* newPin,
                                  std::size_t newLen) {
  long r = SelectTargetDF(FS_DSRoot, false, 0);
  const CnsMainFile* mf = r == 0 ? DSMainFile(false, &r) : nullptr;
  if (!mf) return CKR_DEVICE_ERROR;
  CnsSmScope sm(*this, *mf, cns::kPinSmIns, sizeof cns::kPinSmIns);
  if (sm.failed()) return CKR_FUNCTION_FAILED;
  r = VerifyPadded(ref, oldPin, oldLen, true, nullptr);
  if (r == 0) {
    PaddedPin padded(newPin, newLen);
    r = m_card->ChangeReferenceData(static_cast<unsigned char>(ref | 0x80), 0, padded.v, 8, 0,
                                    nullptr, 0);
  }
  return MapPinStatus(r);
}

CK_RV CSCCnsFs::ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
  if (newLen < 5 || newLen > kMaxPin || oldLen < 1 || oldLen > kMaxPin) return CKR_PIN_LEN_RANGE;
  const bool so = isLoggedin(CKU_SO);
  const unsigned char cnsRef = so ? m_settings.cnsPukRef : m_settings.cnsPinRef;
  const unsigned char dsRef = so ? m_settings.dsPukRef : m_settings.dsPinRef;

  long r = SelectTargetDF(FS_MF, false, 0);
  if (r != 0) return MapCardStatus(r);
  r = VerifyPadded(cnsRef, oldPin, oldLen, true, nullptr);
  if (r != 0) return MapPinStatus(r);
  PaddedPin padded(newPin, newLen);
  r = m_card->ChangeReferenceData(cnsRef, 0, padded.v, 8, 0, nullptr, 0);
  if (r != 0) return MapPinStatus(r);
  if (m_loggedIn) StoreCredential(padded.v, 8);
  // The kept value's tries are noted anew, whatever the DS side does.
  struct NoteAtEnd {
    CSCCnsFs& token;
    ~NoteAtEnd() {
      if (token.m_loggedIn) token.NoteCredentialTries();
    }
  } noteAtEnd{*this};

  if (GetDSApp() == DSApp_None) return CKR_OK;
  DsPinValues given;
  CK_RV ds = CKR_OK;
  switch (DsPinFollows(so ? kPinKindPuk : kPinKindUser, given)) {
    case DsFollow::No: return CKR_OK;
    case DsFollow::Same: ds = ChangeDsReference(dsRef, oldPin, oldLen, newPin, newLen); break;
    case DsFollow::Given:
      ds = ChangeDsReference(dsRef, given.oldValue, given.oldLength, given.newValue,
                             given.newLength);
      break;
  }
  if (ds != CKR_OK) {
    // The CNS value changed; the caller must learn that the DS one did not.
    CK_TraceStdErr("ChangePIN: the DS %s did not follow the change: rv=0x%08lX\n",
                   so ? "PUK" : "PIN", ds);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CSCCnsFs::InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) {
  (void)label;
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  long r = SelectTargetDF(FS_MF, false, 0);
  if (r != 0) return MapCardStatus(r);
  if (!soPin || len < 6 || len > kMaxPin) return CKR_PIN_LEN_RANGE;
  if (isLoggedin(CKU_USER) || isLoggedin(CKU_SO)) return CKR_USER_ALREADY_LOGGED_IN;
  PaddedPin newPuk(soPin, len);

  // The PUK's tries are asked first (VERIFY without data): a candidate is
  // presented only while a wrong one still leaves the PUK usable.
  r = m_card->Verify(m_settings.cnsPukRef, nullptr, 0);
  if (r == 0x6983) return CKR_PIN_LOCKED;
  int tries = IsWrongPinStatus(r) ? static_cast<int>(r & 0x0F) : 3;
  const unsigned char ffs[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char* candidates[2] = {ffs, kDefaultPuk};
  const unsigned char* used = nullptr;
  CK_RV rv = CKR_PIN_INCORRECT;
  for (const unsigned char* c : candidates) {
    if (tries < 2) {
      CK_TraceStdErr("InitToken: too few PUK tries left (%d), not trying the transport value\n",
                     tries);
      rv = CKR_PIN_INCORRECT;
      break;
    }
    rv = Login(CKU_SO, const_cast<unsigned char*>(c), 8);
    if (rv == CKR_OK) {
      used = c;
      break;
    }
    if (rv != CKR_PIN_INCORRECT) break;
    long q = m_card->Verify(m_settings.cnsPukRef, nullptr, 0);
    tries = IsWrongPinStatus(q) ? static_cast<int>(q & 0x0F) : 0;
  }
  if (!used) {
    CK_TraceStdErr("InitToken: error using specified SO PIN (PUK)\n");
    return rv;
  }
  rv = ChangePIN(const_cast<unsigned char*>(used), 8, newPuk.v, 8);
  if (rv != CKR_OK) CK_TraceStdErr("InitToken: error setting new SO PIN (PUK)\n");
  Logout();
  return rv;
}

long CSCCnsFs::RawCommand(const std::vector<unsigned char>& apdu, unsigned* sw) {
  unsigned char reply[CSCard::kReplyRoom];
  unsigned int len = sizeof reply;
  long r = m_card->Transmit(apdu.data(), static_cast<unsigned int>(apdu.size()), reply, &len);
  *sw = 0;
  if (r == 0 && len >= 2) *sw = (static_cast<unsigned>(reply[len - 2]) << 8) | reply[len - 1];
  OPENSSL_cleanse(reply, sizeof reply);
  return r;
}

namespace {
CK_RV ResetStatusToRV(unsigned sw) {
  if (sw == 0x6987 || sw == 0x6988 || sw == 0x6A80) return CKR_DEVICE_ERROR;
  return MapPinStatus(sw == 0x9000 ? 0 : static_cast<long>(sw));
}
}  // namespace

CK_RV CSCCnsFs::ResetDsPin(bool kept, const unsigned char* puk, std::size_t pukLen,
                           const unsigned char* newPin, std::size_t newLen) {
  long r = SelectTargetDF(FS_DSRoot, false, 0);
  const CnsMainFile* mf = r == 0 ? DSMainFile(false, &r) : nullptr;
  if (!mf) return CKR_DEVICE_ERROR;
  CnsSmScope sm(*this, *mf, cns::kPinSmIns, sizeof cns::kPinSmIns);
  if (sm.failed()) return CKR_FUNCTION_FAILED;
  if (kept && SelectTargetDF(FS_DSRoot, false, 0) == 0) {
    const CK_RV usable = KeptDsReferenceUsable(m_settings.dsPukRef, FS_DSRoot);
    if (usable != CKR_OK) return usable;
  }
  r = m_card->Verify(m_settings.dsPukRef, puk, static_cast<unsigned char>(pukLen));
  if (r != 0) {
    CK_TraceStdErr("InitPIN: Verify DS_PUK error: lRes=0x%08X\n", static_cast<unsigned>(r));
    if (IsWrongPinStatus(r) || r == 0x6983) return MapPinStatus(r);
  }
  if (!IsWrongPinStatus(r)) {
    // Bring the DS PIN back to life when the card lost it.
    unsigned sw = 0;
    const std::vector<unsigned char> reactivate = {
        0x00, 0x44, 0x00, 0x00, 0x02, 0x00, m_settings.dsPinRef};
    long t = RawCommand(reactivate, &sw);
    if (t != 0)
      CK_TraceStdErr("InitPIN: ReactivatePIN error: PCSC=0x%08X\n", static_cast<unsigned>(t));
    else if (sw != 0x9000)
      CK_TraceStdErr("InitPIN: ReactivatePIN error: SW=0x%04X\n", sw);
    if (t == 0 && (sw == 0x6A88 || sw == 0x6A83)) {
      _M4_BSO_info pinObject;
      if (pinObject.SetAsPin(m_settings.dsPinRef, kInitialDsPin, 8, 3, 3, 6, 0x00, 0x00, 0x00) &&
          m_card->AdminBSO(&pinObject, 0) == 0) {
        // The secure-messaging key object is blocked: a bounded run of
        // wrong values, stopping at anything but "wrong, tries left".
        unsigned char wrong[24];
        std::memset(wrong, 0xA5, sizeof wrong);
        for (int i = 0; i < kMaxBlockRounds; ++i) {
          long b = m_card->CRVerifyDes(m_settings.dsSMKeyRef, wrong, 24, 8);
          if (!IsWrongPinStatus(b)) break;
        }
      }
    }
  }
  PaddedPin padded(newPin, newLen);
  unsigned sw = 0;
  long t = ResetRetryCounterWithPuk(m_settings.dsPinRef, puk, pukLen, padded.v, &sw);
  if (t != 0) {
    CK_TraceStdErr("InitPIN: ResetRetryCounterDSPIN error: PCSC=0x%08X\n",
                   static_cast<unsigned>(t));
    return CKR_DEVICE_ERROR;
  }
  if (sw != 0x9000) CK_TraceStdErr("InitPIN: ResetRetryCounterDSPIN error: SW=0x%04X\n", sw);
  return ResetStatusToRV(sw);
}

long CSCCnsFs::ResetRetryCounterWithPuk(unsigned char ref, const unsigned char* puk,
                                        std::size_t pukLen, const unsigned char newPin[8],
                                        unsigned* sw) {
  // Sized once: no reallocation leaves a copy of the PUK behind.
  std::vector<unsigned char> apdu;
  apdu.reserve(5 + pukLen + 8);
  const unsigned char header[5] = {0x00, 0x2C, 0x00, static_cast<unsigned char>(ref | 0x80),
                                   static_cast<unsigned char>(pukLen + 8)};
  apdu.insert(apdu.end(), header, header + sizeof header);
  apdu.insert(apdu.end(), puk, puk + pukLen);
  apdu.insert(apdu.end(), newPin, newPin + 8);
  long t = RawCommand(apdu, sw);
  OPENSSL_cleanse(apdu.data(), apdu.size());
  return t;
}

CK_RV CSCCnsFs::InitPIN(CK_BYTE* pin, CK_ULONG len) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!pin || len == 0) return CKR_ARGUMENTS_BAD;
  if (!isLoggedin(CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
  if (len > kMaxPin) return CKR_PIN_LEN_RANGE;
  long r = SelectTargetDF(FS_MF, false, 0);
  if (r != 0) return MapCardStatus(r);
  PaddedPin padded(pin, len);
  const std::size_t pukLen = m_credentialLength;
  // The login's PUK is presented again: not when it lost tries since.
  const long state = m_card->CheckKeptPin(m_settings.cnsPukRef, {});
  if (state == CSCardCardOSM4::kTriesSpentElsewhere) {
    CK_TraceStdErr("InitPIN: the PUK lost tries since this login: the login ends\n");
    EndLogin();
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (state == 0x6983) return CKR_PIN_LOCKED;
  unsigned sw = 0;
  long t = ResetRetryCounterWithPuk(m_settings.cnsPinRef, m_credential, pukLen, padded.v, &sw);
  if (t != 0) {
    CK_TraceStdErr("InitPIN: ResetRetryCounterMainPIN error: PCSC=0x%08X\n",
                   static_cast<unsigned>(t));
    return CKR_DEVICE_ERROR;
  }
  if (sw != 0x9000) {
    CK_TraceStdErr("InitPIN: ResetRetryCounterMainPIN error: SW=0x%04X\n", sw);
    return ResetStatusToRV(sw);
  }
  if (GetDSApp() == DSApp_None) return CKR_OK;
  // The DS PUK and the new DS PIN: the CNS values, or those the plug-in gives.
  DsPinValues given;
  CK_RV ds = CKR_OK;
  switch (DsPinFollows(kPinKindPuk, given)) {
    case DsFollow::No: return CKR_OK;
    case DsFollow::Same: ds = ResetDsPin(true, m_credential, pukLen, pin, len); break;
    case DsFollow::Given:
      ds = ResetDsPin(false, given.oldValue, given.oldLength, given.newValue, given.newLength);
      break;
  }
  if (ds != CKR_OK) {
    CK_TraceStdErr("InitPIN: the DS PIN was not reset: rv=0x%08lX\n", ds);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}
