#include "PcscTransport.h"

namespace oqp11 {
namespace {

class SystemTransport final : public IPcscTransport {
 public:
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override {
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
  }
  LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override {
    return SCardReconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    return SCardDisconnect(card, disposition);
  }
  LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLen, DWORD* state, DWORD* protocol,
              unsigned char* atr, DWORD* atrLen) override {
    DWORD dummyLen = 0;
    return SCardStatus(card, readerName, readerLen ? readerLen : &dummyLen, state, protocol, atr,
                       atrLen);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                DWORD cmdLen, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                DWORD* replyLen) override {
    return SCardTransmit(card, sendPci, cmd, cmdLen, recvPci, reply, replyLen);
  }
  LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
    return SCardEndTransaction(card, disposition);
  }
  LONG ListReaders(SCARDCONTEXT context, char* readers, DWORD* len) override {
    return SCardListReaders(context, nullptr, readers, len);
  }
};

}  // namespace

IPcscTransport& SystemPcsc() {
  static SystemTransport transport;
  return transport;
}

}  // namespace oqp11
