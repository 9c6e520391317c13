// Extension values from outside bytes. The first byte chooses the record
// (Extensions, GeneralNames, AuthorityKeyIdentifier, BasicConstraints,
// AuthorityInfoAccessSyntax, AnotherName, ExtKeyUsageSyntax); what decodes
// writes bytes of its own size that decode again to the same encoding.
#include <cstring>
#include <memory>

#include "AttributeValues.h"
#include "Buffer.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "record_round_trip.h"

namespace {
template <typename T>
void roundTrip(const uint8_t* data, size_t size) {
  fuzzsupport::recordRoundTrip<T>(data, size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 7) {
    case 0: {
      roundTrip<Extensions>(value, n);
      Buffer b;
      b.attach(value, static_cast<uint32_t>(n));
      Extensions exts;
      if (exts.decode(&b))
        for (int32_t i = 0; i < exts.getCount(); ++i) delete[] exts.getRef(i)->getName();
      break;
    }
    case 1: roundTrip<GeneralNames>(value, n); break;
    case 2: roundTrip<AuthorityKeyIdentifier>(value, n); break;
    case 3: roundTrip<BasicConstraints>(value, n); break;
    case 4: roundTrip<AuthorityInfoAccessSyntax>(value, n); break;
    case 5: roundTrip<AnotherName>(value, n); break;
    default: roundTrip<ExtKeyUsageSyntax>(value, n); break;
  }
  return 0;
}
