// One open PKCS#11 session: its slot, the token that was in the slot when
// the session opened (held weakly: a token the reader deleted is simply
// gone for the session), its flags, the handles of its own objects, the
// object search, login, and the cryptographic operations.
#pragma once

#include "Token.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

struct evp_md_ctx_st;

class CSession {
 public:
  CSession();
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  bool Create(CK_SLOT_ID slotID, const std::shared_ptr<CToken>& token, CK_FLAGS flags);

  CK_SESSION_HANDLE GetHandle() const { return m_handle; }
  CK_SLOT_ID GetSlotID() const { return m_slotID; }
  // The session's token while it lives (null once dropped or deleted).
  std::shared_ptr<CToken> GetTokenPtr() const;
  std::uint64_t GetTokenId() const { return m_tokenId; }
  void InvalidateTokenPtr();
  bool isTokenValid() { return CheckToken(); }
  void SetFlags(CK_FLAGS flags, bool merge) { m_flags = merge ? (m_flags | flags) : flags; }
  CK_FLAGS GetFlags() const { return m_flags; }
  // No fixed CKA_ID: null with length 0.
  const unsigned char* GetFixedCKA_ID(CK_ULONG& length) const {
    length = 0;
    return nullptr;
  }

  // The token is usable: still referenced, not listed as removed, valid.
  bool CheckToken();
  CK_RV GetInfo(CK_SESSION_INFO* info);

  // ---- objects and search ----
  CK_RV FindObjectsInit(CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count);
  CK_RV FindObjectsFinal();
  CObjectHandle* GetObjectHandle(CK_OBJECT_HANDLE tokenHandle);
  // Takes the object handle over: a session object joins the session's
  // list, a token object the token's. Returns its module handle, or
  // CK_INVALID_HANDLE when it could not be listed (the token is no longer
  // usable, or the value is taken); the object is then gone and the caller
  // reports an error.
  CK_OBJECT_HANDLE AddHandle(std::unique_ptr<CObjectHandle> handle);
  bool CheckObjectHandle(CK_OBJECT_HANDLE handle);
  CObjectHandle* FindHandle(CK_OBJECT_HANDLE handle);
  void RemoveHandle(CObjectHandle* handle);
  void RemoveAllPrivateHandles();
  CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  CK_RV DestroyObject(CK_OBJECT_HANDLE object);
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size);
  CK_RV GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE* key);
  CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                        CK_ATTRIBUTE* privTmpl, CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                        CK_OBJECT_HANDLE* privKey);

  // ---- login ----
  CK_RV Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len);
  CK_RV Logout();
  CK_RV SetPIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen);
  CK_RV InitPIN(CK_BYTE* pin, CK_ULONG len);
  CK_RV TranslateLoginError(CK_RV rv);
  // The normal user is logged in.
  bool isLoggedin();
  // Anyone (user or security officer) is logged in.
  bool isAnyoneLoggedIn();
  CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len);
  void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                      unsigned long& pinLen);

  // ---- cryptographic operations ----
  CK_RV EncryptInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Encrypt(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV DecryptInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Decrypt(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV SignInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Sign(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV SignUpdate(CK_BYTE* part, CK_ULONG len);
  CK_RV SignFinal(CK_BYTE* out, CK_ULONG* outLen);
  CK_RV DigestInit(CK_MECHANISM* mechanism);
  CK_RV Digest(CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV DigestUpdate(CK_BYTE* part, CK_ULONG len);
  CK_RV DigestFinal(CK_BYTE* out, CK_ULONG* outLen);

  std::size_t SessionObjectCount() const { return m_objects.size(); }

 private:
  // A key operation's state: the mechanism with its own copy of the
  // parameter bytes, and the token's handle of the key.
  struct KeyOperation {
    bool active = false;
    CK_MECHANISM_TYPE type = 0;
    std::vector<unsigned char> parameter;
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM Mechanism() {
      return {type, parameter.empty() ? nullptr : parameter.data(),
              static_cast<CK_ULONG>(parameter.size())};
    }
  };

  // One running MD5 or SHA-1 digest with the DigestInfo prefix that goes
  // with it. The multi-part signature and C_Digest* each have their own, so
  // neither can change what the other hashes.
  class RunningDigest {
   public:
    RunningDigest();
    ~RunningDigest();
    RunningDigest(const RunningDigest&) = delete;
    RunningDigest& operator=(const RunningDigest&) = delete;
    // MD5 for CKM_MD5 and CKM_MD5_RSA_PKCS, SHA-1 for CKM_SHA_1 and
    // CKM_SHA1_RSA_PKCS; false (stopped) for any other mechanism.
    bool Start(CK_MECHANISM_TYPE type);
    void Stop();
    bool Update(const unsigned char* part, CK_ULONG len);
    // The digest so far; the running digest continues.
    bool Peek(unsigned char* out, unsigned int* len) const;
    CK_ULONG Size() const;
    bool active = false;
    const unsigned char* prefix = nullptr;
    CK_ULONG prefixLen = 0;

   private:
    evp_md_ctx_st* m_ctx;
  };

  // A key operation's answer, called while logged in: CKR_USER_NOT_LOGGED_IN
  // when it failed because the token ended the login meanwhile.
  CK_RV LoginKept(CK_RV rv);
  CK_RV KeyInit(KeyOperation& op, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_FLAGS usage);
  void ResetOperations();
  void ClearSearch();
  void ClearSessionObjects();
  // A new module handle for a token object (AddHandle's result).
  CK_OBJECT_HANDLE TrackTokenObject(CK_OBJECT_HANDLE tokenHandle);
  CK_RV CheckRsaPkcsLength(CToken& token, CK_OBJECT_HANDLE key, CK_ULONG dataLen);
  // The key's modulus length in bytes, 0 when the token does not say.
  static CK_ULONG ModulusBytes(CToken& token, CK_OBJECT_HANDLE key);
  // CKM_RSA_PKCS and CKM_RSA_X_509: signed from the data as given, so a
  // multi-part signature collects the parts.
  static bool IsRawRsaSign(CK_MECHANISM_TYPE type);
  void DropSignData();
  // A key operation's call to the token with the PIN given for it by
  // C_Login(CKU_CONTEXT_SPECIFIC), if any: the token holds it for that call
  // only, and it is spent unless the call only told a length.
  CK_RV WithContextPin(const std::function<CK_RV()>& call, const CK_BYTE* out,
                       const CK_ULONG* outLen);
  void DropContextPin();
  static constexpr CK_ULONG kMaxModulusBytes = 512;
  static constexpr std::size_t kMaxContextPin = 64;

  CK_SESSION_HANDLE m_handle;
  KeyOperation m_sign;
  KeyOperation m_encrypt;
  KeyOperation m_decrypt;
  RunningDigest m_signDigest;
  std::vector<unsigned char> m_signData;  // parts of a CKM_RSA_PKCS/X_509 multi-part signature
  // The PIN given for this session's next key operation (C_Login with
  // CKU_CONTEXT_SPECIFIC after its Init); wiped once spent, at a new Init,
  // at logout and with the session.
  unsigned char m_contextPin[kMaxContextPin] = {};
  CK_ULONG m_contextPinLength = 0;
  std::uint64_t m_contextPinLogin = 0;  // the token's login it was given in
  CK_MECHANISM_TYPE m_digestMechanism;
  RunningDigest m_digest;

  CK_ATTRIBUTE* m_searchTemplate;
  CK_ULONG m_searchCount;
  bool m_searchActive;
  std::size_t m_searchPosition;
  bool m_sessionObjectsDone;
  bool m_searchSessionObjects;
  bool m_searchTokenObjects;
  CGenericCookie m_cookie;

  std::list<std::unique_ptr<CObjectHandle>> m_objects;  // newest first
  CK_FLAGS m_flags;
  std::weak_ptr<CToken> m_token;
  bool m_tokenDropped;
  CK_SLOT_ID m_slotID;
  std::uint64_t m_tokenId;
};
