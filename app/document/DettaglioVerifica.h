// The verification detail window: every signer, counter-signer and
// time-stamp record of a file in a list, the details of the one selected
// (fields that are missing are hidden), its certificate, and the
// verification run again with revocation checks on, whose records then
// take the place of the window's and of its document window's
// (recordsReplaced). The re-check runs in the background: the window says
// what it waits for, and it can be cancelled or the window closed
// meanwhile.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QString>
#include <QVariantMap>

class QFormLayout;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStandardItemModel;

class DettaglioVerifica : public QDialog {
  Q_OBJECT

 public:
  DettaglioVerifica(const QList<QVariantMap>& signers, const QString& filePath,
                    QWidget* parent = nullptr);

  const QList<QVariantMap>& signers() const { return signers_; }
  QListView* list() const { return list_; }
  // The text of a detail field, empty when hidden ("signer", "issuer",
  // "country", "organisation", "fiscalCode", "identifier", "date", "crl",
  // "suspension", "validity", "note", "reason": why the record is not
  // valid, "revocation": whether revocation was checked); its label.
  QString field(const QString& name) const;
  QString fieldLabel(const QString& name) const;
  QPushButton* certificateButton() const { return certButton_; }
  QPushButton* revocationButton() const { return revocationButton_; }
  QLabel* revocationResult() const { return revocationResult_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  // True while the re-check runs.
  bool rechecking() const { return check_ != nullptr; }
  // The DER the certificate dialog was last given.
  QByteArray lastCertificateDer() const { return lastDer_; }

  // Shows record `index` (the first when out of range).
  void selectRecord(int index);

  // The document a detached signature signs, given with it to the re-check.
  void setDetachedDocument(const QString& path) { detached_ = path; }

  // The PEM certificate as DER; empty when it does not decode.
  static QByteArray derFromPem(const QString& pem);

 signals:
  // The re-check's records (every one not valid when it could not run).
  void recordsReplaced(const QList<QVariantMap>& records);

 public slots:
  void updateDetailInfo();
  void showCert();
  void statoRevoca();
  // Stops the re-check: no record is then valid.
  void cancelRevocation();
  // Records from elsewhere (the document window's own check) take the
  // place of the window's.
  void showRecords(const QList<QVariantMap>& records);

 private:
  void fillList();
  void recheckEnded(const QList<QVariantMap>& records, const QString& said);
  void showRecheckStatus();
  int selected() const;
  void setField(const QString& name, const QString& label, const QString& value, bool shown);

  QList<QVariantMap> signers_;
  QString filePath_;
  QString detached_;
  QListView* list_;
  QStandardItemModel* model_;
  QFormLayout* form_;
  QMap<QString, QLabel*> labels_, values_;
  QPushButton* certButton_;
  QPushButton* revocationButton_;
  QProgressBar* spinner_;
  QLabel* revocationResult_;
  QPushButton* cancelButton_;
  class RevocationCheck* check_ = nullptr;
  class QTimer* ticker_;
  QByteArray lastDer_;
};
