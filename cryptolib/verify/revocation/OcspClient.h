// The OCSP client (RFC 6960): asks a responder over HTTP POST for the
// status of one certificate, named by its issuer's certificate and its
// serial number, and keeps the answer's times, reason and status.
//
// Only an answer that is established counts: the reply must be a
// successful basic response signed by the issuer itself or by a responder
// the issuer certified for OCSP signing (valid now), and the single
// response read is the one naming our CertID (SHA-1, both hashes, serial
// by value). Anything else ends in 0 with a code and getAnswer() kNoAnswer:
// 5214 (no service: bad URL, HTTP error, OCSP error status, digest
// failure), 5216 (bad format, no response for our certificate, thisUpdate
// more than five minutes ahead), 5221 (signature or responder not
// accepted); 5218 for a certificate the responder does not know (kUnknown).
// An answer past its nextUpdate keeps its status, with 5219 and isStale().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CertificateStore.h"
#include "VerifyLogging.h"

class BasicOCSPResponse;
class BigInteger;
class Buffer;
class Certificate;
class CryptoDevice;
class Logger;
class Semaphore;
class TimeValue;

class OcspClient : public VerifyLogging {
 public:
  // How far ahead of now a thisUpdate may be.
  static constexpr long kMaxClockSkewSeconds = 300;

  OcspClient(CryptoDevice* device, Semaphore* deviceLock);
  explicit OcspClient(CryptoDevice* device);
  ~OcspClient();
  OcspClient(const OcspClient&) = delete;
  OcspClient& operator=(const OcspClient&) = delete;

  // Process-wide, seconds (60 until set).
  static void setOcspTimeout(int seconds);

  // 255 revoked (a hold too); 0 otherwise, getAnswer() telling which.
  uint8_t checkStatus(const char* responderUri, const Certificate& issuer,
                      const BigInteger& serial);
  // The DER request checkStatus posts: false when a digest fails.
  bool makeRequest(const Certificate& issuer, const BigInteger& serial, Buffer* out);
  // 255 when the response is signed by the issuer or by a responder it
  // certified for OCSP signing and valid now.
  uint8_t verifyResponse(BasicOCSPResponse* basic, const Certificate& issuer);

  void reset();
  RevocationAnswer getAnswer() const { return answer_; }
  bool isStale() const { return stale_; }
  // 255 when absent.
  int32_t getRevocationReason() const { return revocationReason_; }
  TimeValue* getThisUpdate() const;
  TimeValue* getNextUpdate() const;
  TimeValue* getProducedAt() const;
  TimeValue* getRevocationDate() const;
  TimeValue* getInvalidityDate() const;

 private:
  bool sha1(const uint8_t* data, uint32_t n, std::string* out);
  bool verifiesWith(BasicOCSPResponse* basic, const Certificate& signer);

  CryptoDevice* device_;
  Semaphore* deviceLock_;
  RevocationAnswer answer_ = RevocationAnswer::kNone;
  bool stale_ = false;
  int32_t revocationReason_ = 0;
  std::unique_ptr<TimeValue> thisUpdate_, nextUpdate_, producedAt_, revocationDate_,
      invalidityDate_;
};
