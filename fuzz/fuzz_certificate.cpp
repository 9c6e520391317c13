// Certificates from outside bytes: what decodes writes bytes that decode
// again to the same encoding, and so does its body rebuilt from its members,
// with sizes that match; the description and the getters never fail.
#include <cstring>
#include <memory>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Certificate.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "TBSCertificate.h"

namespace {
void same(const Buffer& a, const Buffer& b) {
  if (a.getLength() != b.getLength() ||
      (a.getLength() && std::memcmp(a.getData(), b.getData(), a.getLength()) != 0))
    __builtin_trap();
}

// Encodes c, checks the size, decodes the bytes again and encodes that.
void stable(const Certificate& c) {
  Buffer first;
  c.encode(&first);
  if (c.getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Certificate again;
  Buffer in;
  in.setData(first.getData(), first.getLength());
  if (!again.decode(&in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer second;
  again.encode(&second);
  same(first, second);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  Certificate c;
  if (!c.decode(&b)) return 0;
  stable(c);
  std::unique_ptr<Certificate> copy(c.clone());
  stable(*copy);
  // The body rebuilt from its members is stable too.
  const TBSCertificate* tbs = c.getTBSCertificateRef();
  Buffer body;
  tbs->encode(&body);
  if (tbs->getEncodedSize(&body) != body.getLength()) __builtin_trap();
  TBSCertificate back;
  Buffer in;
  in.setData(body.getData(), body.getLength());
  if (!back.decode(&in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer body2;
  back.encode(&body2);
  same(body, body2);
  delete[] c.describe();
  delete[] tbs->getSerialNumberText(16);
  const Extensions* exts = tbs->getExtensionsRef();
  for (int32_t i = 0; exts && i < exts->getCount(); ++i) delete[] exts->getRef(i)->getName();
  (void)c.isKeyEncodingMinimal();
  return 0;
}
