// The streaming envelope reader on arbitrary bytes, fed in pieces of the
// sizes the first byte picks: no crash, the same envelope as in one piece, and
// never more content than there were bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vtEnvelope.h"

namespace {

// A source that hands out at most `step` bytes a call.
class Trickle : public vt::env::Source {
 public:
  Trickle(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  ssize_t read(char* buf, size_t size) override {
    const size_t n = std::min({size, step_, bytes_.size()});
    std::copy(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n), buf);
    bytes_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view bytes_;
  size_t step_;
};

// The head and the content, or false.
bool readAll(vt::env::Source& src, uint64_t limit, vt::env::Head& head, std::string& content) {
  vt::env::Reader reader(src, limit);
  if (reader.head(head) != vt::env::Fault::kNone) return false;
  char buf[97];
  ssize_t n;
  while ((n = reader.content(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const size_t step = 1 + data[0] % 13;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  vt::env::MemorySource whole(in);
  vt::env::Head h1, h2;
  std::string c1, c2;
  const bool ok1 = readAll(whole, in.size(), h1, c1);
  Trickle pieces(in, step);
  const bool ok2 = readAll(pieces, UINT64_MAX, h2, c2);
  if (ok1 != ok2 || c1.size() > in.size() || c2.size() > in.size()) __builtin_trap();
  if (ok1 && (c1 != c2 || h1.recipients.size() != h2.recipients.size() || h1.cipher != h2.cipher))
    __builtin_trap();
  return 0;
}
