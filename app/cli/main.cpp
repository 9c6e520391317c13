// orvo-cli: command-line driver over the signing layer. `verify` runs here,
// over the verifier alone: this program links neither Qt nor the PDF layer,
// so a verification starts without loading Qt, its network and D-Bus
// modules, the keychain, ICU through Qt or Kerberos. The other commands run
// in orvo-cli-tools, which this program becomes (exec, same arguments).
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CliCommon.h"
#include "NetInterrupt.h"
#include "VerifyFolder.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtCrypto.h"
#include "vtVerify.h"

#ifndef ORVO_CLI_TOOLS_RELATIVE
#define ORVO_CLI_TOOLS_RELATIVE "orvo-cli-tools"
#endif

namespace {

using cli::badArguments;
using cli::Options;
using cli::printable;

// While it lives, what the calling thread's work waits for on the network
// is said on standard error, a line each time it changes ("in attesa: CRL
// http://...", "in attesa:" when nothing), looked at every tenth of a
// second.
class ProgressLines {
 public:
  ProgressLines() : scope_(&interrupt_), watch_([this] { run(); }) {}
  ~ProgressLines() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

 private:
  void run() {
    std::string said;
    std::unique_lock<std::mutex> l(m_);
    while (!cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return done_; })) {
      const std::string now = interrupt_.activity();
      if (now == said) continue;
      said = now;
      std::fprintf(stderr, "in attesa:%s%s\n", now.empty() ? "" : " ", printable(now).c_str());
      std::fflush(stderr);
    }
  }

  net::Interrupt interrupt_;
  net::Interrupt::Scope scope_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// Verifies o.file with the verifier's folder; the lines and the verdict are
// the verifier's own. Exit status 0 valid; 1 read and judged not valid;
// 2 could not be judged: a file missing, a folder or unreadable, a bad
// command line, the verifier not set up, the result document not written
// (each told with its reason on standard error or in the lines).
int verifyFile(const Options& o) {
  if (o.loadCa.empty() && o.file.empty()) return badArguments("verify: no file given");
  if (!o.loadCa.empty() && (!o.file.empty() || o.haveXml || !o.content.empty() || o.noCrl))
    return badArguments("verify --load-ca: takes no other argument");
  if (o.haveXml && o.xml.empty()) return badArguments("--xml: needs a file name, or - for standard output");
  std::string folder, error;
  if (!verify::ensureVerifyFolder(&folder, &error)) {
    std::fprintf(stderr, "orvo-cli: the verifier's folder: %s\n", printable(error).c_str());
    return 2;
  }
  if (vtInitVerifier(folder.c_str(), nullptr, nullptr, 2) <= 0) {
    std::fputs("orvo-cli: the verifier could not be set up\n", stderr);
    return 2;
  }
  if (!o.loadCa.empty()) {
    // Each certificate left out is named with why; a list refused says why.
    std::vector<std::string> notes;
    const int loaded = vtLoadCaList(o.loadCa.c_str(), &notes);
    const int writeError = errno;
    for (const std::string& n : notes)
      std::fprintf(stderr, "orvo-cli: %s: %s\n", printable(o.loadCa).c_str(), printable(n).c_str());
    if (loaded < 0) {
      // Taken, but the folder's file could not be written: the disk's cause.
      std::fprintf(stderr, "orvo-cli: %s/caCertsList: the CA list could not be written: %s\n",
                   printable(folder).c_str(), vt::systemErrorText(writeError).c_str());
      return 2;
    }
    if (loaded != 1) {
      std::fprintf(stderr, "orvo-cli: %s: not taken as the CA list (concatenated DER certificates)\n",
                   printable(o.loadCa).c_str());
      return 2;
    }
    std::printf("CA list: %s/caCertsList\n", printable(folder).c_str());
    return 0;
  }
  vtSetCrlCheckPkcs7(!o.noCrl);
  vtSetCrlCheckTimeStamp(!o.noCrl);
  vtSetCrlCheckCa(!o.noCrl);
  const bool xmlToStdout = o.haveXml && o.xml == "-";
  if (!o.haveXml)
    vtSetVerifyOutputNone();
  else
    vtSetVerifyOutputFile(xmlToStdout ? "" : o.xml.c_str());
  {
    std::unique_ptr<ProgressLines> progress;
    if (o.progress) progress = std::make_unique<ProgressLines>();
    vtVerifyFile(o.file.c_str(), o.content.c_str(), 1);
  }
  std::vector<std::string> lines;
  const int verdict = vtVerifyVerdict(&lines);
  if (verdict != 0 && verdict != 1 && verdict != 3) {
    // The system's cause in the layer's words when there is one.
    const int cause = vtVerifyOutputError();
    const std::string why = cause ? vt::systemErrorText(cause) : vtVerifyWriteError();
    std::fprintf(stderr, "orvo-cli: %s: the result document could not be written%s%s%s%s\n",
                 printable(o.file).c_str(), o.haveXml && !xmlToStdout ? " to " : "",
                 o.haveXml && !xmlToStdout ? printable(o.xml).c_str() : "", why.empty() ? "" : ": ",
                 printable(why).c_str());
    return 2;
  }
  FILE* out = xmlToStdout ? stderr : stdout;
  // The verifier's lines come with every outside text in them escaped.
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
  // 0 valid, 1 read and judged not valid, 2 could not be judged.
  return verdict == 3 ? 2 : verdict;
}

// The folder of this program's file, with its "/", or empty when it cannot
// be told.
std::string ownFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Becomes orvo-cli-tools with the same arguments: beside this program (the
// build tree), else where it is installed relative to it. Returns only when
// it could not be started (exit status 2).
int runTools(char** argv) {
  const std::string folder = ownFolder();
  const std::string candidates[] = {folder + "orvo-cli-tools", folder + ORVO_CLI_TOOLS_RELATIVE};
  int e = ENOENT;
  for (const std::string& path : candidates) {
    if (folder.empty()) break;
    ::execv(path.c_str(), argv);
    if (errno != ENOENT) e = errno;
  }
  std::fprintf(stderr, "orvo-cli: cannot start orvo-cli-tools beside %s: %s\n",
               printable(folder.empty() ? "orvo-cli" : folder).c_str(), std::strerror(e));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit makes a write fail with its reason instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP stop the work: the work folders are removed
  // on the way out. Folders left by a run killed outright go now, but for
  // `verify`, which makes none (a work folder sweeps them as it is made).
  vt::io::catchInterruptions();
  if (argc < 2 || std::strcmp(argv[1], "verify") != 0) {
    const std::string parent = vt::io::workFolderParent();
    if (!parent.empty()) vt::io::removeStaleWorkFolders(parent);
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    cli::usage(stdout);
    return 0;
  }
  Options o;
  if (const int status = cli::readCommandLine(argc, argv, o)) return status;
  static const char* const kToolCommands[] = {"sign",    "timestamp", "certs",
                                              "encrypt", "decrypt",   "countersign"};
  if (o.command != "verify") {
    for (const char* command : kToolCommands)
      if (o.command == command) return runTools(argv);
    return badArguments(o.command + ": unknown command");
  }
  return cli::runCommand(o, verifyFile, 2);
}
