/*
 * Loads a PKCS#11 library and fetches its function table, returning early with the status of the
 * step that failed and whatever was filled in before it.
 */
#include "Pkcs11Caller.h"

#include <dlfcn.h>

namespace p11 {

ModuleOpening openModule(const char* path, int dlopenFlags) {
  ModuleOpening out;
  // Drops any older loader error; a null path skips dlopen and so leaves the text empty.
  dlerror();
  out.handle = path ? dlopen(path, dlopenFlags) : nullptr;
  if (!out.handle) {
    const char* text = dlerror();
    out.loaderText = text ? text : "";
    out.status = OpenStatus::kNotLoaded;
    return out;
  }
  auto entry = reinterpret_cast<CK_C_GetFunctionList>(dlsym(out.handle, "C_GetFunctionList"));
  if (!entry) {
    out.status = OpenStatus::kNoEntry;
    return out;
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  out.rv = entry(&list);
  if (out.rv != CKR_OK || !list) {
    out.status = OpenStatus::kListFailed;
    return out;
  }
  out.list = list;
  out.status = OpenStatus::kOk;
  return out;
}

}  // namespace p11
