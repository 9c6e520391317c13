// Secure-messaging wrapping against the shared vectors and the byte layouts.
#include "DesMac.h"
#include "SecureMessaging.h"
#include "SmVectors.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using orvo::testing::FromHex;
using orvo::testing::ToHex;
using Bytes = std::vector<unsigned char>;

// Releases with delete[], which fits buffers made with new[]; a null pointer is harmless.
struct Owned {
  unsigned char* p;
  ~Owned() { delete[] p; }
};

// Copies the buffer and frees it. Null becomes an empty vector, so tests that must tell a refusal
// from an empty result look at the raw pointer.
Bytes Take(unsigned char* p, unsigned long n) {
  Owned o{p};
  return p ? Bytes(p, p + n) : Bytes{};
}

// Calls a builder that reports its length through the last argument.
#define BUILD(len, call)      \
  ([&] {                      \
    unsigned char* p_ = call; \
    return Take(p_, len);     \
  }())

// The protected command the module builds for a vector's plain command.
Bytes Wrap(const orvo::testing::Vector& v, bool swapKeys = false) {
  const Bytes cmd = FromHex(v.at("command"));
  const std::string scheme = v.at("scheme");
  if (scheme == "x4") {
    const Bytes key = FromHex(v.at("key"));
    // The plain command is four header bytes, Lc and data. n carries the data length in and the
    // length of the wrapped command out.
    unsigned long n = cmd.size() - 5;
    unsigned char* p = SMx4_SIG_ENC(key.data(), cmd[0], cmd[1], cmd[2], cmd[3], cmd.data() + 5, &n);
    return Take(p, n);
  }
  Bytes enc = FromHex(v.at("enc_key")), mac = FromHex(v.at("mac_key"));
  if (swapKeys) std::swap(enc, mac);
  const Bytes challenge = FromHex(v.at("card_challenge"));
  if (scheme == "C-ext") {
    // The extended form has its length in bytes 5 and 6, high byte first, with the data from byte
    // 7: 01 00 means 256 bytes.
    const unsigned long lc = (static_cast<unsigned long>(cmd[5]) << 8) | cmd[6];
    unsigned int n = 0;
    unsigned char* p = SMxC_EXT_ENC_SIG(mac.data(), enc.data(), challenge.data(), cmd[0], cmd[1],
                                        cmd[2], cmd[3], cmd.data() + 7, lc, 0, &n);
    return Take(p, n);
  }
  // A command of exactly five bytes has no data, and its last byte is Le; in a longer one that
  // byte is Lc. So 00 B0 00 00 10 gives lc 0 and an expected length of 0x10, and four bytes give
  // neither.
  const unsigned long lc = cmd.size() > 5 ? cmd[4] : 0;
  unsigned long n = 0;
  unsigned char* p =
      SMxC_ENC_SIG(mac.data(), enc.data(), challenge.data(), cmd[0], cmd[1], cmd[2], cmd[3],
                   lc ? cmd.data() + 5 : nullptr, lc, cmd.size() == 5 ? cmd[4] : 0, &n);
  return Take(p, n);
}

// Opens a vector's reply; "refused" when it does not verify.
std::string Open(const orvo::testing::Vector& v, bool swapKeys = false) {
  const Bytes cmd = FromHex(v.at("command"));
  const Bytes reply = FromHex(v.at("reply"));
  if (reply.size() == 2) return v.at("reply");  // a bare status word
  Bytes enc = FromHex(v.at("enc_key")), mac = FromHex(v.at("mac_key"));
  if (swapKeys) std::swap(enc, mac);
  const Bytes random = FromHex(v.at("host_random"));
  unsigned long n = 0;
  int verified = 0, prot = 0;
  // Both openers have the same signature, so the scheme only picks the function.
  auto fn = v.at("scheme") == "C-ext" ? SMxC_EXT_VRF_DEC : SMxC_VRF_DEC;
  // The last two bytes are the status word outside the protected body. They are kept from the
  // opener and appended to the result below.
  unsigned char* p = fn(mac.data(), enc.data(), random.data(), cmd[0], cmd[1], cmd[2], cmd[3],
                        reply.data(), reply.size() - 2, &n, &verified, &prot);
  Owned o{p};
  // A returned buffer alone is not enough: the MAC must have verified and the reply must have been
  // protected.
  if (!p || !verified || !prot) return "refused";
  return ToHex(p, n) + ToHex(reply.data() + reply.size() - 2, 2);
}

TEST(SmVectors, EveryVectorWrapsAndOpensAsPinned) {
  const auto vectors = orvo::testing::LoadSmVectors();
  // Guards against an empty or shortened vector set, with which the loop would pass without
  // checking much.
  ASSERT_GE(vectors.size(), 8u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("name"));
    EXPECT_EQ(ToHex(Wrap(v)), v.at("wrapped_command"));
    if (v.count("unwrapped_reply")) {
      EXPECT_EQ(Open(v), v.at("unwrapped_reply"));
    }
  }
}

TEST(SmVectors, SwappedKeysAreCaught) {
  for (const auto& v : orvo::testing::LoadSmVectors()) {
    // This scheme works with a single key, so there is no pair to swap.
    if (v.at("scheme") == "x4") continue;
    SCOPED_TRACE(v.at("name"));
    // With equal keys the swap would change nothing and the checks below would fail for the wrong
    // reason.
    ASSERT_NE(v.at("enc_key"), v.at("mac_key"));
    EXPECT_NE(ToHex(Wrap(v, true)), v.at("wrapped_command"));
    // A bare status word carries no MAC that could expose the wrong key.
    if (FromHex(v.at("reply")).size() > 2) {
      EXPECT_EQ(Open(v, true), "refused");
    }
  }
}

const Bytes kEnc = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kMac = FromHex("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");
const Bytes kPrefix = FromHex("0102030405060708");

TEST(SmWrapping, SessionCommandLayouts) {
  // No data: one encrypted block 80 00 .. 00.
  unsigned long n = 0;
  // BUILD makes the call in a statement of its own and reads n afterwards. As two arguments of one
  // function call, the pointer and the length would have no fixed order of evaluation.
  Bytes c = BUILD(n, SMxC_ENC_SIG(kMac.data(), kEnc.data(), kPrefix.data(), 0x00, 0xB0, 0, 0,
                                  nullptr, 0, 0x10, &n));
  // Header 4, Lc 1, body 21 and Le 1 make 27. The body (0x15) is 87 09 01 with one block, 11
  // bytes, and the MAC object 8E 08 with 8 bytes, 10 in all.
  ASSERT_EQ(c.size(), 27u);
  EXPECT_EQ(c[0], 0x0C);
  EXPECT_EQ(c[4], 0x15);
  EXPECT_EQ(Bytes(c.begin() + 5, c.begin() + 8), (Bytes{0x87, 0x09, 0x01}));
  const Bytes block = {0x80, 0, 0, 0, 0, 0, 0, 0};
  Bytes crypt(block);
  doencrypt(kEnc.data(), crypt.data(), 8, 0);
  EXPECT_EQ(Bytes(c.begin() + 8, c.begin() + 16), crypt);
  EXPECT_EQ(c.back(), 0x00);

  // 8 data bytes: 35 bytes, Lc 1D; the extended form 38 bytes.
  const Bytes data(8, 0x42);
  c = BUILD(n, SMxC_ENC_SIG(kMac.data(), kEnc.data(), kPrefix.data(), 0x00, 0x20, 0, 0x81,
                            data.data(), 8, 0, &n));
  // Eight data bytes already fill a block, so padding adds a second one: 3 + 16 bytes of D and 10
  // of MAC object give 29 (0x1D), plus 5 in front and Le behind.
  EXPECT_EQ(c.size(), 35u);
  EXPECT_EQ(c[4], 0x1D);
  unsigned int en = 0;
  Bytes e = BUILD(en, SMxC_EXT_ENC_SIG(kMac.data(), kEnc.data(), kPrefix.data(), 0x00, 0x20, 0,
                                       0x81, data.data(), 8, 0, &en));
  // Three bytes more than the short form: two for the longer Lc and one for the longer Le.
  ASSERT_EQ(e.size(), 38u);
  EXPECT_EQ(Bytes(e.begin() + 4, e.begin() + 7), (Bytes{0x00, 0x00, 0x1D}));
  EXPECT_EQ(Bytes(e.end() - 2, e.end()), (Bytes{0x00, 0x00}));
  // Same D and MAC in both forms.
  EXPECT_EQ(Bytes(c.begin() + 5, c.end() - 1), Bytes(e.begin() + 7, e.end() - 2));

  // Too long for the one-byte length of D: refused.
  const Bytes big(232, 1);
  // Padding adds at least one byte, so 231 data bytes grow to 232 but 232 grow to 240. That extra
  // block is what puts this command over the limit.
  EXPECT_EQ(SMxC_ENC_SIG(kMac.data(), kEnc.data(), kPrefix.data(), 0, 0x2A, 0x9E, 0x9A, big.data(),
                         232, 0, &n),
            nullptr);
  // A refusal also sets the length to 0.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(BUILD(n, SMxC_ENC_SIG(kMac.data(), kEnc.data(), kPrefix.data(), 0, 0x2A, 0x9E, 0x9A,
                                  big.data(), 231, 0, &n))
                .size(),
            251u);  // D of 235 bytes + 16
}

TEST(SmWrapping, SingleKeyLayout) {
  const Bytes data = {1, 2, 3};
  unsigned long n = 3;
  unsigned char mac[8];
  Bytes s = BUILD(n, SMx4_SIG(kEnc.data(), 0x04, 0x20, 0x00, 0x81, data.data(), &n, mac));
  // Five bytes in front, 3 of data and 8 of MAC. The new Lc counts the MAC as well: 3 + 8 = 11.
  ASSERT_EQ(s.size(), 16u);  // Lc + 13
  EXPECT_EQ(s[4], 11);
  EXPECT_EQ(Bytes(s.end() - 8, s.end()), Bytes(mac, mac + 8));
  unsigned char expect[8];
  // The MAC input leaves out the class byte and already uses the new Lc of 11.
  const Bytes in = {0x20, 0x00, 0x81, 11, 1, 2, 3};
  MAC3_AnsiPadded(kEnc.data(), in.data(), in.size(), expect);
  EXPECT_EQ(Bytes(mac, mac + 8), Bytes(expect, expect + 8));

  // The call before stored its output length in n, so the data length has to be set again.
  n = 3;
  Bytes c = BUILD(n, SMx4_SIG_ENC(kEnc.data(), 0x04, 0x20, 0x00, 0x81, data.data(), &n));
  // The three data bytes are padded to one block of 8; with the 8-byte MAC that gives Lc 0x10 and
  // 5 + 16 = 21 bytes.
  ASSERT_EQ(c.size(), 21u);
  EXPECT_EQ(c[4], 0x10);
  EXPECT_EQ(SMx4_SIG(kEnc.data(), 0, 0, 0, 0, data.data(), nullptr, mac), nullptr);
  n = 3;
  EXPECT_EQ(SMx4_SIG(kEnc.data(), 0, 0, 0, 0, data.data(), &n, nullptr), nullptr);
  const Bytes big(240, 0);
  n = 240;
  EXPECT_EQ(SMx4_SIG_ENC(kEnc.data(), 0, 0, 0, 0, big.data(), &n), nullptr);
}

// A reply body protected as the card does it.
Bytes CardReply(const Bytes& object, unsigned char ins, bool withMac = true, size_t macLen = 8) {
  Bytes in = kPrefix;
  Bytes h = {0x0C, ins, 0x00, 0x00};
  in.insert(in.end(), h.begin(), h.end());
  in.insert(in.end(), object.begin(), object.end());
  // The MAC input is 8 bytes of prefix, 4 of header and the object filled with zeros to a multiple
  // of eight: an object of 4 bytes gives 12 + 8, an empty one just 12.
  in.resize(12 + (object.size() + 7) / 8 * 8, 0);
  unsigned char mac[8];
  MAC3_AnsiPadded(kMac.data(), in.data(), in.size(), mac);
  Bytes r = object;
  if (withMac) {
    r.push_back(0x8E);
    r.push_back(static_cast<unsigned char>(macLen));
    // The length byte follows macLen, so a shortened MAC still makes a well-formed object and is
    // refused for its length alone.
    for (size_t i = 0; i < macLen; ++i) r.push_back(mac[i % 8]);
  }
  return r;
}

// The data object 87 09 01 of one block encrypted under kEnc.
Bytes EncryptedObject(Bytes block) {
  // The block is taken by value and encrypted in place, so it must hold 8 bytes. The object's
  // length 09 counts the 01 byte and the block.
  doencrypt(kEnc.data(), block.data(), 8, 0);
  Bytes object = {0x87, 0x09, 0x01};
  object.insert(object.end(), block.begin(), block.end());
  return object;
}

struct Opened {
  unsigned char* p = nullptr;
  unsigned long n = 0;
  // The flags start at -1, so a test that expects 0 also shows that the opener wrote it.
  int verified = -1, prot = -1;
  ~Opened() { delete[] p; }
};

void OpenBody(const Bytes& body, unsigned char ins, Opened& o) {
  // The class byte passed here is the plain 00, while CardReply puts 0C into the MAC input; the
  // opener has to make that change itself for a MAC to match.
  o.p = SMxC_VRF_DEC(kMac.data(), kEnc.data(), kPrefix.data(), 0x00, ins, 0, 0, body.data(),
                     body.size(), &o.n, &o.verified, &o.prot);
}

TEST(SmWrapping, ReplyOpeningRules) {
  {  // No data object: plain, not protected.
    Opened o;
    OpenBody({0x99, 0x02, 0x90, 0x00}, 0xB0, o);
    EXPECT_EQ(o.p, nullptr);
    EXPECT_EQ(o.prot, 0);
    EXPECT_EQ(o.verified, 0);
  }
  {  // Plain data object 81 with its MAC: the value.
    Opened o;
    OpenBody(CardReply({0x81, 0x02, 0x41, 0x42}, 0xB0), 0xB0, o);
    ASSERT_NE(o.p, nullptr);
    EXPECT_EQ(Bytes(o.p, o.p + o.n), (Bytes{0x41, 0x42}));
    EXPECT_EQ(o.verified, 1);
    EXPECT_EQ(o.prot, 1);
  }
  // Refusals: no 8E (data would go unauthenticated), a 4-byte MAC, an even
  // tag whose MAC left the object out, the MAC of another instruction.
  const Bytes obj = {0x81, 0x02, 0x41, 0x42};
  struct Case {
    const char* what;
    Bytes body;
  };
  Bytes evenTag = CardReply({0x80, 0x02, 0x41, 0x42}, 0xB0);
  Bytes noObjectMac = CardReply({}, 0xB0);  // MAC over prefix and header only
  Bytes evenTagUncovered = {0x80, 0x02, 0x41, 0x42};
  // The body is well formed and its MAC is right for an empty object. Only the fact that the MAC
  // does not cover the 80 object gives it away.
  evenTagUncovered.insert(evenTagUncovered.end(), noObjectMac.begin(), noObjectMac.end());
  // The cases are opened as replies to instruction B0. The last one announces five value bytes but
  // holds one.
  const Case cases[] = {
      {"no MAC object", CardReply(obj, 0xB0, false)},
      {"short MAC", CardReply(obj, 0xB0, true, 4)},
      {"MAC of another command", CardReply(obj, 0xCA)},
      {"even tag not covered by the MAC", evenTagUncovered},
      {"broken TLV", {0x81, 0x05, 0x41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o;
    OpenBody(c.body, 0xB0, o);
    EXPECT_EQ(o.p, nullptr);
    EXPECT_EQ(o.verified, 0);
  }
  {  // An even tag covered by the MAC is accepted.
    Opened o;
    OpenBody(evenTag, 0xB0, o);
    ASSERT_NE(o.p, nullptr);
    EXPECT_EQ(o.n, 2u);
  }
  {  // Encrypted empty data: an empty result, not null.
    Opened o;
    OpenBody(CardReply(EncryptedObject({0x80, 0, 0, 0, 0, 0, 0, 0}), 0xB0), 0xB0, o);
    // Success with no data still returns a buffer, so callers must judge failure by the pointer
    // and not by a length of 0.
    EXPECT_NE(o.p, nullptr);
    EXPECT_EQ(o.n, 0u);
    EXPECT_EQ(o.verified, 1);
  }
  {  // A cryptogram without the 80 byte: null, length all ones.
    Opened o;
    OpenBody(CardReply(EncryptedObject(Bytes(8, 0)), 0xB0), 0xB0, o);
    EXPECT_EQ(o.p, nullptr);
    // The MAC of this reply is correct and only the padding is broken; the special length sets it
    // apart from the other refusals.
    EXPECT_EQ(o.n, ~0UL);
  }
  {  // A MAC input beyond the short form's room: refused by the short
     // opener, accepted by the extended one.
    Bytes value(240, 0x33);
    // The object has 2 + 240 bytes, filled up to 248; with the 12 bytes of prefix and header the
    // MAC input is 260 bytes long.
    Bytes object = {0x81, 0xF0};
    object.insert(object.end(), value.begin(), value.end());
    Bytes body = CardReply(object, 0xB0);
    Opened o;
    OpenBody(body, 0xB0, o);
    EXPECT_EQ(o.p, nullptr);
    Opened x;
    x.p = SMxC_EXT_VRF_DEC(kMac.data(), kEnc.data(), kPrefix.data(), 0x00, 0xB0, 0, 0, body.data(),
                           body.size(), &x.n, &x.verified, &x.prot);
    ASSERT_NE(x.p, nullptr);
    EXPECT_EQ(x.n, 240u);
  }
}

}  // namespace
