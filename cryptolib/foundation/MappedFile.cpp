// Files mapped for one sequential pass, their pages given back behind it.
#include "MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The live mappings, so that release() touches no other memory.
struct Mappings {
  std::mutex lock;
  std::vector<std::pair<uintptr_t, size_t>> spans;  // start, mapped length
};

Mappings& mappings() {
  static Mappings* m = new Mappings;  // outlives every static MappedFile
  return *m;
}

const uint8_t kEmpty[1] = {0};

size_t pageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Reads a descriptor of unknown size whole, in large blocks, up to max.
MappedFile::Status readAll(int fd, uint64_t max, uint8_t** out, size_t* n) {
  size_t cap = 0, have = 0;
  uint8_t* bytes = nullptr;
  for (;;) {
    if (have == cap) {
      if (cap >= max) {
        // Full: one more byte tells whether the input goes on.
        uint8_t probe;
        ssize_t r = ::read(fd, &probe, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) break;
        std::free(bytes);
        return r < 0 ? MappedFile::Status::kReadError : MappedFile::Status::kTooLarge;
      }
      size_t grown = std::min<uint64_t>(max, cap ? cap * 2 : MappedFile::kBlockBytes);
      auto* more = static_cast<uint8_t*>(std::realloc(bytes, grown ? grown : 1));
      if (!more) {
        std::free(bytes);
        return MappedFile::Status::kTooLarge;
      }
      bytes = more;
      cap = grown;
    }
    ssize_t r = ::read(fd, bytes + have, std::min(cap - have, MappedFile::kBlockBytes));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::free(bytes);
      return MappedFile::Status::kReadError;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  *out = bytes;
  *n = have;
  return MappedFile::Status::kOk;
}

}  // namespace

MappedFile::~MappedFile() { close(); }

void MappedFile::close() {
  if (map_) {
    Mappings& m = mappings();
    {
      std::lock_guard<std::mutex> g(m.lock);
      auto it = std::find(m.spans.begin(), m.spans.end(),
                          std::make_pair(reinterpret_cast<uintptr_t>(map_), mapLength_));
      if (it != m.spans.end()) m.spans.erase(it);
    }
    ::munmap(map_, mapLength_);
  }
  std::free(heap_);
  map_ = nullptr;
  mapLength_ = 0;
  heap_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

MappedFile::Status MappedFile::open(const char* path, uint64_t maxBytes) {
  close();
  if (!path) return Status::kCannotOpen;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::kCannotOpen;
  struct stat st {};
  Status status = Status::kOk;
  if (::fstat(fd, &st) != 0) {
    status = Status::kReadError;
  } else if (!S_ISREG(st.st_mode)) {
    size_t n = 0;
    status = readAll(fd, std::min<uint64_t>(maxBytes, SIZE_MAX / 2), &heap_, &n);
    if (status == Status::kOk) {
      data_ = heap_ ? heap_ : kEmpty;
      size_ = n;
    }
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes ||
             static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) {
    status = Status::kTooLarge;
  } else if (st.st_size == 0) {
    data_ = kEmpty;
  } else {
    const size_t n = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      status = errno == ENOMEM ? Status::kTooLarge : Status::kReadError;
    } else {
      ::madvise(p, n, MADV_SEQUENTIAL);
      map_ = p;
      mapLength_ = n;
      data_ = static_cast<const uint8_t*>(p);
      size_ = n;
      Mappings& m = mappings();
      std::lock_guard<std::mutex> g(m.lock);
      m.spans.emplace_back(reinterpret_cast<uintptr_t>(p), n);
    }
  }
  ::close(fd);
  return status;
}

void MappedFile::release(const uint8_t* p, size_t n) {
  if (!p || n == 0) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p);
  Mappings& m = mappings();
  std::lock_guard<std::mutex> g(m.lock);
  for (const auto& [start, length] : m.spans) {
    const uintptr_t end = start + ((length + pageSize() - 1) & ~(pageSize() - 1));
    if (from < start || from >= end) continue;
    // Whole pages: read again from the file should the reader come back.
    const uintptr_t a = from & ~(pageSize() - 1);
    const uintptr_t b = std::min<uintptr_t>(end, (from + n + pageSize() - 1) & ~(pageSize() - 1));
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
    return;
  }
}
