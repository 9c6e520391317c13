// The command line of orvo-cli and the frame of its commands, shared by the
// program and by orvo-cli-tools, which runs the commands that need a token,
// the time-stamp service or the PDF layer.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

void usage(FILE* to);

// An outside text (a file name, a URL, a reason) for a line of text, as
// text::shownText writes it: quotes, controls, line and paragraph
// separators, bidi and zero-width characters escaped, never cut.
std::string printable(const std::string& in);

struct Options {
  std::string command, module, keyId, out, file, url;
  std::string reason, location, image, signer;
  std::string content, xml, loadCa;
  bool haveXml = false;
  bool noCrl = false;
  bool progress = false;
  bool haveKeyId = false;
  bool detached = false;
  bool m7m = false;
  bool pdf = false;
  long page = 1;
  double x = -1, y = -1;
  bool verbose = false;
  int pinFd = -1;
};

// A short hint after a bad command line.
void usageHint();

// One line naming what was wrong, then the hint: exit status 2.
int badArguments(const std::string& why);

// Reads the command line; false with `why` naming the argument at fault.
bool parse(int argc, char** argv, Options& o, std::string& why);

// The command line read into `o`: 0, or the exit status after the usage
// (no command) or the argument at fault was told.
int readCommandLine(int argc, char** argv, Options& o);

// Runs the command with the layer's diagnostic lines on standard error only
// with --verbose. An exception is told (exit status `failed`); an
// interruption is told and ends the process as the signal would have.
// `release` (when given) lets go of the token first in both cases.
int runCommand(const Options& o, int (*command)(const Options&), int failed,
               int (*release)() = nullptr);

}  // namespace cli
