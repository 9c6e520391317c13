// m7m splitting over arbitrary bytes: a file that splits is rebuilt exactly
// from its parts (its names in the form it gave them), and any envelope
// packed, under a name outside US-ASCII too, splits back to itself and its
// name under a boundary that occurs in none of its parts.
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
    std::string s = vt::m7m::header(parts.name, parts.boundary, parts.form);
    s.append(parts.envelope);
    std::string t = vt::m7m::trailer(parts.stampName, parts.text, parts.boundary, parts.form);
    if (s + t != in) __builtin_trap();
  }
  const std::string boundary = vt::m7m::chooseBoundary("/tmp/a.p7m", "TOKEN", in);
  if (boundary.empty() || in.find("--" + boundary) != std::string_view::npos) __builtin_trap();
  for (const std::string name : {"/tmp/a.p7m", "contratto-\xC3\xA8 100%.pdf.p7m"}) {
    const std::string packed =
        vt::m7m::header(name, boundary) + std::string(in) + vt::m7m::trailer(name, "TOKEN", boundary);
    if (!vt::m7m::split(packed, parts) || parts.envelope != in || parts.text != "TOKEN" || parts.name != name ||
        parts.stampName != name || parts.boundary != boundary || parts.form != vt::m7m::NameForm::kMime)
      __builtin_trap();
  }
  return 0;
}
