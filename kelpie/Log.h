// Logging of the service: the daemon's level-filtered lines (console,
// syslog) and enciphered trace files for the daemon and for the PC/SC-style
// layer.
//
// Trace files: "<folder>/<name>.YYYY-MM-DD_hh.mm.ss.pid_XXXXXXXX.log.bin"
// (folder "/sc-log" unless setLogFolder changed it), a 16-byte header
// "Salted__" + 8 fixed bytes, then the text enciphered with triple DES in
// 64-bit cipher feedback under the built-in key; a file that is reopened
// resumes the key stream, so the whole file deciphers as one stream. Files
// are created 0600 without following links, only in a folder owned by root
// or by us that others cannot write. A file that reaches the cap
// (kMaxLogFileBytes) is left as it is and the process goes on in a new one
// (a new name: the time of its opening, and ".N" before ".log.bin" when that
// name was taken), with its own header, banner and key stream; the process
// keeps two of its files, removing the older full one when a third starts,
// so its newest lines are always written within twice the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <string>

namespace kelpie {

constexpr std::size_t kMaxLogFileBytes = 32u << 20;
constexpr std::size_t kMaxTraceText = 8192;          // one formatted trace
constexpr std::size_t kMaxPendingBytes = 64u << 10;  // deferred text per file

// Layer threshold: a layer trace of level L is written when L >= this.
extern int currentLogLevel;

// Seam for the trace folder (tests use a private one).
void setLogFolder(const std::string& folder);
std::string logFolder();
// Seam for the cap of one file (tests use a small one); 0 restores
// kMaxLogFileBytes.
void setMaxLogFileBytes(std::size_t bytes);
std::size_t maxLogFileBytes();

// One enciphered log file. It is opened on first use and kept open with
// its key stream; before each write the open file is compared with what was
// written (size, links, process): a file that was truncated, grown,
// removed or replaced is opened again by its path and the key stream
// resumed from its content, as if every write opened the file anew.
// While deferred writes are on (setDeferredLogWrites), lines are kept in
// memory until flush(), or until kMaxPendingBytes are kept.
class EncLogFile {
 public:
  explicit EncLogFile(std::string name);
  ~EncLogFile();
  EncLogFile(const EncLogFile&) = delete;
  EncLogFile& operator=(const EncLogFile&) = delete;
  // Appends one trace line "*[elapsed] text\n", elapsed in microseconds
  // of the monotonic clock since the first path was chosen (it runs on
  // across the files that follow a full one); false when nothing was
  // written.
  bool writeLine(const std::string& text);
  // Opens (creating it with its banner when new) and closes the file.
  bool canLog();
  // Path chosen on first use (empty before).
  std::string path();
  // Writes the lines kept back; false when they could not be written.
  bool flush();
  // Closes the file and forgets the chosen path and the older file, so the
  // next write starts a new file (a new folder, tests).
  void restart();

 private:
  struct Stream;
  // A file by the path this process chose and its identity when opened;
  // creator is this process's id when it created the file, else 0.
  struct FileId {
    std::string path;
    std::uint64_t dev = 0, ino = 0;
    long creator = 0;
  };
  static unsigned forkGeneration();
  bool append(const std::string& text);
  bool ensurePath();
  std::string stemNow() const;
  bool openFile(std::string* banner, bool mustCreate);
  bool openNext(std::string* banner);
  void removeOlder();
  void closeFile();
  bool fileUnchanged();
  bool writeOut(std::string* plain);
  bool flushLocked();
  std::string name_;
  std::string path_;
  std::string stem_;        // path_ without its sequence and ".log.bin"
  unsigned seq_ = 0;        // sequence of path_ within its stem (0: none)
  FileId file_;             // the file of path_
  FileId older_;            // the full file before it
  std::uint64_t startUs_ = 0;
  int fd_ = -1;
  unsigned generation_;     // forks counted when fd_ was opened
  std::uint64_t size_ = 0;  // bytes in the file as written through fd_
  std::string pending_;     // deferred plain text
  Stream* stream_;          // the key stream
};

// Deferred writes (the daemon turns them on while it serves): trace lines
// reach their files, and the daemon's lines its console and the system log,
// at l_flush_logs(), which the daemon calls before every pause and wait,
// and when turned off.
void setDeferredLogWrites(bool on);
void l_flush_logs();

// The layer's traces (file named "kelpie").
void hid_EncTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void hid_EncTraceMem(int level, const char* label, const void* data, std::size_t length);
// A command APDU, or a response to cmd, with secrets hidden (see MaskedApdu).
void hid_EncTraceApdu(int level, const char* label, const std::uint8_t* apdu, std::size_t length);
void hid_EncTraceAnswer(int level, const char* label, const std::uint8_t* cmd,
                        std::size_t cmdLength, const std::uint8_t* answer, std::size_t length);
EncLogFile& layerLog();

// Hex text of an APDU for a trace, masked by allow-list: the data of a
// command is written only when the command is known to carry nothing
// secret (an interindustry SELECT, READ BINARY, READ RECORD, GET DATA, GET
// CHALLENGE or MANAGE SECURITY ENVIRONMENT); any other command (VERIFY,
// CHANGE REFERENCE DATA, RESET RETRY COUNTER and PUT DATA in every form,
// ENVELOPE, key imports, a proprietary class, a pass-through pseudo-APDU
// FF FF ...) shows its first five bytes and the count of hidden bytes.
std::string MaskedApdu(const std::uint8_t* apdu, std::size_t length);
// Hex text of a response: its data only when it answers a command of that
// list, else the count of hidden bytes and the status word (a decipher's
// plain text, an ENVELOPE's answer, a GET RESPONSE that may carry either).
std::string MaskedAnswer(const std::uint8_t* cmd, std::size_t cmdLength, const std::uint8_t* answer,
                         std::size_t length);
std::string HexDump(const void* data, std::size_t length);

// The daemon's log.
void l_enable_debug_log(bool on);  // threshold 5, else 3
void l_enable_console_log(bool on);
void l_enable_file_log(bool on);
void l_open_log(const char* name);  // syslog from now on
int l_log_threshold();
void l_log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void l_EncTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void l_EncTraceV(int level, const char* format, va_list args);
void l_EncTraceMem(int level, const char* label, const void* data, std::size_t length);
bool l_cCanLog();
EncLogFile& daemonLog();

// Path of the running program (/proc/self/exe), of the file that holds
// this library, and of the file that holds an address; empty when unknown.
std::string l_GetCurrentProcessPath();
std::string l_GetCurrentModulePath();
std::string l_GetModulePathFromAddress(const void* address);

}  // namespace kelpie
