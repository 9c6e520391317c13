// The verifier's crypto device for the fuzz targets: the built-in software
// token, slot 0, a session without PIN, made once per process.
#pragma once

#include <cstdlib>

#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SoftToken.h"

namespace fuzzsupport {

inline CryptoDevice* verifierDevice() {
  static CryptoDevice* d = [] {
    installSoftToken();
    auto* module = new PKCS11Module();
    module->C_Initialize();
    auto* dev = new CryptoDevice(module);
    if (dev->openSession(0, nullptr, 0) != 255) std::abort();
    return dev;
  }();
  return d;
}

}  // namespace fuzzsupport
