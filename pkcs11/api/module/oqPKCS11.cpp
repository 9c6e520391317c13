// The loadable module: the exported PKCS#11 functions come from the front
// end library linked in whole; this file only anchors the image.
#include <p11-kit/pkcs11.h>

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

namespace {
[[maybe_unused]] auto* const kEntry = &C_GetFunctionList;
}
