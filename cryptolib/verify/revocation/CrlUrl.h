// CRL distribution-point URLs compared as URLs (RFC 3986 §6.2.2.1, RFC
// 5280 §6.3.3): the scheme and the host without case, everything else
// (user information, port, path, query) byte for byte. A CA's partition
// CRL for ".../PART-B.crl" is no CRL of ".../part-b.crl", and two points
// that differ in the case of their path are two cache slots.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace crlurl {

inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The parts of a URL compared apart: scheme, user information (with its
// '@'), host, and the rest from the port's ':' or the path on. A text
// without "://" is all rest.
struct UrlParts {
  std::string_view scheme, userInfo, host, rest;
};

inline UrlParts urlParts(std::string_view url) {
  UrlParts p;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    p.rest = url;
    return p;
  }
  p.scheme = url.substr(0, colon);
  std::string_view after = url.substr(colon + 3);
  const size_t authorityEnd = std::min(after.find_first_of("/?#"), after.size());
  std::string_view authority = after.substr(0, authorityEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    p.userInfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  // An IPv6 literal holds colons of its own: the port follows its ']'.
  const size_t portFrom = authority.empty() || authority[0] != '[' ? 0 : authority.find(']');
  const size_t port = portFrom == std::string_view::npos ? std::string_view::npos : authority.find(':', portFrom);
  p.host = authority.substr(0, port);
  p.rest = after.substr(p.userInfo.size() + p.host.size());
  return p;
}

inline bool sameCrlUrl(std::string_view a, std::string_view b) {
  const UrlParts x = urlParts(a), y = urlParts(b);
  return sameIgnoringCase(x.scheme, y.scheme) && x.userInfo == y.userInfo && sameIgnoringCase(x.host, y.host) &&
         x.rest == y.rest;
}

}  // namespace crlurl
