/*
 * Reads PKCS#7 signed files, writes out their content, and gathers the certificate and names of
 * each signer; it also hashes and copies files. Work methods return 0 or a number that has a
 * message in the table built by the constructor. getCertificateInfo fills signers_, and the
 * getters by index, pemData and showCertificateFirm read from it, so it has to run first. verify
 * leaves its finding in verified_, apart from its return code, and digest keeps the last good hash
 * in digest_.
 */
#include "CssmLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "CssmLog.h"
#include "OwnedFile.h"
#include "vtCrypto.h"
#include "vtFileIO.h"
#include "vtOpenSsl.h"

// The threshold is warning, so the qCInfo lines below stay silent unless the category is enabled
// by logging rules.
Q_LOGGING_CATEGORY(lcCssm, "orvo.cssm", QtWarningMsg)

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The file as a PKCS#7 structure: 0, 5 (unreadable) or 21 (not PKCS#7).
int readPkcs7(const QString& file, Pkcs7Ptr& out, struct stat* st = nullptr) {
  std::string bytes;
  const std::string path = localPath(file);
  if (!vt::io::readFile(path, bytes)) return 5;
  // st is filled for callers that need the file's mode. Failing to get it counts as unreadable, so
  // after a 0 the structure can be relied on.
  if (st && ::stat(path.c_str(), st) != 0) return 5;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Expects DER, so a PEM text ends as 21. d2i_PKCS7 moves p, which is why it is not the pointer
  // of the string itself.
  out.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
  if (!out || !PKCS7_type_is_signed(out.get())) return 21;
  return 0;
}

// "/C=IT/O=.../CN=..." as openssl prints with -nameopt compat.
QString oneLine(const X509_NAME* name) {
  // With a null buffer OpenSSL allocates the text, which must go back through OPENSSL_free. Bytes
  // outside printable ASCII come as \xHH escapes; commonName therefore converts the name itself
  // instead of cutting it from this line.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (!text) return {};
  QString out = QString::fromUtf8(text);
  OPENSSL_free(text);
  return out;
}

// The first commonName, converted to UTF-8 from whatever string type holds it.
QString commonName(const X509_NAME* name) {
  // The -1 starts the search before the first entry; passing 0 would skip entry 0.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
  OPENSSL_free(utf8);
  return text;
}

// The value after `key` ("/O=") in a one-line name, up to the next "/".
QString field(const QString& line, const QString& key) {
  // In "/C=IT/O=Ente/CN=X" the key "/O=" is found at 5, the value starts at 8 and the next slash
  // is at 12, which gives "Ente". The "=" in the key keeps "/OU=" from matching.
  const int at = line.indexOf(key);
  if (at < 0) return {};
  const int from = at + key.size();
  const int end = line.indexOf(QLatin1Char('/'), from);
  return line.mid(from, end < 0 ? -1 : end - from);
}

}  // namespace

CssmLayer::CssmLayer(QObject* parent) : QObject(parent) {
  qCInfo(lcCssm, "CssmLayer initialize");
  const char* const table[][2] = {
      {"1", "Attenzione!\rImpossibile trovare dispositivo di firma.\r"},
      {"2",
       "Inizializzazione della smartcard non riuscita!\rProvare a riavviare PCSCD da "
       "Preferenze."},
      {"3", "Errore apertura sessione smartcard!\rProvare a riavviare PCSCD da Preferenze."},
      {"4", "Pin errato!"},
      {"5", "Impossibile leggere il file!"},
      {"6", "Errore inizializzazione ricerca chiave privata!"},
      {"7", "Errore ricerca chiave privata!"},
      {"8", "Errore finalizzazione ricerca chiave privata!"},
      {"9", "Errore inizializzazione firma documento!"},
      {"10", "Errore firma documento! Verificare che il pin sia corretto!"},
      {"11", "Errore di scrittura del file!"},
      {"12", "Errore buffer memoria!"},
      {"13", "Errore X509!"},
      {"14", "Errore Pkcs7!"},
      {"15", "Errore impostazione Pkcs7!"},
      {"16", "Impossibile aggiungere il firmatario!"},
      {"17", "Errore di caricamento del file!"},
      {"18", "Impossibile caricare il documento!"},
      {"19", "Impossibile inizializzare i dati del documento!"},
      {"20", "Impossibile scrivere il documento!"},
      {"21", "Grave Errore lettura!"},
      {"22", "Impossibile Inizializzare pkcs7!"},
      {"23", "Errore ricerca certificato!"},
      {"24", "Errore marca temporale!"},
      {"25", "Errore scrittura file origine!"},
      {"26", "Errore creazione marca temporale!"},
      {"27",
       "Errore scrittura marca temporale! Verificare credenziali e connessione a "
       "Internet."},
      {"28", "Errore scrittura finale marca temporale!"},
      {"29", "Hai inserito un pin nullo!"},
      {"30", "Errore di verifica pin!"},
      {"31", "Non hai inserito correttamente il nuovo pin!"},
      {"100", "Errore generico durante la firma digitale!"},
      {"160", "PIN Errato!"},
      {"164", "Pin bloccato!"},
      {"1300", "Identificazione fallita: password errata!"},
  };
  // The keys are the codes as decimal text, so a number has to be turned into a string before it
  // is looked up.
  for (const auto& row : table)
    errorMessages_.insert(QString::fromLatin1(row[0]), QString::fromUtf8(row[1]));
}

CssmLayer::~CssmLayer() = default;

int CssmLayer::attach() { return 0; }

int CssmLayer::verify(const QString& file, const QString& out) {
  // Reset first, so that an early return cannot leave the finding for an earlier file in place.
  verified_ = false;
  // Done before anything is read: with out naming the same file, the extracted content would
  // overwrite the signatures.
  if (vt::io::sameFile(localPath(file), localPath(out))) {
    qCWarning(lcCssm, "verify: %s: the content would replace the signed file", qUtf8Printable(out));
    return 5;
  }
  Pkcs7Ptr p7;
  // Used for the mode of the output alone. Owner write is added to it, so a signed file with 0440
  // gives a content file with 0640.
  struct stat st {};
  const int r = readPkcs7(file, p7, &st);
  if (r != 0) return r;
  vt::BioPtr content(BIO_new(BIO_s_mem()));
  vt::StorePtr store(X509_STORE_new());
  if (!content || !store) return 12;
  // Signature values are checked, certificate chains are not.
  verified_ = PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, content.get(),
                           PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
  // A failed check leaves entries in OpenSSL's error queue; they are dropped because the finding
  // is already in verified_. The return value goes on to tell whether the content was written, so
  // callers must ask for both.
  ERR_clear_error();
  char* data = nullptr;
  const long n = BIO_get_mem_data(content.get(), &data);
  // The content is the signed file's: never more readable than it.
  if (!vt::io::writeFileAtomically(localPath(out), {std::string_view(data, static_cast<size_t>(n))},
                                   (st.st_mode & 07777) | S_IWUSR))
    return 5;
  return 0;
}

int CssmLayer::getCertificateInfo(const QString& file) {
  // Cleared before reading, so after a failure the getters find no signers rather than those of
  // the previous file.
  signers_.clear();
  Pkcs7Ptr p7;
  const int r = readPkcs7(file, p7);
  if (r != 0) return r;
  // infos and certs belong to p7 and must not be freed here. d.sign may be used because readPkcs7
  // accepts signed structures only; its certificate list can still be null.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  STACK_OF(X509)* certs = p7->d.sign ? p7->d.sign->cert : nullptr;
  const int count = infos ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
  qCInfo(lcCssm, "signersNum: %d", count);
  for (int i = 0; i < count; ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
    Signer s;
    // The certificate is found by issuer and serial number, the pair a signer info names it by.
    // Without a match all fields of the entry stay empty, and the positions still follow those of
    // the signer infos.
    X509* cert = certs && si->issuer_and_serial
                     ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                      si->issuer_and_serial->serial)
                     : nullptr;
    if (cert) {
      // Being null makes i2d_X509 allocate the buffer. After a failure it is still null, which
      // OPENSSL_free accepts.
      unsigned char* der = nullptr;
      const int len = i2d_X509(cert, &der);
      if (len > 0) s.der = QByteArray(reinterpret_cast<const char*>(der), len);
      OPENSSL_free(der);
      s.subject = oneLine(X509_get_subject_name(cert));
      s.issuer = oneLine(X509_get_issuer_name(cert));
      s.subjectCN = commonName(X509_get_subject_name(cert));
      s.issuerCN = commonName(X509_get_issuer_name(cert));
    }
    signers_.push_back(std::move(s));  // one entry per signer, found or not
  }
  return 0;
}

// The range is tested before the cast, as a negative i would turn into a huge index. An empty
// result means either a bad index or a signer whose certificate was not found.
QByteArray CssmLayer::certificateAtIndex(int i) const {
  return i >= 0 && i < signersNum() ? signers_[static_cast<size_t>(i)].der : QByteArray();
}

// The entries are DER bytes, not PEM text. Signers without a certificate contribute an empty
// entry, so positions match the index of the other getters.
QList<QByteArray> CssmLayer::pemData() const {
  QList<QByteArray> out;
  for (const auto& s : signers_) out.append(s.der);
  return out;
}

// Each use defines one getter. A bad index gives a null QString, which the name methods below pass
// on as a null result.
#define CSSM_SIGNER_FIELD(getter, member)                                                    \
  QString CssmLayer::getter(int i) const {                                                   \
    return i >= 0 && i < signersNum() ? signers_[static_cast<size_t>(i)].member : QString(); \
  }
CSSM_SIGNER_FIELD(issuerCN, issuerCN)
CSSM_SIGNER_FIELD(subjectCN, subjectCN)
CSSM_SIGNER_FIELD(issuer, issuer)
CSSM_SIGNER_FIELD(subject, subject)
#undef CSSM_SIGNER_FIELD

QString CssmLayer::cognomeSoggetto(int i) const {
  // The common name is split at slashes: for "A/B/C" this gives "A" and nomeSoggetto gives "B".
  // Without a slash the whole name is returned here and nomeSoggetto returns nothing.
  const QString cn = subjectCN(i);
  if (cn.isNull()) return {};
  return cn.section(QLatin1Char('/'), 0, 0);
}

QString CssmLayer::nomeSoggetto(int i) const {
  const QString cn = subjectCN(i);
  const int slash = cn.indexOf(QLatin1Char('/'));
  if (slash < 0) return {};
  return cn.mid(slash + 1).section(QLatin1Char('/'), 0, 0);
}

QString CssmLayer::organizzazione(int i) const { return field(subject(i), QStringLiteral("/O=")); }
QString CssmLayer::paese(int i) const { return field(subject(i), QStringLiteral("/C=")); }

// Shows the last signer's certificate through the viewer_ callback; without signers, callback or
// certificate it does nothing.
void CssmLayer::showCertificateFirm() {
  if (signers_.empty() || !viewer_) return;
  const QByteArray der = signers_.back().der;
  if (!der.isEmpty()) viewer_(der);
}

int CssmLayer::digest(const QString& path) {
  std::string bin;
  // Cleared so that a value found after the failure stems from this call; EIO stands in when none
  // was set. The 20 below is the byte length of a SHA-1 hash, and on failure digest_ keeps its
  // earlier value.
  errno = 0;
  if (vtDigest(localPath(path).c_str(), nullptr, 0, "SHA1", bin, "BIN") != 0 || bin.size() != 20) {
    setError(static_cast<unsigned>(errno ? errno : EIO));
    return 5;
  }
  digest_ = QByteArray(bin.data(), static_cast<qsizetype>(bin.size()));
  return 0;
}

QString CssmLayer::digest() const { return QString::fromLatin1(digest_.toHex()); }

// The destination comes first. Failures return 25 and leave the reason in errno. The thread check
// only logs; the copy is made in any case.
int CssmLayer::saveOriginAtPath(const QString& destination, const QString& source) {
  // A copy can be long (a large file): in an application with windows it
  // is made off the thread that draws them, else they stay undrawn.
  if (const QCoreApplication* app = QCoreApplication::instance();
      app && app->inherits("QGuiApplication") && QThread::currentThread() == app->thread())
    qCWarning(lcCssm, "a file copied on the thread that draws the windows");
  if (QFileInfo(destination).isDir()) {
    errno = EISDIR;
    return 25;
  }
  int why = 0;
  {
    const std::string from = localPath(source);
    const int fd = foundation::openRegularFile(from.c_str(), O_RDONLY);
    if (fd < 0) return 25;
    struct stat st {};
    // Asks the open descriptor, not the path, so type and mode are those of the very file being
    // copied even if the path changes meanwhile.
    if (fstat(fd, &st) != 0) {
      why = errno;
    } else if (!S_ISREG(st.st_mode)) {
      why = EINVAL;
    } else {
      // The steps run in the order open, copy, commit, and stop at the first failure. The reason
      // is saved in why at once, before the output's destructor and close can change errno.
      vt::io::Output out(localPath(destination));
      errno = 0;
      if (!(out.open() && vt::io::copyInto(fd, out) && out.commit((st.st_mode & 07777) | S_IWUSR)))
        why = errno ? errno : EIO;
    }
    ::close(fd);
  }
  // What the closing and the dropped output did to errno is not the reason.
  errno = why;
  return why ? 25 : 0;
}

// Created on first use and then kept in folder_, so later calls return the same path. After a
// failure folder_ is emptied again, and the next call makes a new attempt.
QString CssmLayer::privateFolder() {
  if (!folder_) {
    folder_ = std::make_unique<vt::io::PrivateFolder>("orvo-m7m");
    if (folder_->path().empty()) {
      folder_.reset();
      return {};
    }
  }
  return QFile::decodeName(QByteArray::fromStdString(folder_->path()));
}
