// Where the PIN, the PUK and the service password are left in this
// process's memory by the signing roads (p7m, CAdES-T, PDF, time-stamped
// PDF), the deciphering one and the PIN change and unblock on a SoftHSM2
// token: the writable memory is read through /proc/self/mem while the road
// waits on a silent time-stamp service, and again after it returned. Freed
// memory keeps its bytes under the sanitizer (its quarantine), so a copy
// dropped unwiped is found. The PIN and the password are made at run time
// from the test seed into a page of the test's own, which the scan skips:
// every other copy is one the code made. Its own process: no other test's
// PIN is in its memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "CssmLayer.h"
#include "SignUtilities.h"
#include "padesUtilities.h"
#include "pdf_fixtures.h"
#include "testsupport.h"
#include "vtCrypto.h"
#include "vtP12.h"
#include "vtSecret.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::TsaServer;

// The test's own page: the PIN, the PUK, the PIN a change or an unblock
// sets, the password (UTF-8 and UTF-16), and the buffer memory is read
// into. The scan skips it.
struct Page {
  char pin[16];
  char puk[16];
  char newPin[16];
  char password[32];
  char16_t pin16[16];
  char16_t puk16[16];
  char16_t newPin16[16];
  char16_t password16[32];
  unsigned char chunk[1 << 20];
};

constexpr size_t kPageBytes = (sizeof(Page) + 4095) & ~size_t(4095);

Page& page() {
  static Page* p = [] {
    void* m = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    return static_cast<Page*>(m);
  }();
  return *p;
}

// Digits from the seed, written where they are kept, never in a string.
void makeSecrets() {
  Page& p = page();
  std::seed_seq seq(orvo::testing::testSeed().begin(), orvo::testing::testSeed().end());
  std::mt19937 gen(seq);
  std::uniform_int_distribution<int> digit(0, 9);
  for (char* digits : {p.pin, p.puk, p.newPin}) {
    for (int i = 0; i < 12; ++i) digits[i] = char('0' + digit(gen));
    digits[12] = 0;
  }
  // A password the form percent-encodes ('&', '='), so the form never holds it.
  std::memcpy(p.password, "Riserv&ta=", 10);
  for (int i = 10; i < 22; ++i) p.password[i] = char('0' + digit(gen));
  p.password[22] = 0;
  for (size_t i = 0; i < sizeof p.pin16 / 2; ++i) {
    p.pin16[i] = char16_t(p.pin[i]);
    p.puk16[i] = char16_t(p.puk[i]);
    p.newPin16[i] = char16_t(p.newPin[i]);
  }
  for (size_t i = 0; i < sizeof p.password16 / 2; ++i) p.password16[i] = char16_t(p.password[i]);
}

std::string_view pinBytes() { return {page().pin, std::strlen(page().pin)}; }
std::string_view pukBytes() { return {page().puk, std::strlen(page().puk)}; }
std::string_view newPinBytes() { return {page().newPin, std::strlen(page().newPin)}; }
std::string_view passwordBytes() { return {page().password, std::strlen(page().password)}; }

std::unique_ptr<vt::Secret> newSecret(std::string_view text) {
  return std::make_unique<vt::Secret>(reinterpret_cast<const unsigned char*>(text.data()),
                                      text.size());
}

// The PUK and the new PIN are counted with the PIN.
struct Copies {
  int pin8 = 0, pin16 = 0, password8 = 0, password16 = 0;
};

std::ostream& operator<<(std::ostream& o, const Copies& c) {
  return o << "PIN, PUK or new PIN " << c.pin8 << " (UTF-16 " << c.pin16 << "), password "
           << c.password8 << " (UTF-16 " << c.password16 << ")";
}

int count(std::string_view block, std::string_view needle, size_t tail) {
  int n = 0;
  for (size_t at = block.find(needle); at != std::string_view::npos; at = block.find(needle, at + 1))
    if (at + needle.size() > tail) ++n;  // wholly in the tail: counted with the chunk before
  return n;
}

// The stack of the thread that reads the memory while a road waits: the
// test's own, like its page (the bytes it read pass through it), and
// unmapped once that thread ended.
struct Stack {
  static constexpr size_t kBytes = 8 << 20;
  void* base = nullptr;
};

Stack& watcherStack() {
  static Stack s;
  return s;
}

bool watcherStackHolds(uintptr_t start, uintptr_t end) {
  const auto at = reinterpret_cast<uintptr_t>(watcherStack().base);
  return at && start < at + Stack::kBytes && end > at;
}

// Runs `body` on a thread of its own whose stack is watcherStack(); joined
// (and its stack unmapped) when the object goes.
class Watcher {
 public:
  explicit Watcher(std::function<void()> body) : body_(std::move(body)) {
    Stack& s = watcherStack();
    s.base = ::mmap(nullptr, Stack::kBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (s.base == MAP_FAILED) std::abort();
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, s.base, Stack::kBytes);
    if (::pthread_create(&thread_, &attr, &Watcher::run, this) != 0) std::abort();
    ::pthread_attr_destroy(&attr);
  }
  ~Watcher() {
    ::pthread_join(thread_, nullptr);
    ::munmap(watcherStack().base, Stack::kBytes);
    watcherStack().base = nullptr;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  static void* run(void* self) {
    static_cast<Watcher*>(self)->body_();
    return nullptr;
  }
  std::function<void()> body_;
  pthread_t thread_{};
};

// The copies in this process's writable memory, but for the test's page and
// watcher's stack, and the sanitizer's shadow (and its gap).
Copies scan() {
  Page& p = page();
  const auto* base = reinterpret_cast<const unsigned char*>(&p);
  const uintptr_t own = reinterpret_cast<uintptr_t>(base), ownEnd = own + kPageBytes;
  constexpr uintptr_t kShadow = 0x00007FFF8000, kShadowEnd = 0x10007FFF8000;
  auto utf16 = [](const char16_t* text, std::string_view of) {
    return std::string_view(reinterpret_cast<const char*>(text), of.size() * 2);
  };
  constexpr int kNeedles = 8;
  // Which count each needle adds to: the PIN's (0, 1) or the password's (2, 3).
  constexpr int kCounts[kNeedles] = {0, 1, 0, 1, 0, 1, 2, 3};
  const std::string_view needles[kNeedles] = {
      pinBytes(),    utf16(p.pin16, pinBytes()),       pukBytes(),
      utf16(p.puk16, pukBytes()), newPinBytes(), utf16(p.newPin16, newPinBytes()),
      passwordBytes(), utf16(p.password16, passwordBytes())};
  int found[4] = {};
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  constexpr size_t kTail = 64;
  std::string line;
  while (mem >= 0 && std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[1] != 'w' || (start < ownEnd && end > own) || watcherStackHolds(start, end)) continue;
    if (start < kShadowEnd && end > kShadow) continue;
    size_t kept = 0;  // bytes of the chunk before, at the front of the buffer
    for (uintptr_t at = start; at < end;) {
      const size_t want = std::min<size_t>(sizeof p.chunk - kTail, end - at);
      const ssize_t got = ::pread(mem, p.chunk + kept, want, static_cast<off_t>(at));
      if (got <= 0) {
        at += 4096;
        kept = 0;
        continue;
      }
      const std::string_view block(reinterpret_cast<const char*>(p.chunk), kept + size_t(got));
      for (int i = 0; i < kNeedles; ++i) found[kCounts[i]] += count(block, needles[i], kept);
      at += size_t(got);
      kept = std::min(kTail, block.size());
      std::memmove(p.chunk, p.chunk + block.size() - kept, kept);
    }
  }
  if (mem >= 0) ::close(mem);
  std::memset(p.chunk, 0, sizeof p.chunk);
  return Copies{found[0], found[1], found[2], found[3]};
}

struct Env {
  std::string module, pdfs, work;
};

// Writes `bytes` to a new private file (a secret handed to a tool through
// it: no command line of ours holds it).
std::string privateFile(const std::string& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    throw std::runtime_error("cannot write " + file);
  ::close(fd);
  return file;
}

// The DS0 token with the ENC key and certificate added (an envelope to it
// made by openssl), its PIN and PUK changed to ours.
const Env& env() {
  static const Env e = [] {
    makeSecrets();
    Env e;
    const auto& hsm = orvo::testing::testSoftHsmDs0();
    e.module = hsm.module;
    e.pdfs = testPdfs();
    e.work = orvo::testing::makePrivateTempDir("secret-memory");
    const auto& pki = orvo::testing::testPki();
    const std::string tool = "pkcs11-tool --module " + shellQuote(hsm.module) +
                             " --token-label 'Orvo Firma' --login ";
    const std::string der = e.work + "/enc.der";
    if (run("unset LD_PRELOAD; softhsm2-util --import " + shellQuote(pki.path("enc.key")) +
            " --token 'Orvo Firma' --label ENC --id 454e43 --pin " + shellQuote(hsm.userPin) +
            " >/dev/null 2>&1 && openssl x509 -in " + shellQuote(pki.path("enc.pem")) +
            " -outform DER -out " + shellQuote(der) + " && " + tool + "--pin " +
            shellQuote(hsm.userPin) + " --write-object " + shellQuote(der) +
            " --type cert --id 454e43 --label ENC >/dev/null 2>&1") != 0)
      throw std::runtime_error("cannot add the ENC key");
    const std::string pin = privateFile(e.work + "/new-pin", pinBytes());
    const std::string puk = privateFile(e.work + "/new-puk", pukBytes());
    if (run(tool + "--pin " + shellQuote(hsm.userPin) + " --change-pin --new-pin \"$(cat " +
            shellQuote(pin) + ")\" >/dev/null 2>&1") != 0 ||
        run(tool + "--login-type so --so-pin " + shellQuote(hsm.soPin) +
            " --change-pin --new-pin \"$(cat " + shellQuote(puk) + ")\" >/dev/null 2>&1") != 0)
      throw std::runtime_error("pkcs11-tool --change-pin failed");
    ::unlink(pin.c_str());
    ::unlink(puk.c_str());
    // DS0's key and certificate in a PKCS#12 file under the password.
    const std::string password = privateFile(e.work + "/password", passwordBytes());
    if (run("openssl pkcs12 -export -in " + shellQuote(pki.path("ds0.pem")) + " -inkey " +
            shellQuote(pki.path("ds0.key")) + " -passout file:" + shellQuote(password) +
            " -out " + shellQuote(e.work + "/ds0.p12")) != 0)
      throw std::runtime_error("openssl pkcs12 -export failed");
    ::unlink(password.c_str());
    orvo::testing::writeFile(e.work + "/doc.txt", "contratto\n");
    if (run("openssl cms -encrypt -binary -aes256 -outform DER -in " +
            shellQuote(e.work + "/doc.txt") + " -out " + shellQuote(e.work + "/doc.p7e") + " " +
            shellQuote(pki.path("enc.pem"))) != 0)
      throw std::runtime_error("openssl cms -encrypt failed");
    return e;
  }();
  return e;
}

// The card calls of the application's PIN change and unblock, on the token
// opened and closed around them.
void onToken(const std::function<void()>& body) {
  ASSERT_EQ(vtInitialize(nullptr, env().module.c_str(), 0), 0) << vtErrorText();
  body();
  vtLogout();
  vtFinalize();
}

// A road, given the PIN and the password as secrets it owns from the call
// on, and the service (the silent one, or "" when the road asks none).
using Road = std::function<void(vt::Secret& pin, vt::Secret& password, const std::string& url,
                                CssmLayer& cssm)>;

struct Row {
  const char* name;
  bool asksService;
  Road road;
};

const Row kRows[] = {
    {"P7m", false,
     [](vt::Secret& pin, vt::Secret&, const std::string&, CssmLayer&) {
       EXPECT_EQ(SignUtilities::signFile(env().work + "/doc.txt", env().work + "/doc.p7m",
                                         pin, env().module, false),
                 0)
           << SignUtilities::lastErrDesc().value_or("");
     }},
    {"Pdf", false,
     [](vt::Secret& pin, vt::Secret& password, const std::string&, CssmLayer&) {
       EXPECT_EQ(padesUtilities::signPadesFile(env().pdfs + "/base.pdf", env().work + "/f.pdf",
                                               pin, env().module, "",
                                               password, "Approvazione", "Roma", "",
                                               -1, -1, false, 0),
                 "OK");
     }},
    {"CadesT", true,
     [](vt::Secret& pin, vt::Secret& password, const std::string& url, CssmLayer& cssm) {
       cssm.setServiceUrl(QString::fromStdString(url));
       EXPECT_NE(SignUtilities::signFileCadesT(env().work + "/doc.txt", env().work + "/t.p7m",
                                               "mario", password, pin,
                                               env().module, cssm, false),
                 0);
     }},
    {"PdfTimeStamped", true,
     [](vt::Secret& pin, vt::Secret& password, const std::string& url, CssmLayer& cssm) {
       cssm.setServiceUrl(QString::fromStdString(url));
       EXPECT_NE(padesUtilities::signPadesFile(env().pdfs + "/base.pdf", env().work + "/ft.pdf",
                                               pin, env().module, "mario",
                                               password, "Approvazione", "Roma", "",
                                               -1, -1, true, 0, &cssm),
                 "OK");
     }},
    // The plain text is private whatever the umask and the envelope's mode.
    {"Decrypt", false,
     [](vt::Secret& pin, vt::Secret&, const std::string&, CssmLayer&) {
       const std::string in = env().work + "/doc.p7e", out = env().work + "/doc.out";
       ::unlink(out.c_str());
       ASSERT_EQ(::chmod(in.c_str(), 0666), 0);
       const mode_t mask = ::umask(0);
       EXPECT_EQ(SignUtilities::decryptDocument(in, out, pin, env().module), 0)
           << SignUtilities::lastErrDesc().value_or("");
       ::umask(mask);
       EXPECT_EQ(orvo::testing::readFile(out), "contratto\n");
       struct stat st {};
       ASSERT_EQ(::stat(out.c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0600u);
     }},
    // Signing with a PKCS#12 file under the password: checked by openssl.
    {"P12Sign", false,
     [](vt::Secret&, vt::Secret& password, const std::string&, CssmLayer&) {
       const std::string out = env().work + "/p12.p7m";
       EXPECT_EQ(vtSignp12((env().work + "/ds0.p12").c_str(), password.text().c_str(),
                           (env().work + "/doc.txt").c_str(), out.c_str()),
                 0)
           << vtErrorText();
       EXPECT_EQ(run("openssl cms -verify -noverify -inform DER -in " + shellQuote(out) +
                     " -out /dev/null 2>/dev/null"),
                 0);
     }},
    // As "Cambio PIN" does it: to a new PIN, and back.
    {"ChangePin", false,
     [](vt::Secret& pin, vt::Secret&, const std::string&, CssmLayer&) {
       const auto fresh = newSecret(newPinBytes());
       onToken([&] {
         ASSERT_EQ(vtLogin(pin.text().c_str()), 0) << vtErrorText();
         EXPECT_EQ(vtChangePIN(pin.text().c_str(), fresh->text().c_str()), 0) << vtErrorText();
         EXPECT_EQ(vtChangePIN(fresh->text().c_str(), pin.text().c_str()), 0) << vtErrorText();
       });
     }},
    // As "Sblocco PIN" does it: the PUK's login, a new PIN set, then back.
    {"UnblockPin", false,
     [](vt::Secret& pin, vt::Secret&, const std::string&, CssmLayer&) {
       const auto puk = newSecret(pukBytes());
       const auto fresh = newSecret(newPinBytes());
       onToken([&] {
         ASSERT_EQ(vtLoginSO(puk->data(), puk->size()), 0) << vtErrorText();
         EXPECT_EQ(vtInitPin(fresh->data(), fresh->size()), 0) << vtErrorText();
         EXPECT_EQ(vtInitPin(pin.data(), pin.size()), 0) << vtErrorText();
       });
       EXPECT_EQ(SignUtilities::signFile(env().work + "/doc.txt", env().work + "/u.p7m", pin,
                                         env().module, false),
                 0)
           << SignUtilities::lastErrDesc().value_or("");
     }},
};

// Each road: while it waits on the silent service (the request is in the
// service's log: the card signed), no copy of the PIN, and of the password
// only the one secret the caller holds, never a UTF-16 one; once it
// returned and the caller's secrets went, no copy of either.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SecretMemoryRoad : public ::testing::TestWithParam<Row> {};

TEST_P(SecretMemoryRoad, NoPinOrPasswordLeft) {
  ASSERT_FALSE(env().module.empty());
  const Row& row = GetParam();
  auto tsa = std::make_unique<TsaServer>();
  const std::string url = tsa->url("silent");
  std::atomic<bool> done{false};
  Copies waiting;
  bool sawRequest = false;
  // The silent service answers nothing: once the request is in its log
  // the memory is read, then the service stops, which ends the request.
  std::optional<Watcher> watcher(std::in_place, [&] {
    if (!row.asksService) return;
    const std::string seen = "grep -q /silent/ " + shellQuote(tsa->logPath());
    while (!done && run(seen) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    sawRequest = true;
    waiting = scan();
    tsa.reset();
  });
  {
    const auto pin = newSecret(pinBytes());
    const auto password = newSecret(passwordBytes());
    CssmLayer cssm;
    row.road(*pin, *password, url, cssm);
    done = true;
  }
  watcher.reset();
  tsa.reset();
  if (row.asksService) {
    EXPECT_TRUE(sawRequest);
    EXPECT_EQ(waiting.pin8 + waiting.pin16, 0) << waiting;
    EXPECT_LE(waiting.password8, 1) << waiting;
    EXPECT_EQ(waiting.password16, 0) << waiting;
  }
  const Copies after = scan();
  EXPECT_EQ(after.pin8 + after.pin16 + after.password8 + after.password16, 0) << after;
}

INSTANTIATE_TEST_SUITE_P(Roads, SecretMemoryRoad, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Holding a secret makes the process non-dumpable, and it stays so once the
// secret went (what the libraries it passed through keep stays closed).
// What OpenSSL frees is wiped in this program as in every one of the layer.
TEST(SecretMemory, NotDumpableOnceASecretWasHeld) {
  EXPECT_TRUE(vt::freedMemoryWiped());
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  {
    const vt::Secret s(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  }
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace

// The event loop the service's requests run in.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
