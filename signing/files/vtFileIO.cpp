#include "vtFileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "OwnedFile.h"
#include "vtLayer.h"

namespace vt::io {

namespace {

volatile sig_atomic_t g_interruption = 0;
int g_wake[2] = {-1, -1};  // the handler wakes the watcher through it

// How long the work gets to stop by itself after a signal before the
// watcher stops it where it is (it may wait on a card or a server).
constexpr int kGraceMillis = 300;

// What a stop where the work stands must undo: the live work folders and
// hidden temporary names. Never destroyed (the watcher may use it at exit).
struct Leftovers {
  std::mutex m;
  std::set<std::string> paths;
};
Leftovers& leftovers() {
  static auto* l = new Leftovers;
  return *l;
}
void track(const std::string& path) {
  std::lock_guard<std::mutex> lock(leftovers().m);
  leftovers().paths.insert(path);
}
void untrack(const std::string& path) {
  std::lock_guard<std::mutex> lock(leftovers().m);
  leftovers().paths.erase(path);
}
// Held from the last look at the signal until a file is in place: the
// watcher takes it before it removes anything, so no file is put in place
// after it decided to stop the work.
std::mutex& commitLock() {
  static auto* m = new std::mutex;
  return *m;
}

void noteInterruption(int sig) {
  g_interruption = sig;
  if (g_wake[1] >= 0) {
    const int e = errno;
    const char c = 0;
    (void)!::write(g_wake[1], &c, 1);
    errno = e;
  }
}

const char* g_program = "orvo-cli";
std::atomic<bool> g_committed{false};  // an Output was put in place

void watchInterruptions() {
  char c = 0;
  while (::read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  (void)::poll(nullptr, 0, kGraceMillis);
  // Still running: the work waits on something that does not answer.
  commitLock().lock();  // never given back: the process ends here
  {
    std::lock_guard<std::mutex> lock(leftovers().m);
    for (const std::string& path : leftovers().paths) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
  std::fprintf(stderr, "%s: interrupted (%s)%s\n", g_program,
               strsignal(static_cast<int>(g_interruption)),
               g_committed ? "" : "; nothing was written");
  std::fflush(stderr);
  exitForInterruption();
}

// True (errno EINTR) when the work is to stop.
bool stopping() {
  if (g_interruption == 0) return false;
  errno = EINTR;
  return true;
}

}  // namespace

void catchInterruptions(const char* program) {
  if (program) g_program = program;
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC) == 0) {
      (void)::fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
      std::thread(watchInterruptions).detach();
    } else {
      g_wake[0] = g_wake[1] = -1;
    }
  });
  struct sigaction sa {};
  sa.sa_handler = noteInterruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns to be told
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int interruption() { return g_interruption; }

void exitForInterruption() {
  const int sig = g_interruption ? static_cast<int>(g_interruption) : SIGTERM;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

bool readFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  struct stat st {};
  const int fd = foundation::openRegularFile(path.c_str(), O_RDONLY, 0, &st);
  if (fd < 0) return false;
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    errno = EFBIG;
    return false;
  }
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = readFull(fd, buf, sizeof buf);
    if (n < 0 || (n > 0 && static_cast<size_t>(n) > limit - out.size())) {
      const int e = n < 0 ? errno : EFBIG;  // EFBIG: it grew past the limit
      ::close(fd);
      out.clear();
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool isOpenFile(const std::string& path, int fd) {
  struct stat a {
  }, b{};
  return ::stat(path.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return a == b || (::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 &&
                    x.st_dev == y.st_dev && x.st_ino == y.st_ino);
}

bool unchangedSince(int fd, const struct stat& before) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

ssize_t readFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (stopping()) return -1;
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

bool MappedFile::map(int fd) {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  if (st.st_size == 0) return true;
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = static_cast<size_t>(st.st_size);
  return true;
}

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (stopping()) return false;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The hidden temporary name of a file put in place by a rename:
// ".<name>.orvo-<pid>-<12 hex>", the name cut to keep it a valid one. The
// process id tells a later run whether its writer is gone.
constexpr size_t kNameMax = 255;
constexpr const char* kHiddenMark = ".orvo-";

std::string randomName(const std::string& base) {
  unsigned char r[6] = {};
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string tail = kHiddenMark + std::to_string(::getpid()) + "-";
  for (unsigned char c : r) {
    tail.push_back(kHex[c >> 4]);
    tail.push_back(kHex[c & 15]);
  }
  const size_t room = kNameMax - 1 - tail.size();
  return "." + base.substr(0, std::min(base.size(), room)) + tail;
}

// The process id of a hidden temporary name, or 0 when `name` is not one.
long long hiddenOwner(const std::string& name) {
  if (name.size() < 2 + std::strlen(kHiddenMark) + 2 + 12 || name[0] != '.') return 0;
  const size_t hexAt = name.size() - 12;
  if (name[hexAt - 1] != '-') return 0;
  for (size_t i = hexAt; i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::isupper(static_cast<unsigned char>(name[i])))
      return 0;
  size_t i = hexAt - 1;
  long long pid = 0, scale = 1;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9' && scale < 10000000000LL) {
    pid += (name[i - 1] - '0') * scale;
    scale *= 10;
    --i;
  }
  const size_t mark = std::strlen(kHiddenMark);
  if (scale == 1 || i < 1 + mark || name.compare(i - mark, mark, kHiddenMark) != 0) return 0;
  return pid > 0 && pid < (1LL << 31) ? pid : 0;
}

// True when `pid` names no running process (of any user).
bool processGone(long long pid) {
  return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Names of older versions carry no process id: one of them is taken for
// left behind once it is this old.
constexpr time_t kOlderLeftoverAge = 24 * 60 * 60;

bool olderThanADay(const struct stat& st) {
  return st.st_mtime < ::time(nullptr) - kOlderLeftoverAge;
}

bool lowerHex(const std::string& s, size_t from, size_t count) {
  if (s.size() != from + count) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// The file an older version's hidden name ".<name>.<12 hex>" was made for,
// or empty when `name` is not of that shape.
std::string olderHiddenTarget(const std::string& name) {
  if (name.size() < 1 + 1 + 1 + 12 || name[0] != '.' || name[name.size() - 13] != '.' ||
      !lowerHex(name, name.size() - 12, 12))
    return {};
  return name.substr(1, name.size() - 14);
}

// Removes the hidden temporary names in the folder open as `dirFd` that
// this user's writers left when they were killed between naming the new
// file and putting it in place: regular files only (a link is never
// followed), of this user, whose process is gone. Hidden names of older
// versions (".<name>.<12 hex>", no process id) go when they are more than
// a day old and the file they were made for is beside them.
void removeStaleHiddenFiles(int dirFd) {
  const int e = errno;
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    errno = e;
    return;
  }
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    const long long pid = hiddenOwner(name);
    const std::string olderTarget = pid == 0 ? olderHiddenTarget(name) : std::string();
    if (pid == 0 && olderTarget.empty()) continue;
    struct stat st {}, target {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    if (pid != 0 ? !processGone(pid)
                 : !olderThanADay(st) || ::fstatat(fd, olderTarget.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    (void)::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(d);
  errno = e;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(1, '.');
  return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Output::Output(std::string path)
    : path_(std::move(path)), dir_(folderOf(path_)), base_(nameOf(path_)) {}

Output::~Output() { discard(); }

void Output::discard() {
  const int e = errno;  // a failure's reason outlives the clean-up
  written_ = flushed_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempName_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  if (!tempName_.empty()) untrack(dir_ + "/" + tempName_);
  tempName_.clear();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
  errno = e;
}

bool Output::open() {
  discard();
  if (base_.empty() || base_ == "." || base_ == "..") {
    errno = EISDIR;
    return false;
  }
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return false;
  removeStaleHiddenFiles(dirFd_);
  // An unnamed file is given its name through /proc; without it, or where the
  // file system has no unnamed files, a hidden temporary name stands in.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
  } else {
    errno = EOPNOTSUPP;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    int e = errno;
    discard();
    errno = e;
    return false;
  }
  // The hidden temporary name is removed unless committed. Until then only
  // the owner can open it: what is written may be more private than the
  // umask allows (commit gives the file its mode).
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    std::string name = randomName(base_);
    if (name.empty()) break;
    track(dir_ + "/" + name);  // before it exists: a stop now removes it
    fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      tempName_ = name;
    else
      untrack(dir_ + "/" + name);
    if (fd_ < 0 && errno != EEXIST)
      break;
  }
  if (fd_ < 0) {
    int e = errno;
    discard();
    errno = e;
    return false;
  }
  return true;
}

bool Output::write(std::string_view data) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!writeAll(fd_, data)) return false;
  // Start the disk writes of what is written as it goes, so that the sync
  // before the file is put in place has little left to wait for.
  written_ += data.size();
  if (written_ - flushed_ >= kFlushBytes) {
    (void)::sync_file_range(fd_, static_cast<off_t>(flushed_),
                            static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return true;
}

bool Output::copyFrom(int fd, uint64_t offset, uint64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  constexpr uint64_t kChunk = 1u << 30;
  bool kernel = true;
  std::vector<char> buf;
  while (length > 0) {
    if (stopping()) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
    ssize_t n = -1;
    if (kernel) {
      auto from = static_cast<off64_t>(offset);
      n = ::copy_file_range(fd, &from, fd_, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        kernel = false;  // not between these two files: plain reads and writes
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
    } else {
      if (buf.empty()) buf.resize(kPieceBytes);
      const size_t piece = std::min(want, buf.size());
      n = ::pread(fd, buf.data(), piece, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && !writeAll(fd_, std::string_view(buf.data(), static_cast<size_t>(n))))
        return false;
    }
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file ended early
      return false;
    }
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool Output::commit(mode_t modeLimit) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (stopping()) return false;
  struct stat old {};
  const bool replacing = ::fstatat(dirFd_, base_.c_str(), &old, 0) == 0;
  if (replacing && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return false;
  }
  mode_t mode = replacing ? (old.st_mode & 07777) : (0666 & ~currentUmask());
  mode &= modeLimit;
  if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) return false;
  // A signal that came while the data reached the disk still stops the
  // work: nothing is put in place after it.
  std::lock_guard<std::mutex> placing(commitLock());
  if (stopping()) return false;

  if (tempName_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!replacing) {
      if (::linkat(AT_FDCWD, self.c_str(), dirFd_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // The new name lasts only once the folder is on the disk: a name
        // that may not last is taken back, and the failure told.
        if (::fsync(dirFd_) != 0) {
          const int e = errno;
          (void)::unlinkat(dirFd_, base_.c_str(), 0);
          errno = e;
          return false;
        }
        g_committed = true;
        discard();
        return true;
      }
      if (errno != EEXIST) return false;
    }
    // Link under a hidden name, then rename over the old file in one step.
    for (int attempt = 0; attempt < 16 && tempName_.empty(); ++attempt) {
      std::string name = randomName(base_);
      if (name.empty()) return false;
      track(dir_ + "/" + name);
      if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempName_ = name;
        continue;
      }
      const int e = errno;
      untrack(dir_ + "/" + name);
      errno = e;
      if (e != EEXIST) return false;
    }
    if (tempName_.empty()) return false;
  }
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str()) != 0) return false;
  g_committed = true;
  untrack(dir_ + "/" + tempName_);
  tempName_.clear();
  // The file is in place; the rename lasts once the folder is on the disk.
  if (::fsync(dirFd_) != 0) return false;
  discard();
  return true;
}

RewriteLock::~RewriteLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool RewriteLock::take(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (;;) {
    if (stopping()) return false;
    // O_NONBLOCK: a FIFO in the file's place does not hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      errno = e;
      return false;
    }
    // Another writer's lock is waited for, but not for ever: a holder
    // that keeps it past the bound (a run stuck on a service, a program
    // that prepared a stamp and went no further) leaves this run saying
    // the file is in use.
    const auto until = std::chrono::steady_clock::now() + kRewriteLockWait;
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
           !stopping()) {
      if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() >= until) {
        errno = ETXTBSY;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (r != 0) {
      const int e = stopping() ? EINTR : (errno == EINVAL || errno == EOPNOTSUPP ? ENOLCK : errno);
      ::close(fd);
      errno = e;
      return false;
    }
    if (isOpenFile(path, fd)) {
      fd_ = fd;
      return true;
    }
    ::close(fd);  // replaced while this run waited: the new file is locked
  }
}

bool RewriteLock::covers(const std::string& path) const { return fd_ >= 0 && isOpenFile(path, fd_); }

namespace {

// Whether no other user may put a folder of theirs in the place of one of
// ours in `dir`: a folder of ours or root's that group and others cannot
// write, or that has the sticky bit.
bool safeParent(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::string workFolderParent() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  if (safeParent(dir)) return dir;
  if (dir != "/tmp" && safeParent("/tmp")) {
    static bool told = false;
    if (!told) {
      told = true;
      diag("TMPDIR %s: other users may write it without the sticky bit: work folders go to /tmp",
           dir.c_str());
    }
    return "/tmp";
  }
  return {};
}

PrivateFolder::PrivateFolder(const char* prefix) {
  const std::string dir = workFolderParent();
  if (dir.empty()) {
    errno = EPERM;
    return;
  }
  static bool swept = false;
  if (!swept) {
    swept = true;
    removeStaleWorkFolders(dir);
  }
  std::string pattern = dir + "/" + prefix + "-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data())) {
    path_ = pattern;  // mode 0700
    track(path_);
    // Held while the folder lives: a process that cannot see this one's id
    // (another PID namespace sharing the folder) finds the folder taken.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_ >= 0) (void)::flock(lock_, LOCK_SH);
  }
}

namespace {

// A work folder's name as older versions gave it, without a process id:
// "orvo-XXXXXX" or "orvo-<word>-XXXXXX" (mkdtemp's six letters and digits)
// for the words they used.
bool olderWorkFolderName(const std::string& name) {
  size_t at = 5;  // after "orvo-"
  for (const char* word : {"cades-", "pades-", "clean-", "app-", "m7m-"})
    if (name.compare(5, std::strlen(word), word) == 0) at = 5 + std::strlen(word);
  if (name.size() != at + 6) return false;
  for (size_t i = at; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

void removeStaleWorkFolders(const std::string& dir) {
  const int e = errno;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent* ent = ::readdir(d)) {
    // orvo-<word>-<pid>-XXXXXX
    const std::string name = ent->d_name;
    if (name.rfind("orvo-", 0) != 0) continue;
    if (olderWorkFolderName(name)) {
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == ::getuid() && olderThanADay(st)) {
        std::error_code ec;
        std::filesystem::remove_all(dir + "/" + name, ec);
      }
      continue;
    }
    const size_t word = name.find('-', 5);
    if (word == std::string::npos || word == 5) continue;
    size_t i = word + 1;
    long long pid = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (1LL << 31))
      pid = pid * 10 + (name[i++] - '0');
    if (i == word + 1 || i >= name.size() || name[i] != '-' || name.size() - i - 1 != 6) continue;
    bool letters = true;  // the word: small letters and digits ("m7m")
    for (size_t k = 5; k < word; ++k)
      letters = letters && ((name[k] >= 'a' && name[k] <= 'z') || (name[k] >= '0' && name[k] <= '9'));
    if (!letters || pid <= 0 || pid >= (1LL << 31) || pid == ::getpid()) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    // Its id is gone from here, yet its owner may run where this process
    // cannot see it: the owner holds its folder's lock while it lives.
    const int held = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) continue;
    if (::flock(held, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir + "/" + name, ec);
    }
    ::close(held);
  }
  ::closedir(d);
  errno = e;
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  const int e = errno;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  untrack(path_);
  if (lock_ >= 0) ::close(lock_);
  errno = e;
}

bool copyInto(int fd, Output& out) {
  std::vector<char> piece(1 << 20);
  while (true) {
    const ssize_t n = readFull(fd, piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!out.write(std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
  }
}

bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces,
                         mode_t modeLimit) {
  Output out(path);
  if (!out.open()) return false;
  for (auto piece : pieces)
    if (!out.write(piece)) return false;
  return out.commit(modeLimit);
}

}  // namespace vt::io
