// The notice shown after a visible signature.
#include "AvvisoFirmaGraficaPanel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "AppSettings.h"

// Tells the user, after a graphic signature, that only the digital signature has legal value, and
// lets them silence the notice. A caller asks shouldShow() first, then run(), which blocks until a
// button's slot stores result_ and closes the dialog. The choice is kept in the application
// settings, so it outlasts the panel.
AvvisoFirmaGraficaPanel::AvvisoFirmaGraficaPanel(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("avvisoFirmaGrafica"));
  setWindowTitle(QStringLiteral("Avviso"));
  auto* text = new QLabel(QStringLiteral(
      "La firma grafica apposta sulla pagina è solo una rappresentazione visiva: "
      "il valore legale del documento è dato dalla firma digitale."));
  text->setWordWrap(true);
  notShowAgain_ = new QCheckBox(QStringLiteral("Non mostrare più questo avviso"));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  auto* annulla = new QPushButton(QStringLiteral("Annulla"));
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(annulla);
  buttons->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(notShowAgain_);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::ok);
  connect(annulla, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::annulla);
}

bool AvvisoFirmaGraficaPanel::shouldShow() {
  // A key never stored reads as an empty string, which differs from "NO", so the notice is shown
  // by default.
  return appSettings().value(QStringLiteral("showAgainFirmaGrafica")).toString() !=
         QLatin1String("NO");
}

int AvvisoFirmaGraficaPanel::run() {
  setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  // Escape or the window's close button ends exec() without passing through ok() or annulla();
  // this reset makes such a closing count as 0.
  result_ = 0;
  exec();
  hide();
  return result_;
}

void AvvisoFirmaGraficaPanel::ok() {
  // The tick is stored only on OK; cancelling with the box ticked changes no setting.
  if (notShowAgain_->isChecked()) {
    QSettings s = appSettings();
    s.setValue(QStringLiteral("showAgainFirmaGrafica"), QStringLiteral("NO"));
    s.sync();
  }
  result_ = 1;
  done(1);
}

void AvvisoFirmaGraficaPanel::annulla() {
  result_ = 0;
  done(0);
}
