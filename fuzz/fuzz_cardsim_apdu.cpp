// Fuzzes the card simulator's reader side: vpcd payloads (power frames and
// command APDUs) in sequence against a small card, so that SELECT, CREATE,
// DELETE, the record commands, the PIN and key commands and secure
// messaging meet each other's state. The card challenge and the host random
// are fixed before every payload so that protected commands get past their
// MAC as often as the input allows; the opening of protected commands is
// also fed the whole input directly.
#include <cstddef>
#include <cstdint>

#include "profile.h"
#include "secure_messaging.h"
#include "simulator.h"

namespace {

const char kProfile[] = R"({
  "atr": "3B8880014F52564F53494D316B",
  "get_data": {"0180": "4B2D6573736101600100"},
  "secure_messaging": {"enc_key": "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
                       "mac_key": "FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC"},
  "mf": {"aid": "A00000009501004D00000001", "access": "000000000000000000",
    "pins": [{"ref": 16, "value": "12345678", "puk_ref": 17}, {"ref": 17, "value": "87654321"}],
    "children": [
    {"fid": "EECF", "type": "transparent", "data": "0000E100"},
    {"fid": "5000", "type": "df", "access": "000000000000000000",
      "pins": [{"ref": 1, "value": "1234"}, {"ref": 26, "value": "11223344", "active": false, "puk_ref": 17}],
      "keys": [{"ref": 4, "des": "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "tries": 3},
               {"ref": 6, "des": "0123456789ABCDEF"}, {"ref": 7, "bits": 1024}],
      "children": [
      {"fid": "5001", "type": "transparent", "size": 300, "fill": "5A", "access": "00100010FFFF0000"},
      {"fid": "5003", "type": "linear-fixed", "record_length": 4, "max_records": 3, "records": ["01020304"]},
      {"fid": "5004", "type": "linear-variable", "record_length": 16, "max_records": 4, "records": ["A10141"]},
      {"fid": "5005", "type": "cyclic", "record_length": 2, "max_records": 2}]}]}
})";

const cardsim::Bytes kChallenge{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const cardsim::Bytes kRandom{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

// The card as the profile describes it, parsed once; each input gets a
// fresh copy.
const cardsim::Profile& profile() {
  static const cardsim::Profile p = cardsim::parseProfile(kProfile, "");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cardsim::Simulator sim(profile().copy());
  sim.onFrame(data, size);  // the whole input as one payload
  uint16_t err = 0;
  if (auto a = cardsim::parseApdu(data, size, &err)) {
    cardsim::SmKeys keys;
    keys.encKey = sim.card().smKeys().encKey;
    keys.macKey = sim.card().smKeys().macKey;
    if (auto plain = cardsim::sm::openCommand(keys, kChallenge, *a, &err)) {
      cardsim::Response r{plain->data, 0x9000};
      auto reply =
          cardsim::sm::protectReply(keys, kRandom, plain->cla, plain->ins, plain->p1, plain->p2, r);
      if (reply.size() < 2) __builtin_trap();
    }
    (void)cardsim::sm::openSingleKey(keys.encKey, *a, &err);
  }
  // Then as a run of payloads, each preceded by its one-byte length.
  size_t i = 0;
  while (i < size) {
    const size_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    sim.card().challenge() = kChallenge;
    sim.card().hostRandom() = kRandom;
    auto r = sim.onFrame(data + i, take);
    if (r.reply && r.reply->size() > 2 + 65536)
      __builtin_trap();  // never more than a card can send
    i += take;
  }
  return 0;
}
