// The software token's object records: the decoders by class. Input: class
// byte, subtype byte, then the record. Whatever decodes re-encodes to
// exactly its bytes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ObjectRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace softtoken;
  if (size < 2) return 0;
  static const CK_ULONG kSubtypes[] = {0, 0x80000000, 0xFFFFFFFF, 16, 19, 20, 21, 18, 17};
  const CK_OBJECT_CLASS cls = data[0] % 6;
  const CK_ULONG subtype = kSubtypes[data[1] % 9];
  std::unique_ptr<PKCS11Object> object;
  if (decodeRecord(cls, subtype, data + 2, size - 2, &object) != CKR_OK) return 0;
  WipedBytes again;
  if (!object || !encodeRecord(*object, &again) || again.size() != size - 2 ||
      std::memcmp(again.data(), data + 2, size - 2) != 0)
    std::abort();
  return 0;
}
