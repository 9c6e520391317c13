// The preferences window.
#include "PreferenceController.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Alerts.h"
#include "AppSettings.h"

PreferenceController::PreferenceController(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Preferenze"));
  auto* layout = new QVBoxLayout(this);
  avvisi_ = new QCheckBox(QStringLiteral("Ripristina gli avvisi"), this);
  layout->addWidget(avvisi_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(avvisi_, &QCheckBox::toggled, this, &PreferenceController::changeValueAvvisi);
}

void PreferenceController::changeValueAvvisi() {
  // Unticking the box at the end emits toggled again and re-enters this slot; that second call
  // stops here, so the notices are reset once per tick.
  if (!avvisi_->isChecked()) return;
  QSettings s = appSettings();
  s.remove(QStringLiteral("showAgainAvviso"));
  s.remove(QStringLiteral("showAgainFirmaGrafica"));
  // Writes the removals out before the alert opens, instead of leaving them pending for as long as
  // the user keeps it on screen.
  s.sync();
  showAlert(this, QStringLiteral("OrvoX"), QStringLiteral("Avvisi ripristinati corretamente."),
            {QStringLiteral("OK")});
  avvisi_->setChecked(false);
}
