// The seam between the module and the platform PC/SC service. The card
// connection and the reader code make every SCard* call through this
// interface, so tests can put an in-process card behind it.
//
// pcsc-lite types on 64-bit Linux: SCARDCONTEXT, SCARDHANDLE and DWORD are
// 64-bit (unsigned long); LONG results are long.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <memory>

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

// The platform service (pcsc-lite), every card command bounded in time
// (BoundedTransport with kCardAnswerBoundMillis).
IPcscTransport& SystemPcsc();

// How long the module waits for a card's answer to one command: well above
// a slow card's signature (some seconds; 20 s in the tests' slow case).
inline constexpr unsigned kCardAnswerBoundMillis = 60000;

// A transport whose card commands end within a bound. Each Transmit runs on
// a helper thread with its own copies of the command and the answer; when
// no answer came within the bound, the caller gets SCARD_E_TIMEOUT at once
// and the command is left to finish on its own. Until it does, the service
// is held by it (pcsc-lite serialises calls on a context), so every call
// through this transport fails at once (SCARD_E_TIMEOUT) instead of waiting
// behind it. The module stays loaded while such a command is outstanding.
class BoundedTransport final : public IPcscTransport {
 public:
  // inner: borrowed; it must outlive this transport and any command left
  // outstanding on it.
  BoundedTransport(IPcscTransport& inner, unsigned boundMillis);
  ~BoundedTransport() override = default;
  BoundedTransport(const BoundedTransport&) = delete;
  BoundedTransport& operator=(const BoundedTransport&) = delete;

  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override;
  LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override;
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
  LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLen, DWORD* state, DWORD* protocol,
              unsigned char* atr, DWORD* atrLen) override;
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                DWORD cmdLen, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                DWORD* replyLen) override;
  LONG BeginTransaction(SCARDHANDLE card) override;
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
  LONG ListReaders(SCARDCONTEXT context, char* readers, DWORD* len) override;
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG ReleaseContext(SCARDCONTEXT context) override;
  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override;

  // Whether a command that outlived its bound is still outstanding.
  bool Held() const;

 private:
  struct Shared;
  IPcscTransport& m_inner;
  unsigned m_boundMillis;
  std::shared_ptr<Shared> m_shared;  // also held by helper threads still running
};

}  // namespace oqp11
