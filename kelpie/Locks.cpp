#include "Locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "Log.h"

namespace kelpie {

namespace {
CCriticalSection& processSection() {
  static CCriticalSection* cs = new CCriticalSection;  // lives to the end of the process
  return *cs;
}

// The private lock folder under base: created 0700 (unless !create), or
// accepted when it is a real folder owned by us with no group or other
// access.
bool privateFolder(const std::string& base, std::string* out, bool create = true) {
  if (base.empty() || base[0] != '/') return false;
  std::string dir = base;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/kelpie-locks-" + std::to_string(geteuid());
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return false;
  *out = dir;
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the lock file name in the folder dirFd when it is ours and no
// one holds its lock (whoever takes it later makes it again).
void removeIfIdle(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {
  }, now{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(st, now))
    unlinkat(dirFd, name, 0);
  close(fd);
}

const char* const* lockBases() {
  static const char* bases[4];
  bases[0] = std::getenv("TMPDIR");
  bases[1] = std::getenv("TMP");
  bases[2] = "/tmp";
  bases[3] = nullptr;
  return bases;
}
}  // namespace

RAIICriticalSection::RAIICriticalSection() : cs_(processSection()) { cs_.Enter(); }

std::string NamedMutex::SafeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty() || out[0] == '.') out.insert(0, "_");
  // Keep within a file-name length: a long name keeps its start and a hash.
  if (out.size() > 200)
    out = out.substr(0, 100) + "_" + std::to_string(std::hash<std::string>{}(name)) + "_" +
          std::to_string(name.size());
  return out;
}

NamedMutex::NamedMutex(const std::string& name) {
  const std::string file = SafeName(name);
  const char* const* bases = lockBases();
  for (int i = 0; i < 3; ++i) {
    const char* base = bases[i];
    std::string dir;
    if (!base || !privateFolder(base, &dir)) continue;
    std::string p = dir + "/" + file;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      hid_EncTrace(1, "1: OPENING-1 lock file: %s (was: %s)", p.c_str(), name.c_str());
      continue;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd);
      continue;
    }
    hid_EncTrace(1, "1: OPENING-2 lock file: %s (was: %s)", p.c_str(), name.c_str());
    // Opened again only while held: a process with many mutexes keeps no
    // descriptor for the idle ones.
    close(fd);
    path_ = p;
    break;
  }
  if (path_.empty()) hid_EncTrace(1, "1: m_hSem: -1, errno:%d , '%s'", errno, name.c_str());
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) close(fd_);
  // The lock file goes with its mutex unless someone holds it.
  const std::size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return;
  const int dirFd =
      open(path_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  removeIfIdle(dirFd, path_.c_str() + slash + 1);
  close(dirFd);
}

void NamedMutex::RemoveIdleFiles() {
  const char* const* bases = lockBases();
  for (int i = 0; i < 3; ++i) {
    std::string dir;
    if (!bases[i] || !privateFolder(bases[i], &dir, false)) continue;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    for (const std::string& n : names) removeIfIdle(dirfd(d), n.c_str());
    closedir(d);
  }
}

bool NamedMutex::Wait() {
  if (path_.empty()) return false;
  while (fd_ < 0) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      hid_EncTrace(1, "3: lock file %s cannot be opened, errno:%d", path_.c_str(), errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd);
      return false;
    }
    hid_EncTrace(3, "3: flock(%d)...", fd);
    int r;
    do r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    hid_EncTrace(3, "3: flock(%d): DONE!", fd);
    if (r != 0) {
      close(fd);
      return false;
    }
    // A file removed while we waited for it (its last holder went) is a
    // lock no one else sees: the one at the path now is taken instead.
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && sameFile(st, now)) {
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  return true;
}

bool NamedMutex::Signal() {
  if (fd_ < 0) return false;
  hid_EncTrace(3, "3: un-flock(%d)...", fd_);
  const int r = flock(fd_, LOCK_UN);
  hid_EncTrace(3, "3: un-flock(%d):DONE!", fd_);
  close(fd_);
  fd_ = -1;
  return r == 0;
}

}  // namespace kelpie
