// Names from outside bytes: what decodes re-encodes into a name equal to it
// (byte identity of DER input is checked by the tests on real names), and
// survives convertToUtf8 and every printer; the input taken as text goes
// through Name::parse, whose result prints and re-encodes.
#include "Buffer.h"
#include "Name.h"

#include <cstring>
#include <string>

namespace {
const char* const kOids[] = {"2.5.4.6", "2.5.4.10", "2.5.4.11",
                             "2.5.4.3", "2.5.4.5",  "1.2.840.113549.1.9.1"};
const char* const kKeys[] = {"C", "O", "OU", "CN", "SER", "EMAIL"};
const char* const kLabels[] = {"Stato",       "Organizzazione", "Unita'",
                               "Common Name", "Seriale",        "Email"};
constexpr int kRows = 6;

void printAll(const Name& n) {
  delete[] n.toText();
  delete[] n.toTextUtf8();
  delete[] n.toLabelledText(kOids, kLabels, kRows);
  delete[] n.toLabelledTextUtf8(kOids, kLabels, kRows);
  delete[] n.toOneLineText(kOids, kKeys, kRows);
  delete[] n.toOneLineTextUtf8(kOids, kKeys, kRows);
  delete[] n.toXmlText(kOids, kLabels, kRows);
  delete[] n.toNumberedText(kOids, kLabels, kRows);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  Name n;
  if (n.decode(&b)) {
    Buffer out;
    n.encode(&out);
    if (out.getLength() != n.getEncodedSize(&out)) __builtin_trap();
    Name back;
    if (!back.decode(&out) || !back.equals(&n)) __builtin_trap();
    if (n.equals(&n) != 255 || n.matches(&n) != 255) __builtin_trap();
    printAll(n);
    Name* r = n.reversed();
    delete r;
    n.convertToUtf8();
    printAll(n);
    Buffer again;
    n.encode(&again);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  Name parsed;
  if (parsed.parse(text.c_str(), 12, kOids, kKeys, kRows)) {
    printAll(parsed);
    Buffer out;
    parsed.encode(&out);
    Name back;
    if (!back.decode(&out) || !back.equals(&parsed)) __builtin_trap();
  }
  delete[] normalizeDnText(text.c_str());
  RelativeDistinguishedName rdn;
  rdn.parseShortKeys(text.c_str());
  return 0;
}
