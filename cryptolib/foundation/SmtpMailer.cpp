/*
 * Sends one plain-text mail over a blocking IPv4 socket. The constructor settles what needs no
 * connection: the local host name, the sender's user name and the server address. send then opens
 * the socket and walks through greeting, hello, sender, recipient, data and message, giving up at
 * the first reply whose code is not the expected one. Replies are taken from the socket a byte at
 * a time and handed to SmtpReplyReader, which decides where a reply ends.
 */
#include "SmtpMailer.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// ----------------------------------------------------------- reply reader

void SmtpReplyReader::reset() {
  line_.clear();
  lines_ = 0;
  code_ = 0;
  finished_ = false;
}

// A byte fed after Done fails until reset() is called; line_ is left filled at Done because
// lastLine() returns it.
SmtpReplyReader::Status SmtpReplyReader::feed(char c) {
  if (finished_) return Failed;
  if (c != '\n') {
    // The CR counts towards the limit, since it is dropped only once the LF arrives.
    if (line_.size() >= kMaxLine) return Failed;
    line_ += c;
    return NeedMore;
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (++lines_ > kMaxLines) return Failed;
  // Only the last line's code counts: "250-SIZE" is cleared without a look at its digits, "250 OK"
  // goes on below.
  if (line_.size() >= 4 && line_[3] == '-') {
    line_.clear();
    return NeedMore;
  }
  if (line_.size() < 3 || !isdigit(static_cast<unsigned char>(line_[0])) ||
      !isdigit(static_cast<unsigned char>(line_[1])) ||
      !isdigit(static_cast<unsigned char>(line_[2])))
    return Failed;
  code_ = (line_[0] - '0') * 100 + (line_[1] - '0') * 10 + (line_[2] - '0');
  finished_ = true;
  return Done;
}

// ----------------------------------------------------------------- mailer

namespace {
// A line break left in a recipient or subject would end that command or header and start another.
std::string withoutLineBreaks(const char* text) {
  std::string s;
  for (const char* p = text; *p; ++p)
    if (*p != '\r' && *p != '\n') s += *p;
  return s;
}

// The body with CR LF line ends and dot-stuffing, ending in CR LF . CR LF.
std::string bodyOf(const char* text) {
  std::string out;
  bool lineStart = true;
  for (const char* p = text; *p; ++p) {
    // The CR of a CR LF pair is skipped and its LF writes both; a lone CR or a lone LF becomes CR
    // LF too.
    if (*p == '\r' && p[1] == '\n') continue;
    if (*p == '\n' || *p == '\r') {
      out += "\r\n";
      lineStart = true;
      continue;
    }
    // A text line holding just "." would end the message early, so it goes out as "..".
    if (lineStart && *p == '.') out += '.';
    out += *p;
    lineStart = false;
  }
  // The closing dot must stand on a line of its own. An empty text still has lineStart set and
  // gives the dot line alone.
  if (!lineStart) out += "\r\n";
  return out + ".\r\n";
}

// The greeting's last line names ESMTP: an "E" from its fifth character on,
// followed by "SMT" in any case.
bool namesEsmtp(const std::string& line) {
  for (size_t i = 4; i + 3 < line.size(); ++i)
    if (line[i] == 'E' && strncasecmp(line.c_str() + i + 1, "SMT", 3) == 0) return true;
  return false;
}

// Closes the socket on every return path of send; a negative fd is left alone.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
};
}  // namespace

SmtpMailer::SmtpMailer(const char* host, uint16_t port, int timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) localHost_ = name;
  if (localHost_.empty()) localHost_ = "localhost";
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings of pw point into this buffer, so it has to live until pw_name is copied.
  std::vector<char> work(16384);
  if (getpwuid_r(geteuid(), &pw, work.data(), work.size(), &found) == 0 && found && pw.pw_name)
    user_ = std::string(pw.pw_name).substr(0, 15);
  if (user_.empty()) user_ = "unknown";
  server_.sin_family = AF_INET;
  server_.sin_port = htons(port);
  if (!host) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        server_.sin_addr = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        resolved_ = true;
        break;
      }
    }
    freeaddrinfo(res);
  }
}

// The deadline is fixed once and each poll gets only what is left of it. Time-out, closed
// connection, socket error and malformed reply all give -1.
int SmtpMailer::readReply(int fd, std::string* lastLine, int timeoutSeconds) {
  SmtpReplyReader reader;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll takes a negative time-out as endless, so when no whole millisecond is left the wait
    // counts as timed out.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    SmtpReplyReader::Status st = reader.feed(c);
    if (st == SmtpReplyReader::Failed) return -1;
    if (st == SmtpReplyReader::Done) {
      if (lastLine) *lastLine = reader.lastLine();
      return reader.code();
    }
  }
}

bool SmtpMailer::sendLine(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    ssize_t w = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

uint8_t SmtpMailer::send(const char* recipient, const char* subject, const char* text) {
  if (!recipient || !subject || !resolved_) return 0;
  SocketGuard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return 1;
  timeval tv{timeoutSeconds_, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) return 0;
  std::string greeting;
  if (readReply(s.fd, &greeting, timeoutSeconds_) != 220) return 0;
  const std::string hello = (namesEsmtp(greeting) ? "EHLO " : "HELO ") + localHost_ + "\r\n";
  // One command, one reply: the next line is not sent before the code of this one has been
  // checked.
  auto step = [&](const std::string& line, int expected) {
    return sendLine(s.fd, line) && readReply(s.fd, nullptr, timeoutSeconds_) == expected;
  };
  if (!step(hello, 250)) return 0;
  if (!step("mail from: " + user_ + "@" + localHost_ + "\r\n", 250)) return 0;
  if (!step("rcpt to: " + withoutLineBreaks(recipient) + "\r\n", 250)) return 0;
  if (!step("data\r\n", 354)) return 0;
  std::string message =
      "Subject:" + withoutLineBreaks(subject) + "\r\n\r\n" + bodyOf(text ? text : "");
  if (!step(message, 250)) return 0;
  // The server has already accepted the mail with 250, so the outcome of quit does not change the
  // result.
  sendLine(s.fd, "quit\r\n");
  return 255;
}
