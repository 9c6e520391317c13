// The workers of an envelope time-stamped from outside: an m7m file (a
// MIME bundle of a p7m and a time-stamp reply of its bytes) and a p7m
// given with a time-stamp file. A "signedData" element ("filename";
// "filetype" "M7M file" for an m7m; "pkcs7" and "tsr" when parts were
// extracted) holds the envelope's signers; a "timeStamp" element with the
// stamp's items follows it as its next sibling.
//
// The stamp covers the envelope's bytes as the file holds them (Base64
// text of the DER envelope matches when its decoded bytes do). Only a
// stamp that verified fixes the time the signers are judged at; after a
// failed one they are judged at the verification date, or now. A stamp
// over anything else (the signed document, another file) is no stamp of
// the envelope. The engine's times are put back as found on every path.
//
// Results: 0 when the stamp or the envelope was refused, else 255 (the
// signers' verdict is in the document).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "OpenedInput.h"

namespace verify {

class VerificationEngine;

// The stamp (a reply, else a token) over the envelope bytes, then the
// envelope (DER, or Base64 text when envelopeIsText and its first byte is
// 'M') under the current "signedData" element, which is closed before the
// "timeStamp" element is added. inputPath names the verified file (never
// written over by an extraction). readFrom are the files the bytes were
// mapped from: when one changed while read, nothing is judged and the
// file is told unreadable.
struct ReadFrom {
  const MappedFile* mapped;
  const std::string& path;
};
uint8_t verifyTimeStampedEnvelope(VerificationEngine& engine, const uint8_t* envelope, uint32_t n,
                                  bool envelopeIsText, const uint8_t* stamp, uint32_t stampLength,
                                  const std::string& extractName, const std::string& inputPath,
                                  std::initializer_list<ReadFrom> readFrom = {});

// A p7m (DER, or Base64 text) and a time-stamp reply or token file (DER
// or PEM). extractName may be empty.
uint8_t verifyPkcs7WithTimeStampFile(VerificationEngine& engine, const std::string& path,
                                     const std::string& timeStampPath, const std::string& extractName);
// The same over files opened once.
uint8_t verifyPkcs7WithTimeStampFile(VerificationEngine& engine, const OpenedInput& file,
                                     const OpenedInput& timeStampFile, const std::string& extractName);

// An m7m file: its first MIME part is the p7m, its second the reply (or a
// token), either in Base64. With extractBase, the p7m is written to
// extractBase + ".p7m" (PEM with pemExtraction when the part was not
// Base64) and the reply to extractBase + ".tsr" (PEM); a file that cannot
// be written is logged (5139) and never fails the verification.
uint8_t verifyM7mFile(VerificationEngine& engine, const std::string& path, const std::string& extractBase,
                      const std::string& extractName);
// The same over a file opened once: its parts are found and read through
// that descriptor.
uint8_t verifyM7mFile(VerificationEngine& engine, const OpenedInput& file, const std::string& extractBase,
                      const std::string& extractName);

}  // namespace verify
