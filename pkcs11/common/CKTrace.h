// Diagnostic output of the module: the general trace (level mask from
// CK_DEBUG_LEVEL, appended to "/p11log.txt") and the error trace (bit 0 of
// CK_DEBUG_LEVEL; standard error, standard output or the file named by
// CK_DEBUG_FILE). Nothing is written while CK_DEBUG_LEVEL is unset or 0.
// Trace files are created with mode 0600. Callers never pass PINs, keys or
// the data of PIN and key commands to these functions.
#pragma once

#include <cstdarg>

#define CK_TRACE_PRINTF(fmtPos, argPos) __attribute__((format(printf, fmtPos, argPos)))

extern "C" {

void CK_Trace(const char* format, ...) CK_TRACE_PRINTF(1, 2);
void CK_TraceEx(int level, const char* format, ...) CK_TRACE_PRINTF(2, 3);
void CK_vsTraceEx(int level, const char* format, va_list args) CK_TRACE_PRINTF(2, 0);
void CK_vsTrace(const char* format, va_list args) CK_TRACE_PRINTF(1, 0);
void CK_TraceStdErr(const char* format, ...) CK_TRACE_PRINTF(1, 2);
void CK_vsTraceStdErr(const char* format, va_list args) CK_TRACE_PRINTF(1, 0);
// Accepts a buffer to dump and writes nothing (buffers may hold secrets).
void CKTraceBufL(const unsigned char* data, unsigned long length, const char* caption);
// Name of an ISO 7816 / card-OS command. The text for an unknown command is
// formatted into a per-thread buffer, valid until the thread's next such call.
const char* GetAPDUName(unsigned char cla, unsigned char ins);

}  // extern "C"

namespace oqp11::trace {
// Reads CK_DEBUG_LEVEL and CK_DEBUG_FILE again (done once at load).
void ReloadSettings();
// File of the general trace ("/p11log.txt"); tests point it elsewhere.
void SetGeneralTraceFile(const char* path);
}  // namespace oqp11::trace
