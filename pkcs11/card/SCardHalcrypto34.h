// The card object of the maker's own card OS: the CardOS M4 command set
// with the maker's key-object records, a proprietary CHANGE KEY DATA (in
// 64-byte chunks for 2048-bit key parts), its own key generation, file
// activation and 2048-bit signature and decipherment. It has no life-cycle
// switch and no free-memory query.
#pragma once

#include "SCardCardOSM4.h"

class CSCardHalcrypto34 : public CSCardCardOSM4 {
 public:
  static constexpr unsigned kKeyChunk = 64;
  static constexpr unsigned long kBlock2048 = 256;  // bytes of one 2048-bit RSA block

  CSCardHalcrypto34(SCARDCONTEXT context, const char* readerName,
                    oqp11::IPcscTransport* transport = nullptr);
  ~CSCardHalcrypto34() override;

  const char* GetModelName() override;
  long ChangeReferenceData(unsigned char ref, unsigned char classByte, const unsigned char* data,
                           long len, unsigned char load2048, const unsigned char* second,
                           long secondLen) override;
  long CreateFile(_M4_FileInfo_common* info) override;
  long GetFreeMemory(eMemoryType type, unsigned short& freeBytes) override;
  long CreateBSO(_M4_BSO_info* bso, unsigned char admin) override;
  long CreateBSO_2048(_M4_BSO_info* bso, unsigned char admin) override;
  long AdminBSO(_M4_BSO_info* bso, unsigned char variant) override;
  // key, second byte, key file, (unused), public exponent and its length
  // (not sent).
  long GenerateKeyPair(unsigned char key, unsigned char b2, unsigned short fid,
                       unsigned short unused, unsigned char* exponent,
                       unsigned long exponentLen) override;
  long ReadRecordTLV(unsigned char tag, unsigned char* buf, unsigned char* len) override;
  long PutDataFCI(_M4_FileInfo_common* info) override;
  long ActivateFile(unsigned short fid, unsigned char activate, unsigned char isDF) override;
  long ExtendBSO(unsigned char p1, unsigned char p2, unsigned long unused) override;
  long ComputeSignature2048(const unsigned char* data, unsigned char len, unsigned char* out,
                            unsigned long* outLen) override;
  long EncDec_2048(unsigned short p1p2, unsigned char* data, unsigned long len, unsigned char* out,
                   unsigned long* outLen) override;
  // A 2048-bit private key: modulus a||b (128 bytes each), private part
  // e||c||d (128 bytes each) || f (8 bytes).
  long CreateRsa2048Key(unsigned char keyId, const unsigned char* a, const unsigned char* b,
                        const unsigned char* c, const unsigned char* d, const unsigned char* e,
                        const unsigned char* f) override;
  long SwitchToAdminLifeCycle() override;
  long RevertFromAdminLifeCycle() override;

  virtual long ChangeKeyData(unsigned char ref, unsigned char classByte, const unsigned char* data,
                             unsigned char len);
  // Lengths whose remainder modulo 64 is 0 or 8 (the card's key parts).
  virtual long ChangeKeyData2048(unsigned char ref, unsigned char classByte,
                                 const unsigned char* data, int len);

 private:
  long CreateKeyObject(_M4_BSO_info* bso, unsigned char admin, bool for2048);
  long WithPaddingFF(_M4_FileInfo_common* info, bool create);
  // The usual ending: connection, DF re-selection, the command, 0 on 90 00.
  long Usual(const unsigned char* apdu, unsigned int len, unsigned char* reply = nullptr,
             unsigned int* replyLen = nullptr);
};
