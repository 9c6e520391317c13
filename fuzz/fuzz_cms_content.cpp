// ContentInfo from outside bytes, through both decodes. What decodes writes
// bytes of its own size that decode again, to the end, to the same
// encoding; its indefinite form decodes to the same records too. Clones
// of borrowed content own their bytes and outlive the input. In a
// time-stamped data, what a verifier hashes (the MetaData, each
// TimeStampAndCRL) decodes again on its own to the same bytes.
#include <cstring>
#include <memory>

#include "Buffer.h"
#include "ContentInfo.h"
#include "TimeStampedData.h"

namespace {

Buffer* written(const ContentInfo& ci, bool indefinite) {
  auto* out = new Buffer();
  indefinite ? ci.encodeIndefinite(out) : ci.encode(out);
  const uint32_t size = indefinite ? ci.getEncodedSizeIndefinite(out) : ci.getEncodedSize(out);
  if (size != out->getLength()) __builtin_trap();
  return out;
}

bool same(const Buffer& a, const Buffer& b) {
  return a.getLength() == b.getLength() &&
         (a.getLength() == 0 || std::memcmp(a.getData(), b.getData(), a.getLength()) == 0);
}

// Decodes bytes again (wholly) and checks the DER it writes.
void decodesTo(const Buffer& bytes, const Buffer& der) {
  Buffer in;
  in.setData(bytes.getData(), bytes.getLength());
  ContentInfo again;
  if (again.decode(&in) != 1 || in.getPosition() != in.getLength()) __builtin_trap();
  std::unique_ptr<Buffer> out(written(again, false));
  if (!same(*out, der)) __builtin_trap();
}

template <typename T>
void standsAlone(const T& record) {
  Buffer der;
  record.encode(&der);
  if (record.getEncodedSize(&der) != der.getLength()) __builtin_trap();
  Buffer in;
  in.setData(der.getData(), der.getLength());
  T again;
  if (again.decode(&in) != 1 || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer out;
  again.encode(&out);
  if (!same(out, der)) __builtin_trap();
}

void hashedPartsStandAlone(const ContentInfo& ci) {
  const auto* tsd = dynamic_cast<const TimeStampedData*>(ci.getContentRef());
  if (!tsd) return;
  if (tsd->getMetaDataRef()) standsAlone(*tsd->getMetaDataRef());
  const Evidence* evidence = tsd->getTemporalEvidenceRef();
  const TimeStampTokenEvidence* items = evidence ? evidence->getTstEvidenceRef() : nullptr;
  for (int32_t i = 0; items && i < items->getCount(); ++i) standsAlone(*items->getRef(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::unique_ptr<ContentInfo> copy;
  {
    Buffer b;
    b.setData(data, static_cast<uint32_t>(size));
    ContentInfo borrowed;
    const uint8_t r = borrowed.decodeBorrowing(&b);
    if (r > 2) __builtin_trap();
    if (r == 1) copy.reset(borrowed.clone());
  }
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  ContentInfo ci;
  const uint8_t r = ci.decode(&b);
  if (r > 2) __builtin_trap();
  if ((r == 1) != (copy != nullptr)) __builtin_trap();
  if (r != 1) return 0;
  std::unique_ptr<Buffer> der(written(ci, false));
  std::unique_ptr<Buffer> fromCopy(written(*copy, false));  // the input buffer is gone
  if (!same(*der, *fromCopy)) __builtin_trap();
  decodesTo(*der, *der);
  hashedPartsStandAlone(ci);
  std::unique_ptr<Buffer> indefinite(written(ci, true));
  decodesTo(*indefinite, *der);
  return 0;
}
