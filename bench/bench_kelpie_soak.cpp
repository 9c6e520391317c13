// kelpie's heap through the cycles a desktop sees for weeks, in process as
// kelpie-hidsim runs it (the daemon over a simulated token, the service
// loop's housekeeping, virtual time):
//
//   bench_kelpie_soak [--n N] [--debug]
//
// For each cycle (the token's card removed and inserted, the token
// unplugged and plugged, short clients with every 100th killed inside its
// transaction) the heap after N and after 4N cycles, and the growth per
// cycle between the two (warm-up: the first N). --debug turns the
// daemon's debug lines on (-d). Bytes are those held through operator new
// and OpenSSL's allocator.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "HeapCount.h"
#include "KelpieSoak.h"

int main(int argc, char** argv) {
  heapcount::hookOpenssl();
  int n = 1000;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
      n = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--debug"))
      debug = true;
    else {
      std::fprintf(stderr, "usage: %s [--n N] [--debug]\n", argv[0]);
      return 2;
    }
  }
  if (n < 1) n = 1;
  struct Cycle {
    const char* name;
    std::function<void(kelpiesoak::Soak&, int)> run;
  } cycles[] = {
      {"card removed and inserted", [](kelpiesoak::Soak& s, int) { s.cardCycle(); }},
      {"token unplugged and plugged", [](kelpiesoak::Soak& s, int) { s.plugCycle(); }},
      {"short client (1 in 100 killed)",
       [](kelpiesoak::Soak& s, int i) { s.clientCycle(i % 100 == 99); }},
  };
  // The daemon's trace files: a private folder, removed at the end.
  char folder[] = "/tmp/kelpie-soak-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  kelpie::setLogFolder(folder);
  std::printf("kelpie heap per cycle, N=%d, debug lines %s\n", n, debug ? "on" : "off");
  std::printf("%-32s %14s %14s %12s\n", "cycle", "heap after N", "after 4N", "bytes/cycle");
  int status = 0;
  for (const Cycle& c : cycles) {
    try {
      kelpiesoak::Soak soak(std::string(CARDSIM_PROFILE_DIR) + "/basic.json", debug);
      int i = 0;
      for (; i < n; ++i) c.run(soak, i);
      const long long atN = heapcount::counts.live;
      for (; i < 4 * n; ++i) c.run(soak, i);
      const long long at4N = heapcount::counts.live;
      std::printf("%-32s %14lld %14lld %12.1f\n", c.name, atN, at4N,
                  static_cast<double>(at4N - atN) / (3.0 * n));
    } catch (const std::exception& e) {
      std::printf("%-32s failed: %s\n", c.name, e.what());
      status = 1;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
