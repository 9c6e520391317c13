// The streaming PKCS#7 reader (enveloped, signed, signed and enveloped) on
// arbitrary bytes, fed in pieces of the sizes the first byte picks: no
// crash, the same structure as in one piece, and never more content than
// there were bytes. A signed file read whole also goes through the decoder,
// which checks its signatures: what it gives on success is what the reader
// gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vtCrypto.h"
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

// The head, the content and the tail, or false.
bool readAll(vt::env::Source& src, uint64_t limit, vt::env::Head& head, std::string& content,
             vt::env::Tail& tail) {
  vt::env::Reader reader(src, limit);
  if (reader.head(head) != vt::env::Fault::kNone) return false;
  char buf[97];
  ssize_t n;
  while ((n = reader.content(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  tail = reader.tail();
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const size_t step = 1 + data[0] % 13;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  vt::env::MemorySource whole(in);
  vt::env::Head h1, h2;
  vt::env::Tail t1, t2;
  std::string c1, c2;
  const bool ok1 = readAll(whole, in.size(), h1, c1, t1);
  Trickle pieces(in, step);
  const bool ok2 = readAll(pieces, UINT64_MAX, h2, c2, t2);
  if (ok1 != ok2 || c1.size() > in.size() || c2.size() > in.size()) __builtin_trap();
  if (ok1 && (c1 != c2 || h1.kind != h2.kind || h1.recipients.size() != h2.recipients.size() ||
              h1.cipher != h2.cipher || h1.digestAlgorithms != h2.digestAlgorithms ||
              t1.signerInfos != t2.signerInfos || t1.certificates != t2.certificates))
    __builtin_trap();
  if (ok1 && h1.kind == vt::env::Kind::kSigned && !h1.detached) {
    vt::env::MemorySource again(in);
    auto stream = vtDataDecodeSC(again, in.size(), nullptr, nullptr, "", "fuzz");
    std::string plain;
    char buf[211];
    ssize_t n = -1;
    while (stream && (n = stream->read(buf, sizeof buf)) > 0)
      plain.append(buf, static_cast<size_t>(n));
    if (n == 0 && plain != c1) __builtin_trap();
  }
  return 0;
}
