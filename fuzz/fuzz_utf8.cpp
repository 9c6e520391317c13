// Strict UTF-8 decoding (valid text re-encodes to the same bytes) and the
// UTF8String, BMPString and UniversalString decoders.
#include "Buffer.h"
#include "CharacterSets.h"

#include <cstring>

// Runs one input through the raw UTF-8 converter, then through three string decoders behind a
// common base, trapping when re-encoded bytes or the announced size disagree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  wchar_t* wide = nullptr;
  if (UTF8::decodeUtf8(data, static_cast<uint32_t>(size), &wide)) {
    char* again = UTF8::encodeUtf8(wide);
    // The length comparison comes first, so memcmp never reads past the re-encoded text.
    if (std::strlen(again) != size || std::memcmp(again, data, size) != 0) __builtin_trap();
    delete[] again;
  }
  // Outside the branch, so an array left by a refused decode is released too; null is harmless.
  delete[] wide;
  for (int kind = 0; kind < 3; ++kind) {
    Buffer b;
    b.attach(data, static_cast<uint32_t>(size));
    ISO10646* s = kind == 0   ? new UTF8()
                  : kind == 1 ? static_cast<ISO10646*>(new Unicode())
                              : new ISO10646();
    if (s->decode(&b)) {
      Buffer out;
      s->encode(&out);
      if (out.getLength() != s->getEncodedSize(&out)) __builtin_trap();
      delete[] s->toMultibyte();
    }
    delete s;
  }
  return 0;
}
