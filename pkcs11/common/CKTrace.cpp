/*
 * Writes two independent traces, both serialised by one lock. The general trace reads its mask
 * from the environment at each call and appends to a file opened and closed for that one message.
 * The error trace uses the level and destination stored in _init_traces, which change only through
 * ReloadSettings. The variadic functions merely pack their arguments for the va_list ones, where
 * the checks and the writing take place.
 */
#include "CKTrace.h"

#include "OwnedFile.h"
#include "SysMarnCriticalSection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kDefaultGeneralTraceFile = "/p11log.txt";
constexpr std::size_t kTraceLineMax = 4096;

// Constructed before the settings so that it outlives them.
CSysMarnCriticalSection g_traceLock(true);

struct TraceSettings {
  std::string destination;  // CK_DEBUG_FILE or "stderr"
  int level = 0;            // CK_DEBUG_LEVEL at load; 0 when absent
  // Static storage starts zeroed, so an error trace issued before this object is constructed finds
  // read false and writes nothing.
  bool read = false;        // the variables have been read (every level is a valid value)
  std::string generalFile = kDefaultGeneralTraceFile;

  TraceSettings() { Read(); }
  void Read() {
    const char* lvl = std::getenv("CK_DEBUG_LEVEL");
    const char* file = std::getenv("CK_DEBUG_FILE");
    destination = file ? file : "stderr";
    // Text that is not a number gives 0 from atoi, which turns the error trace off.
    level = lvl ? std::atoi(lvl) : 0;
    read = true;
  }
};

TraceSettings _init_traces;

class TraceLockGuard {
 public:
  TraceLockGuard() { g_traceLock.Lock(); }
  ~TraceLockGuard() { g_traceLock.Unlock(); }
};

// Opens a trace file for appending, owner-only: a link, a FIFO or a file
// of another user at the name (a folder others may write) is refused,
// never followed, waited on or written. Returns -1 on failure.
int OpenTraceFile(const char* path) {
  struct stat st {};
  const int fd = foundation::openOwnedFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600, false, &st);
  if (fd < 0) return -1;
  // The creation mode applies only to a new file. An existing one with mode 0644 has group and
  // other bits (0644 & 077 = 044) and is narrowed to 0600 before anything is written.
  if (st.st_mode & 077) ::fchmod(fd, 0600);
  return fd;
}

// The general trace's mask, read now: nothing is traced while the variable
// is unset, empty or 0.
bool GeneralTraceWanted(int level) {
  const char* lvl = std::getenv("CK_DEBUG_LEVEL");
  if (!lvl || !*lvl) return false;
  int mask = std::atoi(lvl);
  if (mask == 0) return false;
  // -1 has every bit set, so the test below would accept only level -1; this case lets every level
  // through.
  if (mask == -1) return true;
  // All bits of the mask must be present in the level: mask 5 accepts level 7 (7 & 5 = 5) but not
  // level 4 (4 & 5 = 4).
  return (mask & level) == mask;
}

}  // namespace

extern "C" {

// Does no level check of its own; CK_vsTraceEx is the gate in front of it.
void CK_vsTrace(const char* format, va_list args) {
  if (!format) return;
  TraceLockGuard guard;
  char text[kTraceLineMax];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so the text in the buffer is measured instead: a
  // 5000-character message gives n = 5000 but only 4095 characters to write.
  std::size_t len = std::strlen(text);
  int fd = OpenTraceFile(_init_traces.generalFile.c_str());
  if (fd < 0) return;
  ssize_t w = ::write(fd, text, len);
  (void)w;
  ::close(fd);
}

void CK_vsTraceEx(int level, const char* format, va_list args) {
  if (!GeneralTraceWanted(level)) return;
  CK_vsTrace(format, args);
}

void CK_TraceEx(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  CK_vsTraceEx(level, format, args);
  va_end(args);
}

void CK_Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Level -1 contains every bit and so passes whatever nonzero mask is set.
  CK_vsTraceEx(-1, format, args);
  va_end(args);
}

// Needs bit 0 of the stored level: 1 or 3 writes, 2 does not. A destination file that cannot be
// opened falls back to standard error, so the message is not lost.
void CK_vsTraceStdErr(const char* format, va_list args) {
  if (!format || !_init_traces.read || !(_init_traces.level & 1)) return;
  TraceLockGuard guard;
  const std::string& dest = _init_traces.destination;
  FILE* out = stderr;
  FILE* opened = nullptr;
  if (dest == "stdout") {
    out = stdout;
  } else if (!dest.empty() && dest != "stderr") {
    int fd = OpenTraceFile(dest.c_str());
    if (fd >= 0) {
      // On success the stream owns fd and fclose closes both; when fdopen fails, fd is still ours
      // to close.
      opened = ::fdopen(fd, "a");
      if (opened)
        out = opened;
      else
        ::close(fd);
    }
  }
  std::vfprintf(out, format, args);
  // Only a stream opened here is closed; stdout and stderr belong to the process and are just
  // flushed.
  if (opened)
    std::fclose(opened);
  else
    std::fflush(out);
}

void CK_TraceStdErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  CK_vsTraceStdErr(format, args);
  va_end(args);
}

void CKTraceBufL(const unsigned char*, unsigned long, const char*) {}

// The instruction byte picks the entry and the class byte settles those with several meanings: ins
// 0x24 is "Change Reference Data" for class 0x00 but "CardOS/M4 Chenge Key" for 0x84. Known names
// are string literals and stay valid.
const char* GetAPDUName(unsigned char cla, unsigned char ins) {
  const bool high = cla >= 0x80;
  switch (ins) {
    case 0x04: return "Deactivate File";
    case 0x06: return cla == 0x84 ? "CardOS/M4 Erase Files" : "Unknown";
    case 0x08: return high ? "CardOS/M4 PERSONALIZE" : "Unknown";
    case 0x10: return cla == 0x80 ? "CardOS/M4 PHASE CONTROL" : "Unknown";
    case 0x16: return cla == 0x80 ? "CardOS/M4 Directory" : "Unknown";
    case 0x20: return cla == 0x80 ? "LOAD EXECUTABLE" : "VERIFY";
    case 0x22: return "MANAGE SECURITY ENVIRONMENT";
    case 0x24:
      if (cla == 0x84) return "CardOS/M4 Chenge Key";
      if (cla == 0x80) return "Halcrypto Change Key Data";
      return "Change Reference Data";
    case 0x2A: return "PERFORM SECURITY OPERATION";
    case 0x2C: return "RESET RETRY COUNTER";
    case 0x30: return high ? "DECREASE" : "Unknown";
    case 0x32: return high ? "INCREASE" : "Unknown";
    case 0x40: return cla == 0x84 ? "CardOS/M4 Format" : "Unknown";
    case 0x44: return "Activate File";
    case 0x46: return "GENERATE KEY PAIR";
    case 0x70: return "MANAGE CHANNEL";
    case 0x82: return "EXTERNAL AUTHENTICATE";
    case 0x84: return "GET CHALLENGE";
    case 0x86: return cla == 0x80 ? "CardOS/M4 Halcrypto34: GIVE RANDOM" : "Unknown";
    case 0x88: return "INTERNAL AUTHENTICATE";
    case 0xA4: return "SELECT FILE";
    case 0xB0: return "READ BINARY";
    case 0xB2: return "READ RECORD";
    case 0xCA: return "GET DATA";
    case 0xD6: return "UPDATE BINARY";
    case 0xDA: return "PUT DATA";
    case 0xDC: return "UPDATE RECORD";
    case 0xE0: return "Create File";
    case 0xE2: return "Append Record";
    case 0xE4: return high ? "CardOS/M4 UNINSTALL PACKAGE" : "Delete File";
    case 0xEA: return cla == 0x80 ? "CardOS/M4 RESET SECURITY STATUS" : "Unknown";
    case 0xF5: return cla == 0xB0 ? "Halcrypto34 Erase Files" : "Unknown";
    case 0xFD: return cla == 0xB0 ? "Halcrypto34 Get Card Traceability" : "Unknown";
    default: break;
  }
  // Thread-local, so threads do not overwrite each other's text. Class 0x00 with ins 0x99 gives
  // "Unknown APDU: cla=0x00, ins=0x99".
  static thread_local char unknown[64];
  std::snprintf(unknown, sizeof unknown, "Unknown APDU: cla=0x%02X, ins=0x%02X", cla, ins);
  return unknown;
}

}  // extern "C"

namespace oqp11::trace {
// The lock keeps a trace in progress from seeing the destination string change; the general
// trace's file is left as it is.
void ReloadSettings() {
  TraceLockGuard guard;
  _init_traces.Read();
}
void SetGeneralTraceFile(const char* path) {
  TraceLockGuard guard;
  _init_traces.generalFile = path ? path : kDefaultGeneralTraceFile;
}
}  // namespace oqp11::trace
