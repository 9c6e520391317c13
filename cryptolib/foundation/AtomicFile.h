// Whole-file writes that either complete or leave the old file alone.
// Internal to the foundation library.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation_detail {

// A name beside path that nobody else uses: path + ".tmp" + 16 random hex digits.
inline bool temporaryName(const std::string& path, std::string* out) {
  uint8_t r[8];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  char hexText[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hexText + 2 * i, 3, "%02x", r[i]);
  *out = path + ".tmp" + hexText;
  return true;
}

// Writes through an unnamed file in path's folder (O_TMPFILE) that gets a
// name only once it is complete and is then renamed over path: a failure,
// or a process killed on the way, leaves the old file as it was and no
// temporary behind. Where the folder's file system has no unnamed files, a
// named temporary (removed on failure) stands in. The mode goes through the
// process umask, as for any file the process creates.
template <typename F>
uint8_t atomicWrite(const char* path, unsigned mode, F&& writer) {
  if (!path || !*path) return 0;
  const std::string target(path);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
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
  if (ok && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = temporaryName(target, &tmp) &&
         linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    named = ok;
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok && named) ::unlink(tmp.c_str());
  return ok ? 255 : 0;
}

}  // namespace foundation_detail
