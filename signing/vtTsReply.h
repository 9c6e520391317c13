// Time-stamp replies (RFC 3161 TimeStampResp) checked before a token is used.
#pragma once

#include <cstddef>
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
};

// What a checked reply gives.
struct Token {
  std::string der;        // the token ContentInfo, bytes as the reply holds them
  std::string genTime;    // GeneralizedTime text as in the token ("...Z")
  std::string serialHex;  // serial number, upper-case hexadecimal
};

// Largest reply accepted (a token with a long certificate chain fits easily).
constexpr size_t kMaxReplyBytes = 1u << 20;

// Checks a DER reply to a request over `digest` (binary) made with the digest
// named by `algorithm` ("SHA1" or "SHA256"). `nonce` (big-endian bytes) is
// compared when not empty. The TSA's signature is checked against the
// certificate the token carries; whether that certificate is trusted is the
// verifier's question, not this one.
ReplyFault checkReply(std::string_view reply, const char* algorithm, std::string_view digest,
                      Token& out, std::string_view nonce = {});

// The same for the reply's Base64 text (line ends and blanks allowed).
// NotAReply when it is not Base64.
ReplyFault checkBase64Reply(std::string_view text, const char* algorithm, std::string_view digest,
                            Token& out, std::string_view nonce = {});

const char* faultText(ReplyFault f);

}  // namespace vt::ts
