#include "SignUtilities.h"

#include <cstdio>

#include <QSettings>
#include <QVariantMap>

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CssmLayer.h"
#include "ShownText.h"
#include "VerifierCalls.h"
#include "VerifyFolder.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtSecret.h"
#include "vtTsReply.h"

namespace {

std::optional<std::string>& description() {
  static std::optional<std::string> text;
  return text;
}

VerifierCalls& installedCalls() {
  static VerifierCalls calls;
  return calls;
}

std::string& detail() {
  static std::string text;
  return text;
}

int64_t& errorCode() {
  static int64_t code = 0;
  return code;
}

// The layer's last error as the kept text.
void keepError() {
  description() = vtErrorWords();
  detail() = vtErrorDetail();
  errorCode() = vtGetLastError();
}

// A failed step: its text kept and logged, the session closed (or only the
// module unloaded), the step's result returned.
int failed(int result, const char* line, bool unloadOnly) {
  keepError();
  vt::diag(line, description()->c_str());
  if (unloadOnly)
    vtUnload();
  else
    vtFinalize();
  return result != 0 ? result : -1;
}

// The settings of the application (as TsaAccount keeps them).
QSettings settings() { return QSettings(QStringLiteral("Orvo"), QStringLiteral("Orvo")); }

// Opens the module; false after the failure step. `line` is the failure's
// log line (none for signFile).
bool open(const std::string& library, const char* line, int& r) {
  r = vtInitialize(nullptr, library.c_str(), 0);
  if (r == 0) return true;
  if (line) {
    r = failed(r, line, false);
  } else {
    keepError();
    vtFinalize();
  }
  return false;
}

// The PIN is wiped as soon as the token took it.
bool login(vt::Secret& pin, int& r) {
  r = vtLogin(pin.text().c_str());
  pin.wipe();
  if (r == 0) return true;
  r = failed(r, "login failed: %s", false);
  return false;
}

// The key id of the non-repudiation certificate.
bool signatureKey(std::string& keyId, int& r) {
  r = ReadAllCerts(keyId);
  if (r == 0 && keyId.empty()) {
    vtSetLastError(vt::err::kKeyIdNotFound);
    r = -1;
  }
  if (r == 0) return true;
  r = failed(r, "FindCKAID failed: %s", false);
  return false;
}

// Open, log in, find the signature key.
bool prepareSigning(const std::string& library, vt::Secret& pin, std::string& keyId, int& r,
                    const char* openLine) {
  return open(library, openLine, r) && login(pin, r) && signatureKey(keyId, r);
}

// A failed service request: the service's text (its ERRNO, else the
// time-stamp error) kept, the module unloaded when one was opened.
int serviceFailed(int result, const CssmLayer& cssm, bool opened) {
  vtForgetPreparedStamp();
  SignUtilities::noteServiceFailure(cssm);
  keepError();
  // No address to ask (an empty or missing setting): said so.
  if (cssm.serviceUrl().trimmed().isEmpty())
    *description() += ": indirizzo del servizio di marcatura temporale non impostato";
  vt::diag("vtAskToMArk failed: %s", description()->c_str());
  if (opened) vtUnload();
  return result != 0 ? result : -1;
}

// Initialises the verifier once per process (whatever the settings say:
// another instance may have left "NO" there). 1 when ready, else the
// initialisation's answer.
int initVerifierOnce() {
  static bool done = false;
  if (done) return 1;
  const auto& calls = installedCalls();
  // The trust folder of orvo-cli verify: without it (the verifier would
  // take the working folder) nothing is initialised.
  std::string folder;
  std::string why;
  if (!verify::ensureVerifyFolder(&folder, &why)) {
    vt::diag("Errore di inizializzazione: %s", why.c_str());
    return 0;
  }
  const std::string& tmp = SignUtilities::tempFolder();
  const std::string log = tmp.empty() ? std::string() : tmp + "log.xml";
  const int r = calls.initVerifier && !tmp.empty()
                    ? calls.initVerifier(folder.c_str(), folder.c_str(), log.c_str(), 2)
                    : 0;
  if (r <= 0) {
    vt::diag("Errore di inizializzazione");
    return r;
  }
  done = true;
  return r;
}

void setLaunchDone() {
  QSettings s = settings();
  s.setValue(QStringLiteral("isFirstLaunch"), QStringLiteral("NO"));
  s.sync();
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

QVariantList errorList(const QString& text) { return QVariantList{text}; }

// The subject's commonName of a DER certificate, in UTF-8; nullopt when the
// certificate does not parse or has none.
std::optional<std::string> subjectCommonName(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) return std::nullopt;
  const X509_NAME* name = X509_get_subject_name(cert.get());
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

void setVerifierCalls(VerifierCalls calls) { installedCalls() = std::move(calls); }
const VerifierCalls& verifierCalls() { return installedCalls(); }

const std::string& SignUtilities::lastErrDetail() { return detail(); }
int64_t SignUtilities::lastErrCode() { return errorCode(); }

const std::optional<std::string>& SignUtilities::lastErrDesc() { return description(); }

const std::string& SignUtilities::tempFolder() {
  static vt::io::PrivateFolder folder("orvo-app");
  static const std::string path = folder.path().empty() ? std::string() : folder.path() + "/";
  return path;
}

std::string SignUtilities::tempFilep7mFromFile(const std::string& input) {
  const size_t slash = input.rfind('/');
  const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const std::string path = tempFolder() + "/orvoTempMarca." + ext + ".p7m";
  vt::diag("tempFilep7m :%s", path.c_str());
  return path;
}

int SignUtilities::signFile(const std::string& input, const std::string& output, vt::Secret& pin,
                            const std::string& library, bool /*crypted*/) {
  const vt::WipeOnExit gone(pin);
  int r = 0;
  std::string keyId;
  if (!prepareSigning(library, pin, keyId, r, nullptr)) return r;
  vt::diag("INFILE: %s", input.c_str());
  vt::diag("OUTFILE: %s", output.c_str());
  r = vtSignFileById(keyId, input.c_str(), output.c_str(), false);
  if (r != 0) return failed(r, "vtSignFile failed: %s", true);
  vtFinalize();
  return 0;
}

int SignUtilities::signFileDetached(const std::string& input, const std::string& output,
                                    vt::Secret& pin, const std::string& library, bool /*crypted*/) {
  const vt::WipeOnExit gone(pin);
  int r = 0;
  std::string keyId;
  if (!prepareSigning(library, pin, keyId, r, "loading pkcs11 engine failed: %s")) return r;
  r = vtSignFileById(keyId, input.c_str(), output.c_str(), true);
  if (r != 0) return failed(r, "vtSignFile failed: %s", true);
  vtFinalize();
  return 0;
}

int64_t SignUtilities::serviceErrorCode(const CssmLayer& cssm) {
  const std::string reply = cssm.temporalMark().toStdString();
  int64_t code = vt::err::kTimeStamp;
  const auto at = reply.find("ERRNO");
  if (at != std::string::npos) {
    size_t i = at + 5;
    while (i < reply.size() && (reply[i] == '=' || reply[i] == ' ' || reply[i] == ':')) ++i;
    size_t end = i;
    while (end < reply.size() && end - i < 6 && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end > i) code = std::strtol(reply.substr(i, end - i).c_str(), nullptr, 10);
  }
  return code;
}

namespace {

// The service's own words after its error number ("ERRNO=4300 credenziali
// errate" says "credenziali errate"), up to the end of their line, in the
// form of shown text; empty when it gave none.
std::string serviceReason(const std::string& reply) {
  const auto at = reply.find("ERRNO");
  if (at == std::string::npos) return {};
  size_t i = at + 5;
  while (i < reply.size() && (reply[i] == '=' || reply[i] == ' ' || reply[i] == ':')) ++i;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') ++i;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == ':' || reply[i] == '-' || reply[i] == '\t')) ++i;
  size_t end = reply.find_first_of("\r\n", i);
  if (end == std::string::npos) end = reply.size();
  while (end > i && reply[end - 1] == ' ') --end;
  return text::shownText(std::string_view(reply).substr(i, end - i), text::kMaxShownNameChars);
}

}  // namespace

void SignUtilities::noteServiceFailure(const CssmLayer& cssm) {
  const int64_t code = serviceErrorCode(cssm);
  if (code == vt::err::kTimeStamp) {
    vt::setError(code, CssmLayer::lastRequestFailure().toStdString());
    return;
  }
  // The service's reason is told as it gave it, unless it is the words the
  // code already has.
  vt::setError(code, std::string());
  const std::string reason = serviceReason(cssm.temporalMark().toStdString());
  if (!reason.empty() && reason != vtErrorText()) vt::setError(code, reason);
}

int SignUtilities::firmaMarcaturaTemporaleFile(const std::string& input, const std::string& output,
                                               const std::string& user, const vt::Secret& password,
                                               vt::Secret& pin, const std::string& library,
                                               CssmLayer& cssm, bool detached,
                                               const std::string& signedOnly) {
  vt::diag("outFile: %s", output.c_str());
  return signFileCadesT(input, output, user, password, pin, library, cssm, detached, signedOnly);
}

int SignUtilities::signFileCadesT(const std::string& input, const std::string& output,
                                  const std::string& user, const vt::Secret& password,
                                  vt::Secret& pin, const std::string& library, CssmLayer& cssm,
                                  bool detached, const std::string& signedOnly) {
  const vt::WipeOnExit gone(pin);
  int r = 0;
  std::string keyId;
  if (!prepareSigning(library, pin, keyId, r, "loading pkcs11 engine failed: %s")) return r;
  // Signed into the private folder; the target appears only once stamped.
  const std::string work = tempFilep7mFromFile(input);
  if (tempFolder().empty()) {
    vtSetLastError(vt::err::kFileWriteOpen);
    return failed(-1, "vtSignFile failed: %s", true);
  }
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{work};
  char hash[65] = {};
  std::string pem;
  r = vtMakeMarkTById(keyId, input.c_str(), work.c_str(), hash, pem, detached);
  if (r != 0) return failed(r, "vtSignFile failed: %s", true);
  // Signed, not stamped: the signature is kept for the caller when asked.
  const auto keepSigned = [&] {
    if (!signedOnly.empty() && ::rename(work.c_str(), signedOnly.c_str()) != 0)
      vt::diag("signed envelope not kept: %s", std::strerror(errno));
  };
  r = cssm.writeTemporalMarkForCadesT(cssm.serviceUrl(), QString::fromLatin1(hash),
                                      QString::fromStdString(user), password);
  if (r != 0) {
    keepSigned();
    return serviceFailed(r, cssm, true);
  }
  const QByteArray token = cssm.temporalMark().toLatin1();
  r = vtAttachTimeStampToken(output.c_str(), token.constData(), static_cast<size_t>(token.size()));
  if (r != 0) {
    const int64_t code = vtGetLastError();
    if (code == vt::err::kTimeStamp || code == vt::err::kTimeStampReply) keepSigned();
    return failed(r, "vtMakeMarkT failed: %s", true);
  }
  vtFinalize();
  return 0;
}

int SignUtilities::markFileCadesT(const std::string& input, const std::string& /*library*/,
                                  const std::string& output, const std::string& user,
                                  const vt::Secret& password, bool /*crypted*/, CssmLayer& cssm) {
  // The signature is read from the file and the token attached to it: no
  // card, no module.
  char hash[65] = {};
  int r = vtPrepareForMakeCades_T(input.c_str(), nullptr, 4096, hash);
  if (r != 0) {
    keepError();
    vt::diag("vtPrepareForMakeCades_T failed: %s", description()->c_str());
    return r;
  }
  r = cssm.writeTemporalMarkForCadesT(cssm.serviceUrl(), QString::fromLatin1(hash),
                                      QString::fromStdString(user), password);
  if (r != 0) return serviceFailed(r, cssm, false);
  const QByteArray token = cssm.temporalMark().toUtf8();
  r = vtAskToMArk(output.c_str(), token.constData(), static_cast<size_t>(token.size()));
  if (r != 0) {
    keepError();
    vt::diag("vtMakeMarkT failed: %s", description()->c_str());
    return r;
  }
  return 0;
}

int SignUtilities::markFileNotSigned(const std::string& input, const std::string& output,
                                     const std::string& user, const vt::Secret& password,
                                     CssmLayer& cssm) {
  char hash[65] = {};
  int r = vtUnsignedFileHash(input.c_str(), hash);
  if (r != 0) {
    keepError();
    vt::diag("vtPrepareForMakeCades_T failed: %s", description()->c_str());
    return r;
  }
  r = cssm.writeTemporalMarkForCadesT(cssm.serviceUrl(), QString::fromLatin1(hash),
                                      QString::fromStdString(user), password);
  if (r != 0) return serviceFailed(r, cssm, false);
  // Only a granted stamp over this file's digest, by a trusted authority, is kept.
  const QByteArray text = cssm.temporalMark().toUtf8();
  std::string digest;
  for (size_t i = 0; i < 64; i += 2)
    digest.push_back(static_cast<char>(std::stoi(std::string(hash + i, 2), nullptr, 16)));
  vt::ts::Token token;
  const auto fault = vt::ts::checkBase64Reply(
      std::string_view(text.constData(), static_cast<size_t>(text.size())), "SHA256", digest,
      token);
  if (fault != vt::ts::ReplyFault::None) {
    vt::setError(vt::ts::faultCode(fault), vt::ts::faultMessage(fault, token));
    keepError();
    vt::diag("vtAskToMArk failed: %s", description()->c_str());
    return -1;
  }
  // Like every output: no more readable than the file it stamps.
  struct stat in {};
  if (::stat(input.c_str(), &in) != 0 ||
      !vt::io::writeFileAtomically(
          output, {std::string_view(text.constData(), static_cast<size_t>(text.size()))},
          (in.st_mode & 07777) | S_IWUSR)) {
    vt::setError(vt::err::kFileWriteOpen, output);
    keepError();
    vt::diag("Error writing file at %s\n%s", output.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

int SignUtilities::verifyCryptedFile(const std::string& file, bool crl,
                                     const std::string& detached,
                                     const std::string& extractInto, bool extract) {
  const int init = initVerifierOnce();
  if (init <= 0) return init;
  const auto& calls = installedCalls();
  const std::string& tmp = tempFolder();
  // No earlier run's result is ever read as this one's.
  std::remove((tmp + "output.xml").c_str());
  calls.setVerifyOutputFile((tmp + "output.xml").c_str());
  calls.setCrlCheckPkcs7(crl);
  calls.setCrlCheckTimeStamp(crl);
  calls.setCrlCheckCa(crl);
  const int outcome =
      calls.verifyFile(file.c_str(),
                       !detached.empty()      ? detached.c_str()
                       : !extract            ? ""
                       : extractInto.empty() ? tmp.c_str()
                                             : extractInto.c_str(),
                       1);
  setLaunchDone();
  return outcome;
}

int SignUtilities::encryptDocument(const std::string& input, const std::string& output,
                                   vt::Secret& pin, const std::string& library) {
  const vt::WipeOnExit gone(pin);
  int r = 0;
  if (!open(library, "loading pkcs11 engine failed: %s", r)) return r;
  std::string keyId;
  r = FindEncipherCKAID(keyId);
  if (r == 0 && keyId.empty()) {
    vtSetLastError(vt::err::kKeyIdNotFound);
    r = -1;
  }
  if (r != 0) return failed(r, "FindCKAID failed: %s", false);
  if (!login(pin, r)) return r;
  if (vtEncodeSC(input.c_str(), output.c_str(), keyId) != 0) {
    failed(1, "loading pkcs11 engine failed: %s", false);
    return 1;
  }
  vtFinalize();
  return 0;
}

int SignUtilities::decryptDocument(const std::string& input, const std::string& output,
                                   vt::Secret& pin, const std::string& library) {
  const vt::WipeOnExit gone(pin);
  int r = 0;
  // A file that holds nothing enciphered is told before the token is used.
  if (checkEnvelope(input) != 0) return 1;
  if (!open(library, "loading pkcs11 engine failed: %s", r) || !login(pin, r)) return r;
  // The key is the one whose certificate the envelope names.
  if (vtDecodeSC(input.c_str(), output.c_str(), nullptr, std::string()) != 0) {
    failed(1, "loading pkcs11 engine failed: %s", false);
    return 1;
  }
  vtFinalize();
  return 0;
}

int SignUtilities::checkEnvelope(const std::string& input) {
  if (vtCheckEnvelope(input.c_str()) == 0) return 0;
  // What the file is, and the verdict on a signed one, are the news.
  const std::string detail = vtErrorDetail();
  description() = std::string(vtErrorText()) + (detail.empty() ? "" : ": " + detail);
  ::detail().clear();
  errorCode() = vtGetLastError();
  vt::diag("vtDecodeSC failed: %s", description()->c_str());
  return 1;
}

std::string SignUtilities::refactorAttributeName(const std::string& name) {
  // Characters, not bytes: the first UTF-8 sequence is kept as it is.
  const QString text = QString::fromStdString(name);
  if (text.isEmpty()) return name;
  const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return (text.left(first) + text.mid(first).toLower()).toStdString();
}

std::vector<std::string> SignUtilities::listingKeyIds(const std::string& listing) {
  std::vector<std::string> ids;
  size_t at = listing.find("CKA_ID : ");
  size_t skip = 9;
  while (at != std::string::npos) {
    const size_t start = at + skip;
    const size_t issuer = listing.find("Issuer:", start);
    if (issuer == std::string::npos) break;  // no id without its certificate
    ids.push_back(listing.substr(start, issuer - start));
    at = listing.find("CKA_ID :", issuer + 7);
    skip = 8;
  }
  return ids;
}

std::optional<std::string> SignUtilities::signatureCommonName(const std::string& listing) {
  size_t at = listing.find("CKA_ID : DS");
  if (at != std::string::npos) at = listing.find("Subject: ", at);
  if (at != std::string::npos) at = listing.find("CN=", at);
  if (at == std::string::npos) return std::nullopt;
  at += 3;
  const size_t end = listing.find_first_of("\n,/\r\t;\\", at);
  if (end == std::string::npos) return std::nullopt;
  return listing.substr(at, end - at);
}

std::optional<std::string> SignUtilities::cardInfoValue(const std::string& info,
                                                       const std::string& tag,
                                                       const std::string& end) {
  const size_t at = info.find(tag);
  if (at == std::string::npos) return std::nullopt;
  const size_t stop = info.find(end, at + tag.size());
  if (stop == std::string::npos) return std::nullopt;
  return trimmed(info.substr(at + tag.size(), stop - at - tag.size()));
}

QVariantList SignUtilities::showAllCertificates(const std::string& library) {
  if (vtInitialize(nullptr, library.c_str(), 0) != 0) {
    const QString text = QStringLiteral("Errore: %1").arg(QString::fromUtf8(vtErrorText()));
    vtFinalize();
    return errorList(text);
  }
  // Without a verifier (none installed) the list still comes, nothing in
  // it trusted.
  if (installedCalls().initVerifier && initVerifierOnce() <= 0) {
    vtFinalize();
    return errorList(QStringLiteral("Errore Inizializzazione Aubade"));
  }
  setLaunchDone();
  std::string listing;
  vtFindCertsInfo(listing);
  if (listing.empty() && vtGetLastError() != 0) {
    const QString text = QStringLiteral("Errore: %1").arg(QString::fromUtf8(vtErrorText()));
    vtFinalize();
    return errorList(text);
  }
  QVariantList out;
  const auto& calls = installedCalls();
  for (const std::string& cut : listingKeyIds(listing)) {
    const std::string id = trimmed(cut);
    std::string der;
    if (vtReadCertificate("DER", id, der) < 0) {
      const QString text = QStringLiteral("Errore: %1").arg(QString::fromUtf8(vtErrorText()));
      vtFinalize();
      return errorList(text);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const long length = static_cast<long>(der.size());
    char cn[64] = {};
    vtGetCommonName(bytes, length, cn, sizeof cn);
    // Trusted only when the verifier says the certificate's signature is a
    // listed CA's; without a verifier, nothing is. Not trusted only when a
    // CA list was read: one that could not be was not asked ("not checked",
    // with the list and why).
    const bool trusted = calls.showCertificates && calls.showCertificates(bytes, length);
    const std::string unread = !trusted && calls.caListUnread ? calls.caListUnread() : std::string();
    QVariantMap d;
    d.insert(QStringLiteral("ckaid"), QString::fromStdString(cut));
    d.insert(QStringLiteral("subject"), QString::fromUtf8(cn));
    d.insert(QStringLiteral("isTrusted"), trusted          ? QStringLiteral("trusted")
                                          : unread.empty() ? QStringLiteral("not trusted")
                                                           : QStringLiteral("not checked"));
    if (!unread.empty()) d.insert(QStringLiteral("trustNotChecked"), QString::fromStdString(unread));
    d.insert(QStringLiteral("imgPath"),
             trusted ? QStringLiteral("coccarda.png") : QStringLiteral("certificate.png"));
    d.insert(QStringLiteral("certificate"), QByteArray::fromStdString(der));
    out.append(d);
  }
  vtFinalize();
  return out;
}

std::optional<std::string> SignUtilities::certName(const std::string& library) {
  vt::diag("%s", library.c_str());
  auto failure = [] {
    std::string text = std::string("Errore: ") + vtErrorText();
    vtFinalize();
    return text;
  };
  if (vtInitialize(nullptr, library.c_str(), 0) != 0) return failure();
  // The certificate of the key the signing methods sign with, found the
  // same way (certificates are read without a login).
  std::string keyId;
  if (ReadAllCerts(keyId) != 0) return failure();
  if (keyId.empty()) {
    vtFinalize();
    return std::nullopt;
  }
  std::string der;
  if (vtReadCertificate("DER", keyId, der) < 0) return failure();
  vtFinalize();
  return subjectCommonName(der);
}

std::optional<std::string> SignUtilities::getCardInfo(const std::string& library) {
  if (vtInitialize(nullptr, library.c_str(), 0) != 0) {
    keepError();
    vt::diag("loading pkcs11 engine failed: %s", description()->c_str());
    vtFinalize();
    return std::nullopt;
  }
  std::string text;
  if (vtCardInfoText(text) != 0) {
    keepError();
    vt::diag("loading pkcs11 engine failed: %s", description()->c_str());
  }
  vtFinalize();
  return text;
}
