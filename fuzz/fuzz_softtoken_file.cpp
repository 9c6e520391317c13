// The software token's disk file: record check, directory and a login with
// a fixed PIN (the SO check block and the wrapped token key deciphered).
// Whatever the parser accepts keeps every kept entry inside the file and at
// its own slot, and the record written back is the record read.
#include <cstdlib>
#include <cstring>

#include "TokenFile.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace softtoken;
  TokenImage image;
  if (parseTokenFile(data, size, &image) != CKR_OK) return 0;
  require(checkTokenRecord(data, size) == CKR_OK);
  require(image.directory.size() >= 1 && image.directory.size() <= kDirectoryEntries);
  for (size_t i = 1; i < image.directory.size(); ++i) {
    const DirectoryEntry& e = image.directory[i];
    if (!e.length) continue;
    require(e.offset == kTokenBlock * i && e.length <= kTokenBlock);
    require(e.offset + e.length <= size);
    volatile uint8_t last = image.objectRecord(i)[e.length - 1];
    (void)last;
  }
  storeRecord(&image);
  require(std::memcmp(image.bytes.data(), data, kRecordCheckEnd) == 0);
  const std::array<uint8_t, 8> salt = recordSalt(image.record.data());
  static const uint8_t kPin[] = "87654321";
  WipedBytes plain;
  if (pinDecrypt(kPin, 8, salt.data(), image.record.data() + kSoBlockAt, kSoBlockSize, &plain))
    require(plain.size() < kSoBlockSize);
  if (pinDecrypt(kPin, 5, salt.data(), image.record.data() + kWrappedKeyAt, kWrappedKeySize,
                 &plain))
    require(plain.size() < kWrappedKeySize);
  return 0;
}
