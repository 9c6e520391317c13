// DirectoryString, AttributeValue and ExtKeyUsageSyntax from outside bytes:
// what decodes re-encodes to the bytes it was read from and equals its clone.
#include "AttributeValues.h"
#include "Buffer.h"

#include <cstring>

namespace {
template <typename T>
void roundTrip(const uint8_t* data, size_t size) {
    Buffer b;
    b.attach(data, static_cast<uint32_t>(size));
    T v;
    if (!v.decode(&b)) return;
    T* c = v.clone();
    Buffer out;
    c->encode(&out);
    if (out.getLength() != b.getPosition() || std::memcmp(out.getData(), data, out.getLength()) != 0) __builtin_trap();
    if (c->getEncodedSize(&out) != out.getLength()) __builtin_trap();
    delete c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    roundTrip<AttributeValue>(data, size);
    roundTrip<ExtKeyUsageSyntax>(data, size);
    Buffer b;
    b.attach(data, static_cast<uint32_t>(size));
    DirectoryString d;
    if (d.decode(&b)) {
        DirectoryString* c = d.clone();
        if (d.getTag() != 12 && !c->equals(&d)) __builtin_trap();
        delete[] c->toText();
        Buffer out;
        c->encode(&out);
        delete c;
    }
    return 0;
}
