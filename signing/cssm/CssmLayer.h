// The application's crypto service object: file digests for the web
// time-stamp service, signed-file reading (content, signers' names and
// certificates), m7m packing and unpacking, and the web time-stamp client.
// One instance per application; every call comes from the thread that owns
// it, which runs a Qt event loop (the web client needs a QCoreApplication).
//
// Results are 0 for success, else a key of errorMessages().
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vt {
class Secret;
}

namespace vt::io {
class PrivateFolder;
}

class CssmLayer : public QObject {
  Q_OBJECT

 public:
  explicit CssmLayer(QObject* parent = nullptr);
  ~CssmLayer() override;

  // Digests run over OpenSSL's EVP: there is no service to attach; always 0.
  int attach();

  // Verifies a DER PKCS#7 signed file's signatures (not the certificate
  // chains) and writes its content to `out`: 0 (verified() tells the
  // outcome), 5 (a file cannot be opened or written, or `out` is the signed
  // file itself), 21 (not PKCS#7).
  int verify(const QString& file, const QString& out);
  // Reads the signers of a DER PKCS#7 file: 0, 5 or 21. The per-signer lists
  // below hold this file's signers only, one entry each.
  int getCertificateInfo(const QString& file);

  bool verified() const { return verified_; }
  int signersNum() const { return static_cast<int>(signers_.size()); }
  QByteArray certificateAtIndex(int i) const;  // DER, empty when out of range
  QList<QByteArray> pemData() const;           // DER of every signer (despite the name)
  QString cognomeSoggetto(int i) const;        // commonName up to the first "/"
  QString nomeSoggetto(int i) const;           // after it; null when missing
  QString organizzazione(int i) const;         // value after "/O=" in the one-line subject
  QString paese(int i) const;                  // value after "/C="
  QString issuerCN(int i) const;
  QString subjectCN(int i) const;
  QString issuer(int i) const;  // one-line names: "/C=IT/O=.../CN=..."
  QString subject(int i) const;
  const QMap<QString, QString>& errorMessages() const { return errorMessages_; }

  // Shows the last signer's certificate through the viewer the application
  // installed (a dialog that gives no trust verdict). Nothing without signers.
  void showCertificateFirm();
  void setCertificateViewer(std::function<void(const QByteArray& der)> viewer) {
    viewer_ = std::move(viewer);
  }

  // SHA-1 of a file, read in pieces: 0, or 5 with error() set.
  int digest(const QString& path);
  QString digest() const;  // 40 lower-case hex digits of the last digest
  QByteArray digestBytes() const { return digest_; }
  void setError(unsigned code) { error_ = QStringLiteral("Err%1").arg(code); }
  QString error() const { return error_; }

  // Copies `source` to `destination` through a temporary file put in place
  // at the end: 0, or 25 (a folder, or the copy failed; the old file stays)
  // with errno telling why.
  int saveOriginAtPath(const QString& destination, const QString& source);

  // ---- m7m (CssmMime.cpp) ----
  // Packs the envelope P and temporalMark() into an m7m at `m7m`: 0, or 19
  // (no time-stamp text, the name holds a double quote or a line end, the
  // output is the envelope, or the file cannot be written; the old file then
  // stays). The parts are named by file name alone (`name`, else P's), the
  // time-stamp part by its own (vt::m7m::stampName): no folder is told.
  int MIMEPack(const QString& p7m, const QString& m7m, const QString& name = QString());
  // Splits an m7m: the envelope goes to `p7m`, the time-stamp text to
  // temporalMark(). 0, 5 (unreadable), 21 (not an m7m of this layout) or 20
  // (the envelope cannot be written, or `p7m` is the m7m itself); nothing is
  // written on failure.
  int MIMEUnpack(const QString& m7m, const QString& p7m);
  // The signed copy of `file` that the combined method packs, in a private
  // folder of this object: "<folder>/orvoTempMarca.<extension>.p7m".
  QString tempFilep7mOfFile(const QString& file);
  // Time-stamps the envelope, `file` itself (soloMarca) or
  // tempFilep7mOfFile(file), over its SHA-1 at serviceUrl() and packs both
  // into `out`: the stamp covers the signatures packed. 0, 26 (digest), 27
  // (service, or a stamp that is not to be used: markFault() says why), 28
  // (packing).
  int marcaturaTemporaleFile(const QString& file, const QString& out, const QString& user,
                             const vt::Secret& password, bool soloMarca);
  int marcaturaTemporaleFile(const QString& file, const QString& out, const QString& user,
                             const QString& password, bool soloMarca);
  // Why the last stamp of marcaturaTemporaleFile was refused (the reply's
  // fault, with a rejection's status text and failInfo); empty otherwise.
  QString markFault() const { return markFault_; }
  // The signing layer's code of that fault (vt::ts::faultCode).
  int64_t markFaultCode() const { return markFaultCode_; }
  // The file the last marcaturaTemporaleFile could not write, with the
  // system's cause ("<path>: spazio esaurito sul disco"); empty otherwise.
  QString writeFault() const { return writeFault_; }
  void setServiceUrl(const QString& url) { serviceUrl_ = url; }
  QString serviceUrl() const { return serviceUrl_; }

  // ---- web time-stamp client (CssmWeb.cpp) ----
  // The password is taken as our wiping secret (UTF-8); the QString forms,
  // for callers that were handed one, go through a secret at once.
  // A time-stamp over the last digest(): 0, or 24.
  int writeTemporalMark(const QString& url, const QString& user, const vt::Secret& password);
  int writeTemporalMark(const QString& url, const QString& user, const QString& password);
  // A time-stamp over a given hash text: 0, or 24.
  int writeTemporalMarkForCadesT(const QString& url, const QString& hash, const QString& user,
                                 const vt::Secret& password);
  int writeTemporalMarkForCadesT(const QString& url, const QString& hash, const QString& user,
                                 const QString& password);
  // The service's description of the time-stamps left, the whole reply, or
  // the fixed text when there is no reply.
  QString verifyTemporalMark(const QString& url, const QString& user, const vt::Secret& password);
  QString verifyTemporalMark(const QString& url, const QString& user, const QString& password);
  // Has the service check temporalMark() against the last digest(): 0
  // checked (markDate, markSerialNumber set), 1 the reply holds no
  // "UTCTime=" with 14 digits and "Z" and "SN=" with 8 characters, 2 no reply.
  int verificaHash(const QString& url);
  // YYYYMMDDhhmmss as a UTC date; invalid for anything else.
  static QDateTime utc2Date(const QString& digits);
  QDateTime markDate() const { return markDate_; }
  QString markSerialNumber() const { return markSerialNumber_; }

  QString temporalMark() const { return temporalMark_; }
  void setTemporalMark(const QString& text) { temporalMark_ = text; }
  QByteArray temporalMarkData() const { return temporalMarkData_; }
  void setTemporalMarkData(const QByteArray& data) { temporalMarkData_ = data; }

  // Deadline of a service request: the whole request and reply, and the
  // longest silence within it.
  static constexpr int kRequestTimeoutMs = 5000;
  // The deadline in force: kRequestTimeoutMs, unless a test program has
  // lengthened it, so that a local test service on a loaded machine is
  // not taken for a dead one (0 or less restores kRequestTimeoutMs).
  static int requestTimeoutMs();
  static void setRequestTimeoutForTests(int milliseconds);
  // Largest service reply read.
  static constexpr qint64 kMaxReplyBytes = 2 << 20;

  // POSTs the form (URL-encoded); the body of a 2xx reply, or false (no
  // reply). The form may hold the account's password: once the request is
  // over its bytes are wiped in place, in every copy sharing them.
  static bool post(const QString& url, QByteArray& form, QByteArray& reply);
  // Why the last request of this thread got no usable reply, in the words
  // orvo-cli and the application show ("connessione rifiutata da
  // 127.0.0.1:1", "nessuna risposta completa entro 5 s", "il servizio ha
  // risposto HTTP 500", "certificato del servizio rifiutato: ..."); empty
  // after a request that was answered.
  static QString lastRequestFailure();
  // The host (and port) of a service address, as the user is told of it.
  static QString serviceName(const QString& url);
  // Ends every request under way, in any thread, as soon as it can
  // (cancelled by the user: "richiesta annullata"); requests started after
  // allowRequests() go again.
  static void cancelRequests();
  static void allowRequests();

 private:
  struct Signer {
    QByteArray der;
    QString subject, issuer, subjectCN, issuerCN;
  };
  static bool send(const QString& url, const QByteArray& form, QByteArray& reply);
  QString privateFolder();

  bool verified_ = false;
  std::vector<Signer> signers_;
  QByteArray digest_;
  QString error_;
  QMap<QString, QString> errorMessages_;
  QString temporalMark_;
  QByteArray temporalMarkData_;
  QDateTime markDate_;
  QString markSerialNumber_;
  QString serviceUrl_;
  QString markFault_;
  int64_t markFaultCode_ = 0;
  QString writeFault_;
  std::function<void(const QByteArray&)> viewer_;
  std::unique_ptr<vt::io::PrivateFolder> folder_;
};
