/*
 * Reads and writes the store's files, keeping a file that fails its checks out of the store. Both
 * read functions go through readChecked, which opens, checks and locks the file, then leaves the
 * bytes to a callback. writeStoreFile likewise passes its buffer to writeStoreFileWith, which
 * holds the caller's mutex for the whole save.
 */
#include "StoreFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <memory>

#include "Buffer.h"
#include "OwnedFile.h"
#include "StoreLocks.h"

namespace {

// The zeroed start and length cover the whole file, however long it is. Closing a descriptor of
// the file drops the process's fcntl lock on it, so the close in readChecked is also the unlock.
bool sharedLock(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}


}  // namespace

namespace {

// Opens and checks the file, takes its shared lock and reads it with
// read(fd); the descriptor is closed after.
// Why openOwnedFile refused path with errno e.
std::string refusedOpen(const char* path, int e) {
  if (e == ELOOP) return "a symbolic link";
  if (e == EPERM) return "owned by another user";
  if (e != EINVAL) return std::strerror(e);
  // EINVAL does not tell a directory from other special files, so the path is looked up again;
  // this only picks the wording, the refusal already stands.
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

template <typename Read>
StoreFileRead readChecked(const char* path, bool rootMayOwn, std::string* why, Read&& read) {
  std::string ignored;
  if (!why) why = &ignored;
  if (!path || !*path) {
    *why = "no file named";
    return StoreFileRead::kRefused;
  }
  // No link followed, no FIFO waited on, only a regular file of ours (or root's).
  struct stat st {};
  const int fd = foundation::openOwnedFile(path, O_RDONLY, 0, rootMayOwn, &st);
  if (fd < 0) {
    const int e = errno;
    *why = refusedOpen(path, e);
    return e == ENOENT ? StoreFileRead::kMissing : StoreFileRead::kRefused;
  }
  StoreFileRead r = StoreFileRead::kRefused;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    *why = "writable by other users";
  else if (sharedLock(fd) && read(fd))
    r = StoreFileRead::kLoaded;
  else
    *why = "it could not be read whole";
  ::close(fd);
  return r;
}

}  // namespace

StoreFileRead readStoreFile(const char* path, bool rootMayOwn, Buffer* out, std::string* why) {
  if (!out) return StoreFileRead::kRefused;
  return readChecked(path, rootMayOwn, why, [out](int fd) { return out->loadFd(fd) != 0; });
}

StoreFileRead copyStoreFile(const char* path, bool rootMayOwn, int toFd, uint32_t* size) {
  if (toFd < 0 || !size) return StoreFileRead::kRefused;
  return readChecked(path, rootMayOwn, nullptr, [toFd, size](int fd) {
    static constexpr size_t kPiece = 1u << 16;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    uint64_t total = 0;
    for (;;) {
      const ssize_t got = ::read(fd, piece.get(), kPiece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      total += static_cast<uint64_t>(got);
      // Tested before the piece is written, so *size cannot wrap: 4294967295 bytes pass, one more
      // fails. Earlier pieces are then already in toFd, and *size is not set.
      if (total > UINT32_MAX) return false;
      // write may take less than asked: if 40000 of 65536 bytes go, the next turn sends the other
      // 25536.
      for (ssize_t done = 0; done < got;) {
        const ssize_t w = ::write(toFd, piece.get() + done, static_cast<size_t>(got - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
    }
    *size = static_cast<uint32_t>(total);
    return true;
  });
}

uint8_t writeStoreFile(const char* path, const Buffer& content, Mutex& fileLock) {
  return writeStoreFileWith(path, fileLock, [&content](int fd) {
    // saveFd is not const; a view of the content is saved.
    Buffer view;
    view.attach(content.getData(), content.getLength());
    return view.saveFd(fd) == 255;
  });
}

// fcntl locks do not keep threads of one process apart, hence the mutex, held while writer runs.
uint8_t writeStoreFileWith(const char* path, Mutex& fileLock, const std::function<bool(int)>& writer) {
  if (!path || !*path) return 0;
  MutexGuard guard(fileLock);
  return Buffer::saveFileLockedWith(path, 0644, writer);
}
