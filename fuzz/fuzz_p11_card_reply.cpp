// The card connection's handling of card answers: selection with FCI
// parsing, binary reads in pieces, updates and the retry rule, with every
// answer taken from the fuzzer's bytes (a one-byte length, then the answer).
#include "SCard.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class ScriptedCard : public oqp11::IPcscTransport {
 public:
  ScriptedCard(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* p) override {
    *h = 1;
    *p = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* p) override {
    *p = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Status(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD* atrLen) override {
    if (atrLen) *atrLen = 0;
    return pos_ < size_ ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
  }
  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char*, DWORD, SCARD_IO_REQUEST*,
                unsigned char* reply, DWORD* replyLen) override {
    if (pos_ >= size_) return SCARD_W_REMOVED_CARD;
    size_t n = data_[pos_++];
    if (n > size_ - pos_) n = size_ - pos_;
    if (n > *replyLen) {
      pos_ += n;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(reply, data_ + pos_, n);
    pos_ += n;
    *replyLen = n;
    return SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE) override { return SCARD_S_SUCCESS; }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT, char*, DWORD* len) override {
    *len = 0;
    return SCARD_E_NO_READERS_AVAILABLE;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ScriptedCard transport(data + 1, size - 1);
  CSCard card(1, "fuzz", &transport);
  if (!card.Create()) return 0;
  unsigned int fileSize = 0;
  card.SelectEx(0x3F00, &fileSize, 1);
  const unsigned short path[] = {0x3F00, 0x2FFF, 0x0020};
  card.PathSelectWORD(path, 3, 0);
  unsigned char out[300];
  card.ReadBinary(data[0], 150, out);
  card.ReadBinary(0, 150, out);  // possibly from the cache
  unsigned char upd[70] = {};
  card.UpdateBinary(upd, sizeof upd, data[0]);
  const unsigned char getResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x10};
  unsigned char reply[258];
  unsigned int len = sizeof reply;
  card.Transmit(getResponse, sizeof getResponse, reply, &len);
  return 0;
}
