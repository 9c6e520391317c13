// The object file-system token over the card simulator run in-process: PIN
// fields and lengths on the APDU bytes, the PIN retry of reads, token
// initialisation and PIN reset, the PIN cache, handles and attribute-file
// writes that must not lose the old value.
#include "Fs2fffTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using cnstest::Bytes;

// Fails the first `failCreates` CREATE FILE commands with 6A 84.
class FaultyTransport : public cnstest::SimTransport {
 public:
  using SimTransport::SimTransport;
  // Counts down per refused command, so a value of 1 lets the next CREATE FILE through, which the
  // restore after a failed write depends on.
  int failCreates = 0;
  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST* s, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST* r, unsigned char* reply, DWORD* replyLen) override {
    if (len > 1 && cmd[1] == 0xE0 && failCreates > 0) {
      --failCreates;
      // A refused command never reaches the simulator, so it is recorded here for Sent to find.
      // The card's refusal lies in the status bytes, while the transport itself reports success.
      commands.emplace_back(cmd, cmd + len);
      reply[0] = 0x6A, reply[1] = 0x84, *replyLen = 2;
      return SCARD_S_SUCCESS;
    }
    return SimTransport::Transmit(h, s, cmd, len, r, reply, replyLen);
  }
};

// Holds a simulated card together with the token that talks to it. The token is given a raw
// pointer to the transport, so transport is declared first and destroyed last; moving the struct
// leaves both heap objects where they are.
struct TokenCard {
  std::unique_ptr<FaultyTransport> transport;
  std::unique_ptr<CSCCardOSM4> token;
  cardsim::File& Folder() { return *transport->sim.card().mf().child(0x2FFF); }
  // Returns a reference into the simulator, so a test can change the stored PIN or its tries
  // directly. Takes the reference without the 0x80 bit: object 0x10 is addressed as P2 0x90 in the
  // commands.
  cardsim::Pin& PinObject(uint8_t ref) {
    for (auto& p : Folder().pins)
      if (p.ref == ref) return p;
    throw std::runtime_error("no PIN object");
  }
  // A position in the command log. Taking it just before a call lets Sent and Presented ignore
  // earlier traffic.
  std::size_t Mark() const { return transport->commands.size(); }
  // Commands since mark with this INS.
  std::vector<Bytes> Sent(std::size_t mark, unsigned char ins) const {
    std::vector<Bytes> out;
    for (std::size_t i = mark; i < transport->commands.size(); ++i)
      if (transport->commands[i].size() > 1 && transport->commands[i][1] == ins)
        out.push_back(transport->commands[i]);
    return out;
  }
  // The VERIFY commands since mark that present a value (those without data
  // only read the tries left).
  std::vector<Bytes> Presented(std::size_t mark) const {
    // A VERIFY without data has at most the four header bytes and one length byte, so more than 5
    // bytes means a PIN was sent and a try was at stake.
    std::vector<Bytes> out;
    for (const Bytes& v : Sent(mark, 0x20))
      if (v.size() > 5) out.push_back(v);
    return out;
  }
  // Whether the card holds any PIN as verified.
  bool AnyVerified() { return transport->sim.card().security().size() != 0; }
};

using fstest::Layout;

// The transport is attached before Create, so commands sent from there on reach the simulator and
// not a reader. The log may already hold some when a test starts, which is why tests take a Mark
// first.
TokenCard MakeTokenCard(const cardsim::Fs2fffCardLayout& layout) {
  TokenCard c;
  c.transport = std::make_unique<FaultyTransport>(
      cardsim::parseProfile(cardsim::fs2fffCardProfileJson(layout), "/"));
  c.token = std::make_unique<CSCCardOSM4>("Virtual PCD 00 00");
  c.token->SetupInstance();
  c.token->UseTransport(c.transport.get());
  c.token->SetSCContext(1);
  if (!c.token->Create(nullptr)) throw std::runtime_error("token not created");
  return c;
}

// Pads with 0xFF up to the field length: "1234" in a field of 8 becomes 31 32 33 34 FF FF FF FF. A
// PIN longer than the field would be cut.
Bytes Field(const std::string& pin, std::size_t length) {
  Bytes b(pin.begin(), pin.end());
  b.resize(length, 0xFF);
  return b;
}

// head must already contain the length byte, since it is not derived from data.
Bytes Apdu(std::initializer_list<unsigned char> head, const Bytes& data) {
  Bytes b(head);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

using fstest::U;

// The field length and minimum of a case follow from its byte 54. Login checks only the upper
// limit: with 0x66 the four-digit PIN is below the minimum of 6 and is still sent, padded to 6
// bytes. ChangePIN applies both limits to the new PIN.
TEST(Fs2fffToken, PinLengthsOnTheApduBytes) {
  struct Case {
    unsigned char byte54;
    std::size_t field;
    std::size_t min;
  } cases[] = {{0x84, 8, 4}, {0x00, 8, 0}, {0x66, 6, 6}, {0xC4, 8, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.byte54));
    cardsim::Fs2fffCardLayout l = Layout();
    l.pinLimits = c.byte54;
    l.pin = "1234";
    l.withObjects = false;
    TokenCard card = MakeTokenCard(l);
    CSCCardOSM4& t = *card.token;

    std::size_t mark = card.Mark();
    EXPECT_EQ(t.Login(CKU_USER, U("123456789"), 9), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(card.Sent(mark, 0x20).empty());
    mark = card.Mark();
    ASSERT_EQ(t.Login(CKU_USER, U("1234"), 4), CKR_OK);
    const auto verify = card.Presented(mark);
    ASSERT_EQ(verify.size(), 1u);
    // The login leaves nothing verified on the card.
    EXPECT_EQ(card.Sent(mark, 0xEA).size(), 1u);
    EXPECT_FALSE(card.AnyVerified());
    EXPECT_EQ(verify[0], Apdu({0x00, 0x20, 0x00, 0x90, static_cast<unsigned char>(c.field)},
                              Field("1234", c.field)));

    // The limits judge the caller's PIN; the card gets the field.
    mark = card.Mark();
    const std::string tooShort(c.min ? c.min - 1 : 0, '7');
    if (c.min) {
      EXPECT_EQ(t.ChangePIN(U("1234"), 4, U(tooShort.c_str()), tooShort.size()), CKR_PIN_LEN_RANGE);
      EXPECT_EQ(card.Mark(), mark);
    }
    EXPECT_EQ(t.ChangePIN(U("1234"), 4, U("123456789"), 9), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(card.Mark(), mark);
    const std::string fresh = c.field == 6 ? "654321" : "7654";
    ASSERT_EQ(t.ChangePIN(U("1234"), 4, U(fresh.c_str()), fresh.size()), CKR_OK);
    const auto change = card.Sent(mark, 0x24);
    ASSERT_EQ(change.size(), 1u);
    // P1 is 01 and the data is the new PIN alone; the old one is not part of this command.
    EXPECT_EQ(change[0], Apdu({0x00, 0x24, 0x01, 0x90, static_cast<unsigned char>(c.field)},
                              Field(fresh, c.field)));
    ASSERT_EQ(t.Logout(), CKR_OK);
    EXPECT_EQ(t.Login(CKU_USER, U(fresh.c_str()), fresh.size()), CKR_OK);
  }
}

TEST(Fs2fffToken, WrongLengthAnswerGetsTheBarePin) {
  cardsim::Fs2fffCardLayout l = Layout();
  l.withObjects = false;
  TokenCard card = MakeTokenCard(l);
  card.PinObject(0x10).value = Bytes{'1', '2', '3', '4'};  // kept unpadded by this card
  const std::size_t mark = card.Mark();
  ASSERT_EQ(card.token->Login(CKU_USER, U("1234"), 4), CKR_OK);
  const auto verify = card.Presented(mark);
  // The first VERIFY carries the padded field, which cannot match the stored four-byte PIN; the
  // card's answer makes the token repeat it once with the PIN alone and length 4.
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_EQ(verify[1], Apdu({0x00, 0x20, 0x00, 0x90, 0x04}, Field("1234", 4)));
  unsigned char in = 0;
  unsigned long type = 0, len = 0;
  unsigned char* pin = nullptr;
  // The arguments are filled by reference. The cached PIN is the form the caller gave, without
  // padding.
  card.token->GetCredentials(in, type, pin, len);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::memcmp(pin, "1234", 4), 0);
}

TEST(Fs2fffToken, PrivateReadRefusedOnceGetsOneVerifyAndOneRepeat) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  ASSERT_EQ(t.Login(CKU_USER, U("12345678"), 8), CKR_OK);
  card.transport->sim.card().security().clear();  // the card forgot the PIN
  const std::size_t mark = card.Mark();
  char value[32] = {};
  CK_ATTRIBUTE a = {CKA_VALUE, value, sizeof value};
  ASSERT_EQ(t.GetAttributeValue(t.Fid2Handle(0x8740), &a, 1), CKR_OK);  // "Dato privato"
  EXPECT_EQ(std::string(value, a.ulValueLen), "valore privato");
  const auto verify = card.Presented(mark);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0][3], 0x90);
  // Without a login the card's refusal is the answer, and nothing is sent.
  ASSERT_EQ(t.Logout(), CKR_OK);
  const std::size_t mark2 = card.Mark();
  a = {CKA_VALUE, value, sizeof value};
  EXPECT_EQ(t.GetAttributeValue(t.Fid2Handle(0x8740), &a, 1), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_TRUE(card.Sent(mark2, 0x20).empty());
}

// The token's flags tell the tries as they go (the card asked without a
// try used).
TEST(Fs2fffToken, WrongPinsCountDownToLocked) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  auto pinFlags = [&] {
    CK_TOKEN_INFO info;
    EXPECT_EQ(t.GetInfo(&info), CKR_OK);
    return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  };
  EXPECT_EQ(pinFlags(), 0u);
  EXPECT_EQ(t.Login(CKU_USER, U("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.PinObject(0x10).triesLeft, 2);
  EXPECT_EQ(pinFlags(), CKF_USER_PIN_COUNT_LOW);
  EXPECT_EQ(card.PinObject(0x10).triesLeft, 2);
  EXPECT_EQ(t.Login(CKU_USER, U("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(pinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  // The third wrong PIN uses the last try and is answered as locked, not as incorrect. From then
  // on the right PIN is refused too, and the final-try flag gives way to the locked one.
  EXPECT_EQ(t.Login(CKU_USER, U("00000000"), 8), CKR_PIN_LOCKED);
  EXPECT_EQ(pinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED);
  EXPECT_EQ(t.Login(CKU_USER, U("12345678"), 8), CKR_PIN_LOCKED);
  EXPECT_FALSE(t.isLoggedin(CKU_USER));
}

// An SO PIN of eight FF bytes is accepted within two VERIFY commands that carry data; the default
// takes one more.
TEST(Fs2fffToken, InitTokenOnBlankCards) {
  struct Case {
    const char* what;
    std::optional<std::string> soPin;
    std::size_t soVerifies;  // VERIFY with data
  } cases[] = {{"eight FF bytes", std::nullopt, 2}, {"the default", "59302716", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cardsim::Fs2fffCardLayout l = Layout();
    l.blank = true;
    l.soPin = c.soPin;
    l.label = "old label bytes";
    TokenCard card = MakeTokenCard(l);
    CSCCardOSM4& t = *card.token;
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Nuovo", 5);
    const std::size_t mark = card.Mark();
    ASSERT_EQ(t.InitToken(U("87654321"), 8, label), CKR_OK);
    std::size_t withData = 0;
    for (const Bytes& v : card.Sent(mark, 0x20)) withData += v.size() > 5 ? 1 : 0;
    EXPECT_EQ(withData, c.soVerifies);
    EXPECT_EQ(card.PinObject(0x11).value, Field("87654321", 8));
    // The label fills bytes 14 to 45, and the eight bytes after it are cleared. In byte 62 a clear
    // bit 0 means initialised, and a set bit 1 means there is no user PIN yet.
    const Bytes& d = card.Folder().child(0x0000)->data;
    EXPECT_EQ(d[62] & 0x01, 0);
    EXPECT_EQ(d[62] & 0x02, 0x02);  // the user PIN is still to be set
    EXPECT_EQ(std::string(d.begin() + 14, d.begin() + 46),
              std::string(reinterpret_cast<char*>(label), 32));
    EXPECT_EQ(Bytes(d.begin() + 46, d.begin() + 54), Bytes(8, 0));
    EXPECT_FALSE(t.isLoggedin(CKU_SO));
    // Once initialised: refused after reading the descriptor, no VERIFY.
    const std::size_t again = card.Mark();
    EXPECT_EQ(t.InitToken(U("87654321"), 8, label), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(card.Sent(again, 0x20).empty());
  }
}

TEST(Fs2fffToken, InitTokenWithSmallLimitsAndNullLabel) {
  cardsim::Fs2fffCardLayout l = Layout();
  l.blank = true;
  l.pinLimits = 0x66;
  l.pin = "123456";
  TokenCard card = MakeTokenCard(l);
  const Bytes before = card.Folder().child(0x0000)->data;
  EXPECT_EQ(card.token->InitToken(U("87654321"), 8, nullptr), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(card.token->InitToken(U("654321"), 6, nullptr), CKR_OK);
  Bytes after = card.Folder().child(0x0000)->data;
  EXPECT_EQ(after[62], before[62] & ~0x01);
  // Putting byte 62 back allows one comparison over the whole file. The label bytes are part of
  // it, so a null label must leave the old label alone.
  after[62] = before[62];
  EXPECT_EQ(after, before);  // only flag bit 0 changed
  EXPECT_EQ(card.token->Login(CKU_SO, U("654321"), 6), CKR_OK);
}

TEST(Fs2fffToken, InitTokenGuardsTheSoPin) {
  // Too few tries left: refused before any try.
  {
    cardsim::Fs2fffCardLayout l = Layout();
    l.blank = true;
    l.soPin = "11111111";
    TokenCard card = MakeTokenCard(l);
    card.PinObject(0x11).triesLeft = 2;
    const std::size_t mark = card.Mark();
    EXPECT_EQ(card.token->InitToken(U("87654321"), 8, nullptr), CKR_FUNCTION_FAILED);
    for (const Bytes& v : card.Sent(mark, 0x20)) EXPECT_LE(v.size(), 5u);
    EXPECT_EQ(card.PinObject(0x11).triesLeft, 2);
  }
  // The descriptor cannot be written: the SO PIN goes back, and a later
  // try succeeds.
  {
    cardsim::Fs2fffCardLayout l = Layout();
    l.blank = true;
    TokenCard card = MakeTokenCard(l);
    cardsim::File& desc = *card.Folder().child(0x0000);
    // Makes the descriptor write fail when the SO PIN has already been replaced, so InitToken must
    // undo that change; otherwise the card would keep a new SO PIN on a token that is still blank.
    desc.access[1] = 0xFF;
    EXPECT_NE(card.token->InitToken(U("87654321"), 8, nullptr), CKR_OK);
    EXPECT_EQ(card.PinObject(0x11).value, Bytes(8, 0xFF));
    desc.access[1] = 0x00;
    // The card was changed from outside the token, so what the token has cached is dropped before
    // the second try.
    card.token->InvalidateCache();
    EXPECT_EQ(card.token->InitToken(U("87654321"), 8, nullptr), CKR_OK);
  }
}

TEST(Fs2fffToken, InitPinSetsTheUserPin) {
  cardsim::Fs2fffCardLayout l = Layout();
  l.blank = true;
  TokenCard card = MakeTokenCard(l);
  CSCCardOSM4& t = *card.token;
  std::size_t mark = card.Mark();
  // A null PIN is rejected before the login state is looked at; neither refusal reaches the card.
  EXPECT_EQ(t.InitPIN(nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(t.InitPIN(U("1234"), 4), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card.Mark(), mark);
  ASSERT_EQ(t.Login(CKU_SO, Bytes(8, 0xFF).data(), 8), CKR_OK);
  mark = card.Mark();
  EXPECT_EQ(t.InitPIN(U("123456789"), 9), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(card.Mark(), mark);
  ASSERT_EQ(t.InitPIN(U("1234"), 4), CKR_OK);
  const auto reset = card.Sent(mark, 0x2C);
  ASSERT_EQ(reset.size(), 1u);
  // The reset command carries two fields, the SO PIN and the new user PIN: 8 + 8 = 16 = 0x10
  // bytes. On this card the SO PIN is eight FF bytes.
  Bytes data = Bytes(8, 0xFF);
  const Bytes field = Field("1234", 8);
  data.insert(data.end(), field.begin(), field.end());
  EXPECT_EQ(reset[0], Apdu({0x00, 0x2C, 0x00, 0x90, 0x10}, data));
  EXPECT_EQ(card.Folder().child(0x0000)->data[62] & 0x02, 0);
  CK_TOKEN_INFO info;
  ASSERT_EQ(t.GetInfo(&info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_INITIALIZED);
  ASSERT_EQ(t.Logout(), CKR_OK);
  EXPECT_EQ(t.Login(CKU_USER, U("1234"), 4), CKR_OK);
}

TEST(Fs2fffToken, PinCacheIsWipedWhole) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  const Bytes long23(23, 0x5A);
  // The buffer has 23 bytes and the length says 24, so the call has to refuse before it copies
  // anything. 23 is the longest PIN the cache takes.
  EXPECT_EQ(t.SetLoggedIn(1, CKU_USER, const_cast<unsigned char*>(long23.data()), 24),
            CKR_PIN_LEN_RANGE);
  ASSERT_EQ(t.SetLoggedIn(1, CKU_USER, const_cast<unsigned char*>(long23.data()), 23), CKR_OK);
  unsigned char in = 0;
  unsigned long type = 0, len = 0;
  unsigned char* pin = nullptr;
  // pin becomes a pointer into the token's own storage, which is what lets the test look at the
  // cache after Logout. The 23 bytes themselves must be zero; resetting the length is not enough.
  t.GetCredentials(in, type, pin, len);
  ASSERT_EQ(len, 23u);
  ASSERT_EQ(t.Logout(), CKR_OK);
  EXPECT_EQ(Bytes(pin, pin + 23), Bytes(23, 0));
  // The second way out of a login, SetLoggedIn with 0, has to wipe as Logout does.
  ASSERT_EQ(t.SetLoggedIn(1, CKU_USER, const_cast<unsigned char*>(long23.data()), 23), CKR_OK);
  ASSERT_EQ(t.SetLoggedIn(0, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(pin, pin + 23), Bytes(23, 0));
}

TEST(Fs2fffToken, HandlesNeverZeroAndDifferPerToken) {
  auto zero = CSCCardOSM4::s_maskSource;
  // A fixed source with nothing above the low 16 bits tests the weak end: handles must still be
  // non-zero and map back to their FID.
  CSCCardOSM4::s_maskSource = [] { return static_cast<std::uint64_t>(0x1234); };
  CSCCardOSM4 weak("r");
  // Put back before a and b are built, since the source is static and shared by the tokens.
  CSCCardOSM4::s_maskSource = zero;
  for (unsigned long fid : {0x8000ul, 0x8020ul, 0x9F40ul}) {
    EXPECT_NE(weak.Fid2Handle(fid), 0u);
    EXPECT_EQ(weak.Handle2Fid(weak.Fid2Handle(fid)), fid);
  }
  CSCCardOSM4 a("r"), b("r");
  EXPECT_NE(a.Fid2Handle(0x8020), b.Fid2Handle(0x8020));
  EXPECT_NE(a.Fid2Handle(0x8020) >> 16, 0u);
}

TEST(Fs2fffToken, AttributeWritesKeepTheOldValueOnFailure) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  ASSERT_EQ(t.Login(CKU_USER, U("12345678"), 8), CKR_OK);
  ASSERT_EQ(t.SelectP11DF(1), 0);
  const unsigned short fid = 0x8641;  // label of "Dato pubblico"
  const Bytes old = card.Folder().child(fid)->data;
  _M4_FileInfo_common info(0x00);
  info.fileDescriptor = 1;

  // Fits: written in place, the rest zeroed.
  const unsigned char shorter[] = {'a', 'b', 'c'};
  ASSERT_EQ(t.FillAttributeFile(fid, 0, shorter, 3, &info), 0);
  // Five header bytes and three value bytes; the file keeps its size, so zeros replace the rest of
  // the old value.
  Bytes expect = {0x00, 0x00, 0x03, 0x51, 0x4A, 'a', 'b', 'c'};
  expect.resize(old.size(), 0x00);
  EXPECT_EQ(card.Folder().child(fid)->data, expect);

  // Longer, and the card refuses the new file: the old bytes come back.
  const std::string longer(40, 'x');
  // A 40-byte value needs 45 bytes and does not fit, so the file must be created anew. Only the
  // first CREATE FILE fails, which leaves a later one free to bring the old file back with the
  // contents of the previous step.
  card.transport->failCreates = 1;
  EXPECT_EQ(t.FillAttributeFile(fid, 0, reinterpret_cast<const unsigned char*>(longer.data()),
                                longer.size(), &info),
            0x6A84);
  ASSERT_NE(card.Folder().child(fid), nullptr);
  EXPECT_EQ(card.Folder().child(fid)->data, expect);

  // Longer and accepted: a new file of the new size.
  ASSERT_EQ(t.FillAttributeFile(fid, 0, reinterpret_cast<const unsigned char*>(longer.data()),
                                longer.size(), &info),
            0);
  EXPECT_EQ(card.Folder().child(fid)->data.size(), 45u);
  EXPECT_EQ(card.transport->sim.onControl("fs2fff-check"), "OK");

  // An empty value deletes the file, also when there is none.
  EXPECT_EQ(t.FillAttributeFile(fid, 0, nullptr, 0, &info), 0);
  EXPECT_EQ(card.Folder().child(fid), nullptr);
  EXPECT_EQ(t.FillAttributeFile(fid, 0, nullptr, 0, &info), 0);
}

TEST(Fs2fffToken, ReferenceFormWritesAndReadsThroughItsPath) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  ASSERT_EQ(t.Login(CKU_USER, U("12345678"), 8), CKR_OK);
  ASSERT_EQ(t.SelectP11DF(1), 0);
  _M4_FileInfo_common info(0x00), valueInfo(0x00);
  info.fileDescriptor = valueInfo.fileDescriptor = 1;
  const unsigned char path[] = {0x2F, 0xFF, 0x7A, 0x02};
  const unsigned char value[] = {'v'};  // shorter than its own path
  fs2fff::AttributeHeader h;
  h.flags = fs2fff::kAttrReference;
  ASSERT_EQ(t.FillAttributeFileEx(0x8648, h, value, 1, &info, path, 2, &valueInfo, nullptr, 0, 0),
            0);
  const cardsim::File* attr = card.Folder().child(0x8648);
  ASSERT_NE(attr, nullptr);
  EXPECT_GE(attr->data.size(), 10u);  // 6 + 2n: the path fits
  ASSERT_NE(card.Folder().child(0x7A02), nullptr);
  // The value file holds the bare value; flags, length and CRC stay in the attribute file.
  EXPECT_EQ(card.Folder().child(0x7A02)->data, Bytes{'v'});
  char out[8] = {};
  CK_ATTRIBUTE a = {CKA_VALUE, out, sizeof out};
  ASSERT_EQ(t.GetAttributeValue(t.Fid2Handle(0x8640), &a, 1), CKR_OK);
  EXPECT_EQ(std::string(out, a.ulValueLen), "v");
  EXPECT_EQ(card.transport->sim.onControl("fs2fff-check"), "OK");

  // A path length from the card that is odd, too long or beyond the file.
  for (unsigned char p : {3, 18, 8}) {
    SCOPED_TRACE(int(p));
    cardsim::File* f = card.Folder().child(0x8648);
    f->data[5] = p;
    // The length byte was changed behind the token's back, so the cache has to go or the read
    // could still use the old path.
    t.InvalidateCache();
    a = {CKA_VALUE, out, sizeof out};
    EXPECT_EQ(t.GetAttributeValue(t.Fid2Handle(0x8640), &a, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
}

TEST(Fs2fffToken, AllocationTablesOnTheCard) {
  cardsim::Fs2fffCardLayout l = Layout();
  l.withObjects = false;
  l.objectCount = 31;
  TokenCard card = MakeTokenCard(l);
  CSCCardOSM4& t = *card.token;
  ASSERT_EQ(t.Login(CKU_USER, U("12345678"), 8), CKR_OK);
  long one[1];
  // A pointer and count pair belongs to one allocation table; a null pointer with 0 leaves that
  // table out.
  ASSERT_EQ(t.FindFreeObjects(one, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(one[0], 31);
  ASSERT_EQ(t.UpdateObjectsTable(1, one, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  // Byte 5 covers indices 24 to 31, so index 31 is its top bit: 7F becomes FF, and clearing
  // returns it to 7F.
  EXPECT_EQ(card.Folder().child(0x0000)->data[5], 0xFF);
  long none[1];
  EXPECT_EQ(t.FindFreeObjects(none, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            0xFFFFFFFFL);
  ASSERT_EQ(t.UpdateObjectsTable(0, one, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(card.Folder().child(0x0000)->data[5], 0x7F);
  _M4_MainFSFile d{};
  EXPECT_EQ(t.WriteMainFSFile(d, 60, 5, 0), 0x6A80);
}

TEST(Fs2fffToken, SearchBatchOfNoneKeepsThePosition) {
  TokenCard card = MakeTokenCard(Layout());
  CSCCardOSM4& t = *card.token;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
  CGenericCookie cookie;
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n = 0;
  // With room for 0 handles the cookie must not advance; the next call with the same cookie still
  // starts at the first match.
  ASSERT_EQ(t.GetObjs(&tmpl, 1, h, &n, cookie), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = 4;
  ASSERT_EQ(t.GetObjs(&tmpl, 1, h, &n, cookie), CKR_OK);
  // Nobody is logged in, so the private object 0x8740 at index 7 is missing between 0x8640 and
  // 0x8840.
  ASSERT_EQ(n, 3u);  // the three public data objects, in index order
  EXPECT_EQ(t.Handle2Fid(h[0]), 0x8640u);
  EXPECT_EQ(t.Handle2Fid(h[1]), 0x8840u);
  EXPECT_EQ(t.Handle2Fid(h[2]), 0x8A40u);
}

TEST(Fs2fffToken, SimulatorStoreCheckNamesWhatIsWrong) {
  TokenCard card = MakeTokenCard(Layout());
  cardsim::Simulator& sim = card.transport->sim;
  ASSERT_EQ(sim.onControl("fs2fff-check"), "OK");
  card.Folder().child(0x8641)->data[5] ^= 0x01;  // a label byte
  card.Folder().child(0x0000)->data[5] |= 0x80;  // index 31 without a file
  // Byte 8 belongs to the secret-key table, and 0x02 marks its entry 1, which no key refers to.
  // One check has to report the three faults together.
  card.Folder().child(0x0000)->data[8] |= 0x02;  // a secret-key entry unused
  const std::string r = sim.onControl("fs2fff-check");
  EXPECT_NE(r.find("8641: bad CRC"), std::string::npos) << r;
  EXPECT_NE(r.find("object 31 marked used without a main file"), std::string::npos) << r;
  EXPECT_NE(r.find("secret-key table entry 1 held by 0 keys"), std::string::npos) << r;
  // The reply shows the bytes in hex: flags 00 and length 000D, the 13 characters of "Dato
  // pubblico". The last query names a folder, which has no contents to show and gives an error.
  EXPECT_EQ(sim.onControl("file 3F00/2FFF/8641").substr(0, 9), "OK 00000D") << "label file";
  EXPECT_EQ(sim.onControl("file 3F00/2FFF/8108").substr(0, 5), "OK 10");  // records
  EXPECT_EQ(sim.onControl("file 3F00/2FFF").substr(0, 3), "ERR");
}

TEST(Fs2fffToken, TokenInfo) {
  cardsim::Fs2fffCardLayout l = Layout();
  l.withSerial = false;
  l.limits = {0x00, 0x00, 0x00};
  TokenCard card = MakeTokenCard(l);
  CK_TOKEN_INFO info;
  ASSERT_EQ(card.token->GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), std::string(16, '0'));
  // 0x400 + 8 + 4 + 1: token initialised, user PIN initialised, login required and random
  // generator present.
  EXPECT_EQ(info.flags, 0x40Du);
  EXPECT_EQ(info.ulTotalPrivateMemory, 1040u);
  EXPECT_EQ(info.ulTotalPublicMemory, 31728u);
  EXPECT_EQ(info.ulMaxPinLen, 8u);
  EXPECT_EQ(info.ulMinPinLen, 4u);
  CK_MECHANISM_INFO m;
  ASSERT_EQ(card.token->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &m), CKR_OK);
  EXPECT_EQ(m.ulMaxKeySize, 2048u);
  EXPECT_EQ(card.token->GetMechanismInfo(CKM_AES_CBC, &m), CKR_MECHANISM_INVALID);
}

}  // namespace
