// The daemon's heap stays flat through the cycles a desktop sees for
// weeks: the token's card removed and inserted, the token unplugged and
// plugged, and short clients (every 100th killed inside its transaction),
// with debug lines on and off, in kelpie-hidsim's parts (the simulated bus
// keeps the newest frames); and status polls, clients going mid-poll,
// transmits on one long-lived handle, clients dying while their BEGIN
// waits, readers coming and going under changing names. After a warm-up of
// N cycles the heap may grow at most 64 bytes a cycle from N to 4N, and the
// descriptors, threads and mappings not at all (bench_kelpie_soak runs the
// same cycles at a larger N).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "HeapCount.h"
#include "KelpieSoak.h"
#include "KelpieTestEnv.h"

namespace {

constexpr long long kMaxBytesPerCycle = 64;
// Mappings may come and go with the allocator's arenas, never one a cycle.
constexpr long kMapsSlack = 8;

struct Case {
  const char* name;
  bool debug;
  int n;  // past the cycles that fill the bus's frame log
  std::function<void(kelpiesoak::Soak&, int)> cycle;
  bool workers = false;  // device work on the readers' threads, as the program
};

void Card(kelpiesoak::Soak& s, int) { s.cardCycle(); }
void Plug(kelpiesoak::Soak& s, int) { s.plugCycle(); }
void Client(kelpiesoak::Soak& s, int i) { s.clientCycle(i % 100 == 99); }
void Poll(kelpiesoak::Soak& s, int) { s.pollCycle(); }
void PollAndGo(kelpiesoak::Soak& s, int) { s.pollAndGoCycle(); }
void Transmit(kelpiesoak::Soak& s, int) { s.transmitCycle(); }
void WaiterDies(kelpiesoak::Soak& s, int) { s.waiterDiesCycle(); }
void ReaderChurn(kelpiesoak::Soak& s, int i) { s.readerChurnCycle(i); }
void ReaderSpread(kelpiesoak::Soak& s, int i) { s.readerSpreadCycle(i); }

class KelpieSoak : public ::testing::TestWithParam<Case> {};

TEST_P(KelpieSoak, HeapStaysFlatFromNTo4N) {
  (void)kelpietest::privateDir();
  const Case& c = GetParam();
  const int kN = c.n;
  kelpiesoak::Soak soak(std::string(CARDSIM_PROFILE_DIR) + "/basic.json", c.debug, c.workers);
  int i = 0;
  for (; i < kN; ++i) c.cycle(soak, i);
  const long long atN = heapcount::counts.live;
  const kelpiesoak::Holdings heldN = kelpiesoak::holdings();
  for (; i < 4 * kN; ++i) c.cycle(soak, i);
  const long long at4N = heapcount::counts.live;
  const kelpiesoak::Holdings held4N = kelpiesoak::holdings();
  EXPECT_LE(held4N.fds, heldN.fds) << "descriptors";
  EXPECT_LE(held4N.threads, heldN.threads) << "threads";
  EXPECT_LE(held4N.maps, heldN.maps + kMapsSlack) << "mappings";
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
                                           Case{"ShortClientsDebug", true, 400, Client},
                                           Case{"StatusPolls", false, 400, Poll},
                                           Case{"ClientsGoingMidPoll", true, 400, PollAndGo},
                                           Case{"TransmitsOnOneHandle", true, 1000, Transmit},
                                           Case{"WaitersDying", true, 200, WaiterDies},
                                           Case{"ReadersWithChangingNames", true, 96, ReaderChurn},
                                           Case{"ReadersWithChangingNamesOnThreads", false, 96,
                                                ReaderChurn, true},
                                           Case{"ManyReadersComingAndGoingOnThreads", false,
                                                2 * kelpiesoak::Soak::kSpread, ReaderSpread, true},
                                           Case{"ShortClientsOnThreads", false, 400, Client,
                                                true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
