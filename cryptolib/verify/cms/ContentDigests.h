// The digests of a signed content, one per distinct digest algorithm a
// SignedData declares, and always SHA-256, computed through the verifier's
// crypto device.
//
// Bounded: at most kMaxAlgorithms distinct algorithms; a SignedData
// declaring more is refused (the caller fails the layer). An algorithm the
// device does not offer keeps its pair without a digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CryptoDevice;
class DigestInfo;
class OctetRuns;

namespace verify {

class ContentDigests {
 public:
  static constexpr size_t kMaxAlgorithms = 8;
  static constexpr size_t kChunkBytes = 256 * 1024;
  static constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
  // Results of find.
  static constexpr int kNoPair = -2;
  static constexpr int kNoDigest = -1;

  ContentDigests();
  ~ContentDigests();

  // Pieces of a content digested one after the other, in place.
  struct Piece {
    const uint8_t* bytes;
    size_t n;
  };

  // Replaces the pairs: one per distinct OID of algorithms, in order, then
  // SHA-256 when none of them was. False (no pairs) when there are more
  // than kMaxAlgorithms distinct ones or the device is missing. The content
  // is read once, kChunkBytes at a time, for all the algorithms together:
  // one digest on the device's session and the others on sessions of
  // their own (CryptoDevice::startDigestStream); only algorithms the token
  // has no session left for wait for a further pass. Bytes of a mapped
  // file (MappedFile) go back to the page cache behind the digest. Before
  // each chunk the thread's work is asked whether to stop (VerifyStop.h):
  // stopped, the content is not read whole (false, no pairs).
  bool compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
               const uint8_t* content, size_t n);
  // More than kMaxAlgorithms distinct ones: compute refuses them.
  static bool tooManyAlgorithms(const std::vector<std::string>& algorithms);
  // The same over the pieces taken together (a PDF's two signed ranges).
  bool compute(CryptoDevice* device, const std::vector<std::string>& algorithms,
               const std::vector<Piece>& pieces);
  // The same over a content where the decoder found it: the segments of a
  // BER string are walked in place, short ones gathered into blocks of
  // kChunkBytes, never joined. False also when the walk fails.
  bool compute(CryptoDevice* device, const std::vector<std::string>& algorithms, const OctetRuns& content);
  // The digest of the pieces by the device's current digest algorithm,
  // kChunkBytes at a time (mapped pages given back behind it); null when
  // the device fails.
  static DigestInfo* digestPieces(CryptoDevice* device, const std::vector<Piece>& pieces);
  // The same over a content where the decoder found it (see compute).
  static DigestInfo* digestRuns(CryptoDevice* device, const OctetRuns& content);
  // Bytes of content this process has read for digests so far, every
  // pass counted (what a test asks of the work a file cost).
  static uint64_t bytesDigested() { return bytesDigested_.load(); }
  void clear();

  // A content digested only when a digest of it is first asked for (find),
  // not before: a PDF signature's ranges wait until a signer's signature
  // over its signed attributes verified, so that a signature nobody made
  // costs no digest of the file. compute fills the pairs (one of the
  // compute calls above) and runs once; it replaces the pairs, and clear
  // drops it.
  void defer(std::function<bool(ContentDigests&)> compute);
  bool pending() const { return static_cast<bool>(deferred_); }
  // Runs the deferred computation now: false when it failed (no pairs).
  // True when nothing was deferred.
  bool settle();

  // Index of the pair of this OID with a digest; kNoDigest when the pair
  // has none, kNoPair when there is no pair. A deferred content is
  // digested first.
  int find(const std::string& algorithm);
  // The digest of pair i (null when it has none or i is out of range).
  const DigestInfo* digestAt(int i) const;
  size_t size() const { return pairs_.size(); }
  const std::string& algorithmAt(size_t i) const { return pairs_.at(i).algorithm; }

 private:
  struct Pair {
    std::string algorithm;
    std::unique_ptr<DigestInfo> digest;
  };
  // Digests the pairs at those indexes over the content, those with a
  // session; gives the indexes left for another pass.
  using Source = std::function<bool(const std::function<bool(const uint8_t*, size_t)>&)>;
  bool computeFrom(CryptoDevice* device, const std::vector<std::string>& algorithms, const Source& source);
  static DigestInfo* digestFrom(CryptoDevice* device, const Source& source);
  // *read: false when the content could not be read whole.
  std::vector<size_t> onePass(CryptoDevice* device, const std::vector<size_t>& waiting, const Source& source,
                              bool* read);

  std::vector<Pair> pairs_;
  std::function<bool(ContentDigests&)> deferred_;
  static std::atomic<uint64_t> bytesDigested_;
};

}  // namespace verify
