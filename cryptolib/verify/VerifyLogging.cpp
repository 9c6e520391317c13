#include "VerifyLogging.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logger.h"
#include "MessageTable.h"
#include "ResultDocument.h"

VerifyLogging::VerifyLogging() = default;
VerifyLogging::~VerifyLogging() = default;

void VerifyLogging::setLogLevel(uint8_t level) {
  if (!logger_) logger_ = std::make_unique<Logger>();
  logger_->setLevel(level);
}

void VerifyLogging::dropLogger() { logger_.reset(); }

void VerifyLogging::logCode(int level, uint32_t code, const char* format, ...) {
  if (!logger_) return;
  va_list ap;
  va_start(ap, format);
  char stackText[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(stackText, sizeof stackText, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackText) {
    text = stackText;
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  logger_->logCode(level, code, "%s", text.c_str());
}

uint8_t VerifyLogging::fail(uint32_t code) {
  errorCode_ = static_cast<int32_t>(code);
  logCode(3, code, "%s", verify::resultMessage(static_cast<int32_t>(code)));
  return 0;
}
