// The command sets through the real stack: pcsc-lite -> pcscd -> vpcd ->
// the card simulator's security profile, with assertions on the APDU log,
// signatures checked by `openssl pkeyutl -verify` and DES by `openssl enc`.
#include "SCardCardOSM4.h"
#include "SCardHalcrypto34.h"
#include "PcscCardTest.h"
#include "SmVectors.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Log = std::vector<std::string>;
using cardsim::GTestEnvironment;
using orvo::testing::FromHex;

using orvo::testing::ToHex;

// Returns the raw std::system status, so callers test for exactly 0. The output is discarded,
// which means a failing openssl call shows up only through that status.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// RSA keys of the profile, made before the simulator starts.
class KeysEnvironment : public ::testing::Environment {
 public:
  // Runs before the simulator's environment: the key files have to exist, and CARDSIM_KEYS has to
  // be in the process environment, by the time the simulator is started. Other users of dir() see
  // an empty string until this has run.
  void SetUp() override {
    dir() = orvo::testing::makePrivateTempDir("cmdsets-keys");
    for (int bits : {1024, 2048}) {
      const std::string name = "rsa" + std::to_string(bits);
      // seededKey picks its own file name, so the result is renamed to the fixed form rsa1024.pem
      // or rsa2048.pem that OpensslVerifies builds from the bit count.
      std::filesystem::rename(orvo::testing::seededKey(dir(), name, "rsa:" + std::to_string(bits)),
                              dir() + "/" + name + ".pem");
    }
    ::setenv("CARDSIM_KEYS", dir().c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir()); }
  // A function-local static, so the path can be reached from static and instance code without
  // depending on the initialisation order of globals.
  static std::string& dir() {
    static std::string d;
    return d;
  }
};

// googletest sets environments up in the order of registration and tears them down in reverse.
// Registered first, the keys exist before the simulator starts and are removed only after it has
// been torn down. Swapping these two lines breaks both. The framework owns and deletes the
// objects.
auto* const g_keys = ::testing::AddGlobalTestEnvironment(new KeysEnvironment);
auto* const g_env = ::testing::AddGlobalTestEnvironment(new GTestEnvironment("security"));

// Three-key triple DES keys of 24 bytes each. Every byte of kMac is the complement of the byte in
// kEnc (01 and FE, 23 and DC), so the two can't be mixed up unnoticed when a test swaps them.
const Bytes kEnc = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kMac = FromHex("FEDCBA9876543210DCBA9876543210FEBA9876543210FEDC");
// The ASCII digits 1 to 5, filled with FF to the eight bytes that are sent.
const Bytes kPin1 = FromHex("3132333435FFFFFF");  // PIN 1 of DF 1400
const unsigned short kDf1400[] = {0x3F00, 0x1400};
const unsigned short kDf2FFF[] = {0x3F00, 0x2FFF};

// Builds 19 header bytes plus a 32-byte digest, 51 bytes in all. That is the 0x33 seen as the
// length in the signature commands below. The digest is a plain pattern, not the hash of some
// message; the largest value, 31 * 5 = 155, still fits a byte.
Bytes DigestInfoSha256() {
  Bytes di = FromHex("3031300D060960864801650304020105000420");
  for (int i = 0; i < 32; ++i) di.push_back(static_cast<unsigned char>(i * 5));
  return di;
}

// openssl pkeyutl -verify of a PKCS#1 signature over the DigestInfo.
bool OpensslVerifies(int bits, const Bytes& di, const Bytes& sig) {
  const std::string base = KeysEnvironment::dir() + "/v" + std::to_string(bits);
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before openssl opens it. A named stream would need an explicit close.
  std::ofstream(base + ".in", std::ios::binary)
      .write(reinterpret_cast<const char*>(di.data()), di.size());
  std::ofstream(base + ".sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(sig.data()), sig.size());
  // No digest option is given, so openssl compares the recovered block with the input file as it
  // stands, DigestInfo header included. The private key file serves for verification because it
  // also contains the public half.
  return Shell("openssl pkeyutl -verify -inkey " + KeysEnvironment::dir() + "/rsa" +
               std::to_string(bits) + ".pem -in " + base + ".in -sigfile " + base + ".sig") == 0;
}

// Card is a template parameter, so the base class is a dependent one and its members have to be
// reached through this->.
template <class Card>
class OverPcsc : public orvo::testing::PcscCardTest<Card> {
 protected:
  // The DF is selected before the PIN is presented because PIN 1 belongs to DF 1400. In the path
  // selections of these tests the third argument is 1 for a DF and 0 for an EF.
  void EnterDf1400WithPin() {
    ASSERT_EQ(this->card->PathSelectWORD2(kDf1400, 2, 1, 1), 0);
    ASSERT_EQ(this->card->Verify(0x01, kPin1.data(), 8), 0);
  }
};

using M4Pcsc = OverPcsc<CSCardCardOSM4>;
// The maker's card OS keeps no operational phase: the simulated CardOS card
// is put into its administration phase for it.
class HalPcsc : public OverPcsc<CSCardHalcrypto34> {
 protected:
  // The base SetUp has to come first, since it provides the card and ctl used here. The log is
  // emptied last so that the tests don't find the phase command among their own.
  void SetUp() override {
    OverPcsc<CSCardHalcrypto34>::SetUp();
    // The M4 life-cycle test sees these same five bytes both on the way in and on the way back.
    // They toggle the phase, so they are sent exactly once per test here.
    const unsigned char phase[5] = {0x80, 0x10, 0x00, 0x00, 0x00};
    unsigned char reply[258];
    unsigned int len = sizeof reply;
    ASSERT_EQ(card->Transmit(phase, sizeof phase, reply, &len), 0);
    ctl->resetLog();
  }
};

// Pins down the three selection forms: P1 00 for the MF, P1 09 for a single identifier, and P1 08
// for a path, which is sent without its leading 3F00 (four data bytes for 1400 and 1401).
TEST_F(M4Pcsc, SelectionAndPinBytes) {
  ASSERT_EQ(card->SelectEx(0x3F00, nullptr, 1), 0);
  ASSERT_EQ(card->SelectEx(0x1400, nullptr, 1), 0);
  const unsigned short ef[] = {0x3F00, 0x1400, 0x1401};
  ASSERT_EQ(card->PathSelectWORD2(ef, 3, 0, 1), 0);
  // The low digit of 63Cx is the number of tries left. It is masked out because the query is about
  // the form of the answer, not the count.
  EXPECT_EQ(card->Verify(0x01, nullptr, 0) & 0xFFF0, 0x63C0);  // the status query
  ASSERT_EQ(card->Verify(0x01, kPin1.data(), 8), 0);
  // PIN reference 0x01 goes out as 0x81 in P2. The status query is the same command with a length
  // of zero.
  EXPECT_EQ(Sent(), (Log{"00A4000C023F00FF", "00A4090C021400FF", "00A4080C0414001401", "0020008100",
                         "0020008108" + ToHex(kPin1)}));
  const Bytes wrong = FromHex("3939393939FFFFFF");
  // One wrong try directly after a successful one leaves two, so the counter stood at three.
  EXPECT_EQ(card->Verify(0x01, wrong.data(), 8), 0x63C2);
}

TEST_F(M4Pcsc, PinGuardedReadsAreCachedOnlyWhileThePinIsVerified) {
  const unsigned short ef[] = {0x3F00, 0x1400, 0x1401};
  unsigned char buf[16];
  ASSERT_EQ(card->PathSelectWORD(ef, 3, 0), 0);
  // The refused read must leave nothing behind in the cache; the read after VERIFY is then
  // expected to reach the card.
  EXPECT_EQ(card->ReadBinary(0, 16, buf), 0x6982);  // the card wants PIN 1
  ASSERT_EQ(card->Verify(0x01, kPin1.data(), 8), 0);
  ctl->resetLog();
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  EXPECT_FALSE(Sent().empty());
  ctl->resetLog();
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  EXPECT_TRUE(Sent().empty()) << "a second read is served by the cache";

  // Logged out: what was read under the PIN is not served any more.
  card->SetPinState(false, 0x01);
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(card->FilePath(), 0, 16, buf), CSCard::kNotInCache);

  // Verified again, then another program resets the card: the card forgets
  // the PIN and the module forgets what it read under it.
  ASSERT_EQ(card->Verify(0x01, kPin1.data(), 8), 0);
  // Puts the bytes under the verified PIN again just before the reset. Without this read the last
  // expectations could pass simply because the cache was empty.
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  SCARDHANDLE other = 0;
  DWORD proto = 0;
  // A second shared connection to the same reader plays the other program. Disconnecting it with
  // SCARD_RESET_CARD resets the card underneath the module's own handle.
  ASSERT_EQ(SCardConnect(context, cardsim::Env::readerName(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &proto),
            SCARD_S_SUCCESS);
  ASSERT_EQ(SCardDisconnect(other, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  CTransact t;
  // Init has to succeed although the card was reset in between. The object stays in scope to the
  // end of the test, so the commands that follow run inside it.
  ASSERT_EQ(t.Init(card.get()), SCARD_S_SUCCESS);
  // A reset also loses the card's current file. The path is selected again before the log is
  // cleared, so that only what the read itself sends is counted.
  ASSERT_EQ(card->PathSelectWORD(ef, 3, 0), 0);
  ctl->resetLog();
  EXPECT_EQ(card->ReadBinary(0, 16, buf), 0x6982);
  EXPECT_FALSE(Sent().empty()) << "nothing may come from the cache after the reset";
}

// The path records forget the PIN state when a selection rebuilds them; what
// is read under the PIN must still be kept from unverified callers.
TEST_F(M4Pcsc, BytesReadUnderThePinAfterAPathSelectionAreNotServedAfterLogout) {
  const unsigned short ef[] = {0x3F00, 0x1400, 0x1401};
  unsigned char buf[16];
  EnterDf1400WithPin();
  ASSERT_EQ(card->PathSelectWORD(ef, 3, 0), 0);
  // The precondition of this test: the rebuilt path says "not verified" although the card has
  // accepted the PIN. A cache that trusted this flag would file the next bytes as public.
  ASSERT_EQ(card->FilePath().pinVerified, 0);
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  ctl->resetLog();
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  EXPECT_TRUE(Sent().empty()) << "served by the cache while the PIN is verified";

  card->SetPinState(false, 0x01);
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(card->FilePath(), 0, 16, buf), CSCard::kNotInCache);
  // A copy of the path dressed up as verified, with the reference 0x81 that a successful VERIFY of
  // PIN 1 records. The cache must judge by the module's PIN state and not by what a caller's path
  // claims.
  DFEF_Path claimed = card->FilePath();
  claimed.pinVerified = 1;
  claimed.pinRef = 0x81;
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(claimed, 0, 16, buf), CSCard::kNotInCache)
      << "a path's flag does not stand in for a verified PIN";
  ctl->resetLog();
  // The status is ignored on purpose; what counts is that a command went out.
  card->ReadBinary(0, 16, buf);
  EXPECT_FALSE(Sent().empty()) << "the card decides, not the cache";

  // A file read without a PIN stays public.
  const unsigned short open[] = {0x3F00, 0x1400, 0x1403};
  ASSERT_EQ(card->PathSelectWORD(open, 3, 0), 0);
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  // The public file is read once more while the PIN is verified. That second read must not turn
  // the stored bytes into guarded ones, or the lookup after the logout would miss.
  ASSERT_EQ(card->Verify(0x01, kPin1.data(), 8), 0);
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  card->SetPinState(false, 0x01);
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(card->FilePath(), 0, 16, buf), 0);
}

TEST_F(M4Pcsc, AFileNotFoundInTheSelectCacheLeavesTheCurrentFile) {
  const unsigned short ef[] = {0x3F00, 0x1400, 0x1403};
  ASSERT_EQ(card->PathSelectWORD(ef, 3, 0), 0);
  // The first failure comes from the card and is remembered; the second one below is answered
  // without a command. Neither may move the module's path away from 1403.
  EXPECT_EQ(card->SelectEx(0x1499, nullptr, 2), 0x6A82);
  ctl->resetLog();
  EXPECT_EQ(card->SelectEx(0x1499, nullptr, 2), 0x6A82);  // from the select cache
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(card->FilePath().count, 3u);
  EXPECT_EQ(card->FilePath().fid[2], 0x1403);

  // What is read is the current file's, and cached under it only.
  unsigned char buf[16];
  ASSERT_EQ(card->ReadBinary(0, 16, buf), 0);
  const unsigned short missing[] = {0x3F00, 0x1400, 0x1499};
  // If the failed selection had changed the path, the bytes of 1403 would have been stored under
  // 1499 and this lookup would find them.
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(DFEF_Path(missing, 3, 0), 0, 16, buf),
            CSCard::kNotInCache);
  EXPECT_EQ(card->ReadBinaryFromCacheOnly(DFEF_Path(ef, 3, 0), 0, 16, buf), 0);
}

// A command that needs the current file re-selected on the card never goes
// out when that selection fails: it would act on whatever file the card
// holds.
TEST_F(M4Pcsc, CommandsFailWhenTheirFileCannotBeSelectedAgain) {
  // The ef flag tells whether the command works on the current EF or needs only the DF. It decides
  // below which selection is made stale. The run member returns the command's status.
  struct Case {
    const char* name;
    bool ef;
    std::function<long(CSCardCardOSM4&)> run;
  };
  const Bytes di = DigestInfoSha256();
  // The signature case holds di by reference, so di has to be declared before this table and
  // outlive it.
  const std::vector<Case> cases = {
      {"read binary", true,
       [](CSCardCardOSM4& c) {
         unsigned char b[16];
         return c.ReadBinary(0, 16, b);
       }},
      {"read record", true,
       [](CSCardCardOSM4& c) {
         unsigned char b[16];
         unsigned char n = sizeof b;
         return c.ReadRecordAbsolute(1, b, &n);
       }},
      {"verify", false, [](CSCardCardOSM4& c) { return c.Verify(0x01, kPin1.data(), 8); }},
      {"signature", false,
       [&](CSCardCardOSM4& c) {
         unsigned char sig[128];
         unsigned long n = sizeof sig;
         return c.ComputeSignature(di.data(), static_cast<unsigned char>(di.size()), sig, &n);
       }},
      {"decipher", false,
       [](CSCardCardOSM4& c) {
         unsigned char in[128] = {0}, out[128];
         unsigned long n = sizeof out;
         return c.EncDec(0x8086, in, sizeof in, out, &n);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts each case without cached contents or selections, so a read can't be answered from
    // data left by the previous case.
    card->InvalidateCache();
    const unsigned short ef[] = {0x3F00, 0x1400, 0x1403};
    ASSERT_EQ(card->PathSelectWORD(ef, 3, 0), 0);
    // Answered by the select cache: the card's current file is not trusted.
    if (k.ef) {
      // Selecting the file that is already current is answered from the select cache, which leaves
      // the module knowing the path but not vouching for the card.
      ASSERT_EQ(card->SelectEx(0x1403, nullptr, 2), 0);
      ASSERT_FALSE(card->EfSelectedOnCard());
    } else {
      // The first selection of the DF fills the select cache, the second is answered from it. Only
      // after the second does DfSelectedOnCard turn false.
      ASSERT_EQ(card->PathSelectWORD(kDf1400, 2, 1), 0);
      ASSERT_EQ(card->PathSelectWORD(kDf1400, 2, 1), 0);
      ASSERT_FALSE(card->DfSelectedOnCard());
    }
    ctl->resetLog();
    // Makes the very next command fail. That has to be the re-selection, so its 6A82 must come
    // back as the result of the whole call, and a log of one entry proves the real command stayed
    // behind.
    ctl->failNth(1, 0x6A82);
    EXPECT_EQ(k.run(*card), 0x6A82);
    EXPECT_EQ(Sent().size(), 1u) << "only the failed selection was sent";
  }
}

TEST_F(M4Pcsc, Signature1024AndMseBytes) {
  EnterDf1400WithPin();
  ctl->resetLog();
  ASSERT_EQ(card->ManageSecurityEnvironment(0x02, 0x41B6, 0), 0);
  const Bytes di = DigestInfoSha256();
  unsigned char sig[128];
  unsigned long sigLen = sizeof sig;
  ASSERT_EQ(card->ComputeSignature(di.data(), static_cast<unsigned char>(di.size()), sig, &sigLen),
            0);
  EXPECT_TRUE(OpensslVerifies(1024, di, Bytes(sig, sig + 128)));
  const Log s = Sent();
  ASSERT_EQ(s.size(), 2u);
  // The 41B6 argument becomes P1 and P2, and key 0x02 is named as 0x82 in the data.
  EXPECT_EQ(s[0], "002241B603830182000000");
  EXPECT_EQ(s[1].substr(0, 10), "002A9E9A33");
}

TEST_F(HalPcsc, Signature2048) {
  EnterDf1400WithPin();
  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB6, 0x03, 2, 0), 0);
  const Bytes di = DigestInfoSha256();
  unsigned char sig[256];
  unsigned long sigLen = sizeof sig;
  ctl->resetLog();
  ASSERT_EQ(
      card->ComputeSignature2048(di.data(), static_cast<unsigned char>(di.size()), sig, &sigLen),
      0);
  EXPECT_EQ(sigLen, 256u);
  EXPECT_TRUE(OpensslVerifies(2048, di, Bytes(sig, sig + 256)));
  // The length takes the extended form 00 00 33 although 51 would fit one byte. The 2048-bit
  // command differs here from the 1024-bit one, which sends a plain 33.
  EXPECT_EQ(Sent().at(0).substr(0, 14), "002A9E9A000033");
}

TEST_F(HalPcsc, ShortAnswersOfTheLongKeyAreRefused) {
  EnterDf1400WithPin();
  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB6, 0x03, 2, 0), 0);
  // Signing uses template B6 and deciphering B8, so both are set to the long key before the two
  // refusals are tried.
  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB8, 0x03, 2, 0), 0);
  const Bytes di = DigestInfoSha256();
  unsigned char out[256];
  unsigned long outLen = sizeof out;
  ctl->shortAnswer(200);
  EXPECT_EQ(
      card->ComputeSignature2048(di.data(), static_cast<unsigned char>(di.size()), out, &outLen),
      CSCard::kBadLength);
  // The block begins with a zero byte, which keeps its value below any 2048-bit modulus. The
  // refusal can then only come from the length of the answer.
  Bytes block(256, 0x00);
  block[1] = 0x01;
  // The length is both input and output, so it is restored before the next call. An answer just
  // one byte short, 255 of 256, must be refused like the one of 200.
  outLen = sizeof out;
  ctl->shortAnswer(255);
  EXPECT_EQ(card->EncDec_2048(0x8086, block.data(), block.size(), out, &outLen),
            CSCard::kBadLength);
}

TEST_F(M4Pcsc, DesEncryptionMatchesOpenssl) {
  EnterDf1400WithPin();
  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB8, 0x04, 2, 1), 0);
  // Sixteen bytes already fill two DES blocks, so padding adds a whole third one: 24 bytes of
  // cipher text, 25 with the leading 01.
  Bytes plain(16);
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<unsigned char>(0x30 + i);
  unsigned char out[64];
  unsigned long outLen = sizeof out;
  ASSERT_EQ(card->EncDec(0x8680, plain.data(), 16, out, &outLen), 0);
  const std::string in = KeysEnvironment::dir() + "/des.in",
                    ref = KeysEnvironment::dir() + "/des.out";
  // The card pads: 01, then the CBC of the data and 80 00 ... 00.
  Bytes padded = plain;
  padded.push_back(0x80);
  padded.resize(24, 0x00);
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(padded.data()), padded.size());
  // The file is padded already, hence -nopad; otherwise openssl would append a further block. The
  // initial vector is all zero, and the reference uses kEnc, so the card's key 4 has to hold the
  // same value.
  ASSERT_EQ(Shell("openssl enc -des-ede3-cbc -nopad -K " + ToHex(kEnc) +
                  " -iv 0000000000000000 -in " + in + " -out " + ref),
            0);
  std::ifstream r(ref, std::ios::binary);
  Bytes expect = {0x01};
  expect.insert(expect.end(), std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>());
  EXPECT_EQ(Bytes(out, out + outLen), expect);
}

TEST_F(M4Pcsc, ProtectedVerifyAndSignatureUnderTheSessionScheme) {
  ASSERT_EQ(card->PathSelectWORD2(kDf1400, 2, 1, 1), 0);
  // The instructions to be protected: PSO, VERIFY, UPDATE BINARY and READ BINARY. Others, such as
  // the MSE below, go out plain while the mode is on.
  const unsigned char list[] = {0x2A, 0x20, 0xD6, 0xB0};
  card->SetSMxCMode(1, kEnc.data(), kMac.data(), list, 4);
  ctl->resetLog();
  ASSERT_EQ(card->Verify(0x01, kPin1.data(), 8), 0);
  Log s = Sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "0084000008");
  EXPECT_EQ(s[1].substr(0, 10), "8086000008");
  // The length 1D is 29: eight PIN bytes pad to 16, one indicator byte makes 17, tag and length
  // 19, and the MAC object adds 10.
  EXPECT_EQ(s[2].substr(0, 10), "0C2000811D");

  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB6, 0x02, 2, 0), 0);  // plain
  const Bytes di = DigestInfoSha256();
  unsigned char sig[128];
  unsigned long sigLen = sizeof sig;
  ASSERT_EQ(card->ComputeSignature(di.data(), static_cast<unsigned char>(di.size()), sig, &sigLen),
            0);
  EXPECT_TRUE(OpensslVerifies(1024, di, Bytes(sig, sig + 128)));

  // Keys given the other way round: the card refuses the command's MAC.
  card->SetSMxCMode(1, kMac.data(), kEnc.data(), nullptr, 0);
  EXPECT_EQ(card->ComputeSignature(di.data(), static_cast<unsigned char>(di.size()), sig, &sigLen),
            0x6988);
}

TEST_F(M4Pcsc, ACommandTooLongToProtectSendsNothing) {
  ASSERT_EQ(card->PathSelectWORD2(kDf1400, 2, 1, 1), 0);
  card->SetSMxCMode(1, kEnc.data(), kMac.data(), nullptr, 0);
  // Both lengths fit a plain command, 255 being the largest a one-byte length can express. The
  // wrapped form does not fit, and that has to be noticed before the challenge exchange starts.
  for (unsigned n : {232u, 255u}) {
    SCOPED_TRACE(n);
    Bytes cmd = {0x00, 0xD6, 0x00, 0x00, static_cast<unsigned char>(n)};
    cmd.resize(5 + n, 0x41);
    unsigned char reply[258];
    unsigned int len = sizeof reply;
    ctl->resetLog();
    EXPECT_EQ(card->Transmit(cmd.data(), static_cast<unsigned>(cmd.size()), reply, &len),
              CSCard::kBadLength);
    EXPECT_TRUE(Sent().empty()) << "no challenge asked, no random given";
  }
}

TEST_F(M4Pcsc, ProtectedCommandsUnderTheSingleKeyScheme) {
  ASSERT_EQ(card->PathSelectWORD2(kDf1400, 2, 1, 1), 0);
  for (const auto& v : orvo::testing::LoadSmVectors()) {
    // Only this vector suits the simulated card's state; the in-process test goes through all of
    // the scheme's vectors.
    if (v.at("name") != "verify-x4") continue;
    ctl->resetLog();
    const Bytes cmd = FromHex(v.at("command"));
    unsigned char reply[258];
    unsigned long len = sizeof reply;
    ASSERT_EQ(card->Transmit_SMx4(kEnc.data(), cmd.data(), cmd.size(), reply, &len), 0);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(ToHex(Bytes(reply, reply + 2)), "9000");
    // One log entry means that this scheme needs no challenge and no random, unlike the session
    // scheme.
    EXPECT_EQ(Sent(), (Log{v.at("wrapped_command")}));
  }
  ASSERT_EQ(card->LoadSecurityEnvironment(0, 0xB6, 0x02, 2, 0), 0);
  // Class 04 with the 51-byte DigestInfo. The expected reply of 130 bytes is the opened signature
  // of 128 plus the status word.
  Bytes pso = {0x04, 0x2A, 0x9E, 0x9A, 0x33};
  const Bytes di = DigestInfoSha256();
  pso.insert(pso.end(), di.begin(), di.end());
  unsigned char reply[258];
  unsigned long len = sizeof reply;
  ASSERT_EQ(card->Transmit_SMx4(kEnc.data(), pso.data(), pso.size(), reply, &len), 0);
  ASSERT_EQ(len, 130u);
  EXPECT_TRUE(OpensslVerifies(1024, di, Bytes(reply, reply + 128)));
}

TEST_F(M4Pcsc, AdministrationLifeCycleAroundCreateAndDelete) {
  ASSERT_EQ(card->PathSelectWORD2(kDf2FFF, 2, 1, 1), 0);
  ctl->resetLog();
  _M4_FileInfo_common f(0x00);
  f.fileId = 0x5015;
  f.fileSize = 32;
  ASSERT_EQ(card->CreateFile(&f), 0);
  Log s = Sent();
  // The six are a selection that looks for an existing file, the phase query, the switch, CREATE
  // FILE, a second phase query and the switch back.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0], "00A4090C025015FF");
  EXPECT_EQ(s[1], "00CA018300");
  EXPECT_EQ(s[2], "8010000000");
  EXPECT_EQ(s[3].substr(0, 14), "00E000001F6F1D");
  EXPECT_EQ(s[4], "00CA018300");
  EXPECT_EQ(s[5], "8010000000");
  EXPECT_EQ(card->CreateFile(&f), 0x6A89);
  // The card is back in its operational phase: CREATE FILE without the
  // switch is refused.
  const Bytes create = FromHex("00E000000D6F0B830250168201018102001F");
  unsigned char reply[258];
  unsigned int replyLen = sizeof reply;
  ASSERT_EQ(card->Transmit(create.data(), static_cast<unsigned>(create.size()), reply, &replyLen),
            0);
  EXPECT_EQ(ToHex(Bytes(reply, reply + replyLen)), "6985");

  // A failed revert is reported.
  ctl->resetLog();
  // DeleteFile sends query, switch, DELETE FILE, query, switch back, so the fifth command is the
  // revert. The deletion at index 2 has already been carried out by then.
  ctl->failNth(5, 0x6985);
  EXPECT_EQ(card->DeleteFile(0x5015, 0), 0x6985);
  EXPECT_EQ(Sent().at(2), "00E40000025015");
}

TEST_F(HalPcsc, KeyObjectsAndChunkedKeyLoading) {
  ASSERT_EQ(card->PathSelectWORD2(kDf2FFF, 2, 1, 1), 0);
  ctl->resetLog();
  _M4_BSO_info des;
  const Bytes key(24, 0x5A);
  // The setters of the key object return 1 for success, while the card's calls return 0.
  ASSERT_EQ(des.SetAsKeyDES(0x31, key.data(), 24, 0x01, 0, 0, 0, 0x00, 0xFF), 1);
  ASSERT_EQ(card->CreateBSO(&des, 0), 0);
  Log s = Sent();
  ASSERT_EQ(s.size(), 2u);  // no life-cycle APDUs on the maker card
  EXPECT_EQ(s[0].substr(0, 8), "00DA016E");
  EXPECT_EQ(s[1].substr(0, 10), "902420B118");

  _M4_BSO_info rsa;
  ASSERT_EQ(rsa.SetAsPrivKeyRSA(0x41, nullptr, 130, 0, 0x22, 0, 0, 0, 0x00, 0xFF), 1);
  ctl->resetLog();
  // With 1 as the second argument only the object is created. The key value follows separately
  // through CreateRsa2048Key.
  ASSERT_EQ(card->CreateBSO_2048(&rsa, 1), 0);
  Bytes a(128, 1), b(128, 2), c(128, 3), d(128, 4), e(128, 5), f(8, 6);
  ASSERT_EQ(
      card->CreateRsa2048Key(0x41, a.data(), b.data(), c.data(), d.data(), e.data(), f.data()), 0);
  s = Sent();
  // One command for the object, four for the 256 modulus bytes at 64 each, and seven for the
  // private part of 392 bytes: six pieces of 64 and a tail of eight.
  ASSERT_EQ(s.size(), 1u + 4 + 7);
  EXPECT_EQ(s[0].substr(0, 10), "00DA016E00");
  EXPECT_EQ(s[1].substr(0, 14), "902420C1820000");
  // The tail starts at offset 0x0180 = 384. Of its eight bytes the first three are sent, moved to
  // the right end behind five zeros.
  EXPECT_EQ(s[11],
            "902421C10A0180000000000006"
            "0606");
}

}  // namespace
