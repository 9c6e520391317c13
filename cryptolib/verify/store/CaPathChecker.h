// The certification-path check of a signer, counter-signer or time-stamp
// certificate: its CA certificates walked up to a self-signed root of the
// CA list (key usage, basic constraints, signature, revocation, validity
// at every level), then the certificate itself (signature, key usage,
// revocation, validity).
//
// Every state is judged at the reference time (now unless set; a
// time-stamp's genTime). Revocation comes from a fresh OCSP answer when
// OCSP is on, else from the CRLs of the distribution points, else from a
// stale OCSP answer; with none of them the check fails (kCrlUnreachable
// when a point's CRL could not be fetched, 5137 when points were tried,
// else the last OCSP code). A hold counts as revoked.
//
// checkSigner gives 255 only when every check that is on reached a
// definite answer; errorCode is then -1, 5127 (expired), 5128 (revoked) or
// 5161 (on hold) with their dates. Any other outcome is 0 with the code.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Buffer.h"
#include "OcspClient.h"
#include "ResultDocument.h"
#include "SignerStatusCheck.h"
#include "VerifyLogging.h"

class AuthorityInfoAccessSyntax;
class AuthorityKeyIdentifier;
class CRLDistributionPoints;
class Certificate;
class CertificateStore;
class CryptoDevice;
class ExtKeyUsageSyntax;
class Name;
class Semaphore;
class SubjectPublicKeyInfo;
class Validity;

class CaPathChecker : public VerifyLogging, public verify::SignerStatusCheck {
 public:
  // CAs of one path walked (a longer one: verify::kChainTooLong).
  static constexpr int kMaxLevels = verify::kMaxChainCas;
  // Revocation sources.
  static constexpr int32_t kCrl = 1;
  static constexpr int32_t kOcsp = 2;

  // All borrowed.
  CaPathChecker(CertificateStore* store, CryptoDevice* device, Semaphore* deviceLock);
  ~CaPathChecker() override;

  void setCheckValidity(bool on) { checkValidity_ = on; }
  void setCheckSignerRevocation(bool on) { checkSignerRevocation_ = on; }
  void setCheckCaRevocation(bool on) { checkCaRevocation_ = on; }
  void setUseOcsp(bool on) { useOcsp_ = on; }
  // A document signer: a certificate that names extended key usages must
  // name one for documents (any, e-mail protection, document signing, or
  // the Microsoft or Adobe document-signing purposes), else 5129.
  void setDocumentSigner(bool on) { documentSigner_ = on; }
  // None: now at each check.
  void setReferenceTime(std::optional<time_t> t) { referenceTime_ = t; }
  void setErrorCodeIfNone(int32_t code) {
    if (errorCode_ == -1) errorCode_ = code;
  }

  // 255 / 0 as the header says. keyUsage: the first key-usage byte, absent
  // without the extension.
  uint8_t checkSigner(const Certificate& cert, const Name* issuer, const char* serialHex,
                      const Validity* validity, const AuthorityKeyIdentifier* aki,
                      const AuthorityInfoAccessSyntax* aia, const CRLDistributionPoints* cdp,
                      std::optional<uint8_t> keyUsage, uint8_t requiredKeyUsage,
                      const ExtKeyUsageSyntax* extKeyUsage, const char* requiredPurpose);
  // The same from the certificate's own fields and extensions.
  uint8_t checkSignerCertificate(const Certificate& cert, uint8_t requiredKeyUsage = 0,
                                 const char* requiredPurpose = nullptr);
  // 255 when the first key-usage byte holds every required bit (5129) and,
  // when a purpose is required, the extended key usages name it (5187).
  uint8_t checkKeyUsage(std::optional<uint8_t> keyUsage, uint8_t required,
                        const ExtKeyUsageSyntax* extKeyUsage, const char* purpose);
  // Forgets the signature checks remembered: called as each file's check
  // begins, so that nothing learnt from one file speaks for another.
  void forgetSignatureChecks() { signatureChecks_.clear(); }

  bool check(const verify::CertificateEntry& certificate, time_t referenceTime,
             const verify::SignerCheckOptions& options, verify::SignerCheckResult* result) override;

  // ---- results of the last checkSigner --------------------------------
  int32_t getRevocationSource() const { return revocationSource_; }
  // Of the signer's answer.
  std::optional<time_t> getThisUpdate() const { return thisUpdate_; }
  std::optional<time_t> getNextUpdate() const { return nextUpdate_; }
  std::optional<time_t> getRevocationDate() const { return revocationDate_; }
  std::optional<time_t> getInvalidityDate() const { return invalidityDate_; }
  int32_t getRevocationReason() const { return revocationReason_; }
  // The signer's notAfter when it expired.
  std::optional<time_t> getExpiredAt() const { return expiredAt_; }
  // The earliest later revocation / expiry of a CA of the path.
  std::optional<time_t> getCaRevocationDate() const { return caRevocationDate_; }
  // Whether such a CA was revoked for a reason that leaves none of its
  // earlier signatures good (verify::revocationSparesEarlierWork).
  bool isCaCompromised() const { return caCompromised_; }
  std::optional<time_t> getCaExpired() const { return caExpired_; }
  // Times of the CRL used at each point of the path, 0-7 (absent above).
  std::optional<time_t> getLevelThisUpdate(int level) const;
  std::optional<time_t> getLevelNextUpdate(int level) const;
  std::optional<time_t> getLevelExpiredCertsOnCrl(int level) const;
  std::optional<time_t> getExpiredCertsOnCrl() const { return expiredCertsOnCrl_; }
  // Whether an answer used anywhere in the path is past its nextUpdate.
  bool isAnyAnswerStale() const { return anyStale_; }
  // Since when the signer's answer is no longer current: its nextUpdate,
  // already past, or for a CRL without nextUpdate its thisUpdate.
  std::optional<time_t> getAnswerExpired() const { return answerExpired_; }
  // The earliest such time of an answer used for a CA of the path.
  std::optional<time_t> getCaAnswerExpired() const { return caAnswerExpired_; }

 private:
  enum class State { kGood, kRevoked, kNoAnswer };
  struct Answer {
    State state = State::kNoAnswer;
    int32_t code = -1;  // why there is no answer
    int32_t reason = -1;
    int32_t source = kCrl;
    std::optional<time_t> thisUpdate, nextUpdate, revocationDate, invalidityDate, expiredCerts;
  };

  time_t referenceTime() const;
  void clearResults();
  // A copy of the checked CA certificate (entry, index), or null with
  // errorCode set. Each CA that passes is added to path_ (root first).
  std::unique_ptr<Certificate> checkCaPath(int32_t entry, int32_t index, int level,
                                           std::set<std::string>* seen);
  // The issuing CA entry and certificate of cert: false (5130) when no CA
  // of that name is listed, or (akiMustMatch) none that the authority key
  // identifier names. *unverified: no key of the CA verifies cert; the
  // certificate given is the one whose path is walked before failing.
  bool findIssuer(const Certificate& cert, const Name* issuer, const AuthorityKeyIdentifier* aki,
                  bool akiMustMatch, int32_t* entry, int32_t* index, bool* unverified);
  // 255 when no extended key usage, or one for documents (5129 else).
  uint8_t checkDocumentPurpose(const Certificate& cert);
  // The name constraints of every CA of path_ hold for the certificates
  // below it (RFC 5280 §4.2.1.10, judged by openssl): 5126 for the signer,
  // 5131 for a CA.
  uint8_t checkNameConstraints(const Certificate& signer);
  // True when a CA of path_ carries the name constraints extension (read or
  // not).
  bool pathHasNameConstraints() const;
  bool verifies(const Certificate& cert, const Certificate& issuer);
  // Whether the signature of cert verifies with key: compute() asked once
  // for each pair of exact encodings (the certificate as held, the key),
  // its answer, good or bad, given again for the same two byte strings.
  bool signatureVerifies(const Certificate& cert, const SubjectPublicKeyInfo& key,
                         const std::function<bool()>& compute);
  Answer revocation(const Certificate& issuer, int32_t issuerEntry, const BigInteger& serial,
                    const char* serialHex, const AuthorityInfoAccessSyntax* aia,
                    const CRLDistributionPoints* cdp, bool ca);
  // Since when the answer is no longer current (none while it is).
  static std::optional<time_t> staleSince(const Answer& a);
  void keepLevelTimes(const Answer& a);
  uint8_t failCa(const Name* issuer, uint32_t code);
  // failCa for an issuer not found: kCaNotFound, or, while the CA list
  // file could not be read, kCaListNotRead with the file and why noted.
  uint8_t failIssuerNotFound(const Name* issuer);
  // The revocation check skipped by policy for a certificate of the issuer
  // named: logged with the issuer's name.
  void logSkippedCheck(const Name* issuer);

  CertificateStore* store_;
  CryptoDevice* device_;
  Semaphore* deviceLock_;
  OcspClient ocsp_;
  bool checkValidity_ = true, checkSignerRevocation_ = true, checkCaRevocation_ = true,
       useOcsp_ = false, documentSigner_ = false;
  // The CA certificates of the last path walked, root first.
  std::vector<std::unique_ptr<Certificate>> path_;
  std::optional<time_t> referenceTime_;

  int32_t revocationSource_ = kCrl;
  int32_t revocationReason_ = -1;
  std::optional<time_t> thisUpdate_, nextUpdate_, revocationDate_, invalidityDate_, expiredAt_,
      caRevocationDate_, caExpired_, expiredCertsOnCrl_, caAnswerExpired_, answerExpired_;
  bool caAnswerFromOcsp_ = false;
  bool caCompromised_ = false;
  int levelCount_ = 0;
  std::optional<time_t> levelThis_[kMaxLevels], levelNext_[kMaxLevels], levelExpired_[kMaxLevels];
  bool anyStale_ = false;
  // Answers of signatureVerifies, by the SHA-256 of both encodings with
  // their lengths.
  std::unordered_map<std::string, bool> signatureChecks_;
  Buffer signatureCheckScratch_;  // the encodings hashed, kept for the next check
};
