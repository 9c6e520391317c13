// The seam between the module and the platform PC/SC service. The card
// connection and the reader code make every SCard* call through this
// interface, so tests can put an in-process card behind it.
//
// pcsc-lite types on 64-bit Linux: SCARDCONTEXT, SCARDHANDLE and DWORD are
// 64-bit (unsigned long); LONG results are long.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace oqp11 {

class IPcscTransport {
 public:
  virtual ~IPcscTransport() = default;
  virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                       DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) = 0;
  virtual LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                         DWORD initialization, DWORD* activeProtocol) = 0;
  virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
  // readerName may be null (only the state, protocol and ATR are wanted).
  virtual LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLen, DWORD* state,
                      DWORD* protocol, unsigned char* atr, DWORD* atrLen) = 0;
  virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                        DWORD cmdLen, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                        DWORD* replyLen) = 0;
  virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
  virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
  virtual LONG ListReaders(SCARDCONTEXT context, char* readers, DWORD* len) = 0;
  // Context and reader-state calls of the slot manager and the readers.
  // They default to the platform service; a test transport overrides them.
  virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) {
    return SCardEstablishContext(scope, nullptr, nullptr, context);
  }
  virtual LONG ReleaseContext(SCARDCONTEXT context) { return SCardReleaseContext(context); }
  virtual LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                               DWORD count) {
    return SCardGetStatusChange(context, timeout, states, count);
  }
};

// The platform service (pcsc-lite).
IPcscTransport& SystemPcsc();

}  // namespace oqp11
