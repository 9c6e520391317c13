// Content digests of a SignedData layer.
#include "ContentDigests.h"

#include <algorithm>

#include "CryptoDevice.h"
#include "DigestInfo.h"

namespace verify {

ContentDigests::ContentDigests() = default;
ContentDigests::~ContentDigests() = default;

void ContentDigests::clear() { pairs_.clear(); }

bool ContentDigests::compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
                             const uint8_t* content, size_t n) {
  clear();
  if (!device) return false;
  std::vector<std::string> distinct;
  for (const std::string& a : algorithms) {
    if (std::find(distinct.begin(), distinct.end(), a) != distinct.end()) continue;
    if (distinct.size() == kMaxAlgorithms) return false;
    distinct.push_back(a);
  }
  if (std::find(distinct.begin(), distinct.end(), kSha256) == distinct.end())
    distinct.push_back(kSha256);
  static const uint8_t kEmpty[1] = {0};
  for (const std::string& a : distinct) {
    Pair p;
    p.algorithm = a;
    if (device->setDigestAlgorithm(a.c_str()) == 0)
      p.digest.reset(device->digest(content ? content : kEmpty, content ? n : 0));
    pairs_.push_back(std::move(p));
  }
  return true;
}

int ContentDigests::find(const std::string& algorithm) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].algorithm != algorithm) continue;
    return pairs_[i].digest ? static_cast<int>(i) : kNoDigest;
  }
  return kNoPair;
}

const DigestInfo* ContentDigests::digestAt(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= pairs_.size()) return nullptr;
  return pairs_[i].digest.get();
}

}  // namespace verify
