// APDU round trips through pcscd + vpcd + the card simulator: SELECT and
// READ BINARY of a 2 KB file, as the card layer reads it (64-byte pieces)
// and in one extended READ BINARY, and through the module's card connection,
// cold and then from its file cache (which must send no APDU). Prints the
// APDUs each operation sent (counted by the simulator) and the time per
// operation.
//
//   bench_apdu [--iterations N] [--use-running]
//
// Without --use-running it brings the simulator up with `testing/card-env up
// basic` and takes it down at the end; with it, CARDSIM_CONTROL must name
// the control socket of a simulator that is already up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SCardCardOSM4.h"
#include "cardsim_control.h"
#include "cardsim_pcsc.h"

namespace {

using cardsim::Bytes;
using cardsim::PcscCard;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 2048;
const char kSelectPath[] = "00A4080C0450005002";  // DF 5000 / EF 5002 of the default profile

bool expectOk(const std::string& reply) {
  return reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "9000") == 0;
}

// One operation: SELECT, then the whole file in 64-byte READ BINARYs.
bool readInPieces(PcscCard& card) {
  if (!expectOk(card.tx(kSelectPath))) return false;
  size_t got = 0;
  char cmd[16];
  while (got < kFileSize) {
    const size_t n = std::min<size_t>(64, kFileSize - got);
    std::snprintf(cmd, sizeof cmd, "00B0%04X%02X", static_cast<unsigned>(got),
                  static_cast<unsigned>(n));
    const std::string r = card.tx(cmd);
    if (!expectOk(r) || r.size() != (n + 2) * 2) return false;
    got += n;
  }
  return true;
}

// One operation: SELECT, then one extended READ BINARY of 2048 bytes.
bool readExtended(PcscCard& card) {
  if (!expectOk(card.tx(kSelectPath))) return false;
  const std::string r = card.tx("00B00000000800");
  return expectOk(r) && r.size() == (kFileSize + 2) * 2;
}

// One operation through the module's CardOS M4 card: select the file by
// path and read all of it. The connection keeps what it read in its file
// cache, so after the first round no APDU should reach the card.
bool readThroughModule(CSCardCardOSM4& card) {
  static const unsigned short kPath[] = {0x3F00, 0x5000, 0x5002};
  if (card.PathSelectWORD(kPath, 3, 0) != 0) return false;
  std::vector<unsigned char> buf(kFileSize);
  return card.ReadBinary(0, static_cast<unsigned short>(kFileSize), buf.data()) == 0;
}

struct Scenario {
  const char* name;
  std::function<bool(PcscCard&)> run;
};

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  bool useRunning = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else if (a == "--use-running") {
      useRunning = true;
    } else {
      std::fprintf(stderr, "usage: bench_apdu [--iterations N] [--use-running]\n");
      return 2;
    }
  }
  if (iterations <= 0) iterations = 1;

  try {
    std::unique_ptr<cardsim::Env> env;
    std::string controlPath;
    if (useRunning) {
      const char* c = std::getenv("CARDSIM_CONTROL");
      if (!c || !*c) throw std::runtime_error("--use-running needs CARDSIM_CONTROL");
      controlPath = c;
    } else {
      env = std::make_unique<cardsim::Env>("basic");
      controlPath = env->controlPath();
    }
    cardsim::Control control(controlPath);
    control.clearFaults();
    PcscCard card;
    if (LONG rv = card.connect(); rv != SCARD_S_SUCCESS)
      throw std::runtime_error(std::string("SCardConnect: ") + pcsc_stringify_error(rv));

    std::vector<Scenario> scenarios = {
        {"select + read 2 KB in 64-byte pieces", readInPieces},
        {"select + read 2 KB in one extended APDU", readExtended},
    };
    std::printf("%-44s %10s %14s %14s\n", "operation", "APDUs/op", "ms/op", "us/APDU");
    for (const auto& s : scenarios) {
      if (!s.run(card))
        throw std::runtime_error(std::string(s.name) + ": unexpected card answer");  // warm-up
      control.resetLog();
      const auto t0 = Clock::now();
      for (int i = 0; i < iterations; ++i)
        if (!s.run(card))
          throw std::runtime_error(std::string(s.name) + ": unexpected card answer");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double apdus = static_cast<double>(control.commandsSent().size()) / iterations;
      std::printf("%-44s %10.1f %14.3f %14.1f\n", s.name, apdus, ms / iterations,
                  1000.0 * ms / iterations / apdus);
    }
    // The module's card connection: the first read goes to the card, the
    // re-reads come from its file cache.
    SCARDCONTEXT context = 0;
    if (LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        rv != SCARD_S_SUCCESS)
      throw std::runtime_error(std::string("SCardEstablishContext: ") + pcsc_stringify_error(rv));
    {
      CSCardCardOSM4 moduleCard(context, cardsim::Env::readerName());
      if (!moduleCard.Create()) throw std::runtime_error("module card connection failed");
      control.resetLog();
      auto t0 = Clock::now();
      if (!readThroughModule(moduleCard)) throw std::runtime_error("module read failed");
      const double coldMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const size_t coldApdus = control.commandsSent().size();
      control.resetLog();
      t0 = Clock::now();
      for (int i = 0; i < iterations; ++i)
        if (!readThroughModule(moduleCard)) throw std::runtime_error("module re-read failed");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double apdus = static_cast<double>(control.commandsSent().size()) / iterations;
      std::printf("%-44s %10zu %14.3f %14s\n", "module: select + read 2 KB, cold", coldApdus,
                  coldMs, "");
      std::printf("%-44s %10.1f %14.3f %14s\n", "module: select + read 2 KB, cached", apdus,
                  ms / iterations, "");
      if (apdus != 0.0) {
        std::fprintf(stderr, "bench_apdu: the cached re-read sent APDUs\n");
        SCardReleaseContext(context);
        return 1;
      }
    }
    SCardReleaseContext(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_apdu: %s\n", e.what());
    return 1;
  }
  return 0;
}
