// Card reply parsers of the module's utilities: TLV walking, PKCS#1 block
// unpadding and certificate attribute extraction.
#include "CKEncoding.h"
#include "CKPkcs1.h"
#include "CKX509Attr.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* v = nullptr;
  CK_ULONG vl = 0;
  if (TLV_Validate(data, size)) {
    for (unsigned tag : {0x6Fu, 0x80u, 0x81u, 0x82u, 0x8Eu})
      if (TLV_Get(static_cast<unsigned short>(tag), data, size, &v, &vl)) {
        // The value must lie inside the input.
        if (v < data || v + vl > data + size) __builtin_trap();
        volatile unsigned char sink = vl ? v[vl - 1] : 0;
        (void)sink;
      }
  }
  if (size <= 0x7FFFFFFF) {
    std::vector<unsigned char> out(size);
    int len = static_cast<int>(out.size());
    PKCS1UnPad(data, static_cast<int>(size), out.data(), &len);
    len = static_cast<int>(out.size());
    PKCS1UnPad2K48(data, static_cast<int>(size), out.data(), &len);
  }
  CK_ULONG n = 0;
  GetX509Attr(CKA_SUBJECT, data, size, nullptr, &n);
  GetX509Attr(CKA_MODULUS, data, size, nullptr, &n);
  return 0;
}
