// orvo-cli: command-line driver over the signing layer.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "vtCrypto.h"

namespace {

void usage() {
  std::fputs(
      "usage:\n"
      "  orvo-cli sign [--module PATH] [--key-id ID] [--detached] [--out FILE] [--pin-fd N] FILE\n"
      "  orvo-cli certs [--module PATH]\n"
      "The module defaults to $ORVO_PKCS11_MODULE. The PIN is read from descriptor N,\n"
      "or asked for without echo.\n",
      stderr);
}

// A PIN that is wiped when it goes out of scope.
struct Pin {
  std::string text;
  ~Pin() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

bool readPinFromFd(int fd, Pin& pin) {
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (c != '\r') pin.text.push_back(c);
    if (pin.text.size() > 256) return false;
  }
  c = 0;
  return !pin.text.empty();
}

bool promptPin(Pin& pin) {
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  int fd = fileno(tty);
  termios old{};
  bool restore = tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fputs("PIN: ", tty);
  std::fflush(tty);
  bool ok = readPinFromFd(fd, pin);
  if (restore) tcsetattr(fd, TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  return ok;
}

int fail() {
  std::fprintf(stderr, "orvo-cli: %s\n", vtErrorText());
  return 1;
}

struct Options {
  std::string command, module, keyId, out, file;
  bool detached = false;
  int pinFd = -1;
};

bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.command = argv[1];
  if (const char* env = std::getenv("ORVO_PKCS11_MODULE")) o.module = env;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--module") {
      if (!value(o.module)) return false;
    } else if (a == "--key-id") {
      if (!value(o.keyId)) return false;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
    } else if (a == "--detached") {
      o.detached = true;
    } else if (a == "--pin-fd") {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      long fd = std::strtol(v.c_str(), &end, 10);
      if (*end || fd < 0 || fd > 65535) return false;
      o.pinFd = static_cast<int>(fd);
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      return false;
    }
  }
  return true;
}

int sign(const Options& o) {
  if (o.file.empty()) {
    usage();
    return 2;
  }
  Pin pin;
  bool gotPin = o.pinFd >= 0 ? readPinFromFd(o.pinFd, pin) : promptPin(pin);
  if (!gotPin) {
    std::fputs("orvo-cli: no PIN given\n", stderr);
    return 2;
  }
  if (vtInitialize(nullptr, o.module.c_str(), 0) != 0) {
    int r = fail();
    vtUnload();
    return r;
  }
  if (vtLogin(pin.text.c_str()) != 0) {
    int r = fail();
    vtFinalize();
    return r;
  }
  std::string keyId = o.keyId;
  if (keyId.empty()) {
    if (ReadAllCerts(keyId) != 0 || keyId.empty()) {
      if (vtGetLastError() == 0) vtSetLastError(0x9000004C);
      int r = fail();
      vtFinalize();
      return r;
    }
  }
  std::string out = o.out.empty() ? o.file + (o.detached ? ".p7s" : ".p7m") : o.out;
  int r = o.detached ? vtSignFileDetached(keyId.c_str(), o.file.c_str(), out.c_str())
                     : vtSignFile(keyId.c_str(), o.file.c_str(), out.c_str());
  if (r != 0) {
    int rc = fail();
    vtFinalize();
    return rc;
  }
  vtFinalize();
  std::printf("%s\n", out.c_str());
  return 0;
}

std::string printableId(const std::string& id) {
  bool text = !id.empty();
  for (unsigned char c : id) text = text && c >= 0x20 && c < 0x7F;
  if (text) return id;
  static const char* const kHex = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : id) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex.empty() ? "(none)" : hex;
}

// YYYYMMDDhhmmss as YYYY-MM-DD hh:mm:ss UTC.
std::string readableDate(const char* d) {
  std::string s(d);
  if (s.size() != 14) return s;
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) +
         ":" + s.substr(10, 2) + ":" + s.substr(12, 2) + " UTC";
}

std::string usageNames(const unsigned char* der, long len) {
  unsigned char mode = 0;
  if (vtGetUsageMode(der, len, &mode) != 0) return "?";
  static const char* const kNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                       "dataEncipherment", "keyAgreement",   "keyCertSign",
                                       "cRLSign",          "encipherOnly"};
  std::string out;
  for (int bit = 0; bit < 8; ++bit) {
    if (mode & (0x80 >> bit)) {
      if (!out.empty()) out += ", ";
      out += kNames[bit];
    }
  }
  return out.empty() ? "(none)" : out;
}

int certs(const Options& o) {
  if (vtInitialize(nullptr, o.module.c_str(), 1) != 0) {
    int r = fail();
    vtUnload();
    return r;
  }
  std::vector<vtCertRecord> records;
  if (!vtListCertificates(records)) {
    int r = fail();
    vtFinalize();
    return r;
  }
  for (const auto& rec : records) {
    const auto* der = reinterpret_cast<const unsigned char*>(rec.value.data());
    const long len = static_cast<long>(rec.value.size());
    char holder[2048], issuer[2048], from[32], to[32];
    std::string serial;
    std::printf("Label     : %s\n", rec.label.c_str());
    std::printf("CKA_ID    : %s\n", printableId(rec.id).c_str());
    if (vtGetSubjectText(der, len, holder, sizeof holder) != 0 ||
        vtGetIssuerText(der, len, issuer, sizeof issuer) != 0 ||
        vtGetSerialText(der, len, serial) != 0 ||
        vtGetCertDate(der, len, from, sizeof from, to, sizeof to) != 0) {
      std::printf("            (not a readable certificate: %s)\n\n", vtErrorText());
      continue;
    }
    std::printf("Holder    : %s\n", holder);
    std::printf("Issuer    : %s\n", issuer);
    std::printf("Serial    : %s\n", serial.c_str());
    std::printf("Valid from: %s\n", readableDate(from).c_str());
    std::printf("Valid to  : %s\n", readableDate(to).c_str());
    std::printf("Key usage : %s\n\n", usageNames(der, len).c_str());
  }
  vtFinalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vtSetDiagnosticOutput(stderr);  // standard output carries the results
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  if (o.command == "sign") return sign(o);
  if (o.command == "certs") return certs(o);
  usage();
  return 2;
}
