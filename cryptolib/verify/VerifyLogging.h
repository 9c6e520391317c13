// What the store and the OCSP client share for their failures: the
// optional logger (no logging at all without one), the last message code
// (-1 none) and one way of logging a line or a failure.
#pragma once

#include <cstdint>
#include <memory>

class Logger;

class VerifyLogging {
 public:
  // Creates the logger when missing and sets its level; dropLogger deletes it.
  void setLogLevel(uint8_t level);
  void dropLogger();
  Logger* getLogger() const { return logger_.get(); }
  int32_t getErrorCode() const { return errorCode_; }

 protected:
  VerifyLogging();
  ~VerifyLogging();
  VerifyLogging(const VerifyLogging&) = delete;
  VerifyLogging& operator=(const VerifyLogging&) = delete;

  void logCode(int level, uint32_t code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Sets errorCode and logs the code's text at level 3; gives 0.
  uint8_t fail(uint32_t code);

  std::unique_ptr<Logger> logger_;
  int32_t errorCode_ = -1;
};
