// A card behind the PC/SC seam whose every answer comes from a byte script,
// for fuzz targets and tests of how the module takes card answers. Each
// answer is a length byte then that many bytes; a length byte FF adds the
// next byte to the length (answers of 255 bytes and more). A script that is
// used up answers as a removed card. One reader, "R", with a card present.
#pragma once

#include "PcscTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvo::testing {

class ScriptedPcsc : public oqp11::IPcscTransport {
 public:
  ScriptedPcsc(const std::uint8_t* script, std::size_t size) : p_(script), end_(script + size) {}

  bool UsedUp() const { return p_ >= end_; }

  LONG EstablishContext(DWORD, SCARDCONTEXT* c) override {
    *c = 1;
    return SCARD_S_SUCCESS;
  }
  LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT, char* out, DWORD* len) override {
    static const char names[] = "R\0";
    if (out) {
      if (*len < sizeof names) return SCARD_E_INSUFFICIENT_BUFFER;
      std::memcpy(out, names, sizeof names);
    }
    *len = sizeof names;
    return SCARD_S_SUCCESS;
  }
  LONG GetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* s, DWORD n) override {
    for (DWORD i = 0; i < n; ++i) s[i].dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    return SCARD_S_SUCCESS;
  }
  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* proto) override {
    *h = kHandle;
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* proto) override {
    *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Status(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD* atrLen) override {
    if (atrLen) *atrLen = 0;
    return UsedUp() ? SCARD_W_REMOVED_CARD : SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE) override { return SCARD_S_SUCCESS; }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char*, DWORD,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override {
    if (UsedUp()) return SCARD_W_REMOVED_CARD;
    std::size_t n = *p_++;
    if (n == 0xFF && !UsedUp()) n += *p_++;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    if (n > left) n = left;
    if (n > *replyLen) {
      p_ += n;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (n) std::memcpy(reply, p_, n);
    p_ += n;
    *replyLen = static_cast<DWORD>(n);
    return SCARD_S_SUCCESS;
  }

  static constexpr SCARDHANDLE kHandle = 7;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace orvo::testing
