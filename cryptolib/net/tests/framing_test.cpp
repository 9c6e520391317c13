// Length-framed XML messages over a local socket against a raw peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Logger.h"
#include "RawPeer.h"
#include "Socket.h"
#include "XmlDocument.h"

namespace {
std::vector<std::string> gFramingLog;
void captureFramingLog(int, const char* text) { gFramingLog.push_back(text); }

struct Framing : ::testing::Test {
  void SetUp() override {
    Logger::configure("test", 0, nullptr, nullptr);
    Logger::seams().syslogWrite = captureFramingLog;
    logger.enableAll();
    gFramingLog.clear();
  }
  void TearDown() override { Logger::seams() = Logger::Seams(); }
  Logger logger;
};

TEST_F(Framing, ALengthCarriesExactlyThatManyBytes) {
  Socket s;
  RawPeer peer(s);
  ASSERT_GE(peer.fd, 0);
  peer.write(frame(10, "<a>xyz</a>") + frame(4, "<b/>"));
  XmlDocument d;
  ASSERT_EQ(d.receiveFramed(&s, &logger), 255);
  EXPECT_STREQ(d.getCurrentName(), "a");
  EXPECT_STREQ(d.dump(false), "<a>xyz</a>");  // the text as it arrived
  ASSERT_EQ(d.receive(&s), 255);
  EXPECT_STREQ(d.getCurrentName(), "b");
  EXPECT_TRUE(gFramingLog.empty());
}

TEST_F(Framing, BadLengthsAndBrokenPeersFailWithTheirTexts) {
  // The socket's time-out is longer than the test may run, so a receiver
  // that waited for it instead of seeing the close, or the refused length,
  // would never return. A bad length is refused with the peer still open:
  // from the header alone, without waiting for the body.
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
    bool close;
  } cases[] = {
      {"nothing", "", "Min 0000FFFF No data received", true},
      {"short header", std::string("\0\0", 2), "Min 0000FFFF No data received", true},
      {"length 0", frame(0, ""), "Min 0000FFFF Invalid data len", false},
      {"length 1", frame(1, "<"), "Min 0000FFFF Invalid data len", false},
      {"length 2", frame(2, "<a"), "Min 0000FFFF Invalid data len", false},
      {"length 3", frame(3, "<a>"), "Min 0000FFFF Invalid data len", false},
      {"length FFFFFFFF", frame(0xFFFFFFFFu, "<a/>"), "Min 0000FFFF Invalid data len", false},
      {"above the cap", frame(XmlDocument::kMaxFramedLength + 1, "<a/>"),
       "Min 0000FFFF Invalid data len", false},
      {"early close", frame(XmlDocument::kMaxFramedLength, std::string(100, ' ')),
       "Min 0000FFFF Error receiving data [100 of 67108864 bytes]", true},
      {"doctype", frame(29, "<!DOCTYPE a SYSTEM 'x'><a/>xx"), nullptr, false},
  };
  constexpr int kLongerThanTheTest = 24 * 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFramingLog.clear();
    Socket s;
    s.setTimeout(kLongerThanTheTest);
    RawPeer peer(s);
    ASSERT_GE(peer.fd, 0);
    peer.write(c.bytes);
    if (c.close) peer.closePeer();
    XmlDocument d;
    EXPECT_EQ(d.receiveFramed(&s, &logger), 0);
    if (c.log) {
      ASSERT_EQ(gFramingLog.size(), 1u);
      EXPECT_EQ(gFramingLog[0], c.log);
    } else {
      EXPECT_TRUE(gFramingLog.empty());
    }
    // Without a logger nothing is written.
    gFramingLog.clear();
    Socket t;
    t.setTimeout(kLongerThanTheTest);
    RawPeer again(t);
    again.write(c.bytes);
    if (c.close) again.closePeer();
    XmlDocument e;
    EXPECT_EQ(e.receive(&t), 0);
    EXPECT_TRUE(gFramingLog.empty());
  }
}

TEST_F(Framing, ASlowPeerTimesOut) {
  Socket s;
  s.setTimeout(1);
  RawPeer peer(s);
  peer.write(frame(10, "<a>"));
  XmlDocument d;
  // The peer stays open and silent: only the time-out ends the wait.
  EXPECT_EQ(d.receiveFramed(&s, &logger), 0);
  ASSERT_EQ(gFramingLog.size(), 1u);
  EXPECT_EQ(gFramingLog[0], "Min 0000FFFF Error receiving data [3 of 10 bytes]");
}

// The whole message is one operation under the time-out: a peer that
// sends one step of it at a time, each well within the time-out, fails.
TEST_F(Framing, APeerSendingStepByStepTimesOutOverTheWholeMessage) {
  Socket s;
  s.setTimeout(1);
  RawPeer peer(s);
  const std::string body = "<r>" + std::string(4 * XmlDocument::kReceiveStep, 'x') + "</r>";
  const std::string wire = frame(static_cast<uint32_t>(body.size()), body);
  std::thread writer([&] {
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min(wire.size() - at, size_t{XmlDocument::kReceiveStep});
      const ssize_t w = ::send(peer.fd, wire.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<size_t>(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  });
  XmlDocument d;
  EXPECT_EQ(d.receiveFramed(&s, &logger), 0);
  s.close();
  writer.join();
  ASSERT_EQ(gFramingLog.size(), 1u);
  EXPECT_EQ(gFramingLog[0].rfind("Min 0000FFFF Error receiving data [", 0), 0u) << gFramingLog[0];
}

TEST_F(Framing, SendWritesTheLengthThenTheText) {
  Socket s;
  RawPeer peer(s);
  XmlDocument d;
  d.openElement("richiesta");
  d.addTextElement("valore", "a & b \xC3\xA8");
  std::string text = d.dump(false);
  ASSERT_EQ(d.send(&s), 255);
  s.close();
  EXPECT_EQ(peer.readAll(), frame(static_cast<uint32_t>(text.size()), text));
  Socket closed;
  EXPECT_EQ(d.send(&closed), 0);
}

TEST_F(Framing, LargeMessagesArriveWhole) {
  Socket s;
  RawPeer peer(s);
  std::string body = "<r>";
  while (body.size() < 3 * XmlDocument::kReceiveStep) body += "<e>0123456789</e>";
  body += "</r>";
  std::thread writer([&] { peer.write(frame(static_cast<uint32_t>(body.size()), body)); });
  XmlDocument d;
  EXPECT_EQ(d.receiveFramed(&s, &logger), 255);
  writer.join();
  EXPECT_EQ(std::string(d.dump(false)), body);
}

}  // namespace
