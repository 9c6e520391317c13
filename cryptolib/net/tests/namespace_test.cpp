// Connection behaviour that needs a private network: a child in its own
// network and mount namespaces (root only; skipped otherwise) with only lo,
// brought up by ioctl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "Socket.h"
#include "testsupport.h"

namespace {

constexpr int kSkipped = 77;

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool writeText(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// A listener bound to address:port; the descriptor, -1 on failure.
int listenOn(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs body in a child with fresh network and mount namespaces; its text
// ("" for success) comes back through a pipe. kSkipped when namespaces
// cannot be made.
std::string inPrivateNetwork(const std::function<std::string()>& body, bool* skipped) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopbackUp())
      _exit(kSkipped);
    const std::string text = body();
    if (!text.empty() && write(fds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(text.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == kSkipped;
  if (!WIFEXITED(status)) return "child died";
  return text;
}

}  // namespace

TEST(PrivateNetwork, NoFreeLocalPortIsWaitedForWithinTheTimeOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  bool skipped = false;
  std::string result = inPrivateNetwork(
      [] {
        if (!writeText("/proc/sys/net/ipv4/ip_local_port_range", "50000 50001"))
          return std::string("could not narrow the port range");
        int server = listenOn("127.0.0.1", 7000);
        if (server < 0) return std::string("no listener");
        Socket a, b;
        if (a.connect("127.0.0.1", 7000) != 0 || b.connect("127.0.0.1", 7000) != 0)
          return std::string("the two ports were not usable");
        const int acceptedA = ::accept(server, nullptr, nullptr);
        // Both local ports are taken: EADDRNOTAVAIL until the time-out.
        Socket c;
        c.setTimeout(2);
        int r = c.connect("127.0.0.1", 7000);
        if (r != 1) return "busy ports gave " + std::to_string(r);
        // A port freed while waiting is taken (the server closes first, so
        // the port is not held in TIME_WAIT on our side).
        std::thread freer([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
          ::close(acceptedA);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          a.close();
        });
        Socket d;
        d.setTimeout(5);
        r = d.connect("127.0.0.1", 7000);
        freer.join();
        if (r != 0) return "a freed port was not taken: " + std::to_string(r);
        ::close(server);
        return std::string();
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(result, "");
}

TEST(PrivateNetwork, ARefusingAddressOfANameGivesWayToTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string dir = orvo::testing::makePrivateTempDir("hosts");
  orvo::testing::writeFile(dir + "/hosts",
                           "127.0.0.1 localhost\n127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
  orvo::testing::writeFile(dir + "/host.conf", "multi on\n");
  bool skipped = false;
  std::string result = inPrivateNetwork(
      [&dir] {
        if (mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount((dir + "/host.conf").c_str(), "/etc/host.conf", nullptr, MS_BIND, nullptr) != 0)
          return std::string("could not mount the hosts files");
        int server = listenOn("127.0.0.3", 7001);  // 127.0.0.2 refuses
        if (server < 0) return std::string("no listener");
        Socket s;
        s.setTimeout(2);
        int r = s.connect("multi.test", 7001);
        if (r != 0) return "connect gave " + std::to_string(r);
        char* peer = s.getPeerText();
        std::string text = peer ? peer : "";
        delete[] peer;
        if (text != "127.0.0.3") return "connected to " + text;
        ::close(server);
        // Nothing listening at either address: refused, 1, at once (the
        // time-out is longer than the test may run).
        Socket t;
        t.setTimeout(24 * 3600);
        r = t.connect("multi.test", 7002);
        if (r != 1) return "all refusing gave " + std::to_string(r);
        return std::string();
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(result, "");
}
