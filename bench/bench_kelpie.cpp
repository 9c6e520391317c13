// One APDU through each HID driver over the simulated devices, beside the
// cardsim card answering it directly, counting what crosses the device
// seam per APDU and timing all three in one run:
//
//   bench_kelpie [--rounds N]
//
// For each APDU size the token should need floor((n+4)/64)+1 writes and
// ceil((4+answer)/64) reads, the NFC reader floor((n+30)/64)+1 writes and
// ceil((4+10+frame)/64) reads; both one open and no time-out or retry. Traces
// are off (a trace level above every trace), as in a quiet daemon. The time
// ratio is driver time over direct card time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HKeyReader.h"
#include "HidSim.h"
#include "Log.h"
#include "NFCReader.h"
#include "Pn53xDevice.h"
#include "TokenDevice.h"
#include "card.h"
#include "profile.h"

namespace {

using Steady = std::chrono::steady_clock;
using hidsim::Bytes;

struct Apdu {
  const char* what;
  Bytes bytes;
};

double seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  char tmpl[] = "/tmp/kelpie-bench-XXXXXX";
  if (const char* d = mkdtemp(tmpl)) setenv("TMPDIR", d, 1);
  kelpie::currentLogLevel = 99;

  hidsim::VirtualClock clock;
  hidsim::Bus bus(&clock);
  hidsim::ScopedSeams seams(bus, clock);
  auto token = std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(BENCH_PROFILE));
  auto nfc = std::make_shared<hidsim::Pn53xDevice>();
  auto nfcCard = std::make_shared<cardsim::Card>(cardsim::loadProfile(BENCH_PROFILE));
  nfcCard->powerOn();
  nfc->insertIsoDep(nfcCard);
  cardsim::Card direct(cardsim::loadProfile(BENCH_PROFILE));
  direct.powerOn();
  bus.add("bench:token", 0x3c5e, 0x2311, "token", token);
  bus.add("bench:nfc", 0x3c5e, 0x2411, "nfc", nfc);
  kelpie::HKeyReader tokenReader(nullptr, {"bench:token", 0x3c5e, 0x2311, "token"}, 0, "",
                                 "Quorix Torvel");
  kelpie::NFCReader nfcReader(nullptr, {"bench:nfc", 0x3c5e, 0x2411, "nfc"}, 1, "",
                              "Quorix NFC Torvel");
  nfcReader.getStatus(nullptr);

  // Select the 2 KB file first on all three cards.
  const Bytes selDf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00};
  const Bytes selEf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x02};
  std::uint8_t out[70000];
  for (const Bytes* s : {&selDf, &selEf}) {
    std::size_t len = sizeof out;
    tokenReader.transmitCard(kelpie::SCARD_PROTOCOL_T1, s->data(), s->size(), out, len, 0);
    len = sizeof out;
    nfcReader.transmitCard(kelpie::SCARD_PROTOCOL_T1, s->data(), s->size(), out, len, 0);
    direct.process(*s);
  }
  Bytes update = {0x00, 0xD6, 0x00, 0x00, 0xC8};
  update.resize(5 + 200, 0x5A);
  const Apdu apdus[] = {
      {"READ BINARY 16", {0x00, 0xB0, 0x00, 0x00, 0x10}},
      {"READ BINARY 256", {0x00, 0xB0, 0x00, 0x00, 0x00}},
      {"READ BINARY 1024 (ext)", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x04, 0x00}},
      {"UPDATE BINARY 200", update},
  };

  std::printf("%-24s %-6s %7s %7s %6s %8s %10s %10s %7s\n", "APDU", "driver", "writes", "reads",
              "opens", "timeouts", "us/APDU", "direct us", "ratio");
  bool allOk = true;
  for (const Apdu& a : apdus) {
    const Bytes answer = direct.process(a.bytes);
    auto t0 = Steady::now();
    for (int r = 0; r < rounds; ++r) (void)direct.process(a.bytes);
    const double directUs = seconds(t0, Steady::now()) * 1e6 / rounds;
    for (int d = 0; d < 2; ++d) {
      kelpie::CSCardReader& reader =
          d == 0 ? static_cast<kelpie::CSCardReader&>(tokenReader) : nfcReader;
      bus.clearLog();
      std::size_t len = sizeof out;
      const auto rc = reader.transmitCard(kelpie::SCARD_PROTOCOL_T1, a.bytes.data(), a.bytes.size(),
                                          out, len, 0);
      const hidsim::BusStats st = bus.stats();
      const std::size_t n = a.bytes.size();
      // Reply: 4-byte header, 10 reader bytes, then 00 00 FF LEN LCS (or the
      // extended form, 3 bytes more), D5 41 status, the answer, DCS, 00.
      const std::size_t frame = 10 + (3 + answer.size() > 255 ? 3 : 0);
      const std::size_t wantWrites = d == 0 ? (n + 4) / 64 + 1 : (n + 30) / 64 + 1;
      const std::size_t wantReads =
          d == 0 ? (4 + answer.size() + 63) / 64 : (4 + 10 + frame + answer.size() + 63) / 64;
      const bool ok = rc == 0 && len == answer.size() && st.writes == wantWrites &&
                      st.reads == wantReads && st.opens == 1 && st.timeouts == 0 &&
                      st.failedOpens == 0;
      allOk = allOk && ok;
      auto t1 = Steady::now();
      for (int r = 0; r < rounds; ++r) {
        std::size_t l = sizeof out;
        reader.transmitCard(kelpie::SCARD_PROTOCOL_T1, a.bytes.data(), a.bytes.size(), out, l, 0);
      }
      const double us = seconds(t1, Steady::now()) * 1e6 / rounds;
      std::printf("%-24s %-6s %3zu/%-3zu %3zu/%-3zu %6zu %8zu %10.2f %10.2f %7.1f%s\n", a.what,
                  d == 0 ? "token" : "nfc", st.writes, wantWrites, st.reads, wantReads, st.opens,
                  st.timeouts, us, directUs, us / directUs, ok ? "" : "  <-- off target");
    }
  }
  std::printf("%s\n", allOk ? "all exchanges on target" : "some exchanges off target");
  return allOk ? 0 : 1;
}
