// Entry of the built-in software token. The token itself is not part of this
// library yet: the entry gives no function list, so a PKCS11Module over it
// stays unbound and nothing pretends that a token exists.
#include "PKCS11Module.h"

CK_RV getSoftTokenFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
