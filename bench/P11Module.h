// A PKCS#11 module loaded with dlopen for the benchmarks, and a CK_RV check
// that throws with the function's name.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <stdexcept>
#include <string>

// Loads a PKCS#11 library, asks it for its function table and turns failures along the way,
// including error CKR codes, into exceptions. Module owns the library handle.
inline void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: CKR 0x%08lX", what, static_cast<unsigned long>(rv));
    throw std::runtime_error(buf);
  }
}

class Module {
 public:
  explicit Module(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
    if (!get) throw std::runtime_error("no C_GetFunctionList in " + path);
    check(get(&f), "C_GetFunctionList");
  }
  ~Module() {
    if (handle_) ::dlclose(handle_);
  }
  // Copying is barred because two owners of one handle would each call dlclose.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // The functions reached through this table live in the library, so call them only while the
  // Module exists.
  CK_FUNCTION_LIST_PTR f = nullptr;

 private:
  void* handle_ = nullptr;
};
