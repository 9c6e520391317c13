// A tiny shared module that reads the configuration file beside itself.
#include "CKProfile.h"
#include "ModulePath.h"

#include <cstring>

extern "C" __attribute__((visibility("default"))) int probe_module_path(char* out,
                                                                        std::size_t size) {
  return static_cast<int>(GetCurrentModuleName(out, size));
}

// 1 and the value, 0 for an absent key, -1 for an invalid profile.
extern "C" __attribute__((visibility("default"))) int probe_setting(const char* key, char* out,
                                                                    std::size_t size) {
  CCKProfile profile;
  if (!profile.ReadProfile()) return -1;
  char* v = profile.GetSetting(key);
  if (!v) return 0;
  std::strncpy(out, v, size - 1);
  out[size - 1] = 0;
  CCKProfile::FreeSetting(v);
  return 1;
}
