// Runs the real daemon (kelpie-hidsim, the daemon over simulated HID
// devices) on a socket in a private folder, and talks to its control
// socket. Every process is stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KelpieClient.h"

namespace kelpietest {

// The bound on a wait for something that is bound to come (an answer, a
// socket, an exit): only a net against a hang, far above what a loaded
// machine ever needs. The test's own time-out is the real net.
constexpr int kPatienceMs = 180000;

// The token reader of the simulated devices, the share mode and protocols
// of a connect, and the PC/SC result codes the tests expect (published
// values).
constexpr const char* kToken = "Quorix Torvel 00";
constexpr std::uint32_t kShared = 2, kT0 = 1, kT1 = 2, kAny = 3;
constexpr std::uint32_t SCARD_E_INVALID_HANDLE = 0x80100003, SCARD_E_INVALID_PARAMETER = 0x80100004,
                        SCARD_E_NO_MEMORY = 0x80100006, SCARD_E_UNKNOWN_READER = 0x80100009,
                        SCARD_E_SHARING_VIOLATION = 0x8010000B, SCARD_E_NOT_TRANSACTED = 0x80100016,
                        SCARD_E_NO_READERS_AVAILABLE = 0x8010002E, SCARD_W_RESET_CARD = 0x80100068;

// Milliseconds of the steady clock.
std::int64_t nowMs();

// A started program: its pid, and its output in a file.
struct Process {
  pid_t pid = -1;
  std::string output;  // file with stdout and stderr
  // Waits up to timeoutMs for the exit; the exit status, -1 when it still
  // runs, 128 + n for a signal.
  int wait(int timeoutMs);
  bool running();
  // TERM, then, should it still run after kPatienceMs, KILL; reaps; the
  // exit status (-1: not ours to reap).
  int stop();
  std::string log() const;
};

// Starts program with args and extra environment ("NAME=VALUE").
Process Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, const std::string& outputFile = "");

class Kelpie {
 public:
  // Starts kelpie-hidsim with profile in folder (made 0755 inside a fresh
  // temporary folder when empty) and waits until its socket answers. Its
  // TMPDIR is that folder unless env names one.
  explicit Kelpie(const std::string& profile = "token-basic",
                  std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {});
  ~Kelpie();
  Kelpie(const Kelpie&) = delete;
  Kelpie& operator=(const Kelpie&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return folder_; }
  Process& process() { return proc_; }
  kelpieclient::Client client() const { return kelpieclient::Client(socket_); }
  // One control line; the reply's lines.
  std::vector<std::string> control(const std::string& line);
  // Commands other than status queries (APDUs, power, PPS, control) the
  // simulated devices received since the last reset-log.
  std::size_t cardCommands();

 private:
  std::string folder_;
  std::string socket_;
  std::string control_;
  Process proc_;
};

// A fresh folder for daemons (0755, inside a 0711 temporary folder, so
// that another uid can reach a socket in it).
std::string SharedTempFolder();
bool WaitForSocket(const std::string& path, Process& p, int timeoutMs);
std::string HidsimProgram();

}  // namespace kelpietest
