// The global operator new and delete over malloc and free, with hooks for a
// test program that looks at blocks as they are asked for or given back.
// Include in exactly one source file of the program (it defines the global
// operators); the hooks are set by the test. Every form is replaced, so a
// sanitizer's own operator new is never paired with free.
#pragma once

#include <cstdlib>
#include <new>

namespace orvo::testing::heap {

// Called with the size of each array asked for.
inline void (*onNewArray)(std::size_t) = nullptr;
// Called with each block (never null) before it goes back to free.
inline void (*onRelease)(void*) noexcept = nullptr;

inline void* take(std::size_t n) noexcept { return std::malloc(n ? n : 1); }

inline void* takeOrThrow(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}

// Out of line, so the compiler does not pair an inlined operator delete's
// free() with the operator new that made the pointer.
[[gnu::noinline]] inline void release(void* p) noexcept {
  if (p && onRelease) onRelease(p);
  std::free(p);
}

}  // namespace orvo::testing::heap

void* operator new(std::size_t n) { return orvo::testing::heap::takeOrThrow(n); }
void* operator new[](std::size_t n) {
  if (orvo::testing::heap::onNewArray) orvo::testing::heap::onNewArray(n);
  return orvo::testing::heap::takeOrThrow(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return orvo::testing::heap::take(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (orvo::testing::heap::onNewArray) orvo::testing::heap::onNewArray(n);
  return orvo::testing::heap::take(n);
}
void operator delete(void* p) noexcept { orvo::testing::heap::release(p); }
void operator delete[](void* p) noexcept { orvo::testing::heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { orvo::testing::heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { orvo::testing::heap::release(p); }
