// The card panels: PIN entry and check, PIN and PUK change, PIN unlock with
// the PUK, first activation, card information. Each card operation is one
// whole cycle of the signing layer (open the module ... close) on the
// delegate's libraryPath, on the main thread, bracketed by the progress
// sheet. PINs and PUKs reach the layer whole, every copy is wiped, and the
// fields are emptied when a panel closes.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include "AppContext.h"

class QLabel;
class QLineEdit;
class QPushButton;

// A login failure's text as the user reads it: "PIN errato" told with the
// tries the card has left (the token's flags after the last vtLogin): a
// warning when one try is left, "PIN bloccato" when none is. Other texts
// as they are.
QString pinFailureText(const QString& layerText);
// The tries the token's user-PIN flags tell: "" when none was used.
QString pinTriesText(unsigned long tokenFlags);

// "Nessuna <family> rilevata!" (`text`) with the reason when the module
// itself is the cause: no module path set, no file at it, or a file the
// last attempt could not load as a module (with the loader's words).
QString noCardText(const QString& text, const QString& libraryPath);

// A secret taken from a field: its UTF-8 bytes, wiped when it goes.
class Secret {
 public:
  explicit Secret(const QLineEdit* field);
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const char* text() const { return bytes_.constData(); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.constData());
  }
  unsigned long size() const { return static_cast<unsigned long>(bytes_.size()); }
  bool operator==(const Secret& o) const { return bytes_ == o.bytes_; }

 private:
  QByteArray bytes_;
};

class CardPanel : public QDialog {
  Q_OBJECT

 public:
  CardPanel(AppContext* app, QWidget* parent, const QString& title);
  int result() const { return result_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // Empties the fields, runs the panel (window-modal on its parent).
  virtual int run();
  // The line that tells the PIN's tries left, hidden when there is nothing
  // to tell.
  QLabel* triesLabel() const { return tries_; }

 public slots:
  virtual void ok() = 0;
  virtual void annulla();
  void reject() override { annulla(); }

 protected:
  // Opens the module: 0, else the layer's code (logged, closed).
  int inizializza();
  void unload();
  void svuotaCampi();
  // Logs in with `current` (as the user, or with `puk` as the security
  // officer) and changes it to `fresh`, bracketed by the notifications; the
  // outcome told. The layer's result.
  int changeSecret(const Secret& current, const Secret& fresh, bool puk);
  QLineEdit* addSecretField(const QString& label);
  int alert(const QString& text, bool critical = false, const QString& title = {});
  void finish(int code);
  // "Nessuna <family> rilevata!", with the module's fault when it is one.
  QString noCard() const;
  QString family() const;
  // The tries left that `flags` tell (pinTriesText), shown above the
  // fields; nothing shown when they tell none.
  void showTries(unsigned long flags);

  AppContext* app_;
  QString title_;
  QList<QLineEdit*> fields_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QLabel* tries_ = nullptr;
  int result_ = 0;
};

class PINPanel : public CardPanel {
  Q_OBJECT
 public:
  PINPanel(AppContext* app, QWidget* parent);
  // As a sheet on the parent window, or as a window of its own; after a
  // wrong PIN it tells the tries the card then reported.
  int runFromParent(bool asSheet);
  // The PIN typed, the field emptied at once.
  QString pinAsString();
  QLineEdit* pinTextField() const { return pin_; }
 public slots:
  void ok() override;

 private:
  void failed(const QString& text);
  QLineEdit* pin_;
  bool asSheet_ = false;
};

// A PIN prompt without a card check; it tells the tries the token showed
// when the card was last looked for (vtLastTokenFlags).
class AskPINPanel : public CardPanel {
  Q_OBJECT
 public:
  AskPINPanel(AppContext* app, QWidget* parent);
  int runFromParent(bool asSheet);
  QString pinAsString();
  QLineEdit* pinTextField() const { return pin_; }
 public slots:
  void ok() override;

 private:
  QLineEdit* pin_;
};

class ChangePIN : public CardPanel {
  Q_OBJECT
 public:
  ChangePIN(AppContext* app, QWidget* parent);
  int run() override;
  QLineEdit* pinAttuale() const { return fields_[0]; }
  QLineEdit* nuovoPIN() const { return fields_[1]; }
  QLineEdit* riNuovoPIN() const { return fields_[2]; }
  int rc() const { return rc_; }
 public slots:
  void ok() override;

 private:
  int rc_ = 0;
};

class ChangePUK : public CardPanel {
  Q_OBJECT
 public:
  ChangePUK(AppContext* app, QWidget* parent);
  QLineEdit* pukAttuale() const { return fields_[0]; }
  QLineEdit* nuovoPUK() const { return fields_[1]; }
  QLineEdit* riNuovoPUK() const { return fields_[2]; }
  int rc() const { return rc_; }
 public slots:
  void ok() override;

 private:
  int rc_ = 0;
};

class UnlockPIN : public CardPanel {
  Q_OBJECT
 public:
  UnlockPIN(AppContext* app, QWidget* parent);
  QLineEdit* pin() const { return fields_[0]; }
  QLineEdit* pinAgain() const { return fields_[1]; }
  QLineEdit* puk() const { return fields_[2]; }
 public slots:
  void ok() override;
};

class PrimaAttivazione : public CardPanel {
  Q_OBJECT
 public:
  PrimaAttivazione(AppContext* app, QWidget* parent);
  QLineEdit* vecchioPin() const { return fields_[0]; }
  QLineEdit* puk() const { return fields_[1]; }
  QLineEdit* nuovoPin() const { return fields_[2]; }
  QLineEdit* nuovoPinAgain() const { return fields_[3]; }
 public slots:
  void ok() override;
  void annulla() override;

 private:
  bool initialised();  // the module opened, else told
};

class CardInfo : public CardPanel {
  Q_OBJECT
 public:
  CardInfo(AppContext* app, QWidget* parent);
  int run() override;
  QLabel* atrValue() const { return atr_; }
  QLabel* serialNum() const { return serial_; }
  QLabel* label() const { return label_; }
  QLabel* model() const { return model_; }
 public slots:
  void ok() override;

 private:
  QLabel* atr_;
  QLabel* serial_;
  QLabel* label_;
  QLabel* model_;
};
