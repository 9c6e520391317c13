// Socket over TCP: connects to loopback listeners, refused and silent
// peers, Buffer sends and receives, a slow peer bounded by the time-out,
// the take-over form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "ClientConnection.h"
#include "Socket.h"

namespace {

// A raw loopback listener on a free port.
struct RawListener {
  int fd = -1;
  uint16_t port = 0;
  explicit RawListener(int backlog = 4) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0)
      return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) ::close(fd);
  }
  int acceptOne() const { return ::accept(fd, nullptr, nullptr); }
};

// A loopback port with nothing listening on it.
uint16_t closedPort() {
  RawListener l;
  uint16_t p = l.port;
  return p;  // the listener closes here
}

constexpr int kLongerThanAnyTcpTest = 24 * 3600;  // seconds

}  // namespace

TEST(SocketTcp, ConnectsByAddressAndNameAndExchanges) {
  RawListener listener;
  ASSERT_NE(listener.port, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Socket s;
    ASSERT_EQ(s.connect(host, listener.port), 0);
    EXPECT_EQ(s.isConnected(), 255);
    char* peer = s.getPeerText();
    EXPECT_STREQ(peer, "127.0.0.1");
    delete[] peer;
    EXPECT_EQ(s.connect(host, listener.port), 1);  // already connected, kept
    EXPECT_EQ(s.isConnected(), 255);
    int fd = listener.acceptOne();
    ASSERT_GE(fd, 0);
    Buffer out(16);
    out.append(reinterpret_cast<const uint8_t*>("hello world"), 11);
    out.setPosition(6);
    EXPECT_EQ(s.send(&out, 6), 1);  // only 5 bytes held past the position
    EXPECT_EQ(s.send(&out, 5), 0);
    EXPECT_EQ(out.getPosition(), 11u);
    char got[5];
    ASSERT_EQ(::read(fd, got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "world");
    ::close(fd);
  }
}

// Refused at once: the time-out is longer than the test may run.
TEST(SocketTcp, RefusalsAndUnknownNamesFailWithoutADescriptor) {
  Socket s;
  s.setTimeout(kLongerThanAnyTcpTest);
  EXPECT_EQ(s.connect("127.0.0.1", closedPort()), 1);
  EXPECT_EQ(s.connect("name.invalid", 80), 1);
  EXPECT_EQ(s.connect("1.2.3", 80), 1);  // dotted but not an address
  EXPECT_EQ(s.isConnected(), 0);
  EXPECT_EQ(s.getPeerText(), nullptr);
}

TEST(SocketTcp, ListensOnAPortAndAcceptsWithThePeerAddress) {
  uint16_t port = closedPort();
  Socket server;
  server.setReuseAddress(7);
  EXPECT_EQ(server.getReuseAddress(), 255);
  ASSERT_EQ(server.listen(port), 0);
  EXPECT_EQ(server.listen(port), 1);
  Socket client;
  ASSERT_EQ(client.connect("127.0.0.1", port), 0);
  ASSERT_EQ(server.accept(), 0);
  char* peer = server.getPeerText();
  EXPECT_STREQ(peer, "127.0.0.1");
  delete[] peer;

  // Take-over: the new Socket owns the connection, the old one has none.
  Socket taken(server);
  EXPECT_EQ(server.isConnected(), 0);
  EXPECT_EQ(taken.isConnected(), 255);
  EXPECT_EQ(server.isListening(), 255);
  ASSERT_EQ(client.sendBytes("abc", 3), 0);
  char got[3];
  EXPECT_EQ(taken.receiveBytes(got, 3), 0);
  EXPECT_EQ(std::string(got, 3), "abc");
}

TEST(SocketTcp, BufferReceiveNeedsRoomAndKeepsWhatArrived) {
  RawListener listener;
  Socket s;
  ASSERT_EQ(s.connect("127.0.0.1", listener.port), 0);
  int fd = listener.acceptOne();
  Buffer small(10);
  EXPECT_EQ(s.receive(&small, 11), 1);
  EXPECT_EQ(small.getLength(), 0u);
  std::string data(2500, 'q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(::write(fd, data.data(), data.size()), 2500);
  Buffer big(4096);
  ASSERT_EQ(s.receive(&big, 2500), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.getData()), 2500), data);
  ASSERT_EQ(::write(fd, data.data(), 100), 100);
  ::close(fd);
  EXPECT_EQ(s.receive(&big, 1000), 1);
  EXPECT_EQ(big.getLength(), 2600u);
}

// A peer that sends a byte every 20 ms, for as long as the receive lasts,
// cannot stretch a 1-second receive: the time-out bounds the whole
// operation (one started again at each byte would never end).
TEST(SocketTcp, TimeOutBoundsTheWholeReceive) {
  RawListener listener;
  Socket s;
  s.setTimeout(1);
  ASSERT_EQ(s.connect("127.0.0.1", listener.port), 0);
  int fd = listener.acceptOne();
  std::atomic<bool> ended{false};
  std::thread dribble([fd, &ended] {
    while (!ended && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::vector<char> got(1 << 20);
  size_t received = 0;
  EXPECT_EQ(s.receiveBytes(got.data(), got.size(), &received), 60);
  ended = true;
  EXPECT_LT(received, got.size());
  s.close();
  dribble.join();
  ::close(fd);
}

// A listener whose queue is full leaves the handshake unanswered: the
// connect gives up after the time-out with 1 and keeps no descriptor.
TEST(SocketTcp, ConnectTimesOut) {
  RawListener full(0);
  int fillers[3];
  for (int& f : fillers) {
    f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(full.port);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Socket s;
  s.setTimeout(1);
  EXPECT_EQ(s.connect("127.0.0.1", full.port), 1);
  EXPECT_EQ(s.isConnected(), 0);
  for (int f : fillers) ::close(f);
}

// The application's signal actions stay as they were.
TEST(SocketTcp, LeavesSignalActionsAlone) {
  struct sigaction before {
  }, after{};
  sigaction(SIGCHLD, nullptr, &before);
  RawListener listener;
  Socket s;
  ASSERT_EQ(s.connect("127.0.0.1", listener.port), 0);
  EXPECT_EQ(s.sendBytes("x", 1), 0);
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(before.sa_flags, after.sa_flags);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(ClientConnection, OwnsOrBorrowsItsBufferAndConnects) {
  RawListener listener;
  ClientConnection owned("127.0.0.1", listener.port);
  EXPECT_EQ(owned.isBorrowed(), 0);
  EXPECT_EQ(owned.getBuffer()->getCapacity(), 4096u);
  owned.getBuffer()->append(reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(owned.connect(), 255);
  EXPECT_EQ(owned.getBuffer()->getLength(), 0u);  // cleared by connect
  owned.close();
  EXPECT_EQ(owned.getSocket()->isConnected(), 0);
  EXPECT_EQ(owned.connect(), 255);  // again after close

  Buffer mine(10);
  owned.setBuffer(&mine);  // the owned one goes, the caller's is borrowed
  EXPECT_EQ(owned.isBorrowed(), 255);
  owned.setBuffer(nullptr);
  EXPECT_EQ(owned.getBuffer(), &mine);

  ClientConnection none;
  EXPECT_EQ(none.connect(), 0);  // no host
  EXPECT_EQ(none.connectTo(std::string(129, 'h').c_str()), 0);
  none.setTimeout(3);
  EXPECT_EQ(none.getTimeout(), 3);
  EXPECT_EQ(none.connectTo("127.0.0.1"), 0);  // port 0
  ClientConnection borrowed(&mine, "127.0.0.1", listener.port);
  EXPECT_EQ(borrowed.isBorrowed(), 255);
  EXPECT_EQ(borrowed.connect(), 255);
}

// A peer that keeps sending, for as long as it is let, cannot hold
// drainAndClose past the time-out (else the drain would never end).
TEST(SocketTcp, DrainAndCloseIsBounded) {
  RawListener listener;
  Socket s;
  s.setTimeout(1);
  ASSERT_EQ(s.connect("127.0.0.1", listener.port), 0);
  int fd = listener.acceptOne();
  std::thread chatter([fd] {
    while (::send(fd, "chatter", 7, MSG_NOSIGNAL) == 7)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  s.drainAndClose();
  EXPECT_EQ(s.isConnected(), 0);
  chatter.join();
  ::close(fd);
}

// Datagrams arrive byte-exact; a receive gets at most the room given.
TEST(SocketUdp, DirectDatagramsAreExactAndBounded) {
  Socket receiver;
  ASSERT_EQ(receiver.bindDatagram(0), 0);
  EXPECT_EQ(receiver.bindDatagram(0), 1);
  const uint16_t port = receiver.getDatagramPort();
  ASSERT_NE(port, 0);
  Socket sender;
  std::string payload(1500, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ASSERT_EQ(sender.sendBytesToDirect(host, port, payload.data(), payload.size()), 0);
    std::string got(2000, '\0');
    size_t n = 0;
    ASSERT_EQ(receiver.receiveDatagramBytes(&got[0], got.size(), 2, &n), 0);
    EXPECT_EQ(got.substr(0, n), payload);
  }
  ASSERT_EQ(sender.sendBytesToDirect("127.0.0.1", port, payload.data(), payload.size()), 0);
  char small[10];
  size_t n = 0;
  ASSERT_EQ(receiver.receiveDatagramBytes(small, sizeof small, 2, &n), 0);
  EXPECT_EQ(n, sizeof small);
  EXPECT_EQ(std::string(small, n), payload.substr(0, 10));
  EXPECT_EQ(receiver.receiveDatagramBytes(small, sizeof small, 0, &n), 60);
  Socket none;
  EXPECT_EQ(none.receiveDatagramBytes(small, sizeof small, 0, &n), 1);
  EXPECT_EQ(sender.sendBytesToDirect("name.invalid", port, "x", 1), 1);
  // The take-over form moves the datagram descriptor.
  Socket taken(receiver);
  EXPECT_EQ(receiver.getDatagramPort(), 0);
  EXPECT_EQ(taken.getDatagramPort(), port);
}
