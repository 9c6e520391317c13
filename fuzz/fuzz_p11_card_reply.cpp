// The card connection's handling of card answers: selection with FCI
// parsing, binary reads in pieces, updates and the retry rule, with every
// answer taken from the fuzzer's bytes (a one-byte length, then the answer).
#include "Pause.h"
#include "SCard.h"
#include "ScriptedPcsc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  oqp11::CountingPause pause;  // retries and busy pauses take no time
  oqp11::ScopedPause inForce(pause);
  orvo::testing::ScriptedPcsc transport(data + 1, size - 1);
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
