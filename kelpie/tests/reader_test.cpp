// HID report framing of sendRawCommand and the reader list, over simulated
// devices on virtual time.
#include <algorithm>

#include "Context.h"
#include "DecipherLog.h"
#include "HKeyReader.h"
#include "Log.h"
#include "Service.h"
#include "SimFixture.h"
#include "TokenDevice.h"
#include "testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Configuration.h"

using namespace kelpie;
using namespace kelpietest;
using hidsim::FrameLog;

namespace {

// Answers every command with a fixed answer (or none).
class ScriptedDevice : public hidsim::Device {
 public:
  // An accepting answer with status 0 and no data until a test swaps it. An empty optional stands
  // for a device that takes the command and says nothing back, so a caller that reads anyway runs
  // into its read time-out.
  std::optional<Bytes> answer = hidsim::HidAnswer(0, {});
  std::optional<Bytes> onCommand(const Bytes&) override { return answer; }
};

// A reader with no driver behind it, to drive the framing directly.
class RawReader : public CSCardReader {
 public:
  using CSCardReader::CSCardReader;
  // The stubs from here on only make the class concrete. The framing tests go through
  // sendRawCommand, so the card operations report failure and a test that strays into one gets an
  // error rather than a plausible result.
  bool startup() override { return true; }
  bool shutdown() override { return true; }
  bool getCurrentStatus(std::uint32_t&, bool) override { return false; }
  bool getStatus(SCARD_READERSTATE_A*) override { return false; }
  bool powerCard() override { return false; }
  bool unpowerCard() override { return false; }
  bool resetCard() override { return false; }
  bool negotiateCard() override { return false; }
  ScardResult transmitCard(std::uint32_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                           std::size_t&, std::uint32_t) override {
    return SCARD_E_UNEXPECTED;
  }
  ScardResult scardControl(std::uint32_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                           std::size_t&) override {
    return SCARD_E_UNEXPECTED;
  }
  bool verifyTagPresent() override { return false; }
};

// Picks the payloads of one kind of log entry in the order they crossed the bus. Out entries still
// carry the leading report id byte, which the callers have to strip before comparing with a
// command.
std::vector<Bytes> Reports(const hidsim::Bus& bus, FrameLog::Kind kind) {
  std::vector<Bytes> out;
  for (const auto& e : bus.log())
    if (e.kind == kind) out.push_back(e.data);
  return out;
}

// Puts one scripted device and a driverless reader on the simulated bus. The device is shared
// between the bus and the fixture, so a test can change its answer after the reader has been
// built.
class Framing : public SimBusTest {
 protected:
  Framing() {
    bus.add("sim:raw", 0x3c5e, 0x2311, "raw", device);
    reader = std::make_unique<RawReader>(nullptr, HidDeviceInfo{"sim:raw", 0x3c5e, 0x2311, "raw"},
                                         0, "", "Raw");
    // Whatever setting up the device and reader put in the log is dropped here. The call also
    // zeroes the counters in stats(), which is why tests can compare opens, reads and failed opens
    // with exact numbers.
    bus.clearLog();
  }
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  std::unique_ptr<RawReader> reader;
};

// A write holds the report id plus up to 64 command bytes, and the sequence ends with a write
// shorter than 65 bytes. A command of 64 bytes therefore gives 65 and then a lone report id, 65
// bytes give 65 and 2, and an empty command still gives one write of 1 byte.
TEST_F(Framing, CommandsGoOutInFullReportsThenTheRest) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> writes;  // bytes per write, report id included
  } cases[] = {{5, {6}}, {63, {64}}, {64, {65, 1}}, {65, {65, 2}}, {128, {65, 65, 1}}, {0, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    bus.clearLog();
    Bytes cmd(c.length);
    for (std::size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<std::uint8_t>(i);
    // Bytes 2 and 3 hold the big-endian payload length behind a four-byte header. For 128 bytes
    // that is 124, so the high byte can stay 0 for all the lengths in the table. Shorter commands
    // have no room for a header and keep the counting pattern.
    if (c.length >= 4) {
      cmd[0] = 0x01;
      cmd[2] = 0;
      cmd[3] = static_cast<std::uint8_t>(c.length - 4);
    }
    std::vector<std::uint8_t> resp;
    // The result is not checked, because this test is about what went out; the table includes an
    // empty command, which has no header at all.
    reader->sendRawCommand(cmd.data(), cmd.size(), &resp, true);
    const auto writes = Reports(bus, FrameLog::Out);
    ASSERT_EQ(writes.size(), c.writes.size());
    Bytes joined;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), c.writes[i]);
      EXPECT_EQ(writes[i][0], 0x00) << "report id";
      // Leaving out the report id of each write must give back the command byte for byte, so a
      // lost, repeated or reordered chunk shows up even when the sizes are right.
      joined.insert(joined.end(), writes[i].begin() + 1, writes[i].end());
    }
    EXPECT_EQ(joined, cmd);
    // One open per command, however many reports it takes. The count starts afresh in each round
    // through clearLog.
    EXPECT_EQ(bus.stats().opens, 1u);
  }
}

TEST_F(Framing, AnswersAreReadUntilTheAnnouncedLengthHasCome) {
  // 200 bytes of data and the 4-byte header make 204, which needs four reports of 64. The response
  // keeps the padding of the last report, hence 256 bytes, and callers must take the real length
  // from bytes 2 and 3.
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  device->answer = hidsim::HidAnswer(0, data);
  const Bytes cmd = H("01 01 00 00 00");
  std::vector<std::uint8_t> resp;
  ASSERT_TRUE(reader->sendRawCommand(cmd.data(), cmd.size(), &resp, true));
  EXPECT_EQ(resp.size(), 256u);
  EXPECT_EQ(Reports(bus, FrameLog::In).size(), 4u);
  EXPECT_EQ(Be16(resp.data() + 2), 200);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), resp.begin() + 4));
  // A fifth read would find nothing and end in a time-out, so zero time-outs shows that reading
  // stopped as soon as the announced length was covered.
  EXPECT_EQ(bus.stats().timeouts, 0u);
  EXPECT_EQ(bus.log().back().kind, FrameLog::Close);
  // The first read waits long enough for a slow card, the next ones 1 s.
  const auto& log = bus.log();
  std::vector<int> timeouts;
  for (const auto& e : log)
    if (e.kind == FrameLog::In) timeouts.push_back(e.timeoutMs);
  EXPECT_EQ(timeouts, (std::vector<int>{CSCardReader::kFirstReadTimeoutMs, 1000, 1000, 1000}));
}

// A device that hands its answer over one report every 900 ms, each well
// within the time-out of a single read: a long answer fails once the
// answer's own deadline has passed (one report later at most), not after
// the ~920 s its announced 64 KiB would take; a short one still comes.
TEST_F(Framing, ASlowAnswerFailsAtItsDeadline) {
  constexpr std::uint32_t kInterval = 900;
  bus.faults("sim:raw").reportIntervalMs = kInterval;
  const Bytes cmd = H("01 01 00 00 00");
  // The sizes lie on both sides of the deadline. 150 bytes fill three reports, the last arriving
  // at 1800 ms. 320 bytes need six, the last at 4500 ms, so that case fails only while
  // kAnswerTimeoutMs ends before then. 0xFFFF is the largest length the two-byte field can
  // announce.
  struct Case {
    std::size_t data;
    bool whole;
  } cases[] = {{0xFFFF, false}, {64 * 5, false}, {150, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    device->answer = hidsim::HidAnswer(0, Bytes(c.data, 0x5A));
    bus.clearLog();
    // The clock is virtual, so the elapsed time can be compared exactly and the long cases cost no
    // real waiting.
    const std::uint64_t start = clock.elapsedMs();
    std::vector<std::uint8_t> resp;
    EXPECT_EQ(reader->sendRawCommand(cmd.data(), cmd.size(), &resp, true), c.whole);
    const std::uint64_t took = clock.elapsedMs() - start;
    if (c.whole) {
      EXPECT_EQ(Be16(resp.data() + 2), c.data);
      // The first report is there at once and only the two after it cost an interval each.
      EXPECT_EQ(took, 2u * kInterval);
    } else {
      // The reports that did arrive before the deadline must not be left in the response, or a
      // caller could take a partial answer for a whole one.
      EXPECT_TRUE(resp.empty());
      EXPECT_GE(took, static_cast<std::uint64_t>(CSCardReader::kAnswerTimeoutMs));
      // The upper bound allows one interval beyond the deadline, since a read already under way
      // may still end with a report.
      EXPECT_LE(took, CSCardReader::kAnswerTimeoutMs + kInterval);
    }
    // No single read waits longer than before.
    std::vector<int> waits;
    // Timed-out reads are counted along with successful ones, because the read that ends a failed
    // answer may be of either kind.
    for (const auto& e : bus.log())
      if (e.kind == FrameLog::In || e.kind == FrameLog::Timeout) waits.push_back(e.timeoutMs);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0], CSCardReader::kFirstReadTimeoutMs);
    for (std::size_t i = 1; i < waits.size(); ++i)
      EXPECT_LE(waits[i], CSCardReader::kNextReadTimeoutMs);
  }
}

TEST_F(Framing, BrokenAnswersFailTheCommand) {
  const Bytes cmd = H("01 01 00 00 00");
  // With its header this answer is 104 bytes, or two reports. Delivering one leaves it short, and
  // 40 extra announced bytes make 144, past the 128 that two reports hold. An excess of 24 or less
  // would be covered by the padding and the command would succeed.
  Bytes data(100, 0x5A);
  struct Case {
    const char* what;
    std::function<void()> arm;
  } cases[] = {
      {"error status", [&] { bus.faults("sim:raw").errorStatus = 0x6F; }},
      {"length beyond what comes", [&] { bus.faults("sim:raw").extraLength = 40; }},
      {"a report missing", [&] { bus.faults("sim:raw").reportsDelivered = 1; }},
      {"no report at all", [&] { bus.faults("sim:raw").reportsDelivered = 0; }},
      {"a read error", [&] { bus.faults("sim:raw").readError = true; }},
      {"a failed write", [&] { bus.faults("sim:raw").failWrite = true; }},
      {"a silent device", [&] { device->answer.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device->answer = hidsim::HidAnswer(0, data);
    // The fault is armed after the answer is restored, since the silent-device case works by
    // removing that answer. Nothing here clears the bus faults, so the second command relies on
    // each fault being used up by the first.
    c.arm();
    std::vector<std::uint8_t> resp;
    EXPECT_FALSE(reader->sendRawCommand(cmd.data(), cmd.size(), &resp, true));
    EXPECT_TRUE(resp.empty());
    // The device is closed again and the next command works.
    device->answer = hidsim::HidAnswer(0, data);
    EXPECT_TRUE(reader->sendRawCommand(cmd.data(), cmd.size(), &resp, true));
  }
}

// Opening is retried with a pause of 200 ms between tries: eleven tries have ten pauses, 2000 ms
// of virtual sleep. The second half checks the edge, where ten failures still leave one try that
// succeeds.
TEST_F(Framing, AnUnopenableDeviceIsTriedElevenTimes) {
  bus.faults("sim:raw").failOpens = 100;
  const std::uint64_t before = clock.sleptMs();
  const Bytes cmd = H("01 01 00 00 00");
  EXPECT_FALSE(reader->sendRawCommand(cmd.data(), cmd.size(), nullptr, true));
  EXPECT_EQ(bus.stats().failedOpens, 11u);
  EXPECT_EQ(clock.sleptMs() - before, 10u * 200u);
  bus.faults("sim:raw").failOpens = 10;
  bus.clearLog();
  // A null response is allowed even when an answer is asked for; the command is still judged by
  // whether that answer came.
  EXPECT_TRUE(reader->sendRawCommand(cmd.data(), cmd.size(), nullptr, true));
  EXPECT_EQ(bus.stats().failedOpens, 10u);
}

TEST_F(Framing, WithoutAnswerNothingIsRead) {
  // With the device silent, a read made despite the false flag would time out and fail the
  // command, so the result and the read count both guard the same rule.
  device->answer.reset();
  const Bytes cmd = H("01 B0 00 00 00");
  EXPECT_TRUE(reader->sendRawCommand(cmd.data(), cmd.size(), nullptr, false));
  EXPECT_EQ(bus.stats().reads, 0u);
}

// ---- reader list ----

class Readers : public SimBusTest {
 protected:
  // The vendor and product ids decide whether a device becomes a reader and under which model
  // name. The product string is the same for all of them, so it cannot be the source of the names
  // the tests expect.
  void plugToken(const std::string& path, std::uint16_t vid = 0x3c5e, std::uint16_t pid = 0x2311) {
    bus.add(path, vid, pid, "Torvel", std::make_shared<hidsim::TokenDevice>(BasicProfile()));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& r : s_readers) out.push_back(r->TranslateName());
    return out;
  }
  CSCardContext ctx;
};

// The number at the end of a name is shared by all models: the second reader is 01 although it is
// the first of its model. The device with ids 1234:5678 matches no row of the table and gets
// neither a reader nor an index.
TEST_F(Readers, DefaultTableNamesAndIndexes) {
  plugToken("sim:tok:a");
  plugToken("sim:other", 0x1234, 0x5678);
  plugToken("sim:tok:b", 0x2021, 0x0102);
  EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"Quorix Torvel 00", "Rellis HKey 01"}));
  // Unplugging frees the index; the next new reader takes the smallest.
  bus.unplug("sim:tok:a");
  // An empty map leaves the driver table of the earlier call in force; otherwise the reader added
  // below could not be recognised.
  EXPECT_EQ(ctx.updateListReaders({}), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Rellis HKey 01"}));
  plugToken("sim:tok:c", 0x3c5e, 0x2211);
  EXPECT_EQ(ctx.updateListReaders({}), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"Quorix Pello 00", "Rellis HKey 01"}));
  ASSERT_NE(ctx.getReader("Rellis HKey 01"), nullptr);
  // The translated name is what clients see and look up, while the untranslated one is the device
  // path on the bus.
  EXPECT_EQ(ctx.getReader("Rellis HKey 01")->UnTranslateName(), "sim:tok:b");
  EXPECT_EQ(ctx.getReader("Rellis HKey 02"), nullptr);
  bus.unplug("sim:tok:b");
  bus.unplug("sim:tok:c");
  EXPECT_EQ(ctx.updateListReaders({}), 0);
}

// A device's product string and path are the device's to choose: the
// trace shows each of them escaped, on its own line, whatever it holds.
TEST_F(Readers, HostileDeviceStringsAreTracedEscaped) {
  struct Case {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"newline", "Torvel\n*[00000001] forged", "Torvel\\u000A*[00000001] forged"},
      {"carriage return", "a\rb", "a\\u000Db"},
      {"ANSI escape", "\x1b[31mrosso\x1b[0m", "\\u001B[31mrosso\\u001B[0m"},
      {"bidi override", "abc\xE2\x80\xAE" "fdp.exe", "abc\\u202Efdp.exe"},
      {"invalid UTF-8", "x\xC3(\xFF", "x\\xC3(\\xFF"},
      {"NUL-free control", "a\x07" "b\x7F", "a\\u0007b\\u007F"},
      {"long", std::string(3000, 'L') + "\n", std::string(3000, 'L') + "\\u000A"},
  };
  const int level = currentLogLevel;
  currentLogLevel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetServiceState();
    layerLog().restart();
    const std::string path = "sim:" + c.text;
    bus.add(path, 0x3c5e, 0x2311, c.text, std::make_shared<hidsim::TokenDevice>(BasicProfile()));
    // The second device matches no driver row, so the count stays 1, but whatever is traced about
    // it falls under the same byte check.
    bus.add("sim:other" + c.text, 0x1234, 0x5678, c.text,
            std::make_shared<hidsim::TokenDevice>(BasicProfile()));
    EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 1);
    // The trace is read back from its file, so buffered lines have to be written out first.
    l_flush_logs();
    const std::string trace = DecipherLog(layerLog().path());
    EXPECT_NE(trace.find("(" + c.shown + ") -> (sim:" + c.shown + ")"), std::string::npos) << trace;
    // Every line is one of ours: no byte below 0x20 but its end, no DEL,
    // no bidi control, nothing that is not UTF-8.
    for (size_t at = 0; at < trace.size(); ++at) {
      const auto b = static_cast<unsigned char>(trace[at]);
      ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << int(b) << " at " << at;
    }
    // The two searches cover what the byte loop lets through: the bidi control consists of bytes
    // above 0x7F, and a forged line would begin after a perfectly legal newline.
    EXPECT_EQ(trace.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(trace.find("\n*[00000001] forged"), std::string::npos);
    bus.unplug(path);
    bus.unplug("sim:other" + c.text);
    EXPECT_EQ(ctx.updateListReaders({}), 0);
  }
  currentLogLevel = level;
}

TEST_F(Readers, CardsOfAVanishedReaderGoWithIt) {
  plugToken("sim:tok:a");
  ASSERT_EQ(ctx.updateListReaders(GetDriverCfg()), 1);
  // This pointer is borrowed from s_readers and dangles once the update below has removed the
  // reader, so it must not be used after that.
  CSCardReader* r = s_readers[0].get();
  ASSERT_NE(r->getCard(), nullptr);
  s_cards.push_back(r->getCard()->dupCard());
  bus.unplug("sim:tok:a");
  EXPECT_EQ(ctx.updateListReaders({}), 0);
  EXPECT_TRUE(s_cards.empty());
}

// The text "vid_3c5e&pid_2311" is 17 characters long, so the model name is taken only if "=" is
// the 18th. An entry that matches the ids without it still makes a reader, whose name is just a
// space and the index.
TEST_F(Readers, EntriesAreReadAsWritten) {
  plugToken("sim:nfc", 0x3c5e, 0x2411);
  plugToken("sim:tok", 0x3c5e, 0x2311);
  struct Case {
    std::string value;
    std::vector<std::string> names;
  } cases[] = {
      {"vid_3c5e&pid_2311", {" 00"}},                         // no "=": empty model name
      {"VID_3c5e&pid_2311=Torvel", {}},                       // letters matched as written
      {"vid_3C5E&pid_2311=Upper", {"Upper 00"}},              // hex digits of either case
      {"vid_3c5e&pid_2311=A,vid_3c5e&pid_2311=B", {"A 00"}},  // one reader per device
      {"vid_3c5e&pid_2311 =X", {" 00"}},                      // "=" not at the 18th place
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    resetServiceState();
    // The NFC list is given as empty so that the device with product id 2411 stays out of every
    // expected list.
    EXPECT_EQ(ctx.updateListReaders({{"tokndriver", c.value}, {"nfctokndriver", ""}}),
              static_cast<int>(c.names.size()));
    EXPECT_EQ(names(), c.names);
  }
}

TEST_F(Readers, NamePrefixFromTheConfiguration) {
  plugToken("sim:tok:a");
  // The prefix is put in front of the name as it stands, so the separating space has to be part of
  // it.
  szReaderPrefix = "Office ";
  EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Office Quorix Torvel 00"}));
  EXPECT_NE(ctx.getReader("Office Quorix Torvel 00"), nullptr);
}

TEST_F(Readers, AReaderThatCannotOpenItsDeviceIsSkipped) {
  plugToken("sim:tok:a");
  plugToken("sim:tok:b");
  // One failed open is enough to lose the reader for this round: listing does not retry the way
  // sendRawCommand does. The other device then gets index 00, and the late one has to take 01
  // although it comes first in the list.
  bus.faults("sim:tok:a").failOpens = 1;
  EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 1);
  EXPECT_EQ(s_readers[0]->UnTranslateName(), "sim:tok:b");
  EXPECT_EQ(names(), (std::vector<std::string>{"Quorix Torvel 00"}));
  // Found at the next update; the reader already there keeps its name.
  EXPECT_EQ(ctx.updateListReaders({}), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"Quorix Torvel 01", "Quorix Torvel 00"}));
}

// Runs against the real backend, so the outcome depends on the machine. An empty device list is
// demanded only where the hidraw class directory exists and is empty; with devices present, or
// without the directory, that check is skipped.
TEST(HidApi, EnumeratesTheBus) {
  ASSERT_EQ(hidApiBackend().init(), 0);
  const auto devices = hidApiBackend().enumerate();
  std::string out;
  if (orvo::testing::run("ls /sys/class/hidraw 2>/dev/null", &out) == 0 && out.empty()) {
    EXPECT_TRUE(devices.empty());
  }
  EXPECT_EQ(hidApiBackend().open("/nonexistent/hidraw"), nullptr);
}

TEST_F(Readers, InitTakesLevelAndPrefixFromTheProgramsConfiguration) {
  // A configuration of this test's own, read as the program's: tests of
  // this program run side by side, so none writes the file beside it.
  const std::string conf = orvo::testing::makePrivateTempDir("kelpie-conf") + "/kelpie.conf";
  const std::string body = "debug_level=4x\nname_prefix=Office\n";
  const std::string tmp = conf + ".tmp" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the script below finds the
  // complete body on disk.
  std::ofstream(tmp, std::ios::binary) << body;
  std::string mac;
  ASSERT_EQ(orvo::testing::run(TestDir() + "/conf_mac.sh " + tmp +
                                   " 8d3e5b17c9a2f0646b0e2dc78159af33d4726c0b9e15a4f2",
                               &mac),
            0);
  // The code is computed over the body alone, so it can be appended only after the script has run.
  // The file gets its final name last, once content and mode are complete.
  std::ofstream(tmp, std::ios::binary | std::ios::app) << mac;
  chmod(tmp.c_str(), 0600);
  ASSERT_EQ(rename(tmp.c_str(), conf.c_str()), 0);
  const int savedLevel = currentLogLevel;
  Configuration::LoadInstanceForTests(conf);
  // The file can go right after init, as the values checked below are already in memory. A level
  // of "4x" is read as 4, and init adds the space after the prefix.
  EXPECT_TRUE(init());
  unlink(conf.c_str());
  EXPECT_EQ(currentLogLevel, 4);
  EXPECT_EQ(szReaderPrefix, "Office ");
  // The file names no drivers, so the built-in list must come through.
  EXPECT_EQ(GetDriverCfg().at("nfctokndriver"), kDefaultNfcDrivers);
  plugToken("sim:tok:a");
  EXPECT_EQ(ctx.updateListReaders(GetDriverCfg()), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Office Quorix Torvel 00"}));
  currentLogLevel = savedLevel;
  // Drops the configuration loaded from this test's file, so that tests running later in the same
  // process do not see it.
  Configuration::ResetInstance();
}

}  // namespace
