// kelpie's heap through the cycles a desktop sees for weeks, in process as
// kelpie-hidsim runs it (the daemon over a simulated token, the service
// loop's housekeeping, virtual time):
//
//   bench_kelpie_soak [--n N] [--debug] [--only TEXT] [--trace-cap BYTES]
//
// For each cycle (the token's card removed and inserted, the token
// unplugged and plugged, short clients with every 100th killed inside its
// transaction, a status poll, a client gone mid-poll, a transmit on one
// long-lived handle, a client dying while its BEGIN waits, a second reader
// plugged and unplugged under a changing name) the heap after N and after
// 4N cycles, and the growth per cycle between the two (warm-up: the first
// N), with the descriptors, threads and mappings at N and 4N, the trace
// files' growth per cycle and their bytes on disk at 4N (a full file is
// followed by a new one and a process keeps two, so the disk stays within
// twice the cap: kMaxLogFileBytes, or --trace-cap to see it within a short
// run). The readers' pile runs with their threads, as the program does. --debug turns the
// daemon's debug lines on (-d). Bytes are those held through operator new
// and OpenSSL's allocator.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "HeapCount.h"
#include "Log.h"
#include "KelpieSoak.h"

// The bytes of the trace files in a folder.
static std::uintmax_t folderBytes(const char* folder) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

int main(int argc, char** argv) {
  heapcount::hookOpenssl();
  int n = 1000;
  bool debug = false;
  const char* only = nullptr;  // the cycles whose name holds it
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
      n = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--debug"))
      debug = true;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
      only = argv[++i];
    else if (!std::strcmp(argv[i], "--trace-cap") && i + 1 < argc)
      kelpie::setMaxLogFileBytes(std::strtoull(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--n N] [--debug] [--only TEXT] [--trace-cap BYTES]\n",
                   argv[0]);
      return 2;
    }
  }
  if (n < 1) n = 1;
  struct Cycle {
    const char* name;
    std::function<void(kelpiesoak::Soak&, int)> run;
    bool workers = false;  // device work on the readers' threads
  } cycles[] = {
      {"card removed and inserted", [](kelpiesoak::Soak& s, int) { s.cardCycle(); }},
      {"token unplugged and plugged", [](kelpiesoak::Soak& s, int) { s.plugCycle(); }},
      {"short client (1 in 100 killed)",
       [](kelpiesoak::Soak& s, int i) { s.clientCycle(i % 100 == 99); }},
      {"status poll", [](kelpiesoak::Soak& s, int) { s.pollCycle(); }},
      {"client gone mid-poll", [](kelpiesoak::Soak& s, int) { s.pollAndGoCycle(); }},
      {"transmit on one handle", [](kelpiesoak::Soak& s, int) { s.transmitCycle(); }},
      {"BEGIN waiter dies", [](kelpiesoak::Soak& s, int) { s.waiterDiesCycle(); }},
      {"reader, name changing", [](kelpiesoak::Soak& s, int i) { s.readerChurnCycle(i); }},
      {"readers piling up, threads", [](kelpiesoak::Soak& s, int i) { s.readerSpreadCycle(i); },
       true},
  };
  // N a multiple of the readers' pile, so that N and 4N see the token alone.
  n = (n + kelpiesoak::Soak::kSpread - 1) / kelpiesoak::Soak::kSpread * kelpiesoak::Soak::kSpread;
  // The daemon's trace files: a private folder, removed at the end.
  char folder[] = "/tmp/kelpie-soak-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  kelpie::setLogFolder(folder);
  std::printf("kelpie heap per cycle, N=%d, debug lines %s, trace file cap %zu bytes\n", n,
              debug ? "on" : "off", kelpie::maxLogFileBytes());
  std::printf("%-32s %14s %14s %12s %10s %10s %10s %12s %12s\n", "cycle", "heap after N",
              "after 4N", "bytes/cycle", "fds N/4N", "thr N/4N", "maps N/4N", "trace B/cyc",
              "trace disk");
  int status = 0;
  for (const Cycle& c : cycles) {
    if (only && !std::strstr(c.name, only)) continue;
    try {
      kelpiesoak::Soak soak(std::string(CARDSIM_PROFILE_DIR) + "/basic.json", debug, c.workers);
      int i = 0;
      for (; i < n; ++i) c.run(soak, i);
      const long long atN = heapcount::counts.live;
      const kelpiesoak::Holdings hN = kelpiesoak::holdings();
      const std::uintmax_t traceN = folderBytes(folder);
      for (; i < 4 * n; ++i) c.run(soak, i);
      const long long at4N = heapcount::counts.live;
      const kelpiesoak::Holdings h4N = kelpiesoak::holdings();
      const std::uintmax_t trace4N = folderBytes(folder);
      std::printf("%-32s %14lld %14lld %12.1f %4ld/%-5ld %4ld/%-5ld %4ld/%-5ld %12.1f %12ju\n",
                  c.name, atN, at4N, static_cast<double>(at4N - atN) / (3.0 * n), hN.fds, h4N.fds,
                  hN.threads, h4N.threads, hN.maps, h4N.maps,
                  (static_cast<double>(trace4N) - static_cast<double>(traceN)) / (3.0 * n),
                  trace4N);
    } catch (const std::exception& e) {
      std::printf("%-32s failed: %s\n", c.name, e.what());
      status = 1;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
