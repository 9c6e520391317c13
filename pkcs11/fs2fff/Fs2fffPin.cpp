// Login, logout, PIN change, PIN reset and token initialisation.
#include "CardStatus.h"
#include "Fs2fffInternal.h"

#include "CKTrace.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// A PIN field: the PIN, then FF up to the field length; wiped on scope end.
struct PinField {
  unsigned char bytes[16];
  // A null pin or zero length leaves the field all FF, which InitToken uses as its blank SO PIN. A
  // PIN of 5 bytes sent in a field of 8 goes out as the 5 bytes and three FF.
  PinField(const unsigned char* pin, std::size_t len) {
    std::memset(bytes, 0xFF, sizeof bytes);
    // The clamp protects the array but would silently shorten a long PIN, so callers compare the
    // length with kMaxPinField first.
    if (pin && len) std::memcpy(bytes, pin, len < sizeof bytes ? len : sizeof bytes);
  }
  // OPENSSL_cleanse, because a compiler may drop a plain memset on an object that is about to die.
  ~PinField() { OPENSSL_cleanse(bytes, sizeof bytes); }
  PinField(const PinField&) = delete;
  PinField& operator=(const PinField&) = delete;
};

}  // namespace

// The descriptor starts zeroed and limits are derived from it even when the read failed, so a
// caller must test *status before using the result.
fs2fff::PinLimits CSCCardOSM4::CurrentPinLimits(long* status) {
  _M4_MainFSFile d{};
  *status = ReadMainFSFile(d, 0, 0);
  return fs2fff::PinLimitsOf(d.bytes[fs2fff::kPinLimitsOffset]);
}

// Tries the padded field first and the bare PIN second. With a field of 8 and the PIN 31 32 33 34,
// the card first gets those bytes and four FF, then, on 0x6700, just the 4 bytes. usedLength and
// usedBuffer report the form that was sent last, so that the login can keep exactly what the card
// accepted. A usedBuffer needs room for field bytes.
long CSCCardOSM4::VerifyField(unsigned char ref, const unsigned char* pin, std::size_t pinLength,
                              std::size_t field, std::size_t* usedLength,
                              unsigned char* usedBuffer) {
  PinField padded(pin, pinLength);
  long r = m_card->Verify(ref, padded.bytes, static_cast<unsigned char>(field));
  *usedLength = field;
  // 0x6700 is the ISO 7816 status for a wrong length. Other answers, a wrong PIN among them, are
  // returned at once, so a PIN refused for its value is not sent a second time.
  if (r == 0x6700) {
    // The card keeps the PIN unpadded: the bare PIN.
    r = m_card->Verify(ref, pin, static_cast<unsigned char>(pinLength));
    *usedLength = pinLength;
    if (r == 0 && usedBuffer) std::memcpy(usedBuffer, pin, pinLength);
    return r;
  }
  if (r == 0 && usedBuffer) std::memcpy(usedBuffer, padded.bytes, field);
  return r;
}

// The user PIN goes through VerifyField with the limits from the descriptor; the SO PIN is sent as
// one full field with no bare second attempt. Either way the accepted bytes, not the caller's, go
// into the PIN cache for later presentations.
CK_RV CSCCardOSM4::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (isLoggedin(CKU_USER) || isLoggedin(CKU_SO)) return CKR_USER_ALREADY_LOGGED_IN;
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  long r = 0;
  std::size_t used = 0;
  unsigned char accepted[16];
  if (len > fs2fff::kMaxPinField) return CKR_PIN_LEN_RANGE;  // never cut
  if (userType == CKU_USER) {
    r = SelectP11DF(0);
    // These starting values are never used for a check: if the selection or the descriptor read
    // fails, the function returns first.
    fs2fff::PinLimits limits{0, 8, 8};
    if (r == 0) limits = CurrentPinLimits(&r);
    if (r != 0) return MapCardStatus(r);
    if (len > limits.max) return CKR_PIN_LEN_RANGE;
    r = VerifyField(m_settings.user_pin_ref, pin, len, limits.field, &used, accepted);
    // Both forms were refused for their length. This exit bypasses the wipe at the end of the
    // function, so it does its own.
    if (r == 0x6700) {
      OPENSSL_cleanse(accepted, sizeof accepted);
      return CKR_PIN_INVALID;
    }
  } else {
    if (len > fs2fff::kMaxPinField) return CKR_PIN_LEN_RANGE;
    if ((r = SelectP11DF(0)) != 0) return MapCardStatus(r);
    PinField padded(pin, len);
    r = m_card->Verify(m_settings.so_pin_ref, padded.bytes, fs2fff::kMaxPinField);
    if (r == 0x6700) return CKR_PIN_LEN_RANGE;
    used = fs2fff::kMaxPinField;
    // Copied before the result is known; the copy reaches the cache only when r is 0 and is wiped
    // below in either case.
    std::memcpy(accepted, padded.bytes, used);
  }
  if (r == 0) {
    // The login state is set before NoteKeptPinTries runs, because that method picks the PIN
    // reference by asking isLoggedin(CKU_SO).
    m_loggedIn = 1;
    m_userType = userType;
    StorePinCache(accepted, used);
    // The card is verified only inside our transactions: its status is
    // cleared now and the tries the PIN has after our VERIFY noted, so a
    // wrong value someone else presents later is seen before the kept PIN
    // is presented again.
    NoteKeptPinTries();
  }
  OPENSSL_cleanse(accepted, sizeof accepted);
  return r == 0 ? CKR_OK : MapPinStatus(r);
}

// Records the tries for each DF where the kept PIN may be presented again. It is best effort: a DF
// that cannot be selected is passed over and no error reaches the caller.
void CSCCardOSM4::NoteKeptPinTries() {
  const bool so = isLoggedin(CKU_SO);
  if (SelectP11DF(0) == 0)
    m_card->NoteKeptPinTries(so ? m_settings.so_pin_ref : m_settings.user_pin_ref,
                             {m_settings.p11_df_fid});
  if (so) return;
  // The signature DF's PIN and the second DF's take the user PIN's value.
  _M4_MainFSFile d{};
  if (ReadMainFSFile(d, 0, 1) != 0) return;
  const unsigned char flags = d.bytes[fs2fff::kFlagsOffset];
  // The DF from the settings is the default. With kFlagSigDfFromDescriptor the descriptor replaces
  // it: bytes 58 and 59 of 50 15 give 0x5015. A second DF is added to the list, not swapped in.
  std::vector<unsigned short> dfs = {m_settings.sig_df_fid};
  if (flags & fs2fff::kFlagSigDfFromDescriptor)
    dfs[0] = static_cast<unsigned short>(d.bytes[58] << 8 | d.bytes[59]);
  if (flags & fs2fff::kFlagSecondDf)
    dfs.push_back(static_cast<unsigned short>(d.bytes[60] << 8 | d.bytes[61]));
  for (unsigned short fid : dfs)
    if (m_card->PathSelectWORD(&fid, 1, 1) == 0)
      m_card->NoteKeptPinTries(m_settings.sig_pin_ref, {fid});
  // The loop moved the card to other DFs; callers get the P11 DF back as the current one.
  SelectP11DF(0);
}

// Answers 0x6982, security status not satisfied, without sending anything when there is no login
// or no kept PIN. If the PIN lost tries elsewhere, the login ends and the same 0x6982 is returned,
// so callers need to know only one refusal.
long CSCCardOSM4::PresentKeptPin(unsigned char ref, const CSCard::PinDf& df) {
  if (!m_loggedIn || !m_pinLength) return 0x6982;
  const long r = m_card->VerifyKept(ref, df, m_pin, m_pinLength);
  if (r != CSCardCardOSM4::kTriesSpentElsewhere) return r;
  CK_TraceStdErr("FS_2FFF: the PIN lost tries since this login: the login ends\n");
  EndLogin();
  return 0x6982;
}

// The flag and the kept PIN go before the card pointer is tested, so a login ends here even when
// there is no card object. m_userType keeps its value; m_loggedIn is what ends the login.
void CSCCardOSM4::EndLogin() {
  m_loggedIn = 0;
  WipePinCache();
  if (!m_card) return;
  // Nothing read under the PIN outlives the login.
  m_card->ForgetPins();
  m_card->ForgetKeptPinTries();
}

CK_RV CSCCardOSM4::Logout() {
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!isLoggedin(CKU_USER) && !isLoggedin(CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
  // The login ends before the transaction opens and the card calls below are not checked, so their
  // outcome cannot keep it alive.
  EndLogin();
  // Our transactions leave nothing verified; for good measure the card's
  // security status is cleared once more.
  Transaction tx(m_card);
  m_card->ResetSecurityStatus();
  // 0x3F00 is the master file, so the card is left at its root and not inside the P11 DF.
  m_card->SelectEx(0x3F00, nullptr, 1);
  return CKR_OK;
}

// Takes over a login state without presenting the PIN to the card. A type other than user or SO
// leaves m_userType as it was. A null pin gets through only with length 0, after which
// PresentKeptPin refuses for want of a PIN.
CK_RV CSCCardOSM4::SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  if (!loggedIn) {
    EndLogin();
    return CKR_OK;
  }
  // Tested before anything is changed, so a refused call leaves the present login as it was.
  if (len > kPinCache || (!pin && len)) return CKR_PIN_LEN_RANGE;
  m_loggedIn = 1;
  if (userType == CKU_USER || userType == CKU_SO) m_userType = userType;
  if (pin)
    StorePinCache(pin, len);
  else
    m_pinLength = static_cast<unsigned char>(len);
  // The login another token of the card made: the tries this token's PINs
  // have now are the ones its kept PIN answers for.
  Transaction tx(m_card);
  if (isValid()) NoteKeptPinTries();
  return CKR_OK;
}

// The pin handed out points at the cache itself and is no copy, so a later wipe or PIN change
// shows through it.
void CSCCardOSM4::GetCredentials(unsigned char& loggedIn, unsigned long& userType,
                                 unsigned char*& pin, unsigned long& pinLen) {
  loggedIn = m_loggedIn;
  userType = m_userType;
  pin = m_pin;
  pinLen = m_pinLength;
}

// Changes the SO PIN during an SO login and the user PIN in every other state, a missing login
// included. The old PIN is verified first, then the new field is set.
CK_RV CSCCardOSM4::ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
  if (oldLen > fs2fff::kMaxPinField || newLen > fs2fff::kMaxPinField) return CKR_PIN_LEN_RANGE;
  const bool so = isLoggedin(CKU_SO);
  const unsigned char ref = so ? m_settings.so_pin_ref : m_settings.user_pin_ref;
  long r = 0;
  const fs2fff::PinLimits limits = CurrentPinLimits(&r);
  if (r != 0) return CKR_DEVICE_ERROR;
  if (newLen < limits.min || newLen > limits.max) return CKR_PIN_LEN_RANGE;
  // The old PIN is held to the upper limit only, so one shorter than the present minimum can still
  // be replaced.
  if (oldLen == 0 || oldLen > limits.max) return CKR_PIN_LEN_RANGE;
  if (SelectP11DF(0) != 0) return CKR_DEVICE_ERROR;
  const std::size_t field = so ? fs2fff::kMaxPinField : limits.field;
  std::size_t used = 0;
  r = VerifyField(ref, oldPin, oldLen, field, &used, nullptr);
  if (r == 0x6700) return CKR_PIN_INVALID;
  if (r != 0) return MapPinStatus(r);
  PinField fresh(newPin, newLen);
  // The old value was verified just above, so only the new field is passed. Bit 0x80 marks the
  // reference as specific to the current DF in ISO 7816-4, which is why the P11 DF was selected
  // before.
  r = m_card->ChangeReferenceData(static_cast<unsigned char>(ref | 0x80), 0, fresh.bytes,
                                  static_cast<long>(field), 0, nullptr, 0);
  if (r != 0) return MapPinStatus(r);
  // The cache has to follow the change; otherwise the next presentation would send the old PIN and
  // cost a try.
  StorePinCache(fresh.bytes, field);
  NoteKeptPinTries();
  return CKR_OK;
}

// Needs an SO login whose PIN is still kept, because the reset command carries that PIN together
// with the new user PIN. The descriptor flag is cleared only after the card has taken the new PIN.
CK_RV CSCCardOSM4::InitPIN(CK_BYTE* pin, CK_ULONG len) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!pin || len == 0) return CKR_ARGUMENTS_BAD;
  if (!isLoggedin(CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
  if (len > fs2fff::kMaxPinField) return CKR_PIN_LEN_RANGE;  // never cut
  long r = SelectP11DF(0);
  fs2fff::PinLimits limits{0, 8, 8};
  if (r == 0) limits = CurrentPinLimits(&r);
  if (r != 0) return MapCardStatus(r);
  if (len < limits.min || len > limits.max) return CKR_PIN_LEN_RANGE;
  // The login's SO PIN is presented again: not when it lost tries since.
  r = m_card->CheckKeptPin(m_settings.so_pin_ref, {m_settings.p11_df_fid});
  if (r == CSCardCardOSM4::kTriesSpentElsewhere) {
    CK_TraceStdErr("FS_2FFF::InitPIN: the SO PIN lost tries since this login: the login ends\n");
    EndLogin();
    return CKR_USER_NOT_LOGGED_IN;
  }
  // 0x6983 means the PIN is blocked. Other statuses fall through, and the answer to the reset
  // command decides.
  if (r == 0x6983) return CKR_PIN_LOCKED;

  // RESET RETRY COUNTER: the SO PIN as the card accepted it, then the new
  // user PIN field.
  unsigned char cmd[5 + kPinCache + fs2fff::kMaxPinField];
  // The FF fill is also the padding of the new PIN, so only its real bytes are copied in below.
  std::memset(cmd, 0xFF, sizeof cmd);
  // With a kept SO PIN of 16 bytes and a field of 8, lc is 24 and 29 bytes are sent; a 6-byte user
  // PIN starts at cmd + 21 and the last two bytes stay FF.
  const std::size_t lc = m_pinLength + limits.field;
  cmd[0] = 0x00;
  cmd[1] = 0x2C;
  cmd[2] = 0x00;
  cmd[3] = static_cast<unsigned char>(m_settings.user_pin_ref | 0x80);
  cmd[4] = static_cast<unsigned char>(lc);
  std::memcpy(cmd + 5, m_pin, m_pinLength);
  std::memcpy(cmd + 5 + m_pinLength, pin, len);
  unsigned char reply[CSCard::kReplyRoom];
  unsigned int replyLen = sizeof reply;
  r = m_card->Transmit(cmd, static_cast<unsigned int>(5 + lc), reply, &replyLen);
  // The command holds both PINs, so it is wiped before any of the returns that follow.
  OPENSSL_cleanse(cmd, sizeof cmd);
  // r tells only whether the exchange worked; the card's own verdict is the status word in the
  // last two reply bytes.
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::InitPIN: ResetRetryCounterMainPin error: PCSC=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_DEVICE_ERROR;
  }
  if (replyLen < 2) return CKR_DEVICE_ERROR;
  const unsigned sw = static_cast<unsigned>(reply[replyLen - 2] << 8 | reply[replyLen - 1]);
  OPENSSL_cleanse(reply, sizeof reply);
  if (sw != 0x9000) {
    CK_TraceStdErr("FS_2FFF::InitPIN: ResetRetryCounterMainPin error: SW=0x%04X\n", sw);
    // These statuses concern the command or its data and not a wrong PIN, so they are kept away
    // from MapPinStatus.
    if (sw == 0x6987 || sw == 0x6988 || sw == 0x6A80) return CKR_DEVICE_ERROR;
    return MapPinStatus(sw);
  }
  // The user PIN is set now: the descriptor says so.
  _M4_MainFSFile d{};
  r = ReadMainFSFile(d, 0, 1);
  // The flag byte is written only while the flag is set, so later PIN resets leave the descriptor
  // alone.
  if (r == 0 && (d.bytes[fs2fff::kFlagsOffset] & fs2fff::kFlagUserPinNotInitialised)) {
    d.bytes[fs2fff::kFlagsOffset] &=
        static_cast<unsigned char>(~fs2fff::kFlagUserPinNotInitialised);
    r = WriteMainFSFile(d, fs2fff::kFlagsOffset, 1, 0);
  }
  // The new user PIN is already in force here; the error speaks of the descriptor alone.
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::InitPIN: user PIN set, descriptor not updated: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  return CKR_OK;
}

// Logs in as SO with the blank or the default value, replaces it with the caller's PIN, writes the
// descriptor and logs out. Works only while kFlagNotInitialised is set.
CK_RV CSCCardOSM4::InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!soPin && len) return CKR_ARGUMENTS_BAD;
  if (len > fs2fff::kMaxPinField) return CKR_PIN_LEN_RANGE;  // never cut
  long r = SelectP11DF(0);
  if (r != 0) return MapCardStatus(r);
  _M4_MainFSFile d{};
  if ((r = ReadMainFSFile(d, 0, 0)) != 0) return MapCardStatus(r);
  if (!(d.bytes[fs2fff::kFlagsOffset] & fs2fff::kFlagNotInitialised)) {
    CK_TraceStdErr("InitToken: token reinitialization not supported\n");
    return CKR_FUNCTION_FAILED;
  }
  const fs2fff::PinLimits limits = fs2fff::PinLimitsOf(d.bytes[fs2fff::kPinLimitsOffset]);
  if (len < limits.min || len > limits.max) return CKR_PIN_LEN_RANGE;

  // Two SO tries go at most; the card must have three left.
  r = m_card->Verify(m_settings.so_pin_ref, nullptr, 0);
  const bool enoughTries = r == 0 || ((r & 0xFFF0) == 0x63C0 && (r & 0x0F) >= 3);
  if (!enoughTries) {
    CK_TraceStdErr("InitToken: SO PIN (PUK) tries left too few or unknown: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return CKR_FUNCTION_FAILED;
  }

  PinField blank(nullptr, 0);
  // Starts as the blank field and so matches the first login. If the default is what logs in, it
  // overwrites the first 8 bytes and the FF tail remains, just as Login padded it.
  PinField accepted(nullptr, 0);
  CK_RV rv = Login(CKU_SO, blank.bytes, fs2fff::kMaxPinField);
  if (rv != CKR_OK) {
    unsigned char def[8];
    std::memcpy(def, kDefaultSoPin, sizeof def);
    rv = Login(CKU_SO, def, sizeof def);
    if (rv == CKR_OK) std::memcpy(accepted.bytes, def, sizeof def);
    OPENSSL_cleanse(def, sizeof def);
    if (rv != CKR_OK) {
      CK_TraceStdErr("InitToken: error using specified SO PIN (PUK)\n");
      return rv;
    }
  }
  // The accepted value is presented once more, then the new field goes in.
  const unsigned char so = m_settings.so_pin_ref;
  PinField fresh(soPin, len);
  std::size_t used = 0;
  r = SelectP11DF(0);
  if (r == 0)
    r = VerifyField(so, accepted.bytes, fs2fff::kMaxPinField, fs2fff::kMaxPinField, &used, nullptr);
  if (r == 0)
    r = m_card->ChangeReferenceData(static_cast<unsigned char>(so | 0x80), 0, fresh.bytes,
                                    fs2fff::kMaxPinField, 0, nullptr, 0);
  if (r != 0) {
    CK_TraceStdErr("InitToken: error setting new SO PIN (PUK)\n");
    Logout();
    return MapPinStatus(r);
  }
  // Changed in memory only. The card keeps its flag until the write below, which comes after the
  // SO PIN change.
  d.bytes[fs2fff::kFlagsOffset] &= static_cast<unsigned char>(~fs2fff::kFlagNotInitialised);
  if (label) {
    std::memset(d.bytes + fs2fff::kLabelOffset, 0, fs2fff::kPinLimitsOffset - fs2fff::kLabelOffset);
    // PKCS#11 token labels are 32 bytes without a terminator, so label must point to that many.
    std::memcpy(d.bytes + fs2fff::kLabelOffset, label, 32);
  }
  r = WriteMainFSFile(d, 0, static_cast<unsigned long>(-1), 0);
  rv = MapCardStatus(r);
  if (rv != CKR_OK) {
    // Back to the value that logged in, so that the card can be initialised
    // again.
    long back = m_card->ChangeReferenceData(static_cast<unsigned char>(so | 0x80), 0,
                                            accepted.bytes, fs2fff::kMaxPinField, 0, nullptr, 0);
    CK_TraceStdErr("InitToken: descriptor not written (lRes=0x%08X); SO PIN (PUK) %s\n",
                   static_cast<unsigned>(r), back == 0 ? "set back" : "could not be set back");
  }
  Logout();
  return rv;
}
