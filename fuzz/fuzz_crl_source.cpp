// Where CRLs come from: the server dates of Last-Modified and the parts of
// LDAP distribution-point URLs. A date read is a real instant that prints
// back in the IMF-fixdate form and reads again to itself; an LDAP URL read
// names a host and a port in range.
#include <cstdlib>
#include <ctime>
#include <string>

#include "LdapUrl.h"
#include "TimeValue.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TimeValue date;
  if (date.parseHttpDate(text.c_str(), 1797465600)) {
    const time_t t = date.getSeconds();
    struct tm tm {};
    require(gmtime_r(&t, &tm) != nullptr);
    char again[64];
    require(std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0);
    TimeValue u;
    require(u.parseHttpDate(again) && u.getSeconds() == t);
  }
  LdapUrl url;
  if (parseLdapUrl(text, &url)) {
    require(!url.host.empty() && url.port >= 1 && url.port <= 65535 && url.scope <= 2);
    require(url.dn.find('\0') == std::string::npos);
  }
  return 0;
}
