// Minimal SMTP sender of the logger's alert mail: one mail per object, to
// an IPv4 address of the host on the given port (25 by default). Lines end
// in CR LF, the body is dot-stuffed, CR and LF are removed from the
// recipient and the subject, and every wait is bounded by the time-out
// (kTimeoutSeconds by default): each write, and each reply as a whole, so
// that a server sending a reply a byte at a time cannot hold the logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// Reads one SMTP reply fed byte by byte: lines end in LF (a CR before it
// is dropped); a line whose fourth character is "-" continues the reply.
// Lines longer than kMaxLine, more than kMaxLines lines, or a last line
// without three leading digits fail the reply.
class SmtpReplyReader {
 public:
  static constexpr size_t kMaxLine = 1024;
  static constexpr int kMaxLines = 64;
  enum Status { NeedMore, Done, Failed };

  Status feed(char c);
  // After Done: the code and the reply's last line (without CR LF).
  int code() const { return code_; }
  const std::string& lastLine() const { return line_; }
  void reset();

 private:
  std::string line_;
  int lines_ = 0;
  int code_ = 0;
  bool finished_ = false;
};

class SmtpMailer {
 public:
  static constexpr int kTimeoutSeconds = 30;

  explicit SmtpMailer(const char* host, uint16_t port = 25, int timeoutSeconds = kTimeoutSeconds);
  SmtpMailer(const SmtpMailer&) = delete;
  SmtpMailer& operator=(const SmtpMailer&) = delete;

  // 255 mail accepted, 0 dialogue failed (or host not resolved), 1 no
  // socket. An absent recipient or subject sends nothing (0).
  uint8_t send(const char* recipient, const char* subject, const char* text);
  // Reads one reply from the socket, all of it within the time-out; its
  // code, or -1.
  static int readReply(int fd, std::string* lastLine = nullptr,
                       int timeoutSeconds = kTimeoutSeconds);

 private:
  bool sendLine(int fd, const std::string& line);

  int timeoutSeconds_;
  std::string localHost_;
  std::string user_;
  sockaddr_in server_{};
  bool resolved_ = false;
};
