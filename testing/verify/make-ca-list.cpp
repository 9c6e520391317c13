// Writes a verifier CA list ("caCertsList") holding the given certificate
// files (DER or PEM), as the verifier's store saves it:
//   make-ca-list OUT CERT...
// With no CERT, an empty list. Exit 0, or 1 with the failing file named.
#include <cstdio>
#include <memory>

#include "Base64.h"
#include "CertificateStore.h"
#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SoftToken.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [CERT...]\n", argv[0]);
    return 2;
  }
  CertificateStore::initStoreTables();
  installSoftToken();
  PKCS11Module module;
  module.C_Initialize();
  CryptoDevice device(&module);
  if (device.openSession(0, nullptr, 0) != 255) {
    std::fprintf(stderr, "make-ca-list: the software token does not open\n");
    return 1;
  }
  Semaphore lock(0, 1);
  int rc = 0;
  {
    CertificateStore store(&device, &lock);
    store.clearAll();
    for (int i = 2; i < argc && rc == 0; ++i)
      if (store.addCaFile(argv[i]) != 255) {
        std::fprintf(stderr, "make-ca-list: %s: not a certificate\n", argv[i]);
        rc = 1;
      }
    if (rc == 0 && store.saveCaList(argv[1]) != 255) {
      std::fprintf(stderr, "make-ca-list: %s: cannot be written\n", argv[1]);
      rc = 1;
    }
  }
  device.closeSession();
  return rc;
}
