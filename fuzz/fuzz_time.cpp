// UTCTime / GeneralizedTime decoding and text parsing.
#include "Buffer.h"
#include "TimeValue.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  TimeValue t;
  if (t.decode(&b)) {
    Buffer out;
    t.encode(&out);
    TimeValue back;
    if (!back.decode(&out) || back.getSeconds() != t.getSeconds() ||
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
  return 0;
}
