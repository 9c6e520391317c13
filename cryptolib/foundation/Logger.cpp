/*
 * Turns printf-style messages into single bounded lines and sends each to a log file or, without
 * one, to the system log. The log methods drop what lies above the object's level, format the rest
 * and hand it to write, which picks the destination and adds the console copy and the mail.
 * Identity, facility, file and SMTP host sit in one process-wide Settings object that is read
 * without a lock, so configuration has to come before other threads start logging.
 */
#include "Logger.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include "MessageTable.h"
#include "SmtpMailer.h"
#include "TimeValue.h"

namespace {

// The flags keep a null argument, which turns a feature off, apart from an empty text.
struct Settings {
  bool hasIdent = false;
  std::string ident;
  int facility = 0;
  bool hasLogFile = false;
  std::string logFile;
  bool hasSmtpHost = false;
  std::string smtpHost;
};

Settings& settings() {
  static Settings s;
  return s;
}

void assign(bool* has, std::string* value, const char* text) {
  *has = text != nullptr;
  *value = text ? text : "";
}

// openlog keeps the pointer: the identity lives in the settings. The
// connection to the system log is made by the first message (a process
// that logs nothing never connects).
void openSystemLog() {
  const Settings& s = settings();
  openlog(s.hasIdent ? s.ident.c_str() : nullptr, LOG_PID | LOG_CONS | LOG_NOWAIT, s.facility);
}

void systemLog(int priority, const char* text) {
  if (Logger::seams().syslogWrite) {
    Logger::seams().syslogWrite(priority, text);
    return;
  }
  openSystemLog();  // closelog drops the identity: give it again
  // The text goes through "%s" so that a percent sign in it is not read as a conversion.
  syslog(priority, "%s", text);
}

time_t currentTime() { return Logger::seams().now ? Logger::seams().now() : time(nullptr); }

bool isNullDevice(const std::string& path) { return path == "NUL" || path == "/dev/null"; }

// Formats into at most kMaxLine bytes, then makes the text one line.
std::string formatMessage(const char* format, va_list ap) {
  if (!format) return std::string();
  char buffer[Logger::kMaxLine + 1];
  int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text would have had: for 20000, only the first 16384
  // bytes are in the buffer. A text cut here is still marked, because with its newline it exceeds
  // kMaxLine in boundedLine.
  std::string text(
      buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// prefix + text + "\n" within kMaxLine, cut at a character boundary.
std::string boundedLine(const std::string& prefix, const std::string& text) {
  static const char kCut[] = " [...]";
  std::string line = prefix + text;
  if (line.size() + 1 > Logger::kMaxLine) {
    // Room is left for the newline and the 6 bytes of the mark: 16384 - 1 - 6 = 16377. If
    // line[keep] is a UTF-8 continuation byte, the loop steps back to the character's first byte,
    // so the whole character is dropped.
    size_t keep = Logger::kMaxLine - 1 - (sizeof kCut - 1);
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    line.resize(keep);
    line += kCut;
  }
  return line + "\n";
}

// The file is opened anew for each line, so after a rotation the next line creates a fresh one
// when flags include O_CREAT.
void appendTo(const std::string& path, const std::string& line, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the line is lost, as documented
  ssize_t r;
  do {
    r = ::write(fd, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

Logger::Seams& Logger::seams() {
  static Seams s;
  return s;
}

Logger::Logger() : Logger(kDefaultLevel) {}

// The tag is the low 32 bits of the constructing thread's pthread_self(), so it names that thread
// even if another one logs later.
Logger::Logger(uint8_t level)
    : level_(level),
      threadTag_(static_cast<uint32_t>(
          reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())))) {}

void Logger::setMailSubject(const char* text) { assign(&hasSubject_, &subject_, text); }

void Logger::setMailRecipient(const char* text) { assign(&hasRecipient_, &recipient_, text); }

void Logger::configure(const char* ident, int facility, const char* logFile, const char* smtpHost) {
  Settings& s = settings();
  assign(&s.hasLogFile, &s.logFile, logFile);
  configureSyslog(ident, facility, smtpHost);
}

void Logger::configureSyslog(const char* ident, int facility, const char* smtpHost) {
  Settings& s = settings();
  // Closed before the identity changes: openlog kept a pointer into s.ident, which the assignment
  // may reallocate.
  closelog();
  assign(&s.hasIdent, &s.ident, ident);
  s.facility = facility;
  assign(&s.hasSmtpHost, &s.smtpHost, smtpHost);
  openSystemLog();
}

void Logger::rotateLogFile() {
  const Settings& s = settings();
  if (!s.hasLogFile || isNullDevice(s.logFile)) return;
  TimeValue now;
  now.setGeneralizedTime(currentTime());
  char* date = now.toLocalFormatted("%Y%m%d");
  if (!date) return;
  std::string target = s.logFile + "." + date;
  delete[] date;
  for (int i = 0; i < 1000; ++i) {
    std::string name = i == 0 ? target : target + "." + std::to_string(i);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file created
    // meanwhile is not overwritten. A taken name leads to the next suffix, up to ".999"; another
    // error ends the attempt.
    if (renameat2(AT_FDCWD, s.logFile.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return;
    if (errno != EEXIST) return;
  }
}

void Logger::log(int priority, const char* format, ...) {
  if (priority > level_) return;
  va_list ap;
  va_start(ap, format);
  std::string message = formatMessage(format, ap);
  va_end(ap);
  write(priority, false, 0, true, message);
}

void Logger::logCode(int priority, uint32_t code, const char* format, ...) {
  if (priority > level_) return;
  va_list ap;
  va_start(ap, format);
  std::string message = formatMessage(format, ap);
  va_end(ap);
  write(priority, true, code, false, message);
}

void Logger::logMessage(int priority, uint32_t code) {
  logCode(priority, code, "%s", messageText(code));
}

void Logger::write(int priority, bool withCode, uint32_t code, bool mail,
                   const std::string& message) {
  const Settings& s = settings();
  if (s.hasLogFile) {
    TimeValue now;
    now.setGeneralizedTime(currentTime());
    char* date = now.toLocalString();
    std::string prefix = std::string(date ? date : "") + " " + s.ident + "[" +
                         std::to_string(static_cast<unsigned long>(getpid())) + "l." +
                         std::to_string(threadTag_) + "l]: ";
    delete[] date;
    std::string line = boundedLine(prefix, message);
    appendTo(isNullDevice(s.logFile) ? "/dev/null" : s.logFile, line, O_RDWR | O_CREAT | O_APPEND);
    // The console is opened without O_CREAT, so a missing device is not created as a file;
    // O_NOCTTY keeps it from becoming the controlling terminal.
    if (priority < 3)
      appendTo(seams().consolePath, line, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK);
  } else if (withCode) {
    syslogCode(priority, code, boundedLine("", message).c_str());
  } else {
    std::string line = boundedLine("", message);
    line.pop_back();
    systemLog(priority, line.c_str());
    if (!seams().syslogWrite) closelog();
  }
  // Exactly priority 2: 0 and 1 reach the console but are not mailed. The mail carries the message
  // without the line's prefix.
  if (mail && priority == 2 && s.hasSmtpHost && hasRecipient_ && hasSubject_) {
    SmtpMailer mailer(s.smtpHost.c_str(), seams().smtpPort);
    mailer.send(recipient_.c_str(), subject_.c_str(), message.c_str());
  }
}

// Does not check a level; callers filter first. Code 0x1F at priority 3 gives "Maj 0000001F "
// before the text.
void Logger::syslogCode(int priority, uint32_t code, const char* text) {
  const char* label = priority <= 2   ? "Cri"
                      : priority == 3 ? "Maj"
                      : priority == 4 ? "War"
                      : priority == 5 ? "Nor"
                                      : "Min";
  // Line breaks at the end are removed, among them the one boundedLine adds in write.
  std::string t = text ? text : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  char head[32];
  std::snprintf(head, sizeof head, "%s %.8lX ", label, static_cast<unsigned long>(code));
  systemLog(priority, (head + t).c_str());
}
