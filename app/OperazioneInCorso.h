// The progress sheet shown while the card works: a busy bar in a sheet
// over its window. run() shows it without blocking; stop() hides it.
#pragma once

#include <QDialog>

class QProgressBar;

class OperazioneInCorso : public QDialog {
  Q_OBJECT

 public:
  explicit OperazioneInCorso(QWidget* parent = nullptr);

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

 private:
  QProgressBar* bar_;
};
