// Socket: local connections, exact sends and receives, time-outs, closed
// peers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "RawPeer.h"
#include "NetInterrupt.h"
#include "Socket.h"

namespace {

constexpr int kLongerThanTheTest = 24 * 3600;  // seconds

// Runs 'act' on another thread once the calling thread sleeps in the call
// that 'wait' makes; 'wait' must end because of it.
template <typename Act, typename Wait>
auto whileItWaits(Act act, Wait wait) {
  const long tid = orvo::testing::threadId();
  std::atomic<bool> done{false};
  std::thread other([&] {
    if (orvo::testing::waitUntilThreadSleeps(tid, done)) act();
  });
  auto result = wait();
  done = true;
  other.join();
  return result;
}

}  // namespace

TEST(Socket, StateResultsWithoutAConnection) {
  Socket s;
  char b[4];
  EXPECT_EQ(s.isConnected(), 0);
  EXPECT_EQ(s.sendBytes("x", 1), 1);
  EXPECT_EQ(s.receiveBytes(b, 4), 1);
  EXPECT_EQ(s.accept(), 1);
  EXPECT_EQ(s.getTimeout(), 120);
  EXPECT_EQ(s.getPeerText(), nullptr);
  EXPECT_EQ(s.connectLocal("/nonexistent/orvo.sock"), ENOENT);
  EXPECT_EQ(s.isConnected(), 0);
  EXPECT_EQ(s.connectLocal(std::string(200, 'x').c_str()), EINVAL);
}

TEST(Socket, ListenAcceptAndExchange) {
  std::string path = orvo::testing::makePrivateTempDir("net") + "/listen.sock";
  Socket server;
  ASSERT_EQ(server.listenLocal(path.c_str()), 0);
  EXPECT_EQ(server.isListening(), 255);
  EXPECT_EQ(server.listenLocal(path.c_str()), 1);
  Socket client;
  ASSERT_EQ(client.connectLocal(path.c_str()), 0);
  EXPECT_EQ(client.connectLocal(path.c_str()), 1);  // already connected
  ASSERT_EQ(server.accept(), 0);
  char* peer = server.getPeerText();
  EXPECT_STREQ(peer, "unixSocket");
  delete[] peer;
  std::string big(2500, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] { EXPECT_EQ(client.sendBytes(big.data(), big.size()), 0); });
  std::string got(2500, '\0');
  EXPECT_EQ(server.receiveBytes(&got[0], got.size()), 0);
  writer.join();
  EXPECT_EQ(got, big);
}

TEST(Socket, ClosedPeersTimeOutsAndPartialReads) {
  Socket s;
  RawPeer peer(s);
  ASSERT_GE(peer.fd, 0);
  peer.write(std::string(100, 'z'));
  peer.closePeer();
  std::string buf(2500, '\0');
  size_t received = 0;
  EXPECT_EQ(s.receiveBytes(&buf[0], buf.size(), &received), 1);
  EXPECT_EQ(received, 100u);
  // Writing to the closed peer gives EPIPE, not SIGPIPE.
  int r = 0;
  for (int i = 0; i < 4 && r == 0; ++i) r = s.sendBytes(buf.data(), buf.size());
  EXPECT_EQ(r, EPIPE);

  // A receive waits for what comes while it waits, and a silent peer ends
  // it with the time-out.
  Socket slow;
  RawPeer quiet(slow);
  slow.setTimeout(kLongerThanTheTest);
  char c = 0;
  EXPECT_EQ(whileItWaits([&] { EXPECT_EQ(::write(quiet.fd, "y", 1), 1); },
                         [&] { return slow.receiveBytes(&c, 1); }),
            0);
  EXPECT_EQ(c, 'y');
  slow.setTimeout(1);
  EXPECT_EQ(slow.receiveBytes(&c, 1), 60);
  slow.close();
  EXPECT_EQ(slow.isConnected(), 0);
  EXPECT_EQ(slow.receiveBytes(&c, 1), 1);
}

// Another thread stops the waits of a piece of work: a receive from a
// peer that never answers ends at once with ECANCELED, and so does every
// later wait of that thread until the interrupt is cleared; a thread
// without the interrupt waits on. The work says what it waits for.
TEST(Socket, InterruptEndsTheWaitsOfItsThreadOnly) {
  Socket silent;
  RawPeer quiet(silent);
  ASSERT_GE(quiet.fd, 0);
  silent.setTimeout(kLongerThanTheTest);
  net::Interrupt stop;
  EXPECT_EQ(stop.activity(), "");
  char c = 0;
  const int r = whileItWaits([&] { stop.trigger(); },
                             [&] {
                               net::Interrupt::Scope scope(&stop);
                               const net::Activity waiting("la CRL di prova");
                               EXPECT_EQ(stop.activity(), "la CRL di prova");
                               return silent.receiveBytes(&c, 1);
                             });
  EXPECT_EQ(r, ECANCELED);
  EXPECT_TRUE(stop.struck());
  EXPECT_EQ(stop.activity(), "");
  EXPECT_EQ(net::Interrupt::current(), nullptr);
  {
    net::Interrupt::Scope scope(&stop);
    EXPECT_EQ(silent.receiveBytes(&c, 1), ECANCELED);
    stop.clear();
    EXPECT_FALSE(stop.struck());
    // Cleared: the wait is the socket's own again.
    EXPECT_EQ(whileItWaits([&] { EXPECT_EQ(::write(quiet.fd, "k", 1), 1); },
                           [&] { return silent.receiveBytes(&c, 1); }),
              0);
    EXPECT_EQ(c, 'k');
  }
  // Triggered, but not this thread's: the wait is not touched.
  stop.trigger();
  EXPECT_EQ(whileItWaits([&] { EXPECT_EQ(::write(quiet.fd, "m", 1), 1); },
                         [&] { return silent.receiveBytes(&c, 1); }),
            0);
  EXPECT_EQ(c, 'm');
}

TEST(Socket, PollListeningNamesTheListenerWithAPendingConnection) {
  const std::string dir = orvo::testing::makePrivateTempDir("net");
  Socket first, second;
  ASSERT_EQ(first.listenLocal((dir + "/first.sock").c_str()), 0);
  ASSERT_EQ(second.listenLocal((dir + "/second.sock").c_str()), 0);
  EXPECT_EQ(Socket::pollListening(1), nullptr);  // nobody calling
  // A call made while it waits is named.
  Socket client;
  EXPECT_EQ(whileItWaits([&] { EXPECT_EQ(client.connectLocal((dir + "/second.sock").c_str()), 0); },
                         [&] { return Socket::pollListening(kLongerThanTheTest); }),
            &second);
  ASSERT_EQ(client.isConnected(), 255);
  ASSERT_EQ(second.accept(), 0);
  // A listener handed over, or closed, is no longer named.
  second.close();
  second.closeListener();
  Socket other;
  ASSERT_EQ(other.connectLocal((dir + "/first.sock").c_str()), 0);
  EXPECT_EQ(Socket::pollListening(1), &first);
}

TEST(Socket, StreamFlagsAndBufferSizesOfTheConnection) {
  Socket none;
  EXPECT_EQ(none.openStream(), nullptr);
  EXPECT_EQ(none.setNonBlocking(), 1);
  EXPECT_EQ(none.getReceiveBufferSize(), -1);
  EXPECT_EQ(none.getSendBufferSize(), -1);
  EXPECT_EQ(none.setReceiveBufferSize(4096), 1);

  Socket s;
  RawPeer peer(s);
  ASSERT_GE(peer.fd, 0);
  FILE* out = s.openStream();
  ASSERT_NE(out, nullptr);
  std::fprintf(out, "line %d\n", 42);
  std::fclose(out);
  char got[8] = {};
  ASSERT_EQ(::read(peer.fd, got, 8), 8);
  EXPECT_EQ(std::string(got, 8), "line 42\n");
  EXPECT_EQ(s.isConnected(), 255);  // the stream had its own descriptor

  ASSERT_EQ(s.setNonBlocking(), 0);
  EXPECT_NE(fcntl(s.getDescriptor(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(s.setBlocking(), 0);
  EXPECT_EQ(fcntl(s.getDescriptor(), F_GETFL) & O_NONBLOCK, 0);

  ASSERT_EQ(s.setReceiveBufferSize(65536), 0);
  ASSERT_EQ(s.setSendBufferSize(65536), 0);
  EXPECT_GE(s.getReceiveBufferSize(), 65536);  // Linux keeps twice the asked size
  EXPECT_GE(s.getSendBufferSize(), 65536);

  // The take-over form moves the connection and the datagram descriptor.
  ASSERT_EQ(s.bindDatagram(0), 0);
  const uint16_t port = s.getDatagramPort();
  Socket taken(s);
  EXPECT_EQ(s.isConnected(), 0);
  EXPECT_EQ(s.getDatagramPort(), 0);
  EXPECT_EQ(taken.isConnected(), 255);
  EXPECT_EQ(taken.getDatagramPort(), port);
}

TEST(Socket, AdoptedDescriptorIsTheConnectionAndClosesWithIt) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Socket s;
  EXPECT_EQ(s.adoptConnection(-1), 1);
  ASSERT_EQ(s.adoptConnection(ends[0]), 0);
  EXPECT_EQ(s.isConnected(), 255);
  EXPECT_EQ(s.getDescriptor(), ends[0]);
  char* peer = s.getPeerText();
  EXPECT_STREQ(peer, "unixSocket");
  delete[] peer;
  EXPECT_EQ(s.adoptConnection(ends[1]), 1);  // already connected: ends[1] stays ours
  ASSERT_EQ(::write(ends[1], "ping", 4), 4);
  char got[4] = {};
  ASSERT_EQ(s.receiveBytes(got, 4), 0);
  EXPECT_EQ(std::string(got, 4), "ping");
  s.close();
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);  // closed by the Socket
  char c;
  EXPECT_EQ(::read(ends[1], &c, 1), 0);  // the peer sees the close
  ::close(ends[1]);

  // A descriptor that is not a connected socket is refused and left open.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_EQ(s.adoptConnection(pipeEnds[0]), ENOTSOCK);
  EXPECT_EQ(s.isConnected(), 0);
  EXPECT_NE(fcntl(pipeEnds[0], F_GETFD), -1);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  Socket listener;
  const std::string path = orvo::testing::makePrivateTempDir("net") + "/adopt.sock";
  ASSERT_EQ(listener.listenLocal(path.c_str()), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  EXPECT_EQ(listener.adoptConnection(ends[0]), 1);  // a listener takes no connection
  ::close(ends[0]);
  ::close(ends[1]);
}
