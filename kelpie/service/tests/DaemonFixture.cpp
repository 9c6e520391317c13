/*
 * Starts a program as a child process, waits until its Unix socket answers and stops it when the
 * owning object goes. Kelpie's constructor gives Spawn() a fresh folder for the sockets and the
 * log, then polls with WaitForSocket(); its destructor ends the child and reports an unclean exit
 * as a test failure. Process holds the pid until the child is reaped and -1 afterwards, which
 * keeps later calls from signalling a number that another process may have by then. control()
 * opens a new connection for each line it sends.
 */
#include "DaemonFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport.h"

extern char** environ;

namespace kelpietest {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string HidsimProgram() { return KELPIE_HIDSIM_PROGRAM; }

std::string SharedTempFolder() {
  // Made once in the process; each call then adds d1, d2 and so on below it. Mode 0711 lets other
  // users pass through the folder but not list it.
  static const std::string base = [] {
    std::string d = orvo::testing::makePrivateTempDir("kelpied");
    ::chmod(d.c_str(), 0711);
    return d;
  }();
  static int n = 0;
  const std::string d = base + "/d" + std::to_string(++n);
  if (::mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + d);
  ::chmod(d.c_str(), 0755);
  return d;
}

Process Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& outputFile) {
  Process p;
  p.output = outputFile.empty() ? SharedTempFolder() + "/output.log" : outputFile;
  // The extra entries replace those of the same name.
  auto named = [&](const std::string& entry) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    // The equals sign is part of the match: a given TMP=/x replaces TMP but leaves TMPDIR alone.
    const std::string name = entry.substr(0, eq + 1);
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (!named(*e)) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only when envs is complete, since growth of the vector would move its
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order, so descriptor 2 becomes a copy of the file just opened as 1, and
  // both streams share one position.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(&p.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return p;
}

int Process::wait(int timeoutMs) {
  if (pid < 0) return -1;
  const std::int64_t end = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      // An exit with 3 gives 3; SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (nowMs() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() {
  if (pid < 0) return false;
  int status = 0;
  // This reaps the child as well and drops its status, so a later wait() or stop() gives -1.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int Process::stop() {
  if (pid < 0) return -1;
  ::kill(pid, SIGTERM);
  // A clean exit may take long under load (ASan checks for leaks at exit).
  int status = wait(kPatienceMs);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    status = wait(kPatienceMs);
  }
  return status;
}

std::string Process::log() const {
  std::ifstream in(output);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitForSocket(const std::string& path, Process& p, int timeoutMs) {
  const std::int64_t end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (!p.running()) return false;
    // A new socket for each attempt, as POSIX leaves the state of one unspecified after a failed
    // connect().
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The folder is initialised first because both socket paths are built from it.
Kelpie::Kelpie(const std::string& profile, std::vector<std::string> extraArgs,
               std::vector<std::string> env)
    : folder_(SharedTempFolder()), socket_(folder_ + "/sock"), control_(folder_ + "/control") {
  ::mkdir((folder_ + "/sc-log").c_str(), 0700);
  std::vector<std::string> args = {"--profile", profile,        "--control",
                                   control_,    "--log-folder", folder_ + "/sc-log",
                                   "-d",        "-p",           socket_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; }))
    env.push_back("TMPDIR=" + folder_);
  proc_ = Spawn(HidsimProgram(), args, env, folder_ + "/kelpie.log");
  // The control socket is opened once the service listens.
  const std::int64_t end = nowMs() + kPatienceMs;
  // The deadline was set before this call, so the wait for the control socket gets only what this
  // one leaves of kPatienceMs.
  bool up = WaitForSocket(socket_, proc_, kPatienceMs);
  while (up && nowMs() < end && ::access(control_.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!up) throw std::runtime_error("kelpie-hidsim did not come up:\n" + proc_.log());
}

Kelpie::~Kelpie() {
  // Read before stop(), which sets pid to -1. A child that the test has already reaped gives
  // status -1 and counts as no failure.
  const bool ours = proc_.pid > 0;
  const int status = proc_.stop();
  // A clean exit on TERM (status 0) also means no leak under ASan.
  if (ours && status != 0)
    ADD_FAILURE() << "kelpie-hidsim ended with status " << status << ":\n" << proc_.log();
}

std::vector<std::string> Kelpie::control(const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, control_.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("no control socket " + control_);
  }
  const std::string msg = line + "\n";
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The reply ends when the peer closes the connection; the time-out applies to each wait, not to
  // the whole reply.
  while (::poll(&p, 1, kPatienceMs) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.empty() || lines[0].rfind("OK", 0) != 0)
    throw std::runtime_error("control '" + line + "': " + (lines.empty() ? "no reply" : lines[0]));
  return lines;
}

std::size_t Kelpie::cardCommands() {
  std::size_t n = 0;
  for (const auto& l : control("log")) {
    std::istringstream in(l);
    std::string kind, path, reportId, frame, code;
    in >> kind >> path >> reportId >> frame >> code;
    // The condition adds 1 or 0: out a b 01 02 counts, out a b 01 01 does not, and neither does
    // the reply's OK line.
    n += kind == "out" && frame == "01" && code != "01";
  }
  return n;
}

}  // namespace kelpietest
