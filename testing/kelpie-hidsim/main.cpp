// kelpie-hidsim: the kelpie daemon over simulated HID devices.
//
//   kelpie-hidsim --profile FILE|NAME [--control SOCKET] [--log-folder DIR]
//                 [DAEMON OPTIONS]
//
// --log-folder puts the enciphered logs in DIR instead of /sc-log.
// The profile (a JSON file, or a name in this folder's profiles/) lists the
// devices: {"kind": "token", "path", "vid", "pid", "product", "card"} and
// {"kind": "nfc", ..., "tag": {"type": "isodep"|"typeb", "card"}}; a card is
// a cardsim profile name or path. The control socket takes one line and
// answers one ("OK ..." or "ERR ..."; "log" answers "OK n" and n lines):
//   ping | devices | unplug PATH | plug PATH | remove PATH | insert PATH
//   fail-opens PATH N | error-status PATH XX | short-answer PATH REPORTS
//   fail-write PATH | fail-read PATH | slow-reports PATH MS | log | reset-log
//   clock-advance SECONDS (the daemon's clock runs that far ahead of the
//   system's from now on; pauses stay real)
//   wall-jump [-]SECONDS (only the daemon's wall clock jumps, as when the
//   time is set or corrected; its monotonic clock runs on)
// Each pause of the daemon of a second or more is written to stderr as
// "kelpie-hidsim: a pause of MS ms". When the daemon has stopped, each
// token's chip is told as "kelpie-hidsim: at exit PATH powered" or
// "... unpowered" (a powered chip keeps a verified PIN).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "HidSim.h"
#include "Log.h"
#include "Pn53xDevice.h"
#include "Startup.h"
#include "TokenDevice.h"
#include "profile.h"

namespace {

struct SimDevice {
  kelpie::HidDeviceInfo info;
  std::shared_ptr<hidsim::Device> device;
  std::shared_ptr<hidsim::TokenDevice> token;
  std::shared_ptr<hidsim::Pn53xDevice> nfc;
  std::shared_ptr<cardsim::Card> tag;
  bool typeB = false;
  bool plugged = true;
};

std::string resolve(const std::string& name, const std::string& folder, const std::string& base) {
  if (name.find('/') != std::string::npos) return name[0] == '/' ? name : base + "/" + name;
  return folder + "/" + name + ".json";
}

std::string baseDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<SimDevice> loadDevices(const std::string& profilePath) {
  std::ifstream in(profilePath);
  if (!in) throw std::runtime_error("cannot read profile " + profilePath);
  const nlohmann::json j = nlohmann::json::parse(in);
  const std::string base = baseDir(profilePath);
  std::vector<SimDevice> out;
  for (const auto& d : j.at("devices")) {
    SimDevice s;
    s.info.path = d.at("path").get<std::string>();
    s.info.vendorId =
        static_cast<std::uint16_t>(std::stoul(d.at("vid").get<std::string>(), nullptr, 16));
    s.info.productId =
        static_cast<std::uint16_t>(std::stoul(d.at("pid").get<std::string>(), nullptr, 16));
    s.info.product = d.value("product", "");
    const std::string kind = d.at("kind").get<std::string>();
    if (kind == "token") {
      s.token = std::make_shared<hidsim::TokenDevice>(
          cardsim::loadProfile(resolve(d.at("card").get<std::string>(), CARDSIM_PROFILES, base)));
      s.device = s.token;
    } else if (kind == "nfc") {
      s.nfc = std::make_shared<hidsim::Pn53xDevice>();
      s.device = s.nfc;
      if (d.contains("tag")) {
        const auto& t = d.at("tag");
        s.tag = std::make_shared<cardsim::Card>(
            cardsim::loadProfile(resolve(t.at("card").get<std::string>(), CARDSIM_PROFILES, base)));
        s.typeB = t.value("type", "isodep") == "typeb";
        if (s.typeB)
          s.nfc->insertTypeB(s.tag);
        else
          s.nfc->insertIsoDep(s.tag);
      }
    } else {
      throw std::runtime_error("unknown device kind '" + kind + "' in " + profilePath);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The system clock with an offset the control socket moves forward: the
// daemon's long time-outs are reached without waiting for them.
class AdvancedClock final : public kelpie::Clock {
 public:
  AdvancedClock() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    start_ = static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  std::uint64_t elapsedMs() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - start_ +
           offsetSeconds_ * 1000;
  }
  // Pauses of a second or more are also written to stderr, so that a test
  // sees the daemon took them without timing it.
  void sleepMs(std::uint32_t ms) override {
    if (ms >= 1000) std::fprintf(stderr, "kelpie-hidsim: a pause of %u ms\n", ms);
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  std::time_t wallTime() override {
    return std::time(nullptr) + static_cast<std::time_t>(offsetSeconds_) + wallJump_;
  }
  void advance(std::uint64_t seconds) { offsetSeconds_ += seconds; }
  void jumpWall(std::time_t seconds) { wallJump_ += seconds; }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t offsetSeconds_ = 0;
  std::time_t wallJump_ = 0;
};

class Simulation {
 public:
  Simulation(std::vector<SimDevice> devices, std::string controlPath)
      : devices_(std::move(devices)), controlPath_(std::move(controlPath)) {
    for (auto& d : devices_)
      bus_.add(d.info.path, d.info.vendorId, d.info.productId, d.info.product, d.device);
    kelpie::setHidBackend(&bus_);
    kelpie::setClock(&clock_);
  }
  ~Simulation() {
    kelpie::setClock(nullptr);
    kelpie::setHidBackend(nullptr);
    if (listen_ >= 0) {
      ::close(listen_);
      ::unlink(controlPath_.c_str());
    }
  }

  std::vector<int> open() {
    if (controlPath_.empty()) return {};
    sockaddr_un addr{};
    if (controlPath_.size() >= sizeof addr.sun_path) {
      std::fprintf(stderr, "kelpie-hidsim: control path too long: %s\n", controlPath_.c_str());
      return {};
    }
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
    ::unlink(controlPath_.c_str());
    const mode_t old = ::umask(077);
    const bool ok = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(listen_, 8) == 0;
    ::umask(old);
    if (!ok) {
      std::fprintf(stderr, "kelpie-hidsim: cannot listen on %s: %s\n", controlPath_.c_str(),
                   std::strerror(errno));
      ::close(listen_);
      listen_ = -1;
      return {};
    }
    return {listen_};
  }

  void serve(int fd) {
    if (fd != listen_) return;
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string line;
    char ch;
    pollfd p{c, POLLIN, 0};
    while (line.size() < 4096 && ::poll(&p, 1, 500) > 0 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n')
      line += ch;
    const std::string reply = command(line);
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

 private:
  SimDevice* find(const std::string& path) {
    for (auto& d : devices_)
      if (d.info.path == path) return &d;
    return nullptr;
  }

  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, path;
    in >> verb >> path;
    if (verb == "ping") return "OK pong\n";
    if (verb == "devices") {
      std::string out = "OK";
      for (auto& d : devices_) out += " " + d.info.path + (d.plugged ? ":plugged" : ":unplugged");
      return out + "\n";
    }
    if (verb == "log") return frameLog();
    if (verb == "reset-log") {
      bus_.clearLog();
      return "OK\n";
    }
    if (verb == "clock-advance") {
      const unsigned long seconds = std::strtoul(path.c_str(), nullptr, 10);
      if (seconds == 0 || seconds > 100000000) return "ERR seconds 1..100000000\n";
      clock_.advance(seconds);
      return "OK\n";
    }
    if (verb == "wall-jump") {
      const long long seconds = std::strtoll(path.c_str(), nullptr, 10);
      if (seconds == 0 || seconds > 100000000 || seconds < -100000000)
        return "ERR seconds -100000000..100000000, not 0\n";
      clock_.jumpWall(static_cast<std::time_t>(seconds));
      return "OK\n";
    }
    SimDevice* d = find(path);
    if (!d) return "ERR unknown device '" + path + "'\n";
    if (verb == "unplug") {
      bus_.unplug(path);
      d->plugged = false;
    } else if (verb == "plug") {
      if (!d->plugged)
        bus_.add(path, d->info.vendorId, d->info.productId, d->info.product, d->device);
      d->plugged = true;
    } else if (verb == "remove" || verb == "insert") {
      const bool in = verb == "insert";
      if (d->token)
        d->token->setCardPresent(in);
      else if (!in)
        d->nfc->removeTag();
      else if (d->tag)
        d->typeB ? d->nfc->insertTypeB(d->tag) : d->nfc->insertIsoDep(d->tag);
      else
        return "ERR no tag for " + path + "\n";
    } else if (!d->plugged) {
      return "ERR " + path + " is unplugged\n";
    } else if (verb == "fail-opens") {
      int n = 0;
      in >> n;
      bus_.withFaults(path, [&](hidsim::HidFaults& f) { f.failOpens = n; });
    } else if (verb == "error-status") {
      std::string hex;
      in >> hex;
      const auto status = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
      bus_.withFaults(path, [&](hidsim::HidFaults& f) { f.errorStatus = status; });
    } else if (verb == "short-answer") {
      std::size_t n = 0;
      in >> n;
      bus_.withFaults(path, [&](hidsim::HidFaults& f) { f.reportsDelivered = n; });
    } else if (verb == "fail-write") {
      bus_.withFaults(path, [&](hidsim::HidFaults& f) { f.failWrite = true; });
    } else if (verb == "fail-read") {
      bus_.withFaults(path, [&](hidsim::HidFaults& f) { f.readError = true; });
    } else if (verb == "slow-reports") {
      long ms = -1;
      in >> ms;
      if (ms < 0 || ms > 60000) return "ERR milliseconds 0..60000\n";
      bus_.withFaults(
          path, [&](hidsim::HidFaults& f) { f.reportIntervalMs = static_cast<std::uint32_t>(ms); });
    } else {
      return "ERR unknown command '" + verb + "'\n";
    }
    return "OK\n";
  }

  std::string frameLog() {
    static const char* kinds[] = {"open", "open-failed", "out", "in", "timeout", "close"};
    std::vector<std::string> lines;
    for (const auto& e : bus_.log())
      lines.push_back(std::string(kinds[e.kind]) + " " + e.path + " " +
                      kelpie::HexDump(e.data.data(), e.data.size()));
    std::string out = "OK " + std::to_string(lines.size()) + "\n";
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::vector<SimDevice> devices_;
  std::string controlPath_;

 public:
  void tellTokens() const {
    for (const auto& d : devices_)
      if (d.token)
        std::fprintf(stderr, "kelpie-hidsim: at exit %s %s\n", d.info.path.c_str(),
                     d.token->powered() ? "powered" : "unpowered");
  }

 private:
  hidsim::Bus bus_;
  AdvancedClock clock_;
  int listen_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string profile = "token-basic";
  std::string control;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--profile" || a == "--control") && i + 1 < argc) {
      (a == "--profile" ? profile : control) = argv[++i];
    } else if (a == "--log-folder" && i + 1 < argc) {
      kelpie::setLogFolder(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (profile.find('/') == std::string::npos)
    profile = std::string(KELPIE_HIDSIM_PROFILES) + "/" + profile + ".json";
  std::unique_ptr<Simulation> sim;
  try {
    sim = std::make_unique<Simulation>(loadDevices(profile), control);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelpie-hidsim: %s\n", e.what());
    return 1;
  }
  args.push_back(nullptr);
  kelpie::DaemonHooks hooks;
  hooks.open = [&] { return sim->open(); };
  hooks.onReadable = [&](int fd) { sim->serve(fd); };
  const int status = kelpie::RunDaemon(static_cast<int>(args.size() - 1), args.data(), hooks);
  sim->tellTokens();
  return status;
}
