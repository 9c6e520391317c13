// A PIN or password for one call that takes our secret and may wipe it:
//   SignUtilities::signFile(in, out, secret("12345678"), module, false)
// The secret lives until the end of the full expression.
#pragma once

#include <string_view>

#include "vtSecret.h"

namespace orvo::testing {

class OnceSecret {
 public:
  explicit OnceSecret(std::string_view text)
      : secret_(reinterpret_cast<const unsigned char*>(text.data()), text.size()) {}
  operator vt::Secret&() { return secret_; }

 private:
  vt::Secret secret_;
};

inline OnceSecret secret(std::string_view text) { return OnceSecret(text); }

}  // namespace orvo::testing
