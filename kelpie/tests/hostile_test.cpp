// The daemon under hostile devices (simulated behind the device seam) and
// hostile clients, each case with a good client beside it: a silent device
// holds up only its own reader, every answer is checked before it is
// passed on, exclusive means exclusive, and any number of devices leaves
// the daemon bounded. The daemon runs its loop on a thread of its own, on
// real time (the readers' threads cannot share a virtual clock); every wait
// is for a condition, with a generous bound only as a failure guard.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "DecipherLog.h"
#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "Log.h"
#include "Pn53xDevice.h"
#include "Reader.h"
#include "Service.h"
#include "TokenDevice.h"
#include "Wire.h"
#include "card.h"
#include "profile.h"

using namespace kelpie;
using namespace kelpie::wire;
using kelpietest::Bytes;
using kelpietest::H;

namespace {

constexpr int kGuardMs = 20000;  // only a failure guard: never reached when all is well
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

cardsim::Profile BasicProfile() {
  return cardsim::loadProfile(std::string(CARDSIM_PROFILE_DIR) + "/basic.json");
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the folder's own descriptor
}

// The daemon on its own loop thread, listening on a socket of this test.
class DaemonThread {
 public:
  explicit DaemonThread(const std::string& socketPath) : path_(socketPath) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0)
      ADD_FAILURE() << "no test socket";
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "no pipe";
    daemon_ = std::make_unique<Daemon>(120);
    daemon_->useWorkers(true);
    daemon_->start();
    thread_ = std::thread([this] { loop(); });
  }
  ~DaemonThread() {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    daemon_.reset();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void loop() {
    for (unsigned round = 1;; ++round) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0},
                                 {stop_[0], POLLIN, 0},
                                 {daemon_->completionFd(), POLLIN, 0}};
      daemon_->appendIncoming(&fds);
      ::poll(fds.data(), fds.size(), daemon_->pollTimeoutMs(100));
      if (fds[1].revents) return;
      daemon_->finishJobs();
      for (std::size_t i = 3; i < fds.size(); ++i)
        if (fds[i].revents) daemon_->onIncoming(fds[i].fd);
      if (fds[0].revents & POLLIN) daemon_->acceptConnections(listener_);
      daemon_->expireIncoming();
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

// A client of the socket protocol. Each request is a connection of its own;
// a context keeps its connection open.
class Client {
 public:
  explicit Client(const std::string& path) : path_(path) {}
  ~Client() {
    for (int fd : kept_) ::close(fd);
  }

  // Sends a request without waiting for its reply; the connection.
  int send(std::uint8_t id, const Bytes& payload) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    Bytes msg(1 + kRequestSize[id], 0);
    msg[0] = id;
    std::copy(payload.begin(), payload.end(), msg.begin() + 1);
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The whole reply of id on fd (empty when it does not come within the
  // guard); fd is closed unless keep.
  Bytes reply(int fd, std::uint8_t id, bool keep = false) {
    Bytes r(1 + kReplySize[id]);
    std::size_t got = 0;
    while (fd >= 0 && got < r.size()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kGuardMs) <= 0) break;
      const ssize_t n = ::recv(fd, r.data() + got, r.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (keep)
      kept_.push_back(fd);
    else if (fd >= 0)
      ::close(fd);
    if (got != r.size() || r[0] != id) return {};
    return Bytes(r.begin() + 1, r.end());
  }
  // Whether a reply has come on fd (without waiting).
  static bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  Bytes call(std::uint8_t id, const Bytes& payload) { return reply(send(id, payload), id); }

  std::uint32_t establish() {
    Bytes p(4, 0);
    const Bytes r = reply(send(MSG_SCARD_ESTABLISH_CONTEXT, p), MSG_SCARD_ESTABLISH_CONTEXT, true);
    EXPECT_EQ(r.size(), 8u);
    if (r.size() != 8) return 0;
    EXPECT_EQ(GetU32(r.data()), SCARD_S_SUCCESS);
    return GetU32(r.data() + 4);
  }
  static Bytes ConnectRequest(std::uint32_t ctx, const std::string& reader, std::uint32_t share) {
    Bytes p(kRequestSize[MSG_SCARD_CONNECT], 0);
    PutU32(p.data(), ctx);
    std::memcpy(p.data() + connect::kName, reader.data(), reader.size());
    PutU32(p.data() + connect::kShare, share);
    PutU32(p.data() + connect::kPreferred, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    return p;
  }
  // rv and the handle.
  std::pair<ScardResult, std::uint32_t> connect(std::uint32_t ctx, const std::string& reader,
                                                std::uint32_t share = SCARD_SHARE_SHARED) {
    const Bytes r = call(MSG_SCARD_CONNECT, ConnectRequest(ctx, reader, share));
    if (r.size() != 12) return {0xFFFFFFFF, 0};
    return {GetU32(r.data()), GetU32(r.data() + 4)};
  }
  static Bytes TransmitRequest(std::uint32_t card, const Bytes& apdu) {
    Bytes p(kRequestSize[MSG_SCARD_TRANSMIT], 0);
    PutU32(p.data(), card);
    std::copy(apdu.begin(), apdu.end(), p.begin() + transmit::kData);
    PutU32(p.data() + transmit::kLength, static_cast<std::uint32_t>(apdu.size()));
    return p;
  }
  // rv and the answer.
  static std::pair<ScardResult, Bytes> TransmitReply(const Bytes& r) {
    if (r.size() != kReplySize[MSG_SCARD_TRANSMIT]) return {0xFFFFFFFF, {}};
    const std::uint32_t n = std::min<std::uint32_t>(GetU32(r.data() + 4 + 1024), 1024);
    return {GetU32(r.data()), Bytes(r.begin() + 4, r.begin() + 4 + n)};
  }
  std::pair<ScardResult, Bytes> transmit(std::uint32_t card, const Bytes& apdu) {
    return TransmitReply(call(MSG_SCARD_TRANSMIT, TransmitRequest(card, apdu)));
  }
  ScardResult simple(std::uint8_t id, std::uint32_t handle, std::uint32_t arg = 0,
                     std::size_t at = 4) {
    Bytes p(kRequestSize[id], 0);
    PutU32(p.data(), handle);
    if (at + 4 <= p.size()) PutU32(p.data() + at, arg);
    const Bytes r = call(id, p);
    return r.size() >= 4 ? GetU32(r.data()) : 0xFFFFFFFF;
  }
  // rv, the list and cchReaders.
  std::pair<ScardResult, Bytes> listReaders(std::uint32_t ctx, std::uint32_t* cch = nullptr) {
    Bytes p(4, 0);
    PutU32(p.data(), ctx);
    const Bytes r = call(MSG_SCARD_LIST_READERS, p);
    if (r.size() != kReplySize[MSG_SCARD_LIST_READERS]) return {0xFFFFFFFF, {}};
    const std::uint32_t n = GetU32(r.data() + 4 + kNameField);
    if (cch) *cch = n;
    return {GetU32(r.data()), Bytes(r.begin() + 4, r.begin() + 4 + std::min<std::uint32_t>(n, 1024))};
  }

  // A good client's round on reader: a context, a connection, a SELECT
  // answered 90 00, and the connection dropped again.
  void goodRound(const std::string& reader) {
    SCOPED_TRACE("good client on " + reader);
    const std::uint32_t ctx = establish();
    const auto [rv, card] = connect(ctx, reader);
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    const auto [trv, answer] = transmit(card, kSelectMf);
    ASSERT_EQ(trv, SCARD_S_SUCCESS);
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[answer.size() - 2], 0x90);
    EXPECT_EQ(simple(MSG_SCARD_DISCONNECT, card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }

 private:
  std::string path_;
  std::vector<int> kept_;
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    (void)kelpietest::privateDir();
    setHidBackend(&bus);
    CSCardReader::setStartupDeferred(true);
  }
  ~Hostile() override {
    daemon.reset();
    CSCardReader::setStartupDeferred(false);
    setHidBackend(nullptr);
    resetServiceState();
  }
  std::shared_ptr<hidsim::TokenDevice> addToken(const std::string& path) {
    auto t = std::make_shared<hidsim::TokenDevice>(BasicProfile());
    bus.add(path, 0x3c5e, 0x2311, "Torvel", t);
    return t;
  }
  std::shared_ptr<hidsim::Pn53xDevice> addNfc(const std::string& path) {
    auto n = std::make_shared<hidsim::Pn53xDevice>();
    auto card = std::make_shared<cardsim::Card>(BasicProfile());
    card->powerOn();
    n->insertIsoDep(card);
    bus.add(path, 0x3c5e, 0x2411, "NFC Torvel", n);
    return n;
  }
  void startDaemon() {
    daemon = std::make_unique<DaemonThread>(kelpietest::privateDir() + "/hostile.sock");
    client = std::make_unique<Client>(daemon->path());
  }

  hidsim::Bus bus;  // no virtual clock: the readers' threads run on real time
  std::unique_ptr<DaemonThread> daemon;
  std::unique_ptr<Client> client;
};

constexpr const char* kTokenA = "Quorix Torvel 00";
constexpr const char* kTokenB = "Quorix Torvel 01";
constexpr const char* kNfc = "Quorix NFC Torvel 02";

// A device that does not answer (until the test lets it) holds up only the
// clients of its own reader: a good client on another reader is served
// meanwhile, whatever the silent device was asked.
TEST_F(Hostile, ASilentDeviceHoldsUpOnlyItsOwnReader) {
  auto a = addToken("sim:tok:a");
  addToken("sim:tok:b");
  addNfc("sim:nfc");
  startDaemon();
  struct Case {
    const char* what;
    const char* reader;
    const char* path;
    bool connectFirst;  // the held request is a TRANSMIT on a connection
  } cases[] = {
      // First: the reader's first connection starts it and powers the card.
      {"CONNECT to a token (slot status, power, PPS)", kTokenA, "sim:tok:a", false},
      {"APDU to a token", kTokenA, "sim:tok:a", true},
      {"NFC exchange", kNfc, "sim:nfc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t ctx = client->establish();
    std::uint32_t card = 0;
    if (c.connectFirst) {
      const auto [rv, h] = client->connect(ctx, c.reader);
      ASSERT_EQ(rv, SCARD_S_SUCCESS);
      card = h;
    }
    auto gate = std::make_shared<hidsim::Gate>();
    bus.setGate(c.path, gate);
    const int held = c.connectFirst
                         ? client->send(MSG_SCARD_TRANSMIT, Client::TransmitRequest(card, kSelectMf))
                         : client->send(MSG_SCARD_CONNECT,
                                        Client::ConnectRequest(ctx, c.reader, SCARD_SHARE_SHARED));
    ASSERT_GE(held, 0);
    // The device is at work on the held request.
    ASSERT_TRUE(gate->waitHeld(kGuardMs));
    // Another reader serves a whole round meanwhile, and the list comes.
    client->goodRound(kTokenB);
    EXPECT_EQ(client->listReaders(client->establish()).first, SCARD_S_SUCCESS);
    EXPECT_FALSE(Client::answered(held)) << "the held request waits for its device";
    // Let the device answer: the held request completes.
    gate->open();
    const std::uint8_t id = c.connectFirst ? MSG_SCARD_TRANSMIT : MSG_SCARD_CONNECT;
    const Bytes r = client->reply(held, id);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(GetU32(r.data()), SCARD_S_SUCCESS);
    bus.setGate(c.path, nullptr);
  }
  (void)a;
}

// A device silent through its time-out fails its request, is dropped and
// comes back as a new reader: its old handles are gone, a new connection
// works; the other reader never noticed.
TEST_F(Hostile, ADeviceSilentThroughItsTimeOutIsDroppedAndComesBackAsNew) {
  addToken("sim:tok:a");
  addToken("sim:tok:b");
  startDaemon();
  const std::uint32_t ctx = client->establish();
  const auto [rv, card] = client->connect(ctx, kTokenA);
  ASSERT_EQ(rv, SCARD_S_SUCCESS);
  auto gate = std::make_shared<hidsim::Gate>();
  bus.setGate("sim:tok:a", gate);
  const int held = client->send(MSG_SCARD_TRANSMIT, Client::TransmitRequest(card, kSelectMf));
  ASSERT_TRUE(gate->waitHeld(kGuardMs));
  client->goodRound(kTokenB);
  gate->expire();  // its time-out passes without an answer
  const auto [hrv, answer] = Client::TransmitReply(client->reply(held, MSG_SCARD_TRANSMIT));
  EXPECT_NE(hrv, SCARD_S_SUCCESS);
  EXPECT_TRUE(answer.empty());
  bus.setGate("sim:tok:a", nullptr);  // it answers again
  // Listed again as a new reader: the old handle is gone.
  EXPECT_EQ(client->listReaders(ctx).first, SCARD_S_SUCCESS);
  EXPECT_EQ(client->transmit(card, kSelectMf).first, SCARD_E_INVALID_HANDLE);
  client->goodRound(kTokenA);
  client->goodRound(kTokenB);
}

// Answers that are not what the framing says are errors, never passed on.
TEST_F(Hostile, EveryAnswerIsCheckedBeforeItIsPassedOn) {
  auto a = addToken("sim:tok:a");
  addToken("sim:tok:b");
  auto nfc = addNfc("sim:nfc");
  startDaemon();
  const std::uint32_t ctx = client->establish();
  {
    SCOPED_TRACE("an NFC reply with wrong LCS and DCS and its last data byte changed");
    const auto [rv, card] = client->connect(ctx, kNfc);
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    for (bool extended : {false, true}) {
      nfc->extendedFrames = extended;
      nfc->badChecksums = true;
      const auto [trv, answer] = client->transmit(card, kSelectMf);
      EXPECT_NE(trv, SCARD_S_SUCCESS) << (extended ? "extended" : "normal");
      EXPECT_TRUE(answer.empty());
      client->goodRound(kTokenB);
      // The next exchange is whole again.
      const auto [grv, good] = client->transmit(card, kSelectMf);
      EXPECT_EQ(grv, SCARD_S_SUCCESS);
      ASSERT_GE(good.size(), 2u);
      EXPECT_EQ(good[good.size() - 2], 0x90);
    }
  }
  {
    SCOPED_TRACE("an APDU answer without a status word");
    const auto [rv, card] = client->connect(ctx, kTokenA);
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    for (const Bytes& bad : {Bytes{}, Bytes{0x90}}) {
      a->apduAnswer = bad;
      const auto [trv, answer] = client->transmit(card, kSelectMf);
      EXPECT_NE(trv, SCARD_S_SUCCESS) << bad.size() << " bytes";
      EXPECT_TRUE(answer.empty());
      client->goodRound(kTokenB);
    }
    EXPECT_EQ(client->simple(MSG_SCARD_DISCONNECT, card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  }
  {
    SCOPED_TRACE("a PPS answer that is not the PPS sent");
    a->ppsAnswer = H("FF 00 FF");
    // A fresh power-on needs a PPS: a new reset card.
    EXPECT_NE(client->connect(ctx, kTokenA).first, SCARD_S_SUCCESS);
    client->goodRound(kTokenB);
    a->ppsAnswer.reset();
  }
}

// A power-on answer that is no ATR (empty, or TS other than 3B/3F) leaves a
// mute card that the next connection powers on again.
TEST_F(Hostile, ABadPowerOnAnswerDoesNotStick) {
  auto a = addToken("sim:tok:a");
  addToken("sim:tok:b");
  startDaemon();
  const std::uint32_t ctx = client->establish();
  for (const Bytes& bad : {Bytes{}, Bytes(13, 0xFF), H("3C 88 80 01 4F 52 56 4F 53 49 4D 31 6B")}) {
    SCOPED_TRACE(kelpietest::Hex(bad));
    // Powered off, so that the next connection powers the card on.
    const auto [rv0, c0] = client->connect(ctx, kTokenA);
    ASSERT_EQ(rv0, SCARD_S_SUCCESS);
    a->powerOnAnswer = bad;
    EXPECT_EQ(client->simple(MSG_SCARD_DISCONNECT, c0, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    const auto [rv1, c1] = client->connect(ctx, kTokenA);
    EXPECT_NE(rv1, SCARD_S_SUCCESS);
    client->goodRound(kTokenB);
    // The device answers right again: the next connection works.
    a->powerOnAnswer.reset();
    client->goodRound(kTokenA);
  }
}

// SCARD_SHARE_EXCLUSIVE refuses every other connection, of this client or
// another, until it goes; share modes and dispositions outside PC/SC's are
// refused with SCARD_E_INVALID_VALUE.
TEST_F(Hostile, ExclusiveMeansExclusive) {
  addToken("sim:tok:a");
  addToken("sim:tok:b");
  startDaemon();
  const std::uint32_t ctxA = client->establish();
  Client other(daemon->path());
  const std::uint32_t ctxB = other.establish();
  const auto [rv, held] = client->connect(ctxA, kTokenA, SCARD_SHARE_EXCLUSIVE);
  ASSERT_EQ(rv, SCARD_S_SUCCESS);
  for (std::uint32_t share : {SCARD_SHARE_SHARED, SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_DIRECT}) {
    SCOPED_TRACE(share);
    EXPECT_EQ(client->connect(ctxA, kTokenA, share).first, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(other.connect(ctxB, kTokenA, share).first, SCARD_E_SHARING_VIOLATION);
  }
  other.goodRound(kTokenB);
  EXPECT_EQ(client->transmit(held, kSelectMf).first, SCARD_S_SUCCESS);
  EXPECT_EQ(client->simple(MSG_SCARD_DISCONNECT, held, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // Released: shared connections again, and then no exclusive one beside them.
  const auto [srv, shared] = other.connect(ctxB, kTokenA, SCARD_SHARE_SHARED);
  ASSERT_EQ(srv, SCARD_S_SUCCESS);
  EXPECT_EQ(client->connect(ctxA, kTokenA, SCARD_SHARE_EXCLUSIVE).first,
            SCARD_E_SHARING_VIOLATION);
  // Nor does a shared handle become exclusive beside another.
  const auto [s2, shared2] = client->connect(ctxA, kTokenA, SCARD_SHARE_SHARED);
  ASSERT_EQ(s2, SCARD_S_SUCCESS);
  Bytes re(kRequestSize[MSG_SCARD_RECONNECT], 0);
  PutU32(re.data(), shared2);
  PutU32(re.data() + reconnect::kShare, SCARD_SHARE_EXCLUSIVE);
  PutU32(re.data() + reconnect::kPreferred, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  const Bytes rr = client->call(MSG_SCARD_RECONNECT, re);
  ASSERT_EQ(rr.size(), 8u);
  EXPECT_EQ(GetU32(rr.data()), SCARD_E_SHARING_VIOLATION);

  // Values outside PC/SC's.
  for (std::uint32_t share : {0u, 4u, 0xFFFFFFFFu})
    EXPECT_EQ(client->connect(ctxA, kTokenB, share).first, SCARD_E_INVALID_VALUE) << share;
  for (std::uint32_t d : {4u, 0x80000000u})
    EXPECT_EQ(client->simple(MSG_SCARD_DISCONNECT, shared, d), SCARD_E_INVALID_VALUE) << d;
  PutU32(re.data() + reconnect::kShare, 0);
  EXPECT_EQ(GetU32(client->call(MSG_SCARD_RECONNECT, re).data()), SCARD_E_INVALID_VALUE);
  PutU32(re.data() + reconnect::kShare, SCARD_SHARE_SHARED);
  PutU32(re.data() + reconnect::kInitialization, 0x80000000u);
  EXPECT_EQ(GetU32(client->call(MSG_SCARD_RECONNECT, re).data()), SCARD_E_INVALID_VALUE);
  // The handle refused a bad disposition is still there.
  EXPECT_EQ(other.transmit(shared, kSelectMf).first, SCARD_S_SUCCESS);
}

// Past the readers the daemon serves, devices are ignored (and logged
// once); the served readers are as many as one reader list can name, so
// LIST_READERS always answers with every name; names are unique;
// descriptors stay bounded and the daemon keeps accepting clients.
TEST_F(Hostile, AnyNumberOfDevices) {
  struct Case {
    int devices;
  } cases[] = {{61}, {70}, {600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    const int before = OpenDescriptors();
    for (int i = 0; i < c.devices; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "sim:tok:%04d", i);
      addToken(path);
    }
    layerLog().restart();
    const std::size_t logged = kelpietest::DecipherLog(layerLog().path()).size();
    startDaemon();
    const std::uint32_t ctx = client->establish();
    std::uint32_t cch = 0;
    const auto [rv, names] = client->listReaders(ctx, &cch);
    // 17 bytes a name and the final NUL: 60 names fill the field.
    const int served = std::min({c.devices, CSCardContext::kMaxReaders, int(kNameField - 1) / 17});
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    EXPECT_EQ(cch, static_cast<std::uint32_t>(served * 17 + 1));
    std::vector<std::string> listed;
    for (std::size_t at = 0; at < names.size() && names[at];) {
      const auto end = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), 0);
      listed.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(at), end);
      at = static_cast<std::size_t>(end - names.begin()) + 1;
    }
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(served));
    EXPECT_EQ(listed.front(), "Quorix Torvel 00");
    EXPECT_EQ(client->listReaders(ctx).first, SCARD_S_SUCCESS);
    // The devices left out are logged once, not at each list.
    const std::string log = kelpietest::DecipherLog(layerLog().path()).substr(logged);
    std::size_t told = 0;
    for (std::size_t at = log.find("more devices ignored"); at != std::string::npos;
         at = log.find("more devices ignored", at + 1))
      ++told;
    EXPECT_EQ(told, 1u) << log;
    // Every served reader is reached by its own unique name.
    for (int i : {0, served / 2, served - 1}) {
      char name[32];
      std::snprintf(name, sizeof name, "Quorix Torvel %02d", i);
      client->goodRound(name);
      const auto [brv, card] = client->connect(ctx, name);
      ASSERT_EQ(brv, SCARD_S_SUCCESS);
      EXPECT_EQ(client->simple(MSG_SCARD_BEGIN_TRANSACTION, card), SCARD_S_SUCCESS) << name;
      EXPECT_EQ(client->simple(MSG_SCARD_END_TRANSACTION, card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
    EXPECT_EQ(client->connect(ctx, "Quorix Torvel -1").first, SCARD_E_UNKNOWN_READER);
    char past[32];
    std::snprintf(past, sizeof past, "Quorix Torvel %02d", served);
    EXPECT_EQ(client->connect(ctx, past).first, SCARD_E_UNKNOWN_READER);
    // Descriptors do not grow with the devices: a few for the daemon and
    // its threads, none per idle reader.
    EXPECT_LT(OpenDescriptors() - before, 40);
    client.reset();
    daemon.reset();
    resetServiceState();
    for (int i = 0; i < c.devices; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "sim:tok:%04d", i);
      bus.unplug(path);
    }
  }
}

}  // namespace
