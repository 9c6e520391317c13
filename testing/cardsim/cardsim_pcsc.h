// Small PC/SC client for tests and benchmarks: one context, one connection to
// the virtual reader, APDUs as hex text.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <stdexcept>
#include <string>

#include "bytes.h"

namespace cardsim {

class PcscCard {
 public:
  PcscCard() {
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_);
    if (rv != SCARD_S_SUCCESS)
      throw std::runtime_error(std::string("SCardEstablishContext: ") + pcsc_stringify_error(rv));
  }
  ~PcscCard() {
    disconnect();
    SCardReleaseContext(ctx_);
  }
  PcscCard(const PcscCard&) = delete;
  PcscCard& operator=(const PcscCard&) = delete;

  LONG connect() {
    disconnect();
    DWORD proto = 0;
    LONG rv = SCardConnect(ctx_, reader(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &proto);
    if (rv == SCARD_S_SUCCESS)
      protocol_ = proto;
    else
      card_ = 0;
    return rv;
  }
  void disconnect() {
    if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
  }
  // Resets the card under every program connected to it (SCardReconnect
  // with SCARD_RESET_CARD) and stays connected.
  LONG reset() {
    DWORD proto = 0;
    LONG rv = SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &proto);
    if (rv == SCARD_S_SUCCESS) protocol_ = proto;
    return rv;
  }

  // Transmits raw bytes; returns the PC/SC result and fills reply.
  LONG transmitRaw(const Bytes& cmd, Bytes& reply, size_t room = 65538) {
    reply.assign(room, 0);
    DWORD len = static_cast<DWORD>(room);
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG rv = SCardTransmit(card_, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr,
                            reply.data(), &len);
    reply.resize(rv == SCARD_S_SUCCESS ? len : 0);
    return rv;
  }
  // Transmits hex; throws on a PC/SC failure; returns the reply as hex.
  std::string tx(const std::string& hex) {
    auto cmd = fromHex(hex);
    if (!cmd) throw std::runtime_error("bad hex in test: " + hex);
    Bytes reply;
    LONG rv = transmitRaw(*cmd, reply);
    if (rv != SCARD_S_SUCCESS)
      throw std::runtime_error("SCardTransmit(" + hex + "): " + pcsc_stringify_error(rv));
    return toHex(reply);
  }

  Bytes atr() {
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    DWORD state = 0, proto = 0;
    char name[256];
    DWORD nameLen = sizeof name;
    LONG rv = SCardStatus(card_, name, &nameLen, &state, &proto, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS)
      throw std::runtime_error(std::string("SCardStatus: ") + pcsc_stringify_error(rv));
    return Bytes(atr, atr + atrLen);
  }

  // Event state of the reader after waiting up to timeoutMs for a change
  // from the given state.
  DWORD waitChange(DWORD currentState, DWORD timeoutMs) {
    SCARD_READERSTATE st{};
    st.szReader = reader();
    st.dwCurrentState = currentState;
    LONG rv = SCardGetStatusChange(ctx_, timeoutMs, &st, 1);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
      throw std::runtime_error(std::string("SCardGetStatusChange: ") + pcsc_stringify_error(rv));
    return st.dwEventState;
  }

  SCARDCONTEXT context() const { return ctx_; }
  SCARDHANDLE handle() const { return card_; }
  DWORD protocol() const { return protocol_; }
  static const char* reader() { return "Virtual PCD 00 00"; }

 private:
  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
};

}  // namespace cardsim
