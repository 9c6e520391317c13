// orvo-cli-tools: the commands of orvo-cli that need a token, the time-stamp
// service or the PDF layer (sign, timestamp, certs, encrypt, decrypt,
// countersign). orvo-cli becomes this program (exec, same arguments) for
// them, so that a verification never loads Qt, its network and D-Bus
// modules or the keychain.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <climits>
#include <strings.h>
#include <ctime>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>

#include <openssl/crypto.h>

#include "CliCommon.h"
#include "CssmLayer.h"
#include "OwnedFile.h"
#include "SignUtilities.h"
#include "TsaAccount.h"
#include "padesUtilities.h"
#include "vtCms.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtSecret.h"

namespace {

using cli::badArguments;
using cli::Options;
using cli::printable;

constexpr size_t kMaxPinBytes = 256;
constexpr size_t kMaxCertificateBytes = 64u << 20;  // what the layer takes as a certificate

// A PIN of up to kMaxPinBytes, read into our one secret type.
bool readPinFromFd(int fd, vt::Secret& pin) {
  static_assert(kMaxPinBytes <= vt::Secret::kMaxBytes);
  char c;
  bool fits = true;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR && !vt::io::interruption()) continue;
    if (n <= 0 || c == '\n') break;
    if (c != '\r') fits = pin.size() < kMaxPinBytes && pin.push_back(c);
    if (!fits) break;
  }
  c = 0;
  return fits && !pin.empty();
}

bool promptPin(vt::Secret& pin) {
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

// The layer's error: its text, its code, and what it was about; after the
// file it concerns, when given.
int fail(const std::string& file = {}) {
  const std::string detail = vtErrorDetail();
  std::fprintf(stderr, "orvo-cli: %s%s%s (codice 0x%llX)%s%s\n", printable(file).c_str(),
               file.empty() ? "" : ": ", vtErrorText(),
               static_cast<unsigned long long>(vtGetLastError()), detail.empty() ? "" : ": ",
               printable(detail).c_str());
  return 1;
}

int failAndClose() {
  int r = fail();
  vtFinalize();
  return r;
}


bool haveModule(const Options& o) {
  if (!o.module.empty()) return true;
  std::fputs("orvo-cli: no PKCS#11 module: give --module PATH or set ORVO_PKCS11_MODULE\n", stderr);
  return false;
}

// YYYYMMDDhhmmss as YYYY-MM-DD hh:mm:ss UTC.
std::string readableDate(const char* d) {
  std::string s(d);
  if (s.size() != 14) return s;
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" +
         s.substr(10, 2) + ":" + s.substr(12, 2) + " UTC";
}

std::string nowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string idText(const std::string& id) {
  return id.empty() ? "(none)" : printable(vtKeyIdText(id));
}

// The signing key when none is named: a non-repudiation certificate valid
// now, the one valid longest (ties: the greater id), whatever the module's
// order. False when there is none; the certificates found are listed.
bool defaultKey(std::string& keyId) {
  std::vector<vtCertRecord> records;
  if (!vtListCertificates(records)) return fail() == 0;
  const std::string now = nowText();
  std::string bestTo;
  bool found = false;
  for (const auto& rec : records) {
    const auto* der = reinterpret_cast<const unsigned char*>(rec.value.data());
    const long len = static_cast<long>(rec.value.size());
    char from[32], to[32];
    if (rec.id.empty() || vtIsNonRepudiation(der, len) != 1 ||
        vtGetCertDate(der, len, from, sizeof from, to, sizeof to) != 0)
      continue;
    if (now < from || now > to) continue;
    if (!found || std::string(to) > bestTo || (to == bestTo && rec.id > keyId)) {
      bestTo = to;
      keyId = rec.id;
      found = true;
    }
  }
  if (found) return true;
  // A certificate the card does not give may be the signing one: said so.
  for (const auto& rec : records)
    if (rec.valueRead != CKR_OK) {
      vtCertificateUnusable(rec);
      return fail() == 0;
    }
  std::fputs(
      "orvo-cli: no non-repudiation certificate valid now on the token; give --key-id.\n"
      "Certificates found:\n",
      stderr);
  for (const auto& rec : records) {
    const auto* der = reinterpret_cast<const unsigned char*>(rec.value.data());
    const long len = static_cast<long>(rec.value.size());
    char from[32], to[32];
    // Dates the reader refuses are said so, never shown as other dates.
    if (vtGetCertDate(der, len, from, sizeof from, to, sizeof to) != 0) {
      std::strcpy(from, "(unreadable)");
      std::strcpy(to, "(unreadable)");
    }
    const int nr = vtIsNonRepudiation(der, len);
    std::fprintf(stderr, "  %s: valid %s to %s%s\n", idText(rec.id).c_str(),
                 readableDate(from).c_str(), readableDate(to).c_str(),
                 nr == 1 ? ", non-repudiation" : "");
  }
  if (records.empty()) std::fputs("  (none)\n", stderr);
  return false;
}

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the input to check it: a FIFO or device at its name is not waited
// on; in a folder others may write, a link there is not followed and only a
// file of ours is taken (foundation::openOwnedFile).
int openInput(const std::string& input, struct stat* st) {
  struct stat folder {};
  if (::stat(folderOf(input).c_str(), &folder) == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return foundation::openOwnedFile(input.c_str(), O_RDONLY, 0, false, st);
  return foundation::openRegularFile(input.c_str(), O_RDONLY, 0, st);
}

// The input must be a readable file and the output neither the input nor in
// a folder that cannot be written: told before the PIN is asked.
bool checkFiles(const std::string& input, const std::string& output,
                const char* what = "the file to be signed") {
  struct stat in {};
  const int fd = openInput(input, &in);
  if (fd < 0) {
    const int e = errno;
    std::fprintf(stderr, "orvo-cli: cannot read %s: %s\n", printable(input).c_str(),
                 std::strerror(e));
    return false;
  }
  ::close(fd);
  struct stat out {};
  if (output == input ||
      (::stat(output.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)) {
    std::fprintf(stderr, "orvo-cli: %s is %s: choose another --out\n", printable(output).c_str(),
                 what);
    return false;
  }
  const std::string dir = folderOf(output);
  struct stat d {};
  const int e = ::stat(dir.c_str(), &d) != 0 ? errno : !S_ISDIR(d.st_mode) ? ENOTDIR : 0;
  if (e != 0) {
    std::fprintf(stderr, "orvo-cli: cannot write %s: %s\n", printable(output).c_str(),
                 std::strerror(e));
    return false;
  }
  return true;
}

// The file a rewrite in place writes: the file itself, or, when it is a
// symbolic link, the file the link leads to (the link stays as it is).
std::string inPlaceTarget(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  char* real = ::realpath(file.c_str(), nullptr);
  if (!real) return file;  // a dangling link: the read says why
  std::string target = real;
  std::free(real);
  return target;
}

// The web time-stamp service account: from the environment, or the one the
// application stored. Never from the command line. The password taken from
// the environment is wiped there, so that our secret holds its one copy.
struct Account {
  QString user;
  std::optional<vt::Secret> password;
};

bool loadAccount(Account& a) {
  const char* user = std::getenv("ORVO_TSA_USER");
  char* password = std::getenv("ORVO_TSA_PASSWORD");
  if (user && *user && password) {
    a.user = QString::fromUtf8(user);
    const size_t length = std::strlen(password);
    a.password.emplace(reinterpret_cast<const unsigned char*>(password), length);
    OPENSSL_cleanse(password, length);
    ::unsetenv("ORVO_TSA_PASSWORD");
    return true;
  }
  QString why;
  if (TsaAccount::load(a.user, a.password, &why)) return true;
  std::fprintf(stderr,
               "orvo-cli: no time-stamp service account: set ORVO_TSA_USER and "
               "ORVO_TSA_PASSWORD, or store one in the application%s%s\n",
               why.isEmpty() ? "" : ": ", printable(why.toStdString()).c_str());
  return false;
}

// A failed service request: the service's own error number when its reply
// names one, else the time-stamp error.
int serviceFailure(const CssmLayer& cssm, const std::string& file) {
  SignUtilities::noteServiceFailure(cssm);
  return fail(file);
}

// An m7m step's result: its text, and the service's error when it had one.
// A stamp that came but was not to be used is told as such, with its cause.
int cssmFailure(const CssmLayer& cssm, int code, const std::string& file) {
  if (code == 27 && !cssm.markFault().isEmpty()) {
    vt::setError(cssm.markFaultCode(), cssm.markFault().toStdString());
    return fail(file);
  }
  if (code == 27 && cssm.temporalMark().contains(QLatin1String("ERRNO")))
    return serviceFailure(cssm, file);
  const QString text = cssm.errorMessages().value(QString::number(code));
  if (code == 28 && !cssm.writeFault().isEmpty()) {  // the file written, with the disk's cause
    std::fprintf(stderr, "orvo-cli: %s: %s: %s\n", printable(file).c_str(),
                 printable(text.toStdString()).c_str(), printable(cssm.writeFault().toStdString()).c_str());
    return 1;
  }
  std::fprintf(stderr, "orvo-cli: %s: %s (%d)\n", printable(file).c_str(),
               printable(text.toStdString()).c_str(), code);
  return 1;
}

// Sign, have the signature value time-stamped, attach the token. The file is
// signed into a private folder first: the output appears only when stamped.
int signCadesT(const Options& o, const std::string& keyId, const Account& a,
               const std::string& out) {
  CssmLayer cssm;
  const QString work = cssm.tempFilep7mOfFile(QString::fromStdString(o.file));
  if (work.isEmpty()) {
    std::fputs("orvo-cli: cannot make a private temporary folder\n", stderr);
    return 1;
  }
  char hash[65] = {};
  std::string pem;
  if (vtMakeMarkTById(keyId, o.file.c_str(), work.toUtf8().constData(), hash, pem, o.detached) != 0)
    return fail();
  if (cssm.writeTemporalMarkForCadesT(QString::fromStdString(o.url), QString::fromLatin1(hash),
                                      a.user, *a.password) != 0)
    return serviceFailure(cssm, o.file);
  const QByteArray token = cssm.temporalMark().toUtf8();
  if (vtAttachTimeStampToken(out.c_str(), token.constData(), static_cast<size_t>(token.size())) !=
      0)
    return fail(o.file);
  return 0;
}

// Sign into the signed copy that the m7m packs, then stamp that copy and pack.
int signM7m(const Options& o, const std::string& keyId, const Account& a, const std::string& out) {
  CssmLayer cssm;
  const QString file = QString::fromStdString(o.file);
  const QString copy = cssm.tempFilep7mOfFile(file);
  if (copy.isEmpty()) {
    std::fputs("orvo-cli: cannot make a private temporary folder\n", stderr);
    return 1;
  }
  if (vtSignFileById(keyId, o.file.c_str(), copy.toUtf8().constData(), o.detached) != 0)
    return fail();
  cssm.setServiceUrl(QString::fromStdString(o.url));
  const int r =
      cssm.marcaturaTemporaleFile(file, QString::fromStdString(out), a.user, *a.password, false);
  return r == 0 ? 0 : cssmFailure(cssm, r, o.file);
}

// True when the file holds signed data, in DER or as its Base64 text.
bool isSignedFile(const std::string& path) {
  const int fd = foundation::openRegularFile(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  vt::io::MappedFile map;
  const bool mapped = map.map(fd);
  ::close(fd);
  vt::cms::SignedDataView view;
  if (!mapped || vt::cms::parseSignedData(map.view(), view)) return mapped;
  std::string der;
  const int64_t keep = vtGetLastError();
  const bool decoded = vtBufferToBase64(reinterpret_cast<const unsigned char*>(map.view().data()),
                                        map.view().size(), der, "d") == 0;
  vtSetLastError(keep);
  return decoded && vt::cms::parseSignedData(der, view);
}

// Time-stamps a file already signed: no card.
int timestamp(const Options& o) {
  if (o.url.empty()) return badArguments("timestamp: no URL of the time-stamp service given");
  if (o.file.empty()) return badArguments("timestamp: no signed FILE to time-stamp given");
  std::string out = o.out;
  if (out.empty() && o.m7m) {
    const std::string ext = ".p7m";
    const bool p7m = o.file.size() > ext.size() &&
                     o.file.compare(o.file.size() - ext.size(), ext.size(), ext) == 0;
    out = (p7m ? o.file.substr(0, o.file.size() - ext.size()) : o.file) + ".m7m";
  }
  if (out.empty())
    out = inPlaceTarget(o.file);  // the signed file is replaced, whole, at the end
  else if (!checkFiles(o.file, out, "the signed file to be time-stamped (without --out it is stamped in place)"))
    return 1;
  // The m7m packs the file as a signed envelope: it must be one. (Without
  // --m7m the signature is read before the service is asked.)
  if (o.m7m && !isSignedFile(o.file)) {
    std::fprintf(stderr, "orvo-cli: %s is not a signed file: nothing to time-stamp\n",
                 printable(o.file).c_str());
    return 1;
  }
  Account account;
  if (!loadAccount(account)) return 2;
  CssmLayer cssm;
  if (o.m7m) {
    cssm.setServiceUrl(QString::fromStdString(o.url));
    const int r =
        cssm.marcaturaTemporaleFile(QString::fromStdString(o.file), QString::fromStdString(out),
                                    account.user, *account.password, true);
    if (r != 0) return cssmFailure(cssm, r, o.file);
  } else {
    char hash[65] = {};
    if (vtPrepareForMakeCades_T(o.file.c_str(), nullptr, 4096, hash) != 0) return fail();
    if (cssm.writeTemporalMarkForCadesT(QString::fromStdString(o.url), QString::fromLatin1(hash),
                                        account.user, *account.password) != 0)
      return serviceFailure(cssm, o.file);
    const QByteArray token = cssm.temporalMark().toUtf8();
    if (vtAskToMArk(out.c_str(), token.constData(), static_cast<size_t>(token.size())) != 0)
      return fail(o.file);
  }
  std::printf("%s\n", printable(o.out.empty() && !o.m7m ? o.file : out).c_str());
  return 0;
}

// FILE.pdf becomes FILE-firmato.pdf, as the application names it.
std::string signedPdfName(const std::string& file) {
  std::string stem = file;
  if (stem.size() > 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".pdf") == 0)
    stem.resize(stem.size() - 4);
  return stem + "-firmato.pdf";
}

int signPdf(const Options& o) {
  if (o.detached || o.haveKeyId) {
    std::fputs(
        "orvo-cli: --pdf signs with the token's signature certificate; "
        "--detached and --key-id do not apply\n",
        stderr);
    return 2;
  }
  const std::string out = o.out.empty() ? signedPdfName(o.file) : o.out;
  if (!checkFiles(o.file, out)) return 1;
  // What would be refused of the PDF or of the box is told before the PIN
  // is asked. Without --x/--y the box takes the first free default place;
  // either way the user is told where it went.
  if (const std::string refusal = padesUtilities::signingRefusal(o.file); !refusal.empty()) {
    std::fprintf(stderr, "orvo-cli: %s: %s\n", printable(o.file).c_str(),
                 printable(refusal).c_str());
    return 1;
  }
  double x = o.x, y = o.y;
  std::string where, note;
  std::string placement = padesUtilities::appearanceError(o.file, o.image, x, y,
                                                          static_cast<int32_t>(o.page - 1));
  if (placement.empty())
    placement =
        padesUtilities::placeBox(o.file, static_cast<int32_t>(o.page - 1), x, y, where, &note);
  if (!placement.empty()) {
    std::fprintf(stderr, "orvo-cli: %s: %s\n", printable(o.file).c_str(),
                 printable(placement).c_str());
    return 1;
  }
  // A box scaled down or laid over what is on the page is told before the
  // PIN is asked.
  if (!note.empty())
    std::fprintf(stderr, "orvo-cli: %s: %s\n", printable(o.file).c_str(), printable(note).c_str());
  Account account;
  if (!o.url.empty() && !loadAccount(account)) return 2;
  vt::Secret pin;
  if (!(o.pinFd >= 0 ? readPinFromFd(o.pinFd, pin) : promptPin(pin))) {
    std::fputs("orvo-cli: no PIN given\n", stderr);
    return 2;
  }
  CssmLayer cssm;
  cssm.setServiceUrl(QString::fromStdString(o.url));
  if (!account.password) account.password.emplace();
  // The PIN is wiped once the token took it.
  const std::string r = padesUtilities::signPadesFile(
      o.file, out, pin, o.module, account.user.toStdString(), *account.password, o.reason,
      o.location, o.image, x, y, !o.url.empty(), static_cast<int32_t>(o.page - 1), &cssm);
  if (r != "OK") {
    std::fprintf(stderr, "orvo-cli: %s: %s\n", printable(o.file).c_str(), printable(r).c_str());
    return 1;
  }
  if (!where.empty())
    std::fprintf(stderr, "orvo-cli: riquadro della firma: %s (punti; --x/--y ne danno il centro)\n",
                 where.c_str());
  std::printf("%s\n", printable(out).c_str());
  return 0;
}

int sign(const Options& o) {
  if (o.file.empty()) return badArguments("sign: no FILE to sign given");
  if (!haveModule(o)) return 2;
  if (o.m7m && o.url.empty()) {
    std::fputs("orvo-cli: --m7m needs --timestamp URL\n", stderr);
    return 2;
  }
  if (o.pdf && o.m7m) {
    std::fputs("orvo-cli: --pdf signatures are not packed in an m7m; --m7m does not apply\n",
               stderr);
    return 2;
  }
  if (o.pdf) return signPdf(o);
  if (!o.image.empty() || o.page != 1 || o.x != -1 || !o.reason.empty() || !o.location.empty())
    return badArguments(std::string(!o.image.empty() ? "--image"
                                    : o.page != 1    ? "--page"
                                    : o.x != -1      ? "--x"
                                    : !o.reason.empty() ? "--reason"
                                                        : "--location") +
                        ": only for a PDF signature (--pdf)");
  std::string keyId;
  if (o.haveKeyId && !vtKeyIdFromText(o.keyId, keyId)) {
    std::fprintf(stderr, "orvo-cli: bad --key-id %s: give the id's text or hex:HEX\n",
                 printable(o.keyId).c_str());
    return 2;
  }
  const std::string out = !o.out.empty() ? o.out
                                         : o.file + (o.m7m        ? ".m7m"
                                                     : o.detached ? ".p7s"
                                                                  : ".p7m");
  if (!checkFiles(o.file, out)) return 1;
  Account account;
  if (!o.url.empty() && !loadAccount(account)) return 2;

  if (vtInitialize(nullptr, o.module.c_str(), 0) != 0) {
    int r = fail();
    vtUnload();
    return r;
  }
  {
    // The session stays logged in: the PIN is not kept past the login.
    vt::Secret pin;
    bool gotPin = o.pinFd >= 0 ? readPinFromFd(o.pinFd, pin) : promptPin(pin);
    if (!gotPin) {
      vtFinalize();
      std::fputs("orvo-cli: no PIN given\n", stderr);
      return 2;
    }
    if (vtLogin(pin.text().c_str()) != 0) return failAndClose();
  }
  if (!o.haveKeyId && !defaultKey(keyId)) {
    vtFinalize();
    return 1;
  }
  if (!o.url.empty()) {
    const int r = o.m7m ? signM7m(o, keyId, account, out) : signCadesT(o, keyId, account, out);
    vtFinalize();
    if (r == 0) std::printf("%s\n", printable(out).c_str());
    return r;
  }
  if (vtSignFileById(keyId, o.file.c_str(), out.c_str(), o.detached) != 0) return failAndClose();
  vtFinalize();
  std::printf("%s\n", printable(out).c_str());
  return 0;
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
  if (!haveModule(o)) return 2;
  if (vtInitialize(nullptr, o.module.c_str(), 1) != 0) {
    int r = fail();
    vtUnload();
    return r;
  }
  std::vector<vtCertRecord> records;
  if (!vtListCertificates(records)) return failAndClose();
  for (const auto& rec : records) {
    const auto* der = reinterpret_cast<const unsigned char*>(rec.value.data());
    const long len = static_cast<long>(rec.value.size());
    char holder[2048], issuer[2048], from[32], to[32];
    std::string serial;
    std::printf("Label     : %s\n", printable(rec.label).c_str());
    std::printf("CKA_ID    : %s\n", idText(rec.id).c_str());
    if (vtGetSubjectText(der, len, holder, sizeof holder) != 0 ||
        vtGetIssuerText(der, len, issuer, sizeof issuer) != 0 ||
        vtGetSerialText(der, len, serial) != 0 ||
        vtGetCertDate(der, len, from, sizeof from, to, sizeof to) != 0) {
      std::printf("            (not a readable certificate: %s)\n\n", vtErrorText());
      continue;
    }
    std::printf("Holder    : %s\n", printable(holder).c_str());
    std::printf("Issuer    : %s\n", printable(issuer).c_str());
    std::printf("Serial    : %s\n", serial.c_str());
    std::printf("Valid from: %s\n", readableDate(from).c_str());
    std::printf("Valid to  : %s\n", readableDate(to).c_str());
    std::printf("Key usage : %s\n\n", usageNames(der, len).c_str());
  }
  vtFinalize();
  return 0;
}

// Opens the module; false (reported) when it cannot be.
bool openModule(const Options& o, int& r) {
  if (!haveModule(o)) {
    r = 2;
    return false;
  }
  if (vtInitialize(nullptr, o.module.c_str(), 0) == 0) return true;
  r = fail();
  vtUnload();
  return false;
}

bool login(const Options& o, int& r) {
  vt::Secret pin;
  if (!(o.pinFd >= 0 ? readPinFromFd(o.pinFd, pin) : promptPin(pin))) {
    vtFinalize();
    std::fputs("orvo-cli: no PIN given\n", stderr);
    r = 2;
    return false;
  }
  if (vtLogin(pin.text().c_str()) == 0) return true;
  r = failAndClose();
  return false;
}

// The key-encipherment certificate's key id; false (reported, session
// closed) when the token has none.
bool encipherKey(std::string& keyId, int& r) {
  if (FindEncipherCKAID(keyId) != 0) {
    r = failAndClose();
    return false;
  }
  if (!keyId.empty()) return true;
  vtFinalize();
  std::fputs("orvo-cli: the token has no key-encipherment certificate\n", stderr);
  r = 1;
  return false;
}

// The key is found before the login, as the application does.
int encrypt(const Options& o) {
  if (o.file.empty()) return badArguments("encrypt: no FILE to encrypt given");
  const std::string out = o.out.empty() ? o.file + ".p7e" : o.out;
  if (!checkFiles(o.file, out, "the file to be encrypted")) return 1;
  int r = 1;
  std::string keyId;
  if (!openModule(o, r) || !encipherKey(keyId, r) || !login(o, r)) return r;
  if (vtEncodeSC(o.file.c_str(), out.c_str(), keyId) != 0) return failAndClose();
  vtFinalize();
  std::printf("%s\n", printable(out).c_str());
  return 0;
}

int decrypt(const Options& o) {
  if (o.file.empty()) return badArguments("decrypt: no FILE.p7e to decrypt given");
  std::string out = o.out;
  if (out.empty()) {
    const std::string ext = ".p7e";
    const bool p7e = o.file.size() > ext.size() &&
                     strcasecmp(o.file.c_str() + o.file.size() - ext.size(), ext.c_str()) == 0;
    if (!p7e) {
      std::fputs("orvo-cli: FILE does not end in .p7e: give --out\n", stderr);
      return 2;
    }
    out = o.file.substr(0, o.file.size() - ext.size());
  }
  if (!checkFiles(o.file, out, "the envelope")) return 1;
  // A file that holds nothing enciphered is told before a PIN is asked.
  if (vtCheckEnvelope(o.file.c_str()) != 0) return failAndClose();
  int r = 1;
  // The key is the one whose certificate the envelope names.
  if (!openModule(o, r) || !login(o, r)) return r;
  if (vtDecodeSC(o.file.c_str(), out.c_str(), nullptr, std::string()) != 0) return failAndClose();
  vtFinalize();
  std::printf("%s\n", printable(out).c_str());
  return 0;
}

int countersign(const Options& o) {
  if (o.file.empty()) return badArguments("countersign: no signed FILE given");
  if (o.signer.empty())
    return badArguments("countersign: --signer CERT is needed (the signer to counter-sign)");
  std::string keyId;
  if (o.haveKeyId && !vtKeyIdFromText(o.keyId, keyId)) {
    std::fprintf(stderr, "orvo-cli: bad --key-id %s: give the id's text or hex:HEX\n",
                 printable(o.keyId).c_str());
    return 2;
  }
  std::string target;
  if (!vt::io::readFile(o.signer, target, kMaxCertificateBytes)) {
    std::fprintf(stderr, "orvo-cli: cannot read %s: %s\n", printable(o.signer).c_str(),
                 errno == EFBIG ? "too large for a certificate" : std::strerror(errno));
    return 1;
  }
  const std::string out = o.out.empty() ? inPlaceTarget(o.file) : o.out;
  if (!o.out.empty() && !checkFiles(o.file, out, "the signed file")) return 1;
  // The signature to counter-sign must verify before a PIN is asked.
  if (vtCheckCounterSignTarget(o.file.c_str(), reinterpret_cast<const unsigned char*>(target.data()),
                               target.size()) != 0)
    return failAndClose();
  int r = 1;
  if (!openModule(o, r) || !login(o, r)) return r;
  if (!o.haveKeyId && !defaultKey(keyId)) {
    vtFinalize();
    return 1;
  }
  std::string cert;
  if (vtReadCertificate("DER", keyId, cert) <= 0) return failAndClose();
  if (vtCounterSignFile(reinterpret_cast<const unsigned char*>(cert.data()), cert.size(), keyId,
                        o.file.c_str(), out.c_str(),
                        reinterpret_cast<const unsigned char*>(target.data()), target.size()) != 0)
    return failAndClose();
  vtFinalize();
  std::printf("%s\n", printable(o.out.empty() ? o.file : out).c_str());
  return 0;
}

int run(const Options& o) {
  if (o.command == "countersign") return countersign(o);
  if (o.command == "encrypt") return encrypt(o);
  if (o.command == "decrypt") return decrypt(o);
  if (o.command == "sign") return sign(o);
  if (o.command == "certs") return certs(o);
  if (o.command == "timestamp") return timestamp(o);
  return badArguments(o.command + ": unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  // The web time-stamp client and the keychain need an application object.
  QCoreApplication app(argc, argv);
  // A file size limit makes a write fail with its reason instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP stop the work: the work folders are removed
  // on the way out. (orvo-cli removed the folders left by runs killed
  // outright before it started this program.)
  vt::io::catchInterruptions();
  Options o;
  if (const int status = cli::readCommandLine(argc, argv, o)) return status;
  return cli::runCommand(o, run, 1, vtUnload);
}
