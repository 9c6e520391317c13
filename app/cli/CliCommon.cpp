/*
 * Reads the command line into an Options record and runs a command with the signing layer's output
 * set up around it. readCommandLine comes first; the record is complete only when it returns 0,
 * since parse fills it as it goes. runCommand then steers the diagnostic lines, turns standard
 * exceptions into the caller's failure status and handles a signal that came in meanwhile.
 * Argument and exception texts pass through printable before they are shown.
 */
#include "CliCommon.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "ShownText.h"
#include "vtCrypto.h"
#include "vtFileIO.h"

namespace cli {

// `to` is stderr when no command was given, as standard output is kept for results.
void usage(FILE* to) {
  std::fputs(
      "usage:\n"
      "  orvo-cli sign [--module PATH] [--key-id ID] [--detached] [--out FILE] [--pin-fd N]\n"
      "                [--verbose] FILE\n"
      "  orvo-cli sign --timestamp URL [--m7m] [sign options] FILE\n"
      "  orvo-cli timestamp URL [--m7m] [--out FILE] FILE.p7m\n"
      "  orvo-cli sign --pdf [--page N] [--x X --y Y] [--reason TEXT] [--location TEXT]\n"
      "                [--image JPEG] [--timestamp URL] [--out FILE] [--module PATH]\n"
      "                [--pin-fd N] FILE.pdf\n"
      "  orvo-cli certs [--module PATH] [--verbose]\n"
      "  orvo-cli encrypt [--module PATH] [--pin-fd N] [--out FILE] FILE\n"
      "  orvo-cli decrypt [--module PATH] [--pin-fd N] [--out FILE] FILE.p7e\n"
      "  orvo-cli countersign [--module PATH] [--key-id ID] [--pin-fd N] --signer CERT\n"
      "                [--out FILE] FILE.p7m\n"
      "  orvo-cli verify [--content DOC] [--xml OUT] [--no-crl] [--progress] FILE\n"
      "  orvo-cli verify --load-ca FILE\n"
      "The module defaults to $ORVO_PKCS11_MODULE. The PIN is read from descriptor N,\n"
      "or asked for without echo. ID is a CKA_ID as `certs` prints it: its text, or\n"
      "hex: and its bytes in hexadecimal. Without --key-id the non-repudiation\n"
      "certificate valid now (the one valid longest) signs. --verbose shows the\n"
      "signing layer's diagnostic lines on standard error.\n"
      "--timestamp adds a time-stamp of the web time-stamp service at URL to the\n"
      "signature (CAdES-T); with --m7m the signed file and a time-stamp of it\n"
      "go into an m7m file instead. `timestamp` does the same for a file\n"
      "already signed, without a card: in place unless --out is given, or into\n"
      "FILE.m7m with --m7m. The service account comes from $ORVO_TSA_USER and\n"
      "$ORVO_TSA_PASSWORD, or else from the one stored by the application.\n"
      "With --pdf the PDF gets a visible signature (default FILE-firmato.pdf) on page\n"
      "N (1 = the first, the default), centred on (X, Y) in page units or, without\n"
      "them, below the top margin; with --timestamp URL its signature is time-stamped.\n"
      "`encrypt` writes FILE.p7e for the token's key-encipherment certificate;\n"
      "`decrypt` opens it with the token's key that it names (default output: FILE without\n"
      ".p7e).\n"
      "`countersign` adds a counter-signature by the token's signing key to the\n"
      "signer of FILE.p7m whose certificate is CERT (PEM or DER), in place unless\n"
      "--out is given.\n"
      "`verify` tells whether the signed FILE is valid: one line per file, signer,\n"
      "countersigner and time-stamp, then \"valid\", \"not valid\" or \"could not\n"
      "verify\". Exit status, for every kind of file: 0 valid; 1 read and judged not\n"
      "valid; 2 could not be judged (FILE or DOC missing, a folder or unreadable, a bad\n"
      "command line, the verifier not set up, the result document not written). Names\n"
      "and file names are shown in double quotes, with \\ as \\\\ and quotes, controls,\n"
      "line separators, bidi and zero-width characters as \\uXXXX.\n"
      "DOC is the document of a detached signature;\n"
      "--xml writes the result document to OUT (- for standard output, the lines\n"
      "then go to standard error); --no-crl skips the CRL checks. The CA list and\n"
      "the CRL cache are in $ORVO_VERIFY_DIR (default ~/.local/share/orvo/verify);\n"
      "--load-ca makes the CA list from FILE, concatenated DER certificates.\n"
      "--progress says on standard error what the verification waits for on the\n"
      "network, a line \"in attesa: WHAT\" each time it changes (\"in attesa:\" alone\n"
      "when it waits for nothing).\n",
      to);
}

std::string printable(const std::string& in) { return text::shownText(in, 0); }

void usageHint() { std::fputs("Run orvo-cli --help for the usage.\n", stderr); }

int badArguments(const std::string& why) {
  std::fprintf(stderr, "orvo-cli: %s\n", printable(why).c_str());
  usageHint();
  return 2;
}

// Stops at the first bad argument, a bad place on the page excepted, and leaves the reason in
// `why`. Options are not matched against the command, so `certs --pdf` passes here.
bool parse(int argc, char** argv, Options& o, std::string& why) {
  if (argc < 2) {
    why = "no command given";
    return false;
  }
  o.command = argv[1];
  // Read before the options, so that --module overrides it.
  if (const char* env = std::getenv("ORVO_PKCS11_MODULE")) o.module = env;
  std::string placeWhy;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like and steps `i` past it. This is how `--xml -`
    // and `--x -5` reach their own handling instead of being refused as unknown options. When
    // nothing follows, `v` is left as it was.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        why = a + ": needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    if (a == "--module") {
      if (!value(o.module)) return false;
    } else if (a == "--key-id") {
      if (!value(o.keyId)) return false;
      o.haveKeyId = true;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
    } else if (a == "--detached") {
      o.detached = true;
    } else if (a == "--timestamp") {
      if (!value(o.url)) return false;
    } else if (a == "--m7m") {
      o.m7m = true;
    } else if (a == "--pdf") {
      o.pdf = true;
    } else if (a == "--reason") {
      if (!value(o.reason)) return false;
    } else if (a == "--location") {
      if (!value(o.location)) return false;
    } else if (a == "--signer") {
      if (!value(o.signer)) return false;
    } else if (a == "--image") {
      if (!value(o.image)) return false;
    } else if (a == "--page" || a == "--x" || a == "--y") {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      // strtol and strtod set errno on overflow but do not clear it, so an older value would spoil
      // the tests below.
      errno = 0;
      // A place on the page is told with the file it is for, named anywhere
      // on the line: the first bad one, once the line is read.
      if (a == "--page") {
        // An empty value is not converted and leaves `end` null; the tests look at v.empty()
        // first, so they do not read through it.
        o.page = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
        // `2x` fails on the text left at `end`, `0` on the range.
        if ((v.empty() || *end || errno || o.page < 1 || o.page > INT32_MAX) && placeWhy.empty())
          placeWhy = a + " " + v + ": not a page number (1 is the first page)";
      } else {
        const double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
        // Written as !(d >= 0) so that `nan`, which strtod accepts, is refused too; `1e999` is
        // caught by errno.
        if ((v.empty() || *end || errno || !(d >= 0) || d > 1e9) && placeWhy.empty())
          placeWhy = a + " " + v + ": not a position on the page (page units, 0 or more)";
        (a == "--x" ? o.x : o.y) = d;
      }
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--content") {
      if (!value(o.content)) return false;
    } else if (a == "--xml") {
      if (!value(o.xml)) return false;
      o.haveXml = true;
    } else if (a == "--load-ca") {
      if (!value(o.loadCa)) return false;
    } else if (a == "--no-crl") {
      o.noCrl = true;
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--pin-fd") {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      long fd = v.empty() ? -1 : std::strtol(v.c_str(), &end, 10);
      // Unlike a bad place on the page, this ends the reading at once. The upper limit also
      // catches an overflow, where strtol returns LONG_MAX, and keeps the cast to int exact.
      if (v.empty() || *end || fd < 0 || fd > 65535) {
        why = a + " " + v + ": not a file descriptor number";
        return false;
      }
      o.pinFd = static_cast<int>(fd);
    } else if (!a.empty() && a[0] == '-') {
      why = a + ": unknown option";
      return false;
    } else if (o.command == "timestamp" && o.url.empty()) {
      // In `timestamp URL a.p7m` the first plain word is the address and the second the file. When
      // --timestamp has already given the address, the first plain word is the file.
      o.url = a;
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      why = a + ": one file at a time (" + o.file + " was given before)";
      return false;
    }
  }
  const std::string file = o.file.empty() ? "" : o.file + ": ";
  if (!placeWhy.empty()) {
    why = file + placeWhy;
    return false;
  }
  // -1 is taken as not given; a negative position on the line has been refused above, so the two
  // cannot be confused. `--x 5` alone compares false with true, and the message names --x.
  if ((o.x == -1) != (o.y == -1)) {
    why = file + (o.x == -1 ? "--y" : "--x") + ": --x and --y go together";
    return false;
  }
  return true;
}

int readCommandLine(int argc, char** argv, Options& o) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string why;
  return parse(argc, argv, o, why) ? 0 : badArguments(why);
}

// `failed` is the status returned when the command throws. `release` may be null, and must bear a
// second call: one after an exception, another if a signal came in as well.
int runCommand(const Options& o, int (*command)(const Options&), int failed, int (*release)()) {
  // Standard output carries the results; the layer's diagnostic lines go to
  // standard error, and only when asked for.
  FILE* quiet = o.verbose ? nullptr : std::fopen("/dev/null", "w");
  // If /dev/null cannot be opened, the lines go to standard error even without --verbose.
  vtSetDiagnosticOutput(o.verbose || !quiet ? stderr : quiet);
  int r = failed;
  try {
    r = command(o);
  } catch (const std::bad_alloc&) {
    if (release) release();
    std::fputs("orvo-cli: out of memory (Memoria esaurita); nothing was written\n", stderr);
  } catch (const std::exception& e) {
    if (release) release();
    std::fprintf(stderr, "orvo-cli: %s; nothing was written\n", printable(e.what()).c_str());
  }
  // Pointed away from `quiet` before that file is closed, or the layer would be left with a closed
  // stream.
  vtSetDiagnosticOutput(stderr);
  if (quiet) std::fclose(quiet);
  // Looked at once the command has returned and its locals are gone. A command that ended with 0
  // in spite of the signal is reported without "nothing was written".
  if (const int sig = vt::io::interruption()) {
    std::fprintf(stderr, "orvo-cli: interrupted (%s)%s\n", strsignal(sig),
                 r == 0 ? "" : "; nothing was written");
    if (release) release();
    vt::io::exitForInterruption();
  }
  return r;
}

}  // namespace cli
