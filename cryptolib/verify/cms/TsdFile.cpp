// The TSD file worker.
#include "TsdFile.h"

#include <memory>
#include <optional>
#include <vector>

#include "Buffer.h"
#include "CmsEnvelope.h"
#include "ContentExtraction.h"
#include "ContentInfo.h"
#include "InputKind.h"
#include "Logger.h"
#include "OctetRuns.h"
#include "PdfSignatureChecks.h"
#include "PdfVerification.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "TimeStampFiles.h"
#include "TimeStampTokenCheck.h"
#include "TimeStampedData.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr const char* kTsdType = "1.2.840.113549.1.9.16.1.31";
constexpr int32_t kNoDocument = 5193;  // "Documento originale non trovato"

std::vector<uint8_t> encoded(const auto& record) {
  Buffer b;
  record.encode(&b);
  return std::vector<uint8_t>(b.getData(), b.getData() + b.getLength());
}

class TsdWorker {
 public:
  TsdWorker(VerificationEngine& engine, const OpenedInput& file, const std::string& extractBase,
            const std::string& contentPath)
      : engine_(engine),
        doc_(engine.resultDocument()),
        log_(engine.logger()),
        file_(file),
        path_(file.path()),
        extractBase_(extractBase),
        contentPath_(contentPath) {}

  uint8_t run(const OpenedInput& detachedFile);

 private:
  uint8_t refuse(int32_t code) {
    describe(doc_);
    return engine_.fail(code);
  }
  uint8_t verifyToken(const TimeStampAndCRL& item, const std::vector<uint8_t>& prefix, const uint8_t* covered,
                      size_t n, bool conservation);
  uint8_t verifyContent(const uint8_t* bytes, uint32_t n);
  std::optional<uint8_t> verifyPdfContent(const uint8_t* bytes, uint32_t n);
  void describe(XmlDocument* doc) const;
  void named(XmlDocument* doc, const char* attribute, const std::string& file, uint8_t written);

  VerificationEngine& engine_;
  XmlDocument* doc_;
  Logger* log_;
  const OpenedInput& file_;
  std::string path_, extractBase_, contentPath_;
  std::string tokenFile_;  // the first token extracted
  std::string contentFile_;
};

// The file's attributes on the current element of doc.
void TsdWorker::describe(XmlDocument* doc) const {
  doc->setUtf8Attribute("filename", path_.c_str());
  doc->setAttribute("filetype", "TSD file");
  if (!tokenFile_.empty()) doc->setUtf8Attribute("tsr", tokenFile_.c_str());
}

void TsdWorker::named(XmlDocument* doc, const char* attribute, const std::string& file, uint8_t written) {
  if (!written) {
    if (log_) log_->logMessage(6, Pkcs7Frame::kOutputFile);
    return;
  }
  if (log_) log_->logCode(6, 4624, "Estratto file: %s", file.c_str());
  if (attribute) doc->setUtf8Attribute(attribute, file.c_str());
}

// The token over prefix (when not empty) followed by the covered bytes,
// digested as one stream.
uint8_t TsdWorker::verifyToken(const TimeStampAndCRL& item, const std::vector<uint8_t>& prefix,
                               const uint8_t* covered, size_t n, bool conservation) {
  static const uint8_t kNothing[1] = {0};
  const TimeStampToken* token = item.getTimeStampRef();
  if (!token) return engine_.fail(kTokenNotToken);
  const std::vector<uint8_t> bytes = encoded(*token);
  TimeStamped stamped;
  stamped.hasDocument = true;
  stamped.document = covered ? covered : kNothing;
  stamped.documentLength = covered ? n : 0;
  if (!prefix.empty()) {
    stamped.prefix = prefix.data();
    stamped.prefixLength = prefix.size();
  }
  return verifyTimeStampToken(engine_, bytes.data(), static_cast<uint32_t>(bytes.size()), TokenFlavour::Cms,
                              stamped, conservation);
}

uint8_t TsdWorker::run(const OpenedInput& detachedFile) {
  const std::string& detachedPath = detachedFile.path();
  doc_->openElement("timeStamp");
  if (log_) log_->logCode(6, 4616, "Input File: %s", path_.c_str());
  engine_.setLastError(kNoError);
  // The file is mapped: its content is digested in place, not held.
  TokenFileBytes file;
  ContentInfo info;
  const MappedFile::Status opened = openTokenFile(file_, &file);
  if (opened != MappedFile::Status::kOk || file.size == 0) {
    refuse(opened == MappedFile::Status::kTooLarge ? kFileTooLarge : kTokenNotToken);
    doc_->closeElement();
    return 0;
  }
  Buffer reader;
  reader.attach(file.data, file.size);
  const TimeStampedData* tsd = nullptr;
  if (info.decodeBorrowing(&reader) == 1 && reader.getPosition() == file.size &&
      info.isContentType(kTsdType))
    tsd = dynamic_cast<const TimeStampedData*>(info.getContentRef());
  const Evidence* evidence = tsd ? tsd->getTemporalEvidenceRef() : nullptr;
  const TimeStampTokenEvidence* tokens = evidence ? evidence->getTstEvidenceRef() : nullptr;
  if (!tokens || tokens->getCount() == 0) {
    refuse(kTokenNotToken);
    doc_->closeElement();
    return 0;
  }
  if (tokens->getCount() > kMaxTsdTokens) {
    describe(doc_);
    engine_.fail(kTooManySignatures, "piu' di " + std::to_string(kMaxTsdTokens) + " marche temporali");
    doc_->closeElement();
    return 0;
  }

  // The document: the detached one given, else the content.
  const bool detached = detachedFile.given();
  MappedFile detachedBytes;  // digested in blocks, never held whole
  if (detached) {
    doc_->setUtf8Attribute("detachedDocument", detachedPath.c_str());
    if (log_) log_->logCode(6, 4657, "Documento: %s", detachedPath.c_str());
  }
  const MappedFile::Status documentOpened =
      detached ? detachedFile.map(&detachedBytes) : MappedFile::Status::kOk;
  if (documentOpened != MappedFile::Status::kOk || (!detached && !tsd->hasContent())) {
    if (documentOpened != MappedFile::Status::kTooLarge) noteDocumentNotHad(detached ? detachedPath : std::string());
    refuse(documentOpened == MappedFile::Status::kTooLarge ? kFileTooLarge : kNoDocument);
    doc_->closeElement();
    return 0;
  }
  // Content carried and a document given: they must be one and the same,
  // else what the stamp proves is not what the file shows.
  if (detached && tsd->hasContent() && !tsd->getContentRuns().equals(detachedBytes.data(), detachedBytes.size())) {
    refuse(kSignedContentBad);
    doc_->closeElement();
    return 0;
  }
  const uint8_t* document = detached ? detachedBytes.data() : tsd->getContentRef();
  const size_t documentLength = detached ? detachedBytes.size() : tsd->getContentLength();
  // Hash-protected metadata: the first token covers DER(MetaData) and the
  // document, digested one after the other, never joined.
  std::vector<uint8_t> metaBytes;
  const MetaData* meta = tsd->getMetaDataRef();
  if (meta && meta->getHashProtected()) metaBytes = encoded(*meta);

  const TimeStampAndCRL& first = *tokens->getRef(0);
  if (!extractBase_.empty() && first.getTimeStampRef()) {
    const std::vector<uint8_t> token = encoded(*first.getTimeStampRef());
    const std::string name = extractBase_ + ".tst";
    const uint8_t written =
        extractFile(name, token.data(), static_cast<uint32_t>(token.size()), true, "PKCS7", path_);
    named(doc_, nullptr, name, written);
    if (written) tokenFile_ = name;
  }

  // The first token, then each later one over the item before it, each of
  // those into a document of its own.
  engine_.signatureTimeStampTime().reset();
  uint8_t tokensResult = verifyToken(first, metaBytes, document, documentLength, detached);
  const std::optional<StampTime> stampTime =
      tokensResult == 255 ? engine_.signatureTimeStampTime() : std::optional<StampTime>();
  std::vector<std::unique_ptr<XmlDocument>> later;
  for (int32_t i = 1; i < tokens->getCount(); ++i) {
    const std::vector<uint8_t> previous = encoded(*tokens->getRef(i - 1));
    auto d = std::make_unique<XmlDocument>();
    d->openElement("timeStamp");
    engine_.setResultDocument(d.get());
    engine_.signatureTimeStampTime().reset();
    if (verifyToken(*tokens->getRef(i), {}, previous.data(), previous.size(), false) != 255)
      tokensResult = 0;
    later.push_back(std::move(d));
  }
  engine_.setResultDocument(doc_);
  engine_.signatureTimeStampTime() = stampTime;

  uint8_t result = tokensResult;
  const int32_t tokenError = engine_.getLastError();
  if (detached) {
    describe(doc_);
  } else {
    // The content judged at the first token's time, when it verified; a
    // signer of it that claims to have signed after that token makes the
    // token not valid.
    judgeSignersAtStamp(engine_, stampTime);
    if (verifyContent(tsd->getContentRef(), tsd->getContentLength()) != 255) result = 0;
    if (engine_.externalStampContradicted()) {
      engine_.externalStampContradicted() = false;
      turnOkToFailure(doc_, kTokenNotValid);
      result = 0;
    }
    // The content's checks start afresh; a token that failed stays told.
    if (tokensResult != 255 && engine_.getLastError() == kNoError) engine_.setLastError(tokenError);
  }
  // A file cut short or written to while read: nothing read is judged.
  const bool fileChanged = file.mapped.changedWhileRead();
  if (fileChanged || detachedBytes.changedWhileRead()) {
    if (log_) log_->log(3, "%s changed while read", fileChanged ? path_.c_str() : detachedPath.c_str());
    result = engine_.fail(kUnreadable);
  }
  doc_->closeElement();
  for (const auto& d : later) doc_->appendDocument(d.get());
  return result;
}

uint8_t TsdWorker::verifyContent(const uint8_t* bytes, uint32_t n) {
  if (detectBytesKind(bytes, n) == kKindPdf) {
    if (const std::optional<uint8_t> signatures = verifyPdfContent(bytes, n)) return *signatures;
  }
  ContentInfo info;
  Buffer reader;
  reader.attach(bytes, n);
  const bool decoded = n > 0 && info.decodeBorrowing(&reader) == 1 && reader.getPosition() == n;
  // Signed data of a version not read here is an envelope all the same:
  // refused naming its version, never taken for plain bytes.
  const uint32_t version = decoded ? SignedData::kNoVersion : ContentInfo::peekSignedDataVersion(bytes, n);
  const bool envelope =
      (decoded && !info.isContentType(ContentInfo::kDataType)) ||
      (version != SignedData::kNoVersion && version != 1 && version != 3 && version != 4);
  if (!envelope) {
    // Plain bytes, or the octets of a data ContentInfo.
    const PlainData* data = decoded ? dynamic_cast<const PlainData*>(info.getContentRef()) : nullptr;
    const uint8_t* content = decoded ? (data ? data->getDataRef() : nullptr) : bytes;
    const uint32_t length = decoded ? (data ? data->getLength() : 0) : n;
    describe(doc_);
    if (!contentPath_.empty())
      named(doc_, "content", contentPath_, extractToFile(contentPath_, content, length, path_));
    return 255;
  }
  doc_->openElement("signedData");
  describe(doc_);
  if (!extractBase_.empty()) {
    const std::string name = extractBase_ + ".p7m";
    named(doc_, "pkcs7", name, extractFile(name, bytes, n, engine_.options().pemExtraction, "PKCS7", path_));
  }
  const uint8_t result = verifyEnvelopeChain(engine_, bytes, n, nullptr, 0, contentPath_, path_);
  doc_->closeElement();
  return result;
}

// A PDF's signatures go under a "signedData" element of their own, as an
// envelope's signers do: 255 when every one is "OK". A PDF without any
// signature is plain content (nothing written, no result).
std::optional<uint8_t> TsdWorker::verifyPdfContent(const uint8_t* bytes, uint32_t n) {
  XmlDocument signatures;
  signatures.openElement("signedData");
  describe(&signatures);
  engine_.setResultDocument(&signatures);
  uint8_t allVerified = 0;
  verifyPdfBuffer(engine_, bytes, n, &allVerified);
  engine_.setResultDocument(doc_);
  if (engine_.getLastError() == kPdfNoSignature) {
    engine_.setLastError(kNoError);
    return std::nullopt;
  }
  if (!contentPath_.empty())
    named(&signatures, "content", contentPath_, extractToFile(contentPath_, bytes, n, path_));
  signatures.closeElement();
  doc_->appendDocument(&signatures);
  return allVerified == 255 ? 255 : 0;
}

}  // namespace

uint8_t verifyTsdFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractBase, const std::string& contentPath) {
  return verifyTsdFile(engine, OpenedInput(path), OpenedInput(detachedPath), extractBase, contentPath);
}

uint8_t verifyTsdFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& detached,
                      const std::string& extractBase, const std::string& contentPath) {
  EngineTimesGuard times(engine);
  return TsdWorker(engine, file, extractBase, contentPath).run(detached);
}

}  // namespace verify
