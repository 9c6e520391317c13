// Logger, message table and alert mail (against a scripted SMTP peer and
// aiosmtpd).
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Logger.h"
#include "MessageTable.h"
#include "SmtpMailer.h"
#include "TestUtil.h"
#include "testsupport.h"

extern char** environ;

namespace {

std::vector<std::pair<int, std::string>> gSyslog;
void captureSyslog(int priority, const char* text) { gSyslog.emplace_back(priority, text); }

// SetUp does not reset this clock, so a test that moves it has to move it back.
time_t gNow = 1709294400;  // 2024-03-01 12:00:00 UTC
time_t fixedNow() { return gNow; }

// A file that can't be opened reads as an empty string, which waitForPort relies on to report 0.
std::string readText(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// A helper process with its standard input on a pipe; closing the pipe (or
// the object) asks it to stop.
struct Helper {
  pid_t pid = -1;
  int stdinFd = -1;
  // Starts argv[0] directly, without a PATH search, so it must be a path. If the pipe or the spawn
  // fails, pid stays or becomes -1, and wait and the destructor then have no child to deal with.
  explicit Helper(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // The child must not keep the write end: with a copy of its own open it would see no end of
    // input when the parent closes stdinFd.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    stdinFd = fds[1];
  }
  // Closes the pipe before waiting, as a child that runs until its input ends would otherwise keep
  // both sides waiting. Returns the raw waitpid status, 0 when there is no child. Both fields go
  // back to -1, so the destructor has nothing left to do.
  int wait() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // Covers a test that leaves early through a failed ASSERT: the child is told to end and is then
  // reaped, so no process is left behind.
  ~Helper() {
    if (pid > 0) {
      close(stdinFd);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Polls up to 200 times 50 ms, 10 seconds in all, for the file. If it does not appear, atoi of the
// empty text gives 0, which callers check for. The file is read once, so the port must be in it as
// soon as it exists.
uint16_t waitForPort(const std::string& portFile) {
  for (int i = 0; i < 200 && !exists(portFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return static_cast<uint16_t>(std::atoi(readText(portFile).c_str()));
}

std::string smtpScript(const std::string& name) {
  return orvo::testing::sourceDir() + "/testing/smtp/" + name;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setlocale(LC_ALL, "C");
    dir_ = testutil::path("log-" + std::to_string(++counter_));
    testutil::run("mkdir -p '" + dir_ + "'");
    Logger::seams().now = fixedNow;
    Logger::seams().syslogWrite = captureSyslog;
    Logger::seams().consolePath = dir_ + "/console";
    Logger::seams().smtpPort = 25;
    gSyslog.clear();
  }
  // Configuration and seams are static and outlive the fixture, so both are put back for the next
  // test.
  void TearDown() override {
    Logger::configure(nullptr, 0, nullptr, nullptr);
    Logger::seams() = Logger::Seams();
  }
  std::string dir_;
  static int counter_;
};
int LoggerTest::counter_ = 0;

TEST(MessageTable, TextsCodesAndPlaceholders) {
  EXPECT_STREQ(messageText(0x1436), "aubadeServer non e' raggiungibile");
  EXPECT_STREQ(messageText(0x1400), "Errore interno");
  EXPECT_STREQ(messageText(0x146D), "Firma calcolata solo su una parte del documento");
  EXPECT_STREQ(messageAt(26), "Certificato non piu' usato");
  // 0x13FF and 0x146E lie just outside the table's range. 0x1536 and 0x36 share their low byte
  // with 0x1436, so a lookup by that byte alone would wrongly find a text.
  for (uint32_t code : {0x13FFu, 0x146Eu, 0x1536u, 0x36u, 0xFFFFFFFFu})
    EXPECT_STREQ(messageText(code), kUnknownMessage);
  EXPECT_STREQ(messageAt(-1), kUnknownMessage);
  EXPECT_STREQ(messageAt(110), kUnknownMessage);
  const std::map<int, std::string> placeholders = {{20, "%s"}, {36, "%s"}, {60, "%d"}, {76, "%s"},
                                                   {95, "%d"}, {97, "%d"}, {106, "%s"}};
  for (int i = 0; i < kMessageCount; ++i) {
    std::string t = messageAt(i);
    auto it = placeholders.find(i);
    if (it == placeholders.end()) {
      EXPECT_EQ(t.find('%'), std::string::npos) << i;
    } else {
      EXPECT_NE(t.find(it->second), std::string::npos) << i;
      EXPECT_EQ(t.find('%'), t.rfind('%')) << i;
    }
  }
}

TEST_F(LoggerTest, LinesCarryThePrefixAndStayOneBoundedLine) {
  std::string file = dir_ + "/x.log";
  Logger::configure("ident", LOG_USER, file.c_str(), nullptr);
  Logger l;
  l.log(3, "value %d", 42);
  // CR and LF each become one space, so this gives "two  lines" with two spaces, and a logged text
  // cannot start a line of its own.
  l.log(6, "two\r\nlines");
  l.log(6, "%s", std::string(20000, 'x').c_str());
  l.logCode(3, 0x1436, "%s", messageText(0x1436));
  std::istringstream in(readText(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  std::string prefix = "03/01/24 12:00:00 UTC ident[" + std::to_string(getpid()) + "l." +
                       std::to_string(static_cast<uint32_t>(
                           reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())))) +
                       "l]: ";
  EXPECT_EQ(lines[0], prefix + "value 42");
  EXPECT_EQ(lines[1], prefix + "two  lines");
  // getline drops the newline, hence the + 1: kMaxLine counts it, and the cut text ends in "
  // [...]" within that size.
  EXPECT_EQ(lines[2].size() + 1, Logger::kMaxLine);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 6), " [...]");
  EXPECT_EQ(lines[3], prefix + "aubadeServer non e' raggiungibile");  // the code is not in the file
  EXPECT_TRUE(gSyslog.empty());
}

TEST_F(LoggerTest, LevelsDecideWhatIsHandled) {
  struct Case {
    const char* name;
    void (*set)(Logger&);
    int highest;
  } cases[] = {
      {"default", [](Logger&) {}, 6},
      {"disableAll", [](Logger& l) { l.disableAll(); }, 0},
      {"enableAll", [](Logger& l) { l.enableAll(); }, 7},
      {"setLevel 3", [](Logger& l) { l.setLevel(3); }, 3},
  };
  Logger::configure("ident", LOG_USER, nullptr, nullptr);
  for (const Case& c : cases) {
    Logger l;
    c.set(l);
    gSyslog.clear();
    for (int p = 0; p <= 7; ++p) l.log(p, "p%d", p);
    // Lower numbers are more severe and the level itself is included, so level 3 lets through 0 to
    // 3, four messages. The default 6 drops 7 alone, and disableAll still lets 0 pass.
    ASSERT_EQ(gSyslog.size(), static_cast<size_t>(c.highest + 1)) << c.name;
    for (int p = 0; p <= c.highest; ++p)
      EXPECT_EQ(gSyslog[static_cast<size_t>(p)].second, "p" + std::to_string(p));
  }
}

TEST_F(LoggerTest, ConsoleCopyOnlyWithALogFile) {
  std::string file = dir_ + "/x.log";
  std::string console = Logger::seams().consolePath;
  testutil::writeText(console, "");
  Logger::configure("ident", LOG_USER, file.c_str(), nullptr);
  Logger l;
  l.log(1, "grave");
  l.log(3, "major");
  std::string f = readText(file), c = readText(console);
  EXPECT_NE(f.find("grave"), std::string::npos);
  EXPECT_NE(f.find("major"), std::string::npos);
  EXPECT_NE(c.find("grave"), std::string::npos);
  EXPECT_EQ(c.find("major"), std::string::npos);
  EXPECT_TRUE(gSyslog.empty());

  // The same Logger follows the new configuration, as that is static. Without a log file the
  // message goes to the system log and the console keeps the contents saved in c.
  Logger::configure("ident", LOG_USER, nullptr, nullptr);
  l.log(1, "to syslog");
  EXPECT_EQ(readText(console), c);
  ASSERT_EQ(gSyslog.size(), 1u);
  EXPECT_EQ(gSyslog[0], std::make_pair(1, std::string("to syslog")));
}

TEST_F(LoggerTest, SyslogCodeLabelsByPriority) {
  Logger::configure("Aubade", 0, nullptr, nullptr);
  Logger l;
  l.enableAll();
  l.logCode(3, 0x1436, "%s", messageText(0x1436));
  l.logMessage(4, 0x1424);
  const char* labels[] = {"Cri", "Cri", "Cri", "Maj", "War", "Nor", "Min", "Min"};
  // syslogCode is static and has no Logger whose level could stop it, so all eight priorities
  // arrive. With the two messages above that makes 10, and entry 2 + p belongs to priority p.
  for (int p = 0; p <= 7; ++p) Logger::syslogCode(p, 0xABC, "t");
  ASSERT_EQ(gSyslog.size(), 10u);
  EXPECT_EQ(gSyslog[0],
            std::make_pair(3, std::string("Maj 00001436 aubadeServer non e' raggiungibile")));
  EXPECT_EQ(gSyslog[1], std::make_pair(4, std::string("War 00001424 CRL scaduta: %s")));
  for (int p = 0; p <= 7; ++p)
    EXPECT_EQ(gSyslog[static_cast<size_t>(2 + p)].second, std::string(labels[p]) + " 00000ABC t");
}

TEST_F(LoggerTest, RotationNeverOverwritesAndSparesTheNullDevice) {
  std::string file = dir_ + "/x.log";
  Logger::configure("ident", LOG_USER, file.c_str(), nullptr);
  Logger l;
  l.log(3, "first");
  Logger::rotateLogFile();
  EXPECT_FALSE(exists(file));
  EXPECT_NE(readText(file + ".20240301").find("first"), std::string::npos);
  l.log(3, "second");
  // The second rotation of the day finds .20240301 taken and adds .1, so the first file keeps its
  // text.
  Logger::rotateLogFile();
  EXPECT_NE(readText(file + ".20240301").find("first"), std::string::npos);
  EXPECT_NE(readText(file + ".20240301.1").find("second"), std::string::npos);
  gNow += 86400;
  l.log(3, "third");
  Logger::rotateLogFile();
  EXPECT_TRUE(exists(file + ".20240302"));
  gNow -= 86400;

  // "NUL" is the null device: nothing is created, nothing is renamed.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // From inside dir_ a relative "NUL" taken for a file name would show up as dir_/NUL, where the
  // check below looks.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Logger::configure("ident", LOG_USER, "NUL", nullptr);
  l.log(3, "discarded");
  Logger::rotateLogFile();
  EXPECT_FALSE(exists(dir_ + "/NUL"));
  EXPECT_TRUE(exists("/dev/null"));
  EXPECT_TRUE(gSyslog.empty());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(LoggerTest, CriticalLogIsMailedAndStoredIntact) {
  std::string portFile = dir_ + "/port", out = dir_ + "/mails";
  testutil::run("mkdir -p '" + out + "'");
  Helper server({"/usr/bin/python3", smtpScript("aiosmtpd_store.py"), portFile, out});
  uint16_t port = waitForPort(portFile);
  ASSERT_NE(port, 0);
  Logger::seams().smtpPort = port;
  Logger::configure("ident", LOG_USER, nullptr, "127.0.0.1");
  Logger l;
  l.setMailRecipient("ops@example.org\r\n");
  // The line break is removed, so the rest stays within the subject and does not become a header
  // of its own.
  l.setMailSubject("Allarme\r\nX-Injected: 1");
  // A lone dot ends the data in SMTP, so the body has to go out as two dots; the server takes one
  // off and the stored mail shows a single one. Mail goes out for log at priority 2, but not for
  // logCode at 2 or log at 3.
  l.log(2, ".");
  l.logCode(2, 0x1400, "not mailed");
  l.log(3, "not mailed either");
  server.wait();
  ASSERT_TRUE(exists(out + "/mail-1.eml"));
  EXPECT_FALSE(exists(out + "/mail-2.eml"));
  std::string mail = readText(out + "/mail-1.eml");
  EXPECT_EQ(mail, "Subject:AllarmeX-Injected: 1\r\n\r\n.\r\n");
  ASSERT_EQ(gSyslog.size(), 3u);  // the messages still reach the system log
}

TEST_F(LoggerTest, SmtpDialogueAgainstAScriptedPeer) {
  struct Case {
    const char* name;
    std::vector<std::string> greeting;
    const char* failCommand;
    const char* failCode;
    const char* hello;
    bool accepted;
  } cases[] = {
      {"esmtp multi-line",
       {"220-first line", "220-second", "220 host.example ESMTP Postfix"},
       nullptr,
       nullptr,
       "EHLO ",
       true},
      {"plain smtp", {"220 host.example SMTP ready"}, nullptr, nullptr, "HELO ", true},
      {"esmtp only on an earlier line",
       {"220-host ESMTP", "220 ready"},
       nullptr,
       nullptr,
       "HELO ",
       true},
      {"recipient refused", {"220 host ESMTP"}, "RCPT", "550", "EHLO ", false},
      {"greeting refused", {"554 go away"}, nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string portFile = dir_ + "/port-" + std::to_string(&c - cases), log = portFile + ".log";
    std::vector<std::string> argv = {"/usr/bin/python3", smtpScript("scripted_smtp.py"), portFile,
                                     log};
    for (const std::string& g : c.greeting) argv.insert(argv.end(), {"--greeting", g});
    if (c.failCommand) argv.insert(argv.end(), {"--fail", c.failCommand, c.failCode});
    Helper peer(argv);
    uint16_t port = waitForPort(portFile);
    ASSERT_NE(port, 0);
    SmtpMailer m("127.0.0.1", port);
    uint8_t r = m.send("ops@example.org\r\nRCPT TO: x@evil.example", "Subj",
                       "line one\n.leading dot\r\n.\nend");
    EXPECT_EQ(r, c.accepted ? 255 : 0);
    peer.wait();
    std::string dialogue = readText(log);
    if (!c.hello) {
      EXPECT_EQ(dialogue, "");
      continue;
    }
    // rfind from position 0 tests for a prefix. The last greeting line decides: "220-host ESMTP"
    // followed by "220 ready" is answered with HELO.
    EXPECT_EQ(dialogue.rfind(c.hello, 0), 0u) << dialogue;
    EXPECT_NE(dialogue.find("\r\nmail from: "), std::string::npos);
    EXPECT_NE(dialogue.find("\r\nrcpt to: ops@example.orgRCPT TO: x@evil.example\r\n"),
              std::string::npos);
    if (c.accepted) {
      // Bare LF becomes CR LF, a dot at the start of a line is doubled, and a text without a final
      // line break gets one before the closing dot.
      EXPECT_NE(
          dialogue.find(
              "\r\ndata\r\nSubject:Subj\r\n\r\nline one\r\n..leading dot\r\n..\r\nend\r\n.\r\n"
              "quit\r\n"),
          std::string::npos)
          << dialogue;
    } else {
      EXPECT_EQ(dialogue.find("data"), std::string::npos);
    }
    // Every line the client sent ends in CR LF.
    for (size_t i = dialogue.find('\n'); i != std::string::npos; i = dialogue.find('\n', i + 1))
      EXPECT_EQ(dialogue[i - 1], '\r');
  }
  // Nothing listening: the dialogue fails, no hang.
  SmtpMailer closed("127.0.0.1", 1);
  EXPECT_EQ(closed.send("a@b", "s", "t"), 0);
  // The .invalid domain is reserved and does not resolve, so this covers a failed name lookup,
  // where the one above covers a refused connection.
  SmtpMailer unresolved("no-such-host.invalid");
  EXPECT_EQ(unresolved.send("a@b", "s", "t"), 0);
}

// Each reply must arrive whole within the time-out: a server that sends
// its greeting a byte at a time, every byte well within the time-out, and
// then takes the mail at once, is left at the greeting.
TEST(SmtpMailerTimeOut, AReplySentAByteAtATimeEndsTheDialogue) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // bind was given port 0, so the system picked a free one; getsockname writes it into sa, from
  // which the mailer's port is taken.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    // MSG_NOSIGNAL turns a send to a client that has hung up into an error; without it SIGPIPE
    // would end the test program.
    auto say = [fd](const std::string& text) {
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(text.size());
    };
    bool up = true;
    // 16 characters at 200 ms each take 3.2 seconds, over the time-out of 1 given to the mailer,
    // while each gap is well below it.
    for (char c : std::string("220 slow ESMTP\r\n")) {
      up = up && say(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Then every command at once: each line is answered, the text after
    // "data" once its final dot has come.
    std::string in;
    char buf[512];
    bool inData = false;
    ssize_t r;
    while (up && (r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      in.append(buf, static_cast<size_t>(r));
      // One recv may bring several commands or part of one, so complete pieces are taken out in a
      // loop. A command ends at LF, the mail text at the 5 bytes CR LF dot CR LF, and erase
      // removes the terminator as well.
      for (size_t nl; up && (nl = in.find(inData ? "\r\n.\r\n" : "\n")) != std::string::npos;) {
        const std::string line = in.substr(0, nl);
        in.erase(0, nl + (inData ? 5 : 1));
        if (inData) {
          inData = false;
          up = say("250 queued\r\n");
        } else if (line.rfind("data", 0) == 0) {
          inData = true;
          up = say("354 go on\r\n");
        } else {
          up = say("250 ok\r\n");
        }
      }
    }
    ::close(fd);
  });
  SmtpMailer m("127.0.0.1", ntohs(sa.sin_port), 1);
  // A time-out restarted by each byte would get past the greeting and have the mail accepted,
  // giving 255 here.
  EXPECT_EQ(m.send("ops@example.org", "Subj", "text"), 0);
  server.join();
  ::close(listener);
}

TEST(SmtpReplyReader, RepliesAreBounded) {
  struct Case {
    std::string input;
    int code;  // -1 failed, 0 needs more
  } cases[] = {
      {"220 ok\r\n", 220}, {"250-a\r\n250-b\r\n250 c\n", 250},  {"25\r\n", -1},
      {"abc def\r\n", -1}, {std::string(2000, '2') + "\n", -1}, {"220 partial", 0},
  };
  std::string many;
  // 100 valid continuation lines, 700 bytes, without a last one: the reader must give up rather
  // than ask for more without end.
  for (int i = 0; i < 100; ++i) many += "250-x\r\n";
  for (const Case& c : cases) {
    SmtpReplyReader r;
    int got = 0;
    // Stops at the first final status; input that runs out earlier leaves got at 0, as with "220
    // partial". A dash after the code means more lines follow, so 250-a, 250-b and 250 c give one
    // 250.
    for (char ch : c.input) {
      SmtpReplyReader::Status st = r.feed(ch);
      if (st == SmtpReplyReader::Failed) got = -1;
      if (st == SmtpReplyReader::Done) got = r.code();
      if (st != SmtpReplyReader::NeedMore) break;
    }
    EXPECT_EQ(got, c.code) << c.input.substr(0, 40);
  }
  SmtpReplyReader r;
  SmtpReplyReader::Status st = SmtpReplyReader::NeedMore;
  for (size_t i = 0; i < many.size() && st == SmtpReplyReader::NeedMore; ++i) st = r.feed(many[i]);
  EXPECT_EQ(st, SmtpReplyReader::Failed);
}

}  // namespace
