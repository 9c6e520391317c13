// Unsigned attributes appended to arbitrary bytes: no crash, and what comes
// out is signed data with as many signers, the attribute last in the signer;
// the same with a digest algorithm added in the same pass.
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

  // Two insertions at once: the attribute and a digest algorithm at the end
  // of the digestAlgorithms set.
  static const std::string alg = vt::der::algorithm(vt::cms::kOidSha256);
  vt::cms::Insertion attribute, algorithm;
  if (!vt::cms::unsignedAttributeInsertion(in, before, 0, attr, attribute)) __builtin_trap();
  const vt::der::Element& set = before.fields[1];
  algorithm.chain = {before.contentInfo, before.explicitContent, before.signedData, set};
  algorithm.at = static_cast<size_t>(set.content.data() - in.data()) + set.content.size();
  algorithm.bytes = alg;
  vt::cms::Splice both;
  if (!vt::cms::insertAll(in, {attribute, algorithm}, both)) __builtin_trap();
  const std::string two = vt::cms::applySplice(in, both);
  vt::cms::SignedDataView v2;
  std::vector<vt::der::Element> s2, f2;
  if (!vt::cms::parseSignedData(two, v2) || !vt::cms::signerInfos(v2, s2) ||
      s2.size() != s0.size() || !vt::der::children(s2[0], f2) || f2.empty() ||
      f2.back().content.size() < attr.size() ||
      f2.back().content.substr(f2.back().content.size() - attr.size()) != attr ||
      v2.fields[1].content.size() != set.content.size() + alg.size() ||
      v2.fields[1].content.substr(set.content.size()) != alg ||
      v2.fields[2].whole != before.fields[2].whole)
    __builtin_trap();
  return 0;
}
