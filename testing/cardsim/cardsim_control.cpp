/*
 * Drives a card simulator from test code. Env runs a script that brings the simulator up, picks
 * the control socket's path out of the script's output, and runs the script again to take it down.
 * Control sends one-line commands to such a socket; they all pass through roundTrip(), which opens
 * a new connection each time, and most also through expectOk(), which turns an answer other than
 * OK into an exception.
 */
#include "cardsim_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace cardsim {

namespace {

// Closes the socket on every way out of roundTrip(), exceptions included. Copying is deleted
// because two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Control::Control(std::string socketPath) : path_(std::move(socketPath)) {}

std::vector<std::string> Control::roundTrip(const std::string& line, bool multiLine) {
  // A newline ends the request, so one inside `line` would split it in two.
  if (line.find('\n') != std::string::npos)
    throw std::runtime_error("cardsim control: newline in command");
  sockaddr_un addr{};
  // The test uses >= to leave room for the terminating NUL, which the memcpy() below copies too.
  // On Linux sun_path has 108 bytes, so 107 characters is the longest path that fits.
  if (path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("cardsim control: socket path too long");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    throw std::runtime_error("cardsim control: socket(): " + std::string(std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cardsim control: cannot connect to " + path_ + ": " +
                             std::strerror(errno));
  const std::string req = line + "\n";
  // MSG_NOSIGNAL makes a peer that has gone an error here; otherwise SIGPIPE would by default end
  // the test process.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("cardsim control: send failed");

  std::vector<std::string> lines;
  std::string buf;
  size_t expected = 1;
  while (lines.size() < expected) {
    pollfd pfd{fd.get(), POLLIN, 0};
    // The 10 seconds bound each wait for data, not the whole answer, so a long log that keeps
    // arriving is not cut off.
    if (::poll(&pfd, 1, 10000) <= 0)
      throw std::runtime_error("cardsim control: no reply to \"" + line + "\"");
    char tmp[4096];
    ssize_t r = ::recv(fd.get(), tmp, sizeof tmp, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      throw std::runtime_error("cardsim control: connection closed during \"" + line + "\"");
    buf.append(tmp, static_cast<size_t>(r));
    size_t nl;
    // One recv() can bring several lines or a part of one; an unfinished tail stays in `buf` for
    // the next round.
    while (lines.size() < expected && (nl = buf.find('\n')) != std::string::npos) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      // The first line of a multi-line answer carries the number of lines after it: "OK 3" raises
      // `expected` to 4. An answer without a count stays a single line, so an error does not wait
      // for more.
      if (lines.size() == 1 && multiLine && lines[0].rfind("OK ", 0) == 0)
        expected = 1 + std::strtoul(lines[0].c_str() + 3, nullptr, 10);
    }
  }
  return lines;
}

// roundTrip() returns at least one line or throws, so front() has something to read.
std::string Control::command(const std::string& line) { return roundTrip(line, false).front(); }

std::string Control::expectOk(const std::string& line) {
  std::string r = command(line);
  if (r.rfind("OK", 0) != 0)
    throw std::runtime_error("cardsim control: \"" + line + "\" answered: " + r);
  return r;
}

std::vector<std::string> Control::apduLog() {
  auto lines = roundTrip("log", true);
  if (lines.front().rfind("OK", 0) != 0)
    throw std::runtime_error("cardsim control: log answered: " + lines[0]);
  // Drops the line with OK and the count, leaving the log entries.
  lines.erase(lines.begin());
  return lines;
}

std::vector<std::string> Control::commandsSent() {
  std::vector<std::string> out;
  // An entry "> 00A4" gives "00A4"; entries with another prefix are left out.
  for (const auto& l : apduLog())
    if (l.rfind("> ", 0) == 0) out.push_back(l.substr(2));
  return out;
}

void Control::resetLog() { expectOk("reset-log"); }
void Control::removeCard() { expectOk("remove"); }
void Control::insertCard() { expectOk("insert"); }
void Control::reload() { expectOk("reload"); }
std::string Control::pins() { return expectOk("pins"); }
std::string Control::keys() { return expectOk("keys"); }

std::string Control::status() { return expectOk("status"); }

void Control::failNth(unsigned n, uint16_t sw) {
  char swText[8];
  // Four digits with leading zeros: 0x6982 is sent as "6982", 0x90 as "0090".
  std::snprintf(swText, sizeof swText, "%04X", sw);
  expectOk("fail-nth " + std::to_string(n) + " " + swText);
}
void Control::shortAnswer(unsigned n) { expectOk("short-answer " + std::to_string(n)); }
void Control::overlongAnswer(unsigned n) { expectOk("overlong-answer " + std::to_string(n)); }
void Control::emptyOk() { expectOk("empty-ok"); }
void Control::storm6F00(unsigned n) { expectOk("6f00-storm " + std::to_string(n)); }
void Control::powerCutAfterWrite() { expectOk("power-cut-after-write"); }
void Control::clearFaults() { expectOk("clear-faults"); }

// ---- Env ----------------------------------------------------------------------

std::string Env::cardEnvScript() {
  // An environment variable set to an empty string counts as not set. It goes before the path
  // fixed at build time, and the relative default comes last.
  if (const char* p = std::getenv("CARD_ENV"); p && *p) return p;
#ifdef CARDSIM_CARD_ENV
  return CARDSIM_CARD_ENV;
#else
  return "testing/card-env";
#endif
}

std::string Env::simulatorBinary() {
  if (const char* p = std::getenv("CARDSIM"); p && *p) return p;
#ifdef CARDSIM_BINARY
  return CARDSIM_BINARY;
#else
  return "cardsim";
#endif
}

int Env::run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  // Both ends close by themselves when the child calls exec. The copy dup2() makes on standard
  // output does not have the flag and stays open for the script.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // Goes into the child's environment as CARDSIM; setenv() with 0 leaves a value that is already
  // there.
  const std::string sim = simulatorBinary();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::setenv("CARDSIM", sim.c_str(), 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp() finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp() has failed. _exit() keeps the child from running the parent's
    // exit handlers and from flushing its copied output buffers; 127 is what a shell returns for a
    // command not found.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  // The pipe is emptied before waitpid(), since a child blocked on a full pipe would never exit.
  // The loop ends once nobody holds the write end, so a background process that kept the script's
  // standard output would hold it up.
  for (;;) {
    ssize_t r = ::read(pipefd[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (out) out->append(buf, static_cast<size_t>(r));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is told as shells do it: signal 9 gives 137. The -1 above stands for a child
  // that was never started.
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Env::Env(const std::string& profile, const std::vector<std::string>& simulatorArgs) {
  std::vector<std::string> argv{cardEnvScript(), "up", profile};
  // The "--" divides the script's own arguments from those for the simulator.
  if (!simulatorArgs.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), simulatorArgs.begin(), simulatorArgs.end());
  }
  std::string out;
  const int rc = run(argv, &out);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline is still read; `pos` then passes the end and the loop stops.
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    // 16 and 17 are the lengths of the two prefixes, so they must change with them. If a name is
    // printed twice, the last one counts.
    if (line.rfind("CARDSIM_CONTROL=", 0) == 0) control_ = line.substr(16);
    if (line.rfind("CARDSIM_APDU_LOG=", 0) == 0) apduLog_ = line.substr(17);
    pos = nl + 1;
  }
  if (rc != 0 || control_.empty()) {
    // The destructor does not run for a constructor that throws, so an environment that came up
    // without naming its socket is taken down here.
    if (rc == 0) run({cardEnvScript(), "down"}, nullptr);
    throw std::runtime_error("card-env up " + profile + " failed (exit " + std::to_string(rc) +
                             "): " + out);
  }
}

Env::~Env() { run({cardEnvScript(), "down"}, nullptr); }

bool Env::waitCard(bool present, double timeoutSeconds) const {
  std::vector<std::string> argv{simulatorBinary(), "--wait-card", "--timeout",
                                std::to_string(timeoutSeconds)};
  if (!present) argv.push_back("--absent");
  // A timeout reported by a nonzero exit and a simulator that could not be started both give
  // false.
  return run(argv, nullptr) == 0;
}

}  // namespace cardsim
