// The card shared by several programs, through pcscd + vpcd and the card
// simulator (the CNS card; with SHARED_CARD_PROFILE=fs2fff the FS_2FFF one): the module in one process (cns_card_peer), this test as a plain
// PC/SC program that sends the module's own MSE SET and PSO without a VERIFY
// of its own, and a third program holding the reader throughout (so pcscd
// never powers the card down between them). Whatever the module's process
// did last, its PIN never signs for the plain program; and a wrong PIN the
// plain program presents is never made good by the module's kept PIN.
#include "cardsim_gtest.h"
#include "cardsim_pcsc.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string Profile() {
  const char* p = std::getenv("SHARED_CARD_PROFILE");
  return p && *p ? p : "default";
}
bool Fs2fff() { return Profile() == "fs2fff"; }

auto* const g_env = ::testing::AddGlobalTestEnvironment(new cardsim::GTestEnvironment(Profile()));

// The CKA_ID of the key signed with: the CNS key, the DS key of slot 0, or
// the FS_2FFF store's 1024-bit key.
std::string PinKey() { return Fs2fff() ? "0102" : "434e5330"; }
const char* const kDsKey = "445330";

// A cns_card_peer process: one command line in, one answer line out.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      // A peer may leave without C_Finalize: what the module holds then is
      // not a leak of this test.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
      execl(CNS_CARD_PEER, CNS_CARD_PEER, OQPKCS11_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ >= 0) close(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer's answer to one command.
  unsigned long Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("peer gone before: " + command);
    std::string answer;
    char c = 0;
    while (read(from_, &c, 1) == 1 && c != '\n') answer += c;
    if (answer.rfind("rv ", 0) != 0) throw std::runtime_error("no answer to: " + command);
    return std::stoul(answer.substr(3), nullptr, 16);
  }
  // Waits until the process has ended (after `exit`).
  void Ended() {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Ended();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class SharedCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    holder_ = new Peer();
    ASSERT_EQ(holder_->Ask("hold"), 0u);
  }
  static void TearDownTestSuite() {
    delete holder_;
    holder_ = nullptr;
  }
  void SetUp() override {
    cardsim::GTestEnvironment::env().control().reload();
    ASSERT_EQ(plain_.connect(), SCARD_S_SUCCESS);
  }
  cardsim::Control Control() { return cardsim::GTestEnvironment::env().control(); }

  // The module's last MSE SET and its last PSO after it, as it sent them.
  std::pair<std::string, std::string> ModulesKeyCommands() {
    const std::vector<std::string> sent = Control().commandsSent();
    std::string mse, pso;
    for (const std::string& c : sent) {
      if (c.rfind("0022F1", 0) == 0 || c.rfind("002241", 0) == 0) {
        mse = c;
        pso.clear();
      } else if (!mse.empty() && c.rfind("002A", 0) == 0) {
        pso = c;
      }
    }
    return {mse, pso};
  }

  // The FS_2FFF store's user PIN lives in its DF: the plain program goes
  // there first (the CNS PIN lives in the MF, seen from every DF).
  void SelectPinsDf() {
    if (Fs2fff()) {
      EXPECT_EQ(plain_.tx("00A4080C022FFF"), "9000");
    }
  }

  static Peer* holder_;
  cardsim::PcscCard plain_;
};

Peer* SharedCard::holder_ = nullptr;

TEST_F(SharedCard, TheModulesPinNeverSignsForAnotherProgram) {
  const std::string sign = "sign " + PinKey(), signDs = std::string("sign ") + kDsKey;
  struct Row {
    const char* name;
    std::vector<std::string> steps;  // the module's process, each answering 0
    const char* end;                 // "" (the process stays), "exit" or "kill"
  };
  std::vector<Row> rows = {
      {"logged in, after a signature", {"init", "login 12345678", sign}, ""},
      {"after login, sign and logout", {"init", "login 12345678", sign, "logout"}, ""},
      {"after logout and finalize", {"init", "login 12345678", sign, "logout", "finalize"}, ""},
      {"after an exit without either", {"init", "login 12345678", sign}, "exit"},
      {"after SIGKILL while logged in", {"init", "login 12345678", sign}, "kill"},
  };
  if (!Fs2fff()) {
    rows.push_back({"logged in, after a DS signature", {"init", "login 12345678", signDs}, ""});
    rows.push_back(
        {"after a DS signature and logout", {"init", "login 12345678", signDs, "logout"}, ""});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Control().reload();
    Control().resetLog();
    Peer module;
    for (const std::string& step : row.steps) ASSERT_EQ(module.Ask(step), 0u) << step;
    if (std::string(row.end) == "exit") {
      ASSERT_EQ(module.Ask("exit"), 0u);
      module.Ended();
    } else if (std::string(row.end) == "kill") {
      module.Kill();
    }
    const auto [mse, pso] = ModulesKeyCommands();
    ASSERT_FALSE(mse.empty());
    ASSERT_FALSE(pso.empty());
    EXPECT_EQ(plain_.tx(mse), "9000");
    EXPECT_EQ(plain_.tx(pso), "6982") << "the plain program's PSO " << pso;
  }
}

TEST_F(SharedCard, AnotherProgramsWrongPinIsNotMadeGood) {
  const std::string sign = "sign " + PinKey();
  Peer module;
  ASSERT_EQ(module.Ask("init"), 0u);
  ASSERT_EQ(module.Ask("login 12345678"), 0u);
  ASSERT_EQ(module.Ask(sign), 0u);
  // The plain program guesses the user PIN (reference 10; the FS_2FFF
  // store's lives in its DF) wrongly: two tries left.
  SelectPinsDf();
  EXPECT_EQ(plain_.tx("0020009008 3030303030303030"), "63C2");
  // The module does not present its kept PIN again: its login ends.
  EXPECT_EQ(module.Ask(sign), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(module.Ask("state"), CKS_RW_PUBLIC_SESSION);
  SelectPinsDf();
  EXPECT_EQ(plain_.tx("0020009000"), "63C2");
  // The user, asked again, logs in; the count is back to three.
  ASSERT_EQ(module.Ask("login 12345678"), 0u);
  EXPECT_EQ(module.Ask(sign), 0u);
  SelectPinsDf();
  EXPECT_EQ(plain_.tx("0020009000"), "63C3");
}

}  // namespace
