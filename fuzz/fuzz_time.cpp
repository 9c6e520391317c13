// The one reader of times: UTCTime / GeneralizedTime decoding (the
// certificate form and the fraction-reading form), text parsing, xs:dateTime,
// the PDF date, the HTTP date, the LDAP GeneralizedTime and the PKCS#11
// CK_DATE. What a reader reads is an instant whose text reads back as itself.
#include "Buffer.h"
#include "TimeValue.h"

#include <cstring>
#include <string>

namespace {
// The value's own text reads back as the same instant.
void readsBack(const TimeValue& t) {
  TimeValue back;
  const bool read = t.getType() == TimeValue::kUtcTime ? back.parseUtcTime(t.getTextRef())
                                                       : back.parseGeneralizedTime(t.getTextRef());
  if (!read || back.getSeconds() != t.getSeconds() || back.getMicroseconds() != t.getMicroseconds())
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  TimeValue strict;
  const bool strictRead = strict.decode(&b);
  b.setPosition(0);
  TimeValue t;
  const bool read = t.decodeWithFraction(&b);
  // What the certificate form reads, the fraction-reading form reads alike.
  if (strictRead && (!read || strict.getSeconds() != t.getSeconds() || t.getMicroseconds() != 0))
    __builtin_trap();
  if (read) {
    Buffer out;
    t.encode(&out);
    TimeValue back;
    if (!back.decodeWithFraction(&out) || back.getSeconds() != t.getSeconds() ||
        back.getMicroseconds() != t.getMicroseconds())
      __builtin_trap();
    char buf[64];
    t.formatGmt(buf, sizeof buf, "%Y%m%d %H:%M:%S %T");
    delete[] t.toGmtDateTimeString();
    t.addDateTime(1, 13, 40, 25, 61, 61);
  }
  std::string s(reinterpret_cast<const char*>(data), size);
  TimeValue p;
  p.parseUtcTime(s.c_str());
  p.parseGeneralizedTime(s.c_str());
  p.parseUtcDate(s.c_str());
  p.parseGeneralizedDate(s.c_str());
  p.parseText(s.c_str());
  TimeValue x;
  if (x.parseXmlDateTime(s.c_str())) {
    // Its text reads back as the same instant.
    TimeValue back;
    if (!back.parseGeneralizedTime(x.getTextRef()) || back.getSeconds() != x.getSeconds() ||
        back.getMicroseconds() != x.getMicroseconds())
      __builtin_trap();
  }
  // An rfc850 year at a fixed now (2026-12-17), so a crash reproduces.
  TimeValue http;
  if (http.parseHttpDate(s.c_str(), 1797465600)) {
    if (http.getMicroseconds() != 0) __builtin_trap();
    readsBack(http);
  }
  TimeValue ldap;
  if (ldap.parseLdapTime(s.c_str())) readsBack(ldap);
  TimeValue ck;
  if (ck.parseCkDate(reinterpret_cast<const char*>(data), size)) {
    if (ck.getSeconds() % 86400 != 0) __builtin_trap();
    readsBack(ck);
  }
  TimeValue pdf;
  if (pdf.parsePdfDate(s.c_str())) {
    // Whole seconds, and its text reads back as the same instant.
    TimeValue back;
    if (pdf.getMicroseconds() != 0 || !back.parseGeneralizedTime(pdf.getTextRef()) ||
        back.getSeconds() != pdf.getSeconds())
      __builtin_trap();
  }
  return 0;
}
