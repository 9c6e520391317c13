/*
 * Guards and forwards PKCS#11 calls: a call passes the initialised check and its pointer checks,
 * then, where it needs a session object, a handle lookup, and ends in the slot manager, the
 * session manager, a token or a session. Initialize creates the slot manager before the session
 * manager, which is given its address; Finalize and the destructor take them down in the reverse
 * order. The static m_bInitialized flag is the shared state that opens and closes the gate between
 * these two. The callee's CK_RV goes back to the caller unchanged.
 */
#include "PKCS11Object.h"

#include "CKEncoding.h"
#include "Reader.h"
#include "SysMarnCriticalSection.h"

#include <cstring>

CPKCS11Object* g_pPk11 = nullptr;
// Static, so the state belongs to the process and not to one object; atomic, so the methods can
// test it without a lock while another thread sets it.
std::atomic<bool> CPKCS11Object::m_bInitialized{false};

// Returns from the method that uses it, so it has to stand before any work on the managers. Being
// an unbraced if, it would capture an else written after it.
#define REQUIRE_INIT() \
  if (!m_bInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED
// Expands to a declaration and a check: it leaves a local named s in the method, or returns for an
// unknown handle. It therefore fits once per scope and cannot be the body of an unbraced if. The
// methods place it after their pointer checks, so a call with both a bad pointer and a bad handle
// reports CKR_ARGUMENTS_BAD. None of them deletes s.
#define WITH_SESSION(h)                \
  CSession* s = m_sessionMgr->Find(h); \
  if (!s) return CKR_SESSION_HANDLE_INVALID

// Leaves the module uninitialised: both managers exist from here on, but their Create runs later,
// in Initialize.
CPKCS11Object::CPKCS11Object() : m_slotMgr(), m_sessionMgr(new CSessionMgr()) {
  // The list is a global, so one left by an earlier object is dropped first; delete on null does
  // nothing.
  delete g_pTokenOut;
  g_pTokenOut = new std::deque<std::uint64_t>();
}

// Works whether or not Finalize ran before. After a Finalize both managers get a second Destroy
// here, so their Destroy has to accept being repeated.
CPKCS11Object::~CPKCS11Object() {
  m_slotMgr.CancelWait();
  if (m_sessionMgr) {
    // Sessions go before slots, because the session manager was handed the address of m_slotMgr in
    // Initialize.
    m_sessionMgr->Destroy();
    delete m_sessionMgr;
    m_sessionMgr = nullptr;
  }
  delete g_pTokenOut;
  g_pTokenOut = nullptr;
  m_slotMgr.Destroy();
  m_bInitialized = false;
}

// Brings up both managers or neither. A second call without a Finalize in between is refused
// before initArgs is looked at.
CK_RV CPKCS11Object::Initialize(CK_VOID_PTR initArgs) {
  if (m_bInitialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (initArgs) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);
    // An application with its own mutex functions is accepted when it also permits operating
    // system locking. CreateMutex set with flags 0 gives CKR_CANT_LOCK; with CreateMutex null the
    // flags are not examined.
    if (args->CreateMutex && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  if (!m_slotMgr.Create()) return CKR_FUNCTION_FAILED;
  if (!m_sessionMgr->Create(&m_slotMgr)) {
    // The slot manager is already up at this point; undoing it lets a later Initialize start from
    // the beginning.
    m_slotMgr.Destroy();
    return CKR_FUNCTION_FAILED;
  }
  // Set last, so that no call passes REQUIRE_INIT while a manager is still being built.
  m_bInitialized = true;
  return CKR_OK;
}

// Finalizing an uninitialised module succeeds, and as that test comes first, reserved is not
// examined then. On an initialised module a non-null reserved leaves everything running. The
// managers are destroyed but not deleted, so Initialize can be called on the same object again.
CK_RV CPKCS11Object::Finalize(CK_VOID_PTR reserved) {
  if (!m_bInitialized) return CKR_OK;
  if (reserved) return CKR_ARGUMENTS_BAD;
  // A wait in another thread leaves first; then nothing runs beside us.
  m_slotMgr.CancelWait();
  m_sessionMgr->Destroy();
  m_slotMgr.Destroy();
  m_bInitialized = false;
  return CKR_OK;
}

// The pointer is tested ahead of the state, the reverse of GetSlotList and the methods below: a
// null info before Initialize gives CKR_ARGUMENTS_BAD.
CK_RV CPKCS11Object::GetInfo(CK_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  REQUIRE_INIT();
  info->cryptokiVersion = {2, 30};
  // PKCS#11 text fields have a fixed length, are filled up with blanks and carry no terminator, so
  // the size of the field is passed. The 18 characters here leave 14 blanks in the 32-byte field.
  BlankPad(info->manufacturerID, sizeof info->manufacturerID, "Vornic Microdevics");
  info->flags = 0;
  BlankPad(info->libraryDescription, sizeof info->libraryDescription, "Tidewell Cryptoki");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// A null list is let through: by the PKCS#11 convention the caller then asks just for the number
// of slots, which comes back in count.
CK_RV CPKCS11Object::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  REQUIRE_INIT();
  if (!count) return CKR_ARGUMENTS_BAD;
  return m_slotMgr.GetList(tokenPresent, list, count);
}

CK_RV CPKCS11Object::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  REQUIRE_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  return m_slotMgr.GetSlotInfo(slot, info);
}

CK_RV CPKCS11Object::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  REQUIRE_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  CK_RV rv = m_slotMgr.GetTokenInfo(slot, info);
  // The session manager does the counting, so this field is added after the slot manager has
  // filled the structure, and not at all when that failed.
  if (rv == CKR_OK) info->ulSessionCount = m_sessionMgr->GetSessionCount(slot);
  return rv;
}

CK_RV CPKCS11Object::GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  REQUIRE_INIT();
  if (!count) return CKR_ARGUMENTS_BAD;
  return m_slotMgr.GetMechanismList(slot, list, count);
}

CK_RV CPKCS11Object::GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                      CK_MECHANISM_INFO* info) {
  REQUIRE_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  return m_slotMgr.GetMechanismInfo(slot, type, info);
}

// By the PKCS#11 rules this may block, depending on flags. Finalize and the destructor call
// CancelWait to end such a wait before they destroy the managers.
CK_RV CPKCS11Object::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_VOID_PTR reserved) {
  REQUIRE_INIT();
  if (reserved || !slot) return CKR_ARGUMENTS_BAD;
  return m_slotMgr.WaitForSlotEvent(flags, slot, reserved);
}

// Checks run from the outside in, slot, token, validity, open sessions, so the caller gets the
// reason that applies first and the token is not asked to initialise until all have passed.
CK_RV CPKCS11Object::InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG pinLen,
                               CK_UTF8CHAR* label) {
  REQUIRE_INIT();
  if (CK_RV rv = m_slotMgr.CheckSlot(slot); rv != CKR_OK) return rv;
  // The shared pointer keeps the token object alive until this method returns, even if the slot
  // lets go of it meanwhile.
  std::shared_ptr<CToken> token = m_slotMgr.GetTokenPtr(slot);
  if (!token) return m_slotMgr.NoTokenReason(slot);
  if (!token->isValid()) return CKR_TOKEN_NOT_PRESENT;
  // PKCS#11 forbids initialising a token that has open sessions; a single one on this slot is
  // enough to stop here.
  if (m_sessionMgr->GetSessionCount(slot) > 0) return CKR_SESSION_EXISTS;
  return token->InitToken(pin, pinLen, label);
}

CK_RV CPKCS11Object::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                                 CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
  REQUIRE_INIT();
  if (!session) return CKR_ARGUMENTS_BAD;
  return m_sessionMgr->OpenSession(slot, flags, application, notify, session);
}

// The handle is passed on without WITH_SESSION: the lookup is left to the manager, and its answer
// is returned as it is.
CK_RV CPKCS11Object::CloseSession(CK_SESSION_HANDLE session) {
  REQUIRE_INIT();
  return m_sessionMgr->CloseSession(session);
}

CK_RV CPKCS11Object::CloseAllSessions(CK_SLOT_ID slot) {
  REQUIRE_INIT();
  return m_sessionMgr->CloseAllSessions(slot);
}

CK_RV CPKCS11Object::GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  REQUIRE_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->GetInfo(info);
}

CK_RV CPKCS11Object::Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR* pin,
                           CK_ULONG pinLen) {
  REQUIRE_INIT();
  // A null PIN with length 0 passes, which PKCS#11 uses for PIN entry on the reader or token
  // itself. Null with length 4 is refused.
  if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->Login(userType, pin, pinLen);
}

CK_RV CPKCS11Object::Logout(CK_SESSION_HANDLE session) {
  REQUIRE_INIT();
  WITH_SESSION(session);
  return s->Logout();
}

CK_RV CPKCS11Object::SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen,
                            CK_UTF8CHAR* newPin, CK_ULONG newLen) {
  REQUIRE_INIT();
  // Each pair is judged by itself: a null old PIN of length 0 beside a real new PIN of length 8
  // goes on to the session.
  if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->SetPIN(oldPin, oldLen, newPin, newLen);
}

CK_RV CPKCS11Object::InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
  REQUIRE_INIT();
  if (pinLen && !pin) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->InitPIN(pin, pinLen);
}

// Begins a search that FindObjects continues and FindObjectsFinal ends, all on the same session
// handle. A null template with count 0 is valid and, by PKCS#11, matches all objects the session
// can see.
CK_RV CPKCS11Object::FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                                     CK_ULONG count) {
  REQUIRE_INIT();
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->FindObjectsInit(tmpl, count);
}

CK_RV CPKCS11Object::FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects,
                                 CK_ULONG maxCount, CK_ULONG* count) {
  REQUIRE_INIT();
  if (!objects || !count) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->FindObjects(objects, maxCount, count);
}

CK_RV CPKCS11Object::FindObjectsFinal(CK_SESSION_HANDLE session) {
  REQUIRE_INIT();
  WITH_SESSION(session);
  return s->FindObjectsFinal();
}

// Unlike a search, creation needs at least one attribute, so an empty template is refused before
// the session is looked up.
CK_RV CPKCS11Object::CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                  CK_OBJECT_HANDLE* object) {
  REQUIRE_INIT();
  if (!object || !tmpl || !count) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->CreateObject(tmpl, count, object);
}

CK_RV CPKCS11Object::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  REQUIRE_INIT();
  WITH_SESSION(session);
  return s->DestroyObject(object);
}

CK_RV CPKCS11Object::GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                   CK_ULONG* size) {
  REQUIRE_INIT();
  if (!size) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->GetObjectSize(object, size);
}

CK_RV CPKCS11Object::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  REQUIRE_INIT();
  if (!tmpl || !count) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->GetAttributeValue(object, tmpl, count);
}

CK_RV CPKCS11Object::SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  REQUIRE_INIT();
  if (!tmpl || !count) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->SetAttributeValue(object, tmpl, count);
}

CK_RV CPKCS11Object::GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                 CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  REQUIRE_INIT();
  if (!key || !mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->GenerateKey(mechanism, tmpl, count, key);
}

// Both handle outputs are required up front, so that no pair is generated whose handles could not
// be handed back.
CK_RV CPKCS11Object::GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                     CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                                     CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                     CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
  REQUIRE_INIT();
  if (!pubKey || !privKey || !mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->GenerateKeyPair(mechanism, pubTmpl, pubCount, privTmpl, privCount, pubKey, privKey);
}

CK_RV CPKCS11Object::EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                 CK_OBJECT_HANDLE key) {
  REQUIRE_INIT();
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->EncryptInit(mechanism, key);
}

// Needs an earlier EncryptInit on the same session, as key and mechanism are not passed again. A
// null out is not refused: by the PKCS#11 convention it asks for the needed length, returned
// through outLen.
CK_RV CPKCS11Object::Encrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!data || !outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->Encrypt(data, len, out, outLen);
}

CK_RV CPKCS11Object::DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                 CK_OBJECT_HANDLE key) {
  REQUIRE_INIT();
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->DecryptInit(mechanism, key);
}

CK_RV CPKCS11Object::Decrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!data || !outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->Decrypt(data, len, out, outLen);
}

CK_RV CPKCS11Object::SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                              CK_OBJECT_HANDLE key) {
  REQUIRE_INIT();
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->SignInit(mechanism, key);
}

CK_RV CPKCS11Object::Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                          CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!data || !outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->Sign(data, len, out, outLen);
}

CK_RV CPKCS11Object::SignUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG len) {
  REQUIRE_INIT();
  WITH_SESSION(session);
  return s->SignUpdate(part, len);
}

// Closes the sequence SignInit, SignUpdate, SignFinal; Sign is the one-call way after SignInit. As
// in Encrypt, a null out goes through to the session.
CK_RV CPKCS11Object::SignFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->SignFinal(out, outLen);
}

CK_RV CPKCS11Object::DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  REQUIRE_INIT();
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->DigestInit(mechanism);
}

CK_RV CPKCS11Object::Digest(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                            CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!data || !len || !outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->Digest(data, len, out, outLen);
}

CK_RV CPKCS11Object::DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG len) {
  REQUIRE_INIT();
  if (!part) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->DigestUpdate(part, len);
}

CK_RV CPKCS11Object::DigestFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen) {
  REQUIRE_INIT();
  if (!outLen) return CKR_ARGUMENTS_BAD;
  WITH_SESSION(session);
  return s->DigestFinal(out, outLen);
}
