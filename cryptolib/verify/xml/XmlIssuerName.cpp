// The issuer name a XAdES Cert writes as text against the certificate's:
// the text read as RDNs (RFC 4514 escapes and quotes, "+" within an RDN),
// in either order, since real files write it most specific last as often
// as first; both sides compared as names by OpenSSL's canonical form (the
// RFC 5280 section 7.1 rule: string types ignored, case folded, white
// space collapsed).
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Name.h"
#include "NameMatch.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

constexpr size_t kMaxNameText = 4096;  // bytes of an X509IssuerName
constexpr size_t kMaxNameItems = 64;   // attribute values in it

struct Item {
  std::string key, value;
  bool sameRdn = false;  // joined to the one before by "+"
};

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// KEY=value items separated by "," (or ";") and "+"; false for anything
// else (no "=", a bad escape, an open quote, a "#" hex value).
bool itemsOf(const std::string& text, std::vector<Item>* items) {
  if (text.size() > kMaxNameText) return false;
  size_t i = 0;
  bool joined = false;
  while (true) {
    while (i < text.size() && isBlankChar(text[i])) ++i;
    Item item;
    item.sameRdn = joined;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ';' && text[i] != '+')
      item.key += text[i++];
    while (!item.key.empty() && isBlankChar(item.key.back())) item.key.pop_back();
    if (i == text.size() || text[i] != '=' || item.key.empty()) return false;
    ++i;
    while (i < text.size() && isBlankChar(text[i])) ++i;
    if (i < text.size() && text[i] == '#') return false;
    size_t kept = 0;  // length of the value up to its last escaped or quoted character
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && ++i == text.size()) return false;
        item.value += text[i];
      }
      if (i == text.size()) return false;
      ++i;
      kept = item.value.size();
    }
    for (; i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != '+'; ++i) {
      if (text[i] != '\\') {
        item.value += text[i];
        continue;
      }
      if (++i == text.size()) return false;
      const int hi = hexDigit(text[i]);
      const int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
      if (hi >= 0 && lo >= 0) {
        item.value += static_cast<char>(hi * 16 + lo);
        ++i;
      } else {
        item.value += text[i];
      }
      kept = item.value.size();
    }
    while (item.value.size() > kept && isBlankChar(item.value.back())) item.value.pop_back();
    items->push_back(std::move(item));
    if (items->size() > kMaxNameItems) return false;
    if (i == text.size()) return true;
    joined = text[i] == '+';
    ++i;
  }
}

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// The attribute type a key names: OpenSSL's short and long names and
// dotted OIDs ("OID." before one too), and the keys other toolkits write
// in capitals.
ASN1_OBJECT* typeOf(const std::string& key) {
  static const char* const kAliases[][2] = {
      {"SERIALNUMBER", "serialNumber"}, {"E", "emailAddress"},   {"EMAILADDRESS", "emailAddress"},
      {"S", "ST"},                      {"GIVENNAME", "GN"},       {"SURNAME", "SN"},
      {"T", "title"},                   {"DNQ", "dnQualifier"},    {"STREET", "street"},
      {"ORGANIZATIONIDENTIFIER", "organizationIdentifier"}};
  std::string k = key;
  if (k.size() > 4 && strncasecmp(k.c_str(), "OID.", 4) == 0) k = k.substr(4);
  for (const auto& alias : kAliases)
    if (strcasecmp(k.c_str(), alias[0]) == 0) return OBJ_txt2obj(alias[1], 0);
  return OBJ_txt2obj(k.c_str(), 0);
}

// The name of the items, RDNs in the order given (reversed: last first).
NamePtr nameOf(const std::vector<Item>& items, bool reversed) {
  // RDNs as runs of items joined by "+".
  std::vector<std::vector<const Item*>> rdns;
  for (const Item& item : items) {
    if (!item.sameRdn || rdns.empty()) rdns.emplace_back();
    rdns.back().push_back(&item);
  }
  if (reversed) std::reverse(rdns.begin(), rdns.end());
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  for (const std::vector<const Item*>& rdn : rdns) {
    for (size_t k = 0; k < rdn.size(); ++k) {
      // Short names (CN, O, OU, C, ...), long names or dotted OIDs.
      ASN1_OBJECT* type = typeOf(rdn[k]->key);
      if (!type) return nullptr;
      const int ok = X509_NAME_add_entry_by_OBJ(name.get(), type, MBSTRING_UTF8,
                                                reinterpret_cast<const unsigned char*>(rdn[k]->value.data()),
                                                static_cast<int>(rdn[k]->value.size()), -1, k == 0 ? 0 : -1);
      ASN1_OBJECT_free(type);
      if (!ok) return nullptr;
    }
  }
  return name;
}

// The name as the rest of the verifier reads names, so that one matching
// rule serves every issuer comparison.
std::unique_ptr<Name> asName(const X509_NAME* n) {
  unsigned char* der = nullptr;
  const int len = n ? i2d_X509_NAME(n, &der) : -1;
  if (len <= 0) return nullptr;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  Buffer b;
  b.attach(der, static_cast<uint32_t>(len));
  auto name = std::make_unique<Name>();
  if (!name->decode(&b) || !b.atEnd()) return nullptr;
  return name;
}

}  // namespace

bool sameIssuerName(const std::string& text, const std::vector<uint8_t>& certificateDer) {
  std::vector<Item> items;
  if (!itemsOf(text, &items) || items.empty()) return false;
  const unsigned char* p = certificateDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())), X509_free);
  const std::unique_ptr<Name> issuer = cert ? asName(X509_get_issuer_name(cert.get())) : nullptr;
  if (!issuer) return false;
  for (bool reversed : {true, false}) {
    NamePtr name = nameOf(items, reversed);
    const std::unique_ptr<Name> written = name ? asName(name.get()) : nullptr;
    if (written && namesMatch(written.get(), issuer.get())) return true;
  }
  return false;
}

}  // namespace verify::xmlsig
