// One log line of the store, the CRL cache and the OCSP client, formatted
// whole (any length) and handed to the logger under its code; nothing
// without a logger.
#pragma once

#include <cstdarg>
#include <cstdint>

class Logger;

void logStoreLine(Logger* logger, int level, uint32_t code, const char* format, va_list args);
