// Opening of secure-messaging replies: the fuzzer's bytes are a card's
// protected reply body, opened by both the short and the extended opener.
// Anything that opens must have verified its MAC.
#include "SecureMessaging.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const unsigned char enc[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                        13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  static const unsigned char mac[24] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                                        43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54};
  static const unsigned char prefix[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  for (auto open : {SMxC_VRF_DEC, SMxC_EXT_VRF_DEC}) {
    unsigned long n = 0;
    int verified = 0, isProtected = 0;
    unsigned char* plain =
        open(mac, enc, prefix, 0x00, 0x2A, 0x9E, 0x9A, data, size, &n, &verified, &isProtected);
    if (plain && (!verified || !isProtected)) std::abort();
    delete[] plain;
  }
  return 0;
}
