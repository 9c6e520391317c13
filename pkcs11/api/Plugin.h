// The optional plug-in beside the module ("<module>_plg.<ext>"), which
// supplies the DS signature PIN, the DS secure-messaging keys and the user
// dialogue after a failed DS PIN check. The CNS token binds it when it binds
// to a card (CPluginBinding::Load) and unbinds it when it is destroyed.
//
// The plug-in interface is a C++ object interface: the slot order of the
// virtual operations below is the contract, so a plug-in must be built with
// a compiler of the same C++ ABI. Answers of the PIN and key operations (and
// of the plain GetDSPin function): 0 = supplied, 0xFFFFFFFF = nothing
// supplied (the token uses its own fallback), anything else = refused.
#pragma once

#include <cstddef>
#include <string>

class CSCard;

// ---- callback object handed to the plug-in ----------------------------------
class hlck2PluginInterfaceV2_callback {
 public:
  virtual long GetSCardHandle(unsigned long* context, unsigned long* card) = 0;  // slot 0
  virtual long GetSCardSerialNumber(char* out, long size) = 0;                   // slot 1

 protected:
  ~hlck2PluginInterfaceV2_callback() = default;
};

class hlck2PluginInterfaceV2_callback_impl final : public hlck2PluginInterfaceV2_callback {
 public:
  // serial: up to 16 characters (more are cut).
  hlck2PluginInterfaceV2_callback_impl(unsigned long context, unsigned long card,
                                       const char* serial);
  virtual ~hlck2PluginInterfaceV2_callback_impl() = default;

  long GetSCardHandle(unsigned long* context, unsigned long* card) override;
  long GetSCardSerialNumber(char* out, long size) override;

  bool GetCallbackFunctionCalled() const { return m_calledBack != 0; }
  void ResetCallbackFunctionCalled() { m_calledBack = 0; }

 private:
  unsigned long m_card;
  unsigned long m_context;
  char m_serial[17];
  short m_calledBack;
};

// ---- plug-in objects ------------------------------------------------------------
class hlck2PluginInterfaceV1 {
 public:
  virtual int Init() = 0;                                     // slot 0: 1 or more = accepted
  virtual int Release() = 0;                                  // slot 1: 0 = keep the file loaded
  virtual int Reserved() = 0;                                 // slot 2: never called
  virtual int ReportMessage(int type) = 0;                    // slot 3: non-zero = try again
  virtual unsigned int GetDSPin(char* buffer, int size) = 0;  // slot 4
  virtual unsigned int GetDSDes3SMKey(unsigned char* key24) = 0;  // slot 5: every key type

 protected:
  ~hlck2PluginInterfaceV1() = default;
};

class hlck2PluginInterfaceV2 {
 public:
  virtual int Bind(hlck2PluginInterfaceV2_callback* callback) = 0;  // slot 0: 0 = accepted
  virtual int Release() = 0;                                        // slot 1
  virtual int Reserved() = 0;                                       // slot 2: never called
  virtual int ReportMessage(int type) = 0;                          // slot 3
  virtual unsigned int GetDSPin(char* buffer, int size) = 0;        // slot 4
  virtual unsigned int GetDSDes3SMKey0(unsigned char* key24) = 0;   // slot 5: key type 0
  virtual unsigned int GetDSDes3SMKey1(unsigned char* key24) = 0;   // slot 6: key type 1

 protected:
  ~hlck2PluginInterfaceV2() = default;
};

class hlck2PluginInterfaceV3 : public virtual hlck2PluginInterfaceV2 {
 public:
  virtual int ReservedV3a() = 0;  // slot 7: not used by the module
  // slot 8: the DS values that follow a change (pinKind 4) or reset
  // (pinKind 5, the PUK kind) of the CNS PIN: fills the 8-byte old and new
  // DS values and answers 0; a negative answer leaves the DS PIN unchanged.
  virtual int GetDSPinChange(int pinKind, unsigned char* oldValue8, unsigned char* newValue8) = 0;

 protected:
  ~hlck2PluginInterfaceV3() = default;
};

class hlck2PluginInterfaceV4 : public virtual hlck2PluginInterfaceV3 {
 public:
  virtual int ReportMessageV4(int type) = 0;  // slot 9: every message type

 protected:
  ~hlck2PluginInterfaceV4() = default;
};

// Entry points looked up in the plug-in file.
extern "C" {
typedef hlck2PluginInterfaceV1* (*hlck2GetPluginInterfaceV1_t)();
typedef hlck2PluginInterfaceV2* (*hlck2GetPlgV2_t)();
typedef hlck2PluginInterfaceV3* (*hlck2GetPlgV3_t)();
typedef hlck2PluginInterfaceV4* (*hlck2GetPlgV4_t)();
typedef int (*GetDSPin_t)(char* buffer, int size);
}

// ---- loader ---------------------------------------------------------------------
struct _MACH_MODULE {
  void* handle;  // dlopen handle; null when loading failed
};

bool is_directory(const char* path);
// Null for an empty path; otherwise a record (its handle null when the file
// could not be loaded). Directories are not loadable here.
_MACH_MODULE* ldm_LoadModule(const char* path);
void* ldm_GetSymbolAddress(_MACH_MODULE* module, const char* name);
void ldm_UnLoadModule(_MACH_MODULE*& module);

namespace oqp11 {
// "/x/libmod.so" -> "/x/libmod_plg.so"; no dot in the last component:
// "_plg" appended.
std::string PluginPathFor(const std::string& modulePath);
}  // namespace oqp11

// Message types the CNS token reports after a failed DS PIN check.
enum eReportMessageType { Report_PinWrong = 8, Report_PinLocked = 9, Report_PinOther = 10 };

class CPluginBinding {
 public:
  enum Version { None = 0, V1 = 1, V2 = 2, V3 = 3, V4 = 4, PinFunctionOnly = 5 };

  CPluginBinding();
  ~CPluginBinding();
  CPluginBinding(const CPluginBinding&) = delete;
  CPluginBinding& operator=(const CPluginBinding&) = delete;

  // Builds the callback object and binds the plug-in beside this module.
  bool Load(unsigned long context, unsigned long cardHandle, const char* serial, CSCard* card);
  // The same with an explicit plug-in file.
  bool LoadFile(const std::string& path, unsigned long context, unsigned long cardHandle,
                const char* serial, CSCard* card);
  // Releases and unloads; false when nothing was loaded.
  bool Unload();

  Version BoundVersion() const { return m_version; }
  bool IsLoaded() const { return m_module != nullptr; }

  // Asks for the DS PIN (V1 object, else V2 view, else the GetDSPin
  // function) into buffer (size >= 2; the PIN is NUL-terminated, the rest
  // zero). 0xFFFFFFFF when no plug-in can answer.
  unsigned int AskDSPin(char* buffer, int size);
  // Asks for a 24-byte DS secure-messaging key (V2 view, else V1 object).
  unsigned int AskSMKey(int keyType, unsigned char* key24);
  // Asks a V3 or V4 plug-in for the DS values of a PIN change (kind 4) or
  // reset (kind 5): 0 with both 8-byte values filled; anything else (also
  // without such a plug-in) leaves them zero.
  int AskDSPinChange(int pinKind, unsigned char* oldValue8, unsigned char* newValue8);
  // Reports a message (a V4 object gets every type, the others only 8, 9
  // and 10); non-zero asks the token to try again. 0 without a plug-in.
  int Report(int type);

  hlck2PluginInterfaceV2_callback_impl* Callback() { return m_callback; }

 private:
  void AfterCall();

  hlck2PluginInterfaceV1* m_v1;
  hlck2PluginInterfaceV2* m_v2;
  hlck2PluginInterfaceV3* m_v3;
  hlck2PluginInterfaceV4* m_v4;
  GetDSPin_t m_getDSPin;
  _MACH_MODULE* m_module;
  hlck2PluginInterfaceV2_callback_impl* m_callback;
  CSCard* m_card;
  Version m_version;
};
