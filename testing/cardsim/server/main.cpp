// cardsim: a simulated CardOS card that joins vsmartcard-vpcd over TCP and
// is steered through a Unix-domain control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profile.h"
#include "simulator.h"

#ifndef CARDSIM_DEFAULT_PROFILE
// Has to be a string literal, because kUsage joins it to the literals around it at compile time.
#define CARDSIM_DEFAULT_PROFILE ""
#endif

namespace {

using namespace cardsim;
using Clock = std::chrono::steady_clock;

// The handler does nothing but set this flag. The main loop tests it once per turn, and since a
// turn waits in poll for at most 100 ms, a stop request is noticed soon even if the signal lands
// just before the wait.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

const char kUsage[] =
    "Usage: cardsim [OPTIONS]\n"
    "       cardsim --wait-card [--reader NAME] [--timeout SECONDS] [--absent]\n"
    "\n"
    "Simulates a CardOS M4 card behind vsmartcard-vpcd (pcscd reader \"Virtual PCD 00 00\").\n"
    "\n"
    "Options:\n"
    "  --profile FILE     card profile (JSON); default: " CARDSIM_DEFAULT_PROFILE
    "\n"
    "  --port N           vpcd port on 127.0.0.1 (default 35963)\n"
    "  --control PATH     Unix-domain control socket (one command line, one reply line)\n"
    "  --apdu-log FILE    append '> COMMAND' and '< REPLY' hex lines for every APDU\n"
    "  --var NAME=VALUE   value of ${NAME} in the profile (paths, PIN values); before the "
    "environment\n"
    "\n"
    "  On a CNS card profile (\"cns_card\", e.g. profiles/cns.json, the default):\n"
    "  --ds-key FILE --ds-cert FILE\n"
    "                     DS signature key and certificate (PEM); they replace the profile's DS "
    "keys.\n"
    "                     Slot 0 for a 1024-bit key, 3 for a 2048-bit key (the next free one when\n"
    "                     given again); --ds-slot N before them picks the slot (0-2: 1024, 3-5: "
    "2048)\n"
    "  --ds-cert-file FILE  after --ds-cert: the certificate file holds FILE's bytes (and is as\n"
    "                     large), whatever they are, in place of the certificate's DER\n"
    "  --cns-key FILE --cns-cert FILE\n"
    "                     CNS authentication key (1024-bit) and certificate (PEM)\n"
    "  --pin PIN --puk PUK  CNS PIN and PUK (1 to 8 characters); the DS PIN and PUK follow\n"
    "  --atr HEX          the card's ATR (2 to 33 bytes) in place of the simulator's own\n"
    "  On an object file-system card profile (\"fs2fff_card\", e.g. profiles/fs2fff.json):\n"
    "  --pin PIN          user PIN;  --so-pin PIN  SO PIN (PUK), 1 to 8 characters\n"
    "  --label TEXT       token label;  --pin-limits HEX  descriptor byte 54 (max, min)\n"
    "  --limits HEX       descriptor bytes 55..57;  --no-serial  no EF 2F02\n"
    "  --objects N        N objects: the test objects, then public data objects\n"
    "  On an FS_1111 card profile (\"fs1111_card\", profiles/fs1111.json):\n"
    "  --key FILE --cert FILE  the 1024-bit key pair (PEM);  --pin PIN  4 to 8 characters\n"
    "  --removed          start with the card out of the reader\n"
    "  --verbose          trace vpcd frames and control commands on stderr\n"
    "  --help             this text\n"
    "\n"
    "Control commands: remove, insert, reset-log, log, status, ping, clear-faults,\n"
    "  fail-nth N SW, short-answer N, overlong-answer N, empty-ok, 6f00-storm N,\n"
    "  power-cut-after-write, reload (back to the profile's initial files),\n"
    "  pins (PIN tries and states), keys (key objects and the security environment),\n"
    "  fs2fff-check (the object store's consistency), file PATH (any file's bytes)\n"
    "\n"
    "--wait-card waits through PC/SC until the reader (default \"Virtual PCD 00 00\")\n"
    "shows a card (with --absent: shows none); exit 0 when it does, 1 on time-out\n"
    "(default 20 seconds).\n";

// Filled by parseOptions and then read by one of the two modes: waitCard uses only reader, timeout
// and waitAbsent, runSimulator uses the others.
struct Options {
  std::string profile = CARDSIM_DEFAULT_PROFILE;
  int port = 35963;
  // When empty, no control socket is opened.
  std::string control;
  std::string apduLog;
  ProfileVars vars;
  CnsCardOptions cns;
  Fs2fffCardOptions fs2fff;
  bool removed = false;
  bool verbose = false;
  bool waitCard = false;
  bool waitAbsent = false;
  std::string reader = "Virtual PCD 00 00";
  // In seconds; fractions are accepted.
  double timeout = 20;
};

// Walks the arguments from left to right and returns false after printing the reason, which main
// turns into exit code 2. For most options the last use wins, but the DS options build up a list,
// so their order matters.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it again as an option. In --port --verbose the word --verbose is therefore taken as the
    // port and refused.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "cardsim: " << a << " needs a value\n";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v, error;
    bool usedValue = false;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--profile") {
      if (!value(o.profile)) return false;
    } else if (a == "--port") {
      if (!value(v)) return false;
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      // *end is the first character strtol did not use, so 80x is refused. An empty value converts
      // to 0 and fails the range test.
      if (!end || *end || p <= 0 || p > 65535) {
        std::cerr << "cardsim: bad port " << v << "\n";
        return false;
      }
      o.port = static_cast<int>(p);
    } else if (a == "--control") {
      if (!value(o.control)) return false;
    } else if (a == "--apdu-log") {
      if (!value(o.apduLog)) return false;
    } else if (a == "--var") {
      if (!value(v)) return false;
      // Only the first equals sign splits, so A=b=c sets A to b=c. An empty value is accepted, an
      // empty name is not.
      const size_t eq = v.find('=');
      if (eq == 0 || eq == std::string::npos) {
        std::cerr << "cardsim: --var needs NAME=VALUE\n";
        return false;
      }
      o.vars[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--ds-slot" || a == "--ds-key" || a == "--ds-cert") {
      if (!value(v)) return false;
      // One DS entry per key: a field given again starts the next entry.
      auto& ds = o.cns.ds;
      // Options fill the last entry until one of them would overwrite something. For example
      // --ds-key a --ds-cert b --ds-key c makes two entries, a with b and then c. A slot also
      // opens a new entry once the last one has a key, because it must come before the key it
      // belongs to.
      const bool again = ds.empty() ||
                         (a == "--ds-slot" && (ds.back().slot >= 0 || !ds.back().key.empty())) ||
                         (a == "--ds-key" && !ds.back().key.empty()) ||
                         (a == "--ds-cert" && !ds.back().cert.empty());
      if (again) ds.emplace_back();
      if (a == "--ds-key") {
        ds.back().key = v;
      } else if (a == "--ds-cert") {
        ds.back().cert = v;
      } else {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // The empty value needs its own test here, since it would convert to 0, which is a valid
        // slot.
        if (v.empty() || !end || *end || n < 0 || n > 5) {
          std::cerr << "cardsim: --ds-slot takes 0 to 5\n";
          return false;
        }
        ds.back().slot = static_cast<int>(n);
      }
    } else if (a == "--ds-cert-file") {
      if (!value(v)) return false;
      // The file attaches to the last entry, which must already have a certificate and may take
      // such a file only once.
      if (o.cns.ds.empty() || o.cns.ds.back().cert.empty() || !o.cns.ds.back().certFile.empty()) {
        std::cerr << "cardsim: --ds-cert-file follows the --ds-cert of its slot\n";
        return false;
      }
      o.cns.ds.back().certFile = v;
    } else if (a == "--cns-key") {
      if (!value(o.cns.cnsKey)) return false;
    } else if (a == "--cns-cert") {
      if (!value(o.cns.cnsCert)) return false;
    } else if (a == "--pin") {
      if (!value(v)) return false;
      o.cns.pin = v;
    } else if (a == "--puk") {
      if (!value(v)) return false;
      o.cns.puk = v;
    } else if (a == "--atr") {
      if (!value(v)) return false;
      o.cns.atr = v;
    } else if (int taken = parseFs2fffOption(a, i + 1 < argc ? argv[i + 1] : nullptr, usedValue,
                                             o.fs2fff, error);
               taken != 0) {
      // A negative result is an error with its text in error, 0 means the option is not one of
      // this group, and a positive one means it was taken.
      if (taken < 0) {
        std::cerr << "cardsim: " << error << "\n";
        return false;
      }
      // The helper was only shown the next argument and cannot move i, so a value it used is
      // skipped here.
      if (usedValue) ++i;
    } else if (a == "--key" || a == "--cert") {
      // The FS_1111 card's key and certificate.
      if (!value(v)) return false;
      (a == "--key" ? fs1111Options().key : fs1111Options().cert) = v;
    } else if (a == "--removed") {
      o.removed = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--wait-card") {
      o.waitCard = true;
    } else if (a == "--absent") {
      o.waitAbsent = true;
    } else if (a == "--reader") {
      if (!value(o.reader)) return false;
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      char* end = nullptr;
      o.timeout = std::strtod(v.c_str(), &end);
      if (!end || *end || o.timeout <= 0 || o.timeout > 3600) {
        std::cerr << "cardsim: bad timeout " << v << "\n";
        return false;
      }
    } else {
      std::cerr << "cardsim: unknown option " << a << " (see --help)\n";
      return false;
    }
  }
  return true;
}

// ---- --wait-card ------------------------------------------------------------

int waitCard(const Options& o) {
  // Runs on the steady clock, so setting the system time does not change the wait; 0.5 seconds
  // become 500 ms. The outer loop obtains a PC/SC context and the inner one polls the reader
  // through it, so pcscd may start late or restart during the wait.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));
  // Holds the latest reason for not being done; it is printed only on time-out.
  std::string last = "pcscd not reachable";
  while (Clock::now() < deadline) {
    SCARDCONTEXT ctx = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv == SCARD_S_SUCCESS) {
      while (Clock::now() < deadline) {
        SCARD_READERSTATE st{};
        st.szReader = o.reader.c_str();
        // With SCARD_STATE_UNAWARE the call reports the present state at once instead of waiting
        // for a change, so each round gets a full snapshot.
        st.dwCurrentState = SCARD_STATE_UNAWARE;
        rv = SCardGetStatusChange(ctx, 0, &st, 1);
        if (rv == SCARD_S_SUCCESS) {
          // A mute card, one that does not answer the reset, counts as no card. With --absent it
          // therefore ends the wait.
          const bool present =
              (st.dwEventState & SCARD_STATE_PRESENT) && !(st.dwEventState & SCARD_STATE_MUTE);
          // Done when a card is there and one is wanted, or when none is there and none is wanted.
          // Past this test the two flags are equal, which is why present alone picks the message
          // below.
          if (present != o.waitAbsent) {
            SCardReleaseContext(ctx);
            return 0;
          }
          last = present ? "card still present" : "no card in the reader";
        } else if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_INVALID_HANDLE) {
          last = std::string("pcscd: ") + pcsc_stringify_error(rv);
          // The context is of no use after these errors. Leaving the inner loop releases it, and
          // the outer loop asks for a new one after a short pause.
          break;  // re-establish the context
        } else {
          // Other errors, such as a reader name not known yet, keep the context and are simply
          // tried again.
          last = "reader \"" + o.reader + "\": " + pcsc_stringify_error(rv);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      SCardReleaseContext(ctx);
    } else {
      last = std::string("pcscd: ") + pcsc_stringify_error(rv);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "cardsim: timed out after " << o.timeout << " s waiting for the reader \""
            << o.reader << "\" to " << (o.waitAbsent ? "show no card" : "show a card") << " ("
            << last << ")\n";
  return 1;
}

// ---- sockets ----------------------------------------------------------------

bool writeAll(int fd, const uint8_t* p, size_t n) {
  // send may take only part of the data, so the loop goes on with the rest until nothing is left.
  // On false, part of the data may already be on its way.
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Matters for the control clients, whose sockets do not block: a full send buffer is
        // waited on for up to 5 seconds. The main loop stands still meanwhile, because it does the
        // sending itself.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The simulator is the client here and vpcd the listener, always on the loopback address. Returns
// a descriptor that the caller must close, or -1, which the main loop answers by trying again
// later.
int connectVpcd(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small replies at once instead of letting Nagle's algorithm hold them back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns a listening descriptor that the caller must close, or -1. The socket file is left to the
// caller as well, which unlinks it at the end.
int listenControl(const std::string& path) {
  sockaddr_un addr{};
  // The terminating zero must fit too, hence >=; the memcpy below copies size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    std::cerr << "cardsim: control socket path too long: " << path << "\n";
    return -1;
  }
  struct stat st {};
  // bind fails if the path exists, so a socket left over from an earlier run is removed first. Any
  // other kind of file is kept and reported, and lstat makes a symbolic link count as such a file
  // even if it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::cerr << "cardsim: " << path << " exists and is not a socket\n";
      return -1;
    }
    ::unlink(path.c_str());
  }
  // Non-blocking, so that accept4 cannot stall the main loop when a client has gone away between
  // poll and accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The mask gives the socket file no rights for group and others from the moment bind creates it.
  // It applies to the whole process, so the old one is put back right away.
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    std::cerr << "cardsim: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
    ::close(fd);
    return -1;
  }
  return fd;
}

// One control connection with the bytes received since its last complete line. An fd of -1 marks
// it as closed and due for removal.
struct ControlClient {
  int fd;
  std::string in;
};

// Limits what may pile up without a newline, not the total a client may send.
constexpr size_t kMaxControlLine = 4096;

// ---- main loop --------------------------------------------------------------

int runSimulator(const Options& o) {
  // Set up in order: card, control socket, signals, then the loop. Failures in the first two
  // return 2 before the loop starts.
  std::unique_ptr<Simulator> sim;
  try {
    if (o.profile.empty()) throw ProfileError("no profile given and no default profile known");
    sim = std::make_unique<Simulator>(loadProfile(o.profile, o.vars, o.cns, o.fs2fff), o.apduLog);
  } catch (const std::exception& e) {
    std::cerr << "cardsim: " << e.what() << "\n";
    return 2;
  }
  // The options are captured by value, so every reload calls loadProfile with the settings given
  // at the start.
  sim->setReloader([path = o.profile, vars = o.vars, cns = o.cns, fs = o.fs2fff] {
    return loadProfile(path, vars, cns, fs);
  });
  // Uses the same path as the control command, so the loop makes no connection until an insert
  // arrives.
  if (o.removed) sim->onControl("remove");

  int controlFd = -1;
  if (!o.control.empty()) {
    controlFd = listenControl(o.control);
    if (controlFd < 0) return 2;
  }

  struct sigaction sa {};
  // sa_flags stays 0. A signal makes poll return with EINTR, and the loop condition then sees
  // g_stop.
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Covers writes that do not go through writeAll, such as messages to a stderr whose reader has
  // gone.
  signal(SIGPIPE, SIG_IGN);

  int vpcdFd = -1;
  Bytes vpcdIn;
  std::vector<ControlClient> clients;
  // The first attempt is due at once; later ones are spaced 200 ms apart.
  auto nextConnect = Clock::now();
  bool warnedWaiting = false;

  // Clears what belongs to one connection. Bytes of a half-received frame must go, because the
  // next connection starts at a frame boundary and would be read out of step. May also be called
  // when no connection is open.
  auto dropVpcd = [&](const char* why) {
    if (vpcdFd >= 0) {
      if (o.verbose) std::cerr << "cardsim: vpcd connection closed (" << why << ")\n";
      ::close(vpcdFd);
    }
    vpcdFd = -1;
    vpcdIn.clear();
    sim->setConnected(false);
    nextConnect = Clock::now() + std::chrono::milliseconds(200);
  };

  std::cerr << "cardsim: profile " << o.profile << ", vpcd 127.0.0.1:" << o.port
            << (o.control.empty() ? "" : ", control " + o.control) << "\n";

  while (!g_stop) {
    // A remove command only changes the simulator's state; the connection itself is closed here on
    // the next turn, which is how vpcd learns that the card is gone.
    if (!sim->inserted() && vpcdFd >= 0) dropVpcd("card removed");
    if (sim->inserted() && vpcdFd < 0 && Clock::now() >= nextConnect) {
      vpcdFd = connectVpcd(o.port);
      if (vpcdFd >= 0) {
        sim->setConnected(true);
        warnedWaiting = false;
        if (o.verbose) std::cerr << "cardsim: connected to vpcd\n";
      } else {
        // Printed once per outage and not at every attempt; a successful connection arms it again.
        if (!warnedWaiting)
          std::cerr << "cardsim: waiting for vpcd on 127.0.0.1:" << o.port << "\n";
        warnedWaiting = true;
        nextConnect = Clock::now() + std::chrono::milliseconds(200);
      }
    }

    // Rebuilt every turn in a fixed order: vpcd if connected, the listening socket if there is
    // one, then the clients. The code below depends on that order, with vpcd at index 0 and the
    // other two at the saved indices.
    std::vector<pollfd> fds;
    if (vpcdFd >= 0) fds.push_back({vpcdFd, POLLIN, 0});
    const size_t controlIndex = fds.size();
    if (controlFd >= 0) fds.push_back({controlFd, POLLIN, 0});
    const size_t clientIndex = fds.size();
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // The time-out lets the loop come round to reconnect even when no descriptor has anything to
    // report. With an empty list, poll is just a pause.
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cerr << "cardsim: poll: " << std::strerror(errno) << "\n";
      break;
    }

    // Reader side.
    if (vpcdFd >= 0 && fds[0].revents) {
      // Any event leads to the read, including a hang-up, which recv then reports as 0 or as an
      // error.
      uint8_t buf[8192];
      ssize_t r = ::recv(vpcdFd, buf, sizeof buf, 0);
      // vpcd writes a frame's length and payload separately; acknowledging
      // at once keeps Nagle on its side from holding the payload back for
      // our delayed ACK (about 40 ms per command otherwise).
      int one = 1;
      ::setsockopt(vpcdFd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        dropVpcd(r == 0 ? "closed by vpcd" : std::strerror(errno));
      } else {
        vpcdIn.insert(vpcdIn.end(), buf, buf + r);
        // A frame is a two-byte length, high byte first, and then the payload: 00 05 needs 7 bytes
        // in the buffer. One read may bring several frames or part of one. The descriptor is
        // tested again each time because dropVpcd can close it inside this loop.
        while (vpcdFd >= 0 && vpcdIn.size() >= 2) {
          const size_t len = be16(vpcdIn.data());
          if (vpcdIn.size() < 2 + len) break;
          // Copied out first, since the erase that follows moves the remaining bytes.
          Bytes payload(vpcdIn.begin() + 2, vpcdIn.begin() + 2 + static_cast<long>(len));
          vpcdIn.erase(vpcdIn.begin(), vpcdIn.begin() + 2 + static_cast<long>(len));
          if (o.verbose) std::cerr << "cardsim: vpcd > " << toHex(payload) << "\n";
          Simulator::FrameResult fr = sim->onFrame(payload);
          // Power and reset codes, withheld commands and a power cut leave reply unset, and then
          // nothing is sent, not even an empty frame.
          if (fr.reply) {
            if (fr.reply->size() > 0xFFFF) fr.reply->resize(0xFFFF);  // cannot be framed
            Bytes frame;
            putBe16(frame, static_cast<uint16_t>(fr.reply->size()));
            frame.insert(frame.end(), fr.reply->begin(), fr.reply->end());
            if (o.verbose) std::cerr << "cardsim: vpcd < " << toHex(*fr.reply) << "\n";
            if (!writeAll(vpcdFd, frame.data(), frame.size())) dropVpcd("write failed");
          }
          if (fr.disconnect) dropVpcd("power cut");
        }
      }
    }

    // Control side.
    for (size_t i = 0; i < clients.size(); ++i) {
      // clients[i] belongs to entry clientIndex + i only while the list is unchanged since poll,
      // so this loop just marks closed clients; removing and accepting come after it.
      if (!fds[clientIndex + i].revents) continue;
      ControlClient& c = clients[i];
      char buf[1024];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      // A return of 0 means the client has closed. An interrupted or empty read is no reason to
      // drop it and is tried again next turn.
      bool drop = r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN));
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        size_t nl;
        // Several lines in one read are answered one after the other, in order; an unfinished line
        // stays in the buffer for the next read.
        while ((nl = c.in.find('\n')) != std::string::npos) {
          std::string line = c.in.substr(0, nl);
          c.in.erase(0, nl + 1);
          if (o.verbose) std::cerr << "cardsim: control: " << line << "\n";
          std::string reply = sim->onControl(line) + "\n";
          if (!writeAll(c.fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) {
            drop = true;
            break;
          }
        }
        // Checked after the complete lines are taken out, so only an unfinished line counts
        // against the limit.
        if (c.in.size() > kMaxControlLine) {
          const char err[] = "ERR line too long\n";
          writeAll(c.fd, reinterpret_cast<const uint8_t*>(err), sizeof err - 1);
          drop = true;
        }
      }
      if (drop) {
        ::close(c.fd);
        // The entry stays in place until the loop is over, which keeps the indices matched.
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const ControlClient& c) { return c.fd < 0; });
    // New clients join last; they have no poll entry in this turn and are first read in the next
    // one.
    if (controlFd >= 0 && fds[controlIndex].revents) {
      int cfd = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd >= 0) clients.push_back({cfd, {}});
    }
  }

  // Reached by a stop signal or a poll error. Clients still connected are closed without a further
  // reply.
  for (auto& c : clients) ::close(c.fd);
  if (vpcdFd >= 0) ::close(vpcdFd);
  // The socket file is removed along with the descriptor, since closing alone would leave it on
  // disk.
  if (controlFd >= 0) {
    ::close(controlFd);
    ::unlink(o.control.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Bad options give exit code 2. --wait-card never loads a card: it only watches the reader and
  // returns 0 or 1.
  Options o;
  if (!parseOptions(argc, argv, o)) return 2;
  if (o.waitCard) return waitCard(o);
  return runSimulator(o);
}
