// The legal-validity notice shown before signing: the user must tick that
// they have read it, and may ask not to see it again ("showAgainAvviso" =
// "NO" in the settings).
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class AvvisoPanel : public QDialog {
  Q_OBJECT

 public:
  explicit AvvisoPanel(QWidget* parent = nullptr);
  // Shows the notice as a sheet on the parent: 1 when confirmed, 0 otherwise.
  int run();
  int result() const { return result_; }
  // True unless the user asked not to see the notice again.
  static bool shouldShow();

  QCheckBox* notShowAgainBox() const { return notShowAgain_; }
  QCheckBox* avvisoVistoBox() const { return avvisoVisto_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* annullaButton() const { return annulla_; }

 public slots:
  void ok();
  void annulla();

 private:
  QCheckBox* notShowAgain_;
  QCheckBox* avvisoVisto_;
  QPushButton* ok_;
  QPushButton* annulla_;
  int result_ = 0;
};
