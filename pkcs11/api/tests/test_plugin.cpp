// Test plug-ins of every kind the module accepts or refuses, built from one
// source with PLG_KIND set to 1 (V1), 2 (V2), 3 (V3 steered by the
// environment, below), 4 (V4), 5 (GetDSPin only), 6 (V2 that refuses to
// bind, with a V1 factory too), 7 (V2 and V1 factories), 8 (nothing
// exported).
#include "Plugin.h"

#include <cstdlib>
#include <cstring>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

char g_serial[32];

unsigned int FillPin(char* buffer, int size, const char* pin) {
  if (static_cast<int>(std::strlen(pin)) >= size) return 5;  // refused
  std::strcpy(buffer, pin);
  return 0;
}

class V1 final : public hlck2PluginInterfaceV1 {
 public:
  int Init() override { return 1; }
  int Release() override { return 0; }  // keep the file loaded
  int Reserved() override { return 0; }
  int ReportMessage(int type) override { return type == 8 ? 1 : 0; }
  unsigned int GetDSPin(char* b, int s) override { return FillPin(b, s, "1111"); }
  unsigned int GetDSDes3SMKey(unsigned char* k) override {
    std::memset(k, 0x11, 24);
    return 0;
  }
};

class V2 : public virtual hlck2PluginInterfaceV2 {
 public:
  int Bind(hlck2PluginInterfaceV2_callback* cb) override {
    unsigned long ctx = 0, card = 0;
    cb->GetSCardHandle(&ctx, &card);
    cb->GetSCardSerialNumber(g_serial, sizeof g_serial);
    return PLG_KIND == 6 ? 1 : 0;
  }
  int Release() override { return 0; }
  int Reserved() override { return 0; }
  int ReportMessage(int type) override { return type == 9 ? 2 : 0; }
  unsigned int GetDSPin(char* b, int s) override { return FillPin(b, s, g_serial); }
  unsigned int GetDSDes3SMKey0(unsigned char* k) override {
    std::memset(k, 0x20, 24);
    return 0;
  }
  unsigned int GetDSDes3SMKey1(unsigned char*) override { return 0xFFFFFFFFu; }
};

class V4 final : public V2, public virtual hlck2PluginInterfaceV4 {
 public:
  int ReservedV3a() override { return 0; }
  int GetDSPinChange(int, unsigned char*, unsigned char*) override { return -1; }
  int ReportMessageV4(int type) override { return 400 + type; }
};

// V3 for the CNS token's tests. Environment: ORVO_TEST_PLG_DS_PIN (the DS
// PIN; unset: use the CNS PIN); ORVO_TEST_PLG_SM_ENC / ORVO_TEST_PLG_SM_MAC
// (48 hex digits; unset: the built-in key); ORVO_TEST_PLG_DS_KIND,
// ORVO_TEST_PLG_DS_OLD, ORVO_TEST_PLG_DS_NEW (the DS values given for a PIN
// change of that kind; any other kind, or unset, is refused). Every call is
// counted in ORVO_TEST_PLG_CALLS ("kind:" per DS PIN change).
class V3Env final : public virtual hlck2PluginInterfaceV3 {
 public:
  int Bind(hlck2PluginInterfaceV2_callback*) override { return 0; }
  int Release() override { return 0; }
  int Reserved() override { return 0; }
  int ReportMessage(int) override { return 0; }
  unsigned int GetDSPin(char* b, int s) override {
    const char* pin = std::getenv("ORVO_TEST_PLG_DS_PIN");
    return pin ? FillPin(b, s, pin) : 0xFFFFFFFFu;
  }
  unsigned int GetDSDes3SMKey0(unsigned char* k) override { return Key("ORVO_TEST_PLG_SM_ENC", k); }
  unsigned int GetDSDes3SMKey1(unsigned char* k) override { return Key("ORVO_TEST_PLG_SM_MAC", k); }
  int ReservedV3a() override { return 0; }
  int GetDSPinChange(int kind, unsigned char* oldValue, unsigned char* newValue) override {
    const char* calls = std::getenv("ORVO_TEST_PLG_CALLS");
    ::setenv("ORVO_TEST_PLG_CALLS",
             (std::string(calls ? calls : "") + std::to_string(kind) + ":").c_str(), 1);
    const char* want = std::getenv("ORVO_TEST_PLG_DS_KIND");
    const char* o = std::getenv("ORVO_TEST_PLG_DS_OLD");
    const char* n = std::getenv("ORVO_TEST_PLG_DS_NEW");
    if (!want || !o || !n || std::atoi(want) != kind || std::strlen(o) > 8 || std::strlen(n) > 8)
      return -1;
    std::memcpy(oldValue, o, std::strlen(o));
    std::memcpy(newValue, n, std::strlen(n));
    return 0;
  }

 private:
  static unsigned int Key(const char* name, unsigned char* k) {
    const char* hex = std::getenv(name);
    if (!hex) return 0xFFFFFFFFu;
    if (std::strlen(hex) != 48) return 7;  // refused
    for (int i = 0; i < 24; ++i)
      k[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return 0;
  }
};

}  // namespace

#if PLG_KIND == 3
EXPORT hlck2PluginInterfaceV3* hlck2GetPlgV3() {
  static V3Env o;
  return &o;
}
#endif
#if PLG_KIND == 1 || PLG_KIND == 6 || PLG_KIND == 7
EXPORT hlck2PluginInterfaceV1* hlck2GetPluginInterfaceV1() {
  static V1 o;
  return &o;
}
#endif
#if PLG_KIND == 2 || PLG_KIND == 6 || PLG_KIND == 7
EXPORT hlck2PluginInterfaceV2* hlck2GetPlgV2() {
  static V2 o;
  return &o;
}
#endif
#if PLG_KIND == 4
EXPORT hlck2PluginInterfaceV4* hlck2GetPlgV4() {
  static V4 o;
  return &o;
}
#endif
#if PLG_KIND == 5
EXPORT int GetDSPin(char* buffer, int size) {
  return static_cast<int>(FillPin(buffer, size, "5555"));
}
#endif
#if PLG_KIND == 8
EXPORT int plg_unrelated() { return 0; }
#endif
