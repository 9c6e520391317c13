// Finding the end of an indefinite-length element (AttributeValue::decode)
// beside OpenSSL's d2i_ASN1_SEQUENCE_ANY on the same bytes: one indefinite
// SEQUENCE of N NULLs with no end-of-contents, which both refuse, at 1, 2
// and 4 million NULLs. Best of several runs; prints the time ratio ours /
// OpenSSL at each size and how each side's time grows when N doubles (a
// scan that went back over what it had read would grow by four).
#include "AttributeValues.h"
#include "BestOf.h"
#include "Buffer.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> flatRun(size_t nulls) {
  std::vector<uint8_t> der = {0x30, 0x80};
  der.reserve(2 + 2 * nulls);
  for (size_t i = 0; i < nulls; ++i) der.insert(der.end(), {0x05, 0x00});
  return der;
}

}  // namespace

int main() {
  double previousOurs = 0, previousTheirs = 0;
  bool refused = true;
  for (size_t nulls : {size_t{1} << 20, size_t{1} << 21, size_t{1} << 22}) {
    const std::vector<uint8_t> der = flatRun(nulls);
    Buffer b;
    const double ours = bestOf(5, [&] {
      b.setData(der.data(), static_cast<uint32_t>(der.size()));
      AttributeValue v;
      refused = refused && !v.decode(&b);
    });
    const double theirs = bestOf(5, [&] {
      const unsigned char* p = der.data();
      ASN1_SEQUENCE_ANY* s = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
      refused = refused && s == nullptr;
      if (s) sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
      ERR_clear_error();
    });
    std::printf("%zu NULLs without an end: ours %.4f s, OpenSSL %.4f s, ratio %.3f", nulls, ours,
                theirs, ours / theirs);
    if (previousOurs > 0)
      std::printf("; growth on doubling: ours %.2f, OpenSSL %.2f", ours / previousOurs,
                  theirs / previousTheirs);
    std::printf("\n");
    previousOurs = ours;
    previousTheirs = theirs;
  }
  if (!refused) std::printf("a run without an end was accepted\n");
  return refused ? 0 : 1;
}
