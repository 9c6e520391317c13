// One 2048-bit signature through the maker card command set (MSE SET +
// PSO COMPUTE DIGITAL SIGNATURE), plain and under the session scheme of
// secure messaging (GET CHALLENGE + GIVE RANDOM + protected PSO), through
// pcscd + vpcd + the card simulator's security profile. Prints the APDUs
// per signature (counted by the simulator) and the time per signature.
//
//   bench_cmdsets [--iterations N]
#include "SCardHalcrypto34.h"

#include "cardsim_control.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const unsigned char kEnc[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const unsigned char kMac[24] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                                0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xFE,
                                0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xFE, 0xDC};
// Five digits filled up with 0xFF to the 8 bytes that `Verify` is given.
const unsigned char kPin[8] = {'1', '2', '3', '4', '5', 0xFF, 0xFF, 0xFF};

}  // namespace

int main(int argc, char** argv) {
  int iterations = 50;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // `--iterations` as the last argument has no value and ends in the usage message, like any
    // unknown argument.
    if (a == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_cmdsets [--iterations N]\n");
      return 2;
    }
  }
  // `atoi` gives 0 for text that is not a number; at least one round keeps the divisions below
  // defined.
  if (iterations <= 0) iterations = 1;

  // `mkdtemp` writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/bench-cmdsets-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string keys = tmpl;
  // Stays 1 until the whole run has succeeded, so every exception caught below ends in a failure
  // status.
  int rc = 1;
  try {
    for (int bits : {1024, 2048}) {
      const std::string cmd = "openssl genrsa -out " + keys + "/rsa" + std::to_string(bits) +
                              ".pem " + std::to_string(bits) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl genrsa failed");
    }
    ::setenv("CARDSIM_KEYS", keys.c_str(), 1);
    // Lives inside the `try` block, so it is destroyed before the key directory is removed at the
    // end.
    cardsim::Env env("security");
    cardsim::Control control = env.control();

    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
      throw std::runtime_error("no PC/SC context");
    auto card = std::make_unique<CSCardHalcrypto34>(context, cardsim::Env::readerName());
    if (!card->Create()) throw std::runtime_error("no card");
    const unsigned short df[] = {0x3F00, 0x1400};
    // Both calls return 0 on success; the PIN is presented only once the DF is selected, and it
    // serves both modes below.
    if (card->PathSelectWORD2(df, 2, 1, 1) != 0 || card->Verify(0x01, kPin, 8) != 0)
      throw std::runtime_error("DF 1400 / PIN 1 refused");

    std::vector<unsigned char> di(51, 0x11);
    // The list holds a single instruction, 0x2A (PSO); MSE SET is not in it.
    const unsigned char list[] = {0x2A};
    std::printf("%-36s %12s %16s\n", "2048-bit signature (MSE + PSO)", "APDUs/op", "ms/op");
    for (bool sm : {false, true}) {
      // Switched before the log is cleared and the clock started, so whatever the switch itself
      // costs is left out of the figures.
      card->SetSMxCMode(sm ? 1 : 0, kEnc, kMac, list, 1);
      control.resetLog();
      const auto t0 = Clock::now();
      for (int i = 0; i < iterations; ++i) {
        unsigned char sig[256];
        // Set again in every round, because the call receives it by pointer. 2048 bits are 256
        // bytes.
        unsigned long sigLen = sizeof sig;
        // The security environment is loaded for each signature, so its command is part of the
        // cost per operation.
        if (card->LoadSecurityEnvironment(0, 0xB6, 0x03, 2, 0) != 0 ||
            card->ComputeSignature2048(di.data(), static_cast<unsigned char>(di.size()), sig,
                                       &sigLen) != 0)
          throw std::runtime_error("signature failed");
      }
      // The clock is read before the simulator is asked for its log, which keeps that query out of
      // the time. With 50 rounds, 100 logged commands print as 2.0 APDUs per operation.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double apdus = static_cast<double>(control.commandsSent().size()) / iterations;
      std::printf("%-36s %12.1f %16.3f\n", sm ? "  under secure messaging" : "  plain", apdus,
                  ms / iterations);
    }
    // The card object was created on this context, so it is destroyed before the context is
    // released.
    card.reset();
    SCardReleaseContext(context);
    rc = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cmdsets: %s\n", e.what());
  }
  // Reached after success and after a caught exception alike, so the generated keys do not stay on
  // disk.
  std::filesystem::remove_all(keys);
  return rc;
}
