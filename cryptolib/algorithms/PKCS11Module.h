// PKCS11Module: the crypto library's handle on one PKCS#11 provider, either a
// module file opened by path or the software token built into the library.
//
// The object is bound when the provider gave its function list, unbound
// otherwise; nothing rebinds it. Every forwarder passes its arguments
// unchanged to the provider's entry of the same name and returns its CK_RV;
// on an unbound object each returns CKR_CRYPTOKI_NOT_INITIALIZED (0x190)
// without calling anything. The user calls C_Initialize, the working calls,
// and finally destroys the object, which calls C_Finalize(NULL) once when
// bound. A module file, once opened, stays loaded for the life of the process.
//
// The text operations turn PKCS#11 values into printable text. Each returns a
// new NUL-terminated array (never null) that the caller frees with delete[].
#pragma once

#include <p11-kit/pkcs11.h>

// The built-in software token's entry: forwards to the provider's
// C_GetFunctionList, which stores the address of its process-wide function
// list through `list`. CKR_ARGUMENTS_BAD when `list` is null;
// CKR_FUNCTION_NOT_SUPPORTED while no provider is registered.
CK_RV getSoftTokenFunctionList(CK_FUNCTION_LIST_PTR_PTR list);
// Connects the provider's entry (installSoftToken() of cryptolib/softtoken
// calls this); a later call replaces the entry.
void registerSoftTokenProvider(CK_C_GetFunctionList entry);

class PKCS11Module {
 public:
  // Binds the module file at `path` (dlopen RTLD_LAZY | RTLD_LOCAL). A file
  // that does not load prints "\n<loader text>\n" on standard output.
  explicit PKCS11Module(const char* path);
  // Binds the built-in software token.
  PKCS11Module();
  ~PKCS11Module();

  PKCS11Module(const PKCS11Module&) = delete;
  PKCS11Module& operator=(const PKCS11Module&) = delete;

  bool isBound() const { return functionList != nullptr; }

  // C_Initialize with flags CKF_OS_LOCKING_OK, no mutex callbacks.
  CK_RV C_Initialize();
  CK_RV C_Initialize(CK_VOID_PTR pInitArgs);

#define P11_FORWARD(name, params, args) CK_RV name params;
#include "Pkcs11Forwarders.def"
#undef P11_FORWARD

  // Italian text of a return value (80 bytes).
  static char* ckrText(CK_RV rv);
  // Mechanism, key type and certificate type names (40 bytes).
  static char* mechanismName(CK_MECHANISM_TYPE mechanism);
  static char* keyTypeName(CK_KEY_TYPE type);
  static char* certificateTypeName(CK_CERTIFICATE_TYPE type);
  // Session state name (80 bytes).
  static char* sessionStateText(const CK_SESSION_INFO* info);
  // Flag words, each followed by one blank, in ascending bit order; sized to
  // hold every word at once.
  static char* slotFlagsText(const CK_SLOT_INFO* info);
  static char* tokenFlagsText(const CK_TOKEN_INFO* info);
  static char* mechanismFlagsText(const CK_MECHANISM_INFO* info);
  static char* sessionFlagsText(const CK_SESSION_INFO* info);

 private:
  CK_FUNCTION_LIST_PTR functionList = nullptr;  // the provider's; never freed
  void* libraryHandle = nullptr;                // never closed
};
