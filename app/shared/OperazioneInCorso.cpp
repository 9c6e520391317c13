// The progress sheet over a window while work runs.
#include "OperazioneInCorso.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Work.h"

// Drives a busy sheet laid over its window while other code does the work. run() notes how many
// GUI runs are under way, shows the sheet and starts a 250 ms ticker; each tick asks the verifier,
// with that number, whether other work is in the way, and updates the line under the bar. stop()
// forgets the number, so the two calls go in pairs around one piece of work. Cancelling, and
// closing when something listens, leave as signals for the owner to act on.
OperazioneInCorso::OperazioneInCorso(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("operazioneInCorso"));
  setWindowTitle(QStringLiteral("Operazione in corso"));
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Operazione in corso..."), this);
  label->setObjectName(QStringLiteral("activity"));
  label->setWordWrap(true);
  activity_ = label;
  layout->addWidget(label);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 0);  // busy
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  // Wide enough that the title bar shows the whole title beside its
  // buttons, whatever the window manager's font.
  setMinimumWidth(label->fontMetrics().horizontalAdvance(windowTitle()) * 2 + 160);
  waiting_ = new QLabel(this);
  waiting_->setObjectName(QStringLiteral("waitingText"));
  waiting_->setWordWrap(true);
  waiting_->setVisible(false);
  layout->addWidget(waiting_);
  cancel_ = new QPushButton(QStringLiteral("Annulla"), this);
  cancel_->setObjectName(QStringLiteral("cancelOperation"));
  cancel_->setVisible(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &OperazioneInCorso::cancelRequested);
  ticker_ = new QTimer(this);
  ticker_->setInterval(250);
  connect(ticker_, &QTimer::timeout, this, &OperazioneInCorso::showWaiting);
}

void OperazioneInCorso::setActivity(const QString& text) {
  activity_->setText(text.isEmpty() ? QStringLiteral("Operazione in corso...") : text);
  if (isVisible()) adjustSize();
}

QString OperazioneInCorso::activityText() const { return activity_->text(); }

QString OperazioneInCorso::waitingText() const {
  // isHidden() reads the label's own flag; isVisible() would be false whenever the sheet itself is
  // not showing, as when run() calls showWaiting() before show().
  return waiting_->isHidden() ? QString() : waiting_->text();
}

void OperazioneInCorso::setCancellable(bool on) { cancel_->setVisible(on); }

void OperazioneInCorso::showWaiting() {
  const QString other = verifierBusyWith(run_);
  const QString text =
      other.isEmpty() ? QString() : QStringLiteral("In attesa che finisca %1").arg(other);
  // An unchanged text ends the tick here, so the sheet is not resized four times a second.
  if (text == waitingText()) return;
  waiting_->setText(text);
  waiting_->setVisible(!text.isEmpty());
  adjustSize();
}

void OperazioneInCorso::run() {
  // Shown again while its work runs, it keeps that work's place.
  if (run_ < 0) run_ = guiRunsUnderWay();
  showWaiting();
  ticker_->start();
  show();
  // Painted at once, before the card work that follows.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void OperazioneInCorso::stop() {
  // Without this the next run() would keep the finished work's place.
  run_ = -1;
  setActivity({});
  ticker_->stop();
  hide();
}

void OperazioneInCorso::closeEvent(QCloseEvent* e) {
  // The program itself only hides the sheet: a close is the user's.
  if (isSignalConnected(QMetaMethod::fromSignal(&OperazioneInCorso::closeRequested))) {
    e->ignore();
    emit closeRequested();
    return;
  }
  // QDialog closes through reject(), so while "Annulla" shows, the close asks for cancelling and
  // the sheet stays.
  QDialog::closeEvent(e);
}

void OperazioneInCorso::reject() {
  if (cancel_->isVisible()) {
    // A disabled "Annulla" swallows Escape: no signal, and the sheet stays.
    if (cancel_->isEnabled()) emit cancelRequested();
    return;
  }
  QDialog::reject();
}
