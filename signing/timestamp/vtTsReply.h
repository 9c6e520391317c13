// Time-stamp replies (RFC 3161 TimeStampResp) checked before a token is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vt::ts {

enum class ReplyFault {
  None,
  NotAReply,     // not one DER TimeStampResp (or trailing bytes)
  NotGranted,    // status other than granted / grantedWithMods
  NoToken,       // granted without a token
  WrongImprint,  // the token stamps another hash, or with another algorithm
  WrongNonce,    // a nonce was sent and the token does not carry it back
  BadSignature,  // the token's signature does not verify with its own certificate
  NotTsaCertificate,  // not for time-stamps alone (certfacts::timeStampingRefusal; Token::reason
                      // names a key that also certifies)
  Untrusted,          // the signer's certificate does not chain to a trusted CA
  SignerNotNamed,     // the ESS signingCertificate(V2) does not name the signer's certificate
  RefusedByVerifier,  // the verifier's own check of the token refuses it (Token::reason)
  NotVersion1,        // TSTInfo version other than 1 (RFC 3161 2.4.2 knows v1 alone)
  ClockSkew,          // genTime further from the local clock than kClockToleranceSeconds + accuracy
};

// What a checked reply gives.
struct Token {
  std::string der;        // the token ContentInfo, bytes as the reply holds them
  std::string genTime;    // GeneralizedTime text as in the token ("...Z")
  std::string serialHex;  // serial number, upper-case hexadecimal
  // For a reply that was not granted: its status, the service's text and
  // failInfo ("status 2 (rejection), ...: text; failInfo badAlg"), else empty.
  std::string status;
  // For a reply refused for its authority's standing or its key's use:
  // what refused it.
  std::string reason;
};

// How far a token's genTime may lie from the local clock, either way, on
// top of the token's own accuracy: a service answers at once, so a stamp
// further off was not made now (or one of the clocks is wrong).
constexpr long kClockToleranceSeconds = 5 * 60;

// Most bytes of a service's own text (a reply's status text, an error
// body) shown to the user; the rest is counted, not shown.
constexpr size_t kMaxStatusTextBytes = 256;

// A service's text as shown: its first kMaxStatusTextBytes (never half a
// UTF-8 character), control characters and backslashes as \xNN, and
// " [...]" when it was cut.
std::string serviceText(std::string_view text);

// Largest reply accepted (a token with a long certificate chain fits easily).
constexpr size_t kMaxReplyBytes = 1u << 20;

// Checks a DER reply to a request over `digest` (binary) made with the digest
// named by `algorithm` ("SHA1" or "SHA256"). `nonce` (big-endian bytes) is
// compared when not empty. The token is used only when signed by a
// time-stamping authority: its one signer's signature holds; the signer's
// certificate has extendedKeyUsage timeStamping alone, marked critical,
// and a key reserved for it: no keyCertSign, cRLSign or cA (RFC 3161 2.3,
// the verifier's rule); it chains, at the present time and without revocation
// checks, to a trusted CA (vtTsTrust.h: the verifier's CA list, or without
// one OpenSSL's default trust store); and its ESS signingCertificate or
// signingCertificateV2 attribute names that certificate (hash, and issuer
// and serial where given). Then the verifier's own check of the token
// (verifierRefusal in vtTsTrust.h) must accept it, so that nothing is
// written that the verifier would call not valid (claimedSigningTime: what
// the signers the token will date claim of their signing time, as the
// verifier reads it from the file written); its TSTInfo must be of
// version 1; and its genTime must lie within kClockToleranceSeconds plus
// its accuracy of the local clock.
ReplyFault checkReply(std::string_view reply, const char* algorithm, std::string_view digest,
                      Token& out, std::string_view nonce = {},
                      std::optional<time_t> claimedSigningTime = std::nullopt);

// The same for the reply's Base64 text (line ends and blanks allowed).
// NotAReply when it is not Base64.
ReplyFault checkBase64Reply(std::string_view text, const char* algorithm, std::string_view digest,
                            Token& out, std::string_view nonce = {},
                            std::optional<time_t> claimedSigningTime = std::nullopt);

const char* faultText(ReplyFault f);
// The fault's text, then what refused the authority and the service's
// status, when known.
std::string faultMessage(ReplyFault f, const Token& token);
// The layer's error code of a fault: a refusal by the service is a failed
// time-stamp operation (kTimeStamp), any other a reply that cannot be used
// (kTimeStampReply).
int64_t faultCode(ReplyFault f);

}  // namespace vt::ts
