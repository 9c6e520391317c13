/*
 * Splits an LDAP URL into host, port, DN, attribute, scope and filter. parseLdapUrl checks the
 * scheme and the characters, cuts the host and port off at the first '/', and splits the rest at
 * '?' into up to four parts, of which all but the scope go through percentDecode. The result is
 * built in a local LdapUrl and moved to *out at the very end, so a refused URL leaves *out as it
 * was.
 */
#include "LdapUrl.h"

#include <strings.h>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two characters must follow the '%': for "%4" at the end of the text, i + 2 equals the size
    // and the text is refused.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = static_cast<char>(hi * 16 + lo);
    // An escaped NUL would cut the decoded text short wherever it is read as a C string.
    if (c == 0) return false;
    out->push_back(c);
    i += 2;
  }
  return true;
}

}  // namespace

bool parseLdapUrl(const std::string& url, LdapUrl* out) {
  static const char kScheme[] = "ldap://";
  if (url.size() < 7 || strncasecmp(url.c_str(), kScheme, 7) != 0) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  LdapUrl u;
  const std::string rest = url.substr(7);
  const size_t slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  const size_t colon = hostPort.rfind(':');
  u.host = hostPort.substr(0, colon);
  if (u.host.empty()) return false;
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '%') return false;
  if (colon != std::string::npos) {
    const std::string port = hostPort.substr(colon + 1);
    // At most five digits keep p at 99999 or less, so it cannot overflow before the range test.
    if (port.empty() || port.size() > 5) return false;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    u.port = p;
  }
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  // The split comes before the decoding, so a "%3F" in the DN stays part of the DN. The fourth
  // part takes all that remains, further '?' included; parts that are absent stay empty and leave
  // the defaults of LdapUrl in place.
  std::string parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t q = i < 3 ? path.find('?', start) : std::string::npos;
    parts[i] = path.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (q == std::string::npos) break;
    start = q + 1;
  }
  if (!percentDecode(parts[0], &u.dn)) return false;
  std::string attribute;
  if (!percentDecode(parts[1], &attribute)) return false;
  if (!attribute.empty()) u.attribute = attribute;
  if (!parts[2].empty()) {
    const std::string& s = parts[2];
    // Only the first three letters count, in any case. Any other text leaves the scope at 0, base.
    if (strncasecmp(s.c_str(), "one", 3) == 0)
      u.scope = 1;
    else if (strncasecmp(s.c_str(), "sub", 3) == 0)
      u.scope = 2;
  }
  std::string filter;
  if (!percentDecode(parts[3], &filter)) return false;
  if (!filter.empty()) {
    if (filter.front() == '(') {
      if (filter.size() < 2 || filter.back() != ')') return false;
      filter = filter.substr(1, filter.size() - 2);
    }
    // The first '=' divides the filter: "cn=a=b" gives the name "cn" and the value "a=b".
    const size_t eq = filter.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    u.filterName = filter.substr(0, eq);
    u.filterValue = filter.substr(eq + 1);
    if (u.filterValue == "*") u.filterName.clear();
  }
  *out = std::move(u);
  return true;
}
