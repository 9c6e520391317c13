// A small shared module that binds the plug-in beside itself, so tests can
// check where the plug-in is looked for.
#include "Plugin.h"

#include <cstring>

extern "C" __attribute__((visibility("default"))) int probe_bind(char* pin, int size) {
  CPluginBinding binding;
  if (!binding.Load(1, 2, "SERIAL0123", nullptr)) return -1;
  if (binding.AskDSPin(pin, size) != 0) pin[0] = 0;
  return binding.BoundVersion();
}
