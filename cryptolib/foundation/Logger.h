// The library's logger. A message of priority p (syslog: 0 emergency ... 7
// debug) is handled when p <= the object's level (6 by default). With a
// log file configured it is appended to the file as one line
//   "<local date %x %H:%M:%S zone> <ident>[<pid>l.<thread>l]: <text>\n"
// and, for priorities below 3, also written to the console device; without
// one it goes to the system log. A priority-2 message of log() is mailed
// when an SMTP host, a recipient and a subject are set.
//
// Lines are at most kMaxLine bytes (longer ones end in " [...]"); CR and LF
// inside a message become blanks, so a message is always one line. The log
// file "NUL" is the null device. Settings are process-wide and configured
// once at start; each Logger object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class Logger {
 public:
  static constexpr size_t kMaxLine = 16 * 1024;
  static constexpr uint8_t kDefaultLevel = 6;

  Logger();
  explicit Logger(uint8_t level);
  ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  uint8_t getLevel() const { return level_; }
  void setLevel(uint8_t level) { level_ = level; }
  void enableAll() { level_ = 7; }
  void disableAll() { level_ = 0; }
  void setMailSubject(const char* text);
  void setMailRecipient(const char* text);

  // Process-wide: identity, syslog facility, log-file path (null: system
  // log) and SMTP host (null: no mail); reopens the system log.
  static void configure(const char* ident, int facility, const char* logFile, const char* smtpHost);
  // The same, leaving the log-file path as it is.
  static void configureSyslog(const char* ident, int facility, const char* smtpHost);
  // Renames the log file to "<path>.YYYYMMDD" (local date), never over an
  // existing file: ".1", ".2", ... are added until the name is free.
  // Nothing happens without a log file, or with the null device.
  static void rotateLogFile();

  void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The code appears only in the system-log form; never mails.
  void logCode(int priority, uint32_t code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // logCode with the message table's text of the code, taken as it stands.
  void logMessage(int priority, uint32_t code);
  // syslog(priority, "%s %.8lX %s", label, code, text); labels Cri (0-2),
  // Maj (3), War (4), Nor (5), Min (6, 7 and any other).
  static void syslogCode(int priority, uint32_t code, const char* text);

  // Where time, system-log entries, the console copy and the mail go;
  // tests replace them.
  struct Seams {
    time_t (*now)() = nullptr;                                      // null: time()
    void (*syslogWrite)(int priority, const char* text) = nullptr;  // null: syslog()
    std::string consolePath = "/dev/console";
    uint16_t smtpPort = 25;
  };
  static Seams& seams();

 private:
  void write(int priority, bool withCode, uint32_t code, bool mail, const std::string& message);

  uint8_t level_;
  bool hasSubject_ = false;
  bool hasRecipient_ = false;
  std::string subject_;
  std::string recipient_;
  uint32_t threadTag_;
};
