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

int ParametriMarcatura::run() {
  resultDict_.clear();
  QString user, pass, why;
  const bool found = TsaAccount::load(user, pass, &why);
  if (!why.isEmpty()) qCWarning(lcCssm) << "keychain:" << why;
  if (found) {
    resultDict_.insert(QStringLiteral("username"), user);
    resultDict_.insert(QStringLiteral("password"), pass);
  }
  shouldSave_->setChecked(found);
  username_->setText(found ? user : QString());
  password_->setText(found ? pass : QString());
  pass.fill(QLatin1Char(' '));
  result_ = 0;
  exec();
  return result_;
}

QString ParametriMarcatura::usernameString() const { return username_->text(); }
QString ParametriMarcatura::passwordString() const { return password_->text(); }

void ParametriMarcatura::ok() {
  setFocus();  // ends editing in the fields
  QString why;
  const bool kept = shouldSave_->isChecked()
                        ? TsaAccount::store(usernameString(), passwordString(), &why)
                        : TsaAccount::remove(&why);
  if (!kept) qCWarning(lcCssm) << "keychain:" << why;
  result_ = 1;
  done(1);
}

void ParametriMarcatura::annulla() {
  result_ = 0;
  done(0);
}
