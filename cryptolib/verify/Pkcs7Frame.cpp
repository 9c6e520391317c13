// The PKCS#7 file frame: envelope, layers, detached document, extraction.
#include "Pkcs7Frame.h"

#include <cstring>
#include <memory>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Base64.h"
#include "Buffer.h"
#include "ContentExtraction.h"
#include "ContentInfo.h"
#include "EnvelopeCertificates.h"
#include "Logger.h"
#include "MessageTable.h"
#include "PointerArray.h"
#include "SignerInfo.h"
#include "SignerVerification.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// PKCS#7 signedData, the content type the envelope and each nested layer must have; the next one
// is plain data, the type whose bytes can be handed on as a document.
constexpr const char* kSignedDataType = "1.2.840.113549.1.7.2";
constexpr const char* kDataType = "1.2.840.113549.1.7.1";
// Base64 characters read to tell a Base64 envelope from other text.
constexpr uint32_t kBase64Probe = 32;

// Tries the two signed-data classes in turn. A null body fails both casts, so no body, some other
// body and a missing signer list all count as 0, and callers need no null check first.
int32_t signerCount(const SignedData* body) {
  if (auto p7 = dynamic_cast<const PKCS7SignedData*>(body))
    return p7->getSignerInfosRef() ? p7->getSignerInfosRef()->getCount() : 0;
  if (auto cms = dynamic_cast<const CMSSignedData*>(body))
    return cms->getSignerInfosRef() ? cms->getSignerInfosRef()->getCount() : 0;
  return 0;
}

// The bytes begin as Base64 of a SEQUENCE header followed by an OBJECT
// IDENTIFIER.
bool looksLikeBase64Envelope(const uint8_t* bytes, uint32_t n) {
  // 32 characters decode to at most 24 bytes, enough to see past a SEQUENCE header, and being a
  // multiple of four they do not cut a Base64 group. Shorter input is probed whole.
  uint32_t take = n < kBase64Probe ? n : kBase64Probe;
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> head(base64Decode(reinterpret_cast<const char*>(bytes), take, &length));
  if (!head || length < 3 || head[0] != 0x30) return false;
  // Skips tag and length to reach the first inner tag. For 30 82 05 10 06 the long form adds 2, so
  // at is 4 and head[4] is 06; for the short form 30 0B 06 it stays 2. The long form can push at
  // up to 129, hence the bounds check before head[at] is read.
  uint32_t at = 2;
  if (head[1] & 0x80) at += head[1] & 0x7F;
  return at < length && head[at] == 0x06;
}

}  // namespace

// One decoded layer: its ContentInfo bytes (borrowed, or owned when they
// were Base64 text) and the records borrowing them.
struct Pkcs7Frame::Layer {
  // Filled before decode() and left alone afterwards, because bytes points into its storage. Empty
  // when the layer borrows from its outer layer or from the caller.
  std::vector<uint8_t> owned;
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  Buffer reader;
  ContentInfo info;
  // Points into info, so it lives no longer than the layer. Null when the content is something
  // other than signed data.
  const SignedData* body = nullptr;

  // The ContentInfo these bytes begin with; false when it does not decode
  // as one, or when whole is set and bytes follow it. result: the
  // decoder's result.
  bool decode(const uint8_t* b, uint32_t length, bool whole, uint8_t* result = nullptr) {
    bytes = b;
    n = length;
    reader.attach(bytes, n);
    uint8_t r = info.decodeBorrowing(&reader);
    if (result) *result = r;
    if (r != 1 || (whole && reader.getPosition() != n)) return false;
    // Narrows n to the ContentInfo itself. With 1000 bytes given and 990 decoded, n becomes 990
    // and later readers of the layer don't see the tail; with whole set the same input has already
    // been refused above.
    n = reader.getPosition();
    // A null body still counts as decoded, so callers test body or pkcs7() themselves.
    body = dynamic_cast<const SignedData*>(info.getContentRef());
    return true;
  }
  const PKCS7SignedData* pkcs7() const { return dynamic_cast<const PKCS7SignedData*>(body); }
  // The encapsulated data bytes; false when the layer carries none.
  bool content(const uint8_t** data, uint32_t* length) const {
    const PKCS7SignedData* sd = pkcs7();
    const ContentInfo* inner = sd ? sd->getContentInfoRef() : nullptr;
    // The outputs are written only on success. Zero-length data is still content and returns true;
    // a missing inner ContentInfo or another content type returns false.
    if (!inner || !inner->isContentType(kDataType)) return false;
    auto plain = dynamic_cast<const PlainData*>(inner->getContentRef());
    if (!plain) return false;
    *data = plain->getDataRef();
    *length = plain->getLength();
    return true;
  }
};

namespace {

// The signed data nested in a layer's content, DER or Base64; null when
// the content is the signed document (no SignedData, or one without
// signers).
std::unique_ptr<Pkcs7Frame::Layer> innerLayer(const uint8_t* bytes, uint32_t n);

}  // namespace

Pkcs7Frame::Pkcs7Frame(VerificationEngine* engine, SignerWalk walk) : engine_(engine), walk_(std::move(walk)) {}

// Each signer of a layer through the walk, the layer's content type
// named by its signed attributes, both flags on.
Pkcs7Frame::Pkcs7Frame(VerificationEngine* engine)
    : Pkcs7Frame(engine, [engine](const PKCS7SignedData& layer, const PKCS7SignerInfo& signer) -> uint8_t {
        // Owns the type text until the signer has been judged; a layer without inner ContentInfo
        // passes an empty string instead.
        const ContentInfo* inner = layer.getContentInfoRef();
        std::unique_ptr<char[]> type(inner ? inner->getContentTypeText() : nullptr);
        // The namespace qualifier is needed: inside the constructor a bare verifySigner would find
        // the member of that name first. The lambda holds the engine by pointer, so the engine
        // must outlive the frame.
        return verify::verifySigner(*engine, signer, nullptr, true, true, type ? type.get() : "");
      }) {}

uint8_t Pkcs7Frame::verifyFile(const std::string& input, const std::string& detachedPath,
                               const std::string& extractName) {
  XmlDocument* doc = engine_->resultDocument();
  Logger* log = engine_->logger();
  doc->openElement("signedData");
  doc->setAttribute("filename", input.c_str());
  doc->setAttribute("filetype", "PKCS7 file");
  if (log) log->logCode(6, 4616, "Input File: %s", input.c_str());
  engine_->setLastError(kNoError);

  uint8_t result = 0;
  Buffer envelope;
  Buffer detached;
  bool haveDetached = !detachedPath.empty();
  if (haveDetached) {
    doc->setAttribute("detachedDocument", detachedPath.c_str());
    if (log) log->logCode(6, 4657, "Documento: %s", detachedPath.c_str());
  }
  // The file is read raw first and reread as PEM only when its first byte is not the SEQUENCE tag
  // 0x30. An empty file skips the PEM attempt and is turned down in verifyEnvelope as not PKCS#7.
  // The detached document is loaded last, so trouble with the envelope is reported ahead of it.
  if (!envelope.loadFile(input.c_str())) {
    engine_->fail(5122);  // "Non e' possibile leggere il file"
  } else if (envelope.getLength() > 0 && envelope.getData()[0] != 0x30 &&
             !envelope.loadPemFile(input.c_str(), nullptr, 0)) {
    engine_->fail(kNotPkcs7);
  } else if (haveDetached && !detached.loadFile(detachedPath.c_str())) {
    engine_->fail(kNoDocument);
  } else {
    result = verifyEnvelope(envelope.getData(), envelope.getLength(),
                            haveDetached ? detached.getData() : nullptr, detached.getLength(),
                            extractName, input);
  }
  // Reached from every branch above, which keeps the element opened at the top balanced.
  doc->closeElement();
  return result;
}

// Works from the outermost layer inwards. Each turn looks for an inner layer in the current
// content, verifies the current layer, then steps in; the layer with no inner one holds the signed
// document.
uint8_t Pkcs7Frame::verifyEnvelope(const uint8_t* envelope, uint32_t n, const uint8_t* detached,
                                   uint32_t detachedLength, const std::string& extractName,
                                   const std::string& inputPath) {
  XmlDocument* doc = engine_->resultDocument();
  Logger* log = engine_->logger();
  engine_->setLastError(kNoError);

  // Bytes after the envelope (padding, a line end) are not read; a
  // layer's content, though, is an inner envelope only when it is one
  // whole, else it is the signed document.
  auto current = std::make_unique<Layer>();
  // Stays 0 when there are no bytes to decode, so that case reports kNotPkcs7; only a decoder
  // result of 2 reports kNotX509.
  uint8_t decoded = 0;
  if (!envelope || n == 0 || !current->decode(envelope, n, false, &decoded))
    return engine_->fail(decoded == 2 ? kNotX509 : kNotPkcs7);
  if (!current->info.isContentType(kSignedDataType) || !current->pkcs7())
    return engine_->fail(kNotSignedData);
  // A file whose outermost signed data has no signer is no signed file.
  if (signerCount(current->body) == 0) return engine_->fail(kNotAllValid);

  // 0 never looks for inner layers, any other value descends into them, and 2 also gives each
  // inner layer its own result element and, with an extract name, its own file.
  const uint8_t nestedMode = engine_->options().nestedMode;
  // Used as a mask: 255 leaves it unchanged and 0 clears it for good, so one failed layer marks
  // the whole run.
  uint8_t allVerified = 255;
  int opened = 0;
  std::vector<std::unique_ptr<Layer>> kept;  // inner layers borrow their outer's bytes
  for (int number = 1;; ++number) {
    const uint8_t* content = nullptr;
    uint32_t contentLength = 0;
    bool hasContent = current->content(&content, &contentLength);
    // Looked up before the layer is verified, because verifyLayer must know whether this content
    // is the document or another envelope.
    std::unique_ptr<Layer> inner =
        hasContent && nestedMode != 0 ? innerLayer(content, contentLength) : nullptr;

    allVerified &= verifyLayer(*current, !inner, detached, detachedLength);
    if (!inner) break;
    // Tested after verification, so layer kMaxLayers is itself still verified and only a further
    // one below it stops the walk.
    if (number >= kMaxLayers) {
      engine_->fail(kUnknownFormat);
      allVerified = 0;
      break;
    }
    if (nestedMode == 2) {
      std::string layerFile = extractName.empty() ? inputPath : layerFileName(extractName, number);
      // Must run before the inner element is opened, so that the attribute lands on the layer the
      // bytes came from.
      if (!extractName.empty() && !extract("encapsulated", layerFile, content, contentLength, inputPath))
        allVerified = 0;
      doc->openElement("signedData");
      doc->setAttribute("filename", layerFile.c_str());
      doc->setAttribute("filetype", "PKCS7 file");
      ++opened;
    }
    // innerLayer also accepts CMS signed data, whereas verifyLayer dereferences pkcs7() unchecked,
    // so such a layer must not become current.
    if (!inner->pkcs7()) {
      engine_->fail(kNotSignedData);
      allVerified = 0;
      break;
    }
    // Keep the outer layer before current is overwritten, or it would be destroyed while the inner
    // one still points into its bytes. Moving the unique_ptr leaves the Layer at its address, so
    // those pointers stay valid.
    kept.push_back(std::move(current));
    current = std::move(inner);
  }
  // The inner elements stayed open so that deeper layers nest inside them. They are closed before
  // the final extraction, whose attribute then belongs to the element the caller opened.
  for (int i = 0; i < opened; ++i) doc->closeElement();

  if (log) {
    if (allVerified)
      log->logCode(6, 4622, "Tutte le Firme sono state verificate");
    else
      log->logCode(6, static_cast<uint32_t>(kNotAllValid), "%s", messageText(kNotAllValid));
  }
  const uint8_t* content = nullptr;
  uint32_t contentLength = 0;
  if (!extractName.empty() && current->content(&content, &contentLength) &&
      !extract("content", extractName, content, contentLength, inputPath))
    return 0;
  return 255;
}

// Expects a layer whose pkcs7() is not null. Content is settled first, then hashed, then
// certificates are loaded, and only then are signers walked, since the walk works from what the
// engine holds by that time.
uint8_t Pkcs7Frame::verifyLayer(const Layer& layer, bool contentIsDocument, const uint8_t* detached,
                                uint32_t detachedLength) {
  const PKCS7SignedData* sd = layer.pkcs7();
  const PKCS7SignerInfos* signers = sd->getSignerInfosRef();
  const int32_t count = signers ? signers->getCount() : 0;
  if (count > kMaxSigners) return engine_->fail(kUnknownFormat);

  const uint8_t* content = nullptr;
  uint32_t contentLength = 0;
  const bool hasContent = layer.content(&content, &contentLength);
  // Content and detached document must match byte for byte, but only in the innermost layer:
  // further out the content is the next envelope and would differ from any document. The length
  // test also keeps memcmp away from empty data.
  if (hasContent && detached && contentIsDocument &&
      (contentLength != detachedLength ||
       (contentLength > 0 && std::memcmp(content, detached, contentLength) != 0)))
    return engine_->fail(kNoDocument);
  if (!hasContent) {
    if (!detached) return engine_->fail(kNoDocument);
    content = detached;
    contentLength = detachedLength;
  }

  std::vector<std::string> algorithms;
  if (const DigestAlgorithmIdentifiers* declared = sd->getDigestAlgorithmsRef()) {
    for (int32_t i = 0; i < declared->getCount(); ++i) {
      const AlgorithmIdentifier* a = declared->getRef(i);
      std::unique_ptr<char[]> oid(a ? a->getAlgorithm() : nullptr);
      // An identifier without an OID adds an empty string, so entries keep the order and positions
      // of the declared list.
      algorithms.emplace_back(oid ? oid.get() : "");
    }
  }
  Logger* log = engine_->logger();
  if (log) log->logCode(7, 4690, "Inizio calcolo dei digests sul documento");
  if (!engine_->contentDigests().compute(engine_->device(), algorithms, content, contentLength))
    return engine_->fail(kDigestAlgorithm);
  if (log) log->logCode(7, 4691, "Fine calcolo dei digests sul documento");

  uint8_t result = 255;
  if (!loadEnvelopeCertificates(layer.bytes, layer.n, &engine_->certificates())) {
    result = engine_->fail(kNotX509);
  } else {
    // Every signer is visited even after one has failed, so each gets its own result. A missing
    // signer list gives count 0 and is never dereferenced.
    for (int32_t i = 0; i < count; ++i)
      if (!verifySigner(*sd, *signers->getRef(i))) result = 0;
  }
  // The engine keeps digests and certificates across calls; clearing them stops the next layer's
  // signers from being checked against this layer's.
  engine_->contentDigests().clear();
  engine_->certificates().clear();
  return result;
}

uint8_t Pkcs7Frame::verifySigner(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer) {
  // Only exactly 255 passes; any other value from the walk is folded to 0.
  if (walk_) return walk_(layer, signer) == 255 ? 255 : 0;
  // No walk to judge it: the signer stays unverified.
  XmlDocument* doc = engine_->resultDocument();
  doc->openElement("signer");
  engine_->fail(kSignatureUnverified);
  doc->closeElement();
  return 0;
}

uint8_t Pkcs7Frame::extract(const char* attribute, const std::string& path, const uint8_t* bytes,
                            uint32_t n, const std::string& inputPath) {
  // The attribute is set only once the file has been written, so the result never names an output
  // that failed.
  if (!extractToFile(path, bytes, n, inputPath)) return engine_->fail(kOutputFile);
  if (Logger* log = engine_->logger()) log->logCode(6, 4624, "Estratto file: %s", path.c_str());
  engine_->resultDocument()->setAttribute(attribute, path.c_str());
  return 255;
}

namespace {

std::unique_ptr<Pkcs7Frame::Layer> innerLayer(const uint8_t* bytes, uint32_t n) {
  if (!bytes || n == 0) return nullptr;
  auto layer = std::make_unique<Pkcs7Frame::Layer>();
  bool decoded = layer->decode(bytes, n, true);
  // Probing the first characters avoids decoding a large ordinary document in full just to find
  // that it is not an envelope.
  if (!decoded && looksLikeBase64Envelope(bytes, n)) {
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> text(base64Decode(reinterpret_cast<const char*>(bytes), n, &length));
    if (!text || length == 0) return nullptr;
    // Starts with a fresh layer, as the failed attempt has already moved the old reader and may
    // have partly filled its info.
    layer = std::make_unique<Pkcs7Frame::Layer>();
    layer->owned.assign(text.get(), text.get() + length);
    decoded = layer->decode(layer->owned.data(), length, true);
  }
  if (!decoded || !layer->info.isContentType(kSignedDataType) || !layer->body) return nullptr;
  if (signerCount(layer->body) == 0) return nullptr;
  return layer;
}

}  // namespace

}  // namespace verify
