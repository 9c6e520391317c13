// kelpie's daemon in process over one simulated token on virtual time, its
// clients on socket pairs, for soaks that count the heap per cycle: the
// token's card removed and inserted, the token unplugged and plugged, and
// short clients (establish, list, connect, transmit, disconnect, release;
// every 100th dropped inside its transaction, as a client that is killed).
// Further cycles: a status poll (kelpie answers GET_STATUS_CHANGE at once;
// a client's wait with its time-out or cancel is its own loop of polls), a
// client that goes away mid-poll, a transmit on the one long-lived handle,
// a client dying while its BEGIN waits for another's transaction, and a
// second reader plugged and unplugged with its name changing (another
// model at another bus path each time). The housekeeping between requests
// is the service loop's; the simulated bus with its frame log is part of
// the soak, as it is of kelpie-hidsim.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Daemon.h"
#include "HidSim.h"
#include "Log.h"
#include "Service.h"
#include "TokenDevice.h"
#include "Wire.h"
#include "profile.h"

namespace kelpiesoak {

using Bytes = std::vector<std::uint8_t>;

// Models of the default driver list, for readers of changing names.
struct Model {
  std::uint16_t vid, pid;
  const char* model;
};
inline constexpr Model kModels[] = {{0x3c5e, 0x2311, "Quorix Torvel"},
                                    {0x3c5e, 0x2211, "Quorix Pello"},
                                    {0x2021, 0x0102, "Rellis HKey"}};

// What the process holds besides its heap: descriptors, threads, mappings.
struct Holdings {
  long fds = 0, threads = 0, maps = 0;
};
inline Holdings holdings() {
  Holdings h;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) h.fds += e->d_name[0] != '.';
    ::closedir(d);
    --h.fds;  // the listing's own
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stol(line.substr(8));
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++h.maps;
  return h;
}

class Soak {
 public:
  static constexpr const char* kPath = "hidsim:token:0";
  static constexpr const char* kReader = "Quorix Torvel 00";
  static constexpr std::uint64_t kStatusPassMs = 1000;  // past the reader's status cache

  // cardProfile: a card-simulator profile file; debugLog: the daemon's
  // -d (debug lines, deferred while it serves); workers: device work on the
  // readers' threads, as the program runs it (each request waited for).
  Soak(const std::string& cardProfile, bool debugLog, bool workers = false)
      : bus_(&clock_), seams_(bus_, clock_), daemon_(120), workers_(workers) {
    kelpie::l_enable_debug_log(debugLog);
    kelpie::setDeferredLogWrites(true);
    token_ = std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(cardProfile));
    churn_ = std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(cardProfile));
    for (auto& d : spread_) d = std::make_shared<hidsim::TokenDevice>(cardsim::loadProfile(cardProfile));
    if (workers_) daemon_.useWorkers(true);
    plug();
    daemon_.start();
    ctxFd_ = establish(&ctx_);
  }
  ~Soak() {
    daemon_.clearAll();
    kelpie::setDeferredLogWrites(false);
    kelpie::resetServiceState();
    if (ctxFd_ >= 0) ::close(ctxFd_);
  }
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // The card out, seen, back in, seen, and used (each change after the
  // reader's status cache has run out).
  void cardCycle() {
    token_->setCardPresent(false);
    clock_.advance(kStatusPassMs);
    statusChange();
    token_->setCardPresent(true);
    clock_.advance(kStatusPassMs);
    statusChange();
    useCard(ctx_);
    settle();
  }
  // The token off the bus, listed, back on, listed, and used.
  void plugCycle() {
    bus_.unplug(kPath);
    listReaders(ctx_);
    plug();
    listReaders(ctx_);
    useCard(ctx_);
    settle();
  }
  // One status poll of the long-lived context.
  void pollCycle() { statusChange(); }
  // A client that asks for the status and goes before the answer, without
  // releasing its context.
  void pollAndGoCycle() {
    std::uint32_t ctx = 0;
    const int fd = establish(&ctx);
    Bytes p = statusRequest(ctx);
    request(kelpie::wire::MSG_SCARD_GET_STATUS_CHANGE, p, nullptr, true);
    ::close(fd);
    settle();
  }
  // One transmit on the long-lived context's one handle.
  void transmitCycle() {
    if (!card_) card_ = connect(ctx_);
    transmit(card_);
  }
  // The long-lived context holds the transaction; a client's BEGIN waits
  // for it and the client dies; the holder ends.
  void waiterDiesCycle() {
    if (!card_) card_ = connect(ctx_);
    expect(request(kelpie::wire::MSG_SCARD_BEGIN_TRANSACTION, u32(card_)), "begin");
    std::uint32_t ctx = 0;
    const int fd = establish(&ctx);
    const std::uint32_t card = connect(ctx);
    int waiting = -1;
    request(kelpie::wire::MSG_SCARD_BEGIN_TRANSACTION, u32(card), &waiting);
    ::close(waiting);
    ::close(fd);
    settle();
    Bytes p = u32(card_);
    p.resize(8, 0);  // LEAVE
    expect(request(kelpie::wire::MSG_SCARD_END_TRANSACTION, p), "end");
    settle();
  }
  // A second reader on the bus, listed, used and unplugged; each time
  // another model at another path, so its name changes (names come back
  // after a while, as a desktop's do).
  void readerChurnCycle(int i) {
    const auto& m = kModels[i % 3];
    const std::string path = "hidsim:churn:" + std::to_string(i % 16);
    bus_.add(path, m.vid, m.pid, m.model, churn_);
    listReaders(ctx_);
    useCard(ctx_, std::string(m.model) + " 01");
    bus_.unplug(path);
    listReaders(ctx_);
    settle();
  }
  // Readers pile up on the bus, one a cycle (each the next model, so the
  // names run through models and places), and leave all together every
  // kSpread cycles: a desktop's many readers over the weeks. After cycles
  // that are a multiple of kSpread only the token is there.
  static constexpr int kSpread = 20;
  void readerSpreadCycle(int i) {
    const auto& m = kModels[i % 3];
    bus_.add("hidsim:spread:" + std::to_string(i % kSpread), m.vid, m.pid, m.model,
             spread_[static_cast<std::size_t>(i % kSpread)]);
    listReaders(ctx_);
    char index[8];
    std::snprintf(index, sizeof index, " %02d", i % kSpread + 1);
    useCard(ctx_, m.model + std::string(index));
    if (i % kSpread == kSpread - 1) {
      for (int k = 0; k < kSpread; ++k) bus_.unplug("hidsim:spread:" + std::to_string(k));
      listReaders(ctx_);
    }
    settle();
  }
  // A client of its own; dropped inside a transaction when killed.
  void clientCycle(bool killed) {
    std::uint32_t ctx = 0;
    const int fd = establish(&ctx);
    listReaders(ctx);
    if (!killed) {
      useCard(ctx);
      expect(request(kelpie::wire::MSG_SCARD_RELEASE_CONTEXT, u32(ctx)), "release");
    } else {
      const std::uint32_t card = connect(ctx);
      expect(request(kelpie::wire::MSG_SCARD_BEGIN_TRANSACTION, u32(card)), "begin");
      transmit(card);
    }
    ::close(fd);
    settle();
  }

 private:
  static Bytes u32(std::uint32_t v) {
    Bytes b(4);
    kelpie::wire::PutU32(b.data(), v);
    return b;
  }
  static void expect(const Bytes& reply, const char* what) {
    if (reply.size() < 5 || kelpie::wire::GetU32(reply.data() + 1) != 0)
      throw std::runtime_error(std::string("soak: ") + what + " failed");
  }
  void plug() { bus_.add(kPath, 0x3c5e, 0x2311, "Torvel", token_); }

  // One request on a connection of its own; the reply. keep: the client's
  // end stays open (a context's connection) and is returned there.
  // goes: the client's end is closed before the daemon reads the request.
  Bytes request(std::uint8_t id, const Bytes& payload, int* keep = nullptr, bool goes = false) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("soak: socketpair");
    Bytes msg(1 + kelpie::wire::kRequestSize[id], 0);
    msg[0] = id;
    std::copy(payload.begin(), payload.end(), msg.begin() + 1);
    if (::send(sv[0], msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
      throw std::runtime_error("soak: send");
    if (goes) {
      ::close(sv[0]);
      daemon_.serveConnection(sv[1]);
      finish();
      tick();
      return {};
    }
    daemon_.serveConnection(sv[1]);
    finish();
    Bytes reply(1 + kelpie::wire::kReplySize[id]);
    std::size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = ::recv(sv[0], reply.data() + got, reply.size() - got, MSG_DONTWAIT);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    reply.resize(got);
    if (keep)
      *keep = sv[0];
    else
      ::close(sv[0]);
    tick();
    return reply;
  }
  // The loop's housekeeping after a request, 10 ms later.
  void tick() {
    clock_.advance(kelpie::Daemon::kRequestPauseMs);
    daemon_.handle_dead_clients();
    if (++round_ % 20 == 0 && daemon_.readersChanged(false)) {
      daemon_.close_all_scard_handles();
      daemon_.update_reader_status();
    }
    daemon_.handle_blocked_transactions();
    daemon_.powerDownIdleCards();
    finish();
    kelpie::l_flush_logs();
  }
  // The readers' work done and answered.
  void finish() {
    if (workers_ && !daemon_.waitJobs(kJobGuardMs)) throw std::runtime_error("soak: work stuck");
  }
  static constexpr std::uint32_t kJobGuardMs = 600000;  // virtual: it does not run meanwhile
  // Until the daemon has seen every connection that closed.
  void settle() {
    for (int i = 0; i < 4; ++i) tick();
  }
  int establish(std::uint32_t* ctx) {
    int fd = -1;
    const Bytes r = request(kelpie::wire::MSG_SCARD_ESTABLISH_CONTEXT, u32(0), &fd);
    expect(r, "establish");
    *ctx = kelpie::wire::GetU32(r.data() + 5);
    return fd;
  }
  void listReaders(std::uint32_t ctx) { request(kelpie::wire::MSG_SCARD_LIST_READERS, u32(ctx)); }
  static Bytes statusRequest(std::uint32_t ctx) {
    namespace gsc = kelpie::wire::gsc;
    Bytes p(kelpie::wire::kRequestSize[kelpie::wire::MSG_SCARD_GET_STATUS_CHANGE], 0);
    kelpie::wire::PutU32(p.data(), ctx);
    const std::string name = kReader;
    std::copy(name.begin(), name.end(), p.begin() + gsc::kRecords + gsc::kName);
    kelpie::wire::PutU32(p.data() + gsc::kCount, 1);
    return p;
  }
  void statusChange() { request(kelpie::wire::MSG_SCARD_GET_STATUS_CHANGE, statusRequest(ctx_)); }
  std::uint32_t connect(std::uint32_t ctx, const std::string& name = kReader) {
    Bytes p(kelpie::wire::kRequestSize[kelpie::wire::MSG_SCARD_CONNECT], 0);
    kelpie::wire::PutU32(p.data(), ctx);
    std::copy(name.begin(), name.end(), p.begin() + kelpie::wire::connect::kName);
    kelpie::wire::PutU32(p.data() + kelpie::wire::connect::kShare, 2);      // shared
    kelpie::wire::PutU32(p.data() + kelpie::wire::connect::kPreferred, 3);  // T=0 or T=1
    const Bytes r = request(kelpie::wire::MSG_SCARD_CONNECT, p);
    expect(r, "connect");
    return kelpie::wire::GetU32(r.data() + 5);
  }
  void transmit(std::uint32_t card) {
    const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    Bytes p(kelpie::wire::kRequestSize[kelpie::wire::MSG_SCARD_TRANSMIT], 0);
    kelpie::wire::PutU32(p.data(), card);
    std::copy(select.begin(), select.end(), p.begin() + kelpie::wire::transmit::kData);
    kelpie::wire::PutU32(p.data() + kelpie::wire::transmit::kLength,
                         static_cast<std::uint32_t>(select.size()));
    expect(request(kelpie::wire::MSG_SCARD_TRANSMIT, p), "transmit");
  }
  void useCard(std::uint32_t ctx, const std::string& reader = kReader) {
    const std::uint32_t card = connect(ctx, reader);
    transmit(card);
    Bytes p = u32(card);
    p.resize(8, 0);  // LEAVE
    expect(request(kelpie::wire::MSG_SCARD_DISCONNECT, p), "disconnect");
  }

  hidsim::VirtualClock clock_;
  hidsim::Bus bus_;
  hidsim::ScopedSeams seams_;
  kelpie::Daemon daemon_;
  bool workers_;
  std::shared_ptr<hidsim::TokenDevice> token_;
  std::shared_ptr<hidsim::TokenDevice> churn_;
  std::shared_ptr<hidsim::TokenDevice> spread_[kSpread];
  std::uint32_t ctx_ = 0;
  std::uint32_t card_ = 0;  // the long-lived context's handle, once made
  int ctxFd_ = -1;
  unsigned round_ = 0;
};

}  // namespace kelpiesoak
