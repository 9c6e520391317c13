// Enciphered trace files, judged by the openssl command line.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "Log.h"

using namespace kelpie;
using namespace kelpietest;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LevelGuard {
  int saved = currentLogLevel;
  ~LevelGuard() {
    currentLogLevel = saved;
    setLogFolder(traceFolder());
  }
};

}  // namespace

TEST(EncLog, NewFileDeciphersWithTheBannerAndIsPrivate) {
  LevelGuard g;
  EncLogFile f("unit");
  ASSERT_TRUE(f.writeLine("first line"));
  const std::string path = f.path();
  EXPECT_EQ(path.rfind(traceFolder() + "/unit.", 0), 0u) << path;
  EXPECT_NE(path.find(".pid_"), std::string::npos);
  EXPECT_EQ(path.substr(path.size() - 8), ".log.bin");
  const std::string raw = ReadFile(path);
  ASSERT_GE(raw.size(), 16u);
  EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(raw.data()), 16),
            "53 61 6C 74 65 64 5F 5F E2 91 4B 7C 06 D3 5F A8");
  const std::string text = DecipherLog(path);
  EXPECT_EQ(text.rfind("Log file initialized...\nSystem: Linux\nPid=" + std::to_string(getpid()) +
                           "\ndate: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("] first line\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EncLog, ReopenResumesTheKeyStreamAtAnyLength) {
  for (std::size_t cut : {21u, 16u, 24u, 31u}) {
    SCOPED_TRACE(cut);
    EncLogFile f("resume" + std::to_string(cut));
    ASSERT_TRUE(f.writeLine("alpha"));
    const std::string before = DecipherLog(f.path());
    ASSERT_EQ(truncate(f.path().c_str(), static_cast<off_t>(16 + cut)), 0);
    ASSERT_TRUE(f.writeLine("beta"));
    ASSERT_TRUE(f.writeLine("gamma"));
    const std::string after = DecipherLog(f.path());
    EXPECT_EQ(after.substr(0, cut), before.substr(0, cut));
    EXPECT_NE(after.find("] beta\n*["), std::string::npos) << after;
    EXPECT_EQ(after.substr(after.size() - 8), "] gamma\n");
  }
}

TEST(EncLog, LayerLevelFilterWritesLessAtAHigherSetting) {
  LevelGuard g;
  currentLogLevel = 3;
  layerLog().restart();
  hid_EncTrace(1, "level one");
  hid_EncTrace(2, "level two");
  hid_EncTrace(3, "level three");
  hid_EncTrace(5, "level five %d", 5);
  const std::string text = DecipherLog(layerLog().path());
  EXPECT_EQ(text.find("level one"), std::string::npos);
  EXPECT_EQ(text.find("level two"), std::string::npos);
  EXPECT_NE(text.find("level three"), std::string::npos);
  EXPECT_NE(text.find("level five 5"), std::string::npos);
  EXPECT_NE(layerLog().path().find("/kelpie."), std::string::npos);
}

TEST(EncLog, SecretsInApdusAreNotTraced) {
  LevelGuard g;
  currentLogLevel = 0;
  layerLog().restart();
  const Bytes verify = H("00 20 00 81 08 39 38 37 36 35 34 33 32");
  const Bytes change = H("00 24 00 81 10 31 31 31 31 31 31 31 31 32 32 32 32 32 32 32 32");
  const Bytes decipher = H("00 2A 80 86 05 00 11 22 33 44 00");
  const Bytes plain = H("5A 5B 5C 5D 90 00");
  const Bytes mifareAuth = H("FF FF 10 60 00 01 04 A1 A2 A3 A4 A5 A6 01 02 03 04");
  hid_EncTraceApdu(5, "CMD APDU", verify.data(), verify.size());
  hid_EncTraceApdu(5, "CMD APDU", change.data(), change.size());
  hid_EncTraceApdu(5, "CMD APDU", mifareAuth.data(), mifareAuth.size());
  hid_EncTraceAnswer(5, "RESP APDU", decipher.data(), decipher.size(), plain.data(), plain.size());
  const Bytes select = H("00 A4 04 00 02 3F 00");
  hid_EncTraceApdu(5, "CMD APDU", select.data(), select.size());
  const std::string text = DecipherLog(layerLog().path());
  EXPECT_NE(text.find("CMD APDU: 00 20 00 81 08 [8 bytes hidden]"), std::string::npos) << text;
  for (const char* secret : {"39 38", "31 31", "32 32", "A1 A2", "5A 5B"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("RESP APDU: [4 bytes hidden] 90 00"), std::string::npos);
  EXPECT_NE(text.find("CMD APDU: 00 A4 04 00 02 3F 00"), std::string::npos);
}

// The trace writes a command's data only for commands known to carry
// nothing secret: every form of VERIFY, CHANGE REFERENCE DATA and RESET
// RETRY COUNTER (even and odd INS, plain or under secure messaging or a
// proprietary class), PUT DATA, key imports, an ENVELOPE carrying any of
// them and commands it does not know are written without their data; the
// answers to deciphering and to ENVELOPE without theirs.
TEST(EncLog, EveryFormThatCarriesAPinIsMasked) {
  LevelGuard g;
  currentLogLevel = 0;
  layerLog().restart();
  const std::string pin = "34 37 32 39 31 35 38 36";  // "47291586"
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"VERIFY", "00 20 00 01 08 " + pin},
      {"VERIFY, odd INS (BER-TLV data)", "00 21 00 01 0A 73 08 " + pin},
      {"VERIFY under secure messaging", "0C 20 00 81 08 " + pin},
      {"VERIFY, proprietary class", "80 20 00 01 08 " + pin},
      {"CHANGE REFERENCE DATA", "00 24 00 01 10 " + pin + " " + pin},
      {"CHANGE REFERENCE DATA, odd INS", "00 25 00 01 0A 73 08 " + pin},
      {"RESET RETRY COUNTER", "00 2C 00 01 10 " + pin + " " + pin},
      {"RESET RETRY COUNTER, odd INS", "00 2D 00 01 0A 73 08 " + pin},
      {"PUT DATA", "00 DA 01 6E 08 " + pin},
      {"PUT DATA, odd INS", "00 DB 3F FF 0A 5C 08 " + pin},
      {"ENVELOPE carrying a VERIFY", "00 C2 00 00 0D 00 20 00 01 08 " + pin},
      {"key data of a proprietary command", "80 24 00 00 08 " + pin},
      {"UPDATE BINARY (a key file)", "00 D6 00 00 08 " + pin},
      {"an instruction the trace does not know", "00 99 00 00 08 " + pin},
      {"a pass-through", "FF FF 00 20 00 01 08 " + pin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = DecipherLog(layerLog().path()).size();
    const Bytes command = H(c.command);
    hid_EncTraceApdu(5, "CMD APDU", command.data(), command.size());
    const std::string text = DecipherLog(layerLog().path()).substr(before);
    EXPECT_EQ(text.find(pin.substr(0, 11)), std::string::npos) << text;
    const std::string head = c.command.substr(0, 14) + " [" +
                             std::to_string(command.size() - 5) + " bytes hidden]";
    EXPECT_NE(text.find("CMD APDU: " + head), std::string::npos) << text;
  }
  // Answers: deciphered text and what an ENVELOPE brings back are hidden.
  const std::string plain = "34 37 32 39 90 00";
  for (const char* command : {"00 2A 80 86 05 00 11 22 33 44 00", "00 C2 00 00 05 00 2A 80 86 00",
                              "80 2A 80 86 05 00 11 22 33 44 00", "00 99 00 00 00"}) {
    SCOPED_TRACE(command);
    const size_t before = DecipherLog(layerLog().path()).size();
    const Bytes cmd = H(command), answer = H(plain);
    hid_EncTraceAnswer(5, "RESP APDU", cmd.data(), cmd.size(), answer.data(), answer.size());
    const std::string text = DecipherLog(layerLog().path()).substr(before);
    EXPECT_NE(text.find("RESP APDU: [4 bytes hidden] 90 00"), std::string::npos) << text;
  }
  // What is known harmless is written whole: a selection, a read and its
  // data, a challenge.
  const Bytes select = H("00 A4 04 00 02 3F 00"), read = H("00 B0 00 00 04"),
              challenge = H("00 84 00 00 08"), data = H("11 22 33 44 90 00"),
              random = H("01 02 03 04 05 06 07 08 90 00");
  hid_EncTraceApdu(5, "CMD APDU", select.data(), select.size());
  hid_EncTraceAnswer(5, "RESP APDU", read.data(), read.size(), data.data(), data.size());
  hid_EncTraceAnswer(5, "RESP APDU", challenge.data(), challenge.size(), random.data(),
                     random.size());
  const std::string text = DecipherLog(layerLog().path());
  EXPECT_NE(text.find("CMD APDU: 00 A4 04 00 02 3F 00"), std::string::npos) << text;
  EXPECT_NE(text.find("RESP APDU: 11 22 33 44 90 00"), std::string::npos) << text;
  EXPECT_NE(text.find("RESP APDU: 01 02 03 04 05 06 07 08 90 00"), std::string::npos) << text;
}

// A T=0 card answers a decipher with 61 xx; the plain text then comes as the
// answer to GET RESPONSE, which a trace cannot tie to the decipher.
TEST(EncLog, AnswersFetchedWithGetResponseAreNotTraced) {
  LevelGuard g;
  currentLogLevel = 0;
  layerLog().restart();
  const Bytes decipher = H("00 2A 80 86 05 00 11 22 33 44");
  const Bytes more = H("61 04");
  const Bytes getResponse = H("00 C0 00 00 04");
  const Bytes smGetResponse = H("0C C0 00 00 04");
  const Bytes plain = H("5A 5B 5C 5D 90 00");
  hid_EncTraceAnswer(5, "RESP APDU", decipher.data(), decipher.size(), more.data(), more.size());
  hid_EncTraceAnswer(5, "RESP APDU", getResponse.data(), getResponse.size(), plain.data(),
                     plain.size());
  hid_EncTraceAnswer(5, "RESP APDU", smGetResponse.data(), smGetResponse.size(), plain.data(),
                     plain.size());
  const std::string text = DecipherLog(layerLog().path());
  EXPECT_NE(text.find("RESP APDU: 61 04"), std::string::npos) << text;
  EXPECT_EQ(text.find("5A 5B"), std::string::npos) << text;
  std::size_t hidden = 0;
  for (std::size_t at = text.find("RESP APDU: [4 bytes hidden] 90 00"); at != std::string::npos;
       at = text.find("RESP APDU: [4 bytes hidden] 90 00", at + 1))
    ++hidden;
  EXPECT_EQ(hidden, 2u) << text;
}

// The file stays open between lines; whatever happens to it meanwhile, the
// next line goes where a fresh open would put it: a new object (a restarted
// process) resumes the stream, a forked child and its parent both go on in
// one stream, a removed file is made anew with its banner.
TEST(EncLog, KeptOpenFileFollowsWhatHappensToIt) {
  EncLogFile f("kept");
  ASSERT_TRUE(f.writeLine("one"));
  {
    EncLogFile again("kept");
    ASSERT_TRUE(again.writeLine("zero"));  // within the same second: the same file
  }
  ASSERT_TRUE(f.writeLine("two"));
  const pid_t child = fork();
  if (child == 0) _exit(f.writeLine("from the child") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(f.writeLine("three"));
  std::string text = DecipherLog(f.path());
  for (const char* line : {"] one\n*[", "] two\n*[", "] from the child\n*[", "] three\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;

  ASSERT_EQ(unlink(f.path().c_str()), 0);
  ASSERT_TRUE(f.writeLine("four"));
  text = DecipherLog(f.path());
  EXPECT_EQ(text.rfind("Log file initialized...", 0), 0u) << text;
  EXPECT_NE(text.find("] four\n"), std::string::npos);
}

namespace {
// The figures of the "*[n] " prefixes, in file order.
std::vector<unsigned long long> PrefixFigures(const std::string& text) {
  std::vector<unsigned long long> out;
  for (std::size_t at = text.find("*["); at != std::string::npos; at = text.find("*[", at + 2))
    out.push_back(std::strtoull(text.c_str() + at + 2, nullptr, 10));
  return out;
}
}  // namespace

// The prefix counts microseconds since the file was chosen on a clock that
// goes on across a fork: a child's lines (which once started from its own
// processor time and wrapped below zero) fall between its parent's.
TEST(EncLog, PrefixFiguresGrowWithTimeInEveryProcess) {
  const auto start = std::chrono::steady_clock::now();
  EncLogFile f("elapsed");
  ASSERT_TRUE(f.writeLine("parent"));
  // Processor time the child does not inherit.
  const std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20;
  while (std::clock() < until) {
  }
  const pid_t child = fork();
  if (child == 0) _exit(f.writeLine("child") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(f.writeLine("after"));
  const auto bound = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
  const std::string text = DecipherLog(f.path());
  const std::vector<unsigned long long> figures = PrefixFigures(text);
  ASSERT_EQ(figures.size(), 3u) << text;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    EXPECT_LE(figures[i], bound) << text;
    if (i) {
      EXPECT_GE(figures[i], figures[i - 1]) << text;
    }
  }
}

// Deferred writes: lines reach the file at the flush, in order, in one
// stream with the lines before and after; turning them off flushes.
TEST(EncLog, DeferredLinesReachTheFileAtTheFlush) {
  LevelGuard g;
  currentLogLevel = 1;
  layerLog().restart();
  hid_EncTrace(1, "before");
  const std::string path = layerLog().path();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const off_t size = st.st_size;
  setDeferredLogWrites(true);
  hid_EncTrace(1, "kept %d", 1);
  hid_EncTrace(1, "kept %d", 2);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  l_flush_logs();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, size);
  hid_EncTrace(1, "kept 3");
  setDeferredLogWrites(false);
  hid_EncTrace(1, "after");
  const std::string text = DecipherLog(path);
  const std::size_t at = text.find("] before\n");
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t k1 = text.find("] kept 1\n", at), k2 = text.find("] kept 2\n", k1),
                    k3 = text.find("] kept 3\n", k2), after = text.find("] after\n", k3);
  EXPECT_NE(after, std::string::npos) << text;
}

// The daemon's console lines wait for the flush too, in order, so an
// answer never waits for a slow console or system log.
TEST(EncLog, DeferredConsoleLinesComeAtTheFlush) {
  l_enable_file_log(false);
  testing::internal::CaptureStderr();
  l_enable_console_log(true);
  setDeferredLogWrites(true);
  l_log_line(1, "first %d", 1);
  l_log_line(9, "above the threshold");
  l_log_line(3, "second");
  std::fflush(stderr);
  const std::string before = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  l_flush_logs();
  l_log_line(1, "third");
  setDeferredLogWrites(false);
  l_log_line(1, "at once");
  std::fflush(stderr);
  const std::string after = testing::internal::GetCapturedStderr();
  l_enable_console_log(false);
  EXPECT_EQ(before.find("first"), std::string::npos) << before;
  EXPECT_EQ(after, "first 1\nsecond\nthird\nat once\n");
}

TEST(EncLog, FolderOpenToOthersOrALinkIsRefused) {
  LevelGuard g;
  const std::string open = privateDir() + "/openlog";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  setLogFolder(open);
  EncLogFile f("refused");
  EXPECT_FALSE(f.writeLine("x"));
  struct stat st {};
  EXPECT_NE(stat(f.path().c_str(), &st), 0);

  setLogFolder(traceFolder());
  EncLogFile l("linked");
  l.writeLine("x");
  const std::string path = l.path();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((privateDir() + "/victim").c_str(), path.c_str()), 0);
  EXPECT_FALSE(l.writeLine("y"));
  EXPECT_NE(stat((privateDir() + "/victim").c_str(), &st), 0);
}

// A file filled to the default cap is left as it is: the line goes into a
// new file.
TEST(EncLog, AFullFileIsLeftAndTheLineGoesOnInANewOne) {
  EncLogFile f("capped");
  ASSERT_TRUE(f.writeLine("start"));
  const std::string full = f.path();
  ASSERT_EQ(truncate(full.c_str(), static_cast<off_t>(kMaxLogFileBytes - 10)), 0);
  EXPECT_TRUE(f.writeLine("a line that does not fit"));
  struct stat st {};
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kMaxLogFileBytes - 10);
  ASSERT_NE(f.path(), full);
  const std::string text = DecipherLog(f.path());
  EXPECT_EQ(text.rfind("Log file initialized...", 0), 0u) << text;
  EXPECT_NE(text.find("] a line that does not fit\n"), std::string::npos) << text;
  f.restart();
  EXPECT_EQ(unlink(full.c_str()), 0);
}

namespace {
struct SmallCap {
  hidsim::VirtualClock clock;  // one second for every file: names take a sequence
  SmallCap() {
    setClock(&clock);
    setMaxLogFileBytes(64u << 10);
  }
  ~SmallCap() {
    setMaxLogFileBytes(0);
    setClock(nullptr);
  }
};

// This process's regular files of a trace name in the trace folder, sorted.
std::vector<std::string> OwnFiles(const std::string& name, const std::vector<std::string>& skip) {
  char pid[32];
  std::snprintf(pid, sizeof pid, ".pid_%08X.", static_cast<unsigned>(getpid()));
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(traceFolder())) {
    const std::string p = e.path().string(), leaf = e.path().filename().string();
    struct stat st {};
    if (leaf.rfind(name + ".", 0) == 0 && leaf.find(pid) != std::string::npos &&
        lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::find(skip.begin(), skip.end(), p) == skip.end())
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Lines written past the cap many times over: each full file is left whole
// and the process goes on in a new one with its own banner and key stream;
// the newest line is always in the newest file, the process keeps two of
// its files, and what others put in the folder (another process's file, a
// link at the name this process would take next, a file or a link put in
// place of its older file) is neither removed nor followed.
static void RotateSeveralTimes(const std::string& name) {
  EncLogFile f(name);
  ASSERT_TRUE(f.writeLine("line 0"));
  const std::string first = f.path();
  const std::string stem = first.substr(0, first.size() - 8);  // without ".log.bin"
  char mine[32], theirs[32];
  std::snprintf(mine, sizeof mine, "pid_%08X", static_cast<unsigned>(getpid()));
  std::snprintf(theirs, sizeof theirs, "pid_%08X", static_cast<unsigned>(getpid()) + 1);
  std::string other = first;
  other.replace(other.find(mine), std::strlen(mine), theirs);
  std::ofstream(other) << "another process's";
  const std::string victim = privateDir() + "/" + name + "-victim";
  const std::string linkAtNext = stem + ".1.log.bin";
  ASSERT_EQ(symlink(victim.c_str(), linkAtNext.c_str()), 0);
  const std::string target = privateDir() + "/" + name + "-target";
  std::ofstream(target) << "kept";

  // Rotation k: what is put in place of the full file afterwards.
  std::vector<std::string> replaced;
  std::string current = first;
  int rotations = 0, n = 0;
  while (rotations < 6) {
    const std::string line = "line " + std::to_string(++n) + " " + std::string(180, 'x');
    ASSERT_TRUE(f.writeLine(line)) << n;
    if (f.path() == current) continue;
    ++rotations;
    SCOPED_TRACE(rotations);
    const std::string now = f.path();
    EXPECT_EQ(now.rfind(stem + ".", 0), 0u) << now;
    EXPECT_EQ(now.substr(now.size() - 8), ".log.bin");
    EXPECT_NE(now, linkAtNext);
    const std::string text = DecipherLog(now);
    EXPECT_EQ(text.rfind("Log file initialized...\nSystem: Linux\nPid=" +
                             std::to_string(getpid()) + "\n",
                         0),
              0u)
        << text.substr(0, 200);
    ASSERT_GE(text.size(), line.size() + 1);
    EXPECT_EQ(text.substr(text.size() - line.size() - 1), line + "\n");
    const std::string full = DecipherLog(current);
    EXPECT_EQ(full.rfind("Log file initialized...", 0), 0u);
    EXPECT_NE(full.find("] line " + std::to_string(n - 1) + " "), std::string::npos);
    EXPECT_EQ(full.back(), '\n');
    struct stat st {};
    ASSERT_EQ(stat(current.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::size_t>(st.st_size), maxLogFileBytes());
    ASSERT_EQ(stat(now.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> kept{current, now};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(OwnFiles(name, replaced), kept);
    if (rotations == 2 || rotations == 4) {
      // Another file, or a link, in place of the full one.
      const std::string tmp = current + ".new";
      if (rotations == 2)
        std::ofstream(tmp) << "put in place";
      else
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
      ASSERT_EQ(rename(tmp.c_str(), current.c_str()), 0);
      replaced.push_back(current);
    }
    current = now;
  }
  struct stat st {};
  EXPECT_EQ(ReadFile(other), "another process's");
  ASSERT_EQ(lstat(linkAtNext.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat(victim.c_str(), &st), 0);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(ReadFile(replaced[0]), "put in place");
  ASSERT_EQ(lstat(replaced[1].c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "kept");
  f.restart();
  // The next run in this process takes the same names.
  for (const auto& e : std::filesystem::directory_iterator(traceFolder()))
    if (e.path().filename().string().rfind(name + ".", 0) == 0) unlink(e.path().c_str());
  unlink(target.c_str());
}

// ... with each line written at once, and with lines kept back as the
// daemon keeps them while it serves.
TEST(EncLog, FullFilesGoOnInANewOneAndTwoAreKept) {
  SmallCap cap;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "at once");
    setDeferredLogWrites(deferred);
    RotateSeveralTimes(deferred ? "rotating-deferred" : "rotating");
    setDeferredLogWrites(false);
  }
}

TEST(ProgramPaths, ProcessAndModulePaths) {
  const std::string exe = l_GetCurrentProcessPath();
  EXPECT_NE(exe.find("kelpie_tests"), std::string::npos) << exe;
  // The library is linked into the test program.
  EXPECT_EQ(l_GetCurrentModulePath(), exe);
  EXPECT_EQ(l_GetModulePathFromAddress(nullptr), "");
}
