/*
 * Questions and checks that come before a signature, and the alerts that follow a failed one. The
 * checks tell the caller by their result whether to go on; the failure texts are built from the
 * last error the signing layer kept. That error is shared state, so its text has to be read before
 * other work with the layer replaces it. The card probe and the work with a time-stamp service go
 * through runOffGuiThread, which returns only once they have ended.
 */
#include "SigningSteps.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "OperazioneInCorso.h"
#include "ParametriMarcatura.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "Work.h"
#include "vtCrypto.h"
#include "vtLayer.h"

bool showAvvisoValiditaLegale(QWidget* parent) {
  if (!AvvisoPanel::shouldShow()) return true;
  AvvisoPanel panel(parent);
  return panel.run() != 0;
}

bool askCredentials(QWidget* parent, QString& user, QString& password) {
  ParametriMarcatura panel(parent);
  if (panel.run() == 0) return false;
  user = panel.usernameString();
  password = panel.passwordString();
  if (user.isEmpty() || password.isEmpty()) {
    wipe(password);
    showAlert(parent, QStringLiteral("OrvoX"),
              QStringLiteral("Attenzione!\rE' necessario inserire Username e Password."),
              {QStringLiteral("Ok")}, QMessageBox::Critical);
    return false;
  }
  return true;
}

bool serviceAddressSet(AppDelegate* app, QWidget* parent) {
  if (!app->serviceUrl().isEmpty()) return true;
  showAlert(parent, QStringLiteral("Errore"),
            QStringLiteral("Indirizzo del servizio di marcatura temporale non impostato (tsaUrl in "
                           "%1).")
                .arg(AppDelegate::dataDir() + QStringLiteral("/Pref.ini")),
            {QStringLiteral("OK")}, QMessageBox::Critical);
  return false;
}

QString layerFailureWords() {
  const QString words = QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string()));
  if (words.isEmpty() || vtGetLastError() == 0) return {};
  // The two-argument arg() fills both places at once, so a %1 inside the words is left alone. Code
  // 160 reads 0xA0.
  return QStringLiteral("%1 (codice 0x%2)")
      .arg(words, QString::number(static_cast<qulonglong>(vtGetLastError()), 16).toUpper());
}

// No value means cancelled, which keeps that apart from an empty PIN.
std::optional<QString> askPin(AppDelegate* app, QWidget* parent) {
  AskPINPanel panel(app, parent);
  if (panel.runFromParent(true) == 0) return std::nullopt;
  return panel.pinAsString();
}

QString lastSignError() {
  return pinFailureText(
      QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string())));
}

QString fileAndReason(const QString& path, int errnoValue) {
  return QStringLiteral("%1 (%2)").arg(path, QString::fromStdString(vt::systemErrorText(errnoValue)));
}

// Empty when the layer's detail is not about `path`, so the caller needs words of its own for that
// case. For /a/b.p7m, the detail "/a/b.p7m: No space left" loses its prefix and gives the reason
// "No space left".
QString writeFailureText(const QString& path) {
  // The layer keeps "PATH: reason" beside the code of a file it could not
  // write.
  const QString detail = QString::fromUtf8(vtErrorDetail());
  const QString prefix = path + QStringLiteral(": ");
  if (path.isEmpty() || !detail.startsWith(prefix)) return {};
  return QStringLiteral("ERRORE: %1: %2 (%3)")
      .arg(QString::fromUtf8(vtErrorText()), path, detail.mid(prefix.size()));
}

bool cardPresent(const std::string& library) {
  const bool present = vtInitialize(nullptr, library.c_str(), 0) == 0;
  // Done whether or not the start succeeded. The error is cleared as well, so that
  // layerFailureWords does not later give a failed probe as the reason for something else.
  vtFinalize();
  vtClearLastError();
  return present;
}

void showNoCard(AppDelegate* app, QWidget* parent, const QString& title, const QString& needed) {
  const QString text =
      noCardText(QStringLiteral("Nessuna %1 rilevata!").arg(app->deviceFamily), app->libraryPath);
  showAlert(parent, title, needed.isEmpty() ? text : text + QLatin1Char('\n') + needed,
            {QStringLiteral("OK")}, QMessageBox::Critical);
}

bool cardReady(AppDelegate* app, QWidget* parent, const QString& title,
               OperazioneInCorso* sheet, const QString& needed) {
  bool present = false;
  const std::string library = app->libraryPath.toStdString();
  if (sheet) sheet->run();
  // `present` can be held by reference because the call returns only after the work is done. The
  // library path was copied beforehand, so the worker does not touch `app`.
  runOffGuiThread([&] { present = cardPresent(library); });
  if (sheet) sheet->stop();
  if (!present) showNoCard(app, parent, title, needed);
  return present;
}

void showSignFailure(QWidget* parent, const QString& other) {
  const QString err = lastSignError();
  // The text compared has been through pinFailureText, which has to hand this code on unchanged
  // for the branch to be reached.
  if (err == QLatin1String("CKR_KEY_FUNCTION_NOT_PERMITTED"))
    showAlert(parent, QStringLiteral("OrvoX"),
              QStringLiteral("È necessario attivare la Smart Card/Lanterna per poter firmare!"),
              {QStringLiteral("OK")}, QMessageBox::Critical);
  else
    showAlert(parent, QStringLiteral("OrvoX"),
              other.isEmpty() ? QStringLiteral("ERRORE: %1").arg(err) : other,
              {QStringLiteral("OK")}, QMessageBox::Critical);
}

void runOffGuiThreadWithLayer(const QString& serviceUrl,
                              const std::function<void(CssmLayer&)>& work) {
  runOffGuiThread([&] {
    // Made inside the work, so its destructor runs on the worker thread before runOffGuiThread
    // passes the turn on.
    CssmLayer cssm;
    cssm.attach();
    cssm.setServiceUrl(serviceUrl);
    work(cssm);
  });
}
