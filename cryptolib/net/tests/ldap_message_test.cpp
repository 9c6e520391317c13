// LDAP messages: byte vectors both ways, hostile encodings, and the
// connection's framing against a raw peer.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "Hex.h"
#include "LdapConnection.h"
#include "LdapMessage.h"
#include "Logger.h"
#include "ProcessMemory.h"
#include "RawPeer.h"

using orvo::testing::FromHex;
using orvo::testing::InProcessMemory;
using orvo::testing::ToHex;

namespace {

// Hex may hold spaces between fields; FromHex is given such strings throughout these tests.
std::string bytes(const std::string& hex) {
  auto v = FromHex(hex);
  return std::string(v.begin(), v.end());
}

// Each encoding is also a check of getEncodedSize, which must agree with the bytes really written.
std::string encodeHex(const LDAPMessage& m) {
  Buffer b;
  m.encode(&b);
  EXPECT_EQ(b.getLength(), m.getEncodedSize());
  return ToHex(b.getData(), b.getLength());
}

// Null means the decoder refused the bytes, which the hostile cases rely on. After a success the
// position must stand at the end, so a message decoded short of its input also fails the test.
std::unique_ptr<LDAPMessage> decodeHex(const std::string& hex) {
  auto v = FromHex(hex);
  Buffer b;
  b.setData(v.data(), static_cast<uint32_t>(v.size()));
  auto m = std::make_unique<LDAPMessage>();
  if (!m->decode(&b)) return nullptr;
  EXPECT_EQ(b.getPosition(), v.size());
  return m;
}

// Wraps an operation in a message with the given id; the operation's own tag decides what goes on
// the wire.
LDAPMessage message(uint32_t id, const LDAPOperation& op) {
  LDAPMessage m;
  m.setMessageID(id);
  m.setProtocolOp(&op);
  return m;
}

TEST(LdapMessage, EncodingsMatchTheProtocolBytesAndDecodeBack) {
  BindRequest bind;
  bind.setVersion(3);
  // An empty password makes the bind anonymous. It is still written, as the empty element 8000,
  // and is not left out.
  bind.setSimpleAuthentication("");
  UnbindRequest unbind;
  // A result left at its defaults is success: code 0 followed by an empty matched name and an
  // empty message, 0A0100 0400 0400.
  SearchResultDone done;
  BindResponse bound;
  SearchResultDone missing;
  missing.setResultCode(32);
  ModifyRequest modify;
  modify.setObject("cn=a");
  {
    LDAPModification change;
    // Operation 2 is replace and goes out as 0A0102. The change then nests the type and a SET of
    // values, giving the lengths 10, 0E, 09 and 03 from the outside in.
    change.setOperation(2);
    AttributeTypeAndValues v;
    v.setType("cn");
    v.addTextValue("b");
    change.setModification(v);
    modify.getChanges().add(change);
  }
  ExtendedResponse extended;
  extended.setResponseName(std::string("1.3.6.1.4.1.1466.20037"));
  DelRequest del;
  del.setEntry("cn=x");
  AbandonRequest abandon;
  // 200 is C8, whose top bit would make a one-byte INTEGER negative, so a zero byte goes before
  // it: 500200C8. Message id 128 below needs 0080 for the same reason.
  abandon.setMessageID(200);
  SearchRequest search;
  search.setBaseObject("o=t");
  search.setScope(0);
  {
    Filter f;
    f.setTag(0x87);
    f.setPresent("objectclass");
    search.setFilter(&f);
    AttributeDescriptionList a;
    // The name is sent with its option: 25 characters and the 7 of ";binary" make 32, the length
    // 0x20 in the vector.
    a.addBinary("certificateRevocationList");
    search.setAttributes(a);
  }

  // Lengths can be checked by hand. In the bind, 02 01 03, 04 00 and 80 00 make 7 bytes; with
  // their header and the 3 bytes of the message id that is 12, or 0C.
  struct Case {
    const char* name;
    LDAPMessage m;
    const char* hex;
  } cases[] = {
      {"bind v3 anonymous", message(1, bind), "300C020101 6007 020103 0400 8000"},
      {"unbind", message(3, unbind), "3005020103 4200"},
      {"search done", message(1, done), "300C020101 6507 0A0100 0400 0400"},
      {"bind response", message(1, bound), "300C020101 6107 0A0100 0400 0400"},
      {"noSuchObject", message(2, missing), "300C020102 6507 0A0120 0400 0400"},
      {"modify replace", message(5, modify),
       "301D020105 6618 0404636E3D61 3010 300E 0A0102 3009 0402636E 3103 040162"},
      {"extended response", message(1, extended),
       "3024020101 781F 0A0100 0400 0400 8A16312E332E362E312E342E312E313436362E3230303337"},
      {"delete", message(7, del), "3009020107 4A04636E3D78"},
      {"abandon id 200 takes two bytes", message(8, abandon), "3007020108 500200C8"},
      {"message id 128", message(128, unbind), "300602020080 4200"},
      {"search base", message(2, search),
       "304A020102 6345 04036F3D74 0A0100 0A0100 020100 020100 010100 870B6F626A656374636C617373"
       " 3022 0420 63657274696669636174655265766F636174696F6E4C6973743B62696E617279"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.hex;
    // ToHex gives no spaces, so they are dropped before the strings are compared.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(encodeHex(c.m), want);
    auto back = decodeHex(want);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->getProtocolOp());
    EXPECT_EQ(back->getProtocolOp()->getTag(), c.m.getProtocolOp()->getTag());
    EXPECT_EQ(back->getMessageID(), c.m.getMessageID());
    // Encoding the decoded message again covers the fields that are not compared one by one.
    EXPECT_EQ(encodeHex(*back), want);  // nothing lost on the way
  }
}

TEST(LdapMessage, DecodedFieldsAreTheSentOnes) {
  auto m = decodeHex("300C020102 6507 0A0120 0400 0400");
  ASSERT_TRUE(m);
  // The cast proves that tag 0x65 produced the right class, which comparing tags cannot show.
  auto* r = dynamic_cast<const SearchResultDone*>(m->getProtocolOp());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->getResultCode(), 32);

  // An entry with a binary value and a referral-carrying result.
  SearchResultEntry entry;
  entry.setObjectName("cn=ca,o=t");
  // A SEQUENCE holding INTEGER 0. Its last byte is zero, so code treating the value as a C string
  // would lose it.
  const uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  entry.attributes().addValue("certificateRevocationList;binary", der, sizeof der);
  entry.attributes().addTextValue("cn", "ca");
  // A second value for "cn" joins the attribute already there, so the entry has two attributes and
  // not three.
  entry.attributes().addTextValue("cn", "ca2");
  LDAPMessage sent = message(4, entry);
  Controls controls;
  // The control value contains a zero byte, hence the explicit length of 2; without it the string
  // would end after 0x30.
  controls.add({"1.2.840.113556.1.4.319", 255, std::string("\x30\x00", 2)});
  sent.setControls(&controls);
  auto got = decodeHex(encodeHex(sent));
  ASSERT_TRUE(got);
  auto* e = dynamic_cast<const SearchResultEntry*>(got->getProtocolOp());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getObjectName(), "cn=ca,o=t");
  ASSERT_EQ(e->getAttributes().size(), 2u);
  const PartialAttribute* crl = e->getAttributes().find("certificateRevocationList;binary");
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->isBinary(), 255);
  EXPECT_EQ(crl->getValues().getValue(0)->getValue(), std::string(der, der + sizeof der));
  EXPECT_EQ(e->getAttributes().find("cn")->getValues().size(), 2u);
  ASSERT_TRUE(got->hasControls());
  EXPECT_EQ(got->getControls()->get(0)->criticality, 255);
  EXPECT_EQ(*got->getControls()->get(0)->controlValue, std::string("\x30\x00", 2));

  SearchResultDone referred;
  referred.setResultCode(10);
  Referral urls{"ldap://a/", "ldap://b/"};
  referred.setReferral(&urls);
  const std::string hex = encodeHex(message(9, referred));
  // Each URL has 9 characters and a 2-byte header, so two of them make 22 bytes, or 0x16.
  EXPECT_NE(hex.find("8316"), std::string::npos);  // 0x83, not the constructed 0xA3
  auto back = decodeHex(hex);
  ASSERT_TRUE(back);
  auto* d = dynamic_cast<const SearchResultDone*>(back->getProtocolOp());
  ASSERT_TRUE(d && d->getReferral());
  EXPECT_EQ(*d->getReferral(), urls);

  AttributeDescriptionList names;
  names.addBinary("userCertificate");
  names.add("modifyTimestamp");
  // The option is kept apart from the name: getName gives the bare type and isBinary tells that
  // ";binary" was asked for.
  EXPECT_EQ(names.getName(0), "userCertificate");
  EXPECT_EQ(names.isBinary(0), 255);
  EXPECT_EQ(names.isBinary(1), 0);
  // Attribute names compare without regard to case, as LDAP requires.
  EXPECT_EQ(names.contains("MODIFYTIMESTAMP"), 255);
}

TEST(LdapMessage, HostileEncodingsAreRefused) {
  // Each row breaks one rule and must be refused whole. In "element past the message" the
  // operation claims 8 bytes while the message has 7 left; in "value longer than its element" a
  // string wants 5 where its element holds 2.
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"operation tag 0x62", "3007020101 62020500"},
      {"value longer than its element", "300C020101 6507 0A0100 0405 0400 0400"},
      {"element past the message", "300C020101 6508 0A0100 0400 0400"},
      {"bytes left over", "300E020101 6507 0A0100 0400 0400 0500"},
      {"indefinite length", "3080020101 4200 0000"},
      {"five length octets", "30850000000005020101 4200"},
      {"message id of five bytes", "3009020500FFFFFFFF 4200"},
      {"empty message id", "3004 0200 4200"},
      {"no operation", "3003020101"},
      {"unknown filter in search",
       "3025020102 6320 04036F3D74 0A0100 0A0100 020100 020100 010100 8B0161 3000 3000"},
      {"bind version of five bytes", "3011020101 600C 02050100000003 0400 8000"},
      {"truncated", "300C020101 6507 0A0100 04"},
      {"controls not under A0", "3010020101 4200 3009300704053132332E34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeHex(c.hex));
  }

  // A 10,000-deep not filter inside a SearchRequest.
  Buffer b;
  // The innermost filter tests for the presence of "a" and is valid, as is every layer put round
  // it, so depth alone is wrong with this message.
  std::vector<uint8_t> filter = {0x87, 0x01, 'a'};
  for (int i = 0; i < 10000; ++i) {
    std::vector<uint8_t> outer;
    Buffer h;
    // The header needs the size of what it encloses, so the nest grows outwards, and each turn
    // copies the filter behind its new header.
    h.writeHeader(0xA2, static_cast<uint32_t>(filter.size()));
    outer.assign(h.getData(), h.getData() + h.getLength());
    outer.insert(outer.end(), filter.begin(), filter.end());
    filter.swap(outer);
  }
  // These are the search fields before the filter: base, scope, alias handling, size limit, time
  // limit and the types-only flag.
  std::vector<uint8_t> content = FromHex("04036F3D74 0A0100 0A0100 020100 020100 010100");
  content.insert(content.end(), filter.begin(), filter.end());
  // An empty attribute list follows the filter, since a search without one would be refused for
  // another reason.
  content.push_back(0x30);
  content.push_back(0x00);
  Buffer op;
  op.writeHeader(0x63, static_cast<uint32_t>(content.size()));
  op.putBytes(content.data(), static_cast<uint32_t>(content.size()));
  std::vector<uint8_t> inner = FromHex("020101");
  inner.insert(inner.end(), op.getData(), op.getData() + op.getLength());
  b.writeHeader(0x30, static_cast<uint32_t>(inner.size()));
  b.putBytes(inner.data(), static_cast<uint32_t>(inner.size()));
  // Decoding reads from the current position, so it is put at the first byte of the message.
  b.setPosition(0);
  LDAPMessage m;
  // The refusal must come as a plain 0; a decoder recursing through all the levels could run out
  // of stack instead.
  EXPECT_EQ(m.decode(&b), 0);
}

TEST(LdapMessage, FramingReadsTheHeaderExactly) {
  struct Case {
    const char* name;
    std::string hex;
    // The result is 1 when the length is known, 0 when more header bytes are needed and -1 when no
    // further byte could make the header acceptable.
    int result;
    // Header and content together: 3005 gives 2 + 5, and 308180 gives 3 + 128. Rows with another
    // result leave this at 0 and it is not compared.
    uint32_t total;
  } cases[] = {
      {"short form", "3005", 1, 7},
      {"one length octet", "308180", 1, 131},
      {"four length octets", "30840000FFFF", 1, 6 + 0xFFFF},
      {"needs more", "3082", 0, 0},
      {"only the tag", "30", 0, 0},
      {"length over the cap", "3084FFFFFFFF", -1, 0},
      {"indefinite", "3080", -1, 0},
      {"five octets", "3085", -1, 0},
      {"not a SEQUENCE", "6105", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = FromHex(c.hex);
    uint32_t total = 0;
    EXPECT_EQ(LDAPMessage::frameLength(v.data(), v.size(), &total), c.result);
    if (c.result == 1) {
      EXPECT_EQ(total, c.total);
    }
  }
  Buffer b;
  // The header announces 0x4E20, or 20,000, content bytes after its own 4. With 10 bytes already
  // received, 19,994 remain to be read.
  auto v = FromHex("3082 4E20 0000000000000000");
  b.setData(v.data(), static_cast<uint32_t>(v.size()));
  EXPECT_EQ(LDAPMessage::remainingLength(&b, 10), 4u + 20000u - 10u);
  // Asking for the remaining length must not move the position, or the decoder would later start
  // past the header.
  EXPECT_EQ(b.getPosition(), 0u);
}

// ---------------------------------------------------------- the connection

std::vector<std::string> gLog;
void capture(int, const char* text) { gLog.push_back(text); }

struct LdapConnectionTest : ::testing::Test {
  void SetUp() override {
    Logger::configure("test", 0, nullptr, nullptr);
    Logger::seams().syslogWrite = capture;
    // Everything is enabled so that an empty gLog really means that nothing was reported.
    logger.enableAll();
    gLog.clear();
    conn.setLogger(&logger);
    conn.setTimeout(2);
  }
  // The seams are shared by all Loggers; resetting them keeps later tests from writing into gLog.
  void TearDown() override { Logger::seams() = Logger::Seams(); }
  Logger logger;
  // No test here connects to this name. A RawPeer is put on the connection's socket instead, and
  // the name turns up just in log lines.
  LDAPConnection conn{"ldap.test", 389};
};

TEST_F(LdapConnectionTest, MessagesAreSentWholeAndReadOneByOne) {
  RawPeer peer(*conn.getSocket());
  ASSERT_GE(peer.fd, 0);
  BindRequest bind;
  bind.setVersion(3);
  bind.setSimpleAuthentication("");
  ASSERT_EQ(conn.sendMessage(message(1, bind)), 255);
  // The whole bind takes 14 bytes: 12 of content, as its length 0C says, and the 2-byte header.
  std::string got(14, '\0');
  ASSERT_EQ(::read(peer.fd, got.data(), got.size()), 14);
  EXPECT_EQ(got, bytes("300C020101 6007 020103 0400 8000"));

  // A 7-byte message and the next one in one write: both decode.
  peer.write(bytes("3005020103 4200") + bytes("300C020101 6107 0A0100 0400 0400"));
  auto first = conn.receiveMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getProtocolOp()->getTag(), 0x42);
  auto second = conn.receiveMessage();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getProtocolOp()->getTag(), 0x61);
  EXPECT_EQ(second->getMessageID(), 1u);
  EXPECT_TRUE(gLog.empty());
}

// A text of n bytes held only inverted in *needle; the plain text is made
// when it is handed over.
std::string secretText(size_t n, unsigned seed, std::vector<unsigned char>* needle) {
  needle->resize(n);
  // Seed 7 starts at index 2, so the text begins with C, then J, and the needle holds their
  // complements. Different seeds keep one case's text from being found in the next.
  for (size_t i = 0; i < n; ++i)
    (*needle)[i] = static_cast<unsigned char>(~('A' + (i * seed + seed / 3) % 26));
  std::string plain;
  // Room is reserved at the start, since growing the string would leave partial plain copies in
  // released blocks.
  plain.reserve(n);
  for (unsigned char c : *needle) plain += static_cast<char>(~c);
  return plain;
}

// Whether the text's bytes past the first 16 are anywhere in memory: the
// allocator writes its own words over the start of a block it takes back.
bool leftBehind(const std::vector<unsigned char>& needle) {
  // The pattern is passed still inverted, with the flag saying so; a plain pattern would be found
  // in its own memory. Of a 64-byte text, 48 bytes are looked for.
  return InProcessMemory(0, std::vector<unsigned char>(needle.begin() + 16, needle.end()), true);
}

// Bind passwords and SASL credentials leave no copy behind: not in the
// connection's buffer once sent, not in a choice assigned over.
TEST_F(LdapConnectionTest, BindCredentialsLeaveNoCopyBehind) {
  RawPeer peer(*conn.getSocket());
  ASSERT_GE(peer.fd, 0);
  // Sends one bind, then reads it at the peer's end. That end lives in this same process, so the
  // bytes read must be wiped or the search would find them. The message itself is gone when the
  // lambda returns.
  auto sendAndForget = [&](const BindRequest& bind) {
    const LDAPMessage m = message(1, bind);
    ASSERT_EQ(conn.sendMessage(m), 255);
    std::vector<char> got(m.getEncodedSize());
    ASSERT_EQ(::read(peer.fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    OPENSSL_cleanse(got.data(), got.size());
  };
  std::vector<unsigned char> needle;
  {  // A simple bind.
    std::string password = secretText(64, 7, &needle);
    BindRequest bind;
    bind.setSimpleAuthentication(password.c_str());
    // The test's own copy is wiped as soon as the bind has taken the password, leaving the
    // library's copies to be judged.
    OPENSSL_cleanse(password.data(), password.size());
    sendAndForget(bind);
    // Without this check a search that finds nothing at all would pass the test; here the bind
    // still holds the password.
    EXPECT_TRUE(leftBehind(needle));  // the search sees it while in use
  }
  // The bind has been destroyed but the connection is still open, so this covers the buffer it
  // sent from as well.
  EXPECT_FALSE(leftBehind(needle));
  {  // A SASL bind.
    SaslCredentials sasl;
    sasl.mechanism = "PLAIN";
    sasl.credentials = secretText(64, 11, &needle);
    AuthenticationChoice choice;
    choice.setSasl(sasl);
    // The choice keeps its own credentials by now, so wiping the source does not change what is
    // sent.
    OPENSSL_cleanse(sasl.credentials->data(), sasl.credentials->size());
    BindRequest bind;
    bind.setAuthentication(choice);
    sendAndForget(bind);
  }
  EXPECT_FALSE(leftBehind(needle));
  {  // A password assigned over.
    std::string old = secretText(64, 5, &needle);
    AuthenticationChoice replaced, anonymous;
    replaced.setSimple(reinterpret_cast<const uint8_t*>(old.data()),
                       static_cast<uint32_t>(old.size()));
    OPENSSL_cleanse(old.data(), old.size());
    // Assigning the empty choice must wipe the old password before its storage is reused or
    // released.
    replaced = anonymous;
  }
  EXPECT_FALSE(leftBehind(needle));
}

// A peer sends a search entry whose one value has n bytes; the connection
// receives and decodes it, ending with a Buffer of the message's size.
static void receivesEntryOf(LDAPConnection& conn, size_t n) {
  RawPeer peer(*conn.getSocket());
  ASSERT_GE(peer.fd, 0);
  SearchResultEntry entry;
  entry.setObjectName("cn=big");
  std::string value(n, 'x');
  // The pattern repeats every 23 bytes, which does not divide a power of two, so a block read
  // twice or dropped shows in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
  entry.attributes().addValue("certificateRevocationList;binary",
                              reinterpret_cast<const uint8_t*>(value.data()),
                              static_cast<uint32_t>(n));
  LDAPMessage m = message(2, entry);
  Buffer wire;
  m.encode(&wire);
  // A large message may not fit in the socket's buffers, so the write can block until the
  // connection reads. Writing and receiving in one thread could therefore wait for ever.
  std::thread writer(
      [&] { peer.write(std::string(wire.getData(), wire.getData() + wire.getLength())); });
  auto got = conn.receiveMessage();
  // The join comes before the next ASSERT, because leaving the function with a running std::thread
  // would end the program.
  writer.join();
  ASSERT_TRUE(got);
  // The Buffer must end at the message's size plus 10, which rules out doubling: the content
  // decides the final capacity, not the steps taken to reach it.
  EXPECT_EQ(conn.getBuffer()->getCapacity(), wire.getLength() + 10);
  auto* e = dynamic_cast<const SearchResultEntry*>(got->getProtocolOp());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getAttributes().getAttribute(0)->getValues().getValue(0)->getValue(), value);
}

TEST_F(LdapConnectionTest, ALargeReplyGrowsTheBufferOnce) {
  EXPECT_EQ(conn.getBuffer()->getCapacity(), 4096u);
  receivesEntryOf(conn, 20000);
}

// The length a header announces is not allocated ahead of the bytes: a
// peer announcing 200 MB and closing leaves a Buffer of 64 KiB; a reply of
// 150 KB grows the Buffer as it arrives and decodes.
TEST_F(LdapConnectionTest, ALongMessageGrowsTheBufferAsItsBytesArrive) {
  {
    RawPeer peer(*conn.getSocket());
    ASSERT_GE(peer.fd, 0);
    // 0C800000 is 209,715,200 bytes, but only 5 of them follow before the close.
    peer.write(bytes("30840C800000 020101 6407"));
    peer.closePeer();
    EXPECT_FALSE(conn.receiveMessage());
    // The bound is 65,546 bytes, however much the header promised.
    EXPECT_LE(conn.getBuffer()->getCapacity(), (64u << 10) + 10);
    ASSERT_EQ(gLog.size(), 1u);
    // The header arrived complete, so the failure must be logged as one of the body.
    EXPECT_NE(gLog[0].find(LDAPConnection::kBodyReadFailed), std::string::npos) << gLog[0];
  }
  // The broken stream is dropped before the same connection gets a new peer.
  conn.close();
  // 150,000 bytes exceed the 64 KiB step, so the Buffer has to grow while reading and still end at
  // its exact size.
  receivesEntryOf(conn, 150000);
}

// A silent peer is ended by the 1-second time-out; the others end at once,
// under a time-out longer than the test may run: at the close, or at a
// length refused from the header alone.
TEST_F(LdapConnectionTest, BrokenPeersGiveNullWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    const char* log;  // the read-failure text, null for none
    bool silent;      // open and sending nothing more: only the time-out ends it
  } cases[] = {
      {"short message then silence", bytes("300C0201"), false, LDAPConnection::kBodyReadFailed,
       true},
      {"nothing at all", "", false, LDAPConnection::kHeaderReadFailed, true},
      {"close mid-message", bytes("300C020101 6107 0A"), true, LDAPConnection::kBodyReadFailed,
       false},
      {"close mid-header", bytes("3084FF"), true, LDAPConnection::kHeaderReadFailed, false},
      {"length 4 GiB", bytes("3084FFFFFFFF"), false, nullptr, false},
      {"indefinite length", bytes("3080"), false, nullptr, false},
      {"five length octets", bytes("3085FFFFFFFFFF"), false, nullptr, false},
      {"does not decode", bytes("3007020101 62020500"), false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gLog.clear();
    conn.close();
    // Under a limit of 86,400 seconds a case that wrongly waits for the time-out hangs instead of
    // passing late.
    conn.setTimeout(c.silent ? 1 : 24 * 3600);
    RawPeer peer(*conn.getSocket());
    ASSERT_GE(peer.fd, 0);
    peer.write(c.bytes);
    if (c.close) peer.closePeer();
    EXPECT_FALSE(conn.receiveMessage());
    // None of these messages may enlarge the Buffer, not even the one announcing 4 GiB, so its
    // length has to be refused before room is made.
    EXPECT_LE(conn.getBuffer()->getCapacity(), 4096u);
    if (c.log) {
      ASSERT_EQ(gLog.size(), 1u);
      // The line carries the failure text and the host name. Headers that are refused and messages
      // that do not decode log nothing, as the other branch checks.
      EXPECT_NE(gLog[0].find(std::string("004 ") + c.log + " ldap.test"), std::string::npos)
          << gLog[0];
    } else {
      EXPECT_TRUE(gLog.empty());
    }
  }
}

}  // namespace
