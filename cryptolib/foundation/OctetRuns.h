// The bytes of one OCTET STRING where a decoder found them, never copied:
// one run (a primitive string), or the primitive segments of a
// constructed (BER) string, walked in place each time they are read.
//
// Borrowed: the storage must outlive the view and stay unchanged. A
// segmented view is made only by Buffer::readOctetStringRuns, which
// checked its segments; a walk that finds them changed stops and fails.
// Walking costs no memory however many segments there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class OctetRuns {
 public:
  // Longest run a walk hands over at once.
  static constexpr size_t kRunBytes = 256 * 1024;

  OctetRuns() = default;  // absent
  // One run; null bytes: absent.
  OctetRuns(const uint8_t* bytes, size_t n) : bytes_(bytes), extent_(bytes ? n : 0), total_(bytes ? n : 0) {}
  // The contents of a constructed string (after its header, through its
  // end-of-contents octets when indefinite) and the sum of its segments.
  static OctetRuns segmented(const uint8_t* contents, uint32_t extent, bool definite, uint32_t total);

  bool present() const { return bytes_ != nullptr; }
  bool isSegmented() const { return segmented_; }
  size_t size() const { return total_; }
  // The one run; null when segmented or absent.
  const uint8_t* contiguous() const { return segmented_ ? nullptr : bytes_; }

  using Visit = std::function<bool(const uint8_t* bytes, size_t n)>;
  // visit on the bytes in order, in runs of at most kRunBytes (none
  // empty); false when visit said false or the segments no longer parse.
  // The pages of a mapped file (MappedFile) go back behind the walk.
  bool forEachRun(const Visit& visit) const;
  // The first min(n, size()) bytes copied to out; the count copied.
  size_t copyHead(uint8_t* out, size_t n) const;
  // All the bytes in one new block, for a reader that needs them together;
  // false when the walk failed or memory ran out (out left empty).
  bool join(std::vector<uint8_t>* out) const;
  // The bytes are exactly other's n bytes (mapped pages of both given back
  // behind the comparison).
  bool equals(const uint8_t* other, size_t n) const;
  // Writes the bytes to path as Buffer::saveFile does (whole or not at
  // all, the old file kept on failure): 255, or 0.
  uint8_t saveFile(const char* path, unsigned mode = 0644) const;

 private:
  const uint8_t* bytes_ = nullptr;
  uint32_t extentSegmented() const { return static_cast<uint32_t>(extent_); }
  size_t extent_ = 0;
  size_t total_ = 0;
  bool segmented_ = false;
  bool definite_ = true;
};
