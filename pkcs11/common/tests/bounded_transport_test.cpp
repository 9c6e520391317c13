// The bound on a card's answer: a command answered late but within the
// bound gives its answer; one never answered ends at the bound, and while it
// is outstanding no call waits behind it.
#include "PcscTransport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A card whose answers come only when the test lets them go.
class HeldCard final : public oqp11::IPcscTransport {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inTransmit = 0;  // commands the card holds now
  int calls = 0;       // calls that reached the card

  void Release() {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  void AwaitHeldCommand() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return inTransmit > 0; });
  }

  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override {
    std::unique_lock<std::mutex> l(m);
    ++calls;
    ++inTransmit;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    --inTransmit;
    // Echo of the command, then 90 00.
    if (*replyLen < len + 2) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(reply, cmd, len);
    reply[len] = 0x90, reply[len + 1] = 0x00;
    *replyLen = len + 2;
    return SCARD_S_SUCCESS;
  }
  LONG Status(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD*, unsigned char*,
              DWORD* atrLen) override {
    std::lock_guard<std::mutex> l(m);
    ++calls;
    if (state) *state = SCARD_SPECIFIC;
    if (atrLen) *atrLen = 0;
    return SCARD_S_SUCCESS;
  }
  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD*) override {
    *h = 1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD*) override { return SCARD_S_SUCCESS; }
  LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG BeginTransaction(SCARDHANDLE) override { return SCARD_S_SUCCESS; }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT, char*, DWORD* len) override {
    *len = 0;
    return SCARD_E_NO_READERS_AVAILABLE;
  }
};

const unsigned char kPso[] = {0x00, 0x2A, 0x9E, 0x9A, 0x01, 0x55, 0x00};

TEST(BoundedTransport, ALateAnswerWithinTheBoundIsTheAnswer) {
  HeldCard card;
  oqp11::BoundedTransport t(card, oqp11::kCardAnswerBoundMillis);
  std::vector<unsigned char> reply(64, 0xEE);
  DWORD n = static_cast<DWORD>(reply.size());
  LONG rv = SCARD_F_UNKNOWN_ERROR;
  std::thread caller([&] {
    rv = t.Transmit(1, SCARD_PCI_T1, kPso, sizeof kPso, nullptr, reply.data(), &n);
  });
  card.AwaitHeldCommand();  // the caller waits on the card now
  card.Release();
  caller.join();
  ASSERT_EQ(rv, SCARD_S_SUCCESS);
  ASSERT_EQ(n, sizeof kPso + 2);
  EXPECT_EQ(std::memcmp(reply.data(), kPso, sizeof kPso), 0);
  EXPECT_FALSE(t.Held());
}

TEST(BoundedTransport, ACardThatNeverAnswersEndsAtTheBoundAndHoldsNoOneElse) {
  HeldCard card;
  {
    oqp11::BoundedTransport t(card, 50);
    std::vector<unsigned char> reply(64, 0xEE);
    DWORD n = static_cast<DWORD>(reply.size());
    EXPECT_EQ(t.Transmit(1, SCARD_PCI_T1, kPso, sizeof kPso, nullptr, reply.data(), &n),
              SCARD_E_TIMEOUT);
    EXPECT_TRUE(t.Held());
    EXPECT_EQ(reply, std::vector<unsigned char>(64, 0xEE)) << "nothing written after the bound";

    // While the card holds the command, nothing reaches it and nothing waits.
    const int before = card.calls;
    DWORD state = 0;
    EXPECT_EQ(t.Status(1, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_TIMEOUT);
    n = static_cast<DWORD>(reply.size());
    EXPECT_EQ(t.Transmit(1, SCARD_PCI_T1, kPso, sizeof kPso, nullptr, reply.data(), &n),
              SCARD_E_TIMEOUT);
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    EXPECT_EQ(t.Connect(1, "r", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_E_TIMEOUT);
    EXPECT_EQ(card.calls, before);

    // The command comes back at last: the service is free again.
    card.Release();
    while (t.Held()) std::this_thread::yield();
    EXPECT_EQ(t.Status(1, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    n = static_cast<DWORD>(reply.size());
    EXPECT_EQ(t.Transmit(1, SCARD_PCI_T1, kPso, sizeof kPso, nullptr, reply.data(), &n),
              SCARD_S_SUCCESS);
  }
}

}  // namespace
