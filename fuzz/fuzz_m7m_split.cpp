// m7m splitting over arbitrary bytes: a file that splits is rebuilt exactly
// from its parts, and any envelope packed splits back to itself under a
// boundary that occurs in none of its parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vtM7m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  vt::m7m::Parts parts;
  if (vt::m7m::split(in, parts)) {
    std::string s = vt::m7m::header(parts.name, parts.boundary);
    s.append(parts.envelope);
    std::string t = vt::m7m::trailer(parts.stampName, parts.text, parts.boundary);
    if (s + t != in) __builtin_trap();
  }
  const std::string boundary = vt::m7m::chooseBoundary("/tmp/a.p7m", "TOKEN", in);
  if (boundary.empty() || in.find("--" + boundary) != std::string_view::npos) __builtin_trap();
  const std::string packed = vt::m7m::header("/tmp/a.p7m", boundary) + std::string(in) +
                             vt::m7m::trailer("/tmp/a.p7m", "TOKEN", boundary);
  if (!vt::m7m::split(packed, parts) || parts.envelope != in || parts.text != "TOKEN" ||
      parts.name != "/tmp/a.p7m" || parts.boundary != boundary)
    __builtin_trap();
  return 0;
}
