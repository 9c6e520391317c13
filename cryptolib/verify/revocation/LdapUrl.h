// The parts of an LDAP URL of a CRL distribution point (RFC 4516):
// ldap://host[:port]/dn[?attribute[?scope[?filter]]]. The DN, attribute and
// filter are percent-decoded ("+" stays "+"); the filter is name=value,
// with or without its parentheses.
#pragma once

#include <cstdint>
#include <string>

struct LdapUrl {
  std::string host;
  int port = 389;
  std::string dn;
  std::string attribute = "certificaterevocationlist";
  uint8_t scope = 0;        // 0 base, 1 one level, 2 subtree
  std::string filterName;   // empty: presence of objectclass
  std::string filterValue;  // "*" is presence too
};

// False for another scheme, a control character, no host, a bad port, a bad percent escape or a
// filter that is not name=value.
bool parseLdapUrl(const std::string& url, LdapUrl* out);
