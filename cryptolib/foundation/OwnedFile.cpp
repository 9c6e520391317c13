#include "OwnedFile.h"

#include <unistd.h>

#include <cerrno>

namespace foundation {

int openOwnedFile(const char* path, int flags, mode_t mode, bool rootMayOwn, struct stat* st) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat seen {};
  int why = 0;
  if (::fstat(fd, &seen) != 0)
    why = errno;
  else if (!S_ISREG(seen.st_mode))
    why = EINVAL;
  else if (seen.st_uid != ::geteuid() && !(rootMayOwn && seen.st_uid == 0))
    why = EPERM;
  else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    why = errno;
  if (why) {
    ::close(fd);
    errno = why;
    return -1;
  }
  if (st) *st = seen;
  return fd;
}

}  // namespace foundation
