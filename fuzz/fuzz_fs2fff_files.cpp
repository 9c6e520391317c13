// The parsers of object file-system files read from a card: the 64-byte
// descriptor (allocation tables, label, PIN lengths), attribute files in
// both forms and public-key value records.
#include "Fs2fffFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned char desc[fs2fff::kDescriptorSize] = {};
  std::memcpy(desc, data, size < sizeof desc ? size : sizeof desc);
  long out[32];
  for (int table = 1; table <= 5; ++table) {
    for (std::size_t n = 1; n <= 32; n *= 2) (void)fs2fff::FindFree(desc, table, out, n);
    fs2fff::MarkTable(desc, table, out, 1, true);
  }
  unsigned char label[32];
  fs2fff::LabelOf(desc, label);
  (void)fs2fff::PinLimitsOf(desc[fs2fff::kPinLimitsOffset]);
  if (size >= fs2fff::kHeaderSize) (void)fs2fff::ParseHeader(data);
  std::vector<unsigned short> path;
  (void)fs2fff::ParseReferencePath(data, size, path);
  const unsigned char* value = nullptr;
  std::size_t valueLength = 0;
  (void)fs2fff::RecordValue(data, size, &value, &valueLength);
  if (size) (void)fs2fff::WholeRecordValue(data, size, data[0], &value, &valueLength);
  (void)fs2fff::IsFidValid(size >= 2 ? static_cast<long>(data[0] << 8 | data[1]) : 0);
  return 0;
}
