// The token interface every slot exposes and sessions drive: one PKCS#11
// token with its mechanism table, login state, object-handle list and search
// cursor. CSCToken is the smart-card refinement (a token reached through a
// CSCard connection). All operations answer PKCS#11 return values and throw
// nothing; every call arrives under the module-wide lock.
#pragma once

#include "ObjectHandle.h"

#include <PCSC/winscard.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class CSCard;

// One row of a token's mechanism table; the last three words are the
// CK_MECHANISM_INFO fields. Sessions also use it as a key-usage request:
// the mechanism type, both sizes 0 and the wanted usage flag.
struct MECHANISM {
  CK_ULONG type;
  CK_ULONG minKeySize;
  CK_ULONG maxKeySize;
  CK_ULONG flags;
};

// Opaque buffer in which a token keeps a session's search state.
class CGenericCookie {
 public:
  CGenericCookie() = default;
  virtual ~CGenericCookie() { ResetCookie(); }
  CGenericCookie(const CGenericCookie&) = delete;
  CGenericCookie& operator=(const CGenericCookie&) = delete;

  // Resets, then keeps a copy when data is non-null and size non-zero;
  // returns the stored size.
  virtual unsigned long SetCookie(const void* data, unsigned long size);
  // False when size is null or nothing is stored. Null buffer: *size = the
  // stored size, true. *size large enough: copy, *size = stored size, true.
  // Otherwise *size = stored size, false.
  virtual bool GetCookie(void* buffer, unsigned long* size) const;
  virtual void ResetCookie();
  virtual bool isSet() const { return !m_data.empty(); }

 private:
  std::vector<unsigned char> m_data;
};

class CToken {
 public:
  explicit CToken(const char* readerName);
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  virtual bool isValid() = 0;
  virtual CK_RV GetInfo(CK_TOKEN_INFO* info) = 0;
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  virtual void FindInit() { m_findCursor = 0; }
  // Delivers at most *inOutCount token-side handles of objects matching the
  // template, continuing from the state kept in the cookie.
  virtual CK_RV GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                        CK_ULONG* inOutCount, CGenericCookie& cookie) = 0;
  virtual CK_RV GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) = 0;
  virtual CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) = 0;
  virtual CK_RV DestroyObject(CK_OBJECT_HANDLE object) = 0;
  virtual CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                                CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) = 0;
  virtual CK_RV GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                            CK_OBJECT_HANDLE* key) = 0;
  virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
  virtual CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) = 0;
  virtual CK_RV Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                     CK_BYTE* out, CK_ULONG* outLen) = 0;
  virtual CK_RV Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                        CK_BYTE* out, CK_ULONG* outLen) = 0;
  virtual CK_RV Encrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                        CK_BYTE* out, CK_ULONG* outLen) = 0;
  virtual CK_RV Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) = 0;
  virtual CK_RV ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) = 0;
  virtual CK_RV Logout() = 0;
  virtual CK_RV InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) {
    (void)soPin, (void)len, (void)label;
    return CKR_FUNCTION_FAILED;
  }
  virtual CK_RV InitPIN(CK_BYTE* pin, CK_ULONG len) {
    (void)pin, (void)len;
    return CKR_FUNCTION_FAILED;
  }
  virtual CK_RV CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) = 0;
  // Forgets a PIN given with CKU_CONTEXT_SPECIFIC that the key operation it
  // was given for did not use: it serves no other.
  virtual void ForgetContextPin() {}
  virtual CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) = 0;
  virtual bool isLoggedin(CK_USER_TYPE userType) { return m_loggedIn && m_userType == userType; }
  virtual void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                              unsigned long& pinLen) = 0;
  virtual void InvalidateCache() = 0;

  // ---- non-virtual helpers ----
  std::uint64_t GetUniqueId() const { return m_uniqueId; }
  const char* GetName() const { return m_name.c_str(); }
  // The module handles of this token's objects, shared by its sessions.
  std::list<std::unique_ptr<CObjectHandle>>& Handles() { return m_handles; }
  // The logins its sessions made, counted (each C_Login and C_Logout starts
  // another): a PIN given for one operation belongs to the login it was
  // given in.
  std::uint64_t& LoginCount() { return m_loginCount; }

  // One-shot digests. Null out: *outLen = digest size, CKR_OK. *outLen
  // smaller than the digest: *outLen = digest size, CKR_BUFFER_TOO_SMALL.
  static CK_RV ComputeSHA1(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  static CK_RV ComputeMD5(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);
  // Object-versus-template test through the token's own GetAttributeValue.
  bool Match(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // PKCS#1 v1.5 block of k bytes (type 1: FF padding, type 2: random
  // non-zero padding; at least eight padding bytes). Another block type:
  // 0xFFFFFFFF. Data longer than k - 11: CKR_DATA_LEN_RANGE.
  static CK_RV PKCS1pack(unsigned char blockType, CK_ULONG k, const CK_BYTE* data, CK_ULONG dataLen,
                         CK_BYTE* out, CK_ULONG* outLen);

  // The class-wide identity counter (the next token gets this value).
  static std::uint64_t m_ulTokenUniqueIdCounter;

 protected:
  void AppendMechanism(CK_ULONG type, CK_ULONG minSize, CK_ULONG maxSize, CK_ULONG flags) {
    m_mechanisms.push_back({type, minSize, maxSize, flags});
  }
  const std::vector<MECHANISM>& Mechanisms() const { return m_mechanisms; }

  std::uint64_t m_uniqueId;
  std::list<std::unique_ptr<CObjectHandle>> m_handles;
  unsigned char m_loggedIn;
  CK_USER_TYPE m_userType;
  std::uint64_t m_findCursor;
  std::string m_name;
  std::vector<MECHANISM> m_mechanisms;
  std::uint64_t m_loginCount = 0;
};

class CSCToken : public CToken {
 public:
  explicit CSCToken(const char* readerName) : CToken(readerName), m_context(0) {}

  // Binds the token to an open card connection and reads its structures;
  // false leaves the token unusable.
  virtual bool Create(CSCard* card) = 0;
  virtual long FreeSpace() = 0;
  virtual CSCard* GetSCard() = 0;

  virtual void SetSCContext(SCARDCONTEXT context) { m_context = context; }
  SCARDCONTEXT GetSCContext() const { return m_context; }

 protected:
  SCARDCONTEXT m_context;
};
