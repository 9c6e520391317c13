// Certificate sets and their items from outside bytes. The first byte
// chooses the record: CertificateSet as a SET or under [0], one
// CertificateChoices, an RFC 3281 attribute certificate or a version 1 one,
// or the PKCS#7 ExtendedCertificatesAndCertificates. What decodes writes
// bytes of its own size that decode again to the same encoding.
#include <cstring>
#include <memory>

#include "AttributeCertificate.h"
#include "CertificateSet.h"
#include "record_round_trip.h"

namespace {

void taggedSet(const uint8_t* data, size_t size) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  CertificateSet value;
  if (!value.decodeTagged(0xA0, &b)) return;
  Buffer first;
  value.encodeTagged(0xA0, &first);
  if (value.getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Buffer in;
  in.setData(first.getData(), first.getLength());
  CertificateSet again;
  if (!again.decodeTagged(0xA0, &in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer second;
  again.encodeTagged(0xA0, &second);
  if (second.getLength() != first.getLength() ||
      std::memcmp(first.getData(), second.getData(), first.getLength()))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 6) {
    case 0: fuzzsupport::recordRoundTrip<CertificateSet>(value, n); break;
    case 1: taggedSet(value, n); break;
    case 2: fuzzsupport::recordRoundTrip<CertificateChoices>(value, n); break;
    case 3: fuzzsupport::recordRoundTrip<AttributeCertificate>(value, n); break;
    case 4: fuzzsupport::recordRoundTrip<AttributeCertificateV1>(value, n); break;
    default: fuzzsupport::recordRoundTrip<ExtendedCertificatesAndCertificates>(value, n); break;
  }
  return 0;
}
