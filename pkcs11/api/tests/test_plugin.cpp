// Test plug-ins of every kind the module accepts or refuses, built from one
// source with PLG_KIND set to 1 (V1), 2 (V2), 4 (V4), 5 (GetDSPin only),
// 6 (V2 that refuses to bind, with a V1 factory too), 7 (V2 and V1
// factories), 8 (nothing exported).
#include "Plugin.h"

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
  int ReservedV3b() override { return 0; }
  int ReportMessageV4(int type) override { return 400 + type; }
};

}  // namespace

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
