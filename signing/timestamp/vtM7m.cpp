#include "vtM7m.h"

#include <openssl/rand.h>

namespace vt::m7m {

namespace {

constexpr std::string_view kVersion = "Mime-Version: 1.0\r\n";
constexpr std::string_view kTypeBefore = "Content-Type: multipart/mixed; boundary=\"";
constexpr std::string_view kEnvelopeType =
    "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"";
constexpr std::string_view kMiddle =
    "\"\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "Content-Disposition: attachment; filename=\"";
constexpr std::string_view kHeadAfter =
    "\"\r\n"
    "Content-Description: Signed envelope\r\n"
    "\r\n";
constexpr std::string_view kStampType = "Content-Type: application/timestamp; name=\"";
constexpr std::string_view kStampAfter =
    "\"\r\n"
    "Content-Description: Timestamp\r\n"
    "\r\n";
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

std::string part(std::string_view before, std::string_view p, std::string_view after) {
  return cat({before, p, kMiddle, p, after});
}

// The name in a part header that begins `s`: P between `before` and the
// closing quote. False when `s` is not that header with the same P twice.
bool readPart(std::string_view s, std::string_view before, std::string_view after,
              std::string_view& name, size_t& length) {
  if (s.substr(0, before.size()) != before) return false;
  const std::string_view rest = s.substr(before.size());
  const size_t end = rest.find_first_of("\"\r\n");
  if (end == std::string_view::npos || rest[end] != '"') return false;
  name = rest.substr(0, end);
  const std::string h = part(before, name, after);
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

std::string header(std::string_view p, std::string_view boundary) {
  return part(headBefore(boundary), p, kHeadAfter);
}

std::string trailer(std::string_view name, std::string_view t, std::string_view boundary) {
  std::string s = part(stampBefore(boundary), name, kStampAfter);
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
  if (!readPart(file, headBefore(boundary), kHeadAfter, out.name, head)) return false;
  const std::string tail = end(boundary);
  if (file.size() < head + tail.size() || file.substr(file.size() - tail.size()) != tail)
    return false;
  const std::string_view body = file.substr(head, file.size() - head - tail.size());
  const std::string stamp = stampBefore(boundary);
  const size_t at = body.rfind(stamp);
  if (at == std::string_view::npos) return false;
  size_t stampHead = 0;
  if (!readPart(body.substr(at), stamp, kStampAfter, out.stampName, stampHead)) return false;
  out.envelope = body.substr(0, at);
  out.text = body.substr(at + stampHead);
  out.boundary = boundary;
  return true;
}

}  // namespace vt::m7m
