// Certificate policies and qualified-certificate statements from outside
// bytes. The first byte chooses the record (CertificatePolicies,
// UserNotice, QCStatements); what decodes writes bytes of its own size that
// decode again to the same encoding.
#include "Policies.h"
#include "QcStatements.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: fuzzsupport::recordRoundTrip<CertificatePolicies>(value, n); break;
    case 1: fuzzsupport::recordRoundTrip<UserNotice>(value, n); break;
    default: fuzzsupport::recordRoundTrip<QCStatements>(value, n); break;
  }
  return 0;
}
