/*
 * Fetches DER objects over plain HTTP and sends bodies by POST or PUT, with a fresh connection for
 * each redirect hop. A URL is parsed, a Transfer connects and sends the head, the reply headers
 * are parsed, and only then is the body framing chosen and the body read, so that order must hold.
 * Objects pass from the Transfer through readObject to an ObjectSink in blocks, decoded on the way
 * when they come as Base64 or PEM. Process-wide settings supply time-out, proxy and credentials,
 * while a per-thread deadline can shorten a transfer.
 */
#include "HttpClient.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "Base64.h"
#include "Buffer.h"
#include "HeapCopy.h"
#include "NetInterrupt.h"
#include "Socket.h"

namespace {

constexpr size_t kMaxHost = 128;
constexpr size_t kMaxUrl = 4096;
constexpr size_t kMaxAuthHeader = 512;
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHeaderFields = 64;
constexpr size_t kMaxChunkLine = 1024;
// Base64 text of the largest object, with line breaks and armour.
constexpr uint64_t kMaxObjectText =
    uint64_t(http::kMaxObject) / 3 * 4 + (uint64_t(http::kMaxObject) >> 4) + 4096;

// A negative timeout stands for the Socket's default, and version 1 sends HTTP/1.0 while any other
// value sends HTTP/1.1. The two authorization strings hold whole header lines without CR LF, ready
// to be appended to a request head.
struct Settings {
  int timeout = -1;
  int version = 1;
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyAuth;
  bool proxyOn = false;
  std::string serverAuth;
  bool serverAuthOn = false;
};

// The single instance is built on first use and lives until the process ends; the setters change
// it in place.
Settings& httpSettings() {
  static Settings s;
  return s;
}

Settings& httpsSettings() {
  static Settings s;
  return s;
}

bool startsNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Changes ASCII letters only and keeps the length, which lets findLink use positions found in the
// lowered copy on the original text.
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL escapes over n bytes: a plus becomes a blank, up to two hex digits after a percent
// sign make one byte, and a carriage return is dropped whether raw or escaped. So "a%20b+c" gives
// "a b c", and "%41b" gives "Ab" since a third digit is not taken.
std::string decodePath(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int v = 0, digits = 0;
      // The bound i + 1 < n keeps the look-ahead inside the text when it ends in a percent sign or
      // a lone digit.
      while (digits < 2 && i + 1 < n && hexValue(p[i + 1]) >= 0) {
        v = v * 16 + hexValue(p[++i]);
        ++digits;
      }
      if (v != 13) out += static_cast<char>(v);
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Bytes outside 0x21-0x7E go on the request line as %XX.
std::string encodeTarget(const std::string& s) {
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Blanks and line ends are escaped, so none can end the request line early; a blank becomes
    // %20. A percent sign is printable and passes unchanged, which keeps the escapes already
    // present in a query.
    if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Total size of the DER element whose header starts bytes (n of them held),
// 0 when the header is incomplete, indefinite or longer than 4 length bytes.
uint64_t derTotal(const uint8_t* bytes, size_t n) {
  if (n < 2) return 0;
  uint8_t first = bytes[1];
  // Short form: the second byte is the length itself, so 30 05 gives 2 + 5 = 7.
  if (first < 0x80) return 2u + first;
  size_t count = first & 0x7F;
  // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0A the count is
  // 2 and the length 0x010A = 266, so the total is 2 + 2 + 266 = 270.
  if (count == 0 || count > 4 || n < 2 + count) return 0;
  uint64_t len = 0;
  for (size_t i = 0; i < count; ++i) len = (len << 8) | bytes[2 + i];
  return 2 + count + len;
}

// One reply being read: the bytes received but not yet used, the body's
// framing, and the deadline of the whole exchange.
http::ReplySource replySource = nullptr;
// Index handed to the reply source for the next connection; setReplySource starts it again at 0.
int replyConnections = 0;

// The deadline of the http::Deadline that bounds this thread's transfers,
// 0 while none does.
thread_local long long fetchDeadline = 0;

// Whole seconds left before a deadline, at least one (a Socket time-out of
// 0 would mean no limit).
int secondsLeft(long long deadline) {
  // Rounds up, so 1500 ms left gives 2 seconds. A deadline already past gives 1, which is why
  // late() has to be asked separately.
  const long long left = deadline - Socket::monotonicMs();
  return left <= 1000 ? 1 : static_cast<int>(std::min<long long>((left + 999) / 1000, 1 << 30));
}

// One connection with its receive buffer. Headers and body are taken from the same in_, so body
// bytes that arrive along with the headers are kept for bodySome. Call headerBlock first, then
// setFraming, then the body readers.
class Transfer {
 public:
  Socket socket;
  long long deadline = 0;
  bool replayed = false;  // bytes come from the reply source, not the socket
  std::string replay;

  explicit Transfer(int timeout) {
    int t = timeout < 0 ? Socket::kDefaultTimeout : timeout;
    deadline = Socket::monotonicMs() + static_cast<long long>(t) * 1000;
    // A bounding http::Deadline can only bring the end forward. It is read once here, so one
    // created later does not affect this transfer.
    if (fetchDeadline != 0 && fetchDeadline < deadline) deadline = fetchDeadline;
    socket.setTimeout(secondsLeft(deadline));
  }
  bool late() const { return Socket::monotonicMs() >= deadline; }

  int send(const std::string& s) { return replayed ? 0 : socket.sendBytes(s.data(), s.size()); }
  int sendBytes(const uint8_t* bytes, size_t n) {
    return replayed ? 0 : socket.sendBytes(bytes, n);
  }

  // Receives one more block; 0, or the Socket's failure (1 closed, 60).
  int more() {
    // Used bytes are dropped before receiving: all at once when nothing is left, otherwise only
    // past 64 KB, so that the remaining bytes are not shifted on every call.
    if (at_ == in_.size()) {
      in_.clear();
      at_ = 0;
    } else if (at_ > 65536) {
      in_.erase(0, at_);
      at_ = 0;
    }
    // Hands out the supplied reply in blocks of at most 16 KB and reports closure once it is used
    // up, so the parsing code runs as it does over a socket.
    if (replayed) {
      if (replay.empty()) return 1;  // closed
      size_t n = std::min<size_t>(replay.size(), 16384);
      in_.append(replay, 0, n);
      replay.erase(0, n);
      return 0;
    }
    // Checked before each receive because the socket time-out bounds only a single wait; a slow
    // trickle of bytes would otherwise hold the exchange open past the deadline.
    if (late()) {
      net::noteFailure("tempo scaduto");
      return Socket::kTimedOut;
    }
    socket.setTimeout(secondsLeft(deadline));
    char block[16384];
    size_t got = 0;
    int r = socket.receiveSome(block, sizeof block, &got);
    if (r == 0) in_.append(block, got);
    if (r == Socket::kTimedOut) net::noteFailure("tempo scaduto");
    else if (r != 0 && r != 1 && r != ECANCELED) net::noteFailure(std::strerror(r));
    return r;
  }

  // The header block up to its empty line, without it; false when too
  // long, cut short or late.
  bool headerBlock(std::string* out) {
    size_t from = at_;
    for (;;) {
      // Starts a little before the new bytes so that a terminator split between two receives is
      // found: with "\n\r" at the end of one block and "\n" at the start of the next, the search
      // has to back up two bytes.
      size_t end = in_.find("\n\r\n", from > 2 ? from - 2 : 0);
      size_t end2 = in_.find("\n\n", from > 1 ? from - 1 : 0);
      size_t stop = std::string::npos, skip = 0;
      if (end != std::string::npos) stop = end, skip = 3;
      // Bare LF line ends are accepted too, and whichever empty line comes first ends the block.
      // skip covers the whole terminator, so at_ then stands on the first byte after it.
      if (end2 != std::string::npos && end2 < stop) stop = end2, skip = 2;
      if (stop != std::string::npos && stop - at_ + 1 <= http::kMaxHeaders) {
        out->assign(in_, at_, stop + 1 - at_);
        at_ = stop + skip;
        return true;
      }
      if (in_.size() - at_ > http::kMaxHeaders) return false;
      from = in_.size();
      if (more() != 0) return false;
    }
  }

  // Chooses how the body ends, in order of precedence: no body, chunked, Content-Length, or the
  // closing of the connection. Chunked wins over a Content-Length, and contentLength() then stays
  // -1, as it does when the length is missing or malformed.
  void setFraming(const http::Headers& h, bool bodyless) {
    ended_ = false;
    needCrlf_ = false;
    const std::string* te = h.find("Transfer-Encoding");
    const std::string* cl = h.find("Content-Length");
    contentLength_ = -1;
    if (bodyless) {
      framing_ = kLength;
      left_ = 0;
    } else if (te && lowered(*te).find("chunked") != std::string::npos) {
      framing_ = kChunked;
      left_ = 0;
    } else if (cl) {
      framing_ = kLength;
      uint64_t v = 0;
      bool ok = !cl->empty();
      for (char c : *cl) {
        // The test on v comes before the multiplication: v is at most 2^50 here, so v * 10 + 9
        // stays below 2^54 and cannot overflow. Signs, blanks and lists such as "10, 10" are
        // refused, and kBroken then makes each body read fail.
        if (c < '0' || c > '9' || v > (uint64_t(1) << 50))
          ok = false;
        else
          v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) {
        framing_ = kBroken;
        return;
      }
      left_ = v;
      contentLength_ = static_cast<long long>(v);
    } else {
      framing_ = kClose;
    }
  }
  long long contentLength() const { return contentLength_; }

  // Up to max body bytes: > 0 bytes copied, 0 at the body's end, -1 on
  // failure (cut short, late, bad chunk framing).
  long long bodySome(uint8_t* out, size_t max) {
    if (framing_ == kBroken) return -1;
    // left_ at 0 means that a new chunk header is due. For the body "5\r\nhello\r\n0\r\n\r\n" the
    // size 5 is read and the data returned; the call after that takes the CR LF behind the data,
    // reads size 0 and the empty line, and returns 0.
    if (framing_ == kChunked && left_ == 0) {
      if (ended_) return 0;
      if (needCrlf_) {
        std::string line;
        if (!readLine(&line) || !line.empty()) return -1;
        needCrlf_ = false;
      }
      std::string line;
      if (!readLine(&line)) return -1;
      uint64_t v = 0;
      size_t digits = 0;
      for (char c : line) {
        int d = hexValue(c);
        // Stops at the first non-digit, so a chunk extension is ignored: "1A;x" gives 26. At most
        // eight digits keep the size within 32 bits.
        if (d < 0) break;
        if (++digits > 8) return -1;
        v = v * 16 + static_cast<uint64_t>(d);
      }
      if (digits == 0) return -1;
      if (v == 0) {
        // Trailer fields up to the empty line.
        for (int i = 0; i < 64; ++i) {
          if (!readLine(&line)) return -1;
          if (line.empty()) {
            ended_ = true;
            return 0;
          }
        }
        return -1;
      }
      left_ = v;
      needCrlf_ = true;
    }
    if (framing_ != kClose && left_ == 0) return 0;
    if (at_ == in_.size()) {
      int r = more();
      // Closure is a proper end only when nothing announced the length; with a Content-Length or
      // chunks it means the body was cut short.
      if (r == 1 && framing_ == kClose) return 0;
      if (r != 0) return -1;
    }
    size_t n = in_.size() - at_;
    if (n > max) n = max;
    // Takes nothing beyond the announced length or the current chunk; what follows stays in in_
    // for the next read.
    if (framing_ != kClose && n > left_) n = static_cast<size_t>(left_);
    std::memcpy(out, in_.data() + at_, n);
    at_ += n;
    if (framing_ != kClose) left_ -= n;
    return static_cast<long long>(n);
  }

  // bodySome may return less than asked, so this loops until n bytes are there. An early end of
  // the body counts as a failure, just as an error does.
  bool bodyExact(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      long long r = bodySome(out + done, n - done);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // The whole body into text, failing over cap bytes.
  bool bodyAll(std::string* text, uint64_t cap) {
    // An announced length over the cap is refused before any of the body is read; an unknown one
    // is -1 and passes, leaving the running check in the loop to enforce the cap.
    if (contentLength_ > static_cast<long long>(cap)) return false;
    uint8_t block[16384];
    for (;;) {
      long long r = bodySome(block, sizeof block);
      if (r < 0) return false;
      if (r == 0) return true;
      if (text->size() + static_cast<uint64_t>(r) > cap) return false;
      text->append(reinterpret_cast<char*>(block), static_cast<size_t>(r));
    }
  }

 private:
  enum Framing { kLength, kChunked, kClose, kBroken };

  // Reads one line of chunk framing, ended by LF, with an optional CR removed. A line longer than
  // kMaxChunkLine fails instead of letting in_ grow without bound.
  bool readLine(std::string* line) {
    for (;;) {
      size_t nl = in_.find('\n', at_);
      if (nl != std::string::npos && nl - at_ <= kMaxChunkLine) {
        line->assign(in_, at_, nl - at_);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        at_ = nl + 1;
        return true;
      }
      if (in_.size() - at_ > kMaxChunkLine) return false;
      if (more() != 0) return false;
    }
  }

  std::string in_;
  // Start of the unused bytes of in_; everything before it has been consumed.
  size_t at_ = 0;
  Framing framing_ = kClose;
  // Bytes still due in the body (kLength) or in the current chunk (kChunked); not used with
  // kClose.
  uint64_t left_ = 0;
  long long contentLength_ = -1;
  bool ended_ = false;
  bool needCrlf_ = false;
};

// Fills h from the block that headerBlock returned: a strict status line, then the fields in order
// of arrival, repeats included. An overlong line, too many fields or a status of 000 fails the
// whole reply, while a line without a colon or one starting with a blank (a folded continuation)
// is skipped.
bool parseHeaderBlock(const std::string& block, http::Headers* h) {
  h->status = 0;
  h->fields.clear();
  size_t pos = 0;
  bool first = true;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string::npos) nl = block.size();
    std::string line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxHeaderLine) return false;
    if (first) {
      first = false;
      // "HTTP/1.x NNN" and an optional reason.
      if (line.size() < 12 || std::strncmp(line.c_str(), "HTTP/1.", 7) != 0 || line[7] < '0' ||
          line[7] > '9' || line[8] != ' ')
        return false;
      for (int i = 9; i < 12; ++i)
        if (line[static_cast<size_t>(i)] < '0' || line[static_cast<size_t>(i)] > '9') return false;
      if (line.size() > 12 && line[12] != ' ') return false;
      // In "HTTP/1.1 200 OK" the version digit is at 7, the blank at 8 and the status at 9 to 11,
      // already checked to be digits.
      h->status = std::atoi(line.substr(9, 3).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') continue;
    if (h->fields.size() >= kMaxHeaderFields) return false;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    size_t e = line.size();
    while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    // A NUL or CR within a value is read as a blank (RFC 9110 5.5), so no
    // reader of the value sees it cut short.
    std::string value = line.substr(v, e - v);
    for (char& c : value)
      if (c == '\0' || c == '\r') c = ' ';
    h->fields.emplace_back(line.substr(0, colon), std::move(value));
  }
  return h->status != 0;
}

bool readHeaders(Transfer& t, http::Headers* h) {
  std::string block;
  return t.headerBlock(&block) && parseHeaderBlock(block, h);
}

// Port 80 is left out since it is the default of http; callers have already limited u to that
// scheme.
std::string hostField(const http::Url& u) {
  return u.port == 80 ? u.host : u.host + ":" + std::to_string(u.port);
}

// A proxy needs the absolute URL on the request line, a server only path and query. The path was
// decoded by parseUrl and is escaped again here; the query was kept raw.
std::string targetOf(const http::Url& u, const std::string& url, const Settings& s) {
  if (s.proxyOn) return encodeTarget(url);
  return encodeTarget(u.path.empty() ? "/" : u.path) + encodeTarget(u.query);
}

// Overwrites a text that held a password, then empties it.
void wipeText(std::string& text) {
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset of memory that is not
  // read again. Only the current storage is wiped, so text must not have been reallocated while it
  // held a secret.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Ends the request head: the authorization lines and the blank line,
// appended with no reallocation (which would leave a copy of the
// credentials behind). The caller wipes the request once sent.
void endHead(std::string& req, const Settings& s) {
  const bool proxy = s.proxyOn && !s.proxyAuth.empty();
  const bool server = s.serverAuthOn && !s.serverAuth.empty();
  // Each line needs its length plus 2 for CR LF, and the last 2 are for the blank line. A
  // 40-character proxy line alone therefore adds 40 + 2 + 2 = 44 bytes.
  req.reserve(req.size() + (proxy ? s.proxyAuth.size() + 2 : 0) +
              (server ? s.serverAuth.size() + 2 : 0) + 2);
  if (proxy) req.append(s.proxyAuth).append("\r\n");
  if (server) req.append(s.serverAuth).append("\r\n");
  req.append("\r\n");
}

const char* versionText(const Settings& s) {
  return s.version == 1 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
}

// Opens the connection, to the proxy when one is set and otherwise to the URL's host; 0 means
// connected. With a reply source installed no network is touched: the transfer is loaded with the
// reply for this connection's index, and its sends succeed without effect.
int connectFor(Transfer& t, const http::Url& u, const Settings& s) {
  if (t.late()) {
    net::noteFailure("tempo scaduto");
    return Socket::kTimedOut;
  }
  if (replySource) {
    t.replayed = true;
    t.replay = replySource(replyConnections++);
    return 0;
  }
  if (s.proxyOn) return t.socket.connect(s.proxyHost.c_str(), static_cast<uint16_t>(s.proxyPort));
  return t.socket.connect(u.host.c_str(), static_cast<uint16_t>(u.port));
}

// The path with "." and ".." segments applied (RFC 3986, 5.2.4); the
// query is left alone.
std::string withoutDotSegments(const std::string& ref) {
  size_t q = ref.find('?');
  std::string path = ref.substr(0, q), rest = q == std::string::npos ? "" : ref.substr(q);
  std::vector<std::string> out;
  size_t pos = 1;
  // The loop also runs for pos equal to the size, so a trailing slash yields a last empty segment
  // and "/a/" stays "/a/".
  while (pos <= path.size()) {
    size_t e = path.find('/', pos);
    if (e == std::string::npos) e = path.size();
    std::string seg = path.substr(pos, e - pos);
    bool last = e == path.size();
    if (seg == "..") {
      // Going up at the root has no effect. A final ".." or "." leaves an empty segment, so
      // "/a/b/.." becomes "/a/" with its slash, while "/a/b/../c" becomes "/a/c".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (seg == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    pos = e + 1;
  }
  std::string joined;
  for (const auto& seg : out) joined += "/" + seg;
  return (joined.empty() ? "/" : joined) + rest;
}

// The next URL of a Location or link, relative ones resolved against the
// current one; empty when it is not a plain http:// URL.
std::string resolve(const http::Url& base, const std::string& ref) {
  if (ref.empty() || ref.size() > kMaxUrl) return {};
  size_t colon = ref.find(':');
  size_t slash = ref.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
    return startsNoCase(ref, "http://") ? ref : std::string();
  std::string origin = "http://" + hostField(base);
  // Two leading slashes name a new host, so this must be tested before the single slash.
  if (ref.compare(0, 2, "//") == 0) return "http:" + ref;
  if (ref[0] == '/') return origin + withoutDotSegments(ref);
  std::string dir = base.path.empty() ? "/" : encodeTarget(base.path);
  // Drops what follows the last slash: with base path "/a/b" and reference "c" the resulting path
  // is "/a/c".
  dir.erase(dir.rfind('/') + 1);
  return origin + withoutDotSegments(dir + ref);
}

// First href="..." or href='...' of a page.
bool findLink(const std::string& page, std::string* link) {
  // The attribute name is sought in the lowered copy, but the value is cut from the original,
  // since case matters in a path.
  std::string low = lowered(page);
  size_t h = low.find("href=");
  if (h == std::string::npos) return false;
  size_t q = page.find_first_of("\"'", h + 5);
  if (q == std::string::npos) return false;
  size_t e = page.find_first_of("\"'", q + 1);
  if (e == std::string::npos) return false;
  *link = page.substr(q + 1, e - q - 1);
  return true;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHtml(const http::Headers& h) {
  const std::string* ct = h.find("Content-Type");
  return ct && lowered(*ct).find("text/html") != std::string::npos;
}

// GET with redirections and HTML links; on success the transfer stands at
// the body of a 200 reply that is not a page.
std::unique_ptr<Transfer> requestGet(const char* url, http::Headers* h) {
  const Settings& s = httpSettings();
  // Cleared first because the fallback messages, here and in bodyRefused, are noted only when none
  // is present yet.
  net::clearFailure();
  if (!url) return nullptr;
  std::string current = url;
  // Each pass makes a new Transfer, so the configured time-out starts anew per hop; only an
  // http::Deadline bounds the whole chain. At most kMaxHops + 1 requests are sent.
  for (int hop = 0; hop <= http::kMaxHops; ++hop) {
    http::Url u;
    if (!parseUrl(current.c_str(), &u) || u.scheme != http::kHttp) return nullptr;
    auto t = std::make_unique<Transfer>(s.timeout);
    if (connectFor(*t, u, s) != 0) return nullptr;
    std::string req =
        "GET " + targetOf(u, current, s) + versionText(s) +
        "User-Agent: Mozilla/4.0 (compatible)\r\nAccept: */*\r\nHost: " + hostField(u) +
        "\r\nConnection: close\r\nCache-control: no-cache\r\n";
    endHead(req, s);
    const bool sent = t->send(req) == 0;
    // Wiped before the result is looked at, so the credentials are gone from req on the failure
    // path too.
    wipeText(req);
    if (!sent || !readHeaders(*t, h)) {
      if (net::lastFailure().empty()) net::noteFailure("nessuna risposta dal server");
      return nullptr;
    }
    const std::string* location = h->find("Location");
    if (isRedirect(h->status) && location) {
      // An address that resolve refuses comes back empty, and parseUrl then ends the chain on the
      // next pass.
      current = resolve(u, *location);
      continue;
    }
    if (h->status != 200) {
      net::noteFailure("risposta HTTP " + std::to_string(h->status));
      return nullptr;
    }
    t->setFraming(*h, false);
    // Only a page has its body read here, to find the link to follow; anything else is returned
    // with the framing set and the body unread.
    if (!isHtml(*h)) return t;
    std::string page, link;
    if (!t->bodyAll(&page, http::kMaxHtml) || !findLink(page, &link) ||
        startsNoCase(link, "mailto:"))
      return nullptr;
    current = resolve(u, link);
  }
  net::noteFailure("troppi rinvii");
  return nullptr;
}

// Base64 or PEM text decoded as it arrives, so that neither the text nor a
// copy of it is held: armour lines ("-----BEGIN ...") are skipped, white
// space is dropped, any other byte fails. Significant characters are
// decoded in whole groups of four (a group never spans two calls of the
// decoder) into the Buffer, which ends holding exactly one DER element.
enum TextKind : uint8_t { kForeign, kSignificant, kBlank, kNewline };
// Lookup table built at compile time, one kind per byte value. The white space entries are set
// after the loop because the loop marks them foreign; '=' counts as significant so that padding
// reaches the decoder.
struct TextKinds {
  uint8_t kind[256];
  constexpr TextKinds() : kind() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      kind[c] = alnum || c == '+' || c == '/' || c == '=' ? kSignificant : kForeign;
    }
    kind[0x20] = kind[0x09] = kind[0x0D] = kBlank;  // blank, tab, CR
    kind[0x0A] = kNewline;
  }
};
constexpr TextKinds kTextKinds;

class TextDecoder {
 public:
  explicit TextDecoder(http::ObjectSink* out) : out_(out) {}

  // Takes the text in pieces cut anywhere: state_, dashes_ and pending_ carry over, so an armour
  // line split into "--" and "---BEGIN" is still recognised. False means a foreign byte, a failed
  // decode or a refusal by the sink, and readText then stops.
  bool feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      if (state_ == kSkip) {
        if (c == '\n') {
          state_ = kLineStart;
          dashes_ = 0;
        }
        continue;
      }
      if (state_ == kLineStart) {
        if (c == '-') {
          // Five dashes at the start of a line make it armour, skipped up to its line feed; fewer,
          // followed by anything else, fail at the test below.
          if (++dashes_ == 5) state_ = kSkip;
          continue;
        }
        if (dashes_ != 0) return false;  // a '-' is neither Base64 nor white space
        state_ = kInLine;
      }
      const uint8_t kind = kTextKinds.kind[c];
      if (kind == kNewline) {
        state_ = kLineStart;
        dashes_ = 0;
        continue;
      }
      if (kind == kBlank) continue;
      if (kind != kSignificant) return false;
      pending_[count_++] = static_cast<char>(c);
      // pending_ is emptied as soon as it is full, so the store above stays in bounds. Its size is
      // a multiple of 4, hence a full one leaves no rest.
      if (count_ == sizeof pending_ && !flush()) return false;
    }
    return true;
  }

  // The end of the text: a complete DER element, else false.
  bool finish() {
    // Text ending in one to four dashes is an unfinished armour line.
    if (state_ == kLineStart && dashes_ != 0) return false;
    if (!flush()) return false;
    return count_ == 0 && total_ != 0 && written_ == total_;  // no cut group
  }

 private:
  // Decodes the whole groups held and keeps the rest (at most 3 chars).
  // The first decoded bytes give the element's size: checked against the
  // cap, reserved once, and never exceeded.
  bool flush() {
    // Rounds down to whole groups: of 10 characters held, 8 are decoded now and 2 are moved to the
    // front by the memmove.
    const uint32_t whole = static_cast<uint32_t>(count_ / 4 * 4);
    if (whole == 0) return true;
    uint8_t decoded[sizeof pending_ / 4 * 3];
    uint32_t length = whole;
    if (!base64DecodeInto(pending_, decoded, sizeof decoded, &length)) return false;
    // Runs only for the first decoded bytes, so the sink's begin is called once, before any take.
    if (total_ == 0) {
      total_ = derTotal(decoded, length);
      if (total_ == 0 || total_ > http::kMaxObject || !out_->begin(total_)) return false;
    }
    // Bytes after the element are refused, so the sink is never given more than it was told to
    // expect.
    if (written_ + length > total_ || !out_->take(decoded, length)) return false;
    written_ += length;
    std::memmove(pending_, pending_ + whole, count_ - whole);
    count_ -= whole;
    return true;
  }

  enum State { kLineStart, kInLine, kSkip };
  http::ObjectSink* out_;
  State state_ = kLineStart;
  int dashes_ = 0;
  char pending_[16384];
  size_t count_ = 0;
  uint64_t total_ = 0;  // the element's size, once known
  uint64_t written_ = 0;
};

// A Base64 or PEM body whose first n bytes were read into head, decoded
// into the sink as it arrives; at most kMaxObjectText bytes of text.
bool readText(Transfer& t, const uint8_t* head, size_t n, http::ObjectSink* sink) {
  if (t.contentLength() > static_cast<long long>(kMaxObjectText)) return false;
  auto decoder = std::make_unique<TextDecoder>(sink);
  // The bytes already in head are part of the text and count towards the limit.
  uint64_t read = n;
  bool ok = decoder->feed(head, n);
  uint8_t block[16384];
  while (ok) {
    const long long r = t.bodySome(block, sizeof block);
    if (r < 0) ok = false;
    if (r <= 0) break;
    read += static_cast<uint64_t>(r);
    ok = read <= kMaxObjectText && decoder->feed(block, static_cast<size_t>(r));
  }
  return ok && decoder->finish();
}

// A reply body refused, noted in words (net::noteFailure) unless the
// transfer noted why already (a time-out, the server gone). False.
bool bodyRefused(const std::string& why) {
  if (net::lastFailure().empty()) net::noteFailure(why);
  return false;
}

// The reply body as one DER element into the sink: sent as DER (read to
// its announced size, checked against the cap and Content-Length first) or
// as Base64/PEM text. A refusal is noted (bodyRefused).
bool readObject(Transfer& t, http::ObjectSink* sink) {
  // Room for the tag, the first length byte and up to four more length bytes.
  uint8_t head[6];
  if (!t.bodyExact(head, 2)) return bodyRefused(t.contentLength() == 0 ? "risposta vuota" : "risposta incompleta");
  // 0x30 opens a DER SEQUENCE. The Base64 text of one starts with 'M' and PEM with a dash, so the
  // first byte is enough to choose the reader.
  if (head[0] != 0x30)
    return readText(t, head, 2, sink) || bodyRefused("risposta che non e' un oggetto DER ne' Base64");
  size_t headLength = 2;
  // Above 0x80 the low bits count further length bytes; 0x80 itself (indefinite length) reads none
  // and is refused below through derTotal's 0.
  if (head[1] > 0x80) {
    size_t count = head[1] & 0x7F;
    if (count > 4) return bodyRefused("risposta che non e' un oggetto DER");
    if (!t.bodyExact(head + 2, count)) return bodyRefused("risposta incompleta");
    headLength += count;
  }
  uint64_t total = derTotal(head, headLength);
  if (total == 0) return bodyRefused("risposta che non e' un oggetto DER");
  if (total > http::kMaxObject)
    return bodyRefused("oggetto di " + std::to_string(total) + " byte, oltre il limite di " +
                       std::to_string(http::kMaxObject));
  if (t.contentLength() >= 0 && static_cast<uint64_t>(t.contentLength()) != total)
    return bodyRefused("Content-Length diverso dalla lunghezza dell'oggetto");
  // begin must come before the first take. A refusal by the sink is passed on without a note,
  // which leaves the reason to the sink.
  if (!sink->begin(total) || !sink->take(head, headLength)) return false;
  uint8_t block[16384];
  uint64_t done = headLength;
  while (done < total) {
    // Asks for no more than the object still lacks, so bytes after it are not taken from the
    // transfer.
    size_t want = total - done < sizeof block ? static_cast<size_t>(total - done) : sizeof block;
    long long r = t.bodySome(block, want);
    if (r <= 0) return bodyRefused("risposta incompleta");
    if (!sink->take(block, static_cast<size_t>(r))) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

// The object into a Buffer, which ends empty on failure. The announced
// size is only the server's claim: room is set aside for at most
// kReserveAhead bytes of it, and the room doubles as the bytes arrive, never
// past the announced size: a reply announcing the cap and sending a few
// bytes costs a few bytes, a whole object ends in a Buffer of its size.
constexpr uint64_t kReserveAhead = 64u << 10;
class BufferSink : public http::ObjectSink {
 public:
  explicit BufferSink(Buffer* b) : b_(b) { b_->clear(); }
  bool begin(uint64_t total) override {
    total_ = total;
    room(std::min(total, kReserveAhead));
    return true;
  }
  bool take(const uint8_t* bytes, size_t n) override {
    const uint64_t need = uint64_t(b_->getLength()) + n;
    // Doubles the room, but to no less than is needed now and no more than the announced total.
    // For 300,000 bytes arriving in small blocks, the sizes asked for are 65,536, 131,072, 262,144
    // and 300,000 if the Buffer starts smaller and reserve gives exactly what it is asked.
    if (need > b_->getCapacity()) room(std::min(total_, std::max(need, 2 * uint64_t(b_->getCapacity()))));
    b_->append(bytes, static_cast<uint32_t>(n));
    return true;
  }

 private:
  void room(uint64_t n) {
    if (n > b_->getCapacity()) b_->reserve(static_cast<uint32_t>(n));
  }
  Buffer* b_;
  uint64_t total_ = 0;
};

bool readObject(Transfer& t, Buffer* buffer) {
  BufferSink sink(buffer);
  if (readObject(t, &sink)) return true;
  buffer->clear();
  return false;
}

// Shared core of the GET calls. *lastModified is set to null at once and filled only after the
// object was read in full, so a failure leaves no text to free. A null sink leaves the body
// unread.
uint8_t getObjectInto(const char* url, http::ObjectSink* sink, char** lastModified) {
  if (lastModified) *lastModified = nullptr;
  http::Headers h;
  auto t = requestGet(url, &h);
  if (!t) return 0;
  if (sink && !readObject(*t, sink)) return 0;
  if (lastModified) {
    const std::string* lm = h.find("Last-Modified");
    *lastModified = lm ? foundation::copyText(*lm) : nullptr;
  }
  return 255;
}

// The body of a request: bytes between a head and a tail text.
struct Body {
  std::string head;
  // Borrowed from the caller and sent again after a redirect, so it must stay unchanged until the
  // request returns.
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  std::string tail;
  uint64_t size() const { return head.size() + length + tail.size(); }
};

// Sends the three parts in order, skipping empty ones, without joining them in one copy first.
int sendBody(Transfer& t, const Body& b) {
  if (!b.head.empty() && t.send(b.head) != 0) return 1;
  if (b.length && t.sendBytes(b.bytes, b.length) != 0) return 1;
  if (!b.tail.empty() && t.send(b.tail) != 0) return 1;
  return 0;
}

// contentType is the whole header line without CR LF ("" for none).
int requestWithBody(const char* method, const std::string& contentType, const char* url,
                    const Body& body, bool withQuery, Buffer* reply) {
  const Settings& s = httpSettings();
  const uint64_t length = body.size();
  // A length without bytes is refused before any connection is made; a null pointer with length 0
  // is a valid empty body.
  if (!url || (body.length && !body.bytes)) return http::kBadUrl;
  std::string current = url;
  int status = http::kNoReply;
  for (int hop = 0; hop <= http::kMaxHops; ++hop) {
    http::Url u;
    if (!parseUrl(current.c_str(), &u) || u.scheme != http::kHttp) return http::kBadUrl;
    Transfer t(s.timeout);
    if (connectFor(t, u, s) != 0) return http::kNoReply;
    if (!withQuery) u.query.clear();
    std::string req = std::string(method) + " " + targetOf(u, current, s) + versionText(s) +
                      "User-Agent: Mozilla/4.0 (compatible)\r\nHost: " + hostField(u) +
                      "\r\nAccept: */*\r\n";
    if (!contentType.empty()) req += contentType + "\r\n";
    req += "Content-Length: " + std::to_string(length) + "\r\n";
    // With version 2 and a body, the head goes out alone first, so a refusal or a redirect can
    // come back before the body is sent.
    const bool expect = s.version == 2 && length > 0;
    if (expect) req += "Expect: 100-continue\r\n";
    req += "Connection: close\r\n";
    endHead(req, s);
    const bool sent = t.send(req) == 0;
    wipeText(req);
    if (!sent) return http::kNoReply;
    http::Headers h;
    bool bodySent = !expect;
    if (!expect && sendBody(t, body) != 0) return http::kNoReply;
    if (expect) {
      // Servers that never answer 100 get the body after a second.
      long long saved = t.deadline;
      // The minimum keeps this wait inside the transfer's own deadline: with 400 ms left the
      // deadline stays as it is, otherwise it is brought to one second from now and restored
      // afterwards.
      t.deadline = std::min(saved, Socket::monotonicMs() + 1000);
      bool early = readHeaders(t, &h);
      t.deadline = saved;
      // A final status here, such as 401 or a redirect, means the server decided without the body,
      // which is then not sent.
      if (!early || h.status == 100) {
        if (sendBody(t, body) != 0) return http::kNoReply;
        bodySent = true;
        if (early && !readHeaders(t, &h)) return http::kNoReply;
      }
    }
    // No final reply has been read yet: status 0 means no reply at all, 100 an interim one.
    // Further 100 replies are passed over until the real status comes.
    if (bodySent && (h.status == 0 || h.status == 100)) {
      if (!readHeaders(t, &h)) return http::kNoReply;
      while (h.status == 100)
        if (!readHeaders(t, &h)) return http::kNoReply;
    }
    status = h.status;
    const std::string* location = h.find("Location");
    // The same method and body go to the new address. If it cannot be resolved, or the hops run
    // out, the caller gets the redirect's own status.
    if (isRedirect(status) && location) {
      std::string next = resolve(u, *location);
      if (next.empty()) return status;
      current = next;
      continue;
    }
    if (reply) {
      reply->clear();
      t.setFraming(h, status == 204);
      // A 200 body that is no DER object leaves reply empty while the status stays 200, so callers
      // must look at the Buffer as well as at the result.
      if (status == 200 && !isHtml(h)) readObject(t, reply);
    }
    return status;
  }
  return status;
}

uint8_t storeAuth(Settings& s, bool proxy, const char* user, const char* password,
                  std::string* header) {
  // The old header is wiped before the arguments are checked, so null credentials clear it and
  // report 0.
  wipeText(*header);
  if (!user || !password) return 0;
  char* text = makeBasicAuthHeader(proxy ? 1 : 0, user, password);
  if (!text) return 0;
  const size_t length = std::strlen(text);
  const bool fits = length <= kMaxAuthHeader;
  if (fits) header->assign(text, length);
  // This copy is wiped whether it was stored or found too long.
  OPENSSL_cleanse(text, length);
  delete[] text;
  (void)s;
  return fits ? 255 : 0;
}

uint8_t setProxy(Settings& s, const char* host, int port, const char* user, const char* password) {
  // Everything is reset first, so a refused call, such as one with a null host, also switches the
  // proxy off. Credentials are optional: with user or password null the proxy is used without
  // them, but a pair that storeAuth refuses fails the whole call.
  s.proxyHost.clear();
  wipeText(s.proxyAuth);
  s.proxyPort = 0;
  s.proxyOn = false;
  if (!host || !*host || std::strlen(host) > kMaxHost || port < 1 || port > 65535) return 0;
  if (user && password && !storeAuth(s, true, user, password, &s.proxyAuth)) return 0;
  s.proxyHost = host;
  s.proxyPort = port;
  s.proxyOn = true;
  return 255;
}

uint8_t setServerAuth(Settings& s, const char* user, const char* password) {
  // Null credentials switch the header off, and the call then returns 0.
  s.serverAuthOn = storeAuth(s, false, user, password, &s.serverAuth) == 255;
  if (!s.serverAuthOn) wipeText(s.serverAuth);
  return s.serverAuthOn ? 255 : 0;
}

}  // namespace

const std::string* http::Headers::find(const char* name) const {
  // Names compare without case, and the first match wins when a field is repeated. The pointer
  // leads into fields and holds only until they change.
  for (const auto& f : fields)
    if (strcasecmp(f.first.c_str(), name) == 0) return &f.second;
  return nullptr;
}

http::Deadline::Deadline(long long milliseconds) : outer_(fetchDeadline) {
  const long long at = Socket::monotonicMs() + std::max(milliseconds, 0LL);
  // A nested deadline cannot extend the outer one: with the outer at 5000 and the clock at 2000,
  // an inner one of 10,000 ms would end at 12,000, so 5000 stays.
  fetchDeadline = outer_ != 0 && outer_ < at ? outer_ : at;
}

// Puts the outer value back, so nested objects must end in reverse order and on the thread that
// made them.
http::Deadline::~Deadline() { fetchDeadline = outer_; }

void http::setReplySource(ReplySource source) {
  replySource = source;
  replyConnections = 0;
}

void httpSetTimeout(int seconds) { httpSettings().timeout = seconds; }
void httpSetVersion(int flag) { httpSettings().version = flag; }
uint8_t httpSetProxy(const char* host, int port, const char* user, const char* password) {
  return setProxy(httpSettings(), host, port, user, password);
}
uint8_t httpSetServerAuth(const char* user, const char* password) {
  return setServerAuth(httpSettings(), user, password);
}

// Joins user and password with a colon and encodes them: "a" and "b" give "a:b" and the line
// "Authorization: Basic YTpi", without CR LF. The caller owns the text, which still holds the
// credentials, and frees it with delete[] as storeAuth does.
char* makeBasicAuthHeader(int proxy, const char* user, const char* password) {
  if (!user || !password) return nullptr;
  // Every buffer that held the credentials is sized once and wiped.
  std::string pair;
  pair.reserve(std::strlen(user) + 1 + std::strlen(password));
  pair.append(user).append(":").append(password);
  char* encoded = base64Encode(reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<uint32_t>(pair.size()));
  wipeText(pair);
  if (!encoded) return nullptr;
  const char* prefix = proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
  const size_t n = std::strlen(encoded);
  std::string header;
  header.reserve(std::strlen(prefix) + n);
  header.append(prefix).append(encoded, n);
  OPENSSL_cleanse(encoded, n);
  delete[] encoded;
  char* out = foundation::copyText(header);
  wipeText(header);
  return out;
}

// Splits a URL into out, which is reset first and may be partly filled when the result is 0. The
// scheme's default port stays unless one is given; the path comes out decoded, while the query
// keeps its question mark and its escapes.
uint8_t parseUrl(const char* url, http::Url* out) {
  if (!url || !out) return 0;
  *out = http::Url();
  std::string text = url;
  if (text.size() > kMaxUrl) return 0;
  size_t at;
  if (startsNoCase(text, "http://"))
    out->scheme = http::kHttp, out->port = 80, at = 7;
  else if (startsNoCase(text, "ldap://"))
    out->scheme = http::kLdap, out->port = 389, at = 7;
  else if (startsNoCase(text, "https://"))
    out->scheme = http::kHttps, out->port = 443, at = 8;
  else
    return 0;
  size_t hostEnd = text.find_first_of(":/?", at);
  if (hostEnd == std::string::npos) hostEnd = text.size();
  out->host = text.substr(at, hostEnd - at);
  if (out->host.empty() || out->host.size() > kMaxHost) return 0;
  for (unsigned char c : out->host)
    if (c <= 0x20 || c >= 0x7F || c == '@' || c == '#') return 0;
  size_t pos = hostEnd;
  if (pos < text.size() && text[pos] == ':') {
    size_t e = text.find_first_of("/?", pos + 1);
    if (e == std::string::npos) e = text.size();
    std::string digits = text.substr(pos + 1, e - pos - 1);
    // Five digits at most keep port below 100,000, so the sum cannot overflow. A colon with no
    // digits after it is refused instead of taking the default.
    if (digits.empty() || digits.size() > 5) return 0;
    int port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return 0;
    out->port = port;
    pos = e;
  }
  size_t q = text.find('?', pos);
  size_t pathEnd = q == std::string::npos ? text.size() : q;
  if (pos < pathEnd) {
    size_t from = out->scheme == http::kLdap ? pos + 1 : pos;
    out->path = decodePath(text.data() + from, pathEnd - from);
  }
  if (q != std::string::npos) out->query = text.substr(q);
  return 255;
}

char* urlDecode(const char* text) {
  if (!text) return nullptr;
  return foundation::copyText(decodePath(text, std::strlen(text)));
}

uint8_t httpFetch(const char* url, Buffer* buffer) { return httpGet(url, buffer, nullptr); }

uint8_t httpGet(const char* url, Buffer* buffer, char** lastModified) {
  if (lastModified) *lastModified = nullptr;
  if (!buffer) return 0;
  BufferSink sink(buffer);
  if (getObjectInto(url, &sink, lastModified)) return 255;
  // A failure midway can leave part of the object in the Buffer, which is dropped here.
  buffer->clear();
  return 0;
}

// The sink gets blocks as they arrive, so on a result of 0 it may already hold part of an object,
// which the caller has to discard.
uint8_t httpGetInto(const char* url, http::ObjectSink* sink, char** lastModified) {
  if (lastModified) *lastModified = nullptr;
  return sink ? getObjectInto(url, sink, lastModified) : 0;
}

char* httpGetLastModified(const char* url, Buffer* buffer) {
  (void)buffer;
  char* text = nullptr;
  // Null comes back both on failure and when the reply has no Last-Modified field.
  return getObjectInto(url, nullptr, &text) ? text : nullptr;
}

namespace {

std::string typeLine(const char* contentType) {
  return contentType ? std::string("Content-Type: ") + contentType : std::string();
}

Body plainBody(const uint8_t* bytes, uint32_t length) {
  Body b;
  b.bytes = bytes;
  b.length = length;
  return b;
}

// Head and tail of the multipart body around the data.
Body multipartBody(const char* partName, const uint8_t* bytes, uint32_t length,
                   const char* fieldName, const char* fileName) {
  // The bytes are only referenced, never read here, which lets multipartLength pass a null pointer
  // with a length.
  Body b = plainBody(bytes, length);
  std::string part = partName ? partName : "";
  std::string shortName = "crl.crl";
  if (fileName) {
    const char* slash = std::strrchr(fileName, '/');
    shortName = slash ? slash : fileName;
  }
  b.head = "--signaCRL\r\nContent-disposition: form-data; name=\"" + part + "\";filename=\"" +
           shortName +
           "\"\r\nContent-type: application/pkix-crl\r\nContent-length: " + std::to_string(length) +
           "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  if (fileName)
    b.tail = "\r\n--signaCRL\r\nContent-disposition: form-data; name=\"" +
             std::string(fieldName ? fieldName : "") + "\"\r\n\r\n" + fileName;
  // The boundary used here and the one in the Content-type of httpPostMultipart have to stay the
  // same; the closing one carries two more dashes.
  b.tail += "\r\n--signaCRL--\r\n\r\n";
  return b;
}

}  // namespace

int httpPost(const char* url, const char* contentType, const uint8_t* body, uint32_t length,
             Buffer* reply) {
  // A null contentType becomes an empty line text, and requestWithBody then leaves the field out.
  return requestWithBody("POST", typeLine(contentType), url, plainBody(body, length), true, reply);
}
int httpPostSimple(const char* url, const uint8_t* body, uint32_t length) {
  return httpPost(url, nullptr, body, length, nullptr);
}
int httpPutTyped(const char* url, const char* contentType, const uint8_t* body, uint32_t length) {
  return requestWithBody("PUT", typeLine(contentType), url, plainBody(body, length), true, nullptr);
}
int httpPut(const char* url, const uint8_t* body, uint32_t length) {
  return httpPutTyped(url, nullptr, body, length);
}

uint64_t multipartLength(const char* partName, uint32_t length, const char* fieldName,
                         const char* fileName) {
  // Uses the same builder as the body that is sent, so the two agree on the size.
  return multipartBody(partName, nullptr, length, fieldName, fileName).size();
}

std::string writeMultipartBody(const char* partName, const uint8_t* bytes, uint32_t length,
                               const char* fieldName, const char* fileName) {
  Body b = multipartBody(partName, bytes, length, fieldName, fileName);
  // Unlike the sending path, this joins the parts in one string; null bytes add nothing between
  // head and tail.
  return b.head + std::string(reinterpret_cast<const char*>(bytes), bytes ? length : 0) + b.tail;
}

int httpPostMultipart(const char* url, const char* partName, const uint8_t* bytes, uint32_t length,
                      const char* fieldName, const char* fileName) {
  return requestWithBody("POST", "Content-type: multipart/form-data; boundary=signaCRL", url,
                         multipartBody(partName, bytes, length, fieldName, fileName), false,
                         nullptr);
}

// These settings are kept apart from the http ones, so neither group of setters changes the other.
void httpsSetTimeout(int seconds) { httpsSettings().timeout = seconds; }
void httpsSetVersion(int flag) { httpsSettings().version = flag; }
uint8_t httpsSetProxy(const char* host, int port, const char* user, const char* password) {
  return setProxy(httpsSettings(), host, port, user, password);
}
uint8_t httpsSetServerAuth(const char* user, const char* password) {
  return setServerAuth(httpsSettings(), user, password);
}
char* httpsGetLastModified(const char*) { return nullptr; }
uint8_t httpsGet(const char*, Buffer*, char** lastModified) {
  if (lastModified) *lastModified = nullptr;
  return 0;
}
int httpsPost(const char*, const char*, const uint8_t*, uint32_t, Buffer*) {
  return http::kNoReply;
}
int httpsTransferStub() { return http::kNoReply; }
