// Time-stamp records from outside bytes. The first byte chooses the record
// (TSTInfo, AltTSTInfo, PKIStatusInfo, MessageImprint, TimeStampResp); what
// decodes writes bytes of its own size that decode again to the same
// encoding.
#include "TimeStamp.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: fuzzsupport::recordRoundTrip<TSTInfo>(value, n); break;
    case 1: fuzzsupport::recordRoundTrip<AltTSTInfo>(value, n); break;
    case 2: fuzzsupport::recordRoundTrip<PKIStatusInfo>(value, n); break;
    case 3: fuzzsupport::recordRoundTrip<MessageImprint>(value, n); break;
    default: fuzzsupport::recordRoundTrip<TimeStampResp>(value, n); break;
  }
  return 0;
}
