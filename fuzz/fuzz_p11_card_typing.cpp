// Card recognition and typing of a reader against hostile card answers:
// every answer the card gives (application SELECT, GET DATA, SELECTs, READ
// BINARY of EF EECF and of the file-system probes) comes from the input.
#include "Pause.h"
#include "Reader.h"
#include "ScriptedPcsc.h"
#include "TokenKinds.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oqp11::CountingPause pause;  // retries and busy pauses take no time
  oqp11::ScopedPause inForce(pause);
  orvo::testing::ScriptedPcsc pcsc(data, size);
  CSCReader reader("R", &pcsc);
  reader.SetSCContext(1);
  reader.HasToken();
  reader.HasToken();
  return 0;
}
