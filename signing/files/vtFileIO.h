// File helpers of the signing layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::io {

// Reads a whole regular file. False (errno set) when it cannot be read, or
// (EFBIG) when it holds more than `limit` bytes: such a file is not read.
bool readFile(const std::string& path, std::string& out, size_t limit = SIZE_MAX);

// True when `path` names the file open as `fd` (same device and inode).
bool isOpenFile(const std::string& path, int fd);
// True when both paths name one file: the same text, or, through links and
// symbolic links, the same device and inode.
bool sameFile(const std::string& a, const std::string& b);

// True when the file open as `fd` is still the one `before` describes: same
// device, inode, size and modification time.
bool unchangedSince(int fd, const struct stat& before);

// Reads up to `size` bytes, retrying short reads and EINTR; the count read
// (less only at the end of the file), or -1 (errno set).
ssize_t readFull(int fd, char* buf, size_t size);

// A regular file mapped read-only, whole: its bytes without a copy on the
// heap. The caller keeps the file unchanged while the view is used.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool map(int fd);  // false, errno set; an empty file gives an empty view
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The mode limit of a file that holds deciphered content: only its owner
// may read or write it, whatever the mode of the envelope it came from or of
// the file it replaces (the umask still applies).
inline constexpr mode_t kPrivateModeLimit = S_IRUSR | S_IWUSR;

// New content for `path`, invisible until commit(): it is written to an
// unnamed file in the target folder (or, where the file system cannot make
// one, a hidden temporary name) and only then put in place of the old file.
// Dropping an uncommitted Output leaves the old file and no trace.
// A new file gets 0666 less the umask, a replaced one keeps its mode; both
// lose the permission bits outside `modeLimit`.
class Output {
 public:
  explicit Output(std::string path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool open();  // false, errno set
  bool write(std::string_view data);
  // Appends `length` bytes of the file open as `fd`, from `offset` on (the
  // descriptor's position is not used), copied by the kernel where it can.
  // False (errno set; EIO for a file shorter than offset + length).
  bool copyFrom(int fd, uint64_t offset, uint64_t length);
  bool commit(mode_t modeLimit = 07777);
  const std::string& path() const { return path_; }

 private:
  void discard();

  std::string path_, dir_, base_;
  static constexpr uint64_t kFlushBytes = 8u << 20;  // disk writes started every 8 MiB
  static constexpr size_t kPieceBytes = 1u << 20;    // copies without the kernel's help

  std::string tempName_;  // named temporary (fallback), else empty
  uint64_t written_ = 0, flushed_ = 0;
  int fd_ = -1;
  int dirFd_ = -1;
};

// One writer at a time for a file rewritten in place: an exclusive lock
// (flock) on the file, held from before it is read until the new file is in
// place. take() waits while another run holds it, then makes sure the name
// still names the file it locked (a run before it may have put a new one in
// place) and locks that one instead: what is then read is the latest file.
// Through a symbolic link the link's target is locked.
// How long a rewrite waits for another writer of the same file.
inline constexpr std::chrono::seconds kRewriteLockWait{60};

class RewriteLock {
 public:
  RewriteLock() = default;
  ~RewriteLock();
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;

  // False, errno set: the file cannot be opened, or locked (ENOLCK where
  // the file system keeps no locks), or the wait was interrupted (EINTR),
  // or another holder kept the lock past kRewriteLockWait (ETXTBSY: the
  // file is in use).
  bool take(const std::string& path);
  bool held() const { return fd_ >= 0; }
  // True when the lock is on the file `path` names now.
  bool covers(const std::string& path) const;

 private:
  int fd_ = -1;
};

// Interruption by SIGTERM, SIGINT or SIGHUP once catchInterruptions() ran:
// the handler only notes the signal. Reads, writes and copies of this file
// and waits on a service then fail with EINTR, no Output is committed, and
// the work folders go with their objects on the way out; the program then
// calls exitForInterruption(). Without the handlers interruption() is 0.
// Work still running 300 ms after the signal (it waits on a card or a
// service that does not answer) is stopped where it stands by a watcher
// thread: no Output is committed after that, the work folders are removed,
// "<program>: interrupted (<signal>)[; nothing was written]" goes to
// standard error and the process ends as the signal would have ended it.
void catchInterruptions(const char* program = "orvo-cli");
int interruption();  // the signal noted, or 0
// Ends the process as the noted signal would have (default action).
[[noreturn]] void exitForInterruption();

// Where work folders are made: $TMPDIR (else /tmp) when no other user may
// put a folder of theirs in the place of one of ours there (a folder of
// ours or root's that group and others cannot write, or that has the sticky
// bit); else /tmp when it is such a folder (told once in a diagnostic
// line); else empty.
std::string workFolderParent();

// A folder only the owner can enter, made under workFolderParent() for work
// files, and removed with everything in it when the object goes. path() is
// empty (errno set; EPERM when there is no safe parent) when it could not be
// made. Its name,
// "<prefix>-<pid>-XXXXXX", carries the owner's process id: the first folder
// a process makes removes those of the same user (and of this shape) whose
// process is gone, as a process killed outright leaves them.
class PrivateFolder {
 public:
  explicit PrivateFolder(const char* prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_ = -1;  // the folder, held shared while it lives
};

// Removes the work folders in `dir` named "orvo-<word>-<pid>-XXXXXX" that
// belong to this user and whose process no longer runs: neither a process
// this one sees, nor an owner holding the folder's lock (one in another PID
// namespace sharing `dir`).
void removeStaleWorkFolders(const std::string& dir);

// Copies what is left of an open file into `out` in pieces (memory does not
// grow with the file). False (errno set) when reading or writing fails.
bool copyInto(int fd, Output& out);

// Writes the pieces through an Output. False (errno set) on failure, the old
// file kept.
bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces,
                         mode_t modeLimit = 07777);

}  // namespace vt::io
