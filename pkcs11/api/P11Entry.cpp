// The exported PKCS#11 functions. Each one takes the module-wide lock (the
// wait for slot events takes it for each pass, C_Initialize and C_Finalize
// create and destroy it), checks that the module object exists, lets the
// module object do the work, and never lets an exception reach the caller
// (CKR_GENERAL_ERROR).
#include "CKTrace.h"
#include "PKCS11Object.h"
#include "PcscTransport.h"
#include "SysMarnCriticalSection.h"
#include "TokenKinds.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

// C linkage keeps the plain function name for lookup by dlsym, and default visibility exports it
// even when the build hides other symbols.
#define P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// C_Initialize and C_Finalize one at a time; the wait for slot events counts
// itself in under the same lock, so finalisation frees the module object
// only once no wait can still read it.
const pthread_mutex_t kFreshLifeLock = PTHREAD_MUTEX_INITIALIZER;
// Not const, because ForgetParentModule overwrites it in a forked child. Where both locks are
// needed, this one is taken before the module lock, as in C_Finalize; the opposite order elsewhere
// could deadlock.
pthread_mutex_t g_lifeLock = PTHREAD_MUTEX_INITIALIZER;
// Raised under g_lifeLock but lowered without it, since C_Finalize holds that lock while it polls
// for zero. That is why the count is atomic.
std::atomic<int> g_waiting{0};
// The process that initialised the module: a child of fork() gets
// CKR_CRYPTOKI_NOT_INITIALIZED until it calls C_Initialize itself.
std::atomic<pid_t> g_ownerPid{0};

// The module-wide lock: it lives as long as the module is loaded, so a call
// that read g_pGlobalCriticalSection just before finalisation never touches
// a freed lock.
CSysMarnCriticalSection& ModuleLock() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe.
  static CSysMarnCriticalSection lock(false);
  return lock;
}

// Releases the lock on every way out of the scope, including the early returns and exceptions in
// C_Initialize and C_Finalize.
class LifeGuard {
 public:
  LifeGuard() { pthread_mutex_lock(&g_lifeLock); }
  ~LifeGuard() { pthread_mutex_unlock(&g_lifeLock); }
  LifeGuard(const LifeGuard&) = delete;
  LifeGuard& operator=(const LifeGuard&) = delete;
};

// The process ID is compared as well as the pointer, so a child that inherited the parent's memory
// does not take the parent's module for its own, even if fork handlers did not run.
bool InitialisedHere() { return g_pPk11 && g_ownerPid.load() == ::getpid(); }

// In the child of fork(): the parent's module object, PC/SC context and
// locks are the parent's. They are left alone (not freed: the parent's
// connections must not be closed from here) and the module starts over.
void ForgetParentModule() {
  // Another thread of the parent may have held the mutex at the moment of the fork. That thread
  // does not exist in the child and would never unlock it, so the mutex is overwritten with a
  // fresh one instead of being unlocked.
  g_lifeLock = kFreshLifeLock;
  ModuleLock().ResetAfterFork();
  g_pGlobalCriticalSection = nullptr;
  g_pPk11 = nullptr;
  CPKCS11Object::m_bInitialized = false;
  // The threads counted here did not survive the fork. A leftover count would keep a later
  // C_Finalize in the child polling for ever.
  g_waiting = 0;
  g_ownerPid = 0;
}

void RegisterForkHandler() {
  static std::once_flag once;
  // pthread_atfork has no way to unregister, so repeated C_Initialize calls must not stack up
  // handlers. Only the child handler is set; the parent carries on unchanged.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetParentModule); });
}

// CK_C_INITIALIZE_ARGS as PKCS#11 allows it: pReserved null, and the four
// mutex callbacks all given or none.
bool InitArgsValid(const CK_C_INITIALIZE_ARGS* args) {
  // Null arguments are valid in PKCS#11 and mean that the caller makes no demands on threading.
  if (!args) return true;
  if (args->pReserved) return false;
  // Each comparison adds 0 or 1. CreateMutex and LockMutex without the other two give 2, which is
  // refused.
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  return given == 0 || given == 4;
}

// Common path of the delegated calls: check, lock, check again, run the body on the module object.
// The catch-all is needed because an exception must not unwind into a C caller.
template <class F>
CK_RV Guarded(F&& body) {
  try {
    // A cheap refusal before any lock is taken; it also turns away a forked child that has not
    // initialised the module itself.
    if (!InitialisedHere()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CSysMarnAutoGlobalCriticalSection guard;
    // C_Finalize may have cleared the pointer while this call waited for the lock, so the earlier
    // check no longer counts. From here the object stays alive until the guard is released,
    // because C_Finalize clears the pointer under the same lock.
    if (!g_pPk11) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(*g_pPk11);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// At the process's exit (or the module's unloading, which runs the same
// handlers) a module still initialised in this process is finalised: its
// logins end and its cards are let go with their security status cleared.
void FinalizeAtExit();

// One registration lasts for the life of the process, through repeated initialise and finalise
// cycles. A forked child inherits both the handler and the spent flag, so its own C_Initialize
// need not register again.
void RegisterExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // What finalisation uses is made before the handler is registered, so
    // it is destroyed after the handler has run.
    ModuleLock();
    oqp11::SystemPcsc();
    oqp11::RegisteredTokenKinds();
    // Exit handlers and the destructors of static objects run in reverse order of registration and
    // construction, which is why this comes last.
    std::atexit(FinalizeAtExit);
  });
}

// Waits for calls in progress but does not check for initialisation, so the answer is the same
// before C_Initialize.
CK_RV Unsupported() {
  CSysMarnAutoGlobalCriticalSection guard;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

// Expands to a whole return statement. DELEGATE(GetSlotInfo(slotID, pInfo)) runs
// o.GetSlotInfo(slotID, pInfo) inside Guarded. Capturing by reference is sound because the lambda
// is finished before the exported function returns.
#define DELEGATE(call) return Guarded([&](CPKCS11Object& o) { return o.call; })

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  try {
    // Registered before any module state is made, so a fork at any later point resets the child.
    RegisterForkHandler();
    LifeGuard life;
    // Checked before the object is created, so bad arguments on a first call leave no module
    // behind.
    if (!InitArgsValid(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs)))
      return CKR_ARGUMENTS_BAD;
    // Remembers whether this call created the object. On a repeated C_Initialize the existing
    // object is kept, and its Initialize decides the answer.
    const bool made = !g_pPk11;
    if (made) {
      g_pPk11 = new CPKCS11Object();
      // Set before Initialize runs, so InitialisedHere holds and C_Finalize accepts the object
      // even when the start is refused.
      g_ownerPid = ::getpid();
    }
    CK_RV rv = g_pPk11->Initialize(pInitArgs);
    // The lock is published only after a successful start. A failing repeat call leaves the
    // pointer as it was.
    if (rv == CKR_OK) g_pGlobalCriticalSection = &ModuleLock();
    // A refused start (no PC/SC service, for one) leaves the module object
    // in place for C_Finalize; a caller that unloads the module without it
    // has it finalised by the same handler as an initialised one.
    if (rv == CKR_OK || made) RegisterExitHandler();
    return rv;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Shuts down in a fixed order: cancel the waits, let them drain, unpublish the module under its
// lock, then finalise and delete it. The life lock is held throughout, so neither C_Initialize nor
// a new wait can slip in between.
P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  try {
    LifeGuard life;
    // Tested before pReserved, so a module that is not initialised is reported first, whatever the
    // argument.
    if (!InitialisedHere()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved) return CKR_ARGUMENTS_BAD;
    // The local copy is needed because the global pointer is cleared before the object is
    // finalised.
    CPKCS11Object* o = g_pPk11;
    // Waits in other threads leave first; no new one can start.
    o->SlotMgr().CancelWait();
    while (g_waiting.load() > 0) ::usleep(1000);
    {
      // Calls in progress finish; later ones find the module gone.
      CSysMarnAutoGlobalCriticalSection guard;
      // Cleared while the module lock is held: a call blocked on that lock wakes up, finds null in
      // its second check and returns CKR_CRYPTOKI_NOT_INITIALIZED instead of using a dying object.
      g_pPk11 = nullptr;
      g_pGlobalCriticalSection = nullptr;
      g_ownerPid = 0;
    }
    // Runs after the module lock has been released. By now the waits are gone and the global
    // pointer is null, so the delegated calls can no longer reach the object.
    CK_RV rv = o->Finalize(nullptr);
    // Deleted whatever Finalize returned, so an error result still leaves the module uninitialised
    // and ready for a new C_Initialize.
    delete o;
    return rv;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

namespace {
// Does nothing if the application has already called C_Finalize, or in a forked child that
// inherited the handler but never initialised the module. The result is dropped, as nobody is left
// to receive it.
void FinalizeAtExit() {
  if (InitialisedHere()) C_Finalize(nullptr);
}
}  // namespace

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  try {
    // This entry repeats the steps of Guarded by hand in order to test the pointer first: a null
    // pInfo gives CKR_ARGUMENTS_BAD even when the module is not initialised.
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    if (!InitialisedHere()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CSysMarnAutoGlobalCriticalSection guard;
    if (!g_pPk11) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return g_pPk11->GetInfo(pInfo);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  DELEGATE(GetSlotList(tokenPresent, pSlotList, pulCount));
}
P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  DELEGATE(GetSlotInfo(slotID, pInfo));
}
P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  DELEGATE(GetTokenInfo(slotID, pInfo));
}
P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  // Tested outside Guarded, so a null count is reported ahead of a missing initialisation.
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  DELEGATE(GetMechanismList(slotID, pMechanismList, pulCount));
}
P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  DELEGATE(GetMechanismInfo(slotID, type, pInfo));
}
P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
  DELEGATE(InitToken(slotID, pPin, ulPinLen, pLabel));
}
P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  DELEGATE(InitPIN(hSession, pPin, ulPinLen));
}
P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  DELEGATE(SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
}
P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                               CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  DELEGATE(OpenSession(slotID, flags, pApplication, Notify, phSession));
}
P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) { DELEGATE(CloseSession(hSession)); }
P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) { DELEGATE(CloseAllSessions(slotID)); }
P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  DELEGATE(GetSessionInfo(hSession, pInfo));
}
P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  // A fixed answer that touches no module state, so it needs neither the lock nor an initialised
  // module. The other entries that return this code directly work the same way.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  DELEGATE(Login(hSession, userType, pPin, ulPinLen));
}
P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) { DELEGATE(Logout(hSession)); }
P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  DELEGATE(CreateObject(hSession, pTemplate, ulCount, phObject));
}
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  DELEGATE(DestroyObject(hSession, hObject));
}
P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize) {
  // As in C_GetMechanismList, the null check comes ahead of the initialisation check.
  if (!pulSize) return CKR_ARGUMENTS_BAD;
  DELEGATE(GetObjectSize(hSession, hObject, pulSize));
}
P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  DELEGATE(GetAttributeValue(hSession, hObject, pTemplate, ulCount));
}
P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  DELEGATE(SetAttributeValue(hSession, hObject, pTemplate, ulCount));
}
P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  // A template of 100 attributes passes and one of 101 is refused before the lock is taken. A null
  // template with a non-zero count is left for the module object to judge.
  if (pTemplate && ulCount > 100) return CKR_ARGUMENTS_BAD;
  DELEGATE(FindObjectsInit(hSession, pTemplate, ulCount));
}
P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  // Nothing about the running search is kept at this level; the session handle is what links this
  // call to C_FindObjectsInit and C_FindObjectsFinal.
  DELEGATE(FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount));
}
P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  DELEGATE(FindObjectsFinal(hSession));
}
P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  // This layer does not remember the started operation. The module object gets the same session
  // handle again in C_Encrypt and has to connect the two calls.
  DELEGATE(EncryptInit(hSession, pMechanism, hKey));
}
P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  DELEGATE(Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
}
P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                 CK_ULONG_PTR) {
  // Encryption is offered only in one piece through C_Encrypt; the multi-part calls are refused
  // here and in C_EncryptFinal.
  return Unsupported();
}
P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Unsupported();
}
P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  DELEGATE(DecryptInit(hSession, pMechanism, hKey));
}
P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) {
  DELEGATE(Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}
P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                 CK_ULONG_PTR) {
  // As with encryption, only the single call C_Decrypt does the work.
  return Unsupported();
}
P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Unsupported();
}
P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  DELEGATE(DigestInit(hSession, pMechanism));
}
P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  DELEGATE(Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen));
}
P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Unlike encryption and decryption, digests can be fed in parts, ending with C_DigestFinal.
  DELEGATE(DigestUpdate(hSession, pPart, ulPartLen));
}
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Unsupported(); }
P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  DELEGATE(DigestFinal(hSession, pDigest, pulDigestLen));
}
P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  DELEGATE(SignInit(hSession, pMechanism, hKey));
}
P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  DELEGATE(Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen));
}
P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Signing also accepts data in parts, ending with C_SignFinal.
  DELEGATE(SignUpdate(hSession, pPart, ulPartLen));
}
P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  DELEGATE(SignFinal(hSession, pSignature, pulSignatureLen));
}
P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                               CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  // Verification is refused from the start, so a caller has to check signatures outside the module
  // with the public key.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return Unsupported();
}
P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                 CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                     CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey) {
  DELEGATE(GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey));
}
P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey) {
  DELEGATE(GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                           pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                           phPrivateKey));
}
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                           CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                             CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return Unsupported();
}
P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// The session handle is ignored and the module lock is not taken, because the work is done by
// OpenSSL's generator and not by the module object.
P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  try {
    if (!g_pPk11) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Even an empty seed needs a non-null pointer. The entropy estimate of 0.0 below means the
    // seed is stirred in without being credited as randomness, so a predictable one adds nothing
    // false to the generator's count. Zero or more than INT_MAX bytes are passed over, with
    // CKR_OK.
    if (!pSeed) return CKR_ARGUMENTS_BAD;
    // The operating system's generator is used; the seed is mixed in.
    if (ulSeedLen > 0 && ulSeedLen <= static_cast<CK_ULONG>(INT_MAX))
      RAND_add(pSeed, static_cast<int>(ulSeedLen), 0.0);
    return CKR_OK;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}
P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen) {
  try {
    if (!g_pPk11) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pRandomData) return CKR_ARGUMENTS_BAD;
    CK_ULONG done = 0;
    // A request for zero bytes skips the loop and succeeds, provided the buffer pointer is not
    // null.
    while (done < ulRandomLen) {
      // RAND_bytes takes its length as an int, so a CK_ULONG request is cut into pieces of at most
      // 1 MiB. For 2,500,000 bytes the pieces are 1,048,576, 1,048,576 and 402,848.
      const CK_ULONG n = ulRandomLen - done > (1UL << 20) ? (1UL << 20) : ulRandomLen - done;
      // On failure the pieces already written stay in the caller's buffer, so its contents count
      // only with CKR_OK.
      if (RAND_bytes(pRandomData + done, static_cast<int>(n)) != 1) return CKR_FUNCTION_FAILED;
      done += n;
    }
    return CKR_OK;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}
P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  try {
    // The module lock is taken for each pass over the readers, not for the
    // wait; the count keeps C_Finalize from freeing the object meanwhile.
    CPKCS11Object* o = nullptr;
    {
      // Held only for this inner block. If the wait itself ran under this lock, C_Finalize could
      // not get in to cancel it.
      LifeGuard life;
      if (!InitialisedHere()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      o = g_pPk11;
      // Check and count happen under one lock: either C_Finalize sees this wait and drains it, or
      // the wait finds the module gone.
      ++g_waiting;
    }
    // Lowers the count on return and on exception alike. It runs after WaitForSlotEvent has
    // produced its result; once it has, C_Finalize may delete the object, so o must not be used
    // any more.
    struct Leave {
      ~Leave() { --g_waiting; }
    } leave;
    return o->WaitForSlotEvent(flags, pSlot, pReserved);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The function list (version 2.1), filled on every C_GetFunctionList.
extern "C" CK_FUNCTION_LIST funcList;
// One module-wide instance, so each caller gets the same address, valid while the module is
// loaded. Callers must not free it.
CK_FUNCTION_LIST funcList;

// Needs no initialised module and takes no lock, since callers use this function to find
// C_Initialize in the first place.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  // The entries are matched by position and must follow the member order of CK_FUNCTION_LIST. The
  // compiler does not catch every slip: C_EncryptInit and C_DecryptInit have the same signature,
  // so swapping them would still build.
  static const CK_FUNCTION_LIST kList = {{2, 1},
                                         C_Initialize,
                                         C_Finalize,
                                         C_GetInfo,
                                         C_GetFunctionList,
                                         C_GetSlotList,
                                         C_GetSlotInfo,
                                         C_GetTokenInfo,
                                         C_GetMechanismList,
                                         C_GetMechanismInfo,
                                         C_InitToken,
                                         C_InitPIN,
                                         C_SetPIN,
                                         C_OpenSession,
                                         C_CloseSession,
                                         C_CloseAllSessions,
                                         C_GetSessionInfo,
                                         C_GetOperationState,
                                         C_SetOperationState,
                                         C_Login,
                                         C_Logout,
                                         C_CreateObject,
                                         C_CopyObject,
                                         C_DestroyObject,
                                         C_GetObjectSize,
                                         C_GetAttributeValue,
                                         C_SetAttributeValue,
                                         C_FindObjectsInit,
                                         C_FindObjects,
                                         C_FindObjectsFinal,
                                         C_EncryptInit,
                                         C_Encrypt,
                                         C_EncryptUpdate,
                                         C_EncryptFinal,
                                         C_DecryptInit,
                                         C_Decrypt,
                                         C_DecryptUpdate,
                                         C_DecryptFinal,
                                         C_DigestInit,
                                         C_Digest,
                                         C_DigestUpdate,
                                         C_DigestKey,
                                         C_DigestFinal,
                                         C_SignInit,
                                         C_Sign,
                                         C_SignUpdate,
                                         C_SignFinal,
                                         C_SignRecoverInit,
                                         C_SignRecover,
                                         C_VerifyInit,
                                         C_Verify,
                                         C_VerifyUpdate,
                                         C_VerifyFinal,
                                         C_VerifyRecoverInit,
                                         C_VerifyRecover,
                                         C_DigestEncryptUpdate,
                                         C_DecryptDigestUpdate,
                                         C_SignEncryptUpdate,
                                         C_DecryptVerifyUpdate,
                                         C_GenerateKey,
                                         C_GenerateKeyPair,
                                         C_WrapKey,
                                         C_UnwrapKey,
                                         C_DeriveKey,
                                         C_SeedRandom,
                                         C_GenerateRandom,
                                         C_GetFunctionStatus,
                                         C_CancelFunction,
                                         C_WaitForSlotEvent};
  // Each call writes the same constant values again, so pointers handed out earlier stay valid and
  // a table altered in the meantime is restored.
  funcList = kList;
  *ppFunctionList = &funcList;
  return CKR_OK;
}
