#include "OperazioneInCorso.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

OperazioneInCorso::OperazioneInCorso(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("operazioneInCorso"));
  setWindowTitle(QStringLiteral("Operazione in corso"));
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Operazione in corso..."), this));
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 0);  // busy
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
}

void OperazioneInCorso::run() {
  show();
  // Painted at once, before the card work that follows.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void OperazioneInCorso::stop() { hide(); }
