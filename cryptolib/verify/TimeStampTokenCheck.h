// The check of an RFC 3161 time-stamp token: the authority's certificate
// found in the token, the TSTInfo, the message imprint against what was
// stamped, the token's signed attributes, the authority certificate's
// state and CA path, the signature, and (on request) the conservation
// period. Its items go into the element the caller opened; a verified
// token's genTime becomes the engine's signature time-stamp time.
//
// Results: 255 verified ("status" "OK" written), 0 not.
#pragma once

#include <cstdint>

namespace verify {

class VerificationEngine;

// The PKCS#7 flavour writes no "serial" for the authority; the CMS one does.
enum class TokenFlavour { Pkcs7, Cms };

// What the token's imprint must cover: the signature value of a signer,
// or a text; neither: no imprint check is made.
struct TimeStamped {
  const uint8_t* signatureValue = nullptr;
  uint32_t signatureLength = 0;
  bool hasSignatureValue = false;
  const uint8_t* text = nullptr;
  uint32_t textLength = 0;
  bool hasText = false;
};

// token: the token's ContentInfo bytes as received (the caller has checked
// that it holds a SignedData of version 3 or 4). conservation: check the
// conservation period of the stamp.
uint8_t verifyTimeStampToken(VerificationEngine& engine, const uint8_t* token, uint32_t tokenLength,
                             TokenFlavour flavour, const TimeStamped& stamped, bool conservation);

}  // namespace verify
