// C_Initialize -> C_GetSlotList -> C_OpenSession -> C_Finalize over pcscd +
// vpcd + the card simulator, counting the APDUs the card sees and the time.
// A stand-in token is registered so that the session can open; the count is
// what the front end itself (card recognition and typing) costs.
//   bench_frontend [ROUNDS] [PROFILE]     (run under flock /tmp/orvo-vpcd.lock)
#include "FrontendDoubles.h"
#include "cardsim_control.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string profile = argc > 2 ? argv[2] : "basic";
  try {
    cardsim::Env env(profile);
    cardsim::Control control = env.control();
    fetest::RegisterDoubles doubles;
    CK_FUNCTION_LIST_PTR f = nullptr;
    C_GetFunctionList(&f);
    control.resetLog();
    double total = 0;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      CK_RV rv = f->C_Initialize(nullptr);
      CK_ULONG n = 0;
      std::vector<CK_SLOT_ID> slots;
      if (rv == CKR_OK) rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
      slots.resize(n);
      if (rv == CKR_OK && n) rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
      CK_SESSION_HANDLE s = 0;
      if (rv == CKR_OK && n)
        rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
      f->C_Finalize(nullptr);
      total +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (rv != CKR_OK || !n) ++failures;
    }
    const std::size_t apdus = control.commandsSent().size();
    std::printf("profile %s: %d rounds, %.2f ms and %.1f APDUs per round, %d failed\n",
                profile.c_str(), rounds, total / rounds, static_cast<double>(apdus) / rounds,
                failures);
    return failures ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_frontend: %s\n", e.what());
    return 2;
  }
}
