// httpFetch beside curl on the same URLs of a local httpfix server: the
// test PKI's 700 KB CRL as DER and as Base64, and a 30 MB DER object, each
// fetched N times by us and by one curl process (N URLs, "Connection:
// close"). Prints the time ratio (ours / curl) and the peak RSS of both
// (ours is the process's peak so far, so it only grows down the table).
//
//   bench_http_fetch [N]    (default 20; a Release build gives real numbers)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BestOf.h"
#include "Buffer.h"
#include "HttpClient.h"
#include "testsupport.h"

using namespace orvo::testing;

namespace {

long peakKb(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string dir = makePrivateTempDir("bench-http");
  const std::string d = shellQuote(dir);
  if (run("cp " + shellQuote(testPki().path("big-crl.der")) + " " + d +
          "/crl.der && openssl base64 -in " + d + "/crl.der -out " + d + "/crl.b64") != 0)
    return 1;
  {
    // Written in blocks, so that our peak RSS is the transfers' own.
    const uint32_t content = 30u * 1000 * 1000;
    std::string head = "\x30\x84";
    for (uint32_t v : {content + 6, content}) {
      if (head.size() > 2) head += "\x04\x84";
      for (int i = 3; i >= 0; --i) head += static_cast<char>(v >> (8 * i));
    }
    std::ofstream out(dir + "/big.der", std::ios::binary);
    out << head;
    const std::string block(1000 * 1000, 'x');
    for (int i = 0; i < 30; ++i) out << block;
  }
  FixtureProcess server(sourceDir() + "/testing/netfix/httpfix.py",
                        {"--root", dir, "--lifetime", "3600"}, "HTTP_URL");
  httpSetTimeout(60);
  std::printf("%-10s %10s %10s %7s %12s %12s\n", "object", "ours ms", "curl ms", "ratio",
              "our peak KB", "curl peak KB");
  for (const char* name : {"crl.der", "crl.b64", "big.der"}) {
    const std::string url = server.url() + "/files/" + name;
    bool ok = true;
    const double ours = bestOf(3, [&] {
      for (int i = 0; i < n; ++i) {
        Buffer b(4096);
        ok = ok && httpFetch(url.c_str(), &b) == 255;
      }
    });
    const long ourPeak = peakKb(RUSAGE_SELF);
    std::string cmd = "curl -s -H 'Connection: close'";
    for (int i = 0; i < n; ++i) cmd += " -o /dev/null " + shellQuote(url);
    const double theirs = bestOf(3, [&] { ok = ok && run(cmd) == 0; });
    // curl's own peak (a forked shell would count our pages too).
    std::string peak;
    ok = ok && run("/usr/bin/time -f %M " + cmd + " 2>&1 >/dev/null", &peak) == 0;
    if (!ok) {
      std::fprintf(stderr, "%s: a transfer failed\n", name);
      return 1;
    }
    std::printf("%-10s %10.1f %10.1f %7.2f %12ld %12ld\n", name, ours * 1000 / n, theirs * 1000 / n,
                ours / theirs, ourPeak, std::atol(peak.c_str()));
  }
  return 0;
}
