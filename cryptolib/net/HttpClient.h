// A small HTTP/1.x client over Socket for fetching DER objects (CRLs,
// certificates) and posting requests (OCSP) whose replies are DER objects.
//
// GET-family results: 255 success, 0 failure. Body requests: the HTTP
// status, 10 for a URL that is not a plain http:// URL, 11 for no
// connection or no reply. Every transfer uses a fresh Socket and asks for
// "Connection: close"; replies are read in blocks with Content-Length and
// chunked framing honoured, and every length a server announces is checked
// against a cap before anything grows. Settings are process-wide and
// unlocked: set them before transfers start.
//
// The HTTPS twins keep their own settings and perform no transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Buffer;

namespace http {

constexpr uint32_t kMaxObject = 256u << 20;  // one DER object or its Base64 text
constexpr uint32_t kMaxHtml = 1u << 20;
constexpr uint32_t kMaxHeaders = 64u << 10;
constexpr int kMaxHops = 10;  // redirections and HTML links per request
constexpr int kBadUrl = 10;
constexpr int kNoReply = 11;

enum Scheme { kHttp = 1, kLdap = 2, kHttps = 3 };

struct Url {
  int scheme = 0;
  std::string host;
  int port = 0;
  std::string path;   // decoded; empty when the URL has none
  std::string query;  // from "?" on, as written
};

// The header block of a reply: the status from a valid status line and
// the fields with their names and values as sent.
struct Headers {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Value of the first field of that name (any case), null when absent.
  const std::string* find(const char* name) const;
};

// Where a fetched object goes as it arrives, so that no copy of it need be
// held in memory.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  // The object's whole size, known from its first bytes and within
  // kMaxObject, before any of its bytes; false refuses the object.
  virtual bool begin(uint64_t total) = 0;
  // The next bytes of the object (never more than begin announced); false
  // ends the transfer as failed.
  virtual bool take(const uint8_t* bytes, size_t n) = 0;
};

// While one lives, every transfer its thread makes (connections,
// redirections, HTML links and the body) ends at one deadline, so many
// milliseconds from its making, or at an earlier one of an enclosing
// Deadline; a transfer past it fails as a late reply does. The time-out
// setting still bounds each transfer too.
class Deadline {
 public:
  explicit Deadline(long long milliseconds);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  long long outer_;
};

// For tests and fuzzing: while a source is set the client opens no
// connection. Each connection it would open reads the bytes the source
// gives for it (connections counted from 0 since the source was set), then
// the end of the stream; what the client sends is dropped. Null restores
// the network.
using ReplySource = std::string (*)(int connection);
void setReplySource(ReplySource source);

}  // namespace http

void httpSetTimeout(int seconds);
void httpSetVersion(int flag);
// 255 proxy on; 0 (proxy off, all fields cleared) when the host is null or
// empty, too long, or the port is not 1-65535.
uint8_t httpSetProxy(const char* host, int port, const char* user, const char* password);
// 255 on; 0 (off) when either is missing or too long.
uint8_t httpSetServerAuth(const char* user, const char* password);
// New text "Proxy-Authorization: Basic ..." (proxy set) or "Authorization:
// Basic ..." over user ":" password; null when either is missing (delete[]).
char* makeBasicAuthHeader(int proxy, const char* user, const char* password);

// 255 or 0: the scheme is a case-insensitive prefix, the host holds no
// control or blank, the port is 1-65535, and no part is over-long.
uint8_t parseUrl(const char* url, http::Url* out);
// The path decoding: "+" a blank, "%" with up to two hex digits that byte,
// a decoded CR dropped. New text (delete[]), null for null.
char* urlDecode(const char* text);

// 255 with the object in the Buffer (one complete DER element, sent as DER,
// Base64 or PEM), else 0. Only a final 200 succeeds.
uint8_t httpFetch(const char* url, Buffer* buffer);
// httpFetch with the reply's Last-Modified value as sent (new text,
// delete[]), null without one.
uint8_t httpGet(const char* url, Buffer* buffer, char** lastModified);
// The Last-Modified value of a GET; null without one or when the request
// fails.
char* httpGetLastModified(const char* url, Buffer* buffer);
// httpGet with the object given to the sink as it arrives (lastModified
// may be null); 0 when the transfer fails or the sink refuses.
uint8_t httpGetInto(const char* url, http::ObjectSink* sink, char** lastModified);

// HTTP status, 10 or 11; a 200 reply's object goes into the Buffer when
// one is given (a reply that is not an object leaves it empty).
int httpPost(const char* url, const char* contentType, const uint8_t* body, uint32_t length,
             Buffer* reply);
int httpPostSimple(const char* url, const uint8_t* body, uint32_t length);
int httpPutTyped(const char* url, const char* contentType, const uint8_t* body, uint32_t length);
int httpPut(const char* url, const uint8_t* body, uint32_t length);

// Multipart upload (boundary "signaCRL") of bytes as part partName, with
// filename "crl.crl", or, when fileName is given, its text from the last
// "/" on and a second field fieldName holding fileName itself. The target
// is the path without the query. Status, 10 or 11.
int httpPostMultipart(const char* url, const char* partName, const uint8_t* bytes, uint32_t length,
                      const char* fieldName, const char* fileName);
// The exact byte count of that body, and the body itself.
uint64_t multipartLength(const char* partName, uint32_t length, const char* fieldName,
                         const char* fileName);
std::string writeMultipartBody(const char* partName, const uint8_t* bytes, uint32_t length,
                               const char* fieldName, const char* fileName);

void httpsSetTimeout(int seconds);
void httpsSetVersion(int flag);
uint8_t httpsSetProxy(const char* host, int port, const char* user, const char* password);
uint8_t httpsSetServerAuth(const char* user, const char* password);
char* httpsGetLastModified(const char* url);
uint8_t httpsGet(const char* url, Buffer* buffer, char** lastModified);
int httpsPost(const char* url, const char* contentType, const uint8_t* body, uint32_t length,
              Buffer* reply);
int httpsTransferStub();
