// The PKCS#7 file frame: the envelope read (DER or PEM), the layers of
// signed data nested through their content (DER or Base64), each layer's
// content digests and certificate table, one call per signer, and the
// extraction of the layers and of the signed document. The CMS file
// worker runs the same frame with layers of signed data version 3 or 4
// let through (acceptCmsLayers).
//
// Judging: every signer is judged by the signer walk (SignerVerification.h)
// or the walk given to the frame; given none, each signer ends in "Firma
// non verificata", "KO". An
// outermost layer without any signer is not a signed file: "Non tutte le
// Firme sono corrette", "KO". A layer holding content digests that
// content; only a layer without content takes the detached document, and
// a detached document given beside content must equal it byte for byte,
// else "Documento originale non trovato". The file must be one envelope:
// bytes after it are not covered by any signature, so a file holding
// more than the envelope is refused ("File di input con formato non
// conosciuto"); a PEM file's text is judged by the envelope it decodes to.
//
// Results: 255 when the frame ran to its end (signers judged, the
// signature verdict in the document), 0 when the input was refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "OpenedInput.h"
#include "ResultDocument.h"

class CMSSignedData;
class OctetRuns;
class PKCS7SignedData;
class PKCS7SignerInfo;
class SignedData;

namespace verify {

class VerificationEngine;

// Verifies one signer of a layer and writes its "signer" element under
// the current element: 255 valid, 0 not. Content digests and the layer's
// certificates are in the engine's tables while it runs.
using SignerWalk = std::function<uint8_t(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer)>;

// Verifies the signers of a CMS layer (signed data version 3 or 4): the
// layer's ContentInfo bytes as received, its decoded body, and the content
// its signers signed (the encapsulated content or the detached document).
// 255 when every signer is valid, 0 otherwise.
using CmsLayerCheck = std::function<uint8_t(const uint8_t* contentInfo, uint32_t n, const CMSSignedData& layer,
                                            const OctetRuns& content)>;

// The content digests of a layer into the engine's table: one per digest
// algorithm the layer declares and SHA-256 (ContentDigests). 0 with
// "Algoritmo di digest non implementato" when they cannot be computed.
// The content is read where it lies (a segmented one walked in place).
uint8_t digestLayerContent(VerificationEngine& engine, const SignedData& layer, const OctetRuns& content);

class Pkcs7Frame {
 public:
  // Layers beyond this many end the file in "KO" (each one decodes its
  // content again).
  static constexpr int kMaxLayers = 16;
  // A layer declaring more signers than this is refused whole.
  static constexpr int32_t kMaxSigners = 256;

  static constexpr int32_t kNotPkcs7 = 5123;          // "Il file non contiene una busta PKCS#7"
  static constexpr int32_t kNotSignedData = 5124;     // "La busta PKCS#7 non contiene un SignedData"
  static constexpr int32_t kOutputFile = 5139;        // "Non e' possibile aprire il file di output"
  static constexpr int32_t kDigestAlgorithm = 5154;   // "Algoritmo di digest non implementato"
  static constexpr int32_t kUnknownFormat = 5184;     // "File di input con formato non conosciuto"
  static constexpr int32_t kNotX509 = 5185;           // "... non conforme allo standard X.509"
  static constexpr int32_t kNoDocument = 5193;        // "Documento originale non trovato"
  static constexpr int32_t kSignatureUnverified = 5200;  // "Firma non verificata"
  static constexpr int32_t kNotAllValid = 5203;       // "Non tutte le Firme sono corrette"
  // A signed data of a version the library does not read, named.
  static constexpr int32_t kSignedDataVersion = verify::kSignedDataVersion;
  // A file holding bytes after its envelope.
  static constexpr int32_t kTrailingBytes = kUnknownFormat;

  // engine borrowed; its result document must be set. Signers are judged
  // by the signer walk (SignerVerification.h).
  explicit Pkcs7Frame(VerificationEngine* engine);
  // Signers judged by the walk given (none: each one unverified).
  Pkcs7Frame(VerificationEngine* engine, SignerWalk walk);

  // Lets layers of signed data version 3 or 4 through, each judged by
  // check (outermost or nested, inside version-1 layers or around them);
  // the files verified are then "CMS file". Without it such layers end in
  // "La busta PKCS#7 non contiene un SignedData"; a version-1 layer that
  // only the CMS form reads (a subjectKeyIdentifier signer) is judged by
  // the CMS signer walk either way. A signed data of another version is
  // refused naming it ("Versione del SignedData non supportata: 2").
  void acceptCmsLayers(CmsLayerCheck check);

  // The worker of a PKCS#7 file: a "signedData" element ("filename",
  // "filetype" "PKCS7 file", "detachedDocument") holding the layers.
  // detachedPath and extractName may be empty.
  uint8_t verifyFile(const std::string& input, const std::string& detachedPath,
                     const std::string& extractName);
  // The same over files opened once (detached not given: none).
  uint8_t verifyFile(const OpenedInput& input, const OpenedInput& detached, const std::string& extractName);

  // The layers of the envelope bytes under the current element. detached
  // is null without a detached document. inputPath names the verified file
  // for extraction (never written over, its mode kept).
  uint8_t verifyEnvelope(const uint8_t* envelope, uint32_t n, const uint8_t* detached,
                         size_t detachedLength, const std::string& extractName,
                         const std::string& inputPath);

 // One decoded layer (inside the frame only).
  struct Layer;

 private:
  uint8_t verifyLayer(const Layer& layer, bool contentIsDocument, const uint8_t* detached,
                      size_t detachedLength);
  uint8_t verifySigner(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer);
  uint8_t extract(const char* attribute, const std::string& path, const OctetRuns& bytes,
                  const std::string& inputPath);
  bool accepts(const Layer& layer) const;

  VerificationEngine* engine_;
  SignerWalk walk_;
  CmsLayerCheck cmsCheck_;
};

}  // namespace verify
