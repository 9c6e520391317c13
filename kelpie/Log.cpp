#include "Log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "Des.h"
#include "ShownText.h"
#include "SymmetricCore.h"

namespace kelpie {

int currentLogLevel = 1;

namespace {

constexpr std::uint8_t kHeader[16] = {'S',  'a',  'l',  't',  'e',  'd',  '_',  '_',
                                      0xe2, 0x91, 0x4b, 0x7c, 0x06, 0xd3, 0x5f, 0xa8};
constexpr std::uint8_t kLogKey[24] = {0x5a, 0x1c, 0x93, 0xe0, 0x7b, 0xd2, 0x46, 0x6f,
                                      0xc4, 0x08, 0x7e, 0x2b, 0x91, 0xfa, 0x3d, 0x55,
                                      0x1e, 0x6f, 0xb7, 0xd0, 0x4a, 0x2c, 0x98, 0xe3};
constexpr std::uint8_t kLogIv[8] = {0x73, 0xa9, 0xd1, 0xc2, 0x5e, 0x0b, 0x8f, 0x46};

std::recursive_mutex& logMutex() {
  static auto* m = new std::recursive_mutex;  // lives to the end of the process
  return *m;
}

std::string g_folder = "/sc-log";
std::size_t g_maxFileBytes = kMaxLogFileBytes;
bool g_deferred = false;

// Counts forks: a child must not go on with its parent's open file and
// key stream.
std::atomic<unsigned> g_forks{0};
void onFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
int g_daemonThreshold = 3;
bool g_console = false, g_fileLog = false, g_syslog = false;

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAt(int fd, std::uint8_t* p, std::size_t n, off_t at) {
  while (n) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

// The folder must be a real folder owned by root or us that group and
// others cannot write; a missing one is created 0700.
bool folderUsable(const std::string& dir) {
  if (dir.empty()) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

// Microseconds of the system's monotonic clock (not the service's clock
// seam, which tests replace while files stay open).
std::uint64_t monotonicUs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

// One line of text as it is written: what the format put in it from
// outside (a device's product string and path, a client's reader name)
// through the one writer of shown text, so that no control, line end, bidi
// override or broken UTF-8 reaches a log; a format's own line ends go.
std::string vformat(const char* format, va_list args) {
  char buf[kMaxTraceText];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return "(bad trace format)";
  std::string_view s(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::string line = text::shownText(s);
  if (static_cast<std::size_t>(n) >= sizeof buf) line += "...(cut)";
  return line;
}

}  // namespace

void setLogFolder(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  g_folder = folder;
  layerLog().restart();
  daemonLog().restart();
}

std::string logFolder() {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  return g_folder;
}

void setMaxLogFileBytes(std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  g_maxFileBytes = bytes ? bytes : kMaxLogFileBytes;
}

std::size_t maxLogFileBytes() {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  return g_maxFileBytes;
}

// ---- EncLogFile ----

// 64-bit cipher feedback: each text byte is XORed with the next byte of the
// key stream, whose blocks are the triple-DES encryption of the previous 8
// ciphertext bytes. The key schedule is set up once per file object.
struct EncLogFile::Stream {
  orvo::core::Des3Cfb64Stream cfb{kLogKey};
};

unsigned EncLogFile::forkGeneration() {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, onFork) == 0; }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

EncLogFile::EncLogFile(std::string name)
    : name_(std::move(name)), generation_(forkGeneration()), stream_(new Stream) {}

EncLogFile::~EncLogFile() {
  closeFile();
  delete stream_;
}

void EncLogFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void EncLogFile::restart() {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  flushLocked();
  closeFile();
  path_.clear();
  stem_.clear();
  seq_ = 0;
  file_ = FileId();
  older_ = FileId();
}

std::string EncLogFile::path() {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  return path_;
}

// "<folder>/<name>.YYYY-MM-DD_hh.mm.ss.pid_XXXXXXXX" for the time now, or
// "<folder>/<name>.pidXXXXXXXX" when the local time is not available.
std::string EncLogFile::stemNow() const {
  std::time_t now = clock().wallTime();
  struct tm tmv {};
  char name[512];
  const unsigned pid = static_cast<unsigned>(getpid());
  if (localtime_r(&now, &tmv))
    std::snprintf(name, sizeof name, "/%s.%04d-%02d-%02d_%02d.%02d.%02d.pid_%08X", name_.c_str(),
                  tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec, pid);
  else
    std::snprintf(name, sizeof name, "/%s.pid%08X", name_.c_str(), pid);
  return g_folder + name;
}

bool EncLogFile::ensurePath() {
  if (!path_.empty()) return true;
  stem_ = stemNow();
  seq_ = 0;
  path_ = stem_ + ".log.bin";
  startUs_ = monotonicUs();
  return true;
}

// Opens the file by its path: a new one gets its header and, in *banner,
// the text that starts it; an existing one resumes the key stream from its
// last full block and the bytes after it. With mustCreate only a new file
// is made (errno EEXIST when the name is taken).
bool EncLogFile::openFile(std::string* banner, bool mustCreate) {
  if (!folderUsable(g_folder)) return false;
  bool fresh = false;
  int fd = -1;
  if (!mustCreate) fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (mustCreate || (fd < 0 && errno == ENOENT)) {
    fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    fresh = fd >= 0;
    if (fresh) (void)fchmod(fd, 0600);
  }
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_nlink == 1 && (st.st_mode & 077) == 0;
  std::uint8_t reg[8];
  std::memcpy(reg, kLogIv, 8);
  std::uint8_t partial[8] = {};
  std::size_t pos = 0;
  std::size_t len = static_cast<std::size_t>(st.st_size);
  if (ok && fresh) {
    ok = writeAll(fd, kHeader, sizeof kHeader);
    len = sizeof kHeader;
    char text[256];
    char date[64] = "?\n";
    std::time_t now = clock().wallTime();
    if (!ctime_r(&now, date)) std::strcpy(date, "?\n");
    std::snprintf(text, sizeof text, "Log file initialized...\nSystem: %s\nPid=%d\ndate: %s\n\n",
                  "Linux", static_cast<int>(getpid()), date);
    *banner = text;
  } else if (ok) {
    std::uint8_t head[16];
    ok = len >= sizeof kHeader && readAt(fd, head, sizeof head, 0) &&
         std::memcmp(head, kHeader, 16) == 0;
    if (ok) {
      const std::size_t body = len - sizeof kHeader;
      pos = body % 8;
      const std::size_t full = body - pos;
      if (full >= 8) ok = readAt(fd, reg, 8, static_cast<off_t>(sizeof kHeader + full - 8));
      if (ok && pos) ok = readAt(fd, partial, pos, static_cast<off_t>(sizeof kHeader + full));
    }
  }
  ok = ok && stream_->cfb.resume(reg, partial, pos);
  if (!ok) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  generation_ = forkGeneration();
  size_ = len;
  // This process's own file when it made it, or when the file opened again
  // is the one it made.
  FileId id{path_, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
  if (fresh)
    id.creator = static_cast<long>(getpid());
  else if (file_.path == id.path && file_.dev == id.dev && file_.ino == id.ino)
    id.creator = file_.creator;
  file_ = id;
  return true;
}

// The file is full: it is left as it is and the lines go on in a new one,
// named by the time now and, when that name is taken (by this process's
// file of the same second, or by anything someone put there), a sequence
// before ".log.bin". Once it is made, the older full file goes.
bool EncLogFile::openNext(std::string* banner) {
  const FileId full = file_;
  const std::string fullPath = path_;
  closeFile();
  const std::string stem = stemNow();
  unsigned seq = stem == stem_ ? seq_ + 1 : 0;
  for (int tries = 0; tries < 64; ++tries, ++seq) {
    path_ = stem + (seq ? "." + std::to_string(seq) : std::string()) + ".log.bin";
    if (openFile(banner, true)) {
      stem_ = stem;
      seq_ = seq;
      removeOlder();
      older_ = full;
      return true;
    }
    if (errno != EEXIST) break;
  }
  path_ = fullPath;
  return false;
}

// Removes the older full file only when this process made it and the path
// it chose still names that very file (not a link, not a file put there
// since); the folder was found owned by root or us and closed to others.
void EncLogFile::removeOlder() {
  const FileId older = older_;
  older_ = FileId();
  if (older.path.empty() || older.creator != static_cast<long>(getpid())) return;
  struct stat st {};
  if (lstat(older.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      static_cast<std::uint64_t>(st.st_dev) == older.dev &&
      static_cast<std::uint64_t>(st.st_ino) == older.ino)
    (void)unlink(older.path.c_str());
}

// Whether the file behind fd_ is still the one written through it by this
// process: else it is opened anew by its path (and its key stream resumed).
bool EncLogFile::fileUnchanged() {
  if (fd_ < 0) return false;
  struct stat st {};
  return generation_ == forkGeneration() && fstat(fd_, &st) == 0 && st.st_nlink == 1 &&
         static_cast<std::uint64_t>(st.st_size) == size_;
}

bool EncLogFile::writeOut(std::string* plain) {
  if (!fileUnchanged()) closeFile();
  std::string banner;
  if (fd_ < 0 && !openFile(&banner, false)) return false;
  // A full file (one with more than its header) is left for a new one.
  if (banner.empty() && size_ > sizeof kHeader && size_ + plain->size() > g_maxFileBytes &&
      !openNext(&banner)) {
    orvo::core::wipe(plain->data(), plain->size());
    plain->clear();
    return false;
  }
  if (!banner.empty()) plain->insert(0, banner);
  bool ok = size_ + plain->size() <= g_maxFileBytes;
  if (ok && !plain->empty()) {
    std::vector<std::uint8_t> out(plain->size());
    ok = stream_->cfb.update(reinterpret_cast<const std::uint8_t*>(plain->data()), out.data(),
                             out.size()) &&
         writeAll(fd_, out.data(), out.size());
    // After a failed write the file decides where the stream goes on.
    if (ok)
      size_ += out.size();
    else
      closeFile();
  }
  orvo::core::wipe(plain->data(), plain->size());
  plain->clear();
  return ok;
}

bool EncLogFile::append(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  ensurePath();
  if (generation_ != forkGeneration()) {
    // A forked child: the parent writes what it kept back.
    orvo::core::wipe(pending_.data(), pending_.size());
    pending_.clear();
  }
  if (g_deferred && !text.empty()) {
    if (fd_ < 0 || size_ + pending_.size() + text.size() > g_maxFileBytes) {
      // Written at once: the file is new, or the line may not fit.
      if (!flushLocked()) return false;
      std::string plain = text;
      return writeOut(&plain);
    }
    pending_ += text;
    return pending_.size() < kMaxPendingBytes || flushLocked();
  }
  if (!flushLocked()) return false;
  std::string plain = text;
  return writeOut(&plain);
}

bool EncLogFile::flushLocked() {
  if (pending_.empty()) return true;
  std::string plain;
  plain.swap(pending_);
  return writeOut(&plain);
}

bool EncLogFile::flush() {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  return flushLocked();
}

bool EncLogFile::writeLine(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  ensurePath();
  // Read here, in the process that writes: a forked child goes on from its
  // parent's start, on the same clock.
  const std::uint64_t now = monotonicUs();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "*[%08llu] ",
                static_cast<unsigned long long>(now > startUs_ ? now - startUs_ : 0));
  return append(prefix + text + "\n");
}

bool EncLogFile::canLog() { return append(std::string()); }

// ---- masking ----

std::string HexDump(const void* data, std::size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string s;
  s.reserve(length * 3);
  for (std::size_t i = 0; i < length && p; ++i) {
    if (i) s += ' ';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

namespace {
bool isPassThrough(const std::uint8_t* a, std::size_t n) {
  return n >= 2 && a[0] == 0xFF && a[1] == 0xFF;
}
// The allow-list: interindustry commands (class bit 8 clear, secure
// messaging or not) known to carry nothing secret. A pass-through, a
// proprietary class and any other instruction are shown without data.
bool harmlessCommand(const std::uint8_t* a, std::size_t n) {
  if (n < 4 || isPassThrough(a, n) || (a[0] & 0x80)) return false;
  switch (a[1]) {
    case 0xA4:  // SELECT
    case 0xB0:  // READ BINARY
    case 0xB1:
    case 0xB2:  // READ RECORD
    case 0xB3:
    case 0xCA:  // GET DATA
    case 0xCB:
    case 0x84:  // GET CHALLENGE
    case 0x22:  // MANAGE SECURITY ENVIRONMENT (key references)
      return true;
    default: return false;
  }
}
}  // namespace

std::string MaskedApdu(const std::uint8_t* apdu, std::size_t length) {
  if (!apdu) return std::string();
  if (harmlessCommand(apdu, length) || length <= 5) return HexDump(apdu, length);
  return HexDump(apdu, 5) + " [" + std::to_string(length - 5) + " bytes hidden]";
}

std::string MaskedAnswer(const std::uint8_t* cmd, std::size_t cmdLength, const std::uint8_t* answer,
                         std::size_t length) {
  if (!answer) return std::string();
  // Only the answers of the commands above show their data: a decipher's,
  // an ENVELOPE's or a GET RESPONSE's (which may carry either) do not.
  if ((cmd && harmlessCommand(cmd, cmdLength)) || length <= 2) return HexDump(answer, length);
  return "[" + std::to_string(length - 2) + " bytes hidden] " + HexDump(answer + length - 2, 2);
}

// ---- the layer ----

EncLogFile& layerLog() {
  static auto* f = new EncLogFile("kelpie");
  return *f;
}

void hid_EncTrace(int level, const char* format, ...) {
  if (level < currentLogLevel || !format) return;
  va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  layerLog().writeLine(s);
}

void hid_EncTraceMem(int level, const char* label, const void* data, std::size_t length) {
  if (level < currentLogLevel) return;
  layerLog().writeLine(std::string(label ? label : "") + ": " + HexDump(data, length));
}

void hid_EncTraceApdu(int level, const char* label, const std::uint8_t* apdu, std::size_t length) {
  if (level < currentLogLevel) return;
  layerLog().writeLine(std::string(label ? label : "") + ": " + MaskedApdu(apdu, length));
}

void hid_EncTraceAnswer(int level, const char* label, const std::uint8_t* cmd,
                        std::size_t cmdLength, const std::uint8_t* answer, std::size_t length) {
  if (level < currentLogLevel) return;
  layerLog().writeLine(std::string(label ? label : "") + ": " +
                       MaskedAnswer(cmd, cmdLength, answer, length));
}

// ---- the daemon ----

EncLogFile& daemonLog() {
  static EncLogFile* f = [] {
    std::string p = l_GetCurrentProcessPath();
    std::string name = p.substr(p.find_last_of('/') + 1);
    return new EncLogFile(name.empty() ? "pcscd" : name);
  }();
  return *f;
}

void l_enable_debug_log(bool on) { g_daemonThreshold = on ? 5 : 3; }
int l_log_threshold() { return g_daemonThreshold; }

void l_enable_console_log(bool on) {
  if (on && !g_console) std::fputs("console log enabled\n", stderr);
  g_console = on;
}

void l_enable_file_log(bool on) { g_fileLog = on; }

void l_open_log(const char* name) {
  openlog(name, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL0);
  g_syslog = true;
}

namespace {
constexpr std::size_t kMaxPendingLines = 256;
std::vector<std::string> g_pendingLines;  // console and system-log lines kept back

void emitLine(const std::string& s) {
  if (g_console) std::fprintf(stderr, "%s\n", s.c_str());
  if (g_syslog) syslog(LOG_DEBUG, "%s", s.c_str());
}

void emitPendingLines() {
  std::vector<std::string> lines;
  lines.swap(g_pendingLines);
  for (const std::string& s : lines) emitLine(s);
}
}  // namespace

void l_log_line(int level, const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  if (g_fileLog) daemonLog().writeLine(s);
  if (level > g_daemonThreshold) return;
  if (!g_console && !g_syslog) return;
  std::lock_guard<std::recursive_mutex> g(logMutex());
  if (g_deferred) {
    // Kept for the next flush, so a request's answer never waits for a
    // console or the system log.
    g_pendingLines.push_back(std::move(s));
    if (g_pendingLines.size() >= kMaxPendingLines) emitPendingLines();
    return;
  }
  emitLine(s);
}

void l_EncTraceV(int level, const char* format, va_list args) {
  if (level > g_daemonThreshold || !format) return;
  daemonLog().writeLine(vformat(format, args));
}

void l_EncTrace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  l_EncTraceV(level, format, args);
  va_end(args);
}

void l_EncTraceMem(int level, const char* label, const void* data, std::size_t length) {
  if (level > g_daemonThreshold) return;
  daemonLog().writeLine(std::string(label ? label : "") + ": " + HexDump(data, length));
}

bool l_cCanLog() { return daemonLog().canLog(); }

void setDeferredLogWrites(bool on) {
  std::lock_guard<std::recursive_mutex> g(logMutex());
  g_deferred = on;
  if (!on) l_flush_logs();
}

void l_flush_logs() {
  daemonLog().flush();
  layerLog().flush();
  std::lock_guard<std::recursive_mutex> g(logMutex());
  emitPendingLines();
}

std::string l_GetCurrentProcessPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() - 1) return std::string();
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string l_GetModulePathFromAddress(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return std::string();
  // The main program is reported by the name it was started with.
  if (info.dli_fname[0] != '/') return l_GetCurrentProcessPath();
  return info.dli_fname;
}

std::string l_GetCurrentModulePath() {
  return l_GetModulePathFromAddress(reinterpret_cast<const void*>(&l_GetCurrentModulePath));
}

}  // namespace kelpie
