/*
 * Formats into a stack buffer, and again into a heap string when the line does not fit.
 */
#include "StoreLog.h"

#include <cstdio>
#include <string>

#include "Logger.h"

void logStoreLine(Logger* logger, int level, uint32_t code, const char* format, va_list args) {
  if (!logger) return;
  char stackText[512];
  va_list copy;
  // A va_list serves one pass; args stays unread for the second.
  va_copy(copy, args);
  const int n = std::vsnprintf(stackText, sizeof stackText, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackText) {
    text = stackText;
  } else if (n >= 0) {
    // n excludes the terminator: 600 characters need 601 bytes.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  logger->logCode(level, code, "%s", text.c_str());
}
