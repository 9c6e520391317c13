// The verification on open: the file verified, its kind judged, its viewer
// and toolbar chosen from the verdict; an m7m's envelope and stamp; what
// the window cannot show, told.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QGroupBox>

#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <utility>

#include "Alerts.h"
#include "AppLocale.h"
#include "AppLog.h"
#include "CssmLayer.h"
#include "DocumentKind.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "Parser.h"
#include "RevocationCheck.h"
#include "SignUtilities.h"
#include "Verdict.h"
#include "VerifyStop.h"

using namespace documentkind;

namespace {

// The items that sign: off when the user cannot see what would be signed.
const QStringList kSigningItems = {"sign", "signAndMark", "signPDF", "signAndMarkPDF"};

QString withoutP7m(QString name) {
  while (name.endsWith(QLatin1String(".p7m"), Qt::CaseInsensitive)) name.chop(4);
  return name;
}

// Escape pressed on a window (its controls off while it works): `escape`.
class EscapeKey : public QObject {
 public:
  EscapeKey(QWidget* window, std::function<void()> escape) : QObject(window), escape_(std::move(escape)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(e)->key() != Qt::Key_Escape)
      return QObject::eventFilter(watched, e);
    escape_();
    return true;
  }

 private:
  std::function<void()> escape_;
};

std::function<void()>& verificationHold() {
  static std::function<void()> hold;
  return hold;
}

}  // namespace

struct MyDocument::VerificationRun {
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
};

void MyDocument::setVerificationHold(std::function<void()> hold) { verificationHold() = std::move(hold); }

bool MyDocument::stopVerification(bool evenWaiting) {
  if (!verification_ || (!evenWaiting && !verification_->started)) return false;
  verification_->stop = true;
  // Asked once: the work stops at its next chunk.
  sheet_->cancelButton()->setEnabled(false);
  return true;
}

void MyDocument::addNote(const QString& text) {
  note_->setText(note_->text().isEmpty() ? text : note_->text() + QLatin1Char('\n') + text);
  note_->setVisible(true);
  centralWidget()->layout()->activate();
}

void MyDocument::addProblem(const QString& text) {
  addNote(text);
  problems_.append(text);
}

QMessageBox* MyDocument::tellProblems() {
  if (problems_.isEmpty() || closed_) return nullptr;
  return openAlert(this, QStringLiteral("Errore"), problems_.join(QLatin1Char('\n')));
}

bool MyDocument::load() {
  const QPointer<MyDocument> self(this);
  if (!loadFile()) return false;
  if (!alive(self)) return false;
  // The verdict on open did not look at revocation: the check runs now,
  // in the background, the window shown and answering meanwhile.
  if (isSigned_ && revocationDue_) startRevocationCheck();
  // Only then what the opening has to tell, over this window alone: no
  // other window, and no file still to open, waits for the answer.
  for (const OpeningAlert& a : std::as_const(openingAlerts_))
    openAlert(this, a.title, a.text, static_cast<QMessageBox::Icon>(a.icon), a.button);
  openingAlerts_.clear();
  return true;
}

bool MyDocument::loadFile() {
  const QPointer<MyDocument> self(this);
  const QFileInfo info(path_);
  date_->setText(italianDateTime(info.lastModified()));
  isCrypted_ = false;
  // Nothing works before the verdict.
  updateEnabledItemsDisable(toolbarIdentifiers());
  QStringList disabled = {QStringLiteral("signAndMarkPDF"), QStringLiteral("signPDF")};

  // A detached signature is verified over the document beside it.
  detached_ = detachedDocumentFor(path_);
  const bool detachedHere = !detached_.isEmpty() && QFileInfo(detached_).isFile();
  if (!detached_.isEmpty() && !detachedHere)
    addProblem((stampsTheDocumentBeside(path_)
                    ? QStringLiteral("La marca temporale %1 si verifica con il documento marcato accanto "
                                     "ad essa, %2, che non è stato trovato.")
                    : QStringLiteral("La firma separata %1 si verifica con il documento firmato accanto "
                                     "ad essa, %2, che non è stato trovato."))
                   .arg(shownFileName(info.fileName()), shownFileName(QFileInfo(detached_).fileName())));

  QString kind, content;
  QStringList parts;
  // Only a content the window shows is written out at open (a large
  // envelope of anything else is verified as the command line does it,
  // reading it once and writing nothing); "Salva Originale" extracts the
  // rest when asked.
  const QString contentName = detached_.isEmpty() ? envelopeContentName(info) : QString();
  const bool extract = contentName.isEmpty() || hasViewer(QFileInfo(contentName).suffix().toLower());
  bool verified = verifySignedFile(path_, &kind, &content, &parts, extract);
  if (!alive(self)) return false;
  // Judged a kind whose parts the window shows (an XML signature, a
  // time-stamped data file) under an envelope's name: verified again with
  // them extracted.
  if (!extract && !verificationCancelled_ &&
      (kind == QLatin1String("XML file") || kind == QLatin1String("TSD file"))) {
    verified = verifySignedFile(path_, &kind, &content, &parts, true);
    if (!alive(self)) return false;
  }
  if (verificationCancelled_) {
    // Stopped before its verdict: nothing of the file is judged, shown,
    // signed or saved, and nothing it extracted is kept.
    isSigned_ = false;
    signerBox_->setVisible(false);
    viewers_->setCurrentIndex(kNoViewer);
    folder_.reset();
    addNote(QStringLiteral("Operazione annullata: la verifica di %1 non è stata eseguita.")
                .arg(shownFileName(info.fileName())));
    QStringList none = toolbarIdentifiers();
    none.removeAll(QStringLiteral("availableMarks"));
    updateEnabledItemsDisable(none);
    return true;
  }
  isSigned_ = verified;
  signerBox_->setVisible(isSigned_);
  // The verifier's judgement picks the viewer, never the name alone.
  type_ = typeForKind(kind, path_);
  if (!isSigned_ && (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m") ||
                     !detached_.isEmpty())) {
    addNote(QStringLiteral("Impossibile verificare il file: nessuna firma verificata"));
    // Nothing is signed or stamped over an envelope the verifier could
    // not read: what would be signed is not known. (A detached signature
    // without its document keeps "Marca": its signature is there.)
    if (detached_.isEmpty() && (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m")))
      disabled << kSigningItems << QStringLiteral("mark");
    // The verifier's reason, never what the envelope's name would suggest.
    if (type_ == QLatin1String("p7m") && !fileError_.isEmpty())
      addProblem(QStringLiteral("Impossibile leggere il file %1: %2").arg(shownFileName(info.fileName()), fileError_));
  }

  const QString ext = info.suffix().toLower();
  // An enciphered file shows nothing of what it holds: the window says
  // what it is and where it is read, and nothing is signed over it.
  if (!isSigned_ && kEncryptType.contains(ext)) {
    addNote(QStringLiteral("Il file %1 è un documento cifrato: per leggerlo usa \"Decifra un "
                           "documento\" nella finestra principale.")
                .arg(shownFileName(info.fileName())));
    disabled << kSigningItems << QStringLiteral("saveOrigin");
  }
  // A time-stamp file alone: its verdict is shown, but what it stamps is
  // not here to be seen, signed or saved.
  const bool stampsOnly =
      isSigned_ && std::none_of(signers_.cbegin(), signers_.cend(), [](const QVariantMap& r) {
        return r.contains(QStringLiteral("VerificaFirma"));
      });
  if (stampsOnly) disabled << kSigningItems;
  if (kind == QLatin1String("XML file") && !parts.isEmpty()) {
    // What an XML signature signs is what its References cover, each
    // document in the viewer its own octets were judged for: never the
    // XML around it, nor anything unsigned beside it.
    for (const QString& part : parts) documentParts_.append(QDir(ownFolder()).filePath(QFileInfo(part).fileName()));
    {
      // The first part is shown once, below.
      const QSignalBlocker quiet(partTabs_);
      for (int i = 0; i < documentParts_.size(); ++i)
        partTabs_->addTab(QStringLiteral("Documento %1").arg(i + 1));
    }
    partTabs_->setVisible(documentParts_.size() > 1);
    showDocumentPart(0);
  } else if (kind == QLatin1String("XML file") && isSigned_) {
    // No document of the file covered (refused, or files beside it
    // signed): nothing of it is shown as signed.
    disabled << QStringLiteral("saveOrigin");
    viewers_->setCurrentIndex(kNoViewer);
    addNote(QStringLiteral("Nessun documento firmato contenuto nel file da mostrare."));
  } else if (type_ == QLatin1String("PdfType")) {
    disabled.removeAll(QStringLiteral("signPDF"));
    disabled.removeAll(QStringLiteral("signAndMarkPDF"));
    disabled.append(QStringLiteral("saveOrigin"));
    if (!showContent(path_, QStringLiteral("pdf")))
      disabled << kSigningItems;
    else if (!isSigned_)
      // A PDF shown without a signature says so.
      addNote(QStringLiteral("Il file non contiene nessuna PDF Signature"));
  } else if (kind == QLatin1String("TSD file") && isSigned_ && !content.isEmpty() &&
             QFileInfo(content).isFile() &&
             QFileInfo(content).absolutePath() == QFileInfo(ownFolder()).absoluteFilePath()) {
    // The document a time-stamped data file holds, as the verifier wrote
    // it into this window's folder: shown and saved like a p7m's.
    fileNameSource_ = content;
    const QString contentExt = QFileInfo(content).suffix().toLower();
    const bool viewer = kImageType.contains(contentExt) || kPdfType.contains(contentExt) ||
                        kTextType.contains(contentExt) || kHtmlType.contains(contentExt);
    showContent(content, viewer ? contentExt : QString());
  } else if (type_ == QLatin1String("ImageType") || type_ == QLatin1String("TextType") ||
             type_ == QLatin1String("HtmlType") || type_ == QLatin1String("otherType")) {
    QString shownAs = ext;
    if (type_ == QLatin1String("otherType"))
      shownAs.clear();
    else if (type_ == QLatin1String("TextType") && !kTextType.contains(ext))
      shownAs = QStringLiteral("txt");  // judged XML, whatever its name
    showContent(path_, shownAs);
    // Nothing signed inside to be saved.
    disabled << QStringLiteral("saveOrigin");
  } else if (type_ == QLatin1String("p7m") || type_ == QLatin1String("m7m")) {
    if (type_ == QLatin1String("p7m")) {
      isCrypted_ = true;
      updateEnabledItemsDisable(disabled);
      if (!detached_.isEmpty()) {
        fileNameSource_ = detachedHere ? detached_ : QString();
        // Without the signed document there is nothing to sign: the
        // signature file itself is not what its signer signed.
        if (!detachedHere) disabled << kSigningItems;
      } else {
        // An envelope under another name: the content as the verifier
        // named it.
        const QString name = !contentName.isEmpty() ? contentName : QFileInfo(content).fileName();
        fileNameSource_ = name.isEmpty() ? QString() : QDir(ownFolder()).filePath(name);
        // Not extracted at open: saved by extracting it then.
        contentDeferred_ = !extract && isSigned_ && !fileNameSource_.isEmpty();
      }
    } else {
      const std::optional<bool> read = openMarked(disabled);
      if (!read) return false;
      if (!*read) {
        updateEnabledItemsDisable(disabled);
        return true;
      }
    }
    // Nothing to save when nothing was extracted, nor is to be.
    if (!contentDeferred_ && (fileNameSource_.isEmpty() || !QFileInfo(fileNameSource_).isFile()))
      disabled << QStringLiteral("saveOrigin");
    const QString contentExt = QFileInfo(fileNameSource_).suffix().toLower();
    if (fileNameSource_.isEmpty() || !QFileInfo(fileNameSource_).isFile() ||
        (!kImageType.contains(contentExt) && !kPdfType.contains(contentExt) &&
         !kTextType.contains(contentExt) && !kHtmlType.contains(contentExt))) {
      updateEnabledItemsDisable(disabled);
      return true;  // no viewer
    }
    if (!showContent(fileNameSource_, contentExt)) disabled << kSigningItems;
  }
  updateEnabledItemsDisable(disabled);
  return true;
}

bool MyDocument::runVerifier(const QString& file, bool extract, VerifierAnswer* out, bool* stopped) {
  *stopped = false;
  VerifierAnswer got;
  // Copies: the window may be gone before the work ends.
  const std::string path = file.toStdString();
  const QString beside = detachedDocumentFor(file);
  const std::string detached =
      !beside.isEmpty() && QFileInfo(beside).isFile() ? beside.toStdString() : std::string();
  const QString verifiedFile = file;
  // The content goes straight into this window's own folder: another
  // window's verification of a file of the same name cannot take it.
  const std::string into = extract ? ownFolder().toStdString() + '/' : std::string();
  // Waiting for its turn, the verification can be given up: the window
  // closes. Once it runs, "Annulla" (or Escape, on the sheet or the
  // window) stops it between chunks of what it reads.
  const auto run = std::make_shared<VerificationRun>();
  verification_ = run;
  const std::function<void()> hold = verificationHold();
  sheet_->setCancellable(true);
  sheet_->cancelButton()->setEnabled(true);
  const QPointer<EscapeKey> escape = new EscapeKey(this, [this] { emit sheet_->cancelRequested(); });
  const bool done = offGui(
      [&, run] {
        if (run->stop) return;  // given up while waiting
        run->started = true;
        const verify::StopQuestion question([run, hold] {
          if (hold) hold();
          return run->stop.load();
        });
        got.answer = SignUtilities::verifyCryptedFile(path, false, detached, into, extract);
        // Stopped: nothing of what it wrote is read, nor kept.
        if (run->stop) {
          QFile::remove(QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("output.xml"));
          return;
        }
        const Parser p(QString::fromStdString(SignUtilities::tempFolder()) +
                           QStringLiteral("output.xml"),
                       verifiedFile);
        // Not signed: only why the file could not be read, when the
        // verifier said so for this very file.
        got.fileError = p.fileError();
        // The verifier answers 0 for some kinds (a time-stamp file, a TSD,
        // an m7m) whose verdict is not valid: their records, this run's
        // own, are shown all the same.
        got.records = p.signers();
        if (got.answer == 0 && got.records.isEmpty()) return;
        got.stamp = p.timeStamp();
        got.kind = p.judgedKind();
        got.extracted = p.extractedContent();
        got.parts = p.documentParts();
      },
      QStringLiteral("la verifica di %1").arg(shownFileName(QFileInfo(file).fileName())));
  delete escape;
  if (!done) return false;
  verification_.reset();
  sheet_->setCancellable(false);
  if (run->stop) {
    *stopped = true;
    return false;
  }
  // A time-stamp whose document is not beside it: what it stamps could
  // not be checked.
  if (!beside.isEmpty() && detached.empty() && stampsTheDocumentBeside(file))
    got.records = verdict::notVerified(got.records, QStringLiteral("Documento originale non trovato"));
  *out = std::move(got);
  return true;
}

bool MyDocument::verifySignedFile(const QString& file, QString* judgedKind, QString* content,
                                  QStringList* parts, bool extract) {
  VerifierAnswer got;
  bool stopped = false;
  if (!runVerifier(file, extract, &got, &stopped)) {
    if (stopped) verificationCancelled_ = true;
    return false;
  }
  stamp_ = got.stamp;
  fileError_ = got.fileError;
  // A kind counts when the verifier verified the file as that kind: an XML
  // page without a signature, say, is shown by its name.
  const bool judged = got.answer != 0 || !got.records.isEmpty();
  *judgedKind = judged ? got.kind : QString();
  *content = got.extracted;
  if (parts && judged) *parts = got.parts;
  if (got.records.isEmpty()) return false;
  // A valid record not yet checked for revocation is never shown valid:
  // pending from its first showing.
  revocationDue_ = RevocationCheck::worthChecking(got.records);
  signers_ = revocationDue_ ? RevocationCheck::pending(got.records) : got.records;
  verdictOnOpen_ = got.records;
  index_ = 0;
  fillInfoFirmatariBox();
  return true;
}

QString MyDocument::envelopeContentName(const QFileInfo& envelope) {
  if (!kCryptType.contains(envelope.suffix()) && envelope.suffix().toLower() != QLatin1String("p7m"))
    return {};
  const QString name = withoutP7m(envelope.completeBaseName() + QLatin1Char('.') + envelope.suffix());
  return withoutP7m(QFileInfo(name).fileName());
}

QString MyDocument::contentOnDemand() {
  VerifierAnswer got;
  bool stopped = false;
  const QPointer<MyDocument> self(this);
  if (!runVerifier(path_, true, &got, &stopped)) {
    if (alive(self) && stopped)
      showAlert(this, QStringLiteral("OrvoX"),
                QStringLiteral("Operazione annullata: il documento originale di %1 non è stato salvato.")
                    .arg(shownFileName(QFileInfo(path_).fileName())));
    return {};
  }
  // What is saved is what was judged at open: a file changed since then
  // is verified anew before anything of it is saved.
  if (got.records != verdictOnOpen_) {
    if (!got.extracted.isEmpty()) QFile::remove(got.extracted);
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Il file %1 è cambiato dopo la verifica: il documento originale non è "
                             "stato salvato. Riapri il file per verificarlo di nuovo.")
                  .arg(shownFileName(QFileInfo(path_).fileName())),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return {};
  }
  if (got.extracted.isEmpty() || !QFileInfo(got.extracted).isFile()) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Impossibile estrarre il documento originale da %1.")
                  .arg(shownFileName(QFileInfo(path_).fileName())),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return {};
  }
  return got.extracted;
}

QString MyDocument::ownFolder() {
  if (!folder_) {
    folder_ = std::make_unique<QTemporaryDir>(
        QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("doc-XXXXXX"));
    if (!folder_->isValid())
      qCInfo(lcApp, "the window's own folder cannot be made: %s",
             qUtf8Printable(folder_->errorString()));
  }
  return folder_->path();
}

std::optional<bool> MyDocument::openMarked(QStringList& disabled) {
  const QString base = QFileInfo(path_).completeBaseName();
  const QString p7m = QStringLiteral("%1/%2.p7m").arg(ownFolder(), base);
  fileNameSource_ = QStringLiteral("%1/%2").arg(ownFolder(), base);
  // "Verifica temporale riuscita" rests on the verifier's own OK record of
  // this file's time-stamp, never on the service's answer alone: the
  // service's date and serial must be that record's.
  const bool stampOk = stamp_.value("status").toString() == QLatin1String("OK");
  const QString path = path_, content = fileNameSource_;
  QString message;
  int checked = -1;
  QDateTime markDate;
  QString markSerial;
  if (!offGuiWithLayer([&](CssmLayer& cssm) {
    qCInfo(lcApp, "MIMEUnpack: %s p7m: %s", qUtf8Printable(path), qUtf8Printable(p7m));
    if (cssm.MIMEUnpack(path, p7m) != 0) {
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
      return;
    }
    qCInfo(lcApp, "adesso verifico %s %s", qUtf8Printable(p7m), qUtf8Printable(content));
    if (cssm.verify(p7m, content) != 0 || !cssm.verified())
      message = QStringLiteral("ERR: Errore di verifica del file marcato");
    else if (cssm.getCertificateInfo(p7m) != 0)
      message = QStringLiteral("ERR: Errore di verifica certificati");
    else if (cssm.digest(p7m) != 0)
      message = QStringLiteral("ERR: Errore di apertura del file marcato");
    if (!message.isEmpty() || !stampOk) return;
    checked = cssm.verificaHash(cssm.serviceUrl());
    markDate = cssm.markDate();
    markSerial = cssm.markSerialNumber();
  }))
    return std::nullopt;
  if (!message.isEmpty()) {
    openingAlerts_.append({QStringLiteral("Errore"), message, QMessageBox::Critical,
                           QStringLiteral("OK")});
    return false;
  }
  if (checked != 0) return true;
  auto number = [](const QString& hex) { return Parser::serialAsInteger(hex); };
  const QDateTime recorded = Parser::dateFromText(stamp_.value("date").toString());
  if (!recorded.isValid() || markDate != recorded || number(markSerial).isEmpty() ||
      number(markSerial) != number(stamp_.value("serial").toString()))
    return true;
  const QString when = italianDateTime(markDate);
  openingAlerts_.append(
      {QStringLiteral("OrvoX"),
       QStringLiteral("Verifica temporale riuscita, \nData marcatura: %1\nSerial number: %2")
           .arg(when, Parser::serialAsHex(markSerial)),
       QMessageBox::Information, QStringLiteral("Ok")});
  disabled << QStringLiteral("sign") << QStringLiteral("mark") << QStringLiteral("signAndMark");
  return true;
}
