// Sessions, login state and PINs.
#include "SoftTokenModule.h"

#include "Cipher.h"
#include "Crypto.h"
#include "Key.h"
#include "Mac.h"
#include "MessageDigest.h"
#include "RandomGenerator.h"

#include <openssl/crypto.h>

#include <cstring>

namespace softtoken {

// The bound is tested before the table is read. A handle above kMaxSessions gets
// CKR_SESSION_HANDLE_INVALID; 0, or one in range that is not open, gets CKR_SESSION_CLOSED.
CK_RV SoftTokenModule::session(CK_SESSION_HANDLE h, Session** out) {
  if (h > kMaxSessions) return CKR_SESSION_HANDLE_INVALID;
  if (h == 0 || !sessions_[h].open) return CKR_SESSION_CLOSED;
  *out = &sessions_[h];
  return CKR_OK;
}

// The SO counts as public here, because an SO login gives no view of private objects: userState is
// false for it.
bool SoftTokenModule::publicState(CK_STATE state) {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION ||
         state == CKS_RW_SO_FUNCTIONS;
}

bool SoftTokenModule::userState(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// The login test comes first: a private token object in a public read-only session gives
// CKR_USER_NOT_LOGGED_IN, not CKR_SESSION_READ_ONLY. isToken matters only for changes, so
// C_CopyObject passes false when it just reads the source.
CK_RV SoftTokenModule::access(const Session& s, bool isPrivate, bool isToken) const {
  if (isPrivate && !userState(s.state)) return CKR_USER_NOT_LOGGED_IN;
  if (isToken && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

CK_ULONG SoftTokenModule::openSessionCount() const {
  CK_ULONG n = 0;
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h) n += sessions_[h].open ? 1 : 0;
  return n;
}

CK_RV SoftTokenModule::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                     CK_SESSION_HANDLE_PTR phSession) {
  if (slotID >= slots_.size()) return CKR_SLOT_ID_INVALID;
  if (!phSession) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  if (!rw)
    for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h)
      if (sessions_[h].open && sessions_[h].state == CKS_RW_SO_FUNCTIONS)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE handle = 0;
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions && !handle; ++h)
    if (!sessions_[h].open) handle = h;
  if (!handle) return CKR_SESSION_COUNT;
  CK_TOKEN_INFO& ti = tokenInfo_[slotID];
  if (ti.ulSessionCount >= ti.ulMaxSessionCount) return CKR_SESSION_COUNT;
  if (rw && ti.ulRwSessionCount >= ti.ulMaxRwSessionCount) return CKR_SESSION_COUNT;
  // The last step that returns an error. No session field or counter has changed yet, so a failure
  // here leaves nothing to undo in them.
  CK_RV rv = readTokenObjects(slotID);
  if (rv != CKR_OK) return rv;
  // Login belongs to the slot and not to the session, so a session opened after a login starts in
  // the logged-in state.
  const CK_ULONG login = slots_[slotID].loginState;
  Session& s = sessions_[handle];
  s = Session();
  s.algorithms.reset(new AlgorithmSet(random_.get()));
  if (rw)
    s.state = login == CKU_SO     ? CKS_RW_SO_FUNCTIONS
              : login == CKU_USER ? CKS_RW_USER_FUNCTIONS
                                  : CKS_RW_PUBLIC_SESSION;
  else
    s.state = login == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  s.slot = slotID;
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  s.open = true;
  ++ti.ulSessionCount;
  if (rw) ++ti.ulRwSessionCount;
  *phSession = handle;
  return CKR_OK;
}

// The order matters: the counters need s.slot and s.flags, so s is reset only after them, and the
// slot number is copied out first. Closing the last session of a slot other than 0 also logs it
// out.
void SoftTokenModule::closeSession(CK_SESSION_HANDLE h) {
  Session& s = sessions_[h];
  // Session objects die with the session that made them; entries with a directoryIndex have a
  // record in the file and outlive it.
  for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects; ++o)
    if (objects_[o].object && objects_[o].owner == h && objects_[o].directoryIndex == 0)
      destroyEntry(o);
  CK_TOKEN_INFO& ti = tokenInfo_[s.slot];
  if (ti.ulSessionCount) --ti.ulSessionCount;
  if ((s.flags & CKF_RW_SESSION) && ti.ulRwSessionCount) --ti.ulRwSessionCount;
  const CK_SLOT_ID slot = s.slot;
  s = Session();
  if (slot != 0 && ti.ulSessionCount == 0) {
    // The next session reads the file again.
    slots_[slot].loginState = kNobody;
    dropSecrets(slot);
    dropDiskObjects(slot, false);
    slots_[slot].objectsLoaded = false;
  }
}

CK_RV SoftTokenModule::C_CloseSession(CK_SESSION_HANDLE hSession) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  closeSession(hSession);
  return CKR_OK;
}

CK_RV SoftTokenModule::C_CloseAllSessions(CK_SLOT_ID slotID) {
  if (slotID >= slots_.size()) return CKR_SLOT_ID_INVALID;
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h)
    if (sessions_[h].open && sessions_[h].slot == slotID) closeSession(h);
  // closeSession resets the slot only when its count reaches zero. Repeating it here gives the
  // same end state when no session was open.
  tokenInfo_[slotID].ulSessionCount = 0;
  tokenInfo_[slotID].ulRwSessionCount = 0;
  if (slotID != 0) {
    slots_[slotID].loginState = kNobody;
    dropSecrets(slotID);
    dropDiskObjects(slotID, false);
    slots_[slotID].objectsLoaded = false;
  }
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  pInfo->slotID = s->slot;
  pInfo->state = s->state;
  pInfo->flags = s->flags;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

namespace {

// The wrong-PIN flags after a failure: count 1 COUNT_LOW, 2 adds FINAL_TRY,
// 3 LOCKED in place of FINAL_TRY. The SO column is the user's shifted by 4.
CK_FLAGS failureFlags(CK_FLAGS flags, uint8_t count, CK_USER_TYPE who) {
  // For the SO, CKF_USER_PIN_COUNT_LOW 0x10000 becomes 0x100000, which is CKF_SO_PIN_COUNT_LOW. A
  // user's third failure turns 0x30000 into 0x50000: COUNT_LOW stays and LOCKED replaces
  // FINAL_TRY.
  const int shift = who == CKU_SO ? 4 : 0;
  flags |= CKF_USER_PIN_COUNT_LOW << shift;
  if (count == 2) flags |= CKF_USER_PIN_FINAL_TRY << shift;
  if (count >= 3) {
    flags &= ~(CKF_USER_PIN_FINAL_TRY << shift);
    flags |= CKF_USER_PIN_LOCKED << shift;
  }
  return flags;
}

}  // namespace

// Tries a PIN against the record in image and keeps the failure count both there and in the file.
// The caller must hold the token lock and pass an image that matches the file, or failures counted
// by another process would be overwritten.
CK_RV SoftTokenModule::tryPin(CK_SLOT_ID slot, CK_USER_TYPE who, const uint8_t* pin, CK_ULONG n,
                              TokenImage* image, WipedBytes* tokenKey) {
  uint8_t* r = image->record.data();
  uint8_t& counter = r[who == CKU_SO ? kSoCounterAt : kUserCounterAt];
  // Tested before any decryption: after three failures even the right PIN is refused.
  if (counter >= 3) return CKR_PIN_LOCKED;
  const CK_FLAGS flags = recordFlags(r);
  if (who == CKU_USER && !(flags & CKF_USER_PIN_INITIALIZED)) return CKR_USER_PIN_NOT_INITIALIZED;
  const std::array<uint8_t, 8> salt = recordSalt(r);
  WipedBytes plain;
  bool right;
  // Neither PIN is compared directly. The SO's is right if it decrypts the SO block to the 16
  // bytes at kManufacturerAt in the same record; the user's is right if it unwraps a token key of
  // kTokenKeySize bytes.
  if (who == CKU_SO) {
    const bool opened = pinDecrypt(pin, n, salt.data(), r + kSoBlockAt, kSoBlockSize, &plain);
    uint8_t probe[16] = {};
    if (opened && plain.size() == sizeof probe) std::memcpy(probe, plain.data(), sizeof probe);
    // Compared whether or not the block opened: no early way out.
    const bool same = CRYPTO_memcmp(probe, r + kManufacturerAt, sizeof probe) == 0;
    right = same && opened && plain.size() == sizeof probe;
    OPENSSL_cleanse(probe, sizeof probe);
  } else {
    right = pinDecrypt(pin, n, salt.data(), r + kWrappedKeyAt, kWrappedKeySize, &plain) &&
            plain.size() == kTokenKeySize;
  }
  // A right PIN with no failures counted leaves the file as it is: nothing
  // to write.
  const bool unchanged = right && counter == 0;
  if (right) {
    counter = 0;
  } else {
    ++counter;
    setRecordFlags(r, failureFlags(flags, counter, who));
  }
  // The count reaches the file before the caller learns the result. If the write fails, its error
  // replaces CKR_PIN_INCORRECT, and a right PIN that follows earlier failures is not accepted
  // either.
  if (!unchanged) {
    storeRecord(image);
    const CK_RV rv = writeTokenFile(slots_[slot].path, image->bytes);
    if (rv != CKR_OK) return rv;
  }
  // The third wrong PIN still gives CKR_PIN_INCORRECT, because counter was 2 on entry and passed
  // the test above. The fourth try gives CKR_PIN_LOCKED.
  if (!right) return CKR_PIN_INCORRECT;
  if (tokenKey) *tokenKey = plain;
  return CKR_OK;
}

// The PIN is tried on a copy of the cached image. The copy is adopted after a right and a wrong
// PIN alike, since in both cases it matches the file; after a write error the cache keeps the old
// count.
CK_RV SoftTokenModule::checkPin(CK_SLOT_ID slot, CK_USER_TYPE who, const uint8_t* pin, CK_ULONG n,
                                TokenImage* image, WipedBytes* tokenKey) {
  CK_RV rv = loadToken(slot);
  if (rv != CKR_OK) return rv;
  *image = slots_[slot].image;
  rv = tryPin(slot, who, pin, n, image, tokenKey);
  if (rv == CKR_OK || rv == CKR_PIN_INCORRECT) adoptImage(slot, TokenImage(*image));
  return rv;
}

CK_RV SoftTokenModule::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                               CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  // CKU_SO is 0 and CKU_USER is 1, so this also refuses CKU_CONTEXT_SPECIFIC, which is 2.
  if (!pPin || userType > CKU_USER) return CKR_ARGUMENTS_BAD;
  const CK_SLOT_ID slotID = s->slot;
  SlotRecord& slot = slots_[slotID];
  if (slot.loginState != kNobody)
    return slot.loginState == userType ? CKR_USER_ALREADY_LOGGED_IN
                                       : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  // There is no read-only SO state, so an SO login is refused while the slot has a read-only
  // session open.
  if (userType == CKU_SO)
    for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h)
      if (sessions_[h].open && sessions_[h].slot == slotID &&
          sessions_[h].state == CKS_RO_PUBLIC_SESSION)
        return CKR_SESSION_READ_ONLY_EXISTS;
  // Under the token's lock, from the file as it is now: wrong PINs of
  // several processes add up.
  TokenLock lock(slot.path);
  TokenImage image;
  WipedBytes key;
  rv = lock.held() ? checkPin(slotID, userType, pPin, ulPinLen, &image, &key) : CKR_DEVICE_ERROR;
  if (rv != CKR_OK) return rv;
  if (userType == CKU_USER) {
    // The key is set before loading because private objects are kept under it. If loading fails,
    // the slot is still not logged in, as loginState is set only below.
    slot.tokenKey = key;
    rv = loadDiskObjects(slotID, hSession);
    if (rv != CKR_OK) {
      dropSecrets(slotID);
      return rv;
    }
  }
  slot.loginState = userType;
  // A login covers the slot's open sessions, not just hSession. The read-only case needs no SO
  // branch, as such sessions were ruled out above.
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h) {
    Session& other = sessions_[h];
    if (!other.open || other.slot != slotID) continue;
    if (other.state == CKS_RO_PUBLIC_SESSION) other.state = CKS_RO_USER_FUNCTIONS;
    if (other.state == CKS_RW_PUBLIC_SESSION)
      other.state = userType == CKU_USER ? CKS_RW_USER_FUNCTIONS : CKS_RW_SO_FUNCTIONS;
  }
  return CKR_OK;
}

CK_RV SoftTokenModule::C_Logout(CK_SESSION_HANDLE hSession) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  const CK_SLOT_ID slot = s->slot;
  if (slots_[slot].loginState == kNobody) return CKR_USER_NOT_LOGGED_IN;
  // Private session objects go for the whole slot, whichever session logs out. Slot 0 is included,
  // which is why this runs before its early return.
  for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects; ++o) {
    ObjectEntry& e = objects_[o];
    if (e.object && e.slot == slot && e.isPrivate && e.directoryIndex == 0) destroyEntry(o);
  }
  if (slot == 0) return CKR_OK;  // the token in memory stays logged in
  slots_[slot].loginState = kNobody;
  dropSecrets(slot);
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h) {
    Session& other = sessions_[h];
    if (!other.open || other.slot != slot) continue;
    // A read/write user session and an SO session both fall back to CKS_RW_PUBLIC_SESSION.
    other.state =
        other.state == CKS_RO_USER_FUNCTIONS ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION;
  }
  return CKR_OK;
}

CK_RV SoftTokenModule::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,
                                 CK_ULONG ulPinLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (s->state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (!pPin) return CKR_ARGUMENTS_BAD;
  const CK_TOKEN_INFO& ti = tokenInfo_[s->slot];
  if (ulPinLen < ti.ulMinPinLen || ulPinLen > ti.ulMaxPinLen) return CKR_PIN_LEN_RANGE;
  if (s->slot == 0) return CKR_TOKEN_WRITE_PROTECTED;
  const CK_SLOT_ID slotID = s->slot;
  SlotRecord& slot = slots_[slotID];
  TokenLock lock(slot.path);
  if (!lock.held()) return CKR_DEVICE_ERROR;
  rv = loadToken(slotID);
  if (rv != CKR_OK) return rv;
  // A new token key would leave the private objects under the old one
  // unreadable.
  for (size_t i = 1; i < slot.image.directory.size(); ++i)
    if (slot.image.directory[i].length && slot.image.directory[i].isPrivate)
      return CKR_ACTION_PROHIBITED;
  // Each call makes a new token key. The PIN only wraps that key, which is why C_SetPIN can change
  // the PIN without touching the objects.
  DES3Key key;
  if (!key.generate(random_.get())) return CKR_FUNCTION_FAILED;
  std::unique_ptr<uint8_t[]> bytes(key.getKeyBytes());
  if (!bytes) return CKR_FUNCTION_FAILED;
  TokenImage image = slot.image;
  uint8_t* r = image.record.data();
  const std::array<uint8_t, 8> salt = recordSalt(r);
  WipedBytes wrapped;
  const bool ok = pinEncrypt(pPin, ulPinLen, salt.data(), bytes.get(), kTokenKeySize, &wrapped);
  // Wiped before the result is looked at, so the failure path clears these plain key bytes too.
  OPENSSL_cleanse(bytes.get(), kTokenKeySize);
  // The size must be exact, because the copy below writes kWrappedKeySize bytes at a fixed place
  // in the record.
  if (!ok || wrapped.size() != kWrappedKeySize) return CKR_FUNCTION_FAILED;
  std::memcpy(r + kWrappedKeyAt, wrapped.data(), kWrappedKeySize);
  setRecordFlags(r, recordFlags(r) | CKF_USER_PIN_INITIALIZED);
  // The edits are in image.record but the file gets image.bytes, so storeRecord has to run between
  // the two. The cached image is replaced only after the write succeeds.
  storeRecord(&image);
  rv = writeTokenFile(slot.path, image.bytes);
  if (rv != CKR_OK) return rv;
  adoptImage(slotID, std::move(image));
  return CKR_OK;
}

CK_RV SoftTokenModule::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                                CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pOldPin || !pNewPin) return CKR_ARGUMENTS_BAD;
  const CK_TOKEN_INFO& ti = tokenInfo_[s->slot];
  // Checked before the old PIN is tried, so a new PIN of bad length does not cost an attempt.
  if (ulNewLen < ti.ulMinPinLen || ulNewLen > ti.ulMaxPinLen) return CKR_PIN_LEN_RANGE;
  if (s->state != CKS_RW_USER_FUNCTIONS && s->state != CKS_RW_SO_FUNCTIONS)
    return CKR_SESSION_READ_ONLY;
  if (s->slot == 0) return CKR_TOKEN_WRITE_PROTECTED;
  const CK_USER_TYPE who = s->state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER;
  const CK_SLOT_ID slotID = s->slot;
  SlotRecord& slot = slots_[slotID];
  TokenLock lock(slot.path);
  TokenImage image;
  WipedBytes key;
  rv = lock.held() ? checkPin(slotID, who, pOldPin, ulOldLen, &image, &key) : CKR_DEVICE_ERROR;
  // The failure that brings the counter to 3 is reported as locked at once. With 2 failures
  // before, tryPin returns CKR_PIN_INCORRECT and this turns it into CKR_PIN_LOCKED, whereas
  // C_Login passes it through.
  if (rv == CKR_PIN_INCORRECT)
    return image.record[who == CKU_SO ? kSoCounterAt : kUserCounterAt] >= 3 ? CKR_PIN_LOCKED : rv;
  if (rv != CKR_OK) return rv;
  uint8_t* r = image.record.data();
  const std::array<uint8_t, 8> salt = recordSalt(r);
  WipedBytes block;
  // For the SO, the record's 16 manufacturer bytes are encrypted again, since tryPin compares
  // against them. For the user, the token key just unwrapped is wrapped again unchanged, so
  // private objects stay readable. The record is edited only once the new block has the expected
  // size.
  const bool ok =
      who == CKU_SO ? pinEncrypt(pNewPin, ulNewLen, salt.data(), r + kManufacturerAt, 16, &block) &&
                          block.size() == kSoBlockSize
                    : pinEncrypt(pNewPin, ulNewLen, salt.data(), key.data(), key.size(), &block) &&
                          block.size() == kWrappedKeySize;
  if (!ok) return CKR_FUNCTION_FAILED;
  std::memcpy(r + (who == CKU_SO ? kSoBlockAt : kWrappedKeyAt), block.data(), block.size());
  storeRecord(&image);
  rv = writeTokenFile(slot.path, image.bytes);
  if (rv != CKR_OK) return rv;
  adoptImage(slotID, std::move(image));
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                                           CK_ULONG_PTR pulLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  // The session and the arguments are checked before the refusal, so a bad call gets its own error
  // and not CKR_FUNCTION_NOT_SUPPORTED.
  if (!pulLen) return CKR_ARGUMENTS_BAD;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftTokenModule::C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pState, CK_ULONG,
                                           CK_OBJECT_HANDLE hEncKey, CK_OBJECT_HANDLE hAuthKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pState) return CKR_ARGUMENTS_BAD;
  if (hEncKey > kMaxObjects + 1 || hAuthKey > kMaxObjects + 1) return CKR_KEY_HANDLE_INVALID;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace softtoken
