// OCTET STRING bytes read in place, in one run or in segments.
#include "OctetRuns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <cerrno>
#include <unistd.h>

#include "AtomicFile.h"
#include "Buffer.h"
#include "MappedFile.h"

// Only records what it is given. The segments are first read by a walk, which also holds its own
// sum against total.
OctetRuns OctetRuns::segmented(const uint8_t* contents, uint32_t extent, bool definite, uint32_t total) {
  OctetRuns r;
  r.bytes_ = contents;
  r.extent_ = extent;
  r.total_ = total;
  r.segmented_ = true;
  r.definite_ = definite;
  return r;
}

bool OctetRuns::forEachRun(const Visit& visit) const {
  if (!bytes_) return true;
  if (segmented_) {
    Buffer walk;
    walk.attach(bytes_, extentSegmented());
    uint32_t total = 0;
    // The definite form passes its length and 255, the indefinite form 0 for both. The sum is
    // compared after the walk, so visit may already have seen bytes when this returns false.
    return walk.walkSegments(definite_ ? extentSegmented() : 0, definite_ ? 255 : 0, &total,
                             [&visit](const uint8_t* p, uint32_t n) {
                               // Cuts a long segment to kRunBytes: 600 KiB is visited as 256, 256
                               // and 88 KiB. An empty segment causes no visit.
                               for (uint32_t at = 0; at < n;) {
                                 const uint32_t k = static_cast<uint32_t>(std::min<size_t>(kRunBytes, n - at));
                                 if (!visit(p + at, k)) return false;
                                 at += k;
                               }
                               return true;
                             }) &&
           total == total_;
  }
  // The pages given back reach a block behind the run just read: the
  // kernel may map again pages around a later fault (fault-around over a
  // large page-cache folio), and those must not stay behind either.
  constexpr size_t kLag = 4 * kRunBytes;
  // With at = 1.5 MiB and a full run, from is 0.5 MiB and 1.25 MiB is released: the run just read
  // and the 1 MiB before it.
  for (size_t at = 0; at < total_;) {
    const size_t k = std::min(kRunBytes, total_ - at);
    if (!visit(bytes_ + at, k)) return false;
    const size_t from = at > kLag ? at - kLag : 0;
    MappedFile::release(bytes_ + from, at + k - from);
    at += k;
  }
  return true;
}

size_t OctetRuns::copyHead(uint8_t* out, size_t n) const {
  size_t have = 0;
  // Returning false here only ends the walk once n bytes are held, so the walk's result is ignored
  // and the count tells how far it got.
  forEachRun([&](const uint8_t* p, size_t k) {
    const size_t take = std::min(k, n - have);
    std::memcpy(out + have, p, take);
    have += take;
    return have < n;
  });
  return have;
}

bool OctetRuns::join(std::vector<uint8_t>* out) const {
  out->clear();
  try {
    out->reserve(total_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (forEachRun([out](const uint8_t* p, size_t k) {
        out->insert(out->end(), p, p + k);
        return true;
      }) &&
      out->size() == total_)
    return true;
  out->clear();
  return false;
}

bool OctetRuns::equals(const uint8_t* other, size_t n) const {
  // Different lengths end the comparison before a byte is read. An absent view equals an n of 0.
  if (n != total_) return false;
  size_t at = 0;
  return forEachRun([&](const uint8_t* p, size_t k) {
    if (std::memcmp(p, other + at, k) != 0) return false;
    MappedFile::release(other + at, k);
    at += k;
    return true;
  });
}

uint8_t OctetRuns::saveFile(const char* path, unsigned mode) const {
  return foundation_detail::atomicWrite(path, mode, [this](int fd) {
    const auto writeAll = [fd](const uint8_t* p, size_t n) {
      while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // A signal may interrupt a write before it moves a byte, so the write is repeated. A
        // result of 0 counts as failure, or the loop could spin.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    // Short runs (segments of a few bytes) gathered into one write each
    // kSaveBlock bytes, long ones written from where they lie.
    constexpr size_t kSaveBlock = 64 * 1024;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kSaveBlock]);
    if (!block) return false;
    size_t held = 0;
    return forEachRun([&](const uint8_t* p, size_t n) {
             // With 60000 bytes held, a run of 10000 would pass 65536, so the block is written
             // first and the run then starts it anew.
             if (held + n > kSaveBlock) {
               if (!writeAll(block.get(), held)) return false;
               held = 0;
             }
             // Nothing is held here: any held byte plus a run this long passes kSaveBlock and was
             // written just above, which keeps the bytes in order.
             if (n >= kSaveBlock) return writeAll(p, n);
             std::memcpy(block.get() + held, p, n);
             held += n;
             return true;
           }) &&
           writeAll(block.get(), held);
  });
}
