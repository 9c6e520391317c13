// The software token provider's own function list, as a module file.
#include "SoftToken.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return softTokenGetFunctionList(list);
}
