// Content digests of a SignedData layer.
#include "ContentDigests.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "MappedFile.h"
#include "OctetRuns.h"
#include "VerifyStop.h"

namespace verify {

namespace {

// The chunks of a content for one pass. A large chunk of a mapped file is
// read from the file into a block of our own, reused (no page of the
// mapping touched, no page fault, nothing to give back); a smaller one, or
// bytes in memory, is used in place, and mapped pages it touched go back
// to the page cache behind it.
class ChunkReader {
 public:
  // Pieces smaller than this are read in place: their pages are most
  // likely touched already (a BER content's segments, read by the parser).
  static constexpr size_t kReadThroughBytes = 64 * 1024;

  const uint8_t* chunk(const uint8_t* p, size_t n) {
    readThrough_ = false;
    if (n < kReadThroughBytes || n > ContentDigests::kChunkBytes) return p;
    if (!scratch_) scratch_.reset(new uint8_t[ContentDigests::kChunkBytes]);
    const uint8_t* bytes = MappedFile::readThrough(p, n, scratch_.get());
    readThrough_ = bytes != p;
    return bytes;
  }
  void done(const uint8_t* p, size_t n) {
    if (!readThrough_) MappedFile::release(p, n);
  }

 private:
  std::unique_ptr<uint8_t[]> scratch_;
  bool readThrough_ = false;
};

}  // namespace

ContentDigests::ContentDigests() = default;
ContentDigests::~ContentDigests() = default;

std::atomic<uint64_t> ContentDigests::bytesDigested_{0};

void ContentDigests::clear() {
  pairs_.clear();
  deferred_ = nullptr;
}

void ContentDigests::defer(std::function<bool(ContentDigests&)> compute) {
  clear();
  deferred_ = std::move(compute);
}

bool ContentDigests::settle() {
  if (!deferred_) return true;
  const std::function<bool(ContentDigests&)> compute = std::move(deferred_);
  deferred_ = nullptr;
  return compute(*this);
}

namespace {

using Source = std::function<bool(const OctetRuns::Visit&)>;
using Take = std::function<bool(const uint8_t*, size_t)>;

Source piecesSource(const std::vector<ContentDigests::Piece>& pieces) {
  return [&pieces](const OctetRuns::Visit& visit) {
    for (const ContentDigests::Piece& p : pieces)
      if (!OctetRuns(p.bytes, p.n).forEachRun(visit)) return false;
    return true;
  };
}

Source runsSource(const OctetRuns& runs) {
  return [&runs](const OctetRuns::Visit& visit) { return runs.forEachRun(visit); };
}

// The content to take in blocks of at most kChunkBytes: long runs where
// they lie, short ones (segments of a BER string) gathered first, so that
// a content in many small segments costs no more calls than one in a
// single run. False when the source or take failed, or when the thread's
// work is to stop (asked before each block).
bool inBlocks(const Source& source, const Take& checkedTake, std::atomic<uint64_t>* counted) {
  constexpr size_t kBlock = ContentDigests::kChunkBytes;
  const Take take = [&checkedTake, counted](const uint8_t* p, size_t n) {
    counted->fetch_add(n, std::memory_order_relaxed);
    return !stopAsked() && checkedTake(p, n);
  };
  std::vector<uint8_t> staged;
  size_t used = 0;
  ChunkReader reader;
  const bool walked = source([&](const uint8_t* p, size_t n) {
    if (used == 0 && n >= kBlock / 4) {
      const uint8_t* bytes = reader.chunk(p, n);
      const bool taken = take(bytes, n);
      reader.done(p, n);
      return taken;
    }
    while (n > 0) {
      const size_t k = std::min(n, kBlock - used);
      // The staging grows with what it holds (a short content stages a
      // few bytes, not a whole block).
      if (staged.size() < used + k) staged.resize(std::min(kBlock, std::max(2 * staged.size(), used + k)));
      std::memcpy(staged.data() + used, p, k);
      used += k;
      p += k;
      n -= k;
      if (used == kBlock) {
        if (!take(staged.data(), used)) return false;
        used = 0;
      }
    }
    return true;
  });
  return walked && (used == 0 || take(staged.data(), used));
}

}  // namespace

bool ContentDigests::tooManyAlgorithms(const std::vector<std::string>& algorithms) {
  std::vector<std::string> distinct;
  for (const std::string& a : algorithms) {
    if (std::find(distinct.begin(), distinct.end(), a) != distinct.end()) continue;
    if (distinct.size() == kMaxAlgorithms) return true;
    distinct.push_back(a);
  }
  return false;
}

bool ContentDigests::compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
                             const uint8_t* content, size_t n) {
  static const uint8_t kEmpty[1] = {0};
  return compute(device, algorithms, {Piece{content ? content : kEmpty, content ? n : 0}});
}

bool ContentDigests::compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
                             const std::vector<Piece>& pieces) {
  return computeFrom(device, algorithms, piecesSource(pieces));
}

bool ContentDigests::compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
                             const OctetRuns& content) {
  static const uint8_t kEmpty[1] = {0};
  if (!content.present()) return compute(device, algorithms, kEmpty, 0);
  return computeFrom(device, algorithms, runsSource(content));
}

bool ContentDigests::computeFrom(CryptoDevice* device, const std::vector<std::string>& algorithms,
                                 const Source& source) {
  clear();
  if (!device || tooManyAlgorithms(algorithms)) return false;
  std::vector<std::string> distinct;
  for (const std::string& a : algorithms)
    if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  if (std::find(distinct.begin(), distinct.end(), kSha256) == distinct.end())
    distinct.push_back(kSha256);
  std::vector<size_t> waiting;
  for (const std::string& a : distinct) {
    if (device->setDigestAlgorithm(a.c_str()) == 0) waiting.push_back(pairs_.size());
    pairs_.push_back(Pair{a, nullptr});
  }
  // Each pass runs one digest on the device's session and as many beside
  // it as the token opens sessions for; each pass takes one at least.
  while (!waiting.empty()) {
    bool read = true;
    waiting = onePass(device, waiting, source, &read);
    if (!read) {
      clear();
      return false;
    }
  }
  return true;
}

std::vector<size_t> ContentDigests::onePass(CryptoDevice* device, const std::vector<size_t>& waiting,
                                            const Source& source, bool* read) {
  Pair& own = pairs_[waiting.front()];
  bool ownRunning = device->setDigestAlgorithm(own.algorithm.c_str()) == 0 &&
                    device->digestInit() == CKR_OK;
  std::vector<std::pair<Pair*, std::unique_ptr<CryptoDevice::DigestStream>>> beside;
  std::vector<size_t> later;
  for (size_t k = 1; k < waiting.size(); ++k) {
    auto stream = later.empty() ? device->startDigestStream(pairs_[waiting[k]].algorithm.c_str()) : nullptr;
    if (stream)
      beside.emplace_back(&pairs_[waiting[k]], std::move(stream));
    else
      later.push_back(waiting[k]);
  }
  *read = inBlocks(source, [&](const uint8_t* p, size_t n) {
    if (ownRunning && device->digestUpdate(p, n) != CKR_OK) {
      ownRunning = false;
      std::unique_ptr<DigestInfo> drop(device->digestFinal());
    }
    for (auto& b : beside) b.second->update(p, n);
    return true;
  }, &bytesDigested_);
  if (ownRunning) own.digest.reset(device->digestFinal());
  for (auto& b : beside) b.first->digest.reset(b.second->finish());
  return later;
}

DigestInfo* ContentDigests::digestPieces(CryptoDevice* device, const std::vector<Piece>& pieces) {
  if (pieces.size() == 1 && pieces[0].n <= kChunkBytes) return device->digest(pieces[0].bytes, pieces[0].n);
  return digestFrom(device, piecesSource(pieces));
}

DigestInfo* ContentDigests::digestRuns(CryptoDevice* device, const OctetRuns& content) {
  if (const uint8_t* one = content.contiguous(); one && content.size() <= kChunkBytes)
    return device->digest(one, content.size());
  return digestFrom(device, runsSource(content));
}

DigestInfo* ContentDigests::digestFrom(CryptoDevice* device, const Source& source) {
  if (device->digestInit() != CKR_OK) return nullptr;
  const bool read = inBlocks(source, [device](const uint8_t* p, size_t n) {
    return device->digestUpdate(p, n) == CKR_OK;
  }, &bytesDigested_);
  std::unique_ptr<DigestInfo> digest(device->digestFinal());
  return read ? digest.release() : nullptr;
}

int ContentDigests::find(const std::string& algorithm) {
  settle();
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
