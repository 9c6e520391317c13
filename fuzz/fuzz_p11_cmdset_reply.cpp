// The CardOS M4 and maker command sets taking card answers: directory
// listings, file information, records, signatures and secure-messaging
// replies, with every answer taken from the fuzzer's bytes (a one-byte
// length, then the answer). Also the length-prefixed data objects.
#include "SCardHalcrypto34.h"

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
    if (pos_ < size_ && data_[pos_ - 1] == 0xFF) n += data_[pos_++];  // longer answers
    if (n > size_ - pos_) n = size_ - pos_;
    if (n < 2) n = 2 <= size_ - pos_ ? 2 : size_ - pos_;  // empty answers are retried with pauses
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
  if (size > 4096) return 0;
  {
    unsigned char obj[256];
    const unsigned char n = static_cast<unsigned char>(size < sizeof obj ? size : sizeof obj);
    std::memcpy(obj, data, n);
    unsigned char* v = nullptr;
    unsigned char vl = 0;
    if (CSCardCardOSM4::CCMS_Read(obj, n, &v, &vl) && (v + vl > obj + n)) __builtin_trap();
  }
  ScriptedCard t(data, size);
  CSCardHalcrypto34 card(1, "fuzz", &t);
  if (!card.Create()) return 0;
  static const unsigned short df[] = {0x3F00, 0x5000};
  _DirFileInfo* entries = nullptr;
  unsigned long count = 0;
  card.ListFiles(df, 2, &entries, &count, eListAll);
  delete[] entries;
  _M4_FileInfo_SM info;
  info.fileId = 0x5031;
  card.GetFileInfo(info);
  unsigned char buf[256];
  unsigned char len = 40;
  card.ReadRecordTLVStrip(0x41, buf, &len);
  len = 40;
  card.ReadRecordTLV(0x41, buf, &len);
  unsigned char sig[256];
  unsigned long sigLen = 128;
  static const unsigned char di[35] = {0x30};
  card.ComputeSignature(di, sizeof di, sig, &sigLen);
  sigLen = sizeof sig;
  card.ComputeSignature2048(di, sizeof di, sig, &sigLen);
  unsigned int chLen = 8;
  card.GetChallenge(buf, &chLen);
  static const unsigned char key[24] = {1};
  static const unsigned char list[] = {0x2A};
  card.SetSMxCMode(1, key, key, list, 1);
  sigLen = 128;
  card.ComputeSignature(di, sizeof di, sig, &sigLen);
  sigLen = sizeof sig;
  card.ComputeSignature2048(di, sizeof di, sig, &sigLen);
  return 0;
}
