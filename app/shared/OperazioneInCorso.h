// The progress sheet shown while the card or the verifier works: a busy
// bar in a sheet over its window. run() shows it without blocking; stop()
// hides it. While the work waits for other work to end, the sheet says
// what it waits for: the first work started on the GUI thread after run()
// is the sheet's own, and it names neither that work nor work started
// after it. When the caller allows it, "Annulla" (or Escape) asks for the
// work to stop (cancelRequested).
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class OperazioneInCorso : public QDialog {
  Q_OBJECT

 public:
  explicit OperazioneInCorso(QWidget* parent = nullptr);

  // What the sheet says it does, above the bar ("Operazione in corso..."
  // when empty); set again empty when it stops.
  void setActivity(const QString& text);
  QString activityText() const;
  // The line under the bar ("" hides it).
  QString waitingText() const;
  QPushButton* cancelButton() const { return cancel_; }
  // Whether "Annulla" is offered while the sheet shows.
  void setCancellable(bool on);

 signals:
  void cancelRequested();

 public slots:
  void run();
  void stop();

 signals:
  // The user closed the sheet itself (its close button, Alt+F4): when
  // something listens, the sheet stays and its owner decides (a document
  // window closes); else the sheet hides.
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Escape: "Annulla" when it is offered; the sheet stays meanwhile.
  void reject() override;

 private:
  void showWaiting();

  QLabel* activity_;
  QProgressBar* bar_;
  QLabel* waiting_;
  QPushButton* cancel_;
  QTimer* ticker_;
  // The place of the run this sheet shows (guiRunsUnderWay() when shown).
  int run_ = -1;
};
