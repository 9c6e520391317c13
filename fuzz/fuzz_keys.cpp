// Key decoders: SubjectPublicKeyInfo, RSAPublicKey, RSAPrivateKey and the
// DES key encodings on the same bytes. What decodes writes back exactly the
// bytes it read (length forms, redundant INTEGER bytes and zero bytes
// skipped before a header included), getEncodedSize counts them, and that
// encoding decodes to itself again; small RSA keys also run their
// operation through qsRSA, which must answer with a block of the modulus
// length or nothing.
#include "Buffer.h"
#include "Crypto.h"
#include "Key.h"
#include "SubjectPublicKeyInfo.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMaxOperationModulus = 128;  // bytes: keeps each input fast

// True when the record decoded (and then wrote back what it read).
template <class T>
bool roundTrip(const uint8_t* data, size_t size, T& record) {
  Buffer in;
  in.attach(data, static_cast<uint32_t>(size));
  if (!record.decode(&in)) return false;
  const uint32_t consumed = in.getPosition();
  Buffer out;
  record.encode(&out);
  const uint32_t written = out.getLength();
  if (written != consumed || std::memcmp(out.getData(), data, consumed) != 0) __builtin_trap();
  Buffer sizer;
  if (record.getEncodedSize(&sizer) != written) __builtin_trap();
  T again;
  Buffer back;
  back.setData(out.getData(), written);
  if (!again.decode(&back) || back.getPosition() != written) __builtin_trap();
  Buffer twice;
  again.encode(&twice);
  if (twice.getLength() != written || std::memcmp(twice.getData(), out.getData(), written) != 0)
    __builtin_trap();
  return true;
}

void operate(const Key& key, uint32_t k) {
  if (k == 0 || k > kMaxOperationModulus) return;
  qsRSA rsa;
  uint8_t block[kMaxOperationModulus] = {};
  block[k - 1] = 2;
  uint64_t n = k;
  std::unique_ptr<uint8_t[]> out(rsa.decryptRaw(block, &n, &key));
  if (out && n != k) __builtin_trap();
  n = k;
  std::unique_ptr<uint8_t[]> plain(rsa.decrypt(block, &n, &key));
  if (plain && n > k - 11) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  {
    SubjectPublicKeyInfo spki;
    roundTrip(data, size, spki);
    if (const Key* key = spki.getKeyRef()) {
      if (auto* rsa = dynamic_cast<const RSAPublicKey*>(key))
        operate(*rsa, rsa->getModulusLength());
      std::unique_ptr<Key> copy(spki.getKey());
    }
  }
  {
    RSAPublicKey key;
    if (roundTrip(data, size, key)) operate(key, key.getModulusLength());
  }
  {
    RSAPrivateKey key;
    if (roundTrip(data, size, key)) operate(key, key.getModulusLength());
  }
  {
    DESKey des;
    roundTrip(data, size, des);
    DES2Key des2;
    roundTrip(data, size, des2);
    DES3Key des3;
    roundTrip(data, size, des3);
  }
  return 0;
}
