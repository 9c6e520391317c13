// The document window's signing actions: sign, sign and time-stamp,
// time-stamp, save the signed content, the stamps left on the account, and
// sign a PDF with a visible signature; and the panels they ask through.
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <string>

#include "Alerts.h"
#include "AppContext.h"
#include "AppLog.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "FilePanels.h"
#include "LocateSignPDF.h"
#include "MyDocument.h"
#include "ParametriMarcatura.h"
#include "RevocationCheck.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "SigningSteps.h"
#include "Utilities.h"
#include "Verdict.h"
#include "padesUtilities.h"
#include "vtLayer.h"

namespace {

QString lastErr() { return layerFailureText(); }

// A text of the layer's table under `code`, then what the service or the
// system said of the failure, as orvo-cli says it; the facade's last
// failure when the table has no text.
QString codeText(const CssmLayer& cssm, int code) {
  const QString t = cssm.errorMessages().value(QString::number(static_cast<unsigned>(code)));
  if (t.isEmpty()) return lastErr();
  const QString words = layerFailureWords();
  return words.isEmpty() || words.startsWith(t) ? t : t + QLatin1Char('\n') + words;
}

}  // namespace

QString MyDocument::chooseFolder(const QString& title, const QString& message) {
  return chooseFolderPanel(this, title, message, QFileInfo(path_).absolutePath());
}

QString MyDocument::chooseTarget(const QString& title, const QString& message,
                                 const std::function<QString(const QString&)>& target) {
  for (;;) {
    const QString folder = chooseFolder(title, message);
    if (folder.isEmpty()) return {};
    const QString t = target(folder);
    if (!QFileInfo::exists(t)) return t;
    if (showAlert(this, QStringLiteral("File esistente"),
                  QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(shownFileName(t)),
                  {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0)
      return t;
  }
}

bool MyDocument::showAvvisoValiditaLegale() { return ::showAvvisoValiditaLegale(this); }

bool MyDocument::askCredentials(QString& user, QString& password) {
  // No account is asked for a service without an address.
  return serviceAddressSet(app_, this) && ::askCredentials(this, user, password);
}

std::optional<QString> MyDocument::askPin() {
  // No card or module is said before the PIN is asked.
  bool present = false;
  const std::string lib = app_->libraryPath.toStdString();
  if (!offGui([&] { present = cardPresent(lib); })) return std::nullopt;
  if (!present) {
    showNoCard(app_, this);
    return std::nullopt;
  }
  return ::askPin(app_, this);
}

void MyDocument::openResult(const QString& path) {
  close();
  DocumentController::shared().openDocumentWithContentsOfFile(path, true);
}

QString MyDocument::chooseEnvelopeTarget(const QString& title, const QString& message) {
  if (Utilities::checkIfFirefoxIsOpen()) return {};
  const QString name = QFileInfo(path_).fileName();
  const QString target = chooseTarget(title, message, [&name](const QString& folder) {
    return QStringLiteral("%1/%2.p7m").arg(folder, name);
  });
  if (target.isEmpty() || !showAvvisoValiditaLegale()) return {};
  return target;
}

bool MyDocument::goOnOverNotValid(const QString& title, const QString& question) {
  const QPointer<MyDocument> self(this);
  const QString name = shownFileName(QFileInfo(path_).fileName());
  // The verdict may come while the user reads the question: the answer
  // holds for the verdict it named, and a worse one is asked again.
  QString asked;
  for (;;) {
    const QString doubt = notValidBecause();
    QString text;
    if (!doubt.isEmpty())
      text = QStringLiteral("%1\n\n%2").arg(doubt, question);
    else if (revocation_)
      text = QStringLiteral("La verifica della revoca della firma di %1 è ancora in corso: la firma "
                            "non è ancora data per valida.\n\n%2")
                 .arg(name, question);
    if (text.isEmpty() || text == asked) return true;
    if (showAlert(this, title, text, {QStringLiteral("OK"), QStringLiteral("Annulla")},
                  QMessageBox::Warning, 1) != 0 ||
        !alive(self))
      return false;
    asked = text;
  }
}

void MyDocument::sign() {
  // Nothing is signed over a signature that is not valid unless the user
  // knows it.
  if (!goOnOverNotValid(QStringLiteral("Firma"), QStringLiteral("Firmare comunque il documento?")))
    return;
  const QString target = chooseEnvelopeTarget(
      QStringLiteral("Firma Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento firmato"));
  if (target.isEmpty()) return;
  std::optional<QString> pin = askPin();
  if (!pin) return;
  // Signed into a private file first, then put in place in one step: a
  // failure leaves the old target.
  const QString temp = Utilities::createTempFileWithName(QStringLiteral("orvoTemp"), "p7m", path_);
  int rc = -1;
  bool written = false;
  int why = EIO;
  {
    const Writing writing(this, QStringLiteral("La firma"));
    WipedString p(*pin);
    wipe(*pin);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString(), out = temp.toStdString();
    const bool crypted = isCrypted_;
    CssmLayer& cssm = app_->cssm();
    // The signed file is put in place with the sheet still up: the window
    // answers and is drawn while a large file is copied.
    if (!offGui([&] {
          rc = SignUtilities::signFile(in, out, p, lib, crypted);
          if (rc != 0 || temp.isEmpty()) return;
          errno = 0;
          written = cssm.saveOriginAtPath(target, temp) == 0;
          why = errno ? errno : EIO;
        })) {
      QFile::remove(temp);  // the window was closed: the action with it
      return;
    }
  }
  const QPointer<MyDocument> self(this);
  if (rc != 0) {
    QFile::remove(temp);
    showSignFailure(this);
    return;
  }
  QFile::remove(temp);
  if (!written) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("ERRORE: Fallita la scrittura su file %1").arg(fileAndReason(target, why)),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("Firma riuscita con successo!"));
  if (alive(self)) openResult(target);
}

void MyDocument::signAndMark() {
  if (!goOnOverNotValid(QStringLiteral("Firma e Marca"),
                        QStringLiteral("Firmare e marcare comunque il documento?")))
    return;
  const QString target = chooseEnvelopeTarget(
      QStringLiteral("Marca Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento marcato"));
  if (target.isEmpty()) return;
  QString user, password;
  if (!askCredentials(user, password)) return;
  std::optional<QString> pin = askPin();
  if (!pin) {
    wipe(password);
    return;
  }
  int rc = -1;
  // Where the signature made goes when the stamp cannot be had.
  const QString signedOnly =
      Utilities::createTempFileWithName(QStringLiteral("orvoFirmatoSenzaMarca"), "p7m", path_);
  struct Drop {
    const QString& path;
    ~Drop() {
      if (!path.isEmpty()) QFile::remove(path);
    }
  } drop{signedOnly};
  {
    const Writing writing(this, QStringLiteral("La firma e marcatura"));
    WipedString p(*pin), pw(password);
    wipe(*pin);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString(), kept = signedOnly.toStdString();
    if (!offGuiWithLayer([&](CssmLayer& cssm) {
          rc = SignUtilities::firmaMarcaturaTemporaleFile(
              in, target.toStdString(), user.toStdString(), pw, p, lib, cssm, false, kept);
        }))
      return;
  }
  if (rc != 0) {
    const QString unwritten = writeFailureText(target);
    const QString why = unwritten.isEmpty() ? codeText(app_->cssm(), rc) : unwritten;
    if (!signedOnly.isEmpty() && QFileInfo(signedOnly).size() > 0)
      offerSignedWithoutStamp(QStringLiteral("Firma e Marca"), target, signedOnly, why);
    else
      showSignFailure(this, why);
    return;
  }
  const QPointer<MyDocument> self(this);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  if (alive(self)) openResult(target);
}

std::optional<int> MyDocument::copyIntoPlace(const QString& target, const QString& source,
                                             const QString& writing) {
  const Writing busy(this, writing);
  CssmLayer& cssm = app_->cssm();
  // The work thread's own copies of the paths: the window's members may
  // change while it waits.
  const QString to = target, from = source;
  int why = EIO;
  if (!offGui([&] {
        errno = 0;
        why = cssm.saveOriginAtPath(to, from) == 0 ? 0 : (errno ? errno : EIO);
      }))
    return std::nullopt;
  return why;
}

void MyDocument::offerSignedWithoutStamp(const QString& title, const QString& target,
                                         const QString& signedOnly, const QString& why) {
  const QPointer<MyDocument> self(this);
  const int answer = showAlert(
      this, title,
      QStringLiteral("Il documento è stato firmato con la Smart Card, ma la marca temporale non è "
                     "stata apposta:\n%1\n\nSalvare il documento firmato senza marca temporale "
                     "in %2? Con \"Annulla\" la firma apposta non viene salvata.")
          .arg(why, shownFileName(target)),
      {QStringLiteral("Salva senza marca"), QStringLiteral("Annulla")}, QMessageBox::Warning);
  if (!alive(self) || answer != 0) return;
  const std::optional<int> copied =
      copyIntoPlace(target, signedOnly, QStringLiteral("Il salvataggio del documento firmato"));
  if (!copied) return;
  const int errnoValue = *copied;
  if (errnoValue != 0) {
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("ERRORE: Fallita la scrittura su file %1")
                  .arg(fileAndReason(target, errnoValue)),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return;
  }
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Documento firmato senza marca temporale salvato in %1.").arg(shownFileName(target)),
            {QStringLiteral("OK")});
  if (alive(self)) openResult(target);
}

void MyDocument::mark() {
  if (Utilities::checkIfFirefoxIsOpen()) return;
  if (!goOnOverNotValid(QStringLiteral("Marca"), QStringLiteral("Marcare comunque il documento?")))
    return;
  const QString name = QFileInfo(path_).fileName();
  const bool p7m = type_ == QLatin1String("p7m");
  const QString target = chooseTarget(
      QStringLiteral("Marca Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento marcato"),
      [&](const QString& folder) {
        return p7m ? QStringLiteral("%1/%2").arg(folder, name)
                   : QStringLiteral("%1/%2.tsr").arg(folder, name);
      });
  // Nothing is signed: no legal notice of a signature.
  if (target.isEmpty()) return;
  QString user, password;
  if (!askCredentials(user, password)) return;
  int rc = -1;
  {
    const Writing writing(this, QStringLiteral("La marcatura"));
    WipedString pw(password);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString();
    if (!offGuiWithLayer([&](CssmLayer& cssm) {
          rc = p7m ? SignUtilities::markFileCadesT(in, lib, target.toStdString(),
                                                   user.toStdString(), pw, false, cssm)
                   : SignUtilities::markFileNotSigned(in, target.toStdString(), user.toStdString(),
                                                      pw, cssm);
        }))
      return;
  }
  if (rc != 0) {
    showAlert(this, QStringLiteral("Errore"), codeText(app_->cssm(), rc), {QStringLiteral("OK")},
              QMessageBox::Critical);
    return;
  }
  const QPointer<MyDocument> self(this);
  showAlert(this, QStringLiteral("OrvoX"),
            QStringLiteral("Marcatura temporale effettuata con successo!"), {QStringLiteral("OK")});
  // The stamped envelope written is what the window shows now.
  if (p7m && alive(self)) openResult(target);
}

QString MyDocument::notValidBecause() const {
  // Whatever is not shown valid is named, with the reason the window shows:
  // the verdict on open, then what the revocation check made of it (a
  // listed certificate, a status that could not be had, a check cancelled).
  // A record pending while the check runs is the caller's to ask about.
  const QString name = shownFileName(QFileInfo(path_).fileName());
  for (const QVariantMap& r : verdictOnOpen_)
    if (const QString doubt = verdict::doubt(r, name); !doubt.isEmpty()) return doubt;
  for (const QVariantMap& r : signers_) {
    if (verdict::of(r) == verdict::Outcome::Pending && !revocation_) {
      // Waiting for a check no longer running: not verified.
      QVariantMap notVerified = r;
      verdict::give(notVerified, verdict::Outcome::NotVerified);
      return verdict::doubt(notVerified, name);
    }
    if (const QString doubt = verdict::doubt(r, name); !doubt.isEmpty()) return doubt;
  }
  return {};
}

void MyDocument::saveOrigin() {
  // A content whose signature is not valid is saved only once the user
  // knows it.
  if (!goOnOverNotValid(QStringLiteral("Salva Originale"),
                        QStringLiteral("Salvare comunque il documento originale?")))
    return;
  QFileDialog d(this, QStringLiteral("Salva Originale"));
  d.setObjectName(QStringLiteral("savePanel"));
  prepareFilePanel(d, {}, false);
  d.setAcceptMode(QFileDialog::AcceptSave);
  d.setDirectory(QFileInfo(path_).absolutePath());
  d.selectFile(QFileInfo(fileNameSource_).fileName());
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
  const QString chosen = d.selectedFiles().first();
  // A folder is refused by the copy below, and the user told which.
  if (QFileInfo(chosen).isDir()) qCInfo(lcApp, "E' una directory...");
  // A content not extracted at open is extracted now, from the same file
  // judged the same; the copy there is dropped once saved.
  const bool deferred = contentDeferred_;
  QString source = fileNameSource_;
  if (deferred) {
    const QPointer<MyDocument> self(this);
    source = contentOnDemand();
    if (source.isEmpty() || !alive(self)) return;
  }
  const std::optional<int> copied =
      copyIntoPlace(chosen, source, QStringLiteral("Il salvataggio del documento originale"));
  if (deferred) QFile::remove(source);
  if (!copied) return;
  const int why = *copied;
  const int rc = why == 0 ? 0 : 25;
  if (rc == 0)
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("Documento Originale correttamente salvato nella directory selezionata!"));
  else
    showAlert(this, QStringLiteral("OrvoX"),
              QStringLiteral("%1\n%2").arg(codeText(app_->cssm(), rc), fileAndReason(chosen, why)));
}

void MyDocument::verifyTemporalMark() {
  QString user, password;
  if (!askCredentials(user, password)) return;
  QString text;
  const WipedString pw(password);
  wipe(password);
  const bool stayed = offGuiWithLayer([&](CssmLayer& cssm) {
    text = cssm.verifyTemporalMark(cssm.serviceUrl(), user, pw);
  });
  if (!stayed) return;
  showAlert(this, QStringLiteral("Marche temporali"), text);
}

void MyDocument::signPDF() { signPdfAction(false); }
void MyDocument::signMarkPDF() { signPdfAction(true); }

void MyDocument::signPdfAction(bool marked) {
  isMarked_ = marked;
  if (Utilities::checkIfFirefoxIsOpen()) return;
  // A PDF that may get no signature is told so before anything is asked.
  if (const std::string refusal = padesUtilities::signingRefusal(path_.toStdString());
      !refusal.empty()) {
    showAlert(this, QStringLiteral("Errore Firma PAdES"), QString::fromStdString(refusal),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return;
  }
  if (!goOnOverNotValid(marked ? QStringLiteral("Firma e Marca PDF") : QStringLiteral("Firma PDF"),
                        marked ? QStringLiteral("Firmare e marcare comunque il documento?")
                               : QStringLiteral("Firmare comunque il documento?")))
    return;
  const QString base = QFileInfo(path_).completeBaseName();
  QString chosen;
  for (;;) {
    QFileDialog d(this, marked ? QStringLiteral("Firma e Marca PDF") : QStringLiteral("Firma PDF"));
    d.setObjectName(QStringLiteral("savePanel"));
    d.setOption(QFileDialog::DontConfirmOverwrite);
    d.setAcceptMode(QFileDialog::AcceptSave);
    prepareFilePanel(d, QStringLiteral("Seleziona la directory nella quale salvare il PDF Firmato"));
    d.setDirectory(QFileInfo(path_).absolutePath());
    d.selectFile(marked ? QStringLiteral("%1-firmato-marcato").arg(base)
                        : QStringLiteral("%1-firmato").arg(base));
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
    chosen = d.selectedFiles().first();
    const QString ext = QFileInfo(chosen).suffix();
    if (ext != QLatin1String("pdf") && ext != QLatin1String("PDF"))
      chosen = QStringLiteral("%1.pdf").arg(chosen);
    if (!QFileInfo::exists(chosen)) break;
    if (showAlert(this, QStringLiteral("File esistente"),
                  QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(shownFileName(chosen)),
                  {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0)
      break;
  }
  outputFile_ = chosen;
  if (locateSignWindow_) locateSignWindow_->deleteLater();
  locateSignWindow_ = new LocateSignPDF(path_, this);
  locateSignWindow_->setWindowModality(Qt::WindowModal);
  connect(locateSignWindow_, &LocateSignPDF::rectLocated, this, &MyDocument::signGraphicallyPDF);
  locateSignWindow_->show();
}

void MyDocument::signGraphicallyPDF(const std::optional<QVariantMap>& dictionary) {
  if (locateSignWindow_) {
    locateSignWindow_->disconnect(this);
    locateSignWindow_->deleteLater();
    locateSignWindow_ = nullptr;
  }
  if (!dictionary || dictionary->isEmpty()) return;
  const double x = dictionary->value("midX").toString().toDouble();
  const double y = dictionary->value("midY").toString().toDouble();
  const std::string reason = dictionary->value("reason").toString().toStdString();
  const std::string location = dictionary->value("location").toString().toStdString();
  const std::string image = dictionary->value("immagine").toString().toStdString();
  // The box and the image are checked before the PIN is asked.
  if (const std::string refusal = padesUtilities::appearanceError(path_.toStdString(), image, x, y, 0);
      !refusal.empty()) {
    showAlert(this, QStringLiteral("Errore Firma PAdES"),
              QStringLiteral("%1: %2").arg(shownFileName(path_), QString::fromStdString(refusal)),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return;
  }
  // A box over what the page already holds is said with the result.
  qx::Rect over;
  const bool overlaps = padesUtilities::boxOverlaps(path_.toStdString(), 0, x, y, over);
  if (!showAvvisoValiditaLegale()) return;
  // As on every road: the service's account before the PIN.
  QString user, password;
  if (isMarked_ && !askCredentials(user, password)) return;
  std::optional<QString> pin = askPin();
  if (!pin) {
    wipe(password);
    return;
  }
  std::string answer;
  // Where the signature made goes when the stamp cannot be had.
  const QString signedOnly =
      isMarked_ ? Utilities::createTempFileWithName(QStringLiteral("orvoFirmatoSenzaMarca"), "pdf", path_)
                : QString();
  struct Drop {
    const QString& path;
    ~Drop() {
      if (!path.isEmpty()) QFile::remove(path);
    }
  } drop{signedOnly};
  {
    const Writing writing(this, isMarked_ ? QStringLiteral("La firma e marcatura")
                                          : QStringLiteral("La firma"));
    WipedString p(*pin), pw(password);
    wipe(*pin);
    wipe(password);
    const std::string lib = app_->libraryPath.toStdString();
    const std::string in = path_.toStdString(), out = outputFile_.toStdString(),
                      kept = signedOnly.toStdString();
    const bool stayed =
        isMarked_ ? offGuiWithLayer([&](CssmLayer& cssm) {
          answer = padesUtilities::signPadesFile(in, out, p, lib, user.toStdString(), pw, reason,
                                                 location, image, x, y, true, 0, &cssm, kept);
        })
                  : offGui([&] {
                      answer = padesUtilities::signPadesFile(in, out, p, lib, {}, pw, reason,
                                                             location, image, x, y, false);
                    });
    if (!stayed) return;
  }
  if (answer != "OK") {
    // As for an envelope: a signature the card made is offered, not lost.
    if (!signedOnly.isEmpty() && QFileInfo(signedOnly).size() > 0) {
      offerSignedWithoutStamp(QStringLiteral("Firma e Marca PDF"), outputFile_, signedOnly,
                              cardFailureWords(QString::fromStdString(answer)));
      return;
    }
    showAlert(this, QStringLiteral("Errore Firma PAdES"), cardFailureWords(QString::fromStdString(answer)),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return;
  }
  const QPointer<MyDocument> self(this);
  QString done = QStringLiteral("Operazione eseguita con successo!");
  if (overlaps)
    done += QStringLiteral("\n\nIl riquadro della firma è stato posto sulla pagina 1 in %1 (punti), "
                           "sopra quanto la pagina già mostrava in quel punto (un'altra firma o "
                           "un'annotazione).")
                .arg(QString::fromStdString(qx::rectText(over)));
  showAlert(this, QStringLiteral("Firma PAdES"), done);
  if (!alive(self)) return;
  const QString out = outputFile_;
  close();
  MyDocument* opened = DocumentController::shared().openDocumentWithContentsOfFile(out, true);
  if (!opened) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(out));
    return;
  }
  if (!AvvisoFirmaGraficaPanel::shouldShow()) return;
  QPointer<MyDocument> target(opened);
  QTimer::singleShot(300, opened, [target] {
    if (!target) return;
    AvvisoFirmaGraficaPanel panel(target);
    panel.run();
  });
}
