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
  static const uint8_t kEmpty[1] = {0};
  // Null content is digested as an empty message, whatever n says, through a pointer that is not
  // null.
  return compute(device, algorithms, {Piece{content ? content : kEmpty, content ? n : 0}});
}

bool ContentDigests::compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
                             const std::vector<Piece>& pieces) {
  // Earlier results go first, so a false return leaves no pairs behind.
  clear();
  if (!device) return false;
  std::vector<std::string> distinct;
  for (const std::string& a : algorithms) {
    if (std::find(distinct.begin(), distinct.end(), a) != distinct.end()) continue;
    if (distinct.size() == kMaxAlgorithms) return false;
    distinct.push_back(a);
  }
  // SHA-256 is added after the limit check, so there can be kMaxAlgorithms + 1 pairs. Repeated
  // names were dropped above and do not count towards the limit.
  if (std::find(distinct.begin(), distinct.end(), kSha256) == distinct.end())
    distinct.push_back(kSha256);
  for (const std::string& a : distinct) {
    Pair p;
    p.algorithm = a;
    // An algorithm the device refuses still gets a pair, with a null digest. That is how find
    // tells kNoDigest from kNoPair.
    if (device->setDigestAlgorithm(a.c_str()) == 0) p.digest.reset(digestPieces(device, pieces));
    pairs_.push_back(std::move(p));
  }
  return true;
}

// The algorithm must already be set on the device. The caller owns the result, which is null on
// failure.
DigestInfo* ContentDigests::digestPieces(CryptoDevice* device, const std::vector<Piece>& pieces) {
  if (pieces.size() == 1) return device->digest(pieces[0].bytes, pieces[0].n);
  if (device->digestInit() != CKR_OK) return nullptr;
  for (const Piece& p : pieces)
    if (p.n > 0 && device->digestUpdate(p.bytes, p.n) != CKR_OK) {
      // Finishing the failed digest ends the operation begun by digestInit; its result is
      // discarded.
      std::unique_ptr<DigestInfo> drop(device->digestFinal());
      return nullptr;
    }
  return device->digestFinal();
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
