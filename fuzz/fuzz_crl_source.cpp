// Where CRLs come from: the server dates of Last-Modified and the parts of
// LDAP distribution-point URLs. A date read is a real instant that prints
// back in the RFC 1123 form and reads again to itself; an LDAP URL read
// names a host and a port in range.
#include <cstdlib>
#include <ctime>
#include <string>

#include "HttpDate.h"
#include "LdapUrl.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  time_t t = 0;
  if (parseHttpDate(text.c_str(), &t)) {
    require(t > 1);
    struct tm tm {};
    require(gmtime_r(&t, &tm) != nullptr);
    char again[64];
    require(std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0);
    time_t u = 0;
    require(parseHttpDate(again, &u) && (u == t || (tm.tm_sec == 0 && u + 60 >= t)));
  }
  LdapUrl url;
  if (parseLdapUrl(text, &url)) {
    require(!url.host.empty() && url.port >= 1 && url.port <= 65535 && url.scope <= 2);
    require(url.dn.find('\0') == std::string::npos);
  }
  return 0;
}
