/* A PKCS#11 module whose C_GetFunctionList always fails. */
#include <p11-kit/pkcs11.h>

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  (void)list;
  return CKR_FUNCTION_FAILED;
}
