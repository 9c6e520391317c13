/*
 * Builds the credentials dialog and runs it in one cycle: run() loads the stored account into the
 * fields and resultDict_, blocks in exec(), and returns what ok() or annulla() left in result_.
 * resultDict_ keeps what was loaded while the text accessors read the fields, so after an edit the
 * two can differ. Each password string is a separate copy, so that wiping one leaves the others
 * intact.
 */
#include "ParametriMarcatura.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "CssmLog.h"
#include "TsaAccount.h"
#include "Wipe.h"

ParametriMarcatura::ParametriMarcatura(QWidget* parentWindow) : QDialog(parentWindow) {
  setWindowTitle(QStringLiteral("Marcatura temporale"));
  if (parentWindow) setWindowModality(Qt::WindowModal);
  auto* intro = new QLabel(
      QStringLiteral("Inserire le credenziali del servizio di marcatura temporale."), this);
  username_ = new QLineEdit(this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  shouldSave_ = new QCheckBox(QStringLiteral("Memorizza le credenziali nel portachiavi"), this);
  auto* buttons = new QDialogButtonBox(this);
  annulla_ = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &ParametriMarcatura::ok);
  connect(annulla_, &QPushButton::clicked, this, &ParametriMarcatura::annulla);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Utente:"), username_);
  form->addRow(QStringLiteral("Password:"), password_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(form);
  layout->addWidget(shouldSave_);
  layout->addWidget(buttons);
}

ParametriMarcatura::~ParametriMarcatura() { wipeHeldPassword(); }

// The password of the dictionary (where no caller's copy shares it) and of
// the field (callers only ever get copies of their own).
void ParametriMarcatura::wipeHeldPassword() {
  // find() on a non-const map detaches it first. If a caller copied the dictionary, both maps then
  // share the password string, isDetached() is false, and the caller's text is left alone.
  auto held = resultDict_.find(QStringLiteral("password"));
  if (held != resultDict_.end() && held->isDetached()) cssm::wipe(*held);
  QString text = password_->text();  // shares the field's own bytes
  cssm::wipe(text);
}

int ParametriMarcatura::run() {
  // Comes before clear(), which would release an earlier run's password unwiped.
  wipeHeldPassword();
  resultDict_.clear();
  QString user, pass, why;
  const bool found = TsaAccount::load(user, pass, &why);
  if (!why.isEmpty()) qCWarning(lcCssm) << "keychain:" << why;
  // The dictionary and the field get copies of their own: the loaded
  // text is then wiped where it lies.
  if (found) {
    resultDict_.insert(QStringLiteral("username"), user);
    resultDict_.insert(QStringLiteral("password"), cssm::ownCopy(pass));
  }
  shouldSave_->setChecked(found);
  username_->setText(found ? user : QString());
  password_->setText(found ? cssm::ownCopy(pass) : QString());
  cssm::wipe(pass);
  // Escape and the window's close button go through QDialog::reject(), not annulla(), so result_
  // must already be 0 here; otherwise a second run could return the 1 of an earlier OK.
  result_ = 0;
  exec();
  return result_;
}

QString ParametriMarcatura::usernameString() const { return username_->text(); }
QString ParametriMarcatura::passwordString() const { return cssm::ownCopy(password_->text()); }

void ParametriMarcatura::ok() {
  setFocus();  // ends editing in the fields
  QString why;
  bool kept;
  if (shouldSave_->isChecked()) {
    QString password = passwordString();
    kept = TsaAccount::store(usernameString(), password, &why);
    cssm::wipe(password);
  } else {
    kept = TsaAccount::remove(&why);
  }
  // A keychain failure is only logged: the result is still 1, because callers take the texts from
  // the fields.
  if (!kept) qCWarning(lcCssm) << "keychain:" << why;
  result_ = 1;
  done(1);
}

void ParametriMarcatura::annulla() {
  result_ = 0;
  done(0);
}
