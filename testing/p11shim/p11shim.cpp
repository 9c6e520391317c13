// p11shim: a PKCS#11 module that forwards every call to another one, for tests
// that need a token to look like a different device.
//
// ENVIRONMENT (read at C_GetFunctionList)
//   ORVO_P11SHIM_MODULE        path of the module that answers every call
//                              (required: without it C_GetFunctionList gives
//                              CKR_GENERAL_ERROR)
//   ORVO_P11SHIM_MANUFACTURER  replaces the manufacturerID of C_GetInfo and
//                              C_GetTokenInfo (blank padded, at most 32 bytes)
//   ORVO_P11SHIM_PINPAD_PIN    a C_Login with a null PIN is sent on with this
//                              PIN, as a PIN pad would enter it; C_GetTokenInfo
//                              then shows CKF_PROTECTED_AUTHENTICATION_PATH
//   ORVO_P11SHIM_REVERSE_FIND  (read at each C_FindObjectsInit) when set, a
//                              search finds the objects in the reverse of the
//                              forwarded module's order
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST gTarget;  // the forwarded module's list
CK_FUNCTION_LIST gList;    // ours: the target's with some entries replaced
bool gReady = false;

void rewriteManufacturer(CK_UTF8CHAR (&field)[32]) {
  const char* maker = std::getenv("ORVO_P11SHIM_MANUFACTURER");
  if (!maker) return;
  size_t n = std::strlen(maker);
  if (n > sizeof field) n = sizeof field;
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, maker, n);
}

CK_RV shimGetInfo(CK_INFO_PTR info) {
  CK_RV rv = gTarget.C_GetInfo(info);
  if (rv == CKR_OK && info) rewriteManufacturer(info->manufacturerID);
  return rv;
}

CK_RV shimGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = gTarget.C_GetTokenInfo(slot, info);
  if (rv != CKR_OK || !info) return rv;
  rewriteManufacturer(info->manufacturerID);
  if (std::getenv("ORVO_P11SHIM_PINPAD_PIN")) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return rv;
}

CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  const char* pad = std::getenv("ORVO_P11SHIM_PINPAD_PIN");
  if (!pin && pad) {
    return gTarget.C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pad)),
                           std::strlen(pad));
  }
  return gTarget.C_Login(session, user, pin, len);
}

// Searches answered by the shim itself (reversed order): session -> the
// handles still to give.
std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> gSearches;

CK_RV shimFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  gSearches.erase(session);
  CK_RV rv = gTarget.C_FindObjectsInit(session, templ, count);
  if (rv != CKR_OK || !std::getenv("ORVO_P11SHIM_REVERSE_FIND")) return rv;
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[64];
  CK_ULONG n = 0;
  do {
    rv = gTarget.C_FindObjects(session, batch, 64, &n);
    if (rv != CKR_OK) {
      gTarget.C_FindObjectsFinal(session);
      return rv;
    }
    found.insert(found.end(), batch, batch + n);
  } while (n > 0);
  // Handles are given from the back of the list: the reverse order.
  gSearches[session] = std::move(found);
  return CKR_OK;
}

CK_RV shimFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                      CK_ULONG_PTR count) {
  auto it = gSearches.find(session);
  if (it == gSearches.end()) return gTarget.C_FindObjects(session, out, max, count);
  if (!out || !count) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  for (; n < max && !it->second.empty(); ++n) {
    out[n] = it->second.back();
    it->second.pop_back();
  }
  *count = n;
  return CKR_OK;
}

CK_RV shimFindObjectsFinal(CK_SESSION_HANDLE session) {
  gSearches.erase(session);
  return gTarget.C_FindObjectsFinal(session);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!gReady) {
    const char* path = std::getenv("ORVO_P11SHIM_MODULE");
    if (!path) return CKR_GENERAL_ERROR;
    void* target = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!target) return CKR_GENERAL_ERROR;
    auto entry = reinterpret_cast<CK_C_GetFunctionList>(dlsym(target, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR theirs = nullptr;
    if (!entry || entry(&theirs) != CKR_OK || !theirs) return CKR_GENERAL_ERROR;
    gTarget = *theirs;
    gList = *theirs;
    gList.C_GetFunctionList = C_GetFunctionList;
    gList.C_GetInfo = shimGetInfo;
    gList.C_GetTokenInfo = shimGetTokenInfo;
    gList.C_Login = shimLogin;
    gList.C_FindObjectsInit = shimFindObjectsInit;
    gList.C_FindObjects = shimFindObjects;
    gList.C_FindObjectsFinal = shimFindObjectsFinal;
    gReady = true;
  }
  *list = &gList;
  return CKR_OK;
}
