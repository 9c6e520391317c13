// The facade's readings of the module's texts over arbitrary bytes: the key
// ids cut from a certificate listing (each a piece of it, never holding the
// marker it ends at), the signature certificate's common name, and the card
// information's values between their tags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SignUtilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (const std::string& id : SignUtilities::listingKeyIds(in))
    if (id.find("Issuer:") != std::string::npos || in.find(id) == std::string::npos)
      __builtin_trap();
  if (const auto name = SignUtilities::signatureCommonName(in)) {
    if (name->find_first_of("\n,/\r\t;\\") != std::string::npos || in.find(*name) == std::string::npos)
      __builtin_trap();
  }
  // The same bytes as a label and an id in the listing's own layout.
  const std::string listing = "Label : " + in + "\nCKA_ID : " + in + "\nIssuer: C=IT\n";
  const auto ids = SignUtilities::listingKeyIds(listing);
  if (ids.empty()) __builtin_trap();
  for (const char* tag : {"Serial Number:", "Label:", "Model:"}) {
    const auto v = SignUtilities::cardInfoValue(in, tag, "> Flags");
    if (v && in.find(*v) == std::string::npos) __builtin_trap();
  }
  return 0;
}
