#include "Locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "Log.h"

namespace kelpie {

namespace {
CCriticalSection& processSection() {
  static CCriticalSection* cs = new CCriticalSection;  // lives to the end of the process
  return *cs;
}

// The private lock folder under base: created 0700, or accepted when it is a
// real folder owned by us with no group or other access.
bool privateFolder(const std::string& base, std::string* out) {
  if (base.empty() || base[0] != '/') return false;
  std::string dir = base;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/kelpie-locks-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return false;
  *out = dir;
  return true;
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
  const char* candidates[] = {std::getenv("TMPDIR"), std::getenv("TMP"), "/tmp"};
  for (const char* base : candidates) {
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
}

bool NamedMutex::Wait() {
  if (path_.empty()) return false;
  if (fd_ < 0) {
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
    fd_ = fd;
  }
  hid_EncTrace(3, "3: flock(%d)...", fd_);
  int r;
  do r = flock(fd_, LOCK_EX);
  while (r != 0 && errno == EINTR);
  hid_EncTrace(3, "3: flock(%d): DONE!", fd_);
  if (r != 0) {
    close(fd_);
    fd_ = -1;
  }
  return r == 0;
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
