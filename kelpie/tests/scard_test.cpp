// The PC/SC-style layer over simulated HID devices: a USB token and an NFC
// reader on a virtual-time bus.
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "Pn53xDevice.h"
#include "SimFixture.h"
#include "TokenDevice.h"
#include "WinScard.h"
#include "card.h"

using namespace kelpie;
using namespace kelpietest;

namespace {

// The indexes are part of the names, so these constants hold only while the token is the first
// reader found and the NFC reader the second.
constexpr const char* kToken = "Quorix Torvel 00";
constexpr const char* kNfc = "Quorix NFC Torvel 01";
// A SELECT by file identifier: two data bytes, 3F 00, name the master file. It serves throughout
// as a harmless command that shows whether a handle still reaches its card.
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

// Sets up a token that has its card built in and an NFC reader with an empty field, then opens one
// context. The devices go on the bus before the context is established, and tests keep hold of
// them to change the card or the field later.
class Layer : public SimBusTest {
 protected:
  Layer() {
    token = std::make_shared<hidsim::TokenDevice>(BasicProfile());
    bus.add("sim:token", 0x3c5e, 0x2311, "Torvel", token);
    nfc = std::make_shared<hidsim::Pn53xDevice>();
    bus.add("sim:nfc", 0x3c5e, 0x2411, "NFC Torvel", nfc);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  }
  ~Layer() override {
    // A test that releases the context itself sets ctx to 0, which keeps it from being released
    // twice.
    if (ctx) SCardReleaseContext(ctx);
  }
  // Without rv the connect must succeed and a failure is reported here; with rv the caller judges
  // the code itself and may get a handle of 0. A zero context means the fixture's own.
  SCARDHANDLE connect(const char* reader = kToken, DWORD share = SCARD_SHARE_SHARED,
                      LONG* rv = nullptr, SCARDCONTEXT on = 0) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG r = SCardConnect(on ? on : ctx, reader, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h,
                          &proto);
    if (rv)
      *rv = r;
    else
      EXPECT_EQ(r, SCARD_S_SUCCESS);
    return h;
  }
  LONG transmit(SCARDHANDLE h, const Bytes& apdu, Bytes* answer = nullptr) {
    // 300 bytes leave room for the longest short answer, 256 data bytes and 2 status bytes.
    std::uint8_t buf[300];
    DWORD len = sizeof buf;
    LONG rv = SCardTransmit(h, &g_rgSCardT1Pci, apdu.data(), static_cast<DWORD>(apdu.size()),
                            nullptr, buf, &len);
    // On failure the answer becomes empty, so that a caller cannot mistake leftover buffer content
    // for a reply.
    if (answer) answer->assign(buf, buf + (rv == SCARD_S_SUCCESS ? len : 0));
    return rv;
  }
  std::shared_ptr<hidsim::TokenDevice> token;
  std::shared_ptr<hidsim::Pn53xDevice> nfc;
  SCARDCONTEXT ctx = 0;
};

// All the calls are made while the table is being initialised, in row order, and the checks
// follow. A row therefore must not change anything a later row depends on. The literals 2 and 3
// are the shared mode and both protocols.
TEST_F(Layer, ResultCodesOfBadHandlesAndArguments) {
  // Only one context is open, so a value 100 away from it belongs to nobody. The handle 999 plays
  // the same part for cards, none of which is connected here.
  const SCARDCONTEXT bad = ctx + 100;
  DWORD len = 0, proto = 0;
  SCARDHANDLE h = 0;
  SCARD_READERSTATE_A rs{};
  rs.szReader = kToken;
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  } cases[] = {
      {"GetStatusChange n=0 needs no context", SCardGetStatusChange(bad, 0, nullptr, 0),
       SCARD_S_SUCCESS},
      {"GetStatusChange null states", SCardGetStatusChange(ctx, 0, nullptr, 1),
       SCARD_E_INVALID_PARAMETER},
      {"GetStatusChange bad context", SCardGetStatusChange(bad, 0, &rs, 1), SCARD_E_INVALID_HANDLE},
      {"ListReaders bad context", SCardListReaders(bad, nullptr, nullptr, &len),
       SCARD_E_INVALID_HANDLE},
      {"Connect bad context", SCardConnect(bad, kToken, 2, 3, &h, &proto), SCARD_E_INVALID_HANDLE},
      {"Connect null reader", SCardConnect(ctx, nullptr, 2, 3, &h, &proto),
       SCARD_E_INVALID_PARAMETER},
      {"Connect unknown reader", SCardConnect(ctx, "Quorix Torvel 07", 2, 3, &h, &proto),
       SCARD_E_UNKNOWN_READER},
      {"IsValidContext", SCardIsValidContext(bad), SCARD_E_INVALID_HANDLE},
      {"ListReaderGroups", SCardListReaderGroups(ctx, nullptr, &len), SCARD_E_UNEXPECTED},
      {"Cancel bad context", SCardCancel(bad), SCARD_E_INVALID_HANDLE},
      {"Transmit bad handle", transmit(999, kSelectMf), SCARD_E_INVALID_HANDLE},
      {"Status bad handle", SCardStatus(999, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
       SCARD_E_INVALID_HANDLE},
      {"Disconnect bad handle", SCardDisconnect(999, 0), SCARD_E_INVALID_HANDLE},
      {"BeginTransaction bad handle", SCardBeginTransaction(999), SCARD_E_INVALID_HANDLE},
      {"Release bad context", SCardReleaseContext(bad), SCARD_E_INVALID_HANDLE},
      {"ListCards", SCardListCards(), SCARD_E_UNEXPECTED},
      {"GetAttrib", SCardGetAttrib(), SCARD_E_UNEXPECTED},
      {"ReadCache", SCardReadCache(), SCARD_W_CACHE_ITEM_NOT_FOUND},
      {"IntroduceReader", SCardIntroduceReader(), SCARD_S_SUCCESS},
      {"WriteCache", SCardWriteCache(), SCARD_S_SUCCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(Layer, ListReadersSortsAndAutoAllocates) {
  DWORD len = 0;
  ASSERT_EQ(SCardListReaders(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  // Names are separated by NUL and the list ends with one more: 20 + 1 + 16 + 1 + 1 = 39 bytes.
  // The NFC reader comes first because the order is by name and not by index. Starting from a
  // std::string matters, since adding '\0' to a plain pointer would append nothing.
  const std::string want = std::string(kNfc) + '\0' + kToken + '\0' + '\0';
  EXPECT_EQ(len, want.size());
  std::string small(len - 1, 'x');
  // One byte short is refused, and the length variable then tells the caller what is needed, so a
  // retry with that size can succeed.
  DWORD smallLen = len - 1;
  EXPECT_EQ(SCardListReaders(ctx, nullptr, small.data(), &smallLen), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(smallLen, len);
  char* block = nullptr;
  // With this value as the length, the buffer argument is really the address of a pointer that
  // receives the new block. The call overwrites the variable with the actual length, so it must be
  // set again before each such call, as the second one does inside its argument.
  DWORD autoLen = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&block), &autoLen),
            SCARD_S_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, autoLen), want);
  EXPECT_EQ(SCardFreeMemory(ctx, block), SCARD_S_SUCCESS);  // ASan: freed exactly once
  // A block freed through context 0 is found too.
  ASSERT_EQ(SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&block),
                             &(autoLen = SCARD_AUTOALLOCATE)),
            SCARD_S_SUCCESS);
  EXPECT_EQ(SCardFreeMemory(0, block), SCARD_S_SUCCESS);
  // With no device on the bus.
  bus.unplug("sim:token");
  bus.unplug("sim:nfc");
  len = 0;
  EXPECT_EQ(SCardListReaders(ctx, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(Layer, ConnectTransmitAndStatus) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  // The mask 0x8 contains neither T=0 nor T=1, so there is no protocol to agree on.
  EXPECT_EQ(SCardConnect(ctx, kToken, SCARD_SHARE_SHARED, 0x8, &h, &proto), SCARD_E_PROTO_MISMATCH);
  h = connect();
  Bytes answer;
  ASSERT_EQ(transmit(h, kSelectMf, &answer), SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  // The last two bytes of an answer are the status word, and 90 as the first of them means
  // success.
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  char name[64];
  DWORD nameLen = sizeof name, state = 0, atrLen = 36;
  std::uint8_t atr[36];
  ASSERT_EQ(SCardStatus(h, name, &nameLen, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_STREQ(name, kToken);
  // The returned length counts the terminating NUL: 16 characters give 17.
  EXPECT_EQ(nameLen, std::strlen(kToken) + 1);
  EXPECT_EQ(state, SCARD_PRESENT | SCARD_POWERED) << "card states, not event states";
  EXPECT_EQ(Hex(atr, atrLen), Hex(token->card().atr()));
  // Three bytes cannot hold the name. The call fails but still reports the 17 it needs, as
  // SCardListReaders does.
  nameLen = 3;
  EXPECT_EQ(SCardStatus(h, name, &nameLen, nullptr, nullptr, nullptr, nullptr),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameLen, std::strlen(kToken) + 1);
  std::uint8_t* atrBlock = nullptr;
  atrLen = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardState(h, &state, &proto, reinterpret_cast<std::uint8_t*>(&atrBlock), &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Hex(atrBlock, atrLen), Hex(token->card().atr()));
  EXPECT_EQ(SCardFreeMemory(ctx, atrBlock), SCARD_S_SUCCESS);
  // Disposition 3 only drops the handle (a status query, no power command).
  bus.clearLog();
  EXPECT_EQ(SCardDisconnect(h, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
  // The only command allowed on the bus is the status query. An empty log passes as well, so the
  // loop forbids power commands without requiring any traffic.
  for (const auto& c : bus.commands("sim:token")) EXPECT_EQ(Hex(c), "01 01 00 00 00");
  EXPECT_EQ(transmit(h, kSelectMf), SCARD_E_INVALID_HANDLE);
}

// A shared connect needs a card, while a direct one only needs the reader. The direct handle is
// valid, yet sending a command through it reports the card as removed.
TEST_F(Layer, DirectShareOnAReaderWithoutCard) {
  LONG rv = 0;
  connect(kNfc, SCARD_SHARE_SHARED, &rv);
  EXPECT_EQ(rv, SCARD_E_NO_SMARTCARD);
  const SCARDHANDLE h = connect(kNfc, SCARD_SHARE_DIRECT);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(transmit(h, kSelectMf), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // A reader that does not answer its status gives no handle at all.
  bus.faults("sim:nfc").failOpens = 1000;
  connect(kNfc, SCARD_SHARE_DIRECT, &rv);
  EXPECT_EQ(rv, SCARD_E_READER_UNAVAILABLE);
}

// The handle that asks for the reset goes on working, while each other handle on the card gets the
// reset code until it reconnects itself. Neither a failed transmit nor a status call clears that
// condition.
TEST_F(Layer, AResetThroughOneHandleIsSeenOnTheOther) {
  const SCARDHANDLE a = connect();
  const SCARDHANDLE b = connect();
  DWORD proto = 0;
  ASSERT_EQ(SCardReconnect(a, SCARD_SHARE_SHARED, 3, SCARD_RESET_CARD, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(a, kSelectMf), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(b, kSelectMf), SCARD_W_RESET_CARD);
  EXPECT_EQ(SCardStatus(b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            SCARD_W_RESET_CARD);
  EXPECT_EQ(transmit(b, kSelectMf), SCARD_W_RESET_CARD) << "until reconnected";
  // Reconnecting with the leave disposition acknowledges the reset without causing another, so a
  // is not disturbed in turn.
  ASSERT_EQ(SCardReconnect(b, SCARD_SHARE_SHARED, 3, SCARD_LEAVE_CARD, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(b, kSelectMf), SCARD_S_SUCCESS);
  // Disconnecting with a reset does the same to a.
  EXPECT_EQ(SCardDisconnect(b, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(a, kSelectMf), SCARD_W_RESET_CARD);
  EXPECT_EQ(SCardDisconnect(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// A context owns the handles made through it: releasing one context ends its own handles and
// leaves those of the other working, although both are on the same reader.
TEST_F(Layer, ReleasingContextsDropsTheirCards) {
  SCARDCONTEXT other = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  const SCARDHANDLE mine = connect();
  const SCARDHANDLE theirs = connect(kToken, SCARD_SHARE_SHARED, nullptr, other);
  ASSERT_EQ(SCardReleaseContext(other), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(theirs, kSelectMf), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(transmit(mine, kSelectMf), SCARD_S_SUCCESS);
  // The last context goes with handles still out: readers and cards go.
  ASSERT_EQ(SCardReleaseContext(ctx), SCARD_S_SUCCESS);
  // Tells the destructor that the context is already gone.
  ctx = 0;
  EXPECT_TRUE(s_readers.empty());
  EXPECT_EQ(transmit(mine, kSelectMf), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardDisconnect(mine, SCARD_RESET_CARD), SCARD_E_INVALID_HANDLE);
}

// The listing between the unplug and the transmit makes the layer look at the bus again. It still
// succeeds, since the NFC reader remains, and the token's handle has become invalid rather than
// merely without a card.
TEST_F(Layer, AReaderThatLeavesTakesItsHandles) {
  const SCARDHANDLE h = connect();
  bus.unplug("sim:token");
  DWORD len = 0;
  ASSERT_EQ(SCardListReaders(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(h, kSelectMf), SCARD_E_INVALID_HANDLE);
}

TEST_F(Layer, GetStatusChangeSeesChangesAndTimesOut) {
  // Zeroed entries claim no known state, so the first call reports everything as changed and
  // returns at once.
  SCARD_READERSTATE_A rs[2] = {};
  rs[0].szReader = kToken;
  rs[1].szReader = kNfc;
  ASSERT_EQ(SCardGetStatusChange(ctx, 0, rs, 2), SCARD_S_SUCCESS);
  // Only the lower 16 bits hold the state flags compared here; the upper half may carry an event
  // counter. The token counts as in use although this test has connected no handle.
  EXPECT_EQ(rs[0].dwEventState & 0xFFFF,
            SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED);
  EXPECT_EQ(Hex(rs[0].rgbAtr, rs[0].cbAtr), Hex(token->card().atr()));
  EXPECT_EQ(rs[1].dwEventState & 0xFFFF, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  // Feeding the reported state back as the known one is what turns the next call into a wait for a
  // difference.
  for (auto& r : rs) r.dwCurrentState = r.dwEventState;
  // Nothing changes: one pass and one pause of 100 ms per pass.
  const std::uint64_t slept = clock.sleptMs();
  EXPECT_EQ(SCardGetStatusChange(ctx, 0, rs, 2), SCARD_E_TIMEOUT);
  // Even a time-out of 0 costs one pause of virtual time.
  EXPECT_GE(clock.sleptMs() - slept, 100u);
  // A card in the field.
  nfc->insertIsoDep(std::make_shared<cardsim::Card>(BasicProfile()));
  EXPECT_EQ(SCardGetStatusChange(ctx, 1000, rs, 2), SCARD_S_SUCCESS);
  EXPECT_TRUE(rs[1].dwEventState & SCARD_STATE_PRESENT);
  // Cancel ends a wait.
  for (auto& r : rs) r.dwCurrentState = r.dwEventState;
  // The cancel comes before the wait and is remembered, so the next call ends with it instead of
  // using up its 100 seconds.
  ASSERT_EQ(SCardCancel(ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardGetStatusChange(ctx, 100000, rs, 2), SCARD_E_CANCELLED);
  rs[0].szReader = "Nobody 00";
  // An unknown reader gives a different code here than in SCardConnect, which answers
  // SCARD_E_UNKNOWN_READER.
  EXPECT_EQ(SCardGetStatusChange(ctx, 0, rs, 1), SCARD_E_UNEXPECTED);
}

TEST_F(Layer, TransactionsAndControl) {
  const SCARDHANDLE h = connect();
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(h, kSelectMf), SCARD_S_SUCCESS);
  // A connect while this process holds the reader does not wait on itself.
  const SCARDHANDLE second = connect();
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // Starts at a value other than 0, so the check below proves that the call wrote the count.
  DWORD got = 7;
  std::uint8_t out[8];
  EXPECT_EQ(SCardControl132(h, 0x312004, nullptr, 0, out, sizeof out, &got), SCARD_S_SUCCESS);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(SCardControl132(second, 0x312001, nullptr, 0, out, sizeof out, &got),
            SCARD_E_INVALID_PARAMETER);
}

// While a handle holds the reader's transaction, another handle that goes
// with a reset or power-off leaves the card as it is; the holder's own
// disconnect keeps its disposition.
TEST_F(Layer, ADisconnectUnderAnotherHandlesTransactionLeavesTheCard) {
  // The holder's transaction stays open through the whole loop, so both dispositions are tried
  // against it.
  const SCARDHANDLE holder = connect();
  ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
  for (DWORD disposition : {SCARD_RESET_CARD, SCARD_UNPOWER_CARD}) {
    SCOPED_TRACE(disposition);
    const SCARDHANDLE other = connect();
    bus.clearLog();
    EXPECT_EQ(SCardDisconnect(other, disposition), SCARD_S_SUCCESS);
    // Status queries are the only traffic permitted, which shows that neither the reset nor the
    // power-off reached the token.
    for (const auto& c : bus.commands("sim:token")) EXPECT_EQ(Hex(c), "01 01 00 00 00");
    EXPECT_EQ(transmit(holder, kSelectMf), SCARD_S_SUCCESS);
    EXPECT_EQ(transmit(other, kSelectMf), SCARD_E_INVALID_HANDLE) << "the handle itself went";
  }
  const SCARDHANDLE other = connect();
  EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // The transaction is taken again so that the holder's disconnect happens inside its own. With
  // the disposition carried out this time, the other handle must find its card reset.
  ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(holder, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(other, kSelectMf), SCARD_W_RESET_CARD) << "the holder's reset is real";
}

// While a handle holds the reader's transaction, a connect that would give
// the card another protocol (a PPS) is refused before anything reaches the
// token, and one that takes the card as it is goes through. Once the
// transaction ends the PPS is made, and every other handle finds its card
// reset.
TEST_F(Layer, AConnectUnderATransactionTakesTheCardAsItIs) {
  const SCARDHANDLE holder = connect();
  ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  bool resets = false;
  // Asks in advance whether such a connect would reset the card. Demanding T=1 alone would, as the
  // card is running another protocol; a mask of 3 accepts the current one and would not.
  ASSERT_EQ(SCardConnectResetsCard(ctx, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &resets),
            SCARD_S_SUCCESS);
  EXPECT_TRUE(resets);
  bus.clearLog();
  EXPECT_EQ(SCardConnect(ctx, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
            SCARD_E_SHARING_VIOLATION);
  // The log was cleared just before, so the refusal is shown to come without even a status query.
  EXPECT_TRUE(bus.commands("sim:token").empty());
  ASSERT_EQ(SCardConnectResetsCard(ctx, kToken, SCARD_SHARE_SHARED, 3, &resets), SCARD_S_SUCCESS);
  EXPECT_FALSE(resets);
  const SCARDHANDLE asItIs = connect();
  EXPECT_EQ(transmit(holder, kSelectMf), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

  // The same request that was refused above now succeeds, the ended transaction being the only
  // difference that matters. The two older handles then see the reset that the protocol change
  // brought.
  ASSERT_EQ(SCardConnect(ctx, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
            SCARD_S_SUCCESS);
  EXPECT_EQ(proto, SCARD_PROTOCOL_T1);
  EXPECT_EQ(transmit(h, kSelectMf), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(holder, kSelectMf), SCARD_W_RESET_CARD);
  EXPECT_EQ(transmit(asItIs, kSelectMf), SCARD_W_RESET_CARD);
  // The card now runs T=1, so the holder reconnects with that protocol. Leaving the card alone is
  // enough to make its handle usable again.
  ASSERT_EQ(SCardReconnect(holder, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto),
            SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(holder, kSelectMf), SCARD_S_SUCCESS);
}

// Listing the readers (as every client's connect does) takes no reader out
// of service meanwhile: a handle asked about its card on another thread at
// that moment still finds its reader.
TEST_F(Layer, AReaderStaysInServiceWhileTheReadersAreListed) {
  const SCARDHANDLE h = connect();
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    char names[256];
    while (!stop) {
      DWORD len = sizeof names;
      SCardListReaders(ctx, nullptr, names, &len);
    }
  });
  // Failures are counted by code and judged after the join. A fatal assertion inside the loop
  // would leave the function with the thread still running, and destroying a joinable std::thread
  // ends the program.
  std::map<LONG, int> failures;
  // The many rounds give the two threads a chance to overlap; a single status call could easily
  // miss the moment in which the list is being rebuilt.
  for (int i = 0; i < 4000; ++i) {
    DWORD state = 0, proto = 0;
    const LONG rv = SCardStatus(h, nullptr, nullptr, &state, &proto, nullptr, nullptr);
    if (rv != SCARD_S_SUCCESS) ++failures[rv];
  }
  stop = true;
  lister.join();
  // The message is built only when the check fails, and then the map has at least one entry, so
  // begin() can be dereferenced.
  EXPECT_TRUE(failures.empty()) << failures.size() << " kinds of failure, the first 0x" << std::hex
                                << failures.begin()->first << " " << std::dec
                                << failures.begin()->second << " times";
}

}  // namespace
