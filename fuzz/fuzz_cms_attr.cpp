// Unsigned attributes appended to arbitrary bytes: no crash, and what comes
// out is signed data with as many signers, the attribute last in the signer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vtCmsAttr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string attr = vt::cms::attribute(vt::cms::kOidTimeStampToken, "\x30\x00");
  vt::cms::Splice splice;
  if (!vt::cms::appendUnsignedAttribute(in, 0, attr, splice)) return 0;
  const std::string out = vt::cms::applySplice(in, splice);
  vt::cms::SignedDataView before, after;
  std::vector<vt::der::Element> s0, s1, f1;
  if (!vt::cms::parseSignedData(in, before) || !vt::cms::parseSignedData(out, after) ||
      !vt::cms::signerInfos(before, s0) || !vt::cms::signerInfos(after, s1) ||
      s0.size() != s1.size() || !vt::der::children(s1[0], f1) || f1.empty() ||
      f1.back().tag != 0xA1 || f1.back().content.size() < attr.size() ||
      f1.back().content.substr(f1.back().content.size() - attr.size()) != attr)
    __builtin_trap();
  return 0;
}
