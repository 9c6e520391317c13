// Support for the tests: source folder, private temp folders, running
// programs, the test PKI, SoftHSM2 test tokens and the fakep11 module.
// Link target: orvo_testing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace orvo::testing {

// Root of the source tree.
std::string sourceDir();

// The seed of the generated test data (keys of the test PKI and corpora):
// ORVO_TEST_SEED when set (letters, digits, '-' and '_'), else the UTC day
// as YYYYMMDD, so that each day meets new data and any day's data can be
// made again. The first call sets ORVO_TEST_SEED for the fixture scripts
// and the programs the test runs, and has a failed test print the seed.
const std::string& testSeed();

// Makes a new folder (mode 0700) under $TMPDIR (or /tmp) whose name starts
// with "orvo-<prefix>-"; it is removed with its content when the process that
// made it exits normally.
std::string makePrivateTempDir(const std::string& prefix);

// Runs CMD as /bin/sh would. Returns the exit status (128 + signal number
// when killed by a signal, -1 when it could not be started). When OUTPUT is
// given it receives the standard output; standard error goes to the test's
// own. A command of one program (see simpleCommand) is started directly,
// without a shell in between; any other goes through /bin/sh.
int run(const std::string& cmd, std::string* output = nullptr);

// A command line of one external program: its words and, in their order,
// the redirections "N>FILE", "N>>FILE", "N<FILE" and "N>&M" (N optional).
struct Redirection {
  enum Kind { Write, Append, Read, Duplicate } kind = Write;
  int fd = 1;
  std::string path;  // Write, Append, Read
  int from = -1;     // Duplicate: fd becomes a copy of from
};
struct SimpleCommand {
  std::vector<std::string> argv;
  std::vector<Redirection> redirections;
};
// CMD read as /bin/sh reads it, when it is no more than plain and
// single-quoted words (backslash escapes too) and those redirections, and
// its first word names no shell builtin or keyword; false otherwise (a
// pipe, a list, an expansion, a glob, an assignment...), and the caller
// leaves it to the shell.
bool simpleCommand(const std::string& cmd, SimpleCommand* out);

// Whole content of a file ("" when it cannot be read), and a file written
// with DATA (plain write, for test inputs).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Whether PATH names an existing file or folder.
bool pathExists(const std::string& path);

// Quotes S as one /bin/sh word.
std::string shellQuote(const std::string& s);

// The python3 the tests run, quoted for a shell command: ORVO_PYTHON when set,
// else Debian's /usr/bin/python3, which starts many times faster than a shim
// found first on PATH.
std::string python();

// The calling thread's id as the kernel knows it (/proc/self/task/ID).
long threadId();
// Waits, by looking at its state, until thread TID of this process sleeps
// in the kernel (a blocking call, a lock), or until DONE is set or the
// thread has ended: true when it was seen asleep. No time is involved, so
// a test can act "while the call waits" on a loaded machine.
bool waitUntilThreadSleeps(long tid, const std::atomic<bool>& done);

// A TCP socket listening on 127.0.0.1 at a free port (*port); -1 (and
// *port 0) when none can be made.
int loopbackListener(uint16_t* port, int backlog = 64);

// A key for NAME under testSeed() (testing/pki/seeded-key.py; KIND
// "rsa:BITS", "rsa-pss:BITS", "ec:P-256", "ed25519" or "ed448") written to
// DIR/NAME.key as PKCS#8 PEM: its path. Throws when it cannot be made.
std::string seededKey(const std::string& dir, const std::string& name, const std::string& kind);

// The key of seededKey() for NAME and KIND read into OpenSSL; the caller
// frees it. Throws when it cannot be made or read.
EVP_PKEY* seededPrivateKey(const std::string& name, const std::string& kind);

// COUNT bytes for NAME under testSeed(), for test contents: AES-128-CTR over
// zeros keyed by SHA-256 of the seed and the name, the bytes `seeded_bytes`
// of testing/pki/seed.sh gives. Different names give unrelated bytes.
std::string seededBytes(const std::string& name, size_t count);

// The test PKI of testing/pki/make-pki.sh (files listed there). Made once and
// kept in the build tree, shared by all test programs: treat it as read-only.
struct Pki {
  std::string dir;
  std::string path(const std::string& name) const { return dir + "/" + name; }
};
const Pki& testPki();

// The certificate corpus of testing/pki/make-cert-corpus.sh (files listed
// there), made once per script version and kept like testPki().
const Pki& testCertCorpus();

// The CRLs and policy certificates of testing/pki/make-crl-corpus.sh (files
// listed there), made once per script version and kept like testPki().
const Pki& testCrlCorpus();

// The CAs and leaves of the certificate store and path tests, of
// testing/pki/make-path-pki.sh (files listed there), made once per script
// version and UTC day (keys kept across days), kept like testPki().
const Pki& testPathPki();

// OCSP requests and responses over the CRL corpus's CA and time-stamp
// records of testPki()'s TSA, of testing/pki/make-ocsp-corpus.sh (files
// listed there), made once per script version and PKI, kept like testPki().
const Pki& testOcspCorpus();
// Time-stamp tokens and replies of testing/verify/make-ts-corpus.sh (files
// listed there) over testPki(), made once per script version and PKI, kept
// like testPki().
const Pki& testTimeStampCorpus();
// The XAdES fixtures of testing/verify/make-xades.sh (files listed there)
// over testPki(), made once per script version and PKI, kept like
// testPki().
const Pki& testXadesCorpus();
// The CMS corpus of testing/cms/make-corpus.sh (files listed there; its
// test PKI in dir + "/pki"), made once per version of the scripts it runs
// and kept like testPki(). ORVO_CLI is the orvo-cli that counter-signs.
const Pki& testCmsCorpus(const std::string& orvoCli);

// DER time-stamp reply of the test TSA (testPki()'s tsa.cnf, `openssl ts
// -reply`) to a request without nonce over HASHHEX: 40 hex digits are a
// SHA-1, 64 a SHA-256, 32 an MD5 (which the TSA refuses: a rejection reply).
// EXTRACERTS, when given, is a PEM file whose certificates the token carries
// beside the TSA's. Throws when openssl fails.
std::string tsaReply(const std::string& hashHex, const std::string& extraCerts = "");
// The reply of one of testing/tsa/tsa_server.py's modes ("ownkey",
// "selfsigned", "essother", ...) over HASHHEX, as DER. Throws when it fails.
std::string tsaModeReply(const std::string& mode, const std::string& hashHex);
// Makes testPki()'s root the trusted CA of this process, as a time-stamp
// client needs to accept the test TSA: the verifier's CA list holds root and
// inter (caListFolder, named in ORVO_VERIFY_DIR), and root is the one CA of
// OpenSSL's default trust store (SSL_CERT_FILE).
void trustTestRoot();
// A new private folder whose "caCertsList" holds the certificate files
// (make-ca-list; none: an empty list). Throws when it fails.
std::string caListFolder(const std::vector<std::string>& certFiles);
// A look-alike of testPki()'s root in DIR: a CA of its own key whose subject
// copies the root's (fake-root.pem/.key), and a certificate it issued
// ("/CN=ROSSI MARIO"): the path of la.pem and la.key without the extension,
// "" when openssl fails.
std::string lookAlikeCertificate(const std::string& dir);

// A local test server (a Python script of testing/) run as a child: its
// first output line must be PREFIX=URL. Stopped (SIGTERM) when the object
// goes. Throws when it does not start.
class FixtureProcess {
 public:
  FixtureProcess(const std::string& script, const std::vector<std::string>& args,
                 const std::string& prefix);
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  const std::string& url() const { return url_; }

 private:
  int pid_ = -1;
  std::string url_;
};

// The local web time-stamp service of testing/tsa/tsa_server.py over
// testPki(), on 127.0.0.1; stopped when the object goes (and by itself when
// the process is gone). Throws when it does not start.
class TsaServer {
 public:
  TsaServer();
  ~TsaServer();
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;
  // The service address; MODE is one of the fixture's path prefixes
  // ("errno", "http500", "silent", ...), "" for the normal service.
  std::string url(const std::string& mode = "") const;
  // The request log: one JSON line per request.
  std::string log() const;
  // Its file, for a test that must not read the requests (they hold the
  // account's password) into its own memory.
  const std::string& logPath() const { return logPath_; }
  // The account the service accepts.
  static std::string user() { return "mario"; }
  static std::string password() { return "p&+%=\xC3\xA8 ok"; }

 private:
  std::string logPath_;
  std::unique_ptr<FixtureProcess> process_;
  std::string base_;
};

// The keychain item of the web time-stamp account as secret-tool sees it
// (service "Orvo", key USER): its data, "" when there is none. Needs the
// session of testing/keyring-session.sh.
std::string keychainLookup(const std::string& user);

// SoftHSM2 tokens of testing/softhsm/make-token.sh over testPki(): "Orvo Test"
// (DS0, CNS0, ENC, EXP, FAR, S16, NKU, R1024, R3072) and "Orvo Second" (DS1).
// Every process gets its own copy (so PIN changes or new objects stay in it);
// the first call sets SOFTHSM2_CONF to it.
struct SoftHsm {
  std::string dir;      // private folder holding the tokens and the conf
  std::string module;   // /usr/lib/softhsm/libsofthsm2.so
  std::string conf;     // dir + "/softhsm2.conf"
  std::string userPin;  // 12345678
  std::string soPin;    // 87654321
};
const SoftHsm& testSoftHsm();

// The SoftHSM2 token "Orvo Firma" of make-token.sh, holding DS0 alone, in a
// configuration of its own (a private copy per process). The first call sets
// SOFTHSM2_CONF to it: use it instead of testSoftHsm() in a test program.
const SoftHsm& testSoftHsmDs0();

// Waits for the child process `child` to end (a bound of a minute only as a
// failure guard): true with its status in *status; false when it was still
// running, then killed and reaped.
bool childEnded(int child, int* status);

// Path of libfakep11.so (testing/fakep11/fakep11.h).
std::string fakeP11Path();

}  // namespace orvo::testing
