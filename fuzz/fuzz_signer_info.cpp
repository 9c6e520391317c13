// Signer information from outside bytes. The first byte chooses the class
// (CMS SignerInfo or PKCS#7 PKCS7SignerInfo). What decodes writes bytes of
// its own size that decode again to the same encoding, and the signed
// attributes it keeps for digesting are an element of the input: a 0xA0
// tag followed by the bytes received.
#include <algorithm>
#include <memory>

#include "SignerInfo.h"
#include "record_round_trip.h"

namespace {

template <typename T, typename Kept>
void check(const uint8_t* data, size_t size, Kept kept) {
  fuzzsupport::recordRoundTrip<T>(data, size);
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  T value;
  if (!value.decode(&b)) return;
  uint32_t n = 0;
  std::unique_ptr<uint8_t[]> bytes(kept(value, &n));
  if (!bytes) return;
  if (n < 2 || bytes[0] != 0x31) __builtin_trap();
  // Somewhere in the input: A0 and the bytes after the first.
  const uint8_t* end = data + size;
  for (const uint8_t* at = data; at + n <= end; ++at) {
    at = std::find(at, end, static_cast<uint8_t>(0xA0));
    if (at + n > end) break;
    if (std::equal(bytes.get() + 1, bytes.get() + n, at + 1)) return;
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  if (data[0] % 2 == 0)
    check<SignerInfo>(
        value, n, [](const SignerInfo& s, uint32_t* len) { return s.getSignedAttrsEncoding(len); });
  else
    check<PKCS7SignerInfo>(value, n, [](const PKCS7SignerInfo& s, uint32_t* len) {
      return s.getAuthenticatedAttributesEncoding(len);
    });
  return 0;
}
