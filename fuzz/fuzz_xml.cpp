// XML from outside bytes: whatever parses navigates, dumps, and its dump
// parses again; a document opening with a DOCTYPE is never accepted.
#include "Buffer.h"
#include "XmlDocument.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bound of 65536 bytes also keeps the casts to uint32_t below lossless.
  if (size > 1 << 16) return 0;
  XmlDocument d;
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  if (d.parseBuffer(&b)) {
    if (size >= 9 && std::memcmp(data, "<!DOCTYPE", 9) == 0) __builtin_trap();
    // The searches below move the current position, so it is saved here and restored before the
    // new element is added; otherwise the place of "added" would depend on which names were found.
    d.pushPosition();
    for (const char* name : {"a", "b", "Signature", "x"}) {
      d.findNode(name);
      xmlFreeText(d.getText());
      xmlFreeText(d.getAttribute("k"));
      d.findDescendant(name);
      d.findNext(name);
      d.findChild(name);
      xmlFreeText(d.getDescendantText(name));
      xmlFreeText(d.getDescendantAttribute(name, "id"));
    }
    d.dumpNode(true);
    d.popPositionTop();
    d.openElement("added");
    // c_str() ends the value at the first zero byte; what precedes it may hold quotes, markup or
    // broken UTF-8, and the dump must still parse.
    d.setAttribute("v", std::string(reinterpret_cast<const char*>(data), size).c_str());
    d.closeElement();
    std::string text = d.dump(false);
    XmlDocument again;
    if (!again.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true)) __builtin_trap();
  }
  XmlDocument c;
  // An even size passes true and an odd one false, so both modes run; either result is accepted.
  c.parseChunk(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), size % 2 == 0);
  return 0;
}
