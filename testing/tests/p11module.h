// Loads a PKCS#11 module with dlopen for the fixture tests.
#pragma once

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace fixtures_test {

class P11Module {
 public:
  explicit P11Module(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (get == nullptr || get(&fl_) != CKR_OK) {
      error_ = "no function list";
      fl_ = nullptr;
    }
  }
  ~P11Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  P11Module(const P11Module&) = delete;
  P11Module& operator=(const P11Module&) = delete;

  CK_FUNCTION_LIST* operator->() const { return fl_; }
  explicit operator bool() const { return fl_ != nullptr; }
  const std::string& error() const { return error_; }

  // Returns the slot list (empty on any failure, with RV set).
  std::vector<CK_SLOT_ID> slots(bool tokenPresent, CK_RV* rv = nullptr) const {
    CK_ULONG n = 0;
    CK_RV r = fl_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n);
    std::vector<CK_SLOT_ID> ids(n);
    if (r == CKR_OK && n > 0)
      r = fl_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, ids.data(), &n);
    if (rv) *rv = r;
    if (r != CKR_OK) return {};
    ids.resize(n);
    return ids;
  }

  // Finds the objects of CLASS with CKA_ID = ID (empty ID: any).
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                                     const std::string& id, CK_RV* rv = nullptr) const {
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    std::vector<CK_OBJECT_HANDLE> out;
    CK_RV r = fl_->C_FindObjectsInit(s, tmpl, id.empty() ? 1 : 2);
    while (r == CKR_OK) {
      CK_OBJECT_HANDLE h[4];
      CK_ULONG n = 0;
      r = fl_->C_FindObjects(s, h, 4, &n);
      if (r != CKR_OK || n == 0) break;
      out.insert(out.end(), h, h + n);
    }
    CK_RV fin = fl_->C_FindObjectsFinal(s);
    if (r == CKR_OK) r = fin;
    if (rv) *rv = r;
    return out;
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* fl_ = nullptr;
  std::string error_;
};

// PKCS#1 v1.5 DigestInfo for SHA-256 of DATA.
std::vector<unsigned char> sha256DigestInfo(const std::string& data);

// Checks SIG (RSA PKCS#1 v1.5 over the DigestInfo TBS) with the certificate in PEMPATH.
bool verifyWithCert(const std::string& pemPath, const std::vector<unsigned char>& tbs,
                    const std::vector<unsigned char>& sig);

}  // namespace fixtures_test
