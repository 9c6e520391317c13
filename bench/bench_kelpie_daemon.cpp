// APDUs through the kelpie daemon over a simulated token (kelpie-hidsim)
// beside the same APDUs through pcscd + vpcd + the card simulator, in one
// run, with the same card (the "basic" profile) on both sides:
//
//   bench_kelpie_daemon [--rounds N] [--no-pcscd] [--debug]
//
// The daemon runs as it is shipped (detached, log threshold 3); --debug
// runs it with -d (foreground, debug lines on its console).
//
// A round is SELECT of EF 5002 by path and READ BINARY of 256 bytes. The
// daemon pauses 10 ms after every request by design; its time per APDU is
// printed as measured and less that pause, and the ratio of the latter to
// pcscd's time per APDU. Then the hand-over: the time from sending an
// END_TRANSACTION to the waiter's 09 answer (the END's own answer comes
// after the daemon's 50 ms pause, so it is awaited beside). The pcscd side takes the
// shared reader lock /tmp/orvo-vpcd.lock and brings the simulator up with
// `testing/card-env up basic`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "KelpieClient.h"
#include "cardsim_control.h"
#include "cardsim_pcsc.h"

namespace {

using Steady = std::chrono::steady_clock;
using kelpieclient::Client;

const kelpieclient::Bytes kSelect = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x50, 0x00, 0x50, 0x02};
const kelpieclient::Bytes kRead = {0x00, 0xB0, 0x00, 0x00, 0x00};
constexpr double kRequestPauseMs = 10.0;
constexpr const char* kReader = "Quorix Torvel 00";

double ms(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool okAnswer(const kelpieclient::Bytes& a, std::size_t data) {
  return a.size() == data + 2 && a[a.size() - 2] == 0x90 && a.back() == 0x00;
}

// kelpie-hidsim on a socket in a private folder, stopped at the end.
class Daemon {
 public:
  explicit Daemon(bool debug) {
    char tmpl[] = "/tmp/kelpie-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    folder_ = tmpl;
    socket_ = folder_ + "/sock";
    const pid_t child = fork();
    if (child == 0) {
      setenv("TMPDIR", folder_.c_str(), 1);
      const std::string log = folder_ + "/kelpie.log";
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string logs = folder_ + "/sc-log";
      mkdir(logs.c_str(), 0700);
      execl(KELPIE_HIDSIM, KELPIE_HIDSIM, "--profile", "token-basic", "--log-folder", logs.c_str(),
            debug ? "-d" : "-p", debug ? "-p" : socket_.c_str(),
            debug ? socket_.c_str() : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (debug) pid_ = child;
    for (int i = 0; i < 300; ++i) {
      try {
        Client c(socket_);
        close(c.openConnection());
        if (!debug) {
          waitpid(child, nullptr, 0);  // the detached daemon is its grandchild
          pid_ = lockHolder(socket_ + ".pid");
          if (pid_ <= 0) throw std::runtime_error("no holder of " + socket_ + ".pid");
        }
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("kelpie-hidsim did not come up; see " + folder_ + "/kelpie.log");
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (waitpid(pid_, nullptr, 0) != pid_)  // not our child: wait until it is gone
        for (int i = 0; i < 250 && kill(pid_, 0) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // The process holding the daemon's lock on its pid file.
  static pid_t lockHolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const bool ok = fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
    close(fd);
    return ok ? lk.l_pid : -1;
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string folder_, socket_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool pcscd = true;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-pcscd"))
      pcscd = false;
    else if (!std::strcmp(argv[i], "--debug"))
      debug = true;
    else {
      std::fprintf(stderr, "usage: bench_kelpie_daemon [--rounds N] [--no-pcscd] [--debug]\n");
      return 2;
    }
  }
  if (rounds < 1) rounds = 1;
  try {
    Daemon daemon(debug);
    Client c(daemon.socket());
    std::uint32_t ctx = 0, card = 0;
    if (c.establish(&ctx) || c.connect(ctx, kReader, 2, 3, &card))
      throw std::runtime_error("kelpie: no card");
    kelpieclient::Bytes a;
    auto kelpieRound = [&] {
      if (c.transmit(card, kSelect, &a) || a.size() < 2 || a[a.size() - 2] != 0x90 ||
          c.transmit(card, kRead, &a) || !okAnswer(a, 256))
        throw std::runtime_error("kelpie: unexpected answer " + kelpieclient::Hex(a));
    };
    kelpieRound();
    auto t0 = Steady::now();
    for (int i = 0; i < rounds; ++i) kelpieRound();
    const double kelpieApdu = ms(t0, Steady::now()) / (2.0 * rounds);
    const double kelpieNet = kelpieApdu - kRequestPauseMs;
    std::printf("%-40s %10.3f ms/APDU\n", "kelpie (as measured)", kelpieApdu);
    std::printf("%-40s %10.3f ms/APDU\n", "kelpie less the 10 ms pause", kelpieNet);

    // Hand-over: END from the holder to the waiter's 09.
    std::uint32_t ctx2 = 0, card2 = 0;
    if (c.establish(&ctx2) || c.connect(ctx2, kReader, 2, 3, &card2))
      throw std::runtime_error("kelpie: no card");
    double worst = 0, total = 0;
    const int handovers = 20;
    for (int i = 0; i < handovers; ++i) {
      if (c.beginTransaction(card, 2000)) throw std::runtime_error("begin");
      kelpieclient::PendingBegin w = c.beginTransactionAsync(card2);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // The END's own answer comes after its pause: it runs beside the
      // waiter, whose 09 is timed from the moment the END goes out.
      std::uint32_t endRv = 1;
      t0 = Steady::now();
      std::thread ender([&] { endRv = c.endTransaction(card, 0); });
      const kelpieclient::Bytes got = w.wait(5000);
      const double h = ms(t0, Steady::now());
      ender.join();
      if (endRv) throw std::runtime_error("end");
      if (got != kelpieclient::Bytes{9, 0, 0, 0, 0})
        throw std::runtime_error("no 09 for the waiter");
      worst = std::max(worst, h);
      total += h;
      if (c.endTransaction(card2, 0)) throw std::runtime_error("end 2");
    }
    std::printf("%-40s %10.3f ms (worst %.3f ms)\n", "hand-over END -> 09", total / handovers,
                worst);

    if (pcscd) {
      const int lock = open("/tmp/orvo-vpcd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lock < 0 || flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot take /tmp/orvo-vpcd.lock");
      double pcscApdu = 0;
      {
        cardsim::Env env("basic");
        cardsim::PcscCard pc;
        if (pc.connect() != SCARD_S_SUCCESS) throw std::runtime_error("pcscd: no card");
        cardsim::Bytes r;
        auto pcscRound = [&] {
          if (pc.transmitRaw(kSelect, r) != SCARD_S_SUCCESS ||
              pc.transmitRaw(kRead, r) != SCARD_S_SUCCESS || r.size() != 258)
            throw std::runtime_error("pcscd: unexpected answer");
        };
        pcscRound();
        t0 = Steady::now();
        for (int i = 0; i < rounds; ++i) pcscRound();
        pcscApdu = ms(t0, Steady::now()) / (2.0 * rounds);
      }
      close(lock);
      std::printf("%-40s %10.3f ms/APDU\n", "pcscd + vpcd + cardsim (SCardTransmit)", pcscApdu);
      std::printf("%-40s %10.2f (target <= 1.5)\n", "ratio kelpie less pause / pcscd",
                  kelpieNet / pcscApdu);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_kelpie_daemon: %s\n", e.what());
    return 1;
  }
  return 0;
}
