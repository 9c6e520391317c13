// Client of the remote certificate-check server: XML documents framed by a
// 4-byte big-endian length over one TCP connection per exchange (connect,
// one request, one reply, close, also after any failure, so a reply can
// never be paired with another certificate's request).
//
// Results: 255 success, 0 failure. getErrorCode then says why:
//   0                  no exchange yet
//   0x1436             the server could not be reached or its reply could
//                      not be read (no errorCode, not strict hexadecimal,
//                      framed length over the framing's cap, bad XML)
//   0x1424             the reply names an expired CRL and those are rejected
//   0xFFFFFFFF         the server's code was 0 (no error)
//   any other          the server's code as sent (0x1407 expired, 0x1408
//                      revoked and 0x1429 suspended are answers: 255)
// Message texts come from the library's table for codes 0x1400-0x146D,
// "Errore interno" otherwise, and are never used as a format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Socket.h"

class Logger;
class TimeValue;
class XmlDocument;

class RevocationServerClient {
 public:
  static constexpr uint16_t kDefaultPort = 8500;
  static constexpr size_t kMaxHost = 128;
  static constexpr int64_t kUnreachable = 0x1436;
  static constexpr int64_t kExpiredCrlRejected = 0x1424;
  static constexpr int64_t kNoError = 0xFFFFFFFF;

  RevocationServerClient();
  ~RevocationServerClient();
  RevocationServerClient(const RevocationServerClient&) = delete;
  RevocationServerClient& operator=(const RevocationServerClient&) = delete;

  void setLogLevel(uint8_t level);
  void removeLogger();
  // The caller's document (not owned): reply fields and failure texts go
  // under its current node.
  void setResultDocument(XmlDocument* document) { result_ = document; }
  void setCheckCrl(uint8_t on) { checkCrl_ = on; }
  void setCheckCaCrl(uint8_t on) { checkCaCrl_ = on; }
  void setCheckOcsp(uint8_t on) { checkOcsp_ = on; }
  void setCheckValidity(uint8_t on) { checkValidity_ = on; }
  void setRejectExpiredCrl(uint8_t on) { rejectExpiredCrl_ = on; }
  // Null or longer than kMaxHost characters: no host (exchanges fail as
  // unreachable).
  void setHost(const char* host);
  void setPort(uint16_t port) { port_ = port; }
  int64_t getErrorCode() const { return errorCode_; }
  // Seconds an exchange may take: the process-wide value when this was made.
  int getTimeout() const { return socket_.getTimeout(); }
  // Copies of the dates the last check kept, null when none.
  std::unique_ptr<TimeValue> getRevocationDate() const;
  // The invalidity date of a revoked certificate ("crlInvalidSince" or
  // "ocspInvalidSince").
  std::unique_ptr<TimeValue> getInvalidityDate() const;
  std::unique_ptr<TimeValue> getExpiredCertsOnCrlDate() const;

  // The opening exchange (opCode 100): the server's release and CRL mode
  // go to the result document as "serverRelease" and "downloadCRL".
  uint8_t openServerSession();
  // The check of one certificate (opCode 101, or 102 for a time-stamp
  // signer), certificate given as text.
  uint8_t checkCertificate(const char* certificate, uint8_t timeStampSigner);

 private:
  bool exchange(XmlDocument& request, XmlDocument& reply);
  uint8_t unreachable();
  uint8_t fail(int64_t code, const char* text);
  // False when a time the client reads cannot be read.
  bool copyReplyFields(XmlDocument& reply);

  std::string host_;
  uint16_t port_ = kDefaultPort;
  int64_t errorCode_ = 0;
  uint8_t checkCrl_ = 255, checkCaCrl_ = 255, checkOcsp_ = 255, checkValidity_ = 255,
          rejectExpiredCrl_ = 255;
  std::unique_ptr<TimeValue> expiredCertsDate_;
  std::unique_ptr<TimeValue> revocationDate_;
  std::unique_ptr<TimeValue> invalidityDate_;
  Socket socket_;
  std::unique_ptr<Logger> logger_;
  XmlDocument* result_ = nullptr;  // borrowed
};

// Process-wide time-out (seconds, default 60) of clients made afterwards.
void setServerClientTimeout(int seconds);
