// Whether a time-stamping authority's certificate chains to a CA the user
// trusts: the verifier's CA list ("caCertsList" in verify::verifyFolder()),
// judged by its path check with revocation not asked; when there is no
// list at all, OpenSSL's default trust store (the system's CA store, or the
// file and folder SSL_CERT_FILE and SSL_CERT_DIR name).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace vt::ts {

// True when `signer` (its extended key usage already checked) chains, at
// the present time, to a trusted CA. `carried`: the token's certificates,
// used only on the system store's road. Otherwise false with `why` naming
// the list or the store and the reason. A list that is present but cannot
// be read, or holds no CA, refuses every authority.
bool trustedAuthority(X509* signer, STACK_OF(X509) * carried, std::string* why);

// The verifier's own check of a time-stamp token, the one it runs on the
// token of a CAdES-T, an m7m, a TSD or a reply (verifyTimeStampToken), over
// the token's DER: its one signer and signature, its signed attributes
// (content type id-ct-TSTInfo, messageDigest, ESS signingCertificate), the
// TSTInfo, the tsa field, the authority's purpose and its validity at
// genTime +/- accuracy, genTime not ahead of the clock. The authority's
// path is judged by the same road as trustedAuthority (the CA list, or
// OpenSSL's store where there is none), revocation not asked; the imprint is
// the caller's to compare. claimedSigningTime: what the signer (or signers)
// the token will date claim of their signing time, as the verifier will read
// it from the written file (verify::claimedSigningTime): a token made before
// that claim, beyond the clocks' tolerance, is refused as the verifier
// refuses it. -1 when the verifier accepts the token, else the code of its
// message (messageText).
int32_t verifierRefusal(std::string_view token, std::optional<time_t> claimedSigningTime = std::nullopt);

}  // namespace vt::ts
