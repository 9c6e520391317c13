// The one object behind every exported PKCS#11 function: it owns the slot
// manager and the session manager, creates and destroys the module-wide lock
// and the removed-token list, answers C_GetInfo, checks the initialised state
// and the pointer arguments, and hands each call to the slot manager or to
// the session.
#pragma once

#include "SessionMgr.h"
#include "SlotMgr.h"

#include <p11-kit/pkcs11.h>

#include <atomic>

// Holds module state but no state of a running operation: searches, ciphers, signatures and
// digests are kept going between calls by the session behind the handle. Copying is deleted
// because the object owns m_sessionMgr through a raw pointer, and a copy would delete it twice.
class CPKCS11Object {
 public:
  CPKCS11Object();
  virtual ~CPKCS11Object();
  CPKCS11Object(const CPKCS11Object&) = delete;
  CPKCS11Object& operator=(const CPKCS11Object&) = delete;

  // Shared by all instances and public, so it can be read without an object. Initialize sets it;
  // Finalize and the destructor clear it.
  static std::atomic<bool> m_bInitialized;

  // Must succeed before the calls below are accepted. After a failure the module stays
  // uninitialised and the call may be repeated.
  CK_RV Initialize(CK_VOID_PTR initArgs);
  // Leaves the object itself in place; deleting it is a separate step.
  CK_RV Finalize(CK_VOID_PTR reserved);
  CK_RV GetInfo(CK_INFO* info);
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count);
  CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  // Combines two sources: the slot manager's token data and the session manager's session count.
  CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_VOID_PTR reserved);
  // Takes a slot and not a session, since it requires that no session is open on that slot.
  CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG pinLen, CK_UTF8CHAR* label);
  CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session);
  CK_RV CloseSession(CK_SESSION_HANDLE session);
  CK_RV CloseAllSessions(CK_SLOT_ID slot);
  CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
  CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR* pin, CK_ULONG pinLen);
  CK_RV Logout(CK_SESSION_HANDLE session);
  CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen, CK_UTF8CHAR* newPin,
               CK_ULONG newLen);
  CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG pinLen);
  CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // maxCount is the room in objects; by PKCS#11 the number of handles written comes back in count,
  // and 0 means the search is exhausted.
  CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                    CK_ULONG* count);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
  CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE* object);
  CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);
  CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                          CK_ULONG count);
  CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                          CK_ULONG count);
  CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl,
                    CK_ULONG count, CK_OBJECT_HANDLE* key);
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                        CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                        CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey);
  CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                CK_ULONG* outLen);
  CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                CK_ULONG* outLen);
  CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
             CK_ULONG* outLen);
  // Can be repeated between SignInit and SignFinal, so long data need not be in memory at once.
  CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG len);
  CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism);
  CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
               CK_ULONG* outLen);
  CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG len);
  CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen);

  // Hands out the member itself, without an initialised check, so the reference is good just as
  // long as this object lives.
  CSlotMgr& SlotMgr() { return m_slotMgr; }
  // The pointer is set from the constructor until the destructor, so it can be dereferenced even
  // before Initialize, though Create has not run on the manager then.
  CSessionMgr& SessionMgr() { return *m_sessionMgr; }

 private:
  // Held by value, so it outlives the destructor body, in which the session manager is deleted.
  CSlotMgr m_slotMgr;
  // Owned: created in the constructor and deleted in the destructor. Finalize destroys its
  // contents but keeps the pointer.
  CSessionMgr* m_sessionMgr;
};

// The single module object; null before the first C_Initialize and after
// C_Finalize.
extern CPKCS11Object* g_pPk11;
