// kelpie-client: a small client of kelpie's socket.
//
//   kelpie-client [-p SOCKET] list
//   kelpie-client [-p SOCKET] status READER
//   kelpie-client [-p SOCKET] transmit READER HEX...
//   kelpie-client [-p SOCKET] script FILE
//
// SOCKET defaults to $KELPIE_SOCKET, else kelpie's default path. A script
// holds one step a line: "reader NAME" (connect to it), an APDU in hex,
// "begin", "end", "reset"; blank lines and lines starting with # are
// skipped. Answers are printed in hex, one a line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KelpieClient.h"

using namespace kelpieclient;

namespace {

// Runs one command per process against the daemon's socket. main picks the socket and the command,
// and the commands work through a Session, which holds one context and at most one card handle and
// gives both back when it goes out of scope. Results go to stdout and failures to stderr; the exit
// status is 0 for success, 1 for a failed step and 2 for wrong usage.
constexpr std::uint32_t kShared = 2, kAnyProtocol = 3;

int usage() {
  std::fprintf(stderr,
               "usage: kelpie-client [-p SOCKET] list | status READER | transmit READER HEX... | "
               "script FILE\n");
  return 2;
}

// Zero is the only success code. Callers turn false into exit status 1, so the message printed
// here is what tells which call failed.
bool check(const char* what, std::uint32_t rv) {
  if (rv == 0) return true;
  std::fprintf(stderr, "kelpie-client: %s failed: 0x%08X\n", what, rv);
  return false;
}

// Keeps a reference to the client, so the Client must outlive the Session. If no context is
// obtained the constructor throws, and the destructor then does not run.
class Session {
 public:
  explicit Session(Client& c) : c_(c) {
    if (!check("establishing a context", c_.establish(&ctx_))) throw ProtocolError("no context");
  }
  ~Session() {
    // A handle of 0 means no card is connected. The handle goes before the context it was made in;
    // disposition 0 leaves the card as it is, without a reset.
    if (card_) c_.disconnect(card_, 0);
    c_.release(ctx_);
  }
  bool connect(const std::string& reader) {
    if (card_) c_.disconnect(card_, 0);
    card_ = 0;
    const std::uint32_t rv = c_.connect(ctx_, reader, kShared, kAnyProtocol, &card_);
    // Whatever a failed call left in card_, the destructor must not disconnect it.
    if (rv) card_ = 0;
    return check(("connecting to \"" + reader + "\"").c_str(), rv);
  }
  bool transmit(const std::string& hex) {
    Bytes answer;
    // Only the call's return code decides success. The card's own status bytes are printed with
    // the answer and not examined, so a script goes on after a card's refusal.
    if (!check("transmit", c_.transmit(card_, FromHex(hex), &answer))) return false;
    std::printf("%s\n", Hex(answer).c_str());
    return true;
  }
  std::uint32_t ctx() const { return ctx_; }
  std::uint32_t card() const { return card_; }

 private:
  Client& c_;
  std::uint32_t ctx_ = 0;
  std::uint32_t card_ = 0;
};

int runScript(Client& client, const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kelpie-client: cannot read %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  Session s(client);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the number in the error message matches the file.
    ++lineNo;
    const std::size_t start = line.find_first_not_of(" \t\r");
    // A blank line gives npos, which has to be tested before start is used as an index.
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    bool ok;
    // Only a prefix match, as reader names may contain spaces: "reader Foo 00" connects to "Foo
    // 00". A line that matches no keyword is taken as hex.
    if (line.rfind("reader ", 0) == 0)
      ok = s.connect(line.substr(7));
    else if (line == "begin")
      ok = check("begin transaction", client.beginTransaction(s.card()));
    else if (line == "end")
      ok = check("end transaction", client.endTransaction(s.card(), 0));
    else if (line == "reset")
      ok = check("reset", client.reconnect(s.card(), kShared, kAnyProtocol, 1));
    else
      ok = s.transmit(line);
    if (!ok) {
      std::fprintf(stderr, "kelpie-client: %s:%d: step failed\n", path, lineNo);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KELPIE_SOCKET");
  std::string socket = env ? env : kelpie::wire::kDefaultSocketPath;
  int i = 1;
  // A lone "-p" without a value is not consumed; it becomes the command, matches none and ends in
  // usage.
  if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0) {
    socket = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  const std::string cmd = argv[i++];
  try {
    Client client(socket);
    if (cmd == "list" && i == argc) {
      Session s(client);
      std::vector<std::string> names;
      const std::uint32_t rv = client.listReaders(s.ctx(), &names);
      // Tested before check, which would report this code as an error.
      if (rv == 0x8010002E) return 0;  // no reader: nothing to list
      if (!check("listing the readers", rv)) return 1;
      for (const auto& n : names) std::printf("%s\n", n.c_str());
      return 0;
    }
    if (cmd == "status" && i + 1 == argc) {
      Session s(client);
      if (!s.connect(argv[i])) return 1;
      CardStatus st;
      if (!check("status", client.status(s.card(), &st))) return 1;
      std::printf("reader: %s\nstate: 0x%08X\nprotocol: %u\natr: %s\n", st.reader.c_str(), st.state,
                  st.protocol, Hex(st.atr).c_str());
      return 0;
    }
    if (cmd == "transmit" && i + 1 < argc) {
      Session s(client);
      if (!s.connect(argv[i])) return 1;
      // Each argument is one whole APDU, and all go over the same handle, so a file selected by
      // the first can be read by the second. The first failure stops the rest.
      for (int a = i + 1; a < argc; ++a)
        if (!s.transmit(argv[a])) return 1;
      return 0;
    }
    if (cmd == "script" && i + 1 == argc) return runScript(client, argv[i]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelpie-client: %s\n", e.what());
    return 1;
  }
  return usage();
}
