// Files mapped for one sequential pass, their pages given back behind it.
#include "MappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <csignal>
#include <mutex>

namespace {

// The live mappings, in a table of fixed size read without locks, so that
// release() touches no other memory and the SIGBUS handler can tell a
// fault on a file's pages (the file was cut short while mapped) from any
// other. A slot is taken by setting its start; length and flag are set
// before and read after it.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> changed{false};
  std::atomic<int> fd{-1};  // the mapped file, read through by readThrough()
};
constexpr size_t kSlots = 1024;
Slot gSlots[kSlots];

struct sigaction gPrevious {};
const size_t gPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

size_t pageSize() { return gPage; }

size_t roundUp(size_t n, size_t page) { return (n + page - 1) & ~(page - 1); }

// Pages of a mapping whose file was cut short: the rest of the mapping
// becomes zeroes, the mapping is marked, the read goes on. Any other
// fault goes to the handler that was there before, or kills as ever.
void onBus(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  const size_t page = gPage;
  for (Slot& slot : gSlots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || at < start) continue;
    const uintptr_t end = start + roundUp(slot.length.load(std::memory_order_acquire), page);
    if (at >= end) continue;
    const uintptr_t from = at & ~(page - 1);
    void* p = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) break;
    slot.changed.store(true, std::memory_order_release);
    return;
  }
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) {
      gPrevious.sa_sigaction(sig, info, context);
      return;
    }
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
    return;
  }
  // The fault comes back on return and meets the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void installBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPrevious);
  });
}

// The slot the mapping takes, or -1 when all are taken.
int takeSlot(void* p, size_t n, int fd) {
  for (size_t i = 0; i < kSlots; ++i) {
    bool taken = false;
    if (!gSlots[i].taken.compare_exchange_strong(taken, true, std::memory_order_acq_rel)) continue;
    gSlots[i].length.store(n, std::memory_order_relaxed);
    gSlots[i].fd.store(fd, std::memory_order_relaxed);
    gSlots[i].changed.store(false, std::memory_order_relaxed);
    gSlots[i].start.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void giveSlot(int i) {
  gSlots[i].start.store(0, std::memory_order_release);
  gSlots[i].fd.store(-1, std::memory_order_relaxed);
  gSlots[i].taken.store(false, std::memory_order_release);
}

const uint8_t kEmpty[1] = {0};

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
    giveSlot(slot_);
    ::munmap(map_, mapLength_);
  }
  if (fd_ >= 0) ::close(fd_);
  std::free(heap_);
  map_ = nullptr;
  mapLength_ = 0;
  slot_ = -1;
  fd_ = -1;
  heap_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::changedWhileRead() const {
  if (!map_) return false;
  if (gSlots[slot_].changed.load(std::memory_order_acquire)) return true;
  struct stat st {};
  // The change time too: no one can set it back, as one can the
  // modification time.
  return ::fstat(fd_, &st) != 0 || st.st_size != openedSize_ || st.st_mtim.tv_sec != openedMtime_.tv_sec ||
         st.st_mtim.tv_nsec != openedMtime_.tv_nsec || st.st_ctim.tv_sec != openedCtime_.tv_sec ||
         st.st_ctim.tv_nsec != openedCtime_.tv_nsec;
}

MappedFile::Status MappedFile::open(const char* path, uint64_t maxBytes) {
  close();
  if (!path) return Status::kCannotOpen;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::kCannotOpen;
  return take(fd, maxBytes);
}

MappedFile::Status MappedFile::openDescriptor(int fd, uint64_t maxBytes) {
  close();
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Status::kCannotOpen;
  return take(own, maxBytes);
}

MappedFile::Status MappedFile::take(int fd, uint64_t maxBytes) {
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
    installBusHandler();
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    const int slot = p == MAP_FAILED ? -1 : takeSlot(p, n, fd);
    if (p == MAP_FAILED) {
      status = errno == ENOMEM ? Status::kTooLarge : Status::kReadError;
    } else if (slot < 0) {
      // No room to watch the mapping for a file cut short: read instead.
      ::munmap(p, n);
      size_t got = 0;
      status = readAll(fd, std::min<uint64_t>(maxBytes, SIZE_MAX / 2), &heap_, &got);
      if (status == Status::kOk) {
        data_ = heap_ ? heap_ : kEmpty;
        size_ = got;
      }
    } else {
      ::madvise(p, n, MADV_SEQUENTIAL);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // for readThrough()
      map_ = p;
      mapLength_ = n;
      slot_ = slot;
      fd_ = fd;  // kept to tell whether the file changed while read
      fd = -1;
      openedSize_ = st.st_size;
      openedMtime_ = st.st_mtim;
      openedCtime_ = st.st_ctim;
      data_ = static_cast<const uint8_t*>(p);
      size_ = n;
    }
  }
  if (fd >= 0) ::close(fd);
  return status;
}

void MappedFile::release(const uint8_t* p, size_t n) {
  if (!p || n == 0) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p);
  for (const Slot& slot : gSlots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || from < start) continue;
    const uintptr_t end = start + roundUp(slot.length.load(std::memory_order_acquire), pageSize());
    if (from >= end) continue;
    // Whole pages: read again from the file should the reader come back.
    const uintptr_t a = from & ~(pageSize() - 1);
    const uintptr_t b = std::min<uintptr_t>(end, roundUp(from + n, pageSize()));
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
    return;
  }
}

const uint8_t* MappedFile::readThrough(const uint8_t* p, size_t n, uint8_t* scratch) {
  if (!p || n == 0 || !scratch) return p;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p);
  for (Slot& slot : gSlots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || from < start) continue;
    const size_t length = slot.length.load(std::memory_order_acquire);
    if (from - start >= length) continue;
    const int fd = slot.fd.load(std::memory_order_relaxed);
    if (fd < 0 || n > length - (from - start)) return p;
    const off_t offset = static_cast<off_t>(from - start);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, scratch + got, n - got, offset + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < n) {
      // Cut short (or unreadable) since mapped: zeroes, as the mapping
      // shows past a new end, and the file is told changed.
      std::memset(scratch + got, 0, n - got);
      slot.changed.store(true, std::memory_order_release);
    }
    return scratch;
  }
  return p;
}

MappedFile::Window::Window(const uint8_t* base, size_t n) : base_(base), n_(base ? n : 0) {
  // A short range costs a page or two in place; a longer one within a
  // mapping whose file can be read is read through.
  constexpr size_t kInPlaceBytes = 64 * 1024;
  if (n_ < kInPlaceBytes) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(base_);
  for (const Slot& slot : gSlots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || from < start) continue;
    const size_t length = slot.length.load(std::memory_order_acquire);
    if (from - start >= length) continue;
    inPlace_ = slot.fd.load(std::memory_order_relaxed) < 0 || n_ > length - (from - start);
    return;
  }
}

MappedFile::Window::~Window() = default;

const uint8_t* MappedFile::Window::at(size_t at, size_t want, size_t* have, bool brief) {
  if (at > n_) at = n_;
  const size_t left = n_ - at;
  if (inPlace_) {
    *have = left;
    return base_ + at;
  }
  const size_t need = want < left ? want : left;
  if (at >= from_ && at + need <= to_ && at < to_) {
    *have = to_ - at;
    return scratch_.get() + (at - from_);
  }
  if (left == 0) {
    *have = 0;
    return scratch_ ? scratch_.get() : base_ + at;
  }
  constexpr size_t kBriefBytes = 4096;
  size_t k = brief ? kBriefBytes : kBlockBytes;
  if (k < need) k = kBlockBytes;
  if (k > left) k = left;
  if (!scratch_) scratch_.reset(new uint8_t[kBlockBytes]);
  const uint8_t* bytes = readThrough(base_ + at, k, scratch_.get());
  if (bytes != scratch_.get()) {  // the mapping went away: in place from here
    inPlace_ = true;
    *have = left;
    return base_ + at;
  }
  from_ = at;
  to_ = at + k;
  *have = k;
  return bytes;
}
