// The verification of a file run again with revocation checks on, in the
// background (the window goes on answering), and what the records say of
// revocation. Each check runs in a process of its own (orvo-cli verify, its
// result document in a folder of the check's own), so that checks of
// several windows run side by side and hold neither each other nor the
// verifications of files being opened; cancelling one ends its process.
// The CRL cache they share is a file read under a shared lock and replaced
// whole under the store's lock. The document window starts one by itself after its verdict
// on open, which does not look at revocation; the detail window starts one
// from "Verifica Revoca". Until it ends, no record carries the green tick:
// a valid record waits under the neutral mark "in verifica". A check that
// cannot run, ends without a result or is cancelled leaves no record valid:
// each it would have judged is not verified (Verdict.h), and says why.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class QProcess;
class QTemporaryDir;

class RevocationCheck : public QObject {
  Q_OBJECT

 public:
  // `detached`: the document a detached signature signs (empty: none).
  RevocationCheck(const QString& file, const QString& detached, QObject* parent = nullptr);
  ~RevocationCheck() override;

  void start();
  void cancel();
  bool isRunning() const;
  // What the check does now, for a line beside the records: "in attesa:
  // CRL http://...", "in corso".
  QString status() const;
  // The program that checks: $ORVO_CLI, else orvo-cli beside this program,
  // else where the build tree keeps it.
  static QString checker();

  // The neutral mark of a record whose revocation is being checked.
  static constexpr const char* kPendingImage = "inVerifica.png";
  // Whether the records were judged without looking at revocation, and
  // one of them is valid: a check has something to tell.
  static bool worthChecking(const QList<QVariantMap>& records);
  // The records while a check runs: a valid record is pending (Verdict.h):
  // the neutral mark ("StatoRevoca" "in verifica"), and words that say the
  // signature's own result and that revocation is being checked ("Firma
  // CAdES integra, revoca in verifica"), never "OK".
  static QList<QVariantMap> pending(QList<QVariantMap> records);
  // After a check that could not run, ended without a result or was
  // cancelled: every record that was valid or waiting is not verified
  // ("Firma CAdES non verificata" under the warning sign, never the cross
  // of a record not valid) and says `why` ("Verifica della revoca
  // annullata"); the others keep their own outcome and reason.
  static QList<QVariantMap> notChecked(QList<QVariantMap> records, const QString& why);
  // What a record says of its revocation, for the "Revoca:" line:
  // "verificata", "verificata: Certificato del Firmatario revocato",
  // "non verificata: Impossibile scaricare la CRL (http://...: tempo
  // scaduto)" (the state the verifier judged unknown, with the point and
  // cause it named), "in verifica"; empty when the record tells nothing of
  // it.
  static QString revocationText(const QVariantMap& record);

 signals:
  // The check's records.
  void checked(const QList<QVariantMap>& records);
  // It could not run or was `cancelled`: `why` for the records, `said`
  // for a line of its own.
  void failed(const QString& why, const QString& said, bool cancelled);

 private:
  void done(bool cancelled);

  QString file_;
  QString detached_;
  QList<QVariantMap> records_;
  QProcess* process_ = nullptr;
  std::unique_ptr<QTemporaryDir> folder_;
  QString waitingFor_;  // what the process says it waits for
  QByteArray said_;     // its standard error not yet read as lines
  QString lastSaid_;    // its last other line, for the log
  bool cancelled_ = false;
};
