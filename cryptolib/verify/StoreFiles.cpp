/*
 * Loads and saves the store's files. A read opens the path once, then judges, locks and loads that
 * same descriptor; a save runs under the caller's mutex.
 */
#include "StoreFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Buffer.h"
#include "StoreLocks.h"

namespace {

bool sharedLock(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool trustworthy(const struct stat& st, bool rootMayOwn) {
  if (!S_ISREG(st.st_mode)) return false;
  // Mode 0644 passes; 0664 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == geteuid() || (rootMayOwn && st.st_uid == 0);
}

}  // namespace

StoreFileRead readStoreFile(const char* path, bool rootMayOwn, Buffer* out) {
  if (!path || !*path || !out) return StoreFileRead::kRefused;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StoreFileRead::kMissing : StoreFileRead::kRefused;
  struct stat st {};
  StoreFileRead r = StoreFileRead::kRefused;
  // fstat looks at the descriptor already opened, so the file judged is the file read. The lock
  // comes after the checks because its wait can block, and before the load.
  if (fstat(fd, &st) == 0 && trustworthy(st, rootMayOwn) && sharedLock(fd) && out->loadFd(fd))
    r = StoreFileRead::kLoaded;
  ::close(fd);
  return r;
}

uint8_t writeStoreFile(const char* path, const Buffer& content, Mutex& fileLock) {
  if (!path || !*path) return 0;
  // saveFileLocked is not const; a view of the content is saved.
  Buffer view;
  view.attach(content.getData(), content.getLength());
  MutexGuard guard(fileLock);
  return view.saveFileLocked(path, 0644);
}
