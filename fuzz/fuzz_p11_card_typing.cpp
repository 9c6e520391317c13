// Card recognition and typing of a reader against hostile card answers:
// every answer the card gives (application SELECT, GET DATA, SELECTs, READ
// BINARY of EF EECF and of the file-system probes) comes from the input.
#include "Reader.h"
#include "TokenKinds.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class ScriptedPcsc : public oqp11::IPcscTransport {
 public:
  ScriptedPcsc(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  LONG EstablishContext(DWORD, SCARDCONTEXT* c) override { return *c = 1, SCARD_S_SUCCESS; }
  LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT, char* out, DWORD* len) override {
    static const char names[] = "R\0";
    if (out) std::memcpy(out, names, sizeof names);
    *len = sizeof names;
    return SCARD_S_SUCCESS;
  }
  LONG GetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* s, DWORD n) override {
    for (DWORD i = 0; i < n; ++i) s[i].dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    return SCARD_S_SUCCESS;
  }
  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* proto) override {
    *h = 7, *proto = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* proto) override { return *proto = SCARD_PROTOCOL_T1, 0; }
  LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Status(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD* atrLen) override {
    if (atrLen) *atrLen = 0;
    return SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE) override { return SCARD_S_SUCCESS; }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char*, DWORD, SCARD_IO_REQUEST*,
                unsigned char* reply, DWORD* replyLen) override {
    if (p_ >= end_) return SCARD_E_NO_SMARTCARD;
    size_t n = *p_++;
    if (n > static_cast<size_t>(end_ - p_)) n = static_cast<size_t>(end_ - p_);
    if (n > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(reply, p_, n);
    p_ += n;
    *replyLen = n;
    return SCARD_S_SUCCESS;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedPcsc pcsc(data, size);
  CSCReader reader("R", &pcsc);
  reader.SetSCContext(1);
  reader.HasToken();
  reader.HasToken();
  return 0;
}
