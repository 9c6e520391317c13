// The CardOS M4 and maker command sets taking card answers: directory
// listings, file information, records, signatures and secure-messaging
// replies, with every answer taken from the fuzzer's bytes (a one-byte
// length, then the answer; ScriptedPcsc.h). Also the length-prefixed data objects.
#include "Pause.h"
#include "SCardHalcrypto34.h"
#include "ScriptedPcsc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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
  oqp11::CountingPause pause;  // retries and busy pauses take no time
  oqp11::ScopedPause inForce(pause);
  orvo::testing::ScriptedPcsc t(data, size);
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
