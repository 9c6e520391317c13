// Socket: local connections, exact sends and receives, time-outs, closed
// peers.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "RawPeer.h"
#include "Socket.h"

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

  Socket slow;
  RawPeer quiet(slow);
  slow.setTimeout(1);
  auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(slow.receiveBytes(&c, 1), 60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  slow.close();
  EXPECT_EQ(slow.isConnected(), 0);
  EXPECT_EQ(slow.receiveBytes(&c, 1), 1);
}
