// One verification of a signed PDF through the PDF worker over the built-in
// software token (no certificate-status checker: only the file's reading,
// coverage and range digests are the worker's own work), to time the
// worker apart from orvo-cli verify, which bench/verify_pdf_bench.sh times
// beside pdfsig.
//   bench_pdf_verify FILE.pdf   prints the result document
#include <cstdio>

#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "PdfVerification.h"
#include "ResultDocument.h"
#include "SoftToken.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pdf_verify FILE.pdf\n");
    return 2;
  }
  installSoftToken();
  PKCS11Module module;
  module.C_Initialize();
  CryptoDevice device(&module);
  if (device.openSession(0, nullptr, 0) != 255) return 2;
  verify::VerificationEngine engine(&device, nullptr);
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  const uint8_t result = verify::verifyPdfFile(engine, argv[1], "");
  std::puts(doc.dump(false));
  return result == 255 ? 0 : 1;
}
