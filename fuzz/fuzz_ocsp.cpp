// OCSP records from outside bytes. The first byte chooses the record
// (OCSPRequest, OCSPResponse, BasicOCSPResponse, CrlID, SingleResponse);
// what decodes writes bytes of its own size that decode again to the same
// encoding.
#include "OcspRequest.h"
#include "OcspResponse.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: fuzzsupport::recordRoundTrip<OCSPRequest>(value, n); break;
    case 1: fuzzsupport::recordRoundTrip<OCSPResponse>(value, n); break;
    case 2: fuzzsupport::recordRoundTrip<BasicOCSPResponse>(value, n); break;
    case 3: fuzzsupport::recordRoundTrip<CrlID>(value, n); break;
    default: fuzzsupport::recordRoundTrip<SingleResponse>(value, n); break;
  }
  return 0;
}
