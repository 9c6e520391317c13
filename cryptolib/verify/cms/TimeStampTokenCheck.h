// The check of an RFC 3161 time-stamp token: the authority's certificate
// found in the token, the TSTInfo, the message imprint against what was
// stamped, the token's signed attributes, the authority certificate's
// state and CA path, the signature, and (on request) the conservation
// period. Its items go into the element the caller opened; a verified
// token's genTime becomes the engine's signature time-stamp time.
//
// The token is judged on its own certificates: it keeps a table of them for
// the call and never touches the engine's tables, so the signers of the
// envelope around it still find theirs.
//
// The signature time-stamp time is set only by a token that verified: to
// its genTime and accuracy (StampTime), or kept when the time already there
// proves an earlier instant (with several tokens on one signer the earliest
// verified one counts). A token that fails leaves the time as it found it;
// the caller drops it per signer.
//
// The authority's certificate is checked at genTime + accuracy (the latest
// instant the token can have been signed at) through the engine's status
// check (key usage digitalSignature, extended key usage timeStamping, CRLs
// when crlCheckTimeStamp is on), and must have been valid from genTime -
// accuracy; a suspension or an expiry after genTime + accuracy leaves the
// token valid; so does a revocation after it (judged by the entry's
// invalidity date when earlier) only when its reason spares earlier work
// (unspecified, affiliationChanged, superseded, cessationOfOperation: RFC
// 3161 §4). Any other reason, or none given, of the authority or of a CA of
// its path, leaves none of the authority's tokens valid.
//
// The TSTInfo's tsa field, when present, names the authority whose
// certificate verifies the token: its subject or one of its subjectAltName
// entries (RFC 3161 §2.4.2).
//
// Results: 255 verified ("status" "OK" written), 0 not ("errorMessage" and
// "status" "KO" written, lastError the code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "StampTime.h"

namespace verify {

class VerificationEngine;

// The PKCS#7 flavour writes no "serial" for the authority; the CMS one does.
enum class TokenFlavour { Pkcs7, Cms };

// What the token's imprint must cover: the signature value of a signer,
// a text, or a document given beside the token (hasDocument: even of 0
// bytes, it is digested like any other); none: no imprint check is made.
// A document that does not match but is the Base64 text of one whole DER
// element (first byte 'M', nothing but the Base64 alphabet, line breaks
// and final padding) matches when its decoded bytes do.
struct TimeStamped {
  const uint8_t* document = nullptr;
  size_t documentLength = 0;
  bool hasDocument = false;
  // Bytes the stamp covers just before the document, digested with it as
  // one stream, never joined to it (a TSD's hash-protected metadata).
  const uint8_t* prefix = nullptr;
  size_t prefixLength = 0;
  const uint8_t* signatureValue = nullptr;
  uint32_t signatureLength = 0;
  bool hasSignatureValue = false;
  const uint8_t* text = nullptr;
  uint32_t textLength = 0;
  bool hasText = false;
  // The time the stamped signer claims to have signed (its signingTime):
  // a stamp that can only have been made before it, beyond the clocks'
  // tolerance, does not stamp that signature (stampDatesSigner).
  std::optional<time_t> claimedSigningTime;
};

// Message codes of the token check.
constexpr int32_t kTokenSignerNotFound = 5125;  // "Certificato del Firmatario non trovato"
constexpr int32_t kTokenDigestMissing = 5154;   // "Algoritmo di digest non implementato"
constexpr int32_t kTokenNotValid = 5167;        // "Marca Temporale non valida"
constexpr int32_t kTokenNotTimeStamp = 5168;    // "La busta PKCS#7 non contiene una Marca Temporale"
constexpr int32_t kTokenNotToken = 5169;        // "Il file non contiene un TimeStamp Token"
constexpr int32_t kTokenNotVerified = 5201;     // "Marca Temporale non verificata"
constexpr int32_t kTokenExpired = 5210;         // "Marca Temporale scaduta"
constexpr int32_t kTokenNoConservation = 5211;  // "Marca Temporale senza obbligo di conservazione"
constexpr int32_t kTokenSha1Rule = 5225;        // "... non conforme alle regole tecniche DigitPA"

// Instants of the token rules (seconds since 1970, UTC).
constexpr int64_t kTokenSha1Limit = 1283205600;         // 2010-08-30 22:00:00: strictly before
constexpr int64_t kConservationStart = 1083103199;      // 2004-04-27 21:59:59: strictly after
constexpr int64_t kConservationLongFrom = 1102114800;   // 2004-12-03 23:00:00: 20 years from it
constexpr int64_t kDefaultExpiredCertsLimit = 1259881200;  // 2009-12-03 23:00:00

// token: the token's ContentInfo bytes as received (the caller has checked
// that it holds a SignedData of version 3 or 4; another content is refused
// here too, 5168). conservation: check the conservation period of the
// stamp.
uint8_t verifyTimeStampToken(VerificationEngine& engine, const uint8_t* token, uint32_t tokenLength,
                             TokenFlavour flavour, const TimeStamped& stamped, bool conservation);

// A token alone, with nothing stamped to compare: its signature and
// authority decide (CMS flavour).
uint8_t verifyTimeStampTokenPlain(VerificationEngine& engine, const uint8_t* token,
                                  uint32_t tokenLength, bool conservation);

// The bytes of a token file: a ContentInfo holding a SignedData of version
// 3 or 4, else 5169 ("errorMessage", "KO"); then the plain check.
uint8_t verifyTimeStampTokenFile(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                                 bool conservation);
// The same with what the token covers (a document given beside it).
uint8_t verifyTimeStampTokenFile(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                                 const TimeStamped& stamped, bool conservation);

// A reply's PKIStatus that carries a token: granted (0) and grantedWithMods
// (1), as RFC 3161 §2.4.2 says; any other status carries none.
inline bool replyGranted(uint32_t status) { return status == 0 || status == 1; }

// The bytes of a time-stamp reply (TimeStampResp): undecodable, or a token
// that is no SignedData of version 3 or 4: 5168; a status other than
// granted (0) or grantedWithMods (1): 5167; then the plain check of its
// token.
uint8_t verifyTimeStampReply(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                             bool conservation);
uint8_t verifyTimeStampReply(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                             const TimeStamped& stamped, bool conservation);

// The token of a time-stamp reply of status granted or grantedWithMods, or
// bare token bytes (a ContentInfo holding a SignedData of version 3 or 4):
// kNoError with *token and *length set; kTokenNotValid for a reply of
// another status; kTokenNotToken for anything else.
int32_t timeStampTokenOf(const uint8_t* bytes, uint32_t n, const uint8_t** token, uint32_t* length);

}  // namespace verify
