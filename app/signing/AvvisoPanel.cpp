// The legal-validity notice before signing.
#include "AvvisoPanel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "Alerts.h"
#include "AppSettings.h"

// Shows the legal-validity notice and lets the signing go on only after the user declares having
// read it. run() clears both boxes and blocks in exec(); ok() refuses to close until the
// declaration is ticked, while annulla() closes with 0. The wish not to see the notice again goes
// to the settings, where shouldShow() reads it.
AvvisoPanel::AvvisoPanel(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Avviso"));
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(
      QStringLiteral("La firma digitale apposta con la Smart Card ha lo stesso valore legale "
                     "della firma autografa: verificare il documento prima di firmarlo."),
      this);
  text->setWordWrap(true);
  layout->addWidget(text);
  avvisoVisto_ = new QCheckBox(QStringLiteral("Dichiaro di aver preso visione"), this);
  notShowAgain_ = new QCheckBox(QStringLiteral("Non mostrare più questo avviso"), this);
  layout->addWidget(avvisoVisto_);
  layout->addWidget(notShowAgain_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  annulla_ = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);
  // The button box's own accepted and rejected signals are left unconnected, so a click on OK
  // closes the dialog only if ok() decides so.
  connect(ok_, &QPushButton::clicked, this, &AvvisoPanel::ok);
  connect(annulla_, &QPushButton::clicked, this, &AvvisoPanel::annulla);
}

bool AvvisoPanel::shouldShow() {
  return appSettings().value(QStringLiteral("showAgainAvviso")).toString() != QStringLiteral("NO");
}

int AvvisoPanel::run() {
  // Closing by Escape runs neither slot, so the 0 set here is what run() then returns.
  result_ = 0;
  // The same panel can be run again: a declaration made for one run must not count for the next.
  avvisoVisto_->setChecked(false);
  notShowAgain_->setChecked(false);
  exec();
  return result_;
}

void AvvisoPanel::ok() {
  if (!avvisoVisto_->isChecked()) {
    showAlert(this, QStringLiteral("Avviso"),
              QStringLiteral("È necessario dichiarare di aver preso visione per proseguire!"));
    // The dialog stays open, with result_ still 0, so the user can tick the box and press OK
    // again.
    return;
  }
  if (notShowAgain_->isChecked()) {
    QSettings s = appSettings();
    s.setValue(QStringLiteral("showAgainAvviso"), QStringLiteral("NO"));
    s.sync();
  }
  result_ = 1;
  done(1);
}

void AvvisoPanel::annulla() {
  result_ = 0;
  done(0);
}
