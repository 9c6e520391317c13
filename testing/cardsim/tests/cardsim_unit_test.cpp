// The card model, APDU parser, profiles, control protocol and fault hooks,
// without pcscd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "profile.h"
#include "simulator.h"
#include "testsupport.h"

namespace {

using namespace cardsim;
namespace fs = std::filesystem;

// Blanks may stand between bytes but not inside one: "de AD" passes, "A B" does not. The throw
// makes a typing error in a test vector fail the test at once, instead of reaching the card as a
// different command.
Bytes hx(const std::string& s) {
  auto b = fromHex(s);
  if (!b) throw std::runtime_error("bad hex " + s);
  return *b;
}

// CARDSIM_PROFILE_DIR has to be a string literal supplied by the build, since it is joined to the
// file name at compile time. The profile is loaded again on each call, so tests share no card
// state.
Profile defaultProfile() { return loadProfile(CARDSIM_PROFILE_DIR "/basic.json"); }

// Goes straight to the card, past the Simulator, so neither fault hooks nor the log take part. The
// result is the answer data followed by the two status bytes: one byte 00 read with success gives
// "009000".
std::string tx(Card& card, const std::string& cmd) { return toHex(card.process(hx(cmd))); }

// ---- APDU parser ------------------------------------------------------------

struct ParseCase {
  const char* raw;
  bool ok;
  // Number of command data bytes, then number of answer bytes expected. An Le of 00 is recorded as
  // its meaning, 256 in short form or 65536 in extended form, and not as 0.
  size_t nc, ne;
  // leIsMax separates an Le of zeros from the same number written out: short 00 gives ne 256 with
  // leIsMax true, extended 0100 gives ne 256 with leIsMax false.
  bool hasLe, leIsMax, extended;
  // Compared only in rows with ok false; the size and flag columns are compared only in rows with
  // ok true.
  uint16_t errorSw;
};

TEST(ApduParse, Cases) {
  const ParseCase cases[] = {
      {"00A40000", true, 0, 0, false, false, false, 0},             // case 1
      {"00B0000010", true, 0, 16, true, false, false, 0},           // case 2
      {"00B0000000", true, 0, 256, true, true, false, 0},           // Le 00
      {"00D6000002AABB", true, 2, 0, false, false, false, 0},       // case 3
      {"00A4090C025001FF", true, 2, 255, true, false, false, 0},    // case 4
      {"00A4090C02500100", true, 2, 256, true, true, false, 0},     // case 4, Le 00
      {"00B0000000 0102", true, 0, 258, true, false, true, 0},      // case 2 extended
      {"00B0000000 0000", true, 0, 65536, true, true, true, 0},     // case 2 extended, max
      {"00D6000000 0002 AABB", true, 2, 0, false, false, true, 0},  // case 3 extended
      {"00D6000000 0002 AABB 0100", true, 2, 256, true, false, true, 0},
      {"00A400", false, 0, 0, false, false, false, 0x6F00},          // too short
      {"00D6000003AABB", false, 0, 0, false, false, false, 0x6700},  // Lc past the end
      {"00D6000001AABBCC", false, 0, 0, false, false, false, 0x6700},
      {"00D6000000 0000 AA", false, 0, 0, false, false, false, 0x6700},  // extended Lc 0
      {"00D6000000 0003 AABB", false, 0, 0, false, false, false, 0x6700},
      {"00B0000000 01", false, 0, 0, false, false, false, 0x6700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Bytes raw = hx(c.raw);
    uint16_t err = 0;
    auto a = parseApdu(raw.data(), raw.size(), &err);
    // Must be an ASSERT: the checks below dereference the result, which is empty when a row that
    // should parse was rejected.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err, c.errorSw);
      continue;
    }
    EXPECT_EQ(a->data.size(), c.nc);
    EXPECT_EQ(a->ne, c.ne);
    EXPECT_EQ(a->hasLe, c.hasLe);
    EXPECT_EQ(a->leIsMax, c.leIsMax);
    EXPECT_EQ(a->extended, c.extended);
  }
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(toHex(hx("de AD:bE ef")), "DEADBEEF");
  EXPECT_FALSE(fromHex("ABC").has_value());
  // The same kind of blank that is accepted between bytes must not split the two digits of one
  // byte.
  EXPECT_FALSE(fromHex("A B").has_value());
  EXPECT_FALSE(fromHex("GG").has_value());
  // Empty text is a valid string of zero bytes, so callers can tell it from bad input, which gives
  // no value.
  EXPECT_TRUE(fromHex("").has_value());
}

// ---- card commands ----------------------------------------------------------

TEST(CardCommands, ClassesAndInstructions) {
  Card card(defaultProfile());
  card.powerOn();
  // The rows run in order on one card and depend on the selection left by earlier rows. Selecting
  // 5000 makes it the current DF, so 5001 is then found beneath it and READ BINARY returns its 32
  // bytes; 00A4030C then climbs back to the MF. Moving a row can change the answers of those after
  // it.
  const std::pair<const char*, const char*> cases[] = {
      {"0CA4000C023F00", "6882"},  // secure messaging comes with the security commands
      {"10A4000C023F00", "6884"},  // chaining
      {"01A4000C023F00", "6881"},  // logical channel
      {"80A4000C023F00", "6E00"},  // known INS, other class
      {"FFA4000C023F00", "6E00"},
      {"0020008104 31323334", "6A88"},  // VERIFY: no PIN 01 seen from the MF
      {"00EE000000", "6D00"},
      {"00A4", "6F00"},
      {"00A4000C033F00", "6700"},
      {"00A4070C023F00", "6A86"},
      {"00A4000802 3F00", "6A86"},  // FMD not offered
      {"00A40000", "6F208201388302 3F00840CA0000000950100 4D0000000186090000000000000000009000"},
      {"00A40300", "6A82"},  // the MF has no parent
      {"00A4010C025000", "9000"},
      {"00A40200025000", "6A82"},  // 5000 is a DF
      {"00A4020C025001", "9000"},
      {"00B0800000", "6A81"},  // short EF identifiers are not offered
      {"00B0000000", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F9000"},
      {"00B00000", "6700"},  // READ BINARY needs Le
      {"00D60000", "6700"},
      {"00A4030C", "9000"},  // parent of 5000
      {"00A404000CA0000000950100 4D00000001",
       "6F208201388302 3F00840CA0000000950100 4D0000000186090000000000000000009000"},
      {"00A40400 04A0000000", "6A82"},
  };
  // The expected text goes through hx and toHex to drop the blanks used for legibility, so both
  // sides have the same form. EXPECT rather than ASSERT lets the remaining rows run after a
  // mismatch.
  for (const auto& [cmd, reply] : cases) EXPECT_EQ(tx(card, cmd), toHex(hx(reply))) << cmd;
}

TEST(CardCommands, HandlersCanBeAdded) {
  Card card(defaultProfile());
  // VERIFY already has an answer without this call (6A88 in the test above), so the registration
  // has to take precedence over it. This handler ignores the PIN bytes, which shows that the 9000
  // below comes from here.
  card.registerHandler(0x00, 0x20, [](Card& c, const Apdu& a) {
    // Masking with 0x7F drops the top bit of P2: 0x81 becomes reference 1, the number isVerified
    // is asked for below.
    c.security().markVerified(c.currentDf(), a.p2 & 0x7F);
    return Response::status(sw::kOk);
  });
  // Echoes its data, so ABCD comes back in front of 9000. It is registered for class 90 only; the
  // same INS under class 80 must still give 6E00, because handlers are matched on class and
  // instruction together.
  card.registerHandler(0x90, 0x24, [](Card&, const Apdu& a) { return Response{a.data, sw::kOk}; });
  EXPECT_EQ(tx(card, "00A4080C025000"), "9000");
  EXPECT_EQ(tx(card, "0020008104 31323334"), "9000");
  EXPECT_TRUE(card.security().isVerified(card.currentDf(), 1));
  EXPECT_EQ(tx(card, "9024000002ABCD"), "ABCD9000");
  EXPECT_EQ(tx(card, "8024000002ABCD"), "6E00");
}

TEST(CardCommands, AccessPolicyIsConsulted) {
  Card card(defaultProfile());
  std::vector<std::pair<uint16_t, AccessOp>> asked;
  // Records each question and refuses updates only. The returned status word becomes the card's
  // answer, as the 6982 below shows.
  card.setAccessPolicy([&](const Card&, const File& f, AccessOp op) {
    asked.emplace_back(f.fid, op);
    return op == AccessOp::Update ? sw::kSecurityNotSatisfied : sw::kOk;
  });
  EXPECT_EQ(tx(card, "00A4080C0450005001"), "9000");
  EXPECT_EQ(tx(card, "00B0000001"), "009000");
  EXPECT_EQ(tx(card, "00D6000001FF"), "6982");
  // Reading again proves that the refused UPDATE left the byte at 00 and did not store FF before
  // answering 6982.
  EXPECT_EQ(tx(card, "00B0000001"), "009000");
  // Read, update, read: SELECT does not consult the policy. ASSERT guards the index into the list
  // on the next line.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], std::make_pair(uint16_t{0x5001}, AccessOp::Update));
  // The stored access bytes are the profile's.
  EXPECT_EQ(toHex(card.currentEf()->access), "000000000000000000");
}

TEST(CardCommands, DeletingADfForgetsItsSecurityStateAndCurrentFiles) {
  Card card(defaultProfile());
  card.powerOn();
  EXPECT_EQ(tx(card, "00A4080C0450005003"), "9000");
  // This pointer must not be used after the DELETE of 5000 below, when the file it points to no
  // longer exists.
  File* df = card.currentDf();
  // One entry for the DF about to be deleted and one for the MF, so the test can tell removal of a
  // single file's state from clearing everything.
  card.security().markVerified(df, 1);
  card.security().markVerified(&card.mf(), 2);
  // Makes the MF current, so that 5000 is deleted as a child of the current DF.
  EXPECT_EQ(tx(card, "00A4000C023F00"), "9000");
  EXPECT_EQ(tx(card, "00E40000025000"), "9000");
  // Only the entry of 5000 is gone. Entries are looked up by file pointer, so one left behind
  // would refer to a deleted file.
  EXPECT_EQ(card.security().size(), 1u);
  EXPECT_TRUE(card.security().isVerified(&card.mf(), 2));
  EXPECT_EQ(tx(card, "00A4080C0450005003"), "6A82");
  // Deleting the current DF itself falls back to its parent.
  EXPECT_EQ(tx(card, "00E000000D6F0B 820138 8302 5100 8A0105 0000"),
            "9000");  // 00 bytes are padding
  // CREATE makes a new DF current, which sets up the deletion of the current DF below. Its Lc of
  // 0D covers 6F 0B and 11 content bytes: 3 for tag 82, 4 for tag 83, 3 for tag 8A and one 00 of
  // padding; the last 00 stands where Le goes.
  EXPECT_EQ(card.currentDf()->fid, 0x5100);
  // The value comes from the 8A 01 05 object in the CREATE data.
  EXPECT_EQ(card.currentDf()->lifeCycle, 0x05);
  EXPECT_EQ(tx(card, "00E40000025100"), "9000");
  EXPECT_EQ(card.currentDf(), &card.mf());
  EXPECT_EQ(tx(card, "00E40000"), "6985");  // the MF stays
}

TEST(CardCommands, PowerCycleClearsSecurityAndSelection) {
  Card card(defaultProfile());
  card.powerOn();
  EXPECT_EQ(tx(card, "00A4080C0450005001"), "9000");
  card.security().markVerified(card.currentDf(), 1);
  card.powerOff();
  // Power off and on again: verified references are dropped, the MF is current and no EF is
  // selected, although 5000 and 5001 were selected before.
  card.powerOn();
  EXPECT_EQ(card.security().size(), 0u);
  EXPECT_EQ(card.currentDf(), &card.mf());
  EXPECT_EQ(card.currentEf(), nullptr);
}

TEST(CardCommands, CreateFileLimits) {
  Card card(defaultProfile());
  // Wraps a body into a CREATE FILE command. The 3-byte body 820101 becomes 00E00000 05 6F 03
  // 820101, where Lc is the body length plus 2 for the 6F tag and its length byte. Both lengths
  // are single bytes, so a body may have at most 253 bytes.
  auto create = [&](const std::string& body) {
    const Bytes b = hx(body);
    Bytes cmd = hx("00E00000");
    cmd.push_back(static_cast<uint8_t>(b.size() + 2));
    cmd.push_back(0x6F);
    cmd.push_back(static_cast<uint8_t>(b.size()));
    cmd.insert(cmd.end(), b.begin(), b.end());
    return toHex(card.process(cmd));
  };
  EXPECT_EQ(create("8302 3F00 820101"), "6A80");  // reserved identifier
  EXPECT_EQ(create("820101"), "6A80");            // no identifier
  EXPECT_EQ(create("8302 6000 820102"), "6A80");  // record EF without a record length
  EXPECT_EQ(create("8102 1000 8302 6000 8205 02 00 0001 FF"), "6A84");  // 255 records
  // Tag 84 carries 17 bytes here and 16 in the next line, so the pair pins the longest accepted
  // AID at 16 bytes.
  EXPECT_EQ(create("8302 6000 8203 010000 8411 000102030405060708090A0B0C0D0E0F10"), "6A80");
  EXPECT_EQ(create("8302 6000 8201 38 8410 000102030405060708090A0B0C0D0E0F"), "9000");
  // The new DF is now current, so the creates that follow happen inside 6000.
  EXPECT_EQ(toHex(card.currentDf()->aid), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(create("8302 6000 8201 01"), "6A89");  // same identifier as the DF itself
  // The file count is bounded.
  int made = 0;
  std::string last;
  // The 2000 only stops the loop if the limit fails to act. Identifiers run from 7000 to at most
  // 77CF and never repeat, so a duplicate cannot be what ends the loop.
  for (int i = 0; i < 2000; ++i) {
    char body[64];
    std::snprintf(body, sizeof body, "8302%04X 820101 8102 0001", 0x7000 + i);
    last = create(body);
    if (last != "9000") break;
    ++made;
  }
  EXPECT_EQ(last, "6A84");
  // The limit counts files the profile brought along too, so the number created here is smaller
  // than kMaxFiles and gets only a lower bound below.
  EXPECT_EQ(card.fileCount(), Card::kMaxFiles);
  EXPECT_GT(made, 100);
}

// ---- profiles ---------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/cardsim-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // Removes the directory with everything in it, also when an ASSERT leaves the test early.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed back.
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

std::string profileWith(const std::string& mfChildren, const std::string& extraTop = "") {
  // The arguments are pasted in as raw JSON. mfChildren is a comma-separated list without
  // brackets, and extraTop has to end with its own comma because "mf" follows directly.
  return R"({"atr": "3B00", )" + extraTop + R"("mf": {"children": [)" + mfChildren + "]}}";
}

TEST(Profiles, Rejects) {
  const std::pair<std::string, const char*> cases[] = {
      {"{", "not valid JSON"},
      {R"({"mf": {}})", "atr missing"},
      {R"({"atr": "3B0", "mf": {}})", "not valid hex"},
      {R"({"atr": "3B00"})", "mf missing"},
      {R"({"atr": "3B00", "mf": {}, "colour": 1})", "unknown key \"colour\""},
      {R"({"atr": "3B00", "mf": {}, "get_data": {"01": "00"}})", "must be 4 hex digits"},
      {profileWith(R"({"type": "transparent"})"), "fid missing"},
      {profileWith(R"({"fid": "50", "type": "transparent"})"), "fid must be 4 hex digits"},
      {profileWith(R"({"fid": "3F00", "type": "df"})"), "reserved file identifier"},
      {profileWith(R"({"fid": "5001", "type": "folder"})"), "unknown file type"},
      {profileWith(R"({"fid": "5001", "type": "transparent", "size": 2, "data": "010203"})"),
       "longer than size"},
      {profileWith(R"({"fid": "5001", "type": "transparent", "size": 70000})"), "exceeds"},
      {profileWith(R"({"fid": "5001", "type": "transparent", "records": []})"),
       "unknown key \"records\""},
      {profileWith(
           R"({"fid": "5001", "type": "linear-fixed", "record_length": 2, "max_records": 1, "records": ["01"]})"),
       "wrong length"},
      {profileWith(
           R"({"fid": "5001", "type": "linear-fixed", "record_length": 1, "max_records": 1, "records": ["01", "02"]})"),
       "more records than max_records"},
      {profileWith(R"({"fid": "5001", "type": "cyclic", "max_records": 1})"),
       "record_length missing"},
      {profileWith(R"({"fid": "5001", "type": "transparent"}, {"fid": "5001", "type": "df"})"),
       "duplicate child"},
      {profileWith(
           R"({"fid": "5001", "type": "transparent", "data_file": "${CARDSIM_TEST_UNSET_VARIABLE}/x"})"),
       "CARDSIM_TEST_UNSET_VARIABLE is not set"},
      {profileWith(
           R"({"fid": "5001", "type": "transparent", "data_file": "/nonexistent/cert.der"})"),
       "cannot read"},
      {profileWith(R"({"fid": "5000", "type": "df", "pins": [{"ref": 1}]})"),
       "exactly one of value"},
      {profileWith(R"({"fid": "5000", "type": "df", "pins": [{"ref": 200, "value": "1"}]})"),
       "exceeds"},
      {profileWith(
           R"({"fid": "5000", "type": "df", "keys": [{"ref": 1, "pem": "/nonexistent.pem"}]})"),
       "cannot read"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    try {
      // The second argument is the directory against which relative file names in the profile are
      // resolved.
      parseProfile(json, "/tmp");
      // Reached only when parseProfile returns without throwing. An exception of a type other than
      // ProfileError is not caught here and ends the whole test as failed.
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      // Only a fragment has to match, so messages may carry more context, but rewording one of
      // these fragments breaks its row.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// Cards made from copies of one parsed profile start alike, and what a card
// does changes neither the profile nor the next copy.
TEST(Profiles, CopiesMakeIndependentCards) {
  const Profile original = defaultProfile();
  // The second round sends the same commands and expects the same first answers. It would fail if
  // the write, the used PIN try or the deletion of round one had reached the shared profile.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Card card(original.copy());
    EXPECT_EQ(card.atr(), original.atr);
    EXPECT_EQ(card.getData(), original.getData);
    card.powerOn();
    EXPECT_EQ(tx(card, "00A4080C0450005001"), "9000");
    EXPECT_EQ(card.currentEf()->path(), "3F00/5000/5001");
    // Parent links in a copy must lead to the copy's own MF; a link still leading into the source
    // tree would fail here.
    EXPECT_TRUE(card.mf().isAncestorOf(card.currentEf()));
    EXPECT_EQ(tx(card, "00B0000004"), "000102039000");
    EXPECT_EQ(tx(card, "00D6000002AABB"), "9000");
    EXPECT_EQ(tx(card, "00B0000004"), "AABB02039000");
    // 63C2 reports two tries left out of three. The source profile must still say 3 at the end of
    // the test.
    EXPECT_EQ(tx(card, "002000810830303030303030 30"), "63C2");  // a wrong PIN
    EXPECT_EQ(tx(card, "00E40000025003"), "9000");
    EXPECT_EQ(tx(card, "00A4080C0450005003"), "6A82");
  }
  const File* df = original.mf->child(0x5000);
  ASSERT_NE(df, nullptr);
  // Copying must not have moved the parent links of the source tree either.
  EXPECT_EQ(df->parent, original.mf.get());
  EXPECT_EQ(df->child(0x5001)->data[0], 0x00);
  EXPECT_NE(df->child(0x5003), nullptr);
  EXPECT_EQ(df->pins.at(0).triesLeft, 3);
}

TEST(Profiles, CertificatesAndKeysMadeByOpenssl) {
  TempDir dir;
  // The key file is moved to the fixed name key.pem, which both the openssl command and the
  // profile below use.
  std::filesystem::rename(orvo::testing::seededKey(dir.path(), "cardsim-test", "rsa:2048"), dir.path() + "/key.pem");
  const std::string cmd =
      "openssl req -x509 -key " + dir.path() + "/key.pem -set_serial 0xC51 -subj /CN=cardsim-test -days 2 -out " +
      dir.path() + "/cert.pem 2>/dev/null && openssl x509 -in " +
      dir.path() + "/cert.pem -outform DER -out " + dir.path() + "/cert.der";
  // Needs an openssl program that the shell can find. Without the certificate files the remaining
  // checks mean nothing, so a nonzero exit stops the test.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream der(dir.path() + "/cert.der", std::ios::binary);
  const Bytes expected((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
  // Guards against an empty or truncated DER file, which would make the comparisons below pass or
  // fail for the wrong reason.
  ASSERT_GT(expected.size(), 100u);

  ::setenv("CARDSIM_TEST_ASSETS", dir.path().c_str(), 1);
  // Covers both ways of naming files: key.pem and cert.pem are relative to the directory of
  // p.json, while cert.der is found through the environment variable set just above.
  const std::string path = dir.write("p.json", profileWith(R"(
      {"fid": "5000", "type": "df", "keys": [{"ref": 2, "pem": "key.pem"}],
       "pins": [{"ref": 1, "value_hex": "31323334", "tries": 5}],
       "children": [
        {"fid": "C000", "type": "transparent", "data_file": "cert.pem", "data_format": "pem-cert"},
        {"fid": "C001", "type": "transparent", "data_file": "${CARDSIM_TEST_ASSETS}/cert.der", "size": 4096}]})"));
  Card card(loadProfile(path));
  File* df = card.mf().child(0x5000);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(df->keys.size(), 1u);
  EXPECT_NE(df->keys[0].pkey, nullptr);
  ASSERT_EQ(df->pins.size(), 1u);
  EXPECT_EQ(df->pins[0].triesLeft, 5);
  // With data_format pem-cert the file holds the decoded DER bytes and not the PEM text, hence the
  // comparison with openssl's own DER output.
  EXPECT_EQ(df->child(0xC000)->data, expected);
  Bytes padded = expected;
  // Data shorter than "size" is filled up with 00 bytes at the end.
  padded.resize(4096, 0);
  EXPECT_EQ(df->child(0xC001)->data, padded);

  // The BEGIN and END lines are in order but the body is no certificate, so the content has to be
  // checked and not just the markers.
  dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_THROW(
      parseProfile(profileWith(R"({"fid": "C000", "type": "transparent", "data_file": "bad.pem",
      "data_format": "pem-cert"})"),
                   dir.path()),
      ProfileError);
  // cert.pem exists and is readable, so the rejection is due to its holding no private key and not
  // to a missing file.
  EXPECT_THROW(
      parseProfile(
          profileWith(R"({"fid": "5000", "type": "df", "keys": [{"ref": 1, "pem": "cert.pem"}]})"),
          dir.path()),
      ProfileError);
}

// ---- simulator: vpcd frames, control lines, fault hooks ----------------------

struct SimFixture : ::testing::Test {
  // The order of these members matters: logPath needs dir, and sim needs logPath. Destruction runs
  // backwards, so the simulator is gone before its log directory is removed.
  TempDir dir;
  std::string logPath = dir.path() + "/apdu.log";
  Simulator sim{defaultProfile(), logPath};

  std::string apdu(const std::string& cmd) {
    auto r = sim.onFrame(hx(cmd));
    return r.reply ? toHex(*r.reply) : std::string("<none>");
  }
};

TEST_F(SimFixture, VpcdControlFrames) {
  // The ATR is available before the card has been powered on.
  EXPECT_EQ(toHex(*sim.onFrame(hx("04")).reply), "3B8880014F52564F53494D316B");
  // Power on, like reset and power off below, is carried out without a reply; only its effect on
  // the card can be checked.
  EXPECT_FALSE(sim.onFrame(hx("01")).reply.has_value());
  EXPECT_TRUE(sim.card().powered());
  EXPECT_EQ(apdu("00A4080C0450005001"), "9000");
  EXPECT_FALSE(sim.onFrame(hx("02")).reply.has_value());  // reset
  EXPECT_EQ(sim.card().currentEf(), nullptr);
  EXPECT_FALSE(sim.onFrame(hx("00")).reply.has_value());
  EXPECT_FALSE(sim.card().powered());
  EXPECT_EQ(apdu("05"), "6F00");  // any other single byte is a (bad) APDU
  EXPECT_EQ(apdu(""), "6F00");
}

TEST_F(SimFixture, ControlLines) {
  // The rejected lines come first and must arm nothing; the accepted ones then pile up for the
  // describe check. The trailing \r in the last row shows that a line ending of that kind is
  // tolerated.
  const std::pair<const char*, const char*> cases[] = {
      {"", "ERR empty command"},
      {"bogus", "ERR unknown command"},
      {"remove now", "ERR unknown command"},
      {"fail-nth 0 6982", "ERR fail-nth: N must be 1 or more"},
      {"fail-nth 1 69", "ERR fail-nth: SW must be 4 hex digits"},
      {"fail-nth x 6982", "ERR fail-nth"},
      {"short-answer -1", "ERR short-answer"},
      {"overlong-answer 0", "ERR overlong-answer"},
      {"6f00-storm many", "ERR 6f00-storm"},
      {"reload", "ERR reload: no profile source"},
      {"ping", "OK pong"},
      {"fail-nth 3 6A82", "OK"},
      {"short-answer 2", "OK"},
      {"overlong-answer 5", "OK"},
      {"empty-ok", "OK"},
      {"6f00-storm 2", "OK"},
      {"power-cut-after-write\r", "OK"},
  };
  // rfind with position 0 matches only at the start, so each expected text is a prefix: "ERR
  // fail-nth" accepts whatever detail follows.
  for (const auto& [line, reply] : cases)
    EXPECT_EQ(sim.onControl(line).rfind(reply, 0), 0u) << line << " -> " << sim.onControl("status");
  // No APDU has been sent, so nothing has been used up and all six hooks can be armed side by
  // side. A power cut armed without a number is listed without one.
  EXPECT_EQ(sim.faults().describe(),
            "fail-nth:3:6A82,short-answer:2,overlong-answer:5,empty-ok,6f00-storm:2,power-cut-"
            "after-write");
  EXPECT_EQ(sim.onControl("clear-faults"), "OK");
  const std::string status = sim.onControl("status");
  EXPECT_NE(status.find("inserted=1"), std::string::npos) << status;
  // The blank after the dash is part of the match: it makes sure that the EF field is just "-",
  // meaning none selected.
  EXPECT_NE(status.find("df=3F00 ef=- "), std::string::npos) << status;
  EXPECT_NE(status.find("faults=none"), std::string::npos) << status;
}

TEST_F(SimFixture, LogAndResetLog) {
  sim.onFrame(hx("01"));
  apdu("00A4000C023F00");
  apdu("00B0000001");
  // The count is of lines, two for each exchange; the power-on frame is not logged. 6986 is the
  // answer to a read with no EF selected.
  EXPECT_EQ(sim.onControl("log"), "OK 4\n> 00A4000C023F00\n< 9000\n> 00B0000001\n< 6986");
  // Read while the simulator is still running, so each exchange has to reach the file at once and
  // not only when the log is closed.
  std::ifstream in(logPath);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, "> 00A4000C023F00\n< 9000\n> 00B0000001\n< 6986\n");
  EXPECT_EQ(sim.onControl("reset-log"), "OK");
  EXPECT_EQ(sim.onControl("log"), "OK 0");
  apdu("00A4000C023F00");
  // A new stream, because the first has already reached its end. The file holds only the latest
  // exchange, so reset-log empties it and not just the list in memory.
  std::ifstream in2(logPath);
  std::string file2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file2, "> 00A4000C023F00\n< 9000\n");
}

TEST_F(SimFixture, FaultHooks) {
  sim.onFrame(hx("01"));
  EXPECT_EQ(apdu("00A4080C0450005001"), "9000");
  struct Step {
    // With nullptr nothing new is armed, and the step shows what is left of the hook armed before
    // it.
    const char* arm;  // control line or nullptr
    const char* cmd;
    const char* reply;
  };
  // Steps build on each other. With "fail-nth 2" the first read passes, the second gets 6982 and
  // the third passes again. The overlong write still stores AA, which the last step reads back,
  // while the write of BB during the storm is swallowed.
  const Step steps[] = {
      {"fail-nth 2 6982", "00B0000002", "00019000"},
      {nullptr, "00B0000002", "6982"},
      {nullptr, "00B0000002", "00019000"},
      {"short-answer 1", "00B0000004", "009000"},
      {"short-answer 9", "00B0000004", "000102039000"},  // longer than the answer: unchanged
      {"overlong-answer 2", "00B0000002", "0001A7A69000"},
      {"overlong-answer 3", "00D6000001AA", "A5A4A79000"},  // no Le: 3 bytes
      {"empty-ok", "00B0000004", "9000"},
      {"6f00-storm 2", "00B0000001", "6F00"},
      {nullptr, "00D6000001BB", "6F00"},
      {nullptr, "00B0000001", "AA9000"},  // the stormed write did not happen
  };
  for (const auto& s : steps) {
    if (s.arm) {
      ASSERT_EQ(sim.onControl(s.arm), "OK");
    }
    EXPECT_EQ(apdu(s.cmd), s.reply) << s.cmd;
  }
  // Each hook has disarmed itself after use, so the next part starts without leftovers.
  EXPECT_EQ(sim.faults().describe(), "none");

  // The N-th next changing command: reads do not count, CREATE and DELETE do.
  ASSERT_EQ(sim.onControl("power-cut-after-write 0"),
            "ERR power-cut-after-write: N must be 1 or more");
  ASSERT_EQ(sim.onControl("power-cut-after-write 3"), "OK");
  EXPECT_EQ(sim.faults().describe(), "power-cut-after-write:3");
  // The read does not count. The write of CD is the first changing command, the DELETE of a
  // missing file the second although it fails, and the write of CC the third, which triggers the
  // cut.
  EXPECT_EQ(apdu("00B0000001"), "AA9000");
  EXPECT_EQ(apdu("00D6000001CD"), "9000");
  EXPECT_EQ(apdu("00E4000002ABCD").substr(0, 2), "6A");  // carried out: no such file
  // Calls onFrame directly because the apdu helper drops the disconnect flag.
  auto r = sim.onFrame(hx("00D6000001CC"));
  EXPECT_FALSE(r.reply.has_value());
  EXPECT_TRUE(r.disconnect);
  EXPECT_FALSE(sim.inserted());
  EXPECT_FALSE(sim.card().powered());
  // Looks into the file tree directly, since the card is off and no longer inserted.
  EXPECT_EQ(sim.card().mf().child(0x5000)->child(0x5001)->data[0], 0xCC);  // the write happened
  EXPECT_EQ(sim.onControl("insert"), "OK inserted");
  EXPECT_TRUE(sim.inserted());
  EXPECT_EQ(sim.onControl("remove"), "OK removed");
  EXPECT_FALSE(sim.inserted());
}

TEST_F(SimFixture, ReloadRestoresTheProfile) {
  // Without a reloader the command answers "ERR reload: no profile source".
  sim.setReloader([] { return defaultProfile(); });
  sim.onFrame(hx("01"));
  EXPECT_EQ(apdu("00A4080C0450005001"), "9000");
  EXPECT_EQ(apdu("00D6000001FF"), "9000");
  EXPECT_EQ(sim.onControl("reload"), "OK reloaded");
  // A card that was powered before the reload is powered after it, so no new power-on frame is
  // needed.
  EXPECT_TRUE(sim.card().powered());
  EXPECT_EQ(apdu("00A4080C0450005001"), "9000");
  // Reads 00 and not the FF written above: the contents come from the profile again.
  EXPECT_EQ(apdu("00B0000001"), "009000");
}

}  // namespace
