// SoftTokenModule: the software token provider behind the built-in function
// list. One object per process, made by the first C_GetFunctionList or
// C_Initialize and kept until the process ends.
//
// Slot 0 is a token in memory ("Not Persistent Token") that is always
// present and always logged in as user; it writes no file. With PKCS11SLOT
// set at creation, slots 1 to 4 are listed too; they are disk tokens, and
// every call that needs their file answers CKR_TOKEN_NOT_PRESENT while no
// file is there.
//
// Four sessions at a time (handles 1 to 4) over all slots, one read-write
// session per token; 39 objects at a time (handles 1 to 39) over all slots.
// Each session runs at most one digest and, beside it, one operation of one
// family (encryption, decryption, signing, verification, signing with
// recovery, verification with recovery); a data step of another family
// than the running one gives CKR_OPERATION_NOT_INITIALIZED.
//
// Keys: DES, two- and three-key DES, RC2 and generic secret keys drawn at
// random or derived from a password (PBES1 with MD5, the PKCS#12
// derivation with SHA-1, PBKDF2 with HMAC-SHA1 and its blocks numbered
// from 0); RSA key pairs of 512 to 2048 bits, both halves kept private;
// keys wrapped as their value or as a PKCS#8 PrivateKeyInfo, unwrapped
// with the padding checked; secret keys derived as a SHA-1 or MD5 digest
// of a key that allows derivation. RC2 keys come only from the token
// itself, never from C_CreateObject.
//
// The methods are the PKCS#11 functions of the same names; the entries of
// the function list call them one at a time under one lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "SoftObjects.h"
#include "TokenFile.h"

class MessageDigest;
class HMAC;
class CipherMac;
class DES;
class RC2;
class Key;
class qsRSA;
class SystemRandomGenerator;

namespace softtoken {

constexpr CK_ULONG kMaxSessions = 4;  // handles 1 to 4
constexpr CK_ULONG kMaxObjects = 39;  // handles 1 to 39
constexpr CK_ULONG kMechanismCount = 40;
constexpr CK_ULONG kNobody = 0xFFFFFFFF;  // loginState when nobody is logged in

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKey, maxKey;
  CK_FLAGS flags;
};
extern const MechanismRow kMechanisms[kMechanismCount];

// The block of the DES and RC2 ciphers.
constexpr CK_ULONG kCipherBlock = 8;
// The cipher mechanisms that pad (PKCS#5).
inline bool isPadded(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD || m == CKM_RC2_CBC_PAD;
}

// Feeds any number of bytes to a digest (whose calls take 32-bit lengths).
void feedDigest(MessageDigest* digest, const uint8_t* data, CK_ULONG n);

// A result kept for a further call (its length was asked, or the buffer was
// too small).
struct Kept {
  bool present = false;
  WipedBytes bytes;
  void drop() {
    present = false;
    bytes.clear();
  }
};

enum class Family { kNone, kEncrypt, kDecrypt, kSign, kVerify, kSignRecover, kVerifyRecover };

// The algorithm instances of one session.
struct AlgorithmSet {
  AlgorithmSet(SystemRandomGenerator* random);
  ~AlgorithmSet();
  // C_Digest's own instance for a digest mechanism: a digest runs beside a
  // signature or MAC of the same session, which use the others.
  MessageDigest* digestFor(CK_MECHANISM_TYPE mechanism);
  std::unique_ptr<qsRSA> rsa;
  std::unique_ptr<DES> des;
  std::unique_ptr<RC2> rc2;
  std::unique_ptr<MessageDigest> md5, sha1, sha256, sha384, sha512, ripemd160;
  std::unique_ptr<MessageDigest> digestMd5, digestSha1, digestSha256, digestSha384, digestSha512,
      digestRipemd160;
  std::unique_ptr<HMAC> hmac;
  std::unique_ptr<CipherMac> cipherMac;
};

struct Operation {
  Family family = Family::kNone;
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key = 0;
  MessageDigest* digest = nullptr;  // hash with RSA, 9796
  bool hmac = false;                // the session's HMAC is in use
  bool cipherMac = false;           // the session's CipherMac is in use
  bool streamed = false;            // update calls were made
  uint32_t macLength = 0;
  // Symmetric ciphers: the key value, its type, the mode and, for CBC, the
  // chaining value carried from one part to the next.
  WipedBytes keyValue;
  CK_KEY_TYPE keyType = 0;
  uint8_t cipherMode = 0;
  bool chained = false;
  uint8_t chain[8] = {};
  CK_ULONG effectiveBits = 0;
  Kept result;
};

struct Session {
  bool open = false;
  CK_SLOT_ID slot = 0;
  CK_STATE state = 0;
  CK_FLAGS flags = 0;
  // Search.
  bool finding = false;
  std::vector<CK_ATTRIBUTE> findTemplate;
  std::vector<WipedBytes> findValues;  // may hold a key value sought
  CK_ULONG cursor = 0;
  // Digest.
  bool digesting = false;
  bool digestFed = false;
  CK_MECHANISM_TYPE digestMechanism = 0;
  MessageDigest* digest = nullptr;
  Kept digestResult;
  // Encryption, decryption, signing and verification.
  Operation op;
  // C_WrapKey's result, kept for a further call.
  Kept wrapped;
  std::unique_ptr<AlgorithmSet> algorithms;
};

struct SlotRecord {
  bool loaded = false;
  bool objectsLoaded = false;
  CK_ULONG loginState = kNobody;
  std::string path;
  uint8_t soFailures = 0, userFailures = 0;
  // Disk tokens: the file as last read or written, and the token key while
  // the user is logged in.
  TokenImage image;
  WipedBytes tokenKey;
};

struct ObjectEntry {
  std::unique_ptr<PKCS11Object> object;
  CK_SESSION_HANDLE owner = 0;
  CK_SLOT_ID slot = 0;
  bool isPrivate = false;
  bool modifiable = true;
  uint16_t directoryIndex = 0;  // 0 for a session object
  RecordStamp stamp;            // of the record last read or written there
};

class SoftTokenModule {
 public:
  // The process's provider, made on first use.
  static SoftTokenModule& instance();
  static CK_FUNCTION_LIST* functionList();

  SoftTokenModule();
  ~SoftTokenModule();

  CK_RV C_Initialize(CK_VOID_PTR pInitArgs);
#define P11_FORWARD(name, params, args) CK_RV name params;
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD

  // Objects and sessions in use, for tests and checks.
  CK_ULONG objectCount() const;
  CK_ULONG openSessionCount() const;

 private:
  // Session checks: CKR_SESSION_HANDLE_INVALID above 4, CKR_SESSION_CLOSED
  // for a handle without an open session.
  CK_RV session(CK_SESSION_HANDLE h, Session** out);
  CK_RV readTokenRecord(CK_SLOT_ID slot);
  CK_RV readTokenObjects(CK_SLOT_ID slot);
  // Reads the slot's file again and takes it as the slot's state.
  CK_RV loadToken(CK_SLOT_ID slot);
  void adoptImage(CK_SLOT_ID slot, TokenImage&& image);
  // Checks a PIN against a file image, counting a failure in it (the
  // flags of the PIN's column) or clearing the counter; writes the image.
  // CKR_PIN_LOCKED, CKR_PIN_INCORRECT, a write failure or CKR_OK; on
  // success the user's token key is in *tokenKey.
  CK_RV tryPin(CK_SLOT_ID slot, CK_USER_TYPE who, const uint8_t* pin, CK_ULONG n, TokenImage* image,
               WipedBytes* tokenKey);
  // With the token's lock held: reads the file and tries the PIN on it;
  // *image is the file as it now is.
  CK_RV checkPin(CK_SLOT_ID slot, CK_USER_TYPE who, const uint8_t* pin, CK_ULONG n,
                 TokenImage* image, WipedBytes* tokenKey);
  // Drops the deciphered token key of a disk slot.
  void dropSecrets(CK_SLOT_ID slot);
  void closeSession(CK_SESSION_HANDLE h);
  void destroyEntry(CK_OBJECT_HANDLE h);
  ObjectEntry* entry(CK_OBJECT_HANDLE h);
  // The entry when it belongs to the session's slot, else null.
  ObjectEntry* entryFor(const Session& s, CK_OBJECT_HANDLE h);
  // Disk objects: loads the slot's stored objects from its image (the
  // private ones only with the token key), all or none: CKR_DEVICE_MEMORY
  // when they do not fit the table. Records that do not decode are left
  // out.
  CK_RV loadDiskObjects(CK_SLOT_ID slot, CK_SESSION_HANDLE owner);
  // Drops the slot's disk objects (only the private ones when asked).
  void dropDiskObjects(CK_SLOT_ID slot, bool privateOnly);
  // Writes the object into directory entry *index of the slot's file (0:
  // the first free one, chosen here); CKR_DEVICE_MEMORY when none is free
  // or the record is over 4096 bytes. An entry given must still hold the
  // record of *stamp, else CKR_OBJECT_HANDLE_INVALID and nothing is
  // written; *stamp becomes the new record's.
  CK_RV storeObject(CK_SLOT_ID slot, const PKCS11Object& object, bool isPrivate, bool modifiable,
                    uint16_t* index, RecordStamp* stamp);
  // Erases the entry when it still holds the record of the stamp, else
  // CKR_OBJECT_HANDLE_INVALID.
  CK_RV eraseObject(CK_SLOT_ID slot, uint16_t index, const RecordStamp& stamp);
  // Puts a new object into the free table entry, storing it first when it
  // is a token object; *out = its handle.
  CK_RV placeObject(const Session& s, CK_SESSION_HANDLE owner, CK_OBJECT_HANDLE free,
                    std::unique_ptr<PKCS11Object> made, bool isToken, bool isPrivate,
                    bool modifiable, CK_OBJECT_HANDLE* out);
  CK_RV freshImage(CK_SLOT_ID slot, const TokenLock& lock, TokenImage* image);
  // The token key's mode-10 encipherment of a private record.
  bool tokenCipher(CK_SLOT_ID slot, bool encrypt, const uint8_t* in, size_t n, WipedBytes* out);
  CK_RV access(const Session& s, bool isPrivate, bool isToken) const;
  static bool publicState(CK_STATE state);
  static bool userState(CK_STATE state);

  // Operations.
  CK_RV initOperation(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, Family f);
  CK_RV initCipher(Session& s, CK_MECHANISM_PTR m, const PKCS11Object& key, Operation* op);
  CK_RV initSignature(Session& s, CK_MECHANISM_PTR m, const PKCS11Object& key, Operation* op);
  CK_RV running(CK_SESSION_HANDLE h, Family f, Session** out);
  CK_RV cipherStep(Session& s, Operation& op, const uint8_t* in, CK_ULONG n, bool encrypt,
                   WipedBytes* out);
  CK_RV encryptCall(CK_SESSION_HANDLE h, bool encrypt, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen, bool part);
  CK_RV finalCall(CK_SESSION_HANDLE h, bool encrypt, CK_ULONG_PTR outLen);
  CK_RV digestOut(Session& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
  CK_RV rsaCipher(Session& s, const Operation& op, const uint8_t* in, CK_ULONG n, bool encrypt,
                  WipedBytes* out);
  // Wrapping and unwrapping: one encipherment (decipherment) of the data
  // with the key's cipher for the mechanism, as C_Encrypt (C_Decrypt)
  // would do it, without touching the session's running operation.
  CK_RV cipherOnce(Session& s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, bool encrypt,
                   const uint8_t* in, size_t n, WipedBytes* out);
  // The lowest free object-table entry above `above`; 0 when none is.
  CK_OBJECT_HANDLE freeEntry(CK_OBJECT_HANDLE above = 0) const;
  // The plain key material that C_WrapKey enciphers.
  CK_RV wrappedMaterial(const PKCS11Object& key, WipedBytes* out);
  CK_RV signData(Session& s, const uint8_t* data, CK_ULONG n, WipedBytes* out);
  CK_RV signDigest(Session& s, WipedBytes* out);
  CK_RV verifyData(Session& s, const uint8_t* data, CK_ULONG n, const uint8_t* sig,
                   CK_ULONG sigLen);
  CK_RV verifyFinish(Session& s, const uint8_t* sig, CK_ULONG sigLen);
  CK_RV verifyRecovered(Session& s, const uint8_t* sig, CK_ULONG sigLen, WipedBytes* out);
  CK_RV signRecovered(Session& s, const uint8_t* data, CK_ULONG n, WipedBytes* out);
  CK_RV finishStream(Session& s, WipedBytes* digestOrMac);
  CK_RV feed(Session& s, const uint8_t* data, CK_ULONG n);
  CK_RV recoverPublic(Session& s, const uint8_t* sig, CK_ULONG sigLen, WipedBytes* block);
  static CK_RV deliver(Kept& kept, CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool* delivered);
  void endOperation(Session& s);

  std::unique_ptr<SystemRandomGenerator> random_;
  CK_INFO info_{};
  std::vector<CK_SLOT_INFO> slotInfo_;
  std::vector<CK_TOKEN_INFO> tokenInfo_;
  std::vector<SlotRecord> slots_;
  std::array<Session, kMaxSessions + 1> sessions_;
  std::array<ObjectEntry, kMaxObjects + 1> objects_;
};

}  // namespace softtoken
