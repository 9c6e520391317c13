/*
 * Finds, loads and binds the plug-in library beside the module and passes the token's questions to
 * it. LoadFile resolves the entry points, binds one interface version and hands V2 and later a
 * callback object through which the plug-in can reach the card. The Ask and Report methods then
 * choose the bound interface, turn exceptions into result codes and finish with AfterCall, which
 * restores the card's file selection if the callback was used. Unload releases the plug-in object
 * before its library is closed.
 */
#include "Plugin.h"

#include "CKTrace.h"
#include "ModulePath.h"
#include "SCard.h"

#include <openssl/crypto.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

// ---- callback object ------------------------------------------------------------

hlck2PluginInterfaceV2_callback_impl::hlck2PluginInterfaceV2_callback_impl(unsigned long context,
                                                                           unsigned long card,
                                                                           const char* serial)
    : m_card(card), m_context(context), m_serial{}, m_calledBack(0) {
  // strncpy writes no terminator when the serial has 16 characters or more, so the 17th byte is
  // set below: of 20 characters the first 16 remain. A null serial leaves an empty string.
  if (serial) std::strncpy(m_serial, serial, 16);
  m_serial[16] = 0;
}

// Either pointer may be null. The call is recorded even then, because AfterCall must assume that
// the plug-in used the card.
long hlck2PluginInterfaceV2_callback_impl::GetSCardHandle(unsigned long* context,
                                                          unsigned long* card) {
  if (context) *context = m_context;
  if (card) *card = m_card;
  m_calledBack = 1;
  return 0;
}

long hlck2PluginInterfaceV2_callback_impl::GetSCardSerialNumber(char* out, long size) {
  m_calledBack = 1;
  if (!out || size <= 0) return 0;
  const long len = static_cast<long>(std::strlen(m_serial));
  const long n = size < len ? size : len;
  std::memcpy(out, m_serial, static_cast<std::size_t>(n));
  // The terminator is written only if there is room: a 16-character serial fills a 16-byte buffer
  // without one, while 17 bytes hold both.
  if (len < size) out[n] = 0;
  return 0;
}

// ---- loader ---------------------------------------------------------------------

bool is_directory(const char* path) {
  // Null, a missing path and a failed stat all count as not a directory.
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

_MACH_MODULE* ldm_LoadModule(const char* path) {
  if (!path || !*path) return nullptr;
  auto* m = new _MACH_MODULE{nullptr};
  // RTLD_NOW makes a library with unresolved symbols fail here and not in a later call; RTLD_LOCAL
  // keeps its symbols out of the lookups of other libraries.
  if (!is_directory(path)) m->handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return m;
}

void* ldm_GetSymbolAddress(_MACH_MODULE* module, const char* name) {
  if (!module || !module->handle || !name) return nullptr;
  return ::dlsym(module->handle, name);
}

// Takes the pointer by reference and clears it, so a second call with the same variable does
// nothing.
void ldm_UnLoadModule(_MACH_MODULE*& module) {
  if (!module) return;
  if (module->handle) ::dlclose(module->handle);
  delete module;
  module = nullptr;
}

namespace oqp11 {

std::string PluginPathFor(const std::string& modulePath) {
  const std::size_t slash = modulePath.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = modulePath.rfind('.');
  // A dot before the last slash belongs to a directory: in "/x.y/libmod" the dot is at 2 and the
  // name starts at 5, giving "/x.y/libmod_plg".
  if (dot == std::string::npos || dot < base) return modulePath + "_plg";
  return modulePath.substr(0, dot) + "_plg" + modulePath.substr(dot);
}

}  // namespace oqp11

// ---- binding ---------------------------------------------------------------------

CPluginBinding::CPluginBinding()
    : m_v1(nullptr),
      m_v2(nullptr),
      m_v3(nullptr),
      m_v4(nullptr),
      m_getDSPin(nullptr),
      m_module(nullptr),
      m_callback(nullptr),
      m_card(nullptr),
      m_version(None) {}

// The callback goes after Unload, since the plug-in holds its address until it is released.
CPluginBinding::~CPluginBinding() {
  Unload();
  delete m_callback;
}

bool CPluginBinding::Load(unsigned long context, unsigned long cardHandle, const char* serial,
                          CSCard* card) {
  const std::string self = oqp11::CurrentModulePath();
  // Returns before LoadFile, so an earlier binding stays in place.
  if (self.empty()) return false;
  return LoadFile(oqp11::PluginPathFor(self), context, cardHandle, serial, card);
}

bool CPluginBinding::LoadFile(const std::string& path, unsigned long context,
                              unsigned long cardHandle, const char* serial, CSCard* card) {
  // The old plug-in must be released before the callback it was bound to is deleted.
  Unload();
  delete m_callback;
  m_callback = new hlck2PluginInterfaceV2_callback_impl(context, cardHandle, serial);
  m_card = card;

  m_module = ldm_LoadModule(path.c_str());
  // Covers an empty path. A file that failed to load still gives a record; its lookups all yield
  // null, nothing binds, and the cleanup below frees the record.
  if (!m_module) return false;
  auto f1 = reinterpret_cast<hlck2GetPluginInterfaceV1_t>(
      ldm_GetSymbolAddress(m_module, "hlck2GetPluginInterfaceV1"));
  auto f2 = reinterpret_cast<hlck2GetPlgV2_t>(ldm_GetSymbolAddress(m_module, "hlck2GetPlgV2"));
  auto f3 = reinterpret_cast<hlck2GetPlgV3_t>(ldm_GetSymbolAddress(m_module, "hlck2GetPlgV3"));
  auto f4 = reinterpret_cast<hlck2GetPlgV4_t>(ldm_GetSymbolAddress(m_module, "hlck2GetPlgV4"));
  auto pin = reinterpret_cast<GetDSPin_t>(ldm_GetSymbolAddress(m_module, "GetDSPin"));
  // The same function under its decorated stdcall name, where 8 is the size of the arguments in
  // bytes.
  if (!pin) pin = reinterpret_cast<GetDSPin_t>(ldm_GetSymbolAddress(m_module, "_GetDSPin@8"));

  bool bound = false;
  try {
    // Only the highest version offered is tried.
    if (f4) {
      hlck2PluginInterfaceV4* o = f4();
      if (o) {
        // V2 is a virtual base, so this conversion may change the address; the callee's virtual
        // calls depend on it being done by the compiler and not through a void pointer.
        hlck2PluginInterfaceV2* view = o;
        if (view->Bind(m_callback) == 0) {
          m_v4 = o, m_v3 = o, m_v2 = view, m_version = V4, bound = true;
        }
      }
    } else if (f3) {
      hlck2PluginInterfaceV3* o = f3();
      if (o) {
        hlck2PluginInterfaceV2* view = o;
        if (view->Bind(m_callback) == 0) m_v3 = o, m_v2 = view, m_version = V3, bound = true;
      }
    } else if (f2) {
      hlck2PluginInterfaceV2* o = f2();
      if (o && o->Bind(m_callback) == 0) m_v2 = o, m_version = V2, bound = true;
    } else if (f1) {
      hlck2PluginInterfaceV1* o = f1();
      // V1 signals success with 1 or more, whereas Bind does so with 0, and V1 receives no
      // callback object.
      if (o && o->Init() >= 1) m_v1 = o, m_version = V1, bound = true;
    } else if (pin) {
      m_version = PinFunctionOnly;
      bound = true;
    }
  } catch (...) {
    bound = false;
  }
  if (!bound) {
    m_v1 = nullptr, m_v2 = nullptr, m_v3 = nullptr, m_v4 = nullptr;
    m_version = None;
    ldm_UnLoadModule(m_module);
    return false;
  }
  m_getDSPin = pin;
  AfterCall();
  return true;
}

// The library's code must still be mapped during Release, so closing comes last. An exception from
// Release is swallowed and the file is closed as usual; a V1 object that answers 0 keeps it
// mapped.
bool CPluginBinding::Unload() {
  if (!m_module) return false;
  bool keepLoaded = false;
  try {
    if (m_v2) {
      m_v2->Release();  // a V3 or V4 object through its V2 view
    } else if (m_v1) {
      keepLoaded = m_v1->Release() == 0;
    }
  } catch (...) {
  }
  if (keepLoaded) {
    delete m_module;  // the file stays loaded; only the record goes
    m_module = nullptr;
  } else {
    ldm_UnLoadModule(m_module);
  }
  m_v1 = nullptr, m_v2 = nullptr, m_v3 = nullptr, m_v4 = nullptr;
  m_getDSPin = nullptr;
  m_version = None;
  return true;
}

void CPluginBinding::AfterCall() {
  if (m_callback && m_callback->GetCallbackFunctionCalled()) {
    // The plug-in may have used the card: select the current file again.
    if (m_card) m_card->ForceSelectCurrentEF();
    // Reset so that the next plug-in call is judged by itself; without this the file would be
    // selected again after each one.
    m_callback->ResetCallbackFunctionCalled();
  }
}

unsigned int CPluginBinding::AskDSPin(char* buffer, int size) {
  if (!buffer || size < 2) return 0xFFFFFFFFu;
  OPENSSL_cleanse(buffer, static_cast<std::size_t>(size));
  // The plug-in gets at most 15 characters and their terminator.
  const int room = size > 16 ? 15 : size - 1;
  unsigned int r = 0xFFFFFFFFu;
  try {
    if (m_v1) {
      r = m_v1->GetDSPin(buffer, room);
    } else if (m_v2) {
      r = m_v2->GetDSPin(buffer, room);
    } else if (m_getDSPin) {
      // An int answer of -1 becomes 0xFFFFFFFF, the code for nothing supplied.
      r = static_cast<unsigned int>(m_getDSPin(buffer, room));
    }
  } catch (...) {
    r = 0xFFFFFFFEu;  // refused
  }
  buffer[size - 1] = 0;
  // Whatever a failing plug-in left behind is wiped; OPENSSL_cleanse is not optimised away as a
  // plain memset could be.
  if (r != 0) OPENSSL_cleanse(buffer, static_cast<std::size_t>(size));
  AfterCall();
  return r;
}

// key24 must have room for 24 bytes. Type 0 asks for key 0 and any other value for key 1; V1 has
// one key for all types. With just the PIN function bound the answer is 0xFFFFFFFF.
unsigned int CPluginBinding::AskSMKey(int keyType, unsigned char* key24) {
  if (!key24) return 0xFFFFFFFFu;
  OPENSSL_cleanse(key24, 24);
  unsigned int r = 0xFFFFFFFFu;
  try {
    if (m_v2) {
      r = keyType == 0 ? m_v2->GetDSDes3SMKey0(key24) : m_v2->GetDSDes3SMKey1(key24);
    } else if (m_v1) {
      r = m_v1->GetDSDes3SMKey(key24);
    }
  } catch (...) {
    r = 0xFFFFFFFEu;
  }
  if (r != 0) OPENSSL_cleanse(key24, 24);
  AfterCall();
  return r;
}

// Both buffers are zeroed before the version check, so a V1 or V2 plug-in gives -1 and zeros, not
// old contents. An exception ends the same way.
int CPluginBinding::AskDSPinChange(int pinKind, unsigned char* oldValue8,
                                   unsigned char* newValue8) {
  if (!oldValue8 || !newValue8) return -1;
  OPENSSL_cleanse(oldValue8, 8);
  OPENSSL_cleanse(newValue8, 8);
  hlck2PluginInterfaceV3* v3 = m_v4 ? static_cast<hlck2PluginInterfaceV3*>(m_v4) : m_v3;
  if (!v3) return -1;
  int r = -1;
  try {
    r = v3->GetDSPinChange(pinKind, oldValue8, newValue8);
  } catch (...) {
    r = -1;
  }
  if (r != 0) {
    OPENSSL_cleanse(oldValue8, 8);
    OPENSSL_cleanse(newValue8, 8);
  }
  AfterCall();
  return r;
}

int CPluginBinding::Report(int type) {
  int r = 0;
  // The types the older interfaces are given: type 11 reaches a V4 object, but with V3 it returns
  // 0 without a call.
  const bool basic = type == Report_PinWrong || type == Report_PinLocked || type == Report_PinOther;
  try {
    if (m_v4) {
      r = m_v4->ReportMessageV4(type);
    } else if (m_v2 && basic) {
      r = m_v2->ReportMessage(type);
    } else if (m_v1 && basic) {
      r = m_v1->ReportMessage(type);
    }
  } catch (...) {
    // An exception counts as no wish to try again.
    r = 0;
  }
  AfterCall();
  return r;
}
