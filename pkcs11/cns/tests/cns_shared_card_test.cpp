// The card shared by several programs, through pcscd + vpcd and the card
// simulator (the CNS card; with SHARED_CARD_PROFILE=fs2fff-sigdf the FS_2FFF
// one): the module in one process (cns_card_peer), this test as a plain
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
// The FS_2FFF card with a signature folder (and a second folder for
// certificate values), each with its own PIN of the user PIN's value.
bool Fs2fff() { return Profile() == "fs2fff-sigdf"; }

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

// No key is used without a login: after C_Logout (the application keeping
// the key's handle), a signature or a decipherment with any private key of
// the card, through the module, answers CKR_USER_NOT_LOGGED_IN and sends the
// card no command that uses a key.
TEST_F(SharedCard, NoKeyIsUsedAfterLogout) {
  std::vector<std::string> keys = {PinKey()};
  keys.push_back(Fs2fff() ? "50" : kDsKey);
  for (const std::string& key : keys) {
    for (const char* use : {"sign ", "decrypt "}) {
      SCOPED_TRACE(use + key);
      Control().reload();
      Peer module;
      ASSERT_EQ(module.Ask("init"), 0u);
      ASSERT_EQ(module.Ask("login 12345678"), 0u);
      if (key == "50") {
        ASSERT_EQ(module.Ask("genkey 50"), 0u);
      }
      ASSERT_EQ(module.Ask("sign " + key), 0u);  // the handle, as an application keeps it
      ASSERT_EQ(module.Ask("logout"), 0u);
      Control().resetLog();
      EXPECT_EQ(module.Ask(use + key), CKR_USER_NOT_LOGGED_IN);
      for (const std::string& c : Control().commandsSent()) {
        EXPECT_NE(c.rfind("002A", 0), 0u) << c;  // PERFORM SECURITY OPERATION
        EXPECT_NE(c.rfind("0088", 0), 0u) << c;  // INTERNAL AUTHENTICATE
      }
    }
  }
}

// Every PIN the module keeps from a login and presents again (the login's
// PIN, the DS PIN it stands for, the FS_2FFF signature folder's PIN, the
// security officer's PUK), on every road that presents it: a wrong value
// the plain program gives between the login and the use, or between two
// uses, is seen; the module does not present the kept value, its login
// ends, and the user, asked again, logs in.
TEST_F(SharedCard, AnotherProgramsWrongPinIsNotMadeGood) {
  struct Row {
    const char* name;
    bool fs2fff;                      // the row's card
    std::vector<std::string> before;  // the module's steps before the guess, each answering 0
    const char* select;               // the plain program's SELECT of the PIN's DF ("" none)
    const char* pinRef;               // P2 of its VERIFY
    int tries;                        // the PIN's tries, all left (the PUKs have ten)
    const char* login;                // the login the user makes again
    std::string use;                  // the module's use of the kept value
  };
  const std::string sign = "sign " + PinKey(), signDs = std::string("sign ") + kDsKey;
  const char* const user = "login 12345678";
  const char* const so = "loginso 87654321";
  const std::vector<Row> all = {
      {"the login's PIN, between two signatures",
       false,
       {user, sign},
       "00A4000C023F00",
       "90",
       3,
       user,
       sign},
      {"the login's PIN, between two signatures",
       true,
       {user, sign},
       "00A4080C022FFF",
       "90",
       3,
       user,
       sign},
      {"the DS PIN, between the login and the first DS signature",
       false,
       {user},
       "00A4080C021400",
       "9A",
       3,
       user,
       signDs},
      {"the DS PIN, between two DS signatures",
       false,
       {user, signDs},
       "00A4080C021400",
       "9A",
       3,
       user,
       signDs},
      {"the signature folder's PIN, between the login and the first signature",
       true,
       {user, "genkey 50", "logout", user},
       "00A4080C022FFD",
       "81",
       3,
       user,
       "sign 50"},
      {"the signature folder's PIN, between two signatures",
       true,
       {user, "genkey 50", "sign 50"},
       "00A4080C022FFD",
       "81",
       3,
       user,
       "sign 50"},
      {"the PUK, before the user PIN is set with it",
       false,
       {so},
       "00A4000C023F00",
       "91",
       10,
       so,
       "initpin 12345678"},
      {"the SO PIN, before the user PIN is set with it",
       true,
       {so},
       "00A4080C022FFF",
       "91",
       10,
       so,
       "initpin 12345678"},
  };
  // One row (a failed step ends the row, not the table).
  auto run = [&](const Row& row) {
    Control().reload();
    Peer module;
    ASSERT_EQ(module.Ask("init"), 0u);
    for (const std::string& step : row.before) ASSERT_EQ(module.Ask(step), 0u) << step;
    auto selectPinsDf = [&] {
      if (*row.select) {
        EXPECT_EQ(plain_.tx(row.select), "9000");
      }
    };
    // The plain program guesses wrongly: one try fewer.
    selectPinsDf();
    const auto left = [](int n) { return "63C" + std::string(1, "0123456789ABCDEF"[n]); };
    EXPECT_EQ(plain_.tx(std::string("002000") + row.pinRef + "08 3030303030303030"),
              left(row.tries - 1));
    // The module does not present its kept value again: its login ends.
    EXPECT_EQ(module.Ask(row.use), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(module.Ask("state"), CKS_RW_PUBLIC_SESSION);
    selectPinsDf();
    EXPECT_EQ(plain_.tx(std::string("002000") + row.pinRef), left(row.tries - 1));
    // The user, asked again, logs in; the count is whole again.
    ASSERT_EQ(module.Ask(row.login), 0u);
    EXPECT_EQ(module.Ask(row.use), 0u);
    selectPinsDf();
    EXPECT_EQ(plain_.tx(std::string("002000") + row.pinRef), left(row.tries));
  };
  for (const Row& row : all) {
    if (row.fs2fff != Fs2fff()) continue;
    SCOPED_TRACE(row.name);
    run(row);
  }
}

// A PIN given for one operation (C_Login with CKU_CONTEXT_SPECIFIC after
// C_SignInit) serves that operation and no other: not the DS signature that
// follows a signature with the CNS key it was given for, nor the operation
// a new C_SignInit starts, nor the same operation after a new login. The
// DS signatures without one present the login's PIN, and the DS PIN keeps
// its tries (a refused one's try is made good by the right value given
// next).
TEST_F(SharedCard, AContextPinServesItsOwnOperationOnly) {
  if (Fs2fff()) GTEST_SKIP() << "a card without the DS keys";
  const std::string cns = "signinit 434e5330", ds = std::string("signinit ") + kDsKey;
  const std::string wrong = "ctxlogin 11111111";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, CK_RV>> steps;
  };
  const std::vector<Row> rows = {
      {"given for a signature with the CNS key",
       {{cns, CKR_OK}, {wrong, CKR_OK}, {"signnow", CKR_OK}, {ds, CKR_OK}, {"signnow", CKR_OK}}},
      {"given, then a new operation started",
       {{ds, CKR_OK}, {wrong, CKR_OK}, {ds, CKR_OK}, {"signnow", CKR_OK}}},
      {"given, then the operation started with another key",
       {{ds, CKR_OK}, {wrong, CKR_OK}, {cns, CKR_OK}, {"signnow", CKR_OK}, {ds, CKR_OK},
        {"signnow", CKR_OK}}},
      {"refused for the DS signature it was given for, then the right one given",
       {{ds, CKR_OK},
        {wrong, CKR_OK},
        {"signnow", CKR_PIN_INCORRECT},
        {ds, CKR_OK},
        {"ctxlogin 12345678", CKR_OK},
        {"signnow", CKR_OK}}},
      // The operation outlives a logout and a new login in another session;
      // the PIN given for it in the login before does not.
      {"given, then another session logs out and in again",
       {{"use 2", CKR_OK},
        {ds, CKR_OK},
        {wrong, CKR_OK},
        {"use 1", CKR_OK},
        {"logout", CKR_OK},
        {"login 12345678", CKR_OK},
        {"use 2", CKR_OK},
        {"signnow", CKR_USER_NOT_LOGGED_IN},
        {ds, CKR_OK},
        {"signnow", CKR_OK}}},
      {"given and used once: the next signature has the login's PIN",
       {{ds, CKR_OK},
        {"ctxlogin 12345678", CKR_OK},
        {"signnow", CKR_OK},
        {ds, CKR_OK},
        {"signnow", CKR_OK}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Control().reload();
    Peer module;
    ASSERT_EQ(module.Ask("init"), 0u);
    ASSERT_EQ(module.Ask("login 12345678"), 0u);
    for (const auto& [step, rv] : row.steps) EXPECT_EQ(module.Ask(step), rv) << step;
    EXPECT_EQ(plain_.tx("00A4080C021400"), "9000");
    EXPECT_EQ(plain_.tx("0020009A"), "63C3") << "the DS PIN keeps its tries";
  }
}

// Another program resets the card between the module's C_SignInit and its
// C_Sign: the card is the same, its security status gone. The module goes
// on (neither a removed card nor a signature without a VERIFY): it presents
// the PIN it holds for this login once it has read that its tries are
// whole, and leaves nothing verified; after another program's wrong guess
// on the reset card, its login ends instead.
TEST_F(SharedCard, AResetByAnotherProgramIsNoRemoval) {
  const std::string key = PinKey();
  const char* const select = Fs2fff() ? "00A4080C022FFF" : "00A4000C023F00";
  for (const bool guess : {false, true}) {
    SCOPED_TRACE(guess ? "a wrong guess after the reset" : "the reset alone");
    Control().reload();
    Peer module;
    ASSERT_EQ(module.Ask("init"), 0u);
    ASSERT_EQ(module.Ask("login 12345678"), 0u);
    ASSERT_EQ(module.Ask("sign " + key), 0u);
    ASSERT_EQ(module.Ask("signinit " + key), 0u);
    ASSERT_EQ(plain_.reset(), SCARD_S_SUCCESS);
    if (guess) {
      EXPECT_EQ(plain_.tx(select), "9000");
      EXPECT_EQ(plain_.tx("0020009008 3030303030303030"), "63C2");
    }
    Control().resetLog();
    EXPECT_EQ(module.Ask("signnow"), guess ? CKR_USER_NOT_LOGGED_IN : CKR_OK);
    EXPECT_EQ(module.Ask("state"), guess ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
    if (!guess) {
      const auto [mse, pso] = ModulesKeyCommands();
      ASSERT_FALSE(pso.empty());
      EXPECT_EQ(plain_.tx(mse), "9000");
      EXPECT_EQ(plain_.tx(pso), "6982") << "nothing left verified";
      EXPECT_EQ(module.Ask("sign " + key), 0u) << "the session goes on";
    }
  }
}

// The token's information follows the card's PIN while logged in: after
// another program's wrong guess (or the PIN blocked by its guesses),
// C_GetTokenInfo shows the tries left, the login has ended and the session
// is a public one, before any key is used.
TEST_F(SharedCard, TokenInfoTellsAnotherProgramsGuessesWhileLoggedIn) {
  const char* const select = Fs2fff() ? "00A4080C022FFF" : "00A4000C023F00";
  for (const int guesses : {0, 1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << guesses << " wrong guesses");
    Control().reload();
    Peer module;
    ASSERT_EQ(module.Ask("init"), 0u);
    ASSERT_EQ(module.Ask("login 12345678"), 0u);
    ASSERT_EQ(module.Ask("sign " + PinKey()), 0u);
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(module.Ask("flags") & pinFlags, 0u);
    EXPECT_EQ(plain_.tx(select), "9000");
    for (int i = 0; i < guesses; ++i)
      EXPECT_NE(plain_.tx("0020009008 3030303030303030"), "9000");
    const CK_FLAGS expected[] = {0, CKF_USER_PIN_COUNT_LOW,
                                 CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                                 CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED};
    EXPECT_EQ(module.Ask("flags") & pinFlags, expected[guesses]);
    EXPECT_EQ(module.Ask("state"),
              guesses ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(module.Ask("sign " + PinKey()), guesses ? CKR_USER_NOT_LOGGED_IN : CKR_OK);
  }
}

}  // namespace
