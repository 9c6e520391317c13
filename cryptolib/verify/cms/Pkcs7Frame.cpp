// The PKCS#7 file frame: envelope, layers, detached document, extraction.
#include "Pkcs7Frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Base64.h"
#include "Buffer.h"
#include "CmsEnvelope.h"
#include "ContentExtraction.h"
#include "ContentInfo.h"
#include "EnvelopeCertificates.h"
#include "Logger.h"
#include "MappedFile.h"
#include "OctetRuns.h"
#include "MessageTable.h"
#include "PointerArray.h"
#include "ResultDocument.h"
#include "SignerInfo.h"
#include "SignerVerification.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// Base64 characters read to tell a Base64 envelope from other text.
constexpr uint32_t kBase64Probe = 32;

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
  uint32_t take = n < kBase64Probe ? n : kBase64Probe;
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> head(base64Decode(reinterpret_cast<const char*>(bytes), take, &length));
  if (!head || length < 3 || head[0] != 0x30) return false;
  uint32_t at = 2;
  if (head[1] & 0x80) at += head[1] & 0x7F;
  return at < length && head[at] == 0x06;
}

// The first bytes of a content in segments could begin an envelope (or
// the SignedData of a CMS layer whose content type says so) that is the
// whole content: a SEQUENCE whose length is the content's, or of the
// indefinite form, or Base64 text of one. Only such a content is joined
// to be decoded; any other is the signed document, left in place.
bool mayBeWholeEnvelope(const uint8_t* head, size_t k, size_t total) {
  if (looksLikeBase64Envelope(head, static_cast<uint32_t>(k))) return true;
  if (k < 2 || head[0] != 0x30) return false;
  if (head[1] == 0x80) return true;
  if (head[1] < 0x80) return 2u + head[1] == total;
  const size_t octets = head[1] & 0x7F;
  if (octets > 4 || k < 2 + octets) return false;
  size_t length = 0;
  for (size_t i = 0; i < octets; ++i) length = (length << 8) | head[2 + i];
  return 2 + octets + length == total;
}

}  // namespace

// One decoded layer: its ContentInfo bytes (borrowed, or owned when they
// were Base64 text) and the records borrowing them.
struct Pkcs7Frame::Layer {
  std::vector<uint8_t> owned;
  std::vector<uint8_t> joined;  // the outer content's segments, when they had to be joined
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  Buffer reader;
  ContentInfo info;
  const SignedData* body = nullptr;

  // The ContentInfo these bytes begin with; false when it does not decode
  // as one, or when whole is set and bytes follow it. result: the
  // decoder's result. Certificates the decoder cannot read do not stop
  // it: the envelope's certificate table judges them from the bytes.
  bool decode(const uint8_t* b, uint32_t length, bool whole, uint8_t* result = nullptr) {
    bytes = b;
    n = length;
    reader.attach(bytes, n);
    uint8_t r = info.decodeBorrowing(&reader);
    if (result) *result = r;
    if ((r != 1 && r != 2) || (whole && reader.getPosition() != n)) return false;
    n = reader.getPosition();
    body = dynamic_cast<const SignedData*>(info.getContentRef());
    // A 2 counts only for signed data read to its end (its signers read).
    if (r == 2 && !(pkcs7() && pkcs7()->getSignerInfosRef()) && !(cms() && cms()->getSignerInfosRef())) return false;
    return true;
  }
  const PKCS7SignedData* pkcs7() const { return dynamic_cast<const PKCS7SignedData*>(body); }
  const CMSSignedData* cms() const { return dynamic_cast<const CMSSignedData*>(body); }
  // A CMS layer whose encapsulated content type is signed data.
  bool holdsSignedData() const {
    const CMSSignedData* c = cms();
    return c && c->getEncapContentInfoRef() &&
           c->getEncapContentInfoRef()->isContentType(ContentInfo::kSignedDataType);
  }
  // The encapsulated bytes where they lie (data of a version-1 layer, any
  // content of a CMS one; an empty OCTET STRING is an empty document; the
  // segments of a BER string are not joined); false when the layer
  // carries none.
  bool content(OctetRuns* runs) const {
    if (const CMSSignedData* c = cms()) {
      const EncapsulatedContentInfo* e = c->getEncapContentInfoRef();
      if (!e || !e->hasContent()) return false;
      *runs = e->getContentRuns();
      return true;
    }
    const PKCS7SignedData* sd = pkcs7();
    const ContentInfo* inner = sd ? sd->getContentInfoRef() : nullptr;
    if (!inner || !inner->isContentType(ContentInfo::kDataType)) return false;
    auto plain = dynamic_cast<const PlainData*>(inner->getContentRef());
    if (!plain) return false;
    *runs = plain->getDataRuns();
    return runs->present();
  }
};

namespace {

// The signed data nested in a layer's content, a ContentInfo in DER or
// Base64 or, when bare is set (a CMS layer whose content type is signed
// data), the SignedData itself; null when the content is the signed
// document (no SignedData, or one without signers).
std::unique_ptr<Pkcs7Frame::Layer> innerLayer(const OctetRuns& content, bool bare);

}  // namespace

Pkcs7Frame::Pkcs7Frame(VerificationEngine* engine, SignerWalk walk) : engine_(engine), walk_(std::move(walk)) {}

// Each signer of a layer through the walk, the layer's content type
// named by its signed attributes, both flags on.
Pkcs7Frame::Pkcs7Frame(VerificationEngine* engine)
    : Pkcs7Frame(engine, [engine](const PKCS7SignedData& layer, const PKCS7SignerInfo& signer) -> uint8_t {
        const ContentInfo* inner = layer.getContentInfoRef();
        std::unique_ptr<char[]> type(inner ? inner->getContentTypeText() : nullptr);
        return verify::verifySigner(*engine, signer, nullptr, true, true, type ? type.get() : "");
      }) {}

uint8_t Pkcs7Frame::verifyFile(const std::string& input, const std::string& detachedPath,
                               const std::string& extractName) {
  return verifyFile(OpenedInput(input), OpenedInput(detachedPath), extractName);
}

uint8_t Pkcs7Frame::verifyFile(const OpenedInput& inputFile, const OpenedInput& detachedFile,
                               const std::string& extractName) {
  const std::string& input = inputFile.path();
  const std::string& detachedPath = detachedFile.path();
  XmlDocument* doc = engine_->resultDocument();
  Logger* log = engine_->logger();
  doc->openElement("signedData");
  doc->setUtf8Attribute("filename", input.c_str());
  doc->setAttribute("filetype", cmsCheck_ ? "CMS file" : "PKCS7 file");
  if (log) log->logCode(6, 4616, "Input File: %s", input.c_str());
  engine_->setLastError(kNoError);

  uint8_t result = 0;
  // The envelope (DER) and the document are mapped, not held: the content
  // is digested in place and its pages given back as the digest passes.
  MappedFile mapped;
  Buffer pem;
  MappedFile detached;
  bool haveDetached = detachedFile.given();
  if (haveDetached) {
    doc->setUtf8Attribute("detachedDocument", detachedPath.c_str());
    if (log) log->logCode(6, 4657, "Documento: %s", detachedPath.c_str());
  }
  const MappedFile::Status opened = inputFile.map(&mapped, kMaxHeldFile);
  const MappedFile::Status documentOpened =
      opened == MappedFile::Status::kOk && haveDetached ? detachedFile.map(&detached) : MappedFile::Status::kOk;
  const bool isPem = opened == MappedFile::Status::kOk && mapped.size() > 0 && mapped.data()[0] != 0x30;
  if (opened == MappedFile::Status::kTooLarge || documentOpened == MappedFile::Status::kTooLarge) {
    engine_->fail(kFileTooLarge);
  } else if (opened != MappedFile::Status::kOk) {
    engine_->fail(5122);  // "Non e' possibile leggere il file"
  } else if (isPem && !loadPemMapped(mapped, &pem)) {
    engine_->fail(kNotPkcs7);
  } else if (documentOpened != MappedFile::Status::kOk) {
    noteDocumentNotHad(detachedPath);
    engine_->fail(kNoDocument);
  } else {
    result = verifyEnvelope(isPem ? pem.getData() : mapped.data(),
                            isPem ? pem.getLength() : static_cast<uint32_t>(mapped.size()),
                            haveDetached ? detached.data() : nullptr, detached.size(), extractName, input);
    // A file cut short or written to while read: nothing read is judged.
    const bool envelopeChanged = mapped.changedWhileRead();
    if (envelopeChanged || detached.changedWhileRead()) {
      if (log)
        log->log(3, "%s changed while read", envelopeChanged ? input.c_str() : detachedPath.c_str());
      result = engine_->fail(5122);  // "Non e' possibile leggere il file"
    }
  }
  doc->closeElement();
  return result;
}

uint8_t Pkcs7Frame::verifyEnvelope(const uint8_t* envelope, uint32_t n, const uint8_t* detached,
                                   size_t detachedLength, const std::string& extractName,
                                   const std::string& inputPath) {
  XmlDocument* doc = engine_->resultDocument();
  Logger* log = engine_->logger();
  engine_->setLastError(kNoError);

  // The file is the envelope, whole: bytes after it are signed by no one
  // and refused. A layer's content is an inner envelope only when it is
  // one whole, else it is the signed document.
  auto current = std::make_unique<Layer>();
  uint8_t decoded = 0;
  if (!envelope || n == 0 || !current->decode(envelope, n, false, &decoded)) {
    const uint32_t version = ContentInfo::peekSignedDataVersion(envelope, n);
    if (decoded != 2 && version != SignedData::kNoVersion && version != 1 && version != 3 && version != 4)
      return engine_->fail(kSignedDataVersion, std::to_string(version));
    return engine_->fail(decoded == 2 ? kNotX509 : kNotPkcs7);
  }
  if (current->n != n) {
    if (log) log->log(3, "%u byte dopo la busta, non firmati", n - current->n);
    return engine_->fail(kTrailingBytes);
  }
  if (!current->info.isContentType(ContentInfo::kSignedDataType) || !accepts(*current))
    return engine_->fail(kNotSignedData);
  // A file whose outermost signed data has no signer is no signed file.
  if (signerCount(current->body) == 0) return engine_->fail(kNotAllValid);

  const uint8_t nestedMode = engine_->options().nestedMode;
  uint8_t allVerified = 255;
  int opened = 0;
  std::vector<std::unique_ptr<Layer>> kept;  // inner layers borrow their outer's bytes
  for (int number = 1;; ++number) {
    OctetRuns content;
    bool hasContent = current->content(&content);
    std::unique_ptr<Layer> inner =
        hasContent && nestedMode != 0 ? innerLayer(content, current->holdsSignedData()) : nullptr;

    allVerified &= verifyLayer(*current, !inner, detached, detachedLength);
    if (!inner) break;
    if (number >= kMaxLayers) {
      engine_->fail(kTooManySignatures, "firme annidate oltre " + std::to_string(kMaxLayers) + " livelli");
      allVerified = 0;
      break;
    }
    if (nestedMode == 2) {
      std::string layerFile = extractName.empty() ? inputPath : layerFileName(extractName, number);
      if (!extractName.empty() && !extract("encapsulated", layerFile, content, inputPath))
        allVerified = 0;
      doc->openElement("signedData");
      doc->setUtf8Attribute("filename", layerFile.c_str());
      doc->setAttribute("filetype", inner->cms() ? "CMS file" : "PKCS7 file");
      ++opened;
    }
    if (!accepts(*inner)) {
      engine_->fail(kNotSignedData);
      allVerified = 0;
      break;
    }
    kept.push_back(std::move(current));
    current = std::move(inner);
  }
  for (int i = 0; i < opened; ++i) doc->closeElement();

  if (log) {
    if (allVerified)
      log->logCode(6, 4622, "Tutte le Firme sono state verificate");
    else
      log->logCode(6, static_cast<uint32_t>(kNotAllValid), "%s", messageText(kNotAllValid));
  }
  OctetRuns content;
  if (!extractName.empty() && current->content(&content) && !extract("content", extractName, content, inputPath))
    return 0;
  return 255;
}

void Pkcs7Frame::acceptCmsLayers(CmsLayerCheck check) { cmsCheck_ = std::move(check); }

// A version-1 layer that only the CMS form reads is a PKCS#7 one all the
// same.
bool Pkcs7Frame::accepts(const Layer& layer) const {
  return layer.pkcs7() || (layer.cms() && (cmsCheck_ || layer.cms()->getVersion() == 1));
}

uint8_t digestLayerContent(VerificationEngine& engine, const SignedData& layer, const OctetRuns& content) {
  std::vector<std::string> algorithms;
  if (const DigestAlgorithmIdentifiers* declared = layer.getDigestAlgorithmsRef()) {
    for (int32_t i = 0; i < declared->getCount(); ++i) {
      const AlgorithmIdentifier* a = declared->getRef(i);
      std::unique_ptr<char[]> oid(a ? a->getAlgorithm() : nullptr);
      algorithms.emplace_back(oid ? oid.get() : "");
    }
  }
  Logger* log = engine.logger();
  if (ContentDigests::tooManyAlgorithms(algorithms))
    return engine.fail(kFileBeyondBounds,
                       "piu' di " + std::to_string(ContentDigests::kMaxAlgorithms) + " algoritmi di digest");
  if (log) log->logCode(7, 4690, "Inizio calcolo dei digests sul documento");
  if (!engine.contentDigests().compute(engine.device(), algorithms, content))
    return engine.fail(Pkcs7Frame::kDigestAlgorithm);
  if (log) log->logCode(7, 4691, "Fine calcolo dei digests sul documento");
  return 255;
}

uint8_t Pkcs7Frame::verifyLayer(const Layer& layer, bool contentIsDocument, const uint8_t* detached,
                                size_t detachedLength) {
  const int32_t count = signerCount(layer.body);
  if (count > kMaxSigners)
    return engine_->fail(kTooManySignatures, "piu' di " + std::to_string(kMaxSigners) + " firmatari");

  OctetRuns content;
  const bool hasContent = layer.content(&content);
  if (hasContent && detached && contentIsDocument && !content.equals(detached, detachedLength))
    return engine_->fail(verify::kSignedContentBad);
  if (!hasContent) {
    if (!detached) {
      noteDocumentNotHad({});
      return engine_->fail(kNoDocument);
    }
    content = OctetRuns(detached, detachedLength);
  }
  if (const CMSSignedData* cms = layer.cms())
    return cmsCheck_ ? cmsCheck_(layer.bytes, layer.n, *cms, content)
                     : verifyCmsSignedData(*engine_, layer.bytes, layer.n, *cms, content, {});

  const PKCS7SignedData* sd = layer.pkcs7();
  const PKCS7SignerInfos* signers = sd->getSignerInfosRef();
  if (!digestLayerContent(*engine_, *sd, content)) return 0;

  uint8_t result = 255;
  if (!loadEnvelopeCertificates(layer.bytes, layer.n, &engine_->certificates())) {
    result = failEnvelopeCertificates(*engine_, engine_->certificates());
  } else {
    for (int32_t i = 0; i < count; ++i)
      if (!verifySigner(*sd, *signers->getRef(i))) result = 0;
  }
  engine_->contentDigests().clear();
  engine_->certificates().clear();
  return result;
}

uint8_t Pkcs7Frame::verifySigner(const PKCS7SignedData& layer, const PKCS7SignerInfo& signer) {
  if (walk_) return walk_(layer, signer) == 255 ? 255 : 0;
  // No walk to judge it: the signer stays unverified.
  XmlDocument* doc = engine_->resultDocument();
  doc->openElement("signer");
  engine_->fail(kSignatureUnverified);
  doc->closeElement();
  return 0;
}

uint8_t Pkcs7Frame::extract(const char* attribute, const std::string& path, const OctetRuns& bytes,
                            const std::string& inputPath) {
  if (!extractToFile(path, bytes, inputPath)) return engine_->fail(kOutputFile);
  if (Logger* log = engine_->logger()) log->logCode(6, 4624, "Estratto file: %s", path.c_str());
  engine_->resultDocument()->setUtf8Attribute(attribute, path.c_str());
  return 255;
}

namespace {

// A DER header of this tag and length.
void appendHeader(std::vector<uint8_t>* out, uint8_t tag, uint32_t length) {
  out->push_back(tag);
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  int size = 1;
  while (size < 4 && (length >> (8 * size)) != 0) ++size;
  out->push_back(static_cast<uint8_t>(0x80 | size));
  for (int i = size - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(length >> (8 * i)));
}

std::unique_ptr<Pkcs7Frame::Layer> innerLayerOf(const uint8_t* bytes, uint32_t n, bool bare) {
  if (!bytes || n == 0) return nullptr;
  auto layer = std::make_unique<Pkcs7Frame::Layer>();
  bool decoded = layer->decode(bytes, n, true);
  if (!decoded && bare && n < 0xFFFFFF00u && bytes[0] == 0x30) {
    // ContentInfo { signedData, [0] the bytes }
    static const uint8_t kOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> inner;
    appendHeader(&inner, 0xA0, n);
    const uint32_t body = static_cast<uint32_t>(sizeof kOid + inner.size()) + n;
    layer = std::make_unique<Pkcs7Frame::Layer>();
    appendHeader(&layer->owned, 0x30, body);
    layer->owned.insert(layer->owned.end(), kOid, kOid + sizeof kOid);
    layer->owned.insert(layer->owned.end(), inner.begin(), inner.end());
    layer->owned.insert(layer->owned.end(), bytes, bytes + n);
    decoded = layer->decode(layer->owned.data(), static_cast<uint32_t>(layer->owned.size()), true);
  }
  if (!decoded && looksLikeBase64Envelope(bytes, n)) {
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> text(base64Decode(reinterpret_cast<const char*>(bytes), n, &length));
    if (!text || length == 0) return nullptr;
    layer = std::make_unique<Pkcs7Frame::Layer>();
    layer->owned.assign(text.get(), text.get() + length);
    decoded = layer->decode(layer->owned.data(), length, true);
  }
  if (!decoded || !layer->info.isContentType(ContentInfo::kSignedDataType) || !layer->body)
    return nullptr;
  if (signerCount(layer->body) == 0) return nullptr;
  return layer;
}

std::unique_ptr<Pkcs7Frame::Layer> innerLayer(const OctetRuns& content, bool bare) {
  if (const uint8_t* bytes = content.contiguous())
    return innerLayerOf(bytes, static_cast<uint32_t>(content.size()), bare);
  uint8_t head[kBase64Probe];
  const size_t k = content.copyHead(head, sizeof head);
  if (!mayBeWholeEnvelope(head, k, content.size())) return nullptr;
  std::vector<uint8_t> joined;
  if (!content.join(&joined)) return nullptr;
  std::unique_ptr<Pkcs7Frame::Layer> layer = innerLayerOf(joined.data(), static_cast<uint32_t>(joined.size()), bare);
  if (layer) layer->joined = std::move(joined);  // the layer borrows these bytes
  return layer;
}

}  // namespace

}  // namespace verify
