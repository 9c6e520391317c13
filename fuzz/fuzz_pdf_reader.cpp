// The PDF signature reader over any bytes: no crash, no hang, every range
// handed out inside the data, and a usable record's /Contents at exactly
// its offsets: '<', hex digits, '>'.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Buffer.h"
#include "LaterChanges.h"
#include "PdfSignatureReader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Buffer in;
  in.attach(data, static_cast<uint32_t>(size));
  PdfSignatureReader r;
  r.readBuffer(in);
  const uint8_t* d = r.data();
  const uint64_t n = r.dataLength();
  check(n == size);
  auto inside = [&](const uint8_t* p, uint64_t len) {
    return p >= d && static_cast<uint64_t>(p - d) <= n && len <= n - static_cast<uint64_t>(p - d);
  };
  for (uint32_t v = 0; v < r.getRevisionCount(); ++v) {
    check(r.getSectionOffset(v) < n);
    uint64_t end = r.getRevisionEnd(v);
    check(end == PdfSignatureReader::kNoOffset || end <= n);
  }
  for (uint32_t i = 0; i < r.getSignatureCount(); ++i) {
    check(r.selectSignature(i) == 255);
    uint64_t br[4];
    r.getByteRange(br);
    const uint8_t* r1 = r.getRange1();
    const uint8_t* r2 = r.getRange2();
    check(r.isUsable() == (r1 != nullptr) && r.isUsable() == (r2 != nullptr));
    if (r.isUsable()) {
      check(inside(r1, r.getLength1()) && inside(r2, r.getLength2()));
      check(r1 == d + br[0] && r2 == d + br[2]);
      check(r.getContents() != nullptr && r.getContentsLength() > 0);
      if (!r.isInObjectStream()) {
        uint64_t open = r.getContentsOpen(), close = r.getContentsClose();
        check(open < close && close < n && d[open] == '<' && d[close] == '>');
        for (uint64_t p = open + 1; p < close; ++p) check(isHex(d[p]));
        check(r.getContentsLength() * 2 == close - open - 1);
      }
    }
    if (r.coversRevisionEnd()) check(r.isUsable() && !r.isInObjectStream());
    check(r.getDocMdpPermission() <= 3);
    if (r.isUsable()) {
      // Nothing after the end of the file is a later revision.
      const PdfSignatureReader::LaterChanges later = r.laterChanges(br[2] + br[3]);
      check(!later.outsidePermissions || later.any);
      // Every reason the walk gives has its Italian words (a key's name a
      // file spells at length aside).
      if (later.outsidePermissions && later.what.size() <= 256)
        check(pdf::changeText(later.what) != pdf::changeText(""));
      // Every level sees the same later revisions.
      const PdfSignatureReader::LaterChanges annotating =
          r.laterChanges(br[2] + br[3], PdfSignatureReader::ChangeLevel::kAnnotating, r.getFieldLocks());
      check(annotating.any == later.any);
      check(!annotating.outsidePermissions || annotating.any);
      check(!r.laterChanges(n + 1).any);
    }
    if (r.getCert()) check(r.getCertLength() > 0);
    std::string m = r.getSigningTime(), sub = r.getSubFilter();
    // A name may decode to a NUL (#00), which no C text can match.
    check(sub.find('\0') != std::string::npos || r.isSubFilter(sub.c_str()) == 255);
    (void)r.getRevision();
    (void)r.getObjectNumber();
    (void)r.getGeneration();
    (void)r.getKind();
    (void)r.getProblem();
    (void)r.isSelectedReferenced();
    (void)r.isFieldObject(r.getObjectNumber());
  }
  r.writeRevisionBefore(devNull);
  return 0;
}
