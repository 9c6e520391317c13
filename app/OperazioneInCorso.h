// The progress sheet shown while the card works: a busy bar in a
// window-modal sheet. run() shows it without blocking; stop() hides it.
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

 private:
  QProgressBar* bar_;
};
