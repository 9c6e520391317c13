// Whether a time-stamping authority's certificate chains to a CA the user
// trusts: the verifier's CA list ("caCertsList" in verify::verifyFolder()),
// judged by its path check with revocation not asked; when there is no
// list at all, OpenSSL's default trust store (the system's CA store, or the
// file and folder SSL_CERT_FILE and SSL_CERT_DIR name).
#pragma once

#include <string>

#include <openssl/x509.h>

namespace vt::ts {

// True when `signer` (its extended key usage already checked) chains, at
// the present time, to a trusted CA. `carried`: the token's certificates,
// used only on the system store's road. Otherwise false with `why` naming
// the list or the store and the reason. A list that is present but cannot
// be read, or holds no CA, refuses every authority.
bool trustedAuthority(X509* signer, STACK_OF(X509) * carried, std::string* why);

}  // namespace vt::ts
