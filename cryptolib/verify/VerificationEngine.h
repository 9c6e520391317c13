// The verifier of the process: its options, its last error, the tables of
// the envelope being verified (content digests, certificates), the times
// a verification is judged at, the result document it fills, and the
// crypto device and certificate-status check it works through.
//
// Codes: lastError is kNoError or a message code (5120 + index into the
// message table); operations return 255 for success and 0 for failure.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "CertificateTable.h"
#include "ContentDigests.h"
#include "ResultDocument.h"
#include "StampTime.h"

class CryptoDevice;
class Logger;
class RevocationServerClient;
class XmlDocument;

namespace verify {

class SignerStatusCheck;

// The state of a certificate that the status check (or the revocation
// server) established: code is kNoError, 5127 (expired), 5128 (revoked)
// or 5161 (suspended), with the date its revocation or hold is judged by
// (the key's invalidity date when the answer gives an earlier one), its
// reason, and the date of the expired certificates a CRL keeps.
struct CertificateState {
  int32_t code = -1;
  std::optional<time_t> revocationDate;
  // kNoRevocationReason when the answer gave none (the revocation server
  // gives none).
  int32_t revocationReason = -1;
  // A CA of its path was revoked, after the reference time, for a reason
  // that leaves nothing it signed good.
  bool caCompromised = false;
  std::optional<time_t> expiredCertsOnCrl;
};

struct EngineOptions {
  bool crlCheckPkcs7 = true;
  bool crlCheckTimeStamp = true;
  bool caCrlCheck = true;
  bool ocspCheck = false;
  bool pemExtraction = false;
  bool validityCheck = true;
  // A time-stamp token's ESS signingCertificate(V2) must name its
  // authority (RFC 3161 §2.4.2 asks it of every token).
  bool signingCertificateCheck = true;
  bool sha1Aug2010Check = true;
  bool failOnExpiredCrl = true;
  uint8_t sha1Jul2011Mode = 2;  // 0 off, 1 weak, 2 strong
  uint8_t nestedMode = 1;       // 0 off, 1 flattened, 2 nested
};

class VerificationEngine {
 public:
  static constexpr int32_t kFutureDateCode = 5226;  // "Data di verifica non valida: %s"

  // Both borrowed; the status check may be null (every certificate check
  // then fails).
  VerificationEngine(CryptoDevice* device, SignerStatusCheck* statusCheck);
  ~VerificationEngine();
  VerificationEngine(const VerificationEngine&) = delete;
  VerificationEngine& operator=(const VerificationEngine&) = delete;

  EngineOptions& options() { return options_; }
  const EngineOptions& options() const { return options_; }
  // The header the result document shows for these options.
  ResultHeaderOptions headerOptions(bool serverMode, uint8_t downloadMode) const;

  void setResultDocument(XmlDocument* doc) { document_ = doc; }  // borrowed
  XmlDocument* resultDocument() const { return document_; }
  void setLogger(Logger* logger) { logger_ = logger; }  // borrowed
  Logger* logger() const { return logger_; }
  CryptoDevice* device() const { return device_; }
  SignerStatusCheck* statusCheck() const { return statusCheck_; }

  int32_t getLastError() const { return lastError_; }
  void setLastError(int32_t code) { lastError_ = code; }

  // Keeps the date only when it lies before now; a later one is logged
  // (kFutureDateCode with its text) and verification stays at now. 255
  // when kept, 0 otherwise. nullopt clears it.
  uint8_t setVerificationDate(std::optional<time_t> date);
  std::optional<time_t> verificationDate() const { return verificationDate_; }
  // The time-stamp times of the signer and of the file being verified.
  std::optional<StampTime>& signatureTimeStampTime() { return signatureTimeStamp_; }
  std::optional<StampTime>& externalTimeStampTime() { return externalTimeStamp_; }
  // Set by a signer that the stamp of the file being verified does not
  // date (it claims to have signed after it): the file's worker then marks
  // that stamp not valid too.
  bool& externalStampContradicted() { return externalStampContradicted_; }
  // The signing time a PDF signature dictionary gives (its /M), shown
  // beside the signer's own attributes.
  std::optional<time_t>& externalSigningTime() { return externalSigningTime_; }

  ContentDigests& contentDigests() { return digests_; }
  CertificateTable& certificates() { return certificates_; }
  CertificateTable& cmsCertificates() { return cmsCertificates_; }

  // The SHA-1 and envelope rules for a signer certificate issued at
  // notBefore, with the engine's mode and times.
  int32_t checkSha1Rule(std::optional<time_t> notBefore) const;
  int32_t checkEnvelopeRule(std::optional<time_t> notBefore) const;

  // Server mode: certificate states are asked of the revocation-check
  // server at host (null or empty: local mode, the status check).
  void setServer(const char* host);
  void setServerPort(uint16_t port);
  bool serverMode() const { return serverMode_; }
  // The client that asks the revocation-check server.
  RevocationServerClient& serverClient() { return *server_; }

  // The state of a signer certificate (forTimeStamp: of a time-stamping
  // authority) at referenceTime through the status check, its revocation
  // items written into the current element. A signer needs the
  // nonRepudiation key usage, an authority digitalSignature and the
  // timeStamping purpose. 255 with *state set; 0 after "errorMessage" and
  // "status" "KO" (lastError then holds the code).
  uint8_t checkRevocation(const CertificateEntry& entry, time_t referenceTime, bool forTimeStamp,
                          CertificateState* state);
  // The same asked of the revocation-check server, the certificate given
  // as its Base64 DER text; the server's reply items go into the current
  // element.
  uint8_t checkWithServer(const std::string& certificateBase64, bool forTimeStamp,
                          CertificateState* state);

  // Writes "errorMessage" and "status" "KO" for the code into the current
  // element, keeps it as lastError and logs it at level 3. 0.
  uint8_t fail(int32_t code);
  // The same with what the failure is about named after the code's text:
  // "<text>: <detail>" (UTF-8; empty detail: the text alone), e.g.
  // "Algoritmo di digest non implementato: SHA-224".
  uint8_t fail(int32_t code, const std::string& detail);

 private:
  CryptoDevice* device_;             // borrowed
  SignerStatusCheck* statusCheck_;   // borrowed, may be null
  XmlDocument* document_ = nullptr;  // borrowed
  Logger* logger_ = nullptr;         // borrowed
  EngineOptions options_;
  int32_t lastError_ = kNoError;
  std::optional<time_t> verificationDate_;
  std::optional<StampTime> signatureTimeStamp_;
  std::optional<StampTime> externalTimeStamp_;
  bool externalStampContradicted_ = false;
  std::optional<time_t> externalSigningTime_;
  bool serverMode_ = false;
  std::unique_ptr<RevocationServerClient> server_;
  ContentDigests digests_;
  CertificateTable certificates_;
  CertificateTable cmsCertificates_;
};

}  // namespace verify
