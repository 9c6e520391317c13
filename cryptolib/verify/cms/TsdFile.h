// The worker of a TSD file (RFC 5544 time-stamped data): its time-stamp
// tokens, each over what it covers, and its content, judged at the time of
// a first token that verified.
//
// The first token covers DER(MetaData) followed by the document when the
// metadata is hash-protected, else the document alone; the document is the
// file's content, or the detached document given instead. Every further
// token covers the DER of the item before it. Covered bytes go to the
// token check with their length: they may hold 00 bytes. A file with
// neither content nor a detached document ends in "Documento originale
// non trovato"; one whose evidence holds no token, or more than
// kMaxTsdTokens, in "Il file non contiene un TimeStamp Token".
//
// The tree: a "timeStamp" element with the first token's items; when the
// content is a signed envelope, or a PDF holding signatures, its
// "signedData" element (its signers, each PDF signature one, and
// "filename", "filetype" "TSD file", "content", "pkcs7", "tsr") follows the
// token's status inside it, else those attributes are on the "timeStamp"
// element. Every further token has a "timeStamp" element after it.
//
// Extraction: the first token to extractBase + ".tst" (PEM, attribute
// "tsr"), an envelope to extractBase + ".p7m" (PEM with pemExtraction,
// attribute "pkcs7"), the content (a data ContentInfo's octets, an
// envelope's signed document, a PDF, or plain bytes) to contentPath (attribute
// "content"). A file that cannot be written is logged (5139) and never
// fails the verification; the input is never written over.
//
// The engine's times are put back as found. Results: 255 when every token
// verified and the content was judged (every signature of it "OK"), 0
// otherwise; lastError then names a failure (a token's when the content
// passed).
#pragma once

#include <cstdint>
#include <string>

#include "OpenedInput.h"

namespace verify {

class VerificationEngine;

constexpr int32_t kMaxTsdTokens = 64;

// detachedPath, extractBase and contentPath may be empty. The engine's
// result document must be set.
uint8_t verifyTsdFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractBase, const std::string& contentPath);
// The same over files opened once (detached not given: none).
uint8_t verifyTsdFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& detached,
                      const std::string& extractBase, const std::string& contentPath);

}  // namespace verify
