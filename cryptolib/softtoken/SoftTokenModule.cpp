// The provider object: slots, tokens, the mechanism table, random numbers
// and the calls that concern no session state.
#include "SoftTokenModule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/crypto.h>

#include "Cipher.h"
#include "Crypto.h"
#include "Mac.h"
#include "MessageDigest.h"
#include "RandomGenerator.h"

namespace softtoken {

namespace {

// Sets up the slots when the provider is created, loads disk token files into them on demand, and
// answers the calls about slots, tokens, mechanisms and random bytes. slotInfo_, tokenInfo_ and
// slots_ share one index, the slot ID. loadToken reads and parses a file and adoptImage makes it
// the slot's state; readTokenRecord and readTokenObjects skip that work while the slot's loaded
// flags are set. Slot 0 has no file and is marked loaded from the start. C_InitToken writes the
// new file first and replaces the state in memory only once that has succeeded.
constexpr CK_FLAGS kSymmetric = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;  // 0x60300
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                          CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;  // 0x67B00
constexpr CK_FLAGS kRecover = CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;  // 0x2800

constexpr CK_ULONG kDiskSlots = 4;
// fill takes an int32_t length; 2^30 fits in it.
constexpr size_t kMaxRandomChunk = 1u << 30;

}  // namespace

// Must hold exactly kMechanismCount rows: one too many does not compile, and one too few leaves a
// zeroed row that C_GetMechanismList would report. Sizes are in bits for RSA and in bytes for the
// secret keys. C_GenerateKey takes its limits from its own table, so a change here alters only
// what is reported.
const MechanismRow kMechanisms[kMechanismCount] = {
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_DES_ECB, 8, 8, kSymmetric},
    {CKM_DES_CBC, 8, 8, kSymmetric},
    {CKM_DES_CBC_PAD, 8, 8, kSymmetric},
    {CKM_DES3_ECB, 16, 24, kSymmetric},
    {CKM_DES3_CBC, 16, 24, kSymmetric},
    {CKM_DES3_CBC_PAD, 16, 24, kSymmetric},
    {CKM_RC2_CBC, 1, 128, kSymmetric},
    {CKM_RC2_CBC_PAD, 1, 128, kSymmetric},
    {CKM_RC2_ECB, 1, 128, kSymmetric},
    {CKM_RSA_PKCS, 512, 2048, kRsa},
    {CKM_RSA_X_509, 512, 2048, kRsa},
    {CKM_RSA_9796, 512, 2048, kRecover},
    {CKM_MD5_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 1024, CKF_GENERATE},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_RC2_KEY_GEN, 1, 128, CKF_GENERATE},
    {CKM_RIPEMD160, 0, 0, CKF_DIGEST},
    {CKM_MD5_HMAC, 0, 16, kSignVerify},
    {CKM_SHA_1_HMAC, 0, 20, kSignVerify},
    {CKM_RIPEMD160_HMAC, 0, 20, kSignVerify},
    {CKM_RC2_MAC, 0, 20, kSignVerify},
    {CKM_PBE_MD5_DES_CBC, 8, 8, CKF_GENERATE},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_PBE_SHA1_DES2_EDE_CBC, 16, 16, CKF_GENERATE},
    {CKM_PBE_SHA1_DES3_EDE_CBC, 24, 24, CKF_GENERATE},
    {CKM_PBE_SHA1_RC2_40_CBC, 5, 5, CKF_GENERATE},
    {CKM_PBE_SHA1_RC2_128_CBC, 16, 16, CKF_GENERATE},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, 20, 20, CKF_GENERATE},
    {CKM_PKCS5_PBKD2, 0, 24, CKF_GENERATE},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA256_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA384_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_SHA512_RSA_PKCS, 512, 2048, kSignVerify},
};

// Every digest is made twice, so that C_Digest can run while a signature or MAC uses the other
// instance. The generator is passed as a plain pointer and stays the caller's.
AlgorithmSet::AlgorithmSet(SystemRandomGenerator* random)
    : rsa(new qsRSA(random)),
      des(new DES()),
      rc2(new RC2()),
      md5(new MD5()),
      sha1(new class SHA1()),
      sha256(new class SHA256()),
      sha384(new class SHA384()),
      sha512(new class SHA512()),
      ripemd160(new RIPEMD160()),
      digestMd5(new MD5()),
      digestSha1(new class SHA1()),
      digestSha256(new class SHA256()),
      digestSha384(new class SHA384()),
      digestSha512(new class SHA512()),
      digestRipemd160(new RIPEMD160()),
      hmac(new HMAC()),
      cipherMac(new CipherMac()) {}

// Defined here because the header only forward-declares the algorithm classes, and unique_ptr
// needs the complete types to delete them.
AlgorithmSet::~AlgorithmSet() = default;

// The pointer stays owned by the set, and the same instance comes back each time, so a session can
// run only one digest at once. Combined mechanisms such as CKM_MD5_RSA_PKCS give null.
MessageDigest* AlgorithmSet::digestFor(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5: return digestMd5.get();
    case CKM_SHA_1: return digestSha1.get();
    case CKM_RIPEMD160: return digestRipemd160.get();
    case CKM_SHA256: return digestSha256.get();
    case CKM_SHA384: return digestSha384.get();
    case CKM_SHA512: return digestSha512.get();
    default: return nullptr;
  }
}

SoftTokenModule::SoftTokenModule() : random_(new SystemRandomGenerator()) {
  info_.cryptokiVersion = {2, 0};
  blankPadded(info_.manufacturerID, sizeof info_.manufacturerID, kManufacturer);
  info_.flags = 0;
  blankPadded(info_.libraryDescription, sizeof info_.libraryDescription, "PKCS #11 PKCS11CryptoKi");
  info_.libraryVersion = {2, 0};

  const char* env = std::getenv("PKCS11SLOT");
  // A relative prefix is taken from the folder the process starts in, so a
  // later chdir does not move the tokens.
  std::string base = env ? env : "";
  // An empty variable counts as set: base[0] is then the terminator, and the prefix becomes the
  // current folder. If getcwd fails, the prefix stays relative.
  if (env && base[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) base = std::string(cwd) + "/" + base;
  }
  // Five slots with the variable set, otherwise only slot 0.
  const CK_ULONG n = env ? 1 + kDiskSlots : 1;
  slotInfo_.resize(n);
  tokenInfo_.resize(n);
  slots_.resize(n);
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_SLOT_INFO& si = slotInfo_[i];
    blankPadded(si.slotDescription, sizeof si.slotDescription, "Crypto Software Module");
    blankPadded(si.manufacturerID, sizeof si.manufacturerID, kManufacturer);
    // Set for disk slots as well, without looking for a file; whether there is one shows when
    // loadToken tries to read it.
    si.flags = CKF_TOKEN_PRESENT;
    si.hardwareVersion = {1, 0};
    si.firmwareVersion = {1, 0};
    CK_TOKEN_INFO& ti = tokenInfo_[i];
    // These fields are padded with blanks and carry no terminator. For a disk slot they stay blank
    // until adoptImage fills them from the file.
    blankPadded(ti.label, sizeof ti.label, "");
    blankPadded(ti.manufacturerID, sizeof ti.manufacturerID, "");
    blankPadded(ti.model, sizeof ti.model, "");
    blankPadded(ti.serialNumber, sizeof ti.serialNumber, "");
    ti.flags = CKF_RNG;
    ti.ulMaxSessionCount = kMaxSessions;
    ti.ulSessionCount = 0;
    ti.ulMaxRwSessionCount = 1;
    ti.ulRwSessionCount = 0;
    ti.ulMaxPinLen = 8;
    ti.ulMinPinLen = 5;
    ti.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    ti.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    ti.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    ti.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    ti.hardwareVersion = {1, 0};
    ti.firmwareVersion = {1, 0};
    if (i > 0) {
      char name[16];
      // The variable is a prefix, not a folder: with /var/tok, slot 1 uses /var/tok01.
      std::snprintf(name, sizeof name, "%.2d", static_cast<int>(i));
      slots_[i].path = base + name;
    }
  }
  CK_TOKEN_INFO& virt = tokenInfo_[0];
  blankPadded(virt.label, sizeof virt.label, "Not Persistent Token");
  blankPadded(virt.manufacturerID, sizeof virt.manufacturerID, kManufacturer);
  blankPadded(virt.model, sizeof virt.model, "Virtual Token");
  blankPadded(virt.serialNumber, sizeof virt.serialNumber, "0000000000000000");
  virt.flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
  // Both flags keep readTokenRecord and readTokenObjects from looking for a file, and the login
  // state makes slot 0 usable without a PIN.
  slots_[0].loaded = true;
  slots_[0].objectsLoaded = true;
  slots_[0].loginState = CKU_USER;
  slots_[0].path = "Virtual Slot";
}

// Needs the complete SystemRandomGenerator type, which the header only declares.
SoftTokenModule::~SoftTokenModule() = default;

// Uses the state already in memory; only a slot not yet loaded, or one whose last load failed,
// goes to the file.
CK_RV SoftTokenModule::readTokenRecord(CK_SLOT_ID slot) {
  if (slots_[slot].loaded) return CKR_OK;
  return loadToken(slot);
}

// Reads the file again even when the record is loaded, so that the objects come from the current
// image.
CK_RV SoftTokenModule::readTokenObjects(CK_SLOT_ID slot) {
  if (slots_[slot].objectsLoaded) return CKR_OK;
  CK_RV rv = loadToken(slot);
  if (rv != CKR_OK) return rv;
  // Drops public and private objects alike; loading on top of them would enter each one twice.
  dropDiskObjects(slot, false);
  rv = loadDiskObjects(slot, 0);
  if (rv != CKR_OK) return rv;
  // Set only after a complete load, so a failed one is tried again at the next call.
  slots_[slot].objectsLoaded = true;
  return CKR_OK;
}

CK_RV SoftTokenModule::loadToken(CK_SLOT_ID slot) {
  SlotRecord& sr = slots_[slot];
  if (slot == 0) return CKR_OK;
  std::vector<uint8_t> file;
  CK_RV rv = readTokenFile(sr.path, &file);
  TokenImage image;
  if (rv == CKR_OK) rv = parseTokenFile(file.data(), file.size(), &image);
  // Comes before the result is judged, so the file's bytes are wiped on failure too.
  if (!file.empty()) OPENSSL_cleanse(file.data(), file.size());
  if (rv != CKR_OK) {
    // Clearing both flags sends the next access back to the file instead of to a state that no
    // longer matches it.
    sr.loaded = false;
    sr.objectsLoaded = false;
    if (rv == CKR_DEVICE_ERROR) tokenInfo_[slot].flags = 0;
    return rv;
  }
  adoptImage(slot, std::move(image));
  // No writer at work (the lock is free): what a killed one left goes.
  const TokenLock idle(sr.path, false);
  // Not getting the lock is no error: the image is already adopted, and a later load can clean up.
  if (idle.held()) removeLeftovers(sr.path);
  return CKR_OK;
}

// Takes over only what the file holds. The login state, the token key and objectsLoaded stay as
// they are, so a caller that replaces the token must reset them itself, as C_InitToken does.
void SoftTokenModule::adoptImage(CK_SLOT_ID slot, TokenImage&& image) {
  SlotRecord& sr = slots_[slot];
  CK_TOKEN_INFO& ti = tokenInfo_[slot];
  const uint8_t* r = image.record.data();
  std::memcpy(ti.label, r + kLabelAt, sizeof ti.label);
  std::memcpy(ti.manufacturerID, r + kManufacturerAt, sizeof ti.manufacturerID);
  std::memcpy(ti.model, r + kModelAt, sizeof ti.model);
  std::memcpy(ti.serialNumber, r + kSerialAt, sizeof ti.serialNumber);
  ti.flags = recordFlags(r);
  sr.soFailures = r[kSoCounterAt];
  sr.userFailures = r[kUserCounterAt];
  // Comes after all reads through r, which points into the image being moved.
  sr.image = std::move(image);
  sr.loaded = true;
}

// Public objects stay, and so does loginState, which is the caller's to change. Slot 0 is left
// alone because its objects exist only in memory and could not be loaded again.
void SoftTokenModule::dropSecrets(CK_SLOT_ID slot) {
  if (slot == 0) return;
  slots_[slot].tokenKey.clear();
  dropDiskObjects(slot, true);
}

// Only pReserved is looked at; the other arguments have no effect. Nothing is set up here, so
// repeated calls succeed.
CK_RV SoftTokenModule::C_Initialize(CK_VOID_PTR pInitArgs) {
  if (pInitArgs && static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs)->pReserved)
    return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

// Leaves sessions, objects and logins as they are.
CK_RV SoftTokenModule::C_Finalize(CK_VOID_PTR pReserved) {
  return pReserved ? CKR_ARGUMENTS_BAD : CKR_OK;
}

CK_RV SoftTokenModule::C_GetInfo(CK_INFO_PTR pInfo) {
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  *pInfo = info_;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                     CK_ULONG_PTR pulCount) {
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> list;
  for (CK_SLOT_ID i = 0; i < slotInfo_.size(); ++i)
    if (!tokenPresent || (slotInfo_[i].flags & CKF_TOKEN_PRESENT)) list.push_back(i);
  // A null list asks only for the count.
  if (!pSlotList) {
    *pulCount = list.size();
    return CKR_OK;
  }
  // Nothing is copied into a short buffer, but the count needed is reported: room for 4 with 5
  // slots gives CKR_BUFFER_TOO_SMALL and sets *pulCount to 5.
  if (*pulCount < list.size()) {
    *pulCount = list.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < list.size(); ++i) pSlotList[i] = list[i];
  *pulCount = list.size();
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (slotID >= slotInfo_.size()) return CKR_SLOT_ID_INVALID;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  *pInfo = slotInfo_[slotID];
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (slotID >= slotInfo_.size()) return CKR_SLOT_ID_INVALID;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  if (!(slotInfo_[slotID].flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
  // A disk token's file is read each time: another process may have
  // counted a wrong PIN or initialised it.
  CK_RV rv = loadToken(slotID);
  // On failure *pInfo is not written. Slot 0 cannot fail here, as loadToken returns at once for
  // it.
  if (rv != CKR_OK) return rv;
  *pInfo = tokenInfo_[slotID];
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList,
                                          CK_ULONG_PTR pulCount) {
  if (slotID >= slotInfo_.size()) return CKR_SLOT_ID_INVALID;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  if (!(slotInfo_[slotID].flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
  if (!pList) {
    *pulCount = kMechanismCount;
    return CKR_OK;
  }
  // Works as in C_GetSlotList: too little room copies nothing and reports the full count.
  if (*pulCount < kMechanismCount) {
    *pulCount = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < kMechanismCount; ++i) pList[i] = kMechanisms[i].type;
  *pulCount = kMechanismCount;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                          CK_MECHANISM_INFO_PTR pInfo) {
  if (slotID >= slotInfo_.size()) return CKR_SLOT_ID_INVALID;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  // The table is the same for every slot, so slotID is only checked for range.
  for (const MechanismRow& row : kMechanisms) {
    if (row.type != type) continue;
    pInfo->ulMinKeySize = row.minKey;
    pInfo->ulMaxKeySize = row.maxKey;
    pInfo->flags = row.flags;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV SoftTokenModule::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                   CK_UTF8CHAR_PTR pLabel) {
  if (slotID >= slotInfo_.size()) return CKR_SLOT_ID_INVALID;
  // Handles start at 1, so element 0 of the array is never a session.
  for (CK_SESSION_HANDLE h = 1; h <= kMaxSessions; ++h)
    if (sessions_[h].open && sessions_[h].slot == slotID) return CKR_SESSION_EXISTS;
  if (!pPin) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulPinLen; ++i)
    if (pPin[i] == 0) return CKR_ARGUMENTS_BAD;
  if (slotID == 0) return CKR_TOKEN_WRITE_PROTECTED;  // the token in memory writes no file
  if (!pLabel) return CKR_ARGUMENTS_BAD;
  SlotRecord& sr = slots_[slotID];
  // Held until the method returns, so reading the old file, trying the PIN and writing the new
  // file form one step for others that take this lock.
  TokenLock lock(sr.path);
  if (!lock.held()) return CKR_DEVICE_ERROR;
  // An initialised token is initialised again only with its SO PIN,
  // counted as a login is.
  std::vector<uint8_t> file;
  CK_RV rv = readTokenFile(sr.path, &file);
  // Other read errors, such as no file being there, go on: that is how a new token is made.
  if (rv == CKR_DEVICE_ERROR) return rv;
  TokenImage old;
  if (rv == CKR_OK && parseTokenFile(file.data(), file.size(), &old) == CKR_OK &&
      (recordFlags(old.record.data()) & CKF_TOKEN_INITIALIZED)) {
    // A wrong PIN ends the call here, before any part of the old token is replaced. No token key
    // is asked for, since the SO login is only a check.
    rv = tryPin(slotID, CKU_SO, pPin, ulPinLen, &old, nullptr);
    if (rv != CKR_OK) return rv;
  }
  uint8_t label[32];
  std::memset(label, ' ', sizeof label);
  // strnlen stops at a zero byte or after 32 bytes, so a label that fills the field needs no
  // terminator. "abc" becomes 3 letters and 29 blanks.
  std::memcpy(label, pLabel, strnlen(reinterpret_cast<const char*>(pLabel), sizeof label));
  uint8_t digits[4];
  if (!random_->fill(digits, sizeof digits)) return CKR_FUNCTION_FAILED;
  char serial[5];
  // Each random byte gives one decimal digit: 47 becomes '7'.
  for (int i = 0; i < 4; ++i) serial[i] = static_cast<char>('0' + digits[i] % 10);
  serial[4] = 0;
  std::vector<uint8_t> header;
  if (!buildInitialHeader(label, serial, pPin, ulPinLen, &header)) return CKR_FUNCTION_FAILED;
  rv = writeTokenFile(sr.path, header);
  if (rv != CKR_OK) return rv;
  // The header just written is parsed as a loaded file would be, so the state in memory is built
  // the same way in both cases.
  TokenImage image;
  if (parseTokenFile(header.data(), header.size(), &image) != CKR_OK) return CKR_DEVICE_ERROR;
  // Removes every object of the slot, session objects included. It waits until the write has
  // succeeded, so a failed call loses none.
  for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects; ++o)
    if (objects_[o].object && objects_[o].slot == slotID) destroyEntry(o);
  dropSecrets(slotID);
  sr.loginState = kNobody;
  // The next readTokenObjects then loads from the new file.
  sr.objectsLoaded = false;
  adoptImage(slotID, std::move(image));
  return CKR_OK;
}

// No call runs in parallel, so there is no status to give; only the handle is checked.
CK_RV SoftTokenModule::C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  Session* s = nullptr;
  return session(hSession, &s);
}

CK_RV SoftTokenModule::C_CancelFunction(CK_SESSION_HANDLE hSession) {
  Session* s = nullptr;
  return session(hSession, &s);
}

// Slots do not change while the process runs, so a blocking wait would never end and is refused.
// *pSlot is never written.
CK_RV SoftTokenModule::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  if (!pSlot) return CKR_ARGUMENTS_BAD;
  return (flags & CKF_DONT_BLOCK) ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

// The seed is not used; the handle and the pointer are still checked first, so their errors take
// precedence.
CK_RV SoftTokenModule::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pSeed) return CKR_ARGUMENTS_BAD;
  return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

CK_RV SoftTokenModule::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                        CK_ULONG ulLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pData) return CKR_ARGUMENTS_BAD;
  // Splits the request to fit fill: 2^30 + 5 bytes take two calls, of 2^30 and 5. A length of 0
  // succeeds without a call, though pData must still not be null. If a later chunk fails, the
  // earlier ones remain in the caller's buffer.
  for (CK_ULONG done = 0; done < ulLen;) {
    const size_t n = std::min<CK_ULONG>(ulLen - done, kMaxRandomChunk);
    if (!random_->fill(pData + done, static_cast<int32_t>(n))) return CKR_FUNCTION_FAILED;
    done += n;
  }
  return CKR_OK;
}

}  // namespace softtoken
