// The signer box: one record of the verdict at a time, its mark and its
// reason, the arrows between records and the detail window.
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "AppImages.h"
#include "DettaglioVerifica.h"
#include "MyDocument.h"
#include "Parser.h"
#include "RevocationCheck.h"
#include "Verdict.h"

// Creates the signer box's widgets and redraws them from signers_ and index_, the list of records
// and the position in it. buildSignerBox has to run before the other methods, because
// fillInfoFirmatariBox writes to the labels without testing them. The arrows move index_ and
// refill; the revocation code replaces signers_ and refills through the same method, so one place
// decides what the box shows. While a revocation check runs, a timer repeats that refill to keep
// its progress current.
void MyDocument::buildSignerBox() {
  signerBox_ = new QGroupBox(QStringLiteral("Firmatari"));
  signerBox_->setObjectName(QStringLiteral("signerBox"));
  current_ = new QLabel;
  signer_ = new QLabel;
  serial_ = new QLabel;
  validity_ = new QLabel;
  validity_->setWordWrap(true);
  reason_ = new QLabel;
  reason_->setObjectName(QStringLiteral("reasonField"));
  reason_->setWordWrap(true);
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  reason_->setVisible(false);
  cancelRevocation_ = new QPushButton(QStringLiteral("Annulla verifica revoca"));
  cancelRevocation_->setObjectName(QStringLiteral("cancelRevocation"));
  // Shown by startRevocationCheck and hidden again by revocationEnded or replaceRecords, together
  // with the start and stop of the ticker below.
  cancelRevocation_->setVisible(false);
  revocationTicker_ = new QTimer(this);
  // Four refills a second while a check runs; showRevocationStatus does nothing once revocation_
  // is null.
  revocationTicker_->setInterval(250);
  connect(revocationTicker_, &QTimer::timeout, this, &MyDocument::showRevocationStatus);
  connect(cancelRevocation_, &QPushButton::clicked, this, &MyDocument::cancelRevocationCheck);
  checkImage_ = new QLabel;
  left_ = new QPushButton(QStringLiteral("<"));
  right_ = new QPushButton(QStringLiteral(">"));
  detail_ = new QPushButton(QStringLiteral("Dettaglio Verifica"));
  signer_->setObjectName(QStringLiteral("signerName"));
  // What a certificate says is shown as text, never read as markup.
  for (QLabel* l : {current_, signer_, serial_, validity_, reason_}) l->setTextFormat(Qt::PlainText);
  for (QLabel* l : {current_, signer_, serial_, validity_})
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  left_->setFixedWidth(32);
  right_->setFixedWidth(32);
  checkImage_->setFixedSize(24, 24);
  current_->setMinimumWidth(50);
  current_->setAlignment(Qt::AlignCenter);
  auto* box = new QGridLayout(signerBox_);
  auto* nav = new QHBoxLayout;
  nav->addWidget(left_);
  nav->addWidget(current_);
  nav->addWidget(right_);
  nav->addStretch();
  nav->addWidget(checkImage_);
  box->addLayout(nav, 0, 0, 1, 2);
  signerLabel_ = new QLabel(QStringLiteral("Firmatario:"));
  signerLabel_->setObjectName(QStringLiteral("signerLabel"));
  box->addWidget(signerLabel_, 1, 0);
  box->addWidget(signer_, 1, 1);
  box->addWidget(new QLabel(QStringLiteral("Numero di serie:")), 2, 0);
  box->addWidget(serial_, 2, 1);
  box->addWidget(validity_, 3, 0, 1, 2);
  box->addWidget(reason_, 4, 0, 1, 2);
  auto* actions = new QHBoxLayout;
  actions->addWidget(detail_);
  actions->addWidget(cancelRevocation_);
  actions->addStretch();
  box->addLayout(actions, 5, 0, 1, 2);
  // Extra width goes to the values' column, so the captions in column 0 stay narrow.
  box->setColumnStretch(1, 1);
  signerBox_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  signerBox_->setVisible(false);  // until a verdict fills it
  connect(left_, &QPushButton::clicked, this, &MyDocument::goLeft);
  connect(right_, &QPushButton::clicked, this, &MyDocument::goRight);
  connect(detail_, &QPushButton::clicked, this, &MyDocument::dettaglioVerifica);
}

// With no records it returns early, leaving the widgets as they were; the clamp below also needs
// at least one record, or its upper bound would be -1.
void MyDocument::fillInfoFirmatariBox() {
  if (signers_.isEmpty()) return;
  // signers_ may have been replaced by a shorter list since the last fill: index 2 with two
  // records left becomes 1.
  index_ = std::clamp(index_, 0, static_cast<int>(signers_.size()) - 1);
  const QVariantMap& r = signers_[index_];
  current_->setText(QStringLiteral("%1 / %2").arg(index_ + 1).arg(signers_.size()));
  // A time-stamp's record names the authority's certificate, not a signer.
  signerLabel_->setText(r.contains("VerificaMarca") ? QStringLiteral("Certificato di Marca:")
                                                    : QStringLiteral("Firmatario:"));
  signer_->setText(r.value("Firmatario").toString());
  const QString serial = Parser::serialAsHex(r.value("SerialNumber").toString());
  serial_->setText(serial);
  // The presence of the key picks the wording, not its value; a signature's result text is read
  // from zevSignatureValidity.
  if (r.contains("VerificaFirma"))
    validity_->setText(QStringLiteral("Verifica Firma: %1 S/N: %2")
                           .arg(r.value("zevSignatureValidity").toString(), serial));
  else
    validity_->setText(
        QStringLiteral("Verifica Marca: %1 S/N: %2").arg(r.value("VerificaMarca").toString(), serial));
  checkImage_->setPixmap(appImage(verdict::markOf(verdict::of(r)), QSize(24, 24)));
  // Why it is not valid, as the verifier wrote it; or that a valid verdict
  // was given without looking at revocation, or waits for its check.
  QString reason;
  const verdict::Outcome outcome = verdict::of(r);
  // revocation_ can be null while a record is still pending, hence the fixed text instead of
  // status().
  if (outcome == verdict::Outcome::Pending) {
    reason = QStringLiteral("Revoca in verifica: %1")
                 .arg(revocation_ ? revocation_->status() : QStringLiteral("in corso"));
  } else if (outcome != verdict::Outcome::Valid) {
    const QString why = r.value("ErrorMessage").toString();
    // Without an error message the reason stays empty and its label is hidden below.
    if (!why.isEmpty()) reason = QStringLiteral("Motivo: %1").arg(why);
  } else if (r.value("ControlloRevoca").toString() == QLatin1String("disabilitato")) {
    reason = QStringLiteral("revoca non verificata");
  }
  // Set even when empty, so the reason of the record shown before does not linger.
  reason_->setText(reason);
  reason_->setVisible(!reason.isEmpty());
  // At index 0 of 3 only the right arrow works; with a single record neither does.
  left_->setEnabled(index_ > 0);
  right_->setEnabled(index_ + 1 < signers_.size());
}

void MyDocument::goLeft() {
  if (index_ > 0) --index_;
  fillInfoFirmatariBox();
}

// From index 1 of 3 it moves to 2; there 3 < 3 fails and the index stays.
void MyDocument::goRight() {
  if (index_ + 1 < signers_.size()) ++index_;
  fillInfoFirmatariBox();
}

// The window gets this as parent, which is how revocationEnded finds it through findChildren and
// hands it the new records.
void MyDocument::dettaglioVerifica() {
  auto* d = new DettaglioVerifica(signers_, path_, this);
  // On the record the box shows.
  d->selectRecord(index_);
  d->setDetachedDocument(detached_);
  // Otherwise a closed window would live on as a child and still be given records.
  d->setAttribute(Qt::WA_DeleteOnClose);
  // A re-check made in the detail window comes back this way, ending the check still running here
  // and refilling the box.
  connect(d, &DettaglioVerifica::recordsReplaced, this, &MyDocument::replaceRecords);
  d->show();
}
