// Shared pieces of the verifier's fuzz targets: the verifier's crypto
// device over the built-in software token (slot 0, no PIN), made once per
// process as the facade makes it, and the abort of a broken property.
#pragma once

#include <cstdlib>

#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SoftToken.h"

namespace verifyfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline CryptoDevice* device() {
  static CryptoDevice* d = [] {
    installSoftToken();
    auto* module = new PKCS11Module();
    module->C_Initialize();
    auto* dev = new CryptoDevice(module);
    check(dev->openSession(0, nullptr, 0) == 255);
    return dev;
  }();
  return d;
}

}  // namespace verifyfuzz
