#include "vtM7m.h"

#include <openssl/rand.h>

namespace vt::m7m {

namespace {

constexpr std::string_view kVersion = "Mime-Version: 1.0\r\n";
constexpr std::string_view kTypeBefore = "Content-Type: multipart/mixed; boundary=\"";
constexpr std::string_view kEnvelopeType = "Content-Type: application/pkcs7-mime; smime-type=signed-data; ";
constexpr std::string_view kMiddle =
    "\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "Content-Disposition: attachment; ";
constexpr std::string_view kHeadAfter =
    "\r\n"
    "Content-Description: Signed envelope\r\n"
    "\r\n";
constexpr std::string_view kStampType = "Content-Type: application/timestamp; ";
constexpr std::string_view kStampAfter =
    "\r\n"
    "Content-Description: Timestamp\r\n"
    "\r\n";
// RFC 2231 §4: an extended value in UTF-8, no language.
constexpr std::string_view kExtendedLead = "*=UTF-8''";
// RFC 2046: at most 70 characters.
constexpr size_t kMaxBoundary = 70;
constexpr int kBoundaryTries = 16;

std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

std::string headBefore(std::string_view b) {
  return cat({kVersion, kTypeBefore, b, "\"\r\n\r\n--", b, "\r\n", kEnvelopeType});
}
std::string stampBefore(std::string_view b) { return cat({"\r\n--", b, "\r\n", kStampType}); }
std::string end(std::string_view b) { return cat({"\r\n--", b, "--\r\n\r\n"}); }

// Printable US-ASCII: a name MIME carries as a quoted string (RFC 2045
// §5.1, RFC 2183 §2.3).
bool plainAscii(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// RFC 2231's attribute-char (RFC 2045's token characters but "*", "'"
// and "%"): the bytes an extended value carries as they are.
bool attributeChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncoded(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (attributeChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an extended value as percentEncoded writes it (upper-case
// digits); false for anything else.
bool percentDecoded(std::string_view v, std::string& out) {
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c != '%') {
      if (!attributeChar(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    const int hi = i + 2 < v.size() ? hexDigit(v[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigit(v[i + 2]) : -1;
    if (lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The US-ASCII stand-in of a name for readers without RFC 2231: each
// character outside printable US-ASCII (a UTF-8 sequence counts once),
// and the backslash, as "_".
std::string asciiFallback(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // the rest of a sequence
    out += c >= 0x20 && c <= 0x7E && c != '\\' ? static_cast<char>(c) : '_';
  }
  return out;
}

// attribute="P" for a plain name, or one written before names went in
// MIME's own form; else attribute*=UTF-8''<P encoded>; attribute="<stand-in>".
std::string parameter(std::string_view attribute, std::string_view p, NameForm form) {
  if (form == NameForm::kQuoted || plainAscii(p)) return cat({attribute, "=\"", p, "\""});
  return cat({attribute, kExtendedLead, percentEncoded(p), "; ", attribute, "=\"", asciiFallback(p), "\""});
}

std::string part(std::string_view before, std::string_view p, std::string_view after, NameForm form) {
  return cat({before, parameter("name", p, form), kMiddle, parameter("filename", p, form), after});
}

// How a header gave its name: plain (either form), quoted outside
// US-ASCII (written before), or extended.
enum class NameSeen { kPlain, kQuoted, kExtended };

// The name in a part header that begins `s`: P as the name parameter
// after `before` gives it, quoted or extended. False when `s` is not the
// header that P makes in that form.
bool readPart(std::string_view s, std::string_view before, std::string_view after, std::string& name,
              NameSeen& seen, size_t& length) {
  if (s.substr(0, before.size()) != before) return false;
  const std::string_view rest = s.substr(before.size());
  constexpr std::string_view kQuotedLead = "name=\"";
  const std::string extendedLead = cat({"name", kExtendedLead});
  NameForm form = NameForm::kMime;
  if (rest.substr(0, kQuotedLead.size()) == kQuotedLead) {
    const std::string_view value = rest.substr(kQuotedLead.size());
    const size_t end = value.find_first_of("\"\r\n");
    if (end == std::string_view::npos || value[end] != '"') return false;
    name = std::string(value.substr(0, end));
    seen = plainAscii(name) ? NameSeen::kPlain : NameSeen::kQuoted;
    form = NameForm::kQuoted;
  } else if (rest.substr(0, extendedLead.size()) == extendedLead) {
    const std::string_view value = rest.substr(extendedLead.size());
    const size_t end = value.find_first_of(";\r\n");
    if (end == std::string_view::npos || !percentDecoded(value.substr(0, end), name)) return false;
    seen = NameSeen::kExtended;
  } else {
    return false;
  }
  const std::string h = part(before, name, after, form);
  if (s.substr(0, h.size()) != h) return false;
  length = h.size();
  return true;
}

bool fits(std::string_view boundary, std::string_view p, std::string_view t,
          std::string_view envelope) {
  const std::string delimiter = cat({"--", boundary});
  for (std::string_view in : {p, t, envelope})
    if (in.find(delimiter) != std::string_view::npos) return false;
  return true;
}

}  // namespace

bool quotable(std::string_view p) { return p.find_first_of("\"\r\n") == std::string_view::npos; }

std::string partName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string stampName(std::string_view envelopeName) {
  std::string s(envelopeName);
  const size_t n = s.size();
  if (n > 4 && s[n - 4] == '.' && (s[n - 3] | 0x20) == 'p' && s[n - 2] == '7' && (s[n - 1] | 0x20) == 'm')
    s.resize(n - 4);
  return s + ".tsr";
}

std::string header(std::string_view p, std::string_view boundary, NameForm form) {
  return part(headBefore(boundary), p, kHeadAfter, form);
}

std::string trailer(std::string_view name, std::string_view t, std::string_view boundary, NameForm form) {
  std::string s = part(stampBefore(boundary), name, kStampAfter, form);
  s += t;
  s += end(boundary);
  return s;
}

std::string chooseBoundary(std::string_view p, std::string_view t, std::string_view envelope) {
  if (fits(kDefaultBoundary, p, t, envelope)) return std::string(kDefaultBoundary);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < kBoundaryTries; ++i) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return {};
    std::string b = cat({kDefaultBoundary, "=_"});
    for (unsigned char c : random) {
      b += kHex[c >> 4];
      b += kHex[c & 15];
    }
    if (fits(b, p, t, envelope)) return b;
  }
  return {};
}

bool split(std::string_view file, Parts& out) {
  out = Parts{};
  // The boundary as the header gives it: quoted, no quote, CR or LF.
  const std::string_view lead = file.substr(0, kVersion.size() + kTypeBefore.size());
  if (lead != cat({kVersion, kTypeBefore})) return false;
  const std::string_view rest = file.substr(lead.size());
  const size_t close = rest.find_first_of("\"\r\n");
  if (close == std::string_view::npos || close == 0 || close > kMaxBoundary || rest[close] != '"')
    return false;
  const std::string_view boundary = rest.substr(0, close);
  size_t head = 0;
  NameSeen envelopeSeen = NameSeen::kPlain, stampSeen = NameSeen::kPlain;
  if (!readPart(file, headBefore(boundary), kHeadAfter, out.name, envelopeSeen, head)) return false;
  const std::string tail = end(boundary);
  if (file.size() < head + tail.size() || file.substr(file.size() - tail.size()) != tail)
    return false;
  const std::string_view body = file.substr(head, file.size() - head - tail.size());
  const std::string stamp = stampBefore(boundary);
  const size_t at = body.rfind(stamp);
  if (at == std::string_view::npos) return false;
  size_t stampHead = 0;
  if (!readPart(body.substr(at), stamp, kStampAfter, out.stampName, stampSeen, stampHead)) return false;
  // One form for the file's two names, as every writer gave them.
  const bool quoted = envelopeSeen == NameSeen::kQuoted || stampSeen == NameSeen::kQuoted;
  if (quoted && (envelopeSeen == NameSeen::kExtended || stampSeen == NameSeen::kExtended)) return false;
  out.form = quoted ? NameForm::kQuoted : NameForm::kMime;
  out.envelope = body.substr(0, at);
  out.text = body.substr(at + stampHead);
  out.boundary = boundary;
  return true;
}

}  // namespace vt::m7m
