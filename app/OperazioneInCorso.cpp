#include "OperazioneInCorso.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMetaMethod>
#include <QProgressBar>
#include <QVBoxLayout>

OperazioneInCorso::OperazioneInCorso(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("operazioneInCorso"));
  setWindowTitle(QStringLiteral("Operazione in corso"));
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Operazione in corso..."), this);
  layout->addWidget(label);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 0);  // busy
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  // Wide enough that the title bar shows the whole title beside its
  // buttons, whatever the window manager's font.
  setMinimumWidth(label->fontMetrics().horizontalAdvance(windowTitle()) * 2 + 160);
}

void OperazioneInCorso::run() {
  show();
  // Painted at once, before the card work that follows.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void OperazioneInCorso::stop() { hide(); }

void OperazioneInCorso::closeEvent(QCloseEvent* e) {
  // The program itself only hides the sheet: a close is the user's.
  if (isSignalConnected(QMetaMethod::fromSignal(&OperazioneInCorso::closeRequested))) {
    e->ignore();
    emit closeRequested();
    return;
  }
  QDialog::closeEvent(e);
}
