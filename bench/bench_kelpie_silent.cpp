// A good client's TRANSMIT through the kelpie daemon beside a silent
// device, as a ratio to the same without it:
//
//   bench_kelpie_silent [--rounds N]
//
// Two simulated tokens behind the device seam; the daemon (with its reader
// threads, as shipped) runs its loop in this process on real time and
// serves a socket in a private folder. Each run connects to "Quorix Torvel
// 01" and times N SELECT MF round trips (a connection per request, as
// clients do). In the second run a request to "Quorix Torvel 00" is held by
// its device (it never answers while the run lasts; released at the end).
// Printed: the median and 95th percentile per TRANSMIT of both runs, and
// the ratio of the medians (1.0: the silent device costs the good client
// nothing). Traces are off.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "HidSim.h"
#include "Log.h"
#include "Reader.h"
#include "Service.h"
#include "TokenDevice.h"
#include "Wire.h"
#include "profile.h"

namespace {

using namespace kelpie;
using namespace kelpie::wire;
using Steady = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

// Owns the listening socket, the stop pipe, the daemon and the thread that drives it. Once the
// constructor has started the thread, only that thread touches daemon_, until the destructor has
// joined it, so no lock is needed.
class Loop {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; it waits in the backlog until the loop accepts it.
  explicit Loop(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated; it must fit
    // in sun_path.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      std::perror("bench socket");
      std::exit(1);
    }
    daemon_ = std::make_unique<Daemon>(120);
    daemon_->useWorkers(true);
    daemon_->start();
    // Started last, because run() uses the listener, the stop pipe and the daemon at once.
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes poll() and makes run() return. The join has to come before
  // daemon_.reset(), since run() uses the daemon up to its last pass.
  ~Loop() {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    daemon_.reset();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }

 private:
  void run() {
    for (;;) {
      // The set is rebuilt on each pass: slots 0 to 2 are fixed (listener, stop, completions), and
      // whatever the daemon appends starts at slot 3.
      std::vector<pollfd> fds = {{listener_, POLLIN, 0},
                                 {stop_[0], POLLIN, 0},
                                 {daemon_->completionFd(), POLLIN, 0}};
      daemon_->appendIncoming(&fds);
      ::poll(fds.data(), fds.size(), daemon_->pollTimeoutMs(100));
      if (fds[1].revents) return;
      daemon_->finishJobs();
      // This walks the set as it was polled. Connections accepted further down are not in it and
      // get their turn on the next pass.
      for (std::size_t i = 3; i < fds.size(); ++i)
        if (fds[i].revents) daemon_->onIncoming(fds[i].fd);
      if (fds[0].revents & POLLIN) daemon_->acceptConnections(listener_);
      daemon_->expireIncoming();
      // Repeats until nothing is ready, so one wake-up can serve several requests.
      while (daemon_->serveReady()) {
      }
      daemon_->handle_dead_clients();
      daemon_->handle_blocked_transactions();
    }
  }
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
};

// Opens a new connection, sends one request and returns the descriptor with the reply still
// unread; the caller must close it, usually through Reply. Returns -1 on failure. The payload may
// not be longer than kRequestSize[id]; a shorter one is padded with zeros.
int Send(const std::string& path, std::uint8_t id, const Bytes& payload) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  Bytes msg(1 + kRequestSize[id], 0);
  msg[0] = id;
  std::copy(payload.begin(), payload.end(), msg.begin() + 1);
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes Send's result as it is: for -1 it reads nothing and returns an empty reply, which Check
// then reports. A reply cut short also comes back empty.
Bytes Reply(int fd, std::uint8_t id, bool close = true) {
  Bytes r(1 + kReplySize[id]);
  std::size_t got = 0;
  while (fd >= 0 && got < r.size()) {
    // A stream socket may deliver the reply in pieces, so reading goes on until the full fixed
    // size is in.
    const ssize_t n = ::recv(fd, r.data() + got, r.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (close && fd >= 0) ::close(fd);
  if (got != r.size()) return {};
  // Drops the leading byte, so offsets in the result count from the return code.
  return Bytes(r.begin() + 1, r.end());
}

// The first four bytes are the return code and the next four, if present, the value handed back (a
// context or card handle). A failure ends the whole run.
std::uint32_t Check(const Bytes& r, const char* what) {
  if (r.size() < 4 || GetU32(r.data()) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return r.size() >= 8 ? GetU32(r.data() + 4) : 0;
}

struct Session {
  int contextFd = -1;
  std::uint32_t context = 0;
};

Session Establish(const std::string& path) {
  Session s;
  s.contextFd = Send(path, MSG_SCARD_ESTABLISH_CONTEXT, Bytes(4, 0));
  // Passing false keeps this connection open; main closes it after the last request.
  s.context = Check(Reply(s.contextFd, MSG_SCARD_ESTABLISH_CONTEXT, false), "ESTABLISH");
  return s;
}

std::uint32_t Connect(const std::string& path, std::uint32_t ctx, const char* reader) {
  Bytes p(kRequestSize[MSG_SCARD_CONNECT], 0);
  PutU32(p.data(), ctx);
  // The name is copied without its terminator, which the zeroed payload supplies.
  std::memcpy(p.data() + connect::kName, reader, std::strlen(reader));
  PutU32(p.data() + connect::kShare, 2);
  PutU32(p.data() + connect::kPreferred, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  return Check(Reply(Send(path, MSG_SCARD_CONNECT, p), MSG_SCARD_CONNECT), "CONNECT");
}

Bytes TransmitRequest(std::uint32_t card) {
  Bytes p(kRequestSize[MSG_SCARD_TRANSMIT], 0);
  PutU32(p.data(), card);
  std::copy(kSelectMf.begin(), kSelectMf.end(), p.begin() + transmit::kData);
  // The request body has the same size for any APDU, so this field tells how much of it counts: 7
  // bytes here.
  PutU32(p.data() + transmit::kLength, static_cast<std::uint32_t>(kSelectMf.size()));
  return p;
}

// Times per TRANSMIT in milliseconds, sorted.
std::vector<double> Run(const std::string& path, std::uint32_t card, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    // The time covers the whole exchange: building the request, connecting, sending, waiting for
    // the reply and closing.
    const Steady::time_point a = Steady::now();
    Check(Reply(Send(path, MSG_SCARD_TRANSMIT, TransmitRequest(card)), MSG_SCARD_TRANSMIT),
          "TRANSMIT");
    t.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t;
}

double At(const std::vector<double>& t, double q) {
  // With 200 sorted times, 0.5 picks index 100 and 0.95 index 190; the clamp keeps q = 1 inside.
  // The vector must not be empty, which the minimum of one round ensures.
  return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  char folder[] = "/tmp/bench-kelpie-silent-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  ::setenv("TMPDIR", folder, 1);
  const std::string path = std::string(folder) + "/socket";
  setLogFolder(std::string(folder) + "/log");
  currentLogLevel = 0;

  // Declared outside the block below, so the bus outlives the daemon that uses it.
  hidsim::Bus bus;
  for (const char* device : {"bench:silent", "bench:good"})
    bus.add(device, 0x3c5e, 0x2311, "Torvel",
            std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(BENCH_PROFILE)));
  setHidBackend(&bus);
  CSCardReader::setStartupDeferred(true);
  {
    Loop loop(path);
    currentLogLevel = 0;  // start-up read the configuration's level
    Session s = Establish(path);
    const std::uint32_t good = Connect(path, s.context, "Quorix Torvel 01");
    const std::uint32_t silent = Connect(path, s.context, "Quorix Torvel 00");
    (void)Run(path, good, 10);  // warm
    const std::vector<double> alone = Run(path, good, rounds);

    auto gate = std::make_shared<hidsim::Gate>();
    // Set only after both connects and the first run, so that neither of them is held.
    bus.setGate("bench:silent", gate);
    // Only sent: waiting for the reply here would block until the gate opens.
    const int held = Send(path, MSG_SCARD_TRANSMIT, TransmitRequest(silent));
    // The second run may start only once the request is held at the device; otherwise it could
    // measure an idle daemon.
    if (!gate->waitHeld(20000)) {
      std::fprintf(stderr, "the silent device was never asked\n");
      return 1;
    }
    const std::vector<double> beside = Run(path, good, rounds);
    pollfd p{held, POLLIN, 0};
    // A poll with no wait returns 0 while no reply has arrived, which shows the device was held
    // for the whole run.
    const bool heldThrough = ::poll(&p, 1, 0) == 0;
    // Must precede the read of the held reply, which would otherwise never arrive.
    gate->open();
    Check(Reply(held, MSG_SCARD_TRANSMIT), "held TRANSMIT");
    bus.setGate("bench:silent", nullptr);
    ::close(s.contextFd);

    std::printf("good client's TRANSMIT, %d rounds (ms):\n", rounds);
    std::printf("  alone:                 median %.3f  p95 %.3f\n", At(alone, 0.5), At(alone, 0.95));
    std::printf("  beside a silent device: median %.3f  p95 %.3f%s\n", At(beside, 0.5),
                At(beside, 0.95), heldThrough ? "" : "  (the silent one answered meanwhile!)");
    // Medians of 2.0 ms alone and 2.2 ms beside would print 1.10.
    std::printf("  ratio of medians: %.2f\n", At(beside, 0.5) / At(alone, 0.5));
  }
  // The Loop is gone by now, its thread joined, so the process-wide settings can be put back and
  // the folder removed.
  CSCardReader::setStartupDeferred(false);
  setHidBackend(nullptr);
  resetServiceState();
  std::filesystem::remove_all(folder);
  return 0;
}
