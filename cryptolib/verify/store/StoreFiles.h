// Reading the store's own files ("caCertsList", "crlCache") only when no
// other local user could have written them. They decide which CAs are
// trusted and what is revoked, so a file anyone else may have changed is
// never taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Buffer;
class Mutex;

enum class StoreFileRead {
  kLoaded,   // the whole file is in the buffer
  kMissing,  // no file at the path
  kRefused,  // a symbolic link, not a regular file, owned by another user,
             // writable by group or others, or unreadable
};

// Opens path without following a symbolic link, checks the open file
// (regular; owned by the effective user, or by root when rootMayOwn; no
// group or other write bit) and reads it whole under a shared lock.
// why, when given and the file is not loaded: the system's reason (no such
// file, permission denied, is a directory) or which check refused it.
StoreFileRead readStoreFile(const char* path, bool rootMayOwn, Buffer* out, std::string* why = nullptr);
// The same check, with the file copied whole into the descriptor toFd (a
// scratch file) in pieces instead of into memory; *size is its size.
// kRefused also when the copy fails or the file is over 4 GB.
StoreFileRead copyStoreFile(const char* path, bool rootMayOwn, int toFd, uint32_t* size);

// Writes the content to path under the process's file mutex and the file
// lock: a temporary beside it renamed over it, mode 0644 through the
// umask. 255 or 0 (the old file left whole).
uint8_t writeStoreFile(const char* path, const Buffer& content, Mutex& fileLock);
// The same with the content written by writer(fd), true when all of it
// was: for content not held in memory.
uint8_t writeStoreFileWith(const char* path, Mutex& fileLock, const std::function<bool(int)>& writer);
