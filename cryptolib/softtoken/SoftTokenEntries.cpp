// The function list: plain functions that take the provider's lock, forward
// their arguments to the provider and turn exceptions into return values.
#include <mutex>
#include <new>

#include "PKCS11Module.h"
#include "SoftToken.h"
#include "SoftTokenModule.h"

namespace softtoken {
namespace {

// Exposes the provider as a PKCS#11 function list of plain functions. A call through the list
// enters guarded, which takes this one process-wide lock, makes the provider on first use and
// forwards the arguments. The mutex is not recursive, so code running inside a call must not enter
// through the list again.
std::mutex& providerLock() {
  static std::mutex lock;
  return lock;
}

SoftTokenModule* provider = nullptr;  // made under the lock, never freed

// Call with the lock held; the test and the creation are not atomic by themselves.
SoftTokenModule& theProvider() {
  if (!provider) provider = new SoftTokenModule();
  return *provider;
}

// The lock and the creation of the provider lie inside the try block, so their exceptions become
// return values too and none crosses the C interface.
template <typename Call>
CK_RV guarded(Call call) {
  try {
    std::lock_guard<std::mutex> hold(providerLock());
    return call(theProvider());
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV entryInitialize(CK_VOID_PTR pInitArgs) {
  return guarded([&](SoftTokenModule& p) { return p.C_Initialize(pInitArgs); });
}

// The list of forwarders is included twice: here it defines the functions, in makeList it stores
// their addresses.
#define P11_FORWARD(name, params, args)                              \
  CK_RV entry_##name params {                                        \
    return guarded([&](SoftTokenModule& p) { return p.name args; }); \
  }
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD

// Not wrapped in guarded, because softTokenGetFunctionList takes the same lock itself.
CK_RV entryGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return softTokenGetFunctionList(list); }

CK_FUNCTION_LIST makeList() {
  CK_FUNCTION_LIST list{};
  list.version.major = 2;
  list.version.minor = 0;
  list.C_Initialize = entryInitialize;
  list.C_GetFunctionList = entryGetFunctionList;
#define P11_FORWARD(name, params, args) list.name = entry_##name;
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD
  return list;
}

CK_FUNCTION_LIST functionListStorage = makeList();

}  // namespace

CK_FUNCTION_LIST* SoftTokenModule::functionList() { return &functionListStorage; }

SoftTokenModule& SoftTokenModule::instance() { return theProvider(); }

CK_ULONG objectsInUse() {
  std::lock_guard<std::mutex> hold(providerLock());
  return theProvider().objectCount();
}

CK_ULONG sessionsOpen() {
  std::lock_guard<std::mutex> hold(providerLock());
  return theProvider().openSessionCount();
}

}  // namespace softtoken

CK_RV softTokenGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  try {
    std::lock_guard<std::mutex> hold(softtoken::providerLock());
    // Making the provider here reports a lack of memory before the caller gets a list; on failure
    // *list is not written.
    softtoken::theProvider();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
  *list = softtoken::SoftTokenModule::functionList();
  return CKR_OK;
}

void installSoftToken() { registerSoftTokenProvider(softTokenGetFunctionList); }
