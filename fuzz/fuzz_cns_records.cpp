// The parsers of CNS card files: DS main file, certificate header, key
// records, PKCS#1 type 2 blocks.
#include "CnsMainFile.h"
#include "CnsRecords.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CnsMainFile mf(data, size);
  for (int n = -1; n < 16; ++n) {
    (void)mf.GetObjectStatus(n);
    _CNS_PrivKeyStatus s = mf.GetSlotStatus(n);
    (void)mf.SetObjectStatus(n, s);
  }
  (void)mf.GetCNS_Status();
  (void)cns::CertificateLength(data, size, cns::kMaxCertificateFile);
  (void)cns::AuthKeyRecordPresent(data, size);
  std::vector<unsigned char> v;
  (void)cns::ModulusFromRecord(data, size, 128, v);
  (void)cns::ExponentFromRecord(data, size, v);
  unsigned char out[512];
  (void)cns::UnpadType2(data, size, out, size < sizeof out ? size : sizeof out);
  return 0;
}
