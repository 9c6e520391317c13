// The three things every PKCS#11 caller of this tree does alike: opening a
// module file, reading attribute values, and searching objects.
//
// Results are the provider's CK_RV, or the codes named below where the caller
// core refuses something itself. Nothing here reports, logs or closes: each
// caller keeps its own flags, diagnostics and lifetime of the module.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace p11 {

// Why an opening failed.
enum class OpenStatus {
  kOk,         // `handle` and `list` are set
  kNotLoaded,  // dlopen failed; `loaderText` holds dlerror()
  kNoEntry,    // the file has no "C_GetFunctionList"
  kListFailed  // C_GetFunctionList returned `rv`, or CKR_OK with a null list
};

struct ModuleOpening {
  OpenStatus status = OpenStatus::kNotLoaded;
  void* handle = nullptr;               // the open file, also after kNoEntry/kListFailed
  CK_FUNCTION_LIST_PTR list = nullptr;  // only with kOk
  CK_RV rv = CKR_OK;                    // C_GetFunctionList's answer
  std::string loaderText;               // dlerror() after kNotLoaded
};

// dlopen(path, dlopenFlags), then the file's C_GetFunctionList. A missing
// symbol or a null list is a failure. The handle is returned open whatever
// happened after dlopen: the caller decides whether to dlclose it.
ModuleOpening openModule(const char* path, int dlopenFlags);

// Longest attribute value read unless the caller says otherwise.
inline constexpr CK_ULONG kDefaultAttributeLimit = 1024 * 1024;

// Value of one attribute: its length is asked first, then the value.
// CK_UNAVAILABLE_INFORMATION gives CKR_ATTRIBUTE_TYPE_INVALID; a length over
// `limit`, or a value that grew between the two calls, gives CKR_DEVICE_ERROR.
// `value` is empty after any failure.
// `fn` is a provider's CK_FUNCTION_LIST or anything with the same members.
template <typename Functions>
CK_RV readAttribute(Functions* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::string& value,
                    CK_ULONG limit = kDefaultAttributeLimit);

// An answer of an attribute read that only means "this object has no such
// value": the attribute is absent, not the read failed.
inline bool attributeAbsent(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

// Most objects one search returns; a module that goes on past it is a runaway.
inline constexpr size_t kMaxFoundObjects = 100000;

// Which call of a search failed.
enum class FindStep { kInit = 0, kFind = 1, kFinal = 2 };

// C_FindObjectsInit, C_FindObjects until it returns none (at most
// kMaxFoundObjects handles), C_FindObjectsFinal. After a failed C_FindObjects
// the search is still finalised. `failedStep` tells which call failed.
template <typename Functions>
CK_RV findAllObjects(Functions* fn, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                     std::vector<CK_OBJECT_HANDLE>& found, FindStep& failedStep);

// Definitions of the templates.

template <typename Functions>
CK_RV readAttribute(Functions* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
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

template <typename Functions>
CK_RV findAllObjects(Functions* fn, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                     std::vector<CK_OBJECT_HANDLE>& found, FindStep& failedStep) {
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
