// The daemon's heap stays flat through the cycles a desktop sees for
// weeks: the token's card removed and inserted, the token unplugged and
// plugged, and short clients (every 100th killed inside its transaction),
// with debug lines on and off, in kelpie-hidsim's parts (the simulated bus
// keeps the newest frames). After a warm-up of N cycles the heap may grow
// at most 64 bytes a cycle from N to 4N (bench_kelpie_soak runs the same
// cycles at a larger N).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "HeapCount.h"
#include "KelpieSoak.h"
#include "KelpieTestEnv.h"

namespace {

constexpr long long kMaxBytesPerCycle = 64;

struct Case {
  const char* name;
  bool debug;
  int n;  // past the cycles that fill the bus's frame log
  std::function<void(kelpiesoak::Soak&, int)> cycle;
};

void Card(kelpiesoak::Soak& s, int) { s.cardCycle(); }
void Plug(kelpiesoak::Soak& s, int) { s.plugCycle(); }
void Client(kelpiesoak::Soak& s, int i) { s.clientCycle(i % 100 == 99); }

class KelpieSoak : public ::testing::TestWithParam<Case> {};

TEST_P(KelpieSoak, HeapStaysFlatFromNTo4N) {
  (void)kelpietest::privateDir();
  const Case& c = GetParam();
  const int kN = c.n;
  kelpiesoak::Soak soak(std::string(CARDSIM_PROFILE_DIR) + "/basic.json", c.debug);
  int i = 0;
  for (; i < kN; ++i) c.cycle(soak, i);
  const long long atN = heapcount::counts.live;
  for (; i < 4 * kN; ++i) c.cycle(soak, i);
  const long long at4N = heapcount::counts.live;
  const long long perCycle = (at4N - atN) / (3 * kN);
  RecordProperty("bytes_per_cycle", std::to_string(perCycle));
  std::printf("%s: %lld bytes a cycle from %d to %d cycles\n", c.name, perCycle, kN, 4 * kN);
  EXPECT_LE(perCycle, kMaxBytesPerCycle)
      << "heap " << atN << " after " << kN << " cycles, " << at4N << " after " << 4 * kN;
}

INSTANTIATE_TEST_SUITE_P(Cycles, KelpieSoak,
                         ::testing::Values(Case{"CardRemoved", false, 100, Card},
                                           Case{"CardRemovedDebug", true, 100, Card},
                                           Case{"TokenReplugged", false, 100, Plug},
                                           Case{"TokenRepluggedDebug", true, 100, Plug},
                                           Case{"ShortClients", false, 400, Client},
                                           Case{"ShortClientsDebug", true, 400, Client}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
