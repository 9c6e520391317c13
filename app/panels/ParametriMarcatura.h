// The panel that asks for the web time-stamp service account and, when its
// box is ticked, keeps it (name in the settings, password in the keychain,
// through TsaAccount). Callers run it, read result() and, when it is 1, take
// the two texts.
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

class ParametriMarcatura : public QDialog {
  Q_OBJECT

 public:
  // With a parent window the panel is modal to that window only.
  explicit ParametriMarcatura(QWidget* parentWindow = nullptr);
  // Wipes the password the panel holds.
  ~ParametriMarcatura() override;

  // Fills the panel from the stored account (ticked) or leaves it empty
  // (unticked), shows it modally and returns result().
  int run();
  int result() const { return result_; }  // 1 OK, 0 cancelled
  QString usernameString() const;
  // A copy of its own of the field's text: the caller wipes it after use.
  QString passwordString() const;
  // "username" and "password" of the stored account; empty when none.
  const QMap<QString, QString>& resultDict() const { return resultDict_; }

  // The widgets, for tests and the application's own wiring.
  QLineEdit* username() const { return username_; }
  QLineEdit* password() const { return password_; }
  QCheckBox* shouldSave() const { return shouldSave_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* annullaButton() const { return annulla_; }

 public slots:
  // Keeps the account when ticked, deletes the stored one when not; result 1.
  void ok();
  void annulla();  // result 0

 private:
  void wipeHeldPassword();

  QLineEdit* username_;
  QLineEdit* password_;
  QCheckBox* shouldSave_;
  QPushButton* ok_;
  QPushButton* annulla_;
  int result_ = 0;
  QMap<QString, QString> resultDict_;
};
