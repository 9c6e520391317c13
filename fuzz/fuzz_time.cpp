// The one reader of times: UTCTime / GeneralizedTime decoding (the
// certificate form and the fraction-reading form), text parsing, xs:dateTime,
// the PDF date.
#include "Buffer.h"
#include "TimeValue.h"

#include <string>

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
