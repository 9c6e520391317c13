// Entry of the built-in software token. The token lives in its own library
// (cryptolib/softtoken), which builds on this one; it connects itself here
// through registerSoftTokenProvider. Until it has, the entry gives no
// function list, so a PKCS11Module over it stays unbound and nothing
// pretends that a token exists.
#include <atomic>

#include "PKCS11Module.h"

namespace {
std::atomic<CK_C_GetFunctionList> provider{nullptr};
}

void registerSoftTokenProvider(CK_C_GetFunctionList entry) { provider.store(entry); }

CK_RV getSoftTokenFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  CK_C_GetFunctionList entry = provider.load();
  if (!entry) return CKR_FUNCTION_NOT_SUPPORTED;
  return entry(list);
}
