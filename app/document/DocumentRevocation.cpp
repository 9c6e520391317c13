// The revocation check after the verdict on open: run in the background,
// its progress shown in the signer box, cancelled, or replaced by the
// detail window's re-check.
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>

#include "DettaglioVerifica.h"
#include "MyDocument.h"
#include "RevocationCheck.h"

void MyDocument::startRevocationCheck() {
  signers_ = RevocationCheck::pending(signers_);
  revocation_ = new RevocationCheck(path_, detached_.isEmpty() || !QFileInfo(detached_).isFile()
                                               ? QString()
                                               : detached_,
                                    this);
  connect(revocation_, &RevocationCheck::checked, this, &MyDocument::revocationEnded);
  connect(revocation_, &RevocationCheck::failed, this,
          [this](const QString& why, const QString&, bool) {
            revocationEnded(RevocationCheck::notChecked(signers_, why));
          });
  revocation_->start();
  cancelRevocation_->setVisible(true);
  revocationTicker_->start();
  fillInfoFirmatariBox();
}

void MyDocument::showRevocationStatus() {
  if (revocation_) fillInfoFirmatariBox();
}

void MyDocument::cancelRevocationCheck() {
  if (revocation_) revocation_->cancel();
}

void MyDocument::revocationEnded(const QList<QVariantMap>& records) {
  revocationTicker_->stop();
  cancelRevocation_->setVisible(false);
  if (revocation_) {
    revocation_->disconnect(this);
    revocation_->deleteLater();
    revocation_ = nullptr;
  }
  signers_ = records;
  fillInfoFirmatariBox();
  // A detail window open meanwhile shows the same records.
  for (DettaglioVerifica* d : findChildren<DettaglioVerifica*>()) d->showRecords(signers_);
}

void MyDocument::replaceRecords(const QList<QVariantMap>& records) {
  if (records.isEmpty()) return;
  // A re-check's answer is newer than the one the window waits for.
  if (revocation_) {
    revocation_->disconnect(this);
    revocation_->cancel();
    revocation_->deleteLater();
    revocation_ = nullptr;
    revocationTicker_->stop();
    cancelRevocation_->setVisible(false);
  }
  signers_ = records;
  fillInfoFirmatariBox();
}
