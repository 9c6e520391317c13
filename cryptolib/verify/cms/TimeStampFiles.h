// The workers of a time-stamp token file and of a time-stamp reply file:
// a "timeStamp" element ("filename", "detachedDocument") holding the token
// items, the token judged with its conservation period and, given a
// document, against it (Base64 text of a DER document matches when its
// decoded bytes do; a document of 0 bytes is digested like any other).
//
// A worker leaves the engine's times (verification date, external and
// signature time-stamp times) as it found them: the stamp's genTime never
// reaches the next file.
//
// Results: 255 when the stamp verified ("status" "OK"), 0 otherwise.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "Buffer.h"
#include "MappedFile.h"
#include "OpenedInput.h"
#include "StampTime.h"

namespace verify {

class VerificationEngine;

// The bytes of a token or reply file: as they are when the first byte is
// '0' (a DER SEQUENCE), else the Base64 body of its PEM text. 0 when the
// file cannot be read.
uint8_t loadTokenFile(const std::string& path, Buffer* out);

// The same bytes without holding a DER file: it is mapped (a large
// content inside is digested in place), a text file's decoded body is in
// text. kTooLarge past what a decoder can take (kMaxHeldFile). Read
// through the file's descriptor, never its name.
struct TokenFileBytes {
  MappedFile mapped;
  Buffer text;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
MappedFile::Status openTokenFile(const OpenedInput& file, TokenFileBytes* out);

// detachedPath may be empty. The engine's result document must be set.
uint8_t verifyTimeStampFile(VerificationEngine& engine, const std::string& path,
                            const std::string& detachedPath);
uint8_t verifyTimeStampReplyFile(VerificationEngine& engine, const std::string& path,
                                 const std::string& detachedPath);
// The same over files opened once (the document not given: none).
uint8_t verifyTimeStampFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& document);
uint8_t verifyTimeStampReplyFile(VerificationEngine& engine, const OpenedInput& file,
                                 const OpenedInput& document);

// The signers of a file judged at its stamp (none: a stamp that did not
// verify, they are judged at the verification date or now): the stamp
// becomes the engine's external time-stamp, its latest instant the
// verification date (unless still to come: then now). The judge of each
// signer under it (the signer walk) notes in the engine a signer that
// claims to have signed after it.
void judgeSignersAtStamp(VerificationEngine& engine, std::optional<StampTime> stamp);

// The engine's times, put back as they were when this goes out of scope.
class EngineTimesGuard {
 public:
  explicit EngineTimesGuard(VerificationEngine& engine);
  ~EngineTimesGuard();
  EngineTimesGuard(const EngineTimesGuard&) = delete;
  EngineTimesGuard& operator=(const EngineTimesGuard&) = delete;

 private:
  VerificationEngine& engine_;
  std::optional<time_t> verificationDate_;
  std::optional<StampTime> signatureTimeStamp_;
  std::optional<StampTime> externalTimeStamp_;
};

}  // namespace verify
