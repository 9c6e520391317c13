// ESS signing-certificate attribute values from outside bytes: the first
// byte chooses SigningCertificate or SigningCertificateV2. What decodes
// writes bytes of its own size that decode again to the same encoding.
#include "EssAttributes.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  if (data[0] % 2 == 0)
    fuzzsupport::recordRoundTrip<SigningCertificate>(data + 1, size - 1);
  else
    fuzzsupport::recordRoundTrip<SigningCertificateV2>(data + 1, size - 1);
  return 0;
}
