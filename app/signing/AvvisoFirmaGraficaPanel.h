// The notice after a visible signature.
#pragma once

#include <QDialog>

class QCheckBox;

// The notice shown after a visible signature: OK with "do not show again"
// stores "showAgainFirmaGrafica" = "NO".
class AvvisoFirmaGraficaPanel : public QDialog {
  Q_OBJECT

 public:
  explicit AvvisoFirmaGraficaPanel(QWidget* parent);
  int run();
  int result() const { return result_; }
  static bool shouldShow();
  QCheckBox* notShowAgainBox() const { return notShowAgain_; }

 public slots:
  void ok();
  void annulla();

 private:
  QCheckBox* notShowAgain_;
  int result_ = 0;
};
