// Heap counters of a benchmark: the global operator new and delete and
// OpenSSL's allocator, all over malloc, count the bytes asked for and the
// live bytes with their peak. Include in exactly one source file of a
// benchmark executable (it defines the global operators), and call
// heapcount::hookOpenssl() before OpenSSL allocates anything.
#pragma once

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <new>

namespace heapcount {

struct Counts {
  unsigned long long allocated = 0;  // bytes asked for
  long long live = 0;                // bytes held now (usable sizes)
  long long peak = 0;                // the most held at once
};
inline Counts counts;

inline void* took(void* p, std::size_t n) {
  if (p) {
    counts.allocated += n;
    counts.live += static_cast<long long>(malloc_usable_size(p));
    if (counts.live > counts.peak) counts.peak = counts.live;
  }
  return p;
}

// Out of line, so the compiler does not pair an inlined operator delete's
// free() with the operator new that made the pointer.
[[gnu::noinline]] inline void release(void* p) noexcept {
  if (p) counts.live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

// Starts a measurement: the bytes asked for from now, and the peak above
// what is held now.
inline void start() {
  counts.allocated = 0;
  counts.peak = counts.live;
}
inline long long peakAboveStart(long long heldAtStart) { return counts.peak - heldAtStart; }

inline void* opensslMalloc(size_t n, const char*, int) { return took(std::malloc(n), n); }
inline void* opensslRealloc(void* p, size_t n, const char*, int) {
  const long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = std::realloc(p, n);
  if (!q) return nullptr;
  counts.live -= before;
  return took(q, n);
}
inline void opensslFree(void* p, const char*, int) { release(p); }

inline void hookOpenssl() {
  if (!CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree)) std::abort();
}

}  // namespace heapcount

void* operator new(std::size_t n) {
  if (void* p = heapcount::took(std::malloc(n ? n : 1), n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return heapcount::took(std::malloc(n ? n : 1), n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { heapcount::release(p); }
void operator delete[](void* p) noexcept { heapcount::release(p); }
void operator delete(void* p, std::size_t) noexcept { heapcount::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heapcount::release(p); }
