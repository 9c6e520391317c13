// A whole server reply fed to the HTTP client: every connection the client
// opens reads the input, so redirections and links to any host come back
// here. A request is answered with the input for its first kInputHops
// connections, then with a 404, so a redirecting input costs a few
// connections, not the client's whole hop limit. An accepted object must be
// one complete DER element.
#include <cstdint>
#include <string>

#include "Buffer.h"
#include "HttpClient.h"

namespace {

std::string reply;
constexpr int kInputHops = 3;
int firstOfRequest = 0;  // connection number at which the current request began

int connections = 0;  // connections opened since the input began

std::string answer(int connection) {
  connections = connection + 1;
  return connection - firstOfRequest < kInputHops ? reply
                                                  : std::string("HTTP/1.0 404 Not Found\r\n\r\n");
}

bool oneDerElement(const Buffer& b) {
  const uint8_t* p = b.getData();
  uint32_t n = b.getLength();
  if (n < 2) return false;
  uint64_t total;
  if (p[1] < 0x80) {
    total = 2u + p[1];
  } else {
    uint32_t count = p[1] & 0x7F;
    if (count == 0 || count > 4 || n < 2 + count) return false;
    uint64_t len = 0;
    for (uint32_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
    total = 2 + count + len;
  }
  return total == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  reply.assign(reinterpret_cast<const char*>(data), size);
  http::setReplySource(answer);
  connections = 0;
  firstOfRequest = 0;
  httpSetTimeout(1);
  Buffer b(64);
  char* lastModified = nullptr;
  if (httpGet("http://ca.example/crl.der", &b, &lastModified) == 255) {
    if (!oneDerElement(b)) __builtin_trap();
  }
  delete[] lastModified;
  firstOfRequest = connections;
  Buffer r(64);
  int status = httpPost("http://ca.example/ocsp", "application/ocsp-request",
                        reinterpret_cast<const uint8_t*>("\x30\x00"), 2, &r);
  if (status == 200 && r.getLength() && !oneDerElement(r)) __builtin_trap();
  http::setReplySource(nullptr);
  return 0;
}
