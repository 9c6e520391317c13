// The m7m and p7m-with-time-stamp workers.
#include "TimeStampedEnvelope.h"

#include <memory>
#include <optional>
#include <vector>

#include "Buffer.h"
#include "CmsEnvelope.h"
#include "ContentExtraction.h"
#include "DerText.h"
#include "Logger.h"
#include "MappedFile.h"
#include "MimeReader.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "TimeStampFiles.h"
#include "TimeStampTokenCheck.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// The stamp over the envelope's bytes into a document of its own with a
// "timeStamp" root: as a reply, else as a token. The document kept is the
// token's when the bytes are no reply but a token, else the reply's.
uint8_t checkStamp(VerificationEngine& engine, const uint8_t* envelope, uint32_t n, const uint8_t* stamp,
                   uint32_t stampLength, std::unique_ptr<XmlDocument>* kept) {
  // The caller's document is kept aside because the engine writes its items into whatever result
  // document it currently points to. Each attempt below gets a scratch document instead, so the
  // items of a failed first reading never mix with those of the second.
  XmlDocument* doc = engine.resultDocument();
  TimeStamped stamped;
  stamped.hasDocument = true;
  stamped.document = envelope;
  stamped.documentLength = n;

  auto replyDoc = std::make_unique<XmlDocument>();
  replyDoc->openElement("timeStamp");
  engine.setResultDocument(replyDoc.get());
  uint8_t result = verifyTimeStampReply(engine, stamp, stampLength, stamped, false);
  // Read at once: the second attempt may overwrite the last error, and the choice between the two
  // documents needs both codes.
  const int32_t replyError = engine.getLastError();
  *kept = std::move(replyDoc);
  if (result != 255) {
    auto tokenDoc = std::make_unique<XmlDocument>();
    tokenDoc->openElement("timeStamp");
    engine.setResultDocument(tokenDoc.get());
    // A token that fails leaves the time as it found it, so the time is emptied between the
    // attempts.
    engine.signatureTimeStampTime().reset();
    result = verifyTimeStampTokenFile(engine, stamp, stampLength, stamped, false);
    // Example: a bare token with a wrong imprint gives 5168 as a reply but a code other than 5169
    // as a token, so the token's document is kept. A reply of status 2 gives 5167 as a reply, and
    // random bytes give 5168 and then 5169; both keep the reply's document.
    if (result == 255 || (replyError == kTokenNotTimeStamp && engine.getLastError() != kTokenNotToken))
      *kept = std::move(tokenDoc);
  }
  // The engine was given plain pointers to the scratch documents, so the caller's document must be
  // back in place before anything else is written.
  engine.setResultDocument(doc);
  return result;
}

void logExtraction(VerificationEngine& engine, uint8_t written, const std::string& path, const char* attribute) {
  Logger* log = engine.logger();
  if (!written) {
    if (log) log->logMessage(6, Pkcs7Frame::kOutputFile);
    return;
  }
  if (log) log->logCode(6, 4624, "Estratto file: %s", path.c_str());
  engine.resultDocument()->setUtf8Attribute(attribute, path.c_str());
}

}  // namespace

uint8_t verifyTimeStampedEnvelope(VerificationEngine& engine, const uint8_t* envelope, uint32_t n,
                                  bool envelopeIsText, const uint8_t* stamp, uint32_t stampLength,
                                  const std::string& extractName, const std::string& inputPath,
                                  std::initializer_list<ReadFrom> readFrom) {
  // Must stand before the reset below, so that the caller's times are the ones put back, not the
  // emptied one.
  EngineTimesGuard times(engine);
  XmlDocument* doc = engine.resultDocument();
  engine.signatureTimeStampTime().reset();
  std::unique_ptr<XmlDocument> stampDoc;
  const uint8_t stampResult = checkStamp(engine, envelope, n, stamp, stampLength, &stampDoc);

  // Only a stamp that verified fixes the time the signers are judged at.
  const std::optional<StampTime> stampTime =
      stampResult == 255 ? engine.signatureTimeStampTime() : std::optional<StampTime>();
  // Has to come after the stamp's check and before the envelope's, which judges the signers by the
  // time fixed here.
  judgeSignersAtStamp(engine, stampTime);

  uint8_t envelopeResult = 0;
  std::vector<uint8_t> decoded;
  // Clears the code left by the stamp, so that one found later comes from the envelope. A failed
  // stamp is still carried by stampResult and stampDoc.
  engine.setLastError(kNoError);
  // A DER SEQUENCE starts with 0x30, whose top six bits are 12, the Base64 letter 'M'. Text with
  // another first byte goes to verifyEnvelopeChain undecoded.
  if (envelopeIsText && n > 0 && envelope[0] == 'M') {
    if (decodeBase64Der(envelope, n, &decoded))
      envelopeResult = verifyEnvelopeChain(engine, decoded.data(), static_cast<uint32_t>(decoded.size()),
                                           nullptr, 0, extractName, inputPath);
    else
      engine.fail(Pkcs7Frame::kNotPkcs7);
  } else {
    envelopeResult = verifyEnvelopeChain(engine, envelope, n, nullptr, 0, extractName, inputPath);
  }
  // A file cut short or written to while read: nothing read is judged.
  for (const ReadFrom& file : readFrom) {
    // Asked only after stamp and envelope have both been read, so a change at any point of the
    // reading counts. It overrides even an envelope that gave 255.
    if (!file.mapped || !file.mapped->changedWhileRead()) continue;
    if (Logger* log = engine.logger()) log->log(3, "%s changed while read", file.path.c_str());
    envelopeResult = engine.fail(kUnreadable);
    break;
  }
  doc->closeElement();
  // A signer that claims to have signed after the stamp: the stamp does not
  // date the envelope.
  const bool contradicted = engine.externalStampContradicted();
  // Cleared once copied, or it would count against the next envelope verified with the same
  // engine.
  engine.externalStampContradicted() = false;
  // Done before the append, so that the caller's document receives the stamp already marked as
  // failed.
  if (contradicted) turnOkToFailure(stampDoc.get(), kTokenNotValid);
  doc->appendDocument(stampDoc.get());
  return stampResult == 255 && envelopeResult == 255 && !contradicted ? 255 : 0;
}

uint8_t verifyPkcs7WithTimeStampFile(VerificationEngine& engine, const std::string& path,
                                     const std::string& timeStampPath, const std::string& extractName) {
  // The temporary inputs live until the called overload returns, so the references it takes to
  // them and to their paths stay valid.
  return verifyPkcs7WithTimeStampFile(engine, OpenedInput(path), OpenedInput(timeStampPath), extractName);
}

uint8_t verifyPkcs7WithTimeStampFile(VerificationEngine& engine, const OpenedInput& file,
                                     const OpenedInput& timeStampFile, const std::string& extractName) {
  const std::string& path = file.path();
  const std::string& timeStampPath = timeStampFile.path();
  XmlDocument* doc = engine.resultDocument();
  doc->openElement("signedData");
  doc->setUtf8Attribute("filename", path.c_str());
  if (Logger* log = engine.logger()) log->logCode(6, 4616, "Input File: %s", path.c_str());
  MappedFile envelope;  // its content digested in place, not held
  TokenFileBytes stamp;
  const MappedFile::Status opened = file.map(&envelope, kMaxHeldFile);
  // The stamp is not opened when the envelope failed; the kOk given then is only a filler, and the
  // test below fails on the envelope's status.
  const MappedFile::Status stampOpened =
      opened == MappedFile::Status::kOk ? openTokenFile(timeStampFile, &stamp) : MappedFile::Status::kOk;
  if (opened != MappedFile::Status::kOk || stampOpened != MappedFile::Status::kOk) {
    engine.fail(opened == MappedFile::Status::kTooLarge || stampOpened == MappedFile::Status::kTooLarge
                    ? kFileTooLarge
                    : kUnreadable);
    doc->closeElement();
    return 0;
  }
  // Anything not starting with the SEQUENCE tag 0x30 is taken as text. The size is tested first,
  // so an empty file is never indexed.
  const bool text = envelope.size() > 0 && envelope.data()[0] != 0x30;
  // This call closes the "signedData" element opened above; only the refusal path closes it here.
  return verifyTimeStampedEnvelope(engine, envelope.data(), static_cast<uint32_t>(envelope.size()), text,
                                   stamp.data, stamp.size, extractName, path,
                                   {{&envelope, path}, {&stamp.mapped, timeStampPath}});
}

uint8_t verifyM7mFile(VerificationEngine& engine, const std::string& path, const std::string& extractBase,
                      const std::string& extractName) {
  return verifyM7mFile(engine, OpenedInput(path), extractBase, extractName);
}

uint8_t verifyM7mFile(VerificationEngine& engine, const OpenedInput& input, const std::string& extractBase,
                      const std::string& extractName) {
  const std::string& path = input.path();
  XmlDocument* doc = engine.resultDocument();
  doc->openElement("signedData");
  doc->setUtf8Attribute("filename", path.c_str());
  doc->setAttribute("filetype", "M7M file");
  if (Logger* log = engine.logger()) log->logCode(6, 4616, "Input File: %s", path.c_str());

  // The envelope part is taken in place from the mapped file: its content
  // is digested there, not held.
  MimeReader mime;
  MappedFile file;
  Buffer stamp;
  // Start at 0 so that a failure before locatePart is not mistaken below for a part that is too
  // large.
  uint64_t offset = 0, length = 0;
  const MappedFile::Status mapped = input.map(&file);
  // The tests run in order, each relying on the one before. Checking offset first keeps the
  // subtraction from wrapping: with a file of 100 bytes and offset 90, a length of 20 exceeds the
  // 10 left and is refused, with no sum that could overflow.
  if (mapped != MappedFile::Status::kOk || !mime.openDescriptor(input.fd()) || !mime.nextPart() ||
      !mime.locatePart(&offset, &length) || offset > file.size() || length > file.size() - offset ||
      length > kMaxHeldFile) {
    engine.fail(mapped == MappedFile::Status::kTooLarge || length > kMaxHeldFile ? kFileTooLarge
                : mime.getMarkerLength()                                         ? Pkcs7Frame::kNotPkcs7
                                                                                 : kUnreadable);
    doc->closeElement();
    return 0;
  }
  const uint8_t* envelope = file.data() + offset;
  const uint32_t envelopeLength = static_cast<uint32_t>(length);
  // Asked before the next nextPart call, while the reader still stands on the envelope's part.
  const bool envelopeIsText = mime.isBase64() != 0;
  std::vector<uint8_t> decodedStamp;
  const uint8_t* stampBytes = nullptr;
  uint32_t stampLength = 0;
  // Without a readable second part the stamp stays null with length 0, and the envelope's signers
  // are still judged and reported.
  if (mime.nextPart() && mime.readPart(&stamp)) {
    stampBytes = stamp.getData();
    stampLength = stamp.getLength();
    if (stampLength > 0 && stampBytes[0] == 'M') {
      // Base64 text of the reply: strictly, or not at all.
      decodeBase64Der(stampBytes, stampLength, &decodedStamp);
      // The text itself is dropped whether or not it decoded. The pointer now leads into
      // decodedStamp, which must outlive the verification.
      stampBytes = decodedStamp.data();
      stampLength = static_cast<uint32_t>(decodedStamp.size());
    }
  }

  // Extraction comes before verification, so the parts are written out whatever the verdict.
  if (!extractBase.empty()) {
    const bool pem = engine.options().pemExtraction && !envelopeIsText;
    const std::string p7m = extractBase + ".p7m";
    logExtraction(engine, extractFile(p7m, envelope, envelopeLength, pem, "PKCS7", path), p7m, "pkcs7");
    const std::string tsr = extractBase + ".tsr";
    logExtraction(engine, extractFile(tsr, stampBytes, stampLength, true, "TIMESTAMP REPLY", path), tsr, "tsr");
  }
  // One file is listed for the change check, since both parts were read from it.
  return verifyTimeStampedEnvelope(engine, envelope, envelopeLength, envelopeIsText, stampBytes, stampLength,
                                   extractName, path, {{&file, path}});
}

}  // namespace verify
