// Time-stamp replies over arbitrary bytes: no crash, and a reply accepted
// hands out a token that is bytes of the reply itself. Only the seeds' own
// hash is checked as far as the TSA's signature (OpenSSL's work, and slow
// under the sanitizers); other inputs stop at the imprint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vtTsReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The seeds are replies over SHA-256 of the empty string.
  static const std::string digest(
      "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
      "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
      32);
  static const std::string other(32, '\0');
  vt::ts::Token token;
  const bool seedLike = size > 0 && data[size - 1] == 0x00;
  if (vt::ts::checkReply(in, "SHA256", seedLike ? digest : other, token) ==
          vt::ts::ReplyFault::None &&
      (token.der.empty() || in.find(token.der) == std::string_view::npos))
    __builtin_trap();
  vt::ts::checkBase64Reply(in, "SHA1", digest.substr(0, 20), token);
  return 0;
}
