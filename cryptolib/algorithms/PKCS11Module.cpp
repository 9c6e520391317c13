/*
 * Binds a provider's function list once, in a constructor, and sends every later call through that
 * pointer after a null check. The forwarders are generated from Pkcs11Forwarders.def, which the
 * header expands as well, so declarations and definitions stay in step.
 */
#include "PKCS11Module.h"

#include <dlfcn.h>

#include <cstdio>

#include "Pkcs11Caller.h"

PKCS11Module::PKCS11Module(const char* path) {
  p11::ModuleOpening opening = p11::openModule(path, RTLD_LAZY | RTLD_LOCAL);
  libraryHandle = opening.handle;
  if (opening.status == p11::OpenStatus::kNotLoaded) {
    std::printf("\n%s\n", opening.loaderText.c_str());
    std::fflush(stdout);
  }
  functionList = opening.list;  // null unless the provider gave its list
}

PKCS11Module::PKCS11Module() {
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (getSoftTokenFunctionList(&list) == CKR_OK) functionList = list;
}

PKCS11Module::~PKCS11Module() {
  // Runs even if C_Initialize was never called; the provider's return value is dropped.
  if (functionList) functionList->C_Finalize(nullptr);
}

CK_RV PKCS11Module::C_Initialize() {
  if (!functionList) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  return functionList->C_Initialize(&args);
}

CK_RV PKCS11Module::C_Initialize(CK_VOID_PTR pInitArgs) {
  if (!functionList) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return functionList->C_Initialize(pInitArgs);
}

// params and args arrive with their own parentheses, so one entry forms both the signature and the
// call.
#define P11_FORWARD(name, params, args)                     \
  CK_RV PKCS11Module::name params {                         \
    if (!functionList) return CKR_CRYPTOKI_NOT_INITIALIZED; \
    return functionList->name args;                         \
  }
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD
