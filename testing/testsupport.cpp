#include "testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef ORVO_SOURCE_DIR
#error "ORVO_SOURCE_DIR must be defined"
#endif
#ifndef ORVO_MAKE_CA_LIST_PATH
#error "ORVO_MAKE_CA_LIST_PATH must be defined"
#endif
#ifndef ORVO_FAKEP11_PATH
#error "ORVO_FAKEP11_PATH must be defined"
#endif
#ifndef ORVO_TESTING_CACHE_DIR
#error "ORVO_TESTING_CACHE_DIR must be defined"
#endif

namespace orvo::testing {
namespace {

// The folders to remove at exit. Made on first use and never destroyed:
// tests make folders from static initialisers of other files, and the exit
// handler runs after static destructors.
struct TempDirs {
  std::mutex mutex;
  std::vector<std::string> dirs;
  pid_t owner = 0;
};

TempDirs& tempDirs() {
  static TempDirs* const t = new TempDirs;
  return *t;
}

void removeTempDirs() {
  TempDirs& t = tempDirs();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Forked children (death tests) must not remove the parent's folders.
  if (getpid() != t.owner) return;
  for (const auto& d : t.dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  t.dirs.clear();
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// FNV-1a of the content: tells fixtures made by different script versions apart.
std::string contentKey(const std::string& text) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", h);
  return buf;
}

// The UTC day as YYYYMMDD.
std::string utcDay() {
  char day[16];
  time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  return day;
}

// A folder in the build tree shared by the test programs, or a private temp
// folder when the build tree cannot hold it. Its name holds the seed, so
// that two seeds never share data. The scripts that fill these folders
// lock them and mark them done last, so that programs run side by side
// make each folder once and never see it half made. ORVO_TESTING_CACHE_DIR
// in the environment names another build tree's folder: the tests of two
// builds of one source run side by side then make each corpus once.
std::string cacheDir(const std::string& name) {
  std::error_code ec;
  const char* shared = std::getenv("ORVO_TESTING_CACHE_DIR");
  std::string dir =
      std::string(shared != nullptr && *shared != '\0' ? shared : ORVO_TESTING_CACHE_DIR) + "/" +
      name + "-s" + testSeed();
  std::filesystem::create_directories(dir, ec);
  if (ec || access(dir.c_str(), W_OK) != 0) return makePrivateTempDir(name);
  return dir;
}

// The scripts that turn the seed into keys: a change to them makes new data.
std::string seedScriptsText() {
  return readFileText(sourceDir() + "/testing/pki/seed.sh") +
         readFileText(sourceDir() + "/testing/pki/seeded-key.py");
}

void mustRun(const std::string& cmd, const std::string& what) {
  int status = run(cmd);
  if (status != 0)
    throw std::runtime_error(what + " failed (exit status " + std::to_string(status) + "): " + cmd);
}

// Fills DIR with the fixture script CMD unless the script has made it
// whole already: the scripts write DIR/done last, under their lock, so a
// folder holding it is read as it is, without starting a script that would
// only take the lock, see the mark and leave.
void makeFixture(const std::string& dir, const std::string& cmd, const std::string& what) {
  if (access((dir + "/done").c_str(), F_OK) != 0) mustRun(cmd, what);
}

}  // namespace

std::string sourceDir() { return ORVO_SOURCE_DIR; }

namespace {

// Prints the seed after a failed test, so that the run can be replayed.
class SeedPrinter : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Failed())
      std::printf("The generated test data came from ORVO_TEST_SEED=%s (set it to replay).\n",
                  testSeed().c_str());
  }
};

}  // namespace

const std::string& testSeed() {
  static const std::string seed = [] {
    const char* set = std::getenv("ORVO_TEST_SEED");
    std::string s = set != nullptr && *set != '\0' ? set : utcDay();
    for (char c : s)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        throw std::runtime_error("ORVO_TEST_SEED may hold letters, digits, '-' and '_' only");
    // The fixture scripts and every program the test runs take the same
    // seed, even when the day changes during the run.
    ::setenv("ORVO_TEST_SEED", s.c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeedPrinter);
    return s;
  }();
  return seed;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string fakeP11Path() { return ORVO_FAKEP11_PATH; }

std::string makePrivateTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/orvo-" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  std::string dir(buf.data());
  if (chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("chmod " + dir + ": " + std::strerror(errno));
  TempDirs& t = tempDirs();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.owner == 0) {
    t.owner = getpid();
    std::atexit(removeTempDirs);
  }
  t.dirs.push_back(dir);
  return dir;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string python() {
  const char* p = std::getenv("ORVO_PYTHON");
  return shellQuote((p != nullptr && *p != '\0') ? p : "/usr/bin/python3");
}

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool waitUntilThreadSleeps(long tid, const std::atomic<bool>& done) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (!done) {
    std::ifstream in(stat);
    if (!in) return false;  // the thread has ended
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the last ')'.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
      return true;
    std::this_thread::yield();
  }
  return false;
}

namespace {

bool plainChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./:,+=@%^", c) != nullptr;
}

// One word at cmd[*at]: plain characters, '...' and \c, up to a blank or
// the end. False on anything the shell would read otherwise. SAW_EQUALS,
// when given, tells whether an unquoted '=' was in it.
bool shellWord(const std::string& cmd, size_t* at, std::string* word, bool* sawEquals) {
  size_t i = *at;
  bool any = false;
  while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') {
    const char c = cmd[i];
    if (c == '\'') {
      const size_t close = cmd.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word->append(cmd, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= cmd.size() || cmd[i + 1] == '\n') return false;
      word->push_back(cmd[i + 1]);
      i += 2;
    } else if (plainChar(c)) {
      if (c == '=' && sawEquals != nullptr) *sawEquals = true;
      word->push_back(c);
      ++i;
    } else {
      return false;
    }
    any = true;
  }
  *at = i;
  return any;
}

bool shellBuiltin(const std::string& w) {
  static const char* const names[] = {
      "cd",    "exit",     "exec",     "export",   ":",     ".",       "unset", "set",
      "umask", "ulimit",   "read",     "wait",     "trap",  "eval",    "shift", "return",
      "break", "continue", "readonly", "local",    "alias", "unalias", "type",  "command",
      "hash",  "jobs",     "fg",       "bg",       "times", "getopts", "echo",  "printf",
      "test",  "[",        "true",     "false",    "kill",  "pwd",     "if",    "then",
      "else",  "elif",     "fi",       "for",      "while", "until",   "do",    "done",
      "case",  "esac",     "in",       "function", "time",  "!",       "{",     "}"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return w == n; });
}

}  // namespace

bool simpleCommand(const std::string& cmd, SimpleCommand* out) {
  SimpleCommand c;
  size_t i = 0;
  bool firstHasEquals = false;
  for (;;) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    // A redirection: [N]>FILE, [N]>>FILE, [N]<FILE, [N]>&M.
    size_t j = i;
    if (std::isdigit(static_cast<unsigned char>(cmd[j])) && j + 1 < cmd.size() &&
        (cmd[j + 1] == '>' || cmd[j + 1] == '<'))
      ++j;
    if (cmd[j] == '>' || cmd[j] == '<') {
      Redirection r;
      const bool in = cmd[j] == '<';
      r.fd = j > i ? cmd[i] - '0' : (in ? 0 : 1);
      r.kind = in ? Redirection::Read : Redirection::Write;
      ++j;
      if (!in && j < cmd.size() && cmd[j] == '>') {
        r.kind = Redirection::Append;
        ++j;
      }
      if (r.kind != Redirection::Append && j < cmd.size() && cmd[j] == '&') {
        ++j;
        if (j >= cmd.size() || !std::isdigit(static_cast<unsigned char>(cmd[j]))) return false;
        r.kind = Redirection::Duplicate;
        r.from = cmd[j] - '0';
        ++j;
        if (j < cmd.size() && cmd[j] != ' ' && cmd[j] != '\t') return false;
      } else {
        while (j < cmd.size() && (cmd[j] == ' ' || cmd[j] == '\t')) ++j;
        if (!shellWord(cmd, &j, &r.path, nullptr)) return false;
      }
      c.redirections.push_back(r);
      i = j;
      continue;
    }
    std::string word;
    bool equals = false;
    if (!shellWord(cmd, &i, &word, &equals)) return false;
    if (c.argv.empty()) firstHasEquals = equals;
    c.argv.push_back(std::move(word));
  }
  if (c.argv.empty() || firstHasEquals || shellBuiltin(c.argv[0])) return false;
  *out = std::move(c);
  return true;
}

namespace {

constexpr int kNotStarted = -2;

// Starts a simple command itself; its wait status, -1 when it ran but
// could not be waited for, or kNotStarted when it could not be started as
// asked (the caller then leaves it to the shell, which says why in its own
// words).
int spawnSimple(const SimpleCommand& c, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return kNotStarted;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  for (const Redirection& r : c.redirections) {
    switch (r.kind) {
      case Redirection::Write:
        posix_spawn_file_actions_addopen(&actions, r.fd, r.path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
      case Redirection::Append:
        posix_spawn_file_actions_addopen(&actions, r.fd, r.path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
      case Redirection::Read:
        posix_spawn_file_actions_addopen(&actions, r.fd, r.path.c_str(), O_RDONLY, 0);
        break;
      case Redirection::Duplicate: posix_spawn_file_actions_adddup2(&actions, r.from, r.fd); break;
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) ::close(pipeFds[1]);
  if (err != 0) {
    if (output != nullptr) ::close(pipeFds[0]);
    return kNotStarted;
  }
  if (output != nullptr) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
      if (n > 0)
        output->append(buf, static_cast<size_t>(n));
      else if (errno != EINTR)
        break;
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace

int run(const std::string& cmd, std::string* output) {
  std::fflush(stdout);
  std::fflush(stderr);
  int status = -1;
  if (output != nullptr) output->clear();
  SimpleCommand simple;
  const int spawned = simpleCommand(cmd, &simple) ? spawnSimple(simple, output) : kNotStarted;
  if (spawned != kNotStarted) {
    status = spawned;
  } else if (output == nullptr) {
    status = std::system(cmd.c_str());
  } else {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    status = pclose(p);
  }
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string seededKey(const std::string& dir, const std::string& name, const std::string& kind) {
  // Made once per seed in the fixture cache: written under a name of this
  // process's own (mkstemp: a process id alone repeats between the PID
  // namespaces of side-by-side card tests) and renamed into place, so
  // programs side by side never see half a key.
  std::string file = name + "-" + kind + ".key";
  for (char& c : file)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  const std::string cached = cacheDir("keys-" + contentKey(seedScriptsText())) + "/" + file;
  if (access(cached.c_str(), R_OK) != 0) {
    std::string tmp = cached + ".tmpXXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0)
      throw std::runtime_error("cannot make a file beside " + cached + ": " + std::strerror(errno));
    ::close(fd);
    try {
      mustRun("env -u LD_PRELOAD " + python() + " " +
                  shellQuote(sourceDir() + "/testing/pki/seeded-key.py") + " " +
                  shellQuote(testSeed()) + " " + shellQuote(name) + " " + shellQuote(kind) + " " +
                  shellQuote(tmp),
              "seeded-key.py");
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    if (std::rename(tmp.c_str(), cached.c_str()) != 0)
      throw std::runtime_error("cannot rename " + tmp + ": " + std::strerror(errno));
  }
  const std::string path = dir + "/" + name + ".key";
  std::error_code ec;
  std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot copy " + cached + " to " + path + ": " + ec.message());
  return path;
}

EVP_PKEY* seededPrivateKey(const std::string& name, const std::string& kind) {
  static const std::string dir = makePrivateTempDir("seeded-keys");
  const std::string path = seededKey(dir, name, kind);
  FILE* in = std::fopen(path.c_str(), "r");
  EVP_PKEY* key = in != nullptr ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  if (in != nullptr) std::fclose(in);
  if (key == nullptr) throw std::runtime_error("cannot read the key " + path);
  return key;
}

std::string seededBytes(const std::string& name, size_t count) {
  std::string label = "orvo-test-bytes";
  label += '\0';
  label += testSeed();
  label += '\0';
  label += name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
  // The first 16 bytes of the digest are the key, the counter starts at zero.
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(count, '\0');
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, digest, iv) != 1)
    throw std::runtime_error("seededBytes: no AES-128-CTR");
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < count;) {
    const int n = static_cast<int>(std::min<size_t>(count - done, 1 << 20));
    if (EVP_EncryptUpdate(ctx.get(), p + done, &len, p + done, n) != 1 || len != n)
      throw std::runtime_error("seededBytes: AES-128-CTR failed");
    done += static_cast<size_t>(n);
  }
  return out;
}

const Pki& testPki() {
  static const Pki pki = [] {
    const std::string script = sourceDir() + "/testing/pki/make-pki.sh";
    Pki p;
    // One PKI per script version, UTC day and seed, so that "valid from
    // yesterday" holds whenever the tests run.
    p.dir =
        cacheDir("pki-" + contentKey(readFileText(script) + seedScriptsText()) + "-" + utcDay());
    makeFixture(p.dir, shellQuote(script) + " " + shellQuote(p.dir), "make-pki.sh");
    return p;
  }();
  return pki;
}

namespace {

// A corpus made by a script of testing/pki into a folder of the build tree
// kept per script version.
Pki scriptCorpus(const std::string& scriptName, const std::string& prefix) {
  const std::string script = sourceDir() + "/testing/pki/" + scriptName;
  Pki p;
  p.dir = cacheDir(prefix + contentKey(readFileText(script) + seedScriptsText()));
  makeFixture(p.dir, shellQuote(script) + " " + shellQuote(p.dir), scriptName);
  return p;
}

}  // namespace

const Pki& testCertCorpus() {
  static const Pki corpus = scriptCorpus("make-cert-corpus.sh", "certs-");
  return corpus;
}

const Pki& testCrlCorpus() {
  static const Pki corpus = scriptCorpus("make-crl-corpus.sh", "crls-");
  return corpus;
}

const Pki& testPathPki() {
  static const Pki pki = [] {
    const std::string script = sourceDir() + "/testing/pki/make-path-pki.sh";
    Pki p;
    p.dir =
        cacheDir("path-" + contentKey(readFileText(script) + seedScriptsText()) + "-" + utcDay());
    // The keys outlive the day's certificates.
    makeFixture(p.dir,
                "PATH_PKI_KEYS=" + shellQuote(cacheDir("path-keys")) + " " + shellQuote(script) +
                    " " + shellQuote(p.dir),
                "make-path-pki.sh");
    return p;
  }();
  return pki;
}

const Pki& testOcspCorpus() {
  static const Pki corpus = [] {
    const std::string script = sourceDir() + "/testing/pki/make-ocsp-corpus.sh";
    const Pki& crls = testCrlCorpus();
    const Pki& pki = testPki();
    Pki p;
    p.dir = cacheDir("ocsp-" + contentKey(readFileText(script) + "\n" + crls.dir + "\n" + pki.dir));
    makeFixture(p.dir,
                shellQuote(script) + " " + shellQuote(crls.dir) + " " + shellQuote(pki.dir) + " " +
                    shellQuote(p.dir),
                "make-ocsp-corpus.sh");
    return p;
  }();
  return corpus;
}

const Pki& testTimeStampCorpus() {
  static const Pki corpus = [] {
    const std::string script = sourceDir() + "/testing/verify/make-ts-corpus.sh";
    const Pki& pki = testPki();
    Pki p;
    p.dir = cacheDir("ts-" + contentKey(readFileText(script) +
                                        readFileText(sourceDir() + "/testing/cms/der.py") + "\n" +
                                        pki.dir));
    makeFixture(p.dir, shellQuote(script) + " " + shellQuote(pki.dir) + " " + shellQuote(p.dir),
                "make-ts-corpus.sh");
    return p;
  }();
  return corpus;
}

const Pki& testXadesCorpus() {
  static const Pki corpus = [] {
    const std::string dir = sourceDir() + "/testing/verify/";
    const Pki& pki = testPki();
    Pki p;
    p.dir = cacheDir("xades-" + contentKey(readFileText(dir + "make-xades.sh") +
                                           readFileText(dir + "xades.py") + "\n" + pki.dir));
    makeFixture(
        p.dir,
        shellQuote(dir + "make-xades.sh") + " " + shellQuote(pki.dir) + " " + shellQuote(p.dir),
        "make-xades.sh");
    return p;
  }();
  return corpus;
}

const Pki& testCmsCorpus(const std::string& orvoCli) {
  static const Pki corpus = [&] {
    const std::string dir = sourceDir() + "/testing/";
    std::string scripts;
    for (const char* part :
         {"cms/make-corpus.sh", "cms/der.py", "cms/make-tsd.sh", "cms/tsd.py", "pki/make-pki.sh",
          "softhsm/make-token.sh", "pki/seed.sh", "pki/seeded-key.py"})
      scripts += readFileText(dir + part);
    Pki p;
    p.dir = cacheDir("cms-" + contentKey(scripts));
    makeFixture(p.dir,
                shellQuote(dir + "cms/make-corpus.sh") + " " + shellQuote(p.dir) + " " +
                    shellQuote(orvoCli),
                "make-corpus.sh");
    return p;
  }();
  return corpus;
}

std::string tsaReply(const std::string& hashHex, const std::string& extraCerts) {
  const Pki& pki = testPki();
  const std::string dir = makePrivateTempDir("tsa");
  const char* alg = hashHex.size() == 40 ? "-sha1" : hashHex.size() == 64 ? "-sha256" : "-md5";
  mustRun("cd " + shellQuote(dir) + " && openssl ts -query -digest " + shellQuote(hashHex) + " " +
              alg + " -cert -no_nonce -out q.tsq 2>/dev/null && openssl ts -reply -config " +
              shellQuote(pki.path("tsa.cnf")) + " -queryfile q.tsq" +
              (extraCerts.empty() ? "" : " -chain " + shellQuote(extraCerts)) +
              " -out r.tsr 2>/dev/null",
          "openssl ts");
  std::string reply = readFileText(dir + "/r.tsr");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return reply;
}

std::string tsaModeReply(const std::string& mode, const std::string& hashHex) {
  const Pki& pki = testPki();
  const std::string dir = makePrivateTempDir("tsa");
  mustRun("env -u LD_PRELOAD " + python() + " " +
              shellQuote(sourceDir() + "/testing/tsa/tsa_server.py") + " --pki " +
              shellQuote(pki.dir) + " --reply " + shellQuote(mode) + " --digest " +
              shellQuote(hashHex) + " --out " + shellQuote(dir + "/r.tsr"),
          "tsa_server.py --reply");
  std::string reply = readFileText(dir + "/r.tsr");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return reply;
}

std::string caListFolder(const std::vector<std::string>& certFiles) {
  const std::string dir = makePrivateTempDir("calist");
  std::string cmd = shellQuote(ORVO_MAKE_CA_LIST_PATH) + " " + shellQuote(dir + "/caCertsList");
  for (const std::string& f : certFiles) cmd += " " + shellQuote(f);
  mustRun(cmd, "make-ca-list");
  return dir;
}

std::string lookAlikeCertificate(const std::string& dir) {
  // Keys of the seed, unrelated to the test PKI's (other names).
  seededKey(dir, "fake-root", "rsa:2048");
  seededKey(dir, "la", "rsa:2048");
  const std::string cmd =
      "cd " + shellQuote(dir) + " && subj=$(openssl x509 -in " +
      shellQuote(testPki().path("root.pem")) +
      " -noout -subject -nameopt compat | sed 's/^subject=//')"
      " && openssl req -x509 -key fake-root.key -subj \"$subj\" -set_serial 76 -days 30"
      " -out fake-root.pem 2>/dev/null"
      " && openssl req -new -key la.key -subj '/CN=ROSSI MARIO' -out la.csr"
      " 2>/dev/null"
      " && openssl x509 -req -in la.csr -CA fake-root.pem -CAkey fake-root.key -set_serial 77"
      " -days 30 -out la.pem 2>/dev/null";
  return run(cmd) == 0 ? dir + "/la" : "";
}

void trustTestRoot() {
  static const std::string folder =
      caListFolder({testPki().path("root.pem"), testPki().path("inter.pem")});
  ::setenv("ORVO_VERIFY_DIR", folder.c_str(), 1);
  ::setenv("SSL_CERT_FILE", testPki().path("root.pem").c_str(), 1);
}

FixtureProcess::FixtureProcess(const std::string& script, const std::vector<std::string>& args,
                               const std::string& prefix) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const char* chosen = std::getenv("ORVO_PYTHON");
  const std::string interpreter =
      (chosen != nullptr && *chosen != '\0') ? chosen : "/usr/bin/python3";
  std::vector<std::string> argv{interpreter, script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    unsetenv("LD_PRELOAD");
    execv(interpreter.c_str(), cargs.data());
    _exit(127);
  }
  pid_ = pid;
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.rfind(prefix + "=", 0) != 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(script + " did not start: " + line);
  }
  url_ = line.substr(prefix.size() + 1);
}

FixtureProcess::~FixtureProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

TsaServer::TsaServer() {
  const Pki& pki = testPki();
  const std::string dir = makePrivateTempDir("tsa-server");
  logPath_ = dir + "/requests.log";
  process_ = std::make_unique<FixtureProcess>(
      sourceDir() + "/testing/tsa/tsa_server.py",
      std::vector<std::string>{"--pki", pki.dir, "--log", logPath_}, "TSA_URL");
  const std::string& line = process_->url();
  const std::string service = "/cdie/DtsService";
  if (line.size() < service.size())
    throw std::runtime_error("tsa_server.py gave no service address");
  base_ = line.substr(0, line.size() - service.size());
}

TsaServer::~TsaServer() = default;

std::string keychainLookup(const std::string& user) {
  std::string out;
  run("secret-tool lookup server Orvo user " + shellQuote(user) + " 2>/dev/null", &out);
  return out;
}

std::string TsaServer::url(const std::string& mode) const {
  return base_ + (mode.empty() ? "" : "/" + mode) + "/cdie/DtsService";
}

std::string TsaServer::log() const { return readFile(logPath_); }
namespace {

// The tokens of make-token.sh (made once per script version and PKI), copied
// into a private folder with its own configuration.
SoftHsm copyTokens(const std::string& tokens) {
  const Pki& pki = testPki();
  const std::string script = sourceDir() + "/testing/softhsm/make-token.sh";
  std::string templ = cacheDir("softhsm-" + contentKey(readFileText(script) + "\n" + pki.dir));
  makeFixture(templ, shellQuote(script) + " " + shellQuote(templ) + " " + shellQuote(pki.dir),
              "make-token.sh");
  SoftHsm h;
  h.dir = makePrivateTempDir("softhsm");
  h.module = "/usr/lib/softhsm/libsofthsm2.so";
  h.conf = h.dir + "/softhsm2.conf";
  h.userPin = "12345678";
  h.soPin = "87654321";
  mustRun("cp -a " + shellQuote(templ + "/" + tokens) + " " + shellQuote(h.dir + "/tokens"),
          "copying the SoftHSM2 tokens");
  {
    std::ofstream conf(h.conf, std::ios::trunc);
    conf << "directories.tokendir = " << h.dir << "/tokens\n"
         << "objectstore.backend = file\n"
         << "log.level = ERROR\n"
         << "slots.removable = false\n";
    if (!conf.flush()) throw std::runtime_error("cannot write " + h.conf);
  }
  if (setenv("SOFTHSM2_CONF", h.conf.c_str(), 1) != 0)
    throw std::runtime_error("setenv SOFTHSM2_CONF failed");
  return h;
}

}  // namespace

const SoftHsm& testSoftHsm() {
  static const SoftHsm hsm = copyTokens("tokens");
  return hsm;
}

const SoftHsm& testSoftHsmDs0() {
  static const SoftHsm hsm = copyTokens("tokens-ds0");
  return hsm;
}

}  // namespace orvo::testing

namespace orvo::testing {

int loopbackListener(uint16_t* port, int backlog) {
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace orvo::testing

namespace orvo::testing {

bool childEnded(int child, int* status) {
  for (int i = 0; i < 6000; ++i) {
    if (::waitpid(child, status, WNOHANG) == child) return true;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, status, 0);
  return false;
}

}  // namespace orvo::testing
