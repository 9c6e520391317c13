// Whole-file writes that either complete or leave the old file alone.
// Internal to the foundation library.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace foundation_detail {

// A name beside path that nobody else uses: path + ".tmp" + this process's
// id + "-" + 16 random hex digits. The id tells a later run whether the
// writer of a name left behind is gone.
inline bool temporaryName(const std::string& path, std::string* out) {
  uint8_t r[8];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  char hexText[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hexText + 2 * i, 3, "%02x", r[i]);
  *out = path + ".tmp" + std::to_string(::getpid()) + "-" + hexText;
  return true;
}

// The writer's process id of `name` when it is a temporary name of the file
// `base` (as temporaryName gives), else 0.
inline long long temporaryOwner(const std::string& name, const std::string& base) {
  const std::string head = base + ".tmp";
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0)
    return 0;
  size_t i = head.size();
  long long pid = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (1LL << 31))
    pid = pid * 10 + (name[i++] - '0');
  if (i == head.size() || i >= name.size() || name[i] != '-' || name.size() - i - 1 != 16) return 0;
  for (size_t k = i + 1; k < name.size(); ++k)
    if (!((name[k] >= '0' && name[k] <= '9') || (name[k] >= 'a' && name[k] <= 'f'))) return 0;
  return pid > 0 && pid < (1LL << 31) ? pid : 0;
}

// Whether `name` is a temporary of the file `base` as older versions named
// it: base + ".tmp" + 16 hex digits, no process id.
inline bool olderTemporaryName(const std::string& name, const std::string& base) {
  const std::string head = base + ".tmp";
  if (name.size() != head.size() + 16 || name.compare(0, head.size(), head) != 0) return false;
  for (size_t k = head.size(); k < name.size(); ++k)
    if (!((name[k] >= '0' && name[k] <= '9') || (name[k] >= 'a' && name[k] <= 'f'))) return false;
  return true;
}

// Removes the temporaries of the file `base` in `dir` that a writer of
// this user left when it was killed before the rename: regular files only
// (a link is never followed), whose process is gone; those of older
// versions, without a process id, once they are more than a day old.
inline void removeStaleTemporaries(const std::string& dir, const std::string& base) {
  const int e = errno;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    errno = e;
    return;
  }
  const int dfd = ::dirfd(d);
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    const long long pid = temporaryOwner(name, base);
    const bool older = pid == 0 && olderTemporaryName(name, base);
    if ((pid == 0 && !older) || pid == ::getpid()) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    if (older) {
      if (st.st_mtime >= ::time(nullptr) - 24 * 60 * 60) continue;  // may be a writer's still
    } else if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;  // still running
    }
    (void)::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(d);
  errno = e;
}

// Writes through an unnamed file in path's folder (O_TMPFILE) that gets a
// name only once it is complete: linked straight to path when there is no
// file there yet, else linked under a temporary name and renamed over path.
// The folder is then synced, so that the name lasts. A failure, or a
// process killed on the way, leaves the old file as it was; a temporary a
// killed writer left is removed by the next write of the same file. Where
// the folder's file system has no unnamed files, a named temporary (removed
// on failure) stands in. The mode goes through the process umask, as for
// any file the process creates. On failure errno tells why.
template <typename F>
uint8_t atomicWrite(const char* path, unsigned mode, F&& writer) {
  if (!path || !*path) return 0;
  const std::string target(path);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  removeStaleTemporaries(dir, base);
  const mode_t perm = static_cast<mode_t>(mode & 0777);
  std::string tmp;
  bool named = false;  // tmp exists and is ours
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, perm);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return 0;
    if (!temporaryName(target, &tmp)) return 0;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0) return 0;
    named = true;
  }
  bool ok = writer(fd) && fsync(fd) == 0;
  int e = ok ? 0 : (errno ? errno : EIO);
  bool placed = false;  // linked straight to path
  if (ok && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
      placed = true;
    } else if (errno != EEXIST) {
      ok = false;
      e = errno;
    } else {
      ok = temporaryName(target, &tmp) &&
           linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!ok) e = errno ? errno : EIO;
      named = ok;
    }
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && !placed && ::rename(tmp.c_str(), path) != 0) {
    ok = false;
    e = errno;
  }
  if (ok) named = false;  // renamed into place
  if (ok) {
    // The name lasts once the folder is on the disk. A name linked straight
    // that may not last is taken back; a rename done cannot be.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
      ok = false;
      e = errno;
      if (placed) ::unlink(path);
    }
    if (dfd >= 0) ::close(dfd);
  }
  if (!ok && named) ::unlink(tmp.c_str());
  if (!ok) errno = e;
  return ok ? 255 : 0;
}

}  // namespace foundation_detail
