// The time-stamp token and reply file workers.
#include "TimeStampFiles.h"

#include "Buffer.h"
#include "Logger.h"
#include "MappedFile.h"
#include "ResultDocument.h"
#include "TimeStampTokenCheck.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr int32_t kNoDocument = 5193;  // "Documento originale non trovato"

// Runs one token or reply file inside its own "timeStamp" element: opens both inputs, picks the
// verifier by reply, then checks that neither input changed meanwhile. The element is closed on
// the one return path, so failures are also reported inside it.
uint8_t verifyStampFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& detached,
                        bool reply) {
  const std::string& path = file.path();
  const std::string& detachedPath = detached.path();
  // Must come before the reset of the signature stamp time below: the guard takes the engine's
  // times first and puts them back on return, so the caller's times survive this file.
  EngineTimesGuard times(engine);
  XmlDocument* doc = engine.resultDocument();
  Logger* log = engine.logger();
  doc->openElement("timeStamp");
  doc->setUtf8Attribute("filename", path.c_str());
  if (log) log->logCode(6, 4616, "Input File: %s", path.c_str());
  engine.setLastError(kNoError);
  engine.signatureTimeStampTime().reset();

  // Stays 0 when an input can't be opened, since those branches only record the error.
  uint8_t result = 0;
  TokenFileBytes stamp;
  MappedFile document;  // digested in blocks, never held whole
  const bool haveDocument = detached.given();
  if (haveDocument) {
    doc->setUtf8Attribute("detachedDocument", detachedPath.c_str());
    if (log) log->logCode(6, 4657, "Documento: %s", detachedPath.c_str());
  }
  // The document is mapped first but the token's status is tested first, so when both fail the
  // error recorded is the token's.
  const MappedFile::Status opened = haveDocument ? detached.map(&document) : MappedFile::Status::kOk;
  const MappedFile::Status stampOpened = openTokenFile(file, &stamp);
  if (stampOpened == MappedFile::Status::kTooLarge) {
    engine.fail(kFileTooLarge);
  } else if (stampOpened != MappedFile::Status::kOk) {
    engine.fail(kUnreadable);
  } else if (opened == MappedFile::Status::kTooLarge) {
    engine.fail(kFileTooLarge);
  } else if (opened != MappedFile::Status::kOk) {
    noteDocumentNotHad(detachedPath);
    engine.fail(kNoDocument);
  } else {
    TimeStamped stamped;
    // Kept apart from the pointer and length, so that a given document of zero bytes still differs
    // from none given.
    stamped.hasDocument = haveDocument;
    stamped.document = haveDocument ? document.data() : nullptr;
    stamped.documentLength = document.size();
    result = reply ? verifyTimeStampReply(engine, stamp.data, stamp.size, stamped, true)
                   : verifyTimeStampTokenFile(engine, stamp.data, stamp.size, stamped, true);
    const bool stampChanged = stamp.mapped.changedWhileRead();
    // Asked only after verification, because the bytes are read from the mappings while it runs; a
    // change replaces even a good verdict.
    if (stampChanged || document.changedWhileRead()) {
      if (log) log->log(3, "%s changed while read", stampChanged ? path.c_str() : detachedPath.c_str());
      result = engine.fail(kUnreadable);
    }
  }
  doc->closeElement();
  return result;
}

}  // namespace

void judgeSignersAtStamp(VerificationEngine& engine, std::optional<StampTime> stamp) {
  engine.signatureTimeStampTime().reset();
  engine.externalTimeStampTime() = stamp;
  engine.externalStampContradicted() = false;
  // With genTime 1000 and accuracy 5, signers are judged at 1005 once the clock is past 1005; at
  // 1005 or before, the date is cleared instead. With no stamp the verification date is left as it
  // was.
  if (stamp) engine.setVerificationDate(stamp->latest() < VerifyClock::now()
                                            ? std::optional<time_t>(stamp->latest())
                                            : std::nullopt);
}

EngineTimesGuard::EngineTimesGuard(VerificationEngine& engine)
    : engine_(engine),
      verificationDate_(engine.verificationDate()),
      signatureTimeStamp_(engine.signatureTimeStampTime()),
      externalTimeStamp_(engine.externalTimeStampTime()) {}

// Writes the three times back whichever way the scope is left.
EngineTimesGuard::~EngineTimesGuard() {
  engine_.setVerificationDate(verificationDate_);
  engine_.signatureTimeStampTime() = signatureTimeStamp_;
  engine_.externalTimeStampTime() = externalTimeStamp_;
}

// On success out->data points into either out->mapped or out->text, so out must outlive every use
// of the bytes.
MappedFile::Status openTokenFile(const OpenedInput& file, TokenFileBytes* out) {
  const MappedFile::Status status = file.map(&out->mapped, kMaxHeldFile);
  if (status != MappedFile::Status::kOk) return status;
  // The size test comes first so that an empty file is never indexed; 0x30 is the DER tag of a
  // SEQUENCE, so such bytes are used as they are.
  if (out->mapped.size() == 0 || out->mapped.data()[0] == 0x30) {
    out->data = out->mapped.data();
    out->size = static_cast<uint32_t>(out->mapped.size());
    return status;
  }
  // Text that doesn't decode still ends in kOk with no bytes, leaving the refusal to the verifier.
  // The mapping is closed only after decoding has read it.
  if (!loadPemMapped(out->mapped, &out->text)) out->text.clear();
  out->mapped.close();
  out->data = out->text.getData();
  out->size = out->text.getLength();
  return MappedFile::Status::kOk;
}

// Returns 0 only when the first load fails. A readable file that is neither DER nor PEM gives 255
// with an empty buffer, so callers must check the length too.
uint8_t loadTokenFile(const std::string& path, Buffer* out) {
  if (!out->loadFile(path.c_str())) return 0;
  if (out->getLength() > 0 && out->getData()[0] == 0x30) return 255;
  if (!out->loadPemFile(path.c_str(), nullptr, 0)) out->clear();
  return 255;
}

uint8_t verifyTimeStampFile(VerificationEngine& engine, const std::string& path,
                            const std::string& detachedPath) {
  // The temporary inputs live until the call returns, which covers the references the worker
  // holds.
  return verifyStampFile(engine, OpenedInput(path), OpenedInput(detachedPath), false);
}

uint8_t verifyTimeStampReplyFile(VerificationEngine& engine, const std::string& path,
                                 const std::string& detachedPath) {
  return verifyStampFile(engine, OpenedInput(path), OpenedInput(detachedPath), true);
}

uint8_t verifyTimeStampFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& document) {
  return verifyStampFile(engine, file, document, false);
}

uint8_t verifyTimeStampReplyFile(VerificationEngine& engine, const OpenedInput& file,
                                 const OpenedInput& document) {
  return verifyStampFile(engine, file, document, true);
}

}  // namespace verify
