#include "SigningSteps.h"

#include "Alerts.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "ParametriMarcatura.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "Work.h"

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

std::optional<QString> askPin(AppDelegate* app, QWidget* parent) {
  AskPINPanel panel(app, parent);
  if (panel.runFromParent(true) == 0) return std::nullopt;
  return panel.pinAsString();
}

QString lastSignError() {
  return QString::fromStdString(SignUtilities::lastErrDesc().value_or(std::string()));
}

void showSignFailure(QWidget* parent, const QString& other) {
  const QString err = lastSignError();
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
    CssmLayer cssm;
    cssm.attach();
    cssm.setServiceUrl(serviceUrl);
    work(cssm);
  });
}
