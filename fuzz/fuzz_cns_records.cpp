// The parsers of CNS card files: DS main file, certificate header, key
// records, PKCS#1 type 2 blocks, the FS_1111 directory and text records.
#include "CnsMainFile.h"
#include "CnsRecords.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The same bytes are handed to each parser in turn, with results discarded, so what is exercised
// is bounds handling. The vector v is reused throughout.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CnsMainFile mf(data, size);
  // Starting at -1 covers a negative index; each slot status read is written back.
  for (int n = -1; n < 16; ++n) {
    (void)mf.GetObjectStatus(n);
    _CNS_PrivKeyStatus s = mf.GetSlotStatus(n);
    (void)mf.SetObjectStatus(n, s);
  }
  (void)mf.GetCNS_Status();
  (void)cns::CertificateLength(data, size, cns::kMaxCertificateFile);
  (void)cns::DeclaredCertificateLength(data, size);
  (void)cns::AuthKeyRecordPresent(data, size);
  std::vector<unsigned char> v;
  (void)cns::ModulusFromRecord(data, size, 128, v);
  (void)cns::ExponentFromRecord(data, size, v);
  unsigned short fid = 0;
  for (std::size_t at : {2u, 6u, 9u, 12u, 15u}) (void)cns::Fs1111Fid(data, size, at, fid);
  (void)cns::Fs1111Id(data, size, v);
  std::size_t total = 0;
  const std::size_t half = size / 2;
  // The second half continues the first, sharing total and v: 9 bytes split into 4 and 5.
  if (cns::Fs1111TextFirst(data, half, total, v))
    (void)cns::Fs1111TextRest(data + half, size - half, total, v);
  unsigned char out[512];
  (void)cns::UnpadType2(data, size, out, size < sizeof out ? size : sizeof out);
  return 0;
}
