// Fuzzes the card simulator's reader side: vpcd payloads (power frames and
// command APDUs) in sequence against a small card, so that SELECT, CREATE,
// DELETE and the record commands meet each other's state.
#include <cstddef>
#include <cstdint>

#include "profile.h"
#include "simulator.h"

namespace {

const char kProfile[] = R"({
  "atr": "3B8880014F52564F53494D316B",
  "get_data": {"0180": "4B2D6573736101600100"},
  "mf": {"aid": "A00000009501004D00000001", "access": "000000000000000000", "children": [
    {"fid": "EECF", "type": "transparent", "data": "0000E100"},
    {"fid": "5000", "type": "df", "pins": [{"ref": 1, "value": "1234"}], "children": [
      {"fid": "5001", "type": "transparent", "size": 300, "fill": "5A"},
      {"fid": "5003", "type": "linear-fixed", "record_length": 4, "max_records": 3, "records": ["01020304"]},
      {"fid": "5004", "type": "linear-variable", "record_length": 16, "max_records": 4, "records": ["A10141"]},
      {"fid": "5005", "type": "cyclic", "record_length": 2, "max_records": 2}]}]}
})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cardsim::Simulator sim(cardsim::parseProfile(kProfile, ""));
  sim.onFrame(data, size);  // the whole input as one payload
  // Then as a run of payloads, each preceded by its one-byte length.
  size_t i = 0;
  while (i < size) {
    const size_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    auto r = sim.onFrame(data + i, take);
    if (r.reply && r.reply->size() > 2 + 65536) __builtin_trap();  // never more than a card can send
    i += take;
  }
  return 0;
}
