/*
 * Both openers take one route: openWith opens the path without blocking, then keptWhen puts the
 * open descriptor to a predicate that answers 0 or an errno value. Judging the descriptor rather
 * than the path means that a name replaced in between cannot change which file was checked.
 */
#include "OwnedFile.h"

#include <unistd.h>

#include <cerrno>

namespace foundation {

namespace {

// The descriptor kept when `keep` holds of the open file, O_NONBLOCK taken
// off unless flags asked for it; else closed, -1 with errno its reason.
int keptWhen(int fd, int flags, struct stat* st, int (*keep)(const struct stat&, bool),
             bool rootMayOwn) {
  if (fd < 0) return -1;
  struct stat seen {};
  int why = ::fstat(fd, &seen) != 0 ? errno : keep(seen, rootMayOwn);
  if (!why && !(flags & O_NONBLOCK) &&
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    why = errno;
  if (why) {
    ::close(fd);
    // Set after close, which may overwrite errno with its own.
    errno = why;
    return -1;
  }
  if (st) *st = seen;
  return fd;
}

int regular(const struct stat& seen, bool) {
  return S_ISREG(seen.st_mode) ? 0 : S_ISDIR(seen.st_mode) ? EISDIR : EINVAL;
}

int regularAndOwned(const struct stat& seen, bool rootMayOwn) {
  if (!S_ISREG(seen.st_mode)) return EINVAL;
  // The condition covers both owners: root's file passes only with rootMayOwn, or when the
  // effective user is root.
  return seen.st_uid == ::geteuid() || (rootMayOwn && seen.st_uid == 0) ? 0 : EPERM;
}

int openWith(const char* path, int flags, mode_t mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

}  // namespace

int openRegularFile(const char* path, int flags, mode_t mode, struct stat* st) {
  return keptWhen(openWith(path, flags, mode), flags, st, regular, false);
}

int openOwnedFile(const char* path, int flags, mode_t mode, bool rootMayOwn, struct stat* st) {
  return keptWhen(openWith(path, flags | O_NOFOLLOW, mode), flags, st, regularAndOwned, rootMayOwn);
}

}  // namespace foundation
