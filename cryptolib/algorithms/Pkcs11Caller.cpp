#include "Pkcs11Caller.h"

#include <dlfcn.h>

namespace p11 {

ModuleOpening openModule(const char* path, int dlopenFlags) {
  ModuleOpening out;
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

CK_RV readAttribute(CK_FUNCTION_LIST_PTR fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::string& value, CK_ULONG limit) {
  value.clear();
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = fn->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return rv;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a.ulValueLen > limit) return CKR_DEVICE_ERROR;
  value.resize(a.ulValueLen);
  a.pValue = value.empty() ? nullptr : value.data();
  rv = fn->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) {
    value.clear();
    return rv;
  }
  if (a.ulValueLen > value.size()) {  // the token grew it between the calls
    value.clear();
    return CKR_DEVICE_ERROR;
  }
  value.resize(a.ulValueLen);
  return CKR_OK;
}

CK_RV findAllObjects(CK_FUNCTION_LIST_PTR fn, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ,
                     CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found, FindStep& failedStep) {
  found.clear();
  CK_RV rv = fn->C_FindObjectsInit(session, templ, count);
  if (rv != CKR_OK) {
    failedStep = FindStep::kInit;
    return rv;
  }
  constexpr CK_ULONG kBatch = 16;
  CK_OBJECT_HANDLE batch[kBatch];
  while (found.size() < kMaxFoundObjects) {
    CK_ULONG n = 0;
    rv = fn->C_FindObjects(session, batch, kBatch, &n);
    if (rv != CKR_OK) {
      failedStep = FindStep::kFind;
      fn->C_FindObjectsFinal(session);
      return rv;
    }
    if (n == 0) break;
    if (n > kBatch) n = kBatch;  // a module that claims more than it was given room for
    found.insert(found.end(), batch, batch + n);
  }
  rv = fn->C_FindObjectsFinal(session);
  if (rv != CKR_OK) {
    failedStep = FindStep::kFinal;
    return rv;
  }
  return CKR_OK;
}

}  // namespace p11
