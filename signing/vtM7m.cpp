/*
 * Wraps a signed envelope and a time-stamp text in fixed MIME text and takes them apart again.
 * part() is the one place where a part header is put together; readPart() rebuilds the header with
 * it from the name it found and compares byte for byte, so reading accepts exactly what writing
 * produces. A changed constant therefore also changes which existing files split() accepts.
 */
#include "vtM7m.h"

namespace vt::m7m {

namespace {

constexpr std::string_view kHeadBefore =
    "Mime-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"Orvo\"\r\n"
    "\r\n"
    "--Orvo\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"";
constexpr std::string_view kMiddle =
    "\"\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "Content-Disposition: attachment; filename=\"";
constexpr std::string_view kHeadAfter =
    "\"\r\n"
    "Content-Description: Signed envelope\r\n"
    "\r\n";
constexpr std::string_view kStampBefore =
    "\r\n"
    "--Orvo\r\n"
    "Content-Type: application/timestamp; name=\"";
constexpr std::string_view kStampAfter =
    "\"\r\n"
    "Content-Description: Timestamp\r\n"
    "\r\n";
constexpr std::string_view kEnd = "\r\n--Orvo--\r\n\r\n";

std::string part(std::string_view before, std::string_view p, std::string_view after) {
  std::string h(before);
  h += p;
  h += kMiddle;
  h += p;
  h += after;
  return h;
}

// The name in a part header that begins `s`: P between `before` and the
// closing quote. False when `s` is not that header with the same P twice.
bool readPart(std::string_view s, std::string_view before, std::string_view after,
              std::string_view& name, size_t& length) {
  // substr() clamps its count, so an `s` shorter than `before` compares unequal instead of
  // throwing.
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

}  // namespace

bool quotable(std::string_view p) { return p.find_first_of("\"\r\n") == std::string_view::npos; }

std::string header(std::string_view p) { return part(kHeadBefore, p, kHeadAfter); }

std::string trailer(std::string_view p, std::string_view t) {
  std::string s = part(kStampBefore, p, kStampAfter);
  s += t;
  s += kEnd;
  return s;
}

bool split(std::string_view file, Parts& out) {
  // A failure further down can leave `name` or `stampName` filled, so the fields count only when
  // the result is true.
  out = Parts{};
  size_t head = 0;
  if (!readPart(file, kHeadBefore, kHeadAfter, out.name, head)) return false;
  // The size test has to come first: without it the end text could overlap the header and the
  // length of `body` would wrap around.
  if (file.size() < head + kEnd.size() || file.substr(file.size() - kEnd.size()) != kEnd)
    return false;
  const std::string_view body = file.substr(head, file.size() - head - kEnd.size());
  const size_t at = body.rfind(kStampBefore);
  if (at == std::string_view::npos) return false;
  size_t stampHead = 0;
  if (!readPart(body.substr(at), kStampBefore, kStampAfter, out.stampName, stampHead)) return false;
  // kStampBefore starts with the CRLF after the envelope, so that CRLF stays out of `envelope`.
  out.envelope = body.substr(0, at);
  out.text = body.substr(at + stampHead);
  return true;
}

}  // namespace vt::m7m
