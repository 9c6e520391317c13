// The SMTP reply reader on a server's bytes: it stops within its bounds,
// and a finished reply has a three-digit code and a bounded last line.
#include "SmtpMailer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SmtpReplyReader r;
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') ++lines;
    SmtpReplyReader::Status st = r.feed(static_cast<char>(data[i]));
    if (st == SmtpReplyReader::NeedMore) continue;
    if (lines > static_cast<size_t>(SmtpReplyReader::kMaxLines)) __builtin_trap();
    if (st == SmtpReplyReader::Done &&
        (r.code() < 0 || r.code() > 999 || r.lastLine().size() > SmtpReplyReader::kMaxLine))
      __builtin_trap();
    if (r.feed('x') != SmtpReplyReader::Failed && st == SmtpReplyReader::Done) __builtin_trap();
    r.reset();
    lines = 0;
  }
  return 0;
}
