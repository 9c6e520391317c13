// Locks of the service: a recursive in-process critical section and a
// cross-process mutex over a lock file.
#pragma once

#include <mutex>
#include <string>

namespace kelpie {

// Recursive mutex: the holder may enter again.
class CCriticalSection {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// Enters a critical section for its scope; the default one is a single
// process-wide section created on first use.
class RAIICriticalSection {
 public:
  RAIICriticalSection();
  explicit RAIICriticalSection(CCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~RAIICriticalSection() { cs_.Leave(); }
  RAIICriticalSection(const RAIICriticalSection&) = delete;
  RAIICriticalSection& operator=(const RAIICriticalSection&) = delete;

 private:
  CCriticalSection& cs_;
};

// Cross-process mutex: an exclusive flock on a lock file. The file lives in
// a private folder "kelpie-locks-<uid>" (mode 0700, owned by this user)
// under $TMPDIR, else $TMP, else /tmp; a folder that exists but is not ours
// or open to others is refused and the next candidate tried. The file is
// opened without following links and never truncated. Names are made safe
// for a file name (any byte outside [A-Za-z0-9.-] is written as _XX), so a
// device path can be used as a name. Not recursive. The file is made (and
// checked) on construction but held open only while the mutex is held, so
// idle mutexes cost no descriptor; it is removed with the mutex when no one
// holds it (a waiter that finds its file removed takes the new one).
class NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Whether a lock file was found usable.
  bool isOpen() const { return !path_.empty(); }
  // Blocks until the lock is held; false when the lock file could not be
  // opened or flock failed.
  bool Wait();
  bool Signal();
  const std::string& path() const { return path_; }

  // The file name used for a mutex name.
  static std::string SafeName(const std::string& name);
  // Removes every lock file of this user's lock folders that no one holds.
  static void RemoveIdleFiles();

 private:
  int fd_ = -1;
  std::string path_;
};

class RAIINamedMutex {
 public:
  explicit RAIINamedMutex(NamedMutex& m) : m_(m) { held_ = m_.Wait(); }
  ~RAIINamedMutex() {
    if (held_) m_.Signal();
  }
  RAIINamedMutex(const RAIINamedMutex&) = delete;
  RAIINamedMutex& operator=(const RAIINamedMutex&) = delete;
  bool held() const { return held_; }

 private:
  NamedMutex& m_;
  bool held_ = false;
};

}  // namespace kelpie
