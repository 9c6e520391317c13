// The PKCS#7 file frame: the envelope read (DER or PEM), the layers of
// signed data nested through their content (DER or Base64), each layer's
// content digests and certificate table, one call per signer, and the
// extraction of the layers and of the signed document.
//
// Judging: every signer is judged by the signer walk (SignerVerification.h)
// or the walk given to the frame; given none, each signer ends in "Firma
// non verificata", "KO". An
// outermost layer without any signer is not a signed file: "Non tutte le
// Firme sono corrette", "KO". A layer holding content digests that
// content; only a layer without content takes the detached document, and
// a detached document given beside content must equal it byte for byte,
// else "Documento originale non trovato".
//
// Results: 255 when the frame ran to its end (signers judged, the
// signature verdict in the document), 0 when the input was refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class PKCS7SignedData;
class PKCS7SignerInfo;

namespace verify {

class VerificationEngine;

// Verifies one signer of a layer and writes its "signer" element under
// the current element: 255 valid, 0 not. Content digests and the layer's
// certificates are in the engine's tables while it runs.
using SignerWalk = std::function<uint8_t(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer)>;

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

  // engine borrowed; its result document must be set. Signers are judged
  // by the signer walk (SignerVerification.h).
  explicit Pkcs7Frame(VerificationEngine* engine);
  // Signers judged by the walk given (none: each one unverified).
  Pkcs7Frame(VerificationEngine* engine, SignerWalk walk);

  // The worker of a PKCS#7 file: a "signedData" element ("filename",
  // "filetype" "PKCS7 file", "detachedDocument") holding the layers.
  // detachedPath and extractName may be empty.
  uint8_t verifyFile(const std::string& input, const std::string& detachedPath,
                     const std::string& extractName);

  // The layers of the envelope bytes under the current element. detached
  // is null without a detached document. inputPath names the verified file
  // for extraction (never written over, its mode kept).
  uint8_t verifyEnvelope(const uint8_t* envelope, uint32_t n, const uint8_t* detached,
                         uint32_t detachedLength, const std::string& extractName,
                         const std::string& inputPath);

 // One decoded layer (inside the frame only).
  struct Layer;

 private:
  uint8_t verifyLayer(const Layer& layer, bool contentIsDocument, const uint8_t* detached,
                      uint32_t detachedLength);
  uint8_t verifySigner(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer);
  uint8_t extract(const char* attribute, const std::string& path, const uint8_t* bytes, uint32_t n,
                  const std::string& inputPath);

  VerificationEngine* engine_;
  SignerWalk walk_;
};

}  // namespace verify
