// Client side of the card simulator for tests and tools: the control-socket
// client (Control) and the environment helper (Env) that runs
// `testing/card-env up` and `down`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardsim {

// One request line, one reply line over the simulator's control socket
// ("log" replies with "OK n" and n more lines). Every call opens its own
// connection. Errors (no socket, an "ERR" reply where OK is needed) throw
// std::runtime_error.
class Control {
 public:
  explicit Control(std::string socketPath);

  // Sends one line and returns the reply's first line as it came.
  std::string command(const std::string& line);
  // Like command(), but throws unless the reply starts with "OK".
  std::string expectOk(const std::string& line);

  // The APDU log: "> HEX" and "< HEX" lines, oldest first.
  std::vector<std::string> apduLog();
  // Only the command lines of the log, as upper-case hex without "> ".
  std::vector<std::string> commandsSent();
  void resetLog();
  void removeCard();
  void insertCard();
  void reload();  // back to the profile's initial file system
  std::string status();
  // "OK DF:REF:tries=L/M:verified=V:active=A ..." and
  // "OK DF:REF:KIND:tries=L/M ... se=CRT:REF,..." (see README).
  std::string pins();
  std::string keys();

  // Fault hooks (each acts once; the storm for n commands).
  void failNth(unsigned n, uint16_t sw);
  void shortAnswer(unsigned n);
  void overlongAnswer(unsigned n);
  void emptyOk();
  void storm6F00(unsigned n);
  void powerCutAfterWrite();
  void clearFaults();

  const std::string& socketPath() const { return path_; }

 private:
  std::vector<std::string> roundTrip(const std::string& line, bool multiLine);
  std::string path_;
};

// Runs `testing/card-env up PROFILE -- ARGS` on construction and
// `testing/card-env down` on destruction. Throws std::runtime_error with the
// script's output when up fails.
class Env {
 public:
  explicit Env(const std::string& profile = "default",
               const std::vector<std::string>& simulatorArgs = {});
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const std::string& controlPath() const { return control_; }
  const std::string& apduLogPath() const { return apduLog_; }
  Control control() const { return Control(control_); }

  // Waits through PC/SC until the reader shows a card (present) or none.
  bool waitCard(bool present, double timeoutSeconds = 10) const;

  static const char* readerName() { return "Virtual PCD 00 00"; }
  static std::string cardEnvScript();    // CARD_ENV or the source tree's script
  static std::string simulatorBinary();  // CARDSIM or the built program

  // Runs a program, returns its exit code and collects its standard output.
  static int run(const std::vector<std::string>& argv, std::string* out);

 private:
  std::string control_;
  std::string apduLog_;
};

}  // namespace cardsim
