// Our one type for a copy of a PIN, a PUK, a service password or a key:
// its bytes never move (room for kMaxBytes, or the length it is made with,
// is taken at once, so no reallocation leaves a copy behind) and are wiped
// when it goes or when wipe() is called. A process that makes one is no
// longer dumpable (no core file; its memory closed to ptrace and to
// /proc/PID/mem of the user's other processes), and stays so: what the
// libraries it passed through keep is closed too.
#pragma once

#include <sys/prctl.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

namespace vt {

// Makes the process non-dumpable (again, should anything have undone it).
inline void keepFromDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// Whether every block OpenSSL frees or moves is wiped first (vtWipedHeap.cpp,
// of the signing layer: its card and PKCS#12 roads make sure it is in the
// program, and say so in a diagnostic line when it could not be set up).
bool freedMemoryWiped();

class Secret {
 public:
  static constexpr size_t kMaxBytes = 256;  // what push_back takes

  Secret() : Secret(nullptr, 0) {}
  Secret(const unsigned char* bytes, size_t length) {
    keepFromDumps();
    text_.reserve((length > kMaxBytes ? length : kMaxBytes) + 1);
    if (length) text_.assign(reinterpret_cast<const char*>(bytes), length);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  // A second secret holding the same bytes, for a call that wipes the one
  // it is given (a batch signing many files with one PIN).
  Secret copy() const {
    return Secret(reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
  }

  // Appends a byte; false (nothing appended) once kMaxBytes are held.
  bool push_back(char c) {
    if (text_.size() >= kMaxBytes) return false;
    text_.push_back(c);
    return true;
  }
  // Wipes the bytes now and leaves it empty.
  void wipe() {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }
  unsigned char* data() {
    return text_.empty() ? nullptr : reinterpret_cast<unsigned char*>(text_.data());
  }
  unsigned long size() const { return static_cast<unsigned long>(text_.size()); }
  bool empty() const { return text_.empty(); }
  // The bytes as text (NUL-terminated), for a call that takes one: a
  // reference, never a copy.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Wipes a secret when the scope it was handed to ends, whichever way (a
// call that fails early keeps it no longer than one that used it).
class WipeOnExit {
 public:
  explicit WipeOnExit(Secret& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secret_.wipe(); }

 private:
  Secret& secret_;
};

// Length of the text in buf, up to the first NUL but never beyond length.
inline size_t textLength(const unsigned char* buf, size_t length) {
  if (!buf) return 0;
  const void* nul = std::memchr(buf, 0, length);
  return nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - buf) : length;
}

}  // namespace vt
