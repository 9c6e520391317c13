// Revocation checks run in a process of their own.
#include "RevocationCheck.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "AppLog.h"
#include "Parser.h"
#include "SignUtilities.h"
#include "Verdict.h"

namespace {

// Texts of the verifier that say the status was had: the certificate is
// revoked or suspended. (Whether it could not be had the verifier's
// document tells: Parser::kRevocationUnknown.)
bool listed(const QString& why) {
  return why.contains(QLatin1String("revocato")) || why.contains(QLatin1String("sospeso"));
}

}  // namespace

RevocationCheck::RevocationCheck(const QString& file, const QString& detached, QObject* parent)
    : QObject(parent), file_(file), detached_(detached) {}

RevocationCheck::~RevocationCheck() {
  // A check still running goes with its window.
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(-1);
  }
}

QString RevocationCheck::checker() {
  const QString env = qEnvironmentVariable("ORVO_CLI");
  if (!env.isEmpty()) return env;
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {dir + QStringLiteral("/orvo-cli"), dir + QStringLiteral("/../cli/orvo-cli")})
    if (QFileInfo(candidate).isExecutable()) return QFileInfo(candidate).absoluteFilePath();
  return QStringLiteral("orvo-cli");
}

void RevocationCheck::start() {
  if (process_) return;
  cancelled_ = false;
  records_.clear();
  waitingFor_.clear();
  said_.clear();
  lastSaid_.clear();
  // The result document goes to a folder of the check's own, never where
  // a window or another check reads one.
  folder_ = std::make_unique<QTemporaryDir>(QString::fromStdString(SignUtilities::tempFolder()) +
                                            QStringLiteral("check-XXXXXX"));
  process_ = new QProcess(this);
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->setStandardOutputFile(QProcess::nullDevice());
  const QString xml = folder_->filePath(QStringLiteral("output.xml"));
  QStringList args = {QStringLiteral("verify"), QStringLiteral("--progress"),
                      QStringLiteral("--xml"), xml};
  if (!detached_.isEmpty()) args << QStringLiteral("--content") << detached_;
  // An absolute path: never read as an option.
  args << QFileInfo(file_).absoluteFilePath();
  connect(process_, &QProcess::readyReadStandardError, this, [this] {
    said_ += process_->readAllStandardError();
    // Whole lines only; a line that never ends is not kept past a bound.
    for (qsizetype end = said_.indexOf('\n'); end >= 0; end = said_.indexOf('\n')) {
      const QString line = QString::fromUtf8(said_.left(end));
      said_.remove(0, end + 1);
      if (line.startsWith(QLatin1String("in attesa:")))
        waitingFor_ = line.mid(10).trimmed();
      else if (!line.trimmed().isEmpty())
        lastSaid_ = line.left(1000);
    }
    if (said_.size() > 64 * 1024) said_.clear();
  });
  connect(process_, &QProcess::finished, this, [this, xml] {
    if (!folder_ || !folder_->isValid() || cancelled_)
      records_.clear();
    else
      // Records of this run are its verdict whatever the exit status (1
      // for a file that is not valid).
      records_ = Parser(xml, file_).signers();
    done(cancelled_);
  });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    qCInfo(lcApp, "revocation check of %s: %s cannot start: %s", qUtf8Printable(file_),
           qUtf8Printable(process_->program()), qUtf8Printable(process_->errorString()));
    records_.clear();
    done(cancelled_);
  });
  if (!folder_->isValid()) {
    QMetaObject::invokeMethod(this, [this] { done(cancelled_); }, Qt::QueuedConnection);
    return;
  }
  process_->start(checker(), args, QIODevice::ReadOnly);
}

void RevocationCheck::cancel() {
  if (!process_ || cancelled_) return;
  cancelled_ = true;
  // Its network waits end with it.
  process_->kill();
}

bool RevocationCheck::isRunning() const { return process_ != nullptr; }

QString RevocationCheck::status() const {
  if (!process_) return {};
  return waitingFor_.isEmpty() ? QStringLiteral("in corso")
                               : QStringLiteral("in attesa: %1").arg(waitingFor_);
}

void RevocationCheck::done(bool cancelled) {
  if (!process_) return;
  process_->disconnect(this);
  process_->deleteLater();
  process_ = nullptr;
  folder_.reset();
  waitingFor_.clear();
  if (cancelled) {
    qCInfo(lcApp, "revocation check of %s cancelled", qUtf8Printable(file_));
    emit failed(QStringLiteral("Verifica della revoca annullata"),
                QStringLiteral("Verifica della revoca annullata: nessuna firma è data per valida"),
                true);
    return;
  }
  if (records_.isEmpty()) {
    qCInfo(lcApp, "revocation check of %s failed: %s", qUtf8Printable(file_),
           qUtf8Printable(lastSaid_));
    emit failed(QStringLiteral("Verifica della revoca non riuscita"),
                QStringLiteral("Verifica della revoca non riuscita: nessuna firma è stata verificata"),
                false);
    return;
  }
  emit checked(records_);
}

bool RevocationCheck::worthChecking(const QList<QVariantMap>& records) {
  for (const QVariantMap& r : records)
    if (verdict::of(r) == verdict::Outcome::Valid &&
        r.value("ControlloRevoca").toString() == QLatin1String("disabilitato"))
      return true;
  return false;
}

QList<QVariantMap> RevocationCheck::pending(QList<QVariantMap> records) {
  for (QVariantMap& r : records) {
    if (verdict::of(r) != verdict::Outcome::Valid) continue;
    verdict::give(r, verdict::Outcome::Pending);
    r["StatoRevoca"] = QStringLiteral("in verifica");
  }
  return records;
}

QList<QVariantMap> RevocationCheck::notChecked(QList<QVariantMap> records, const QString& why) {
  // The check did not conclude: not verified, never valid nor not valid.
  const QList<QVariantMap> before = records;
  records = verdict::notVerified(std::move(records), why);
  for (qsizetype i = 0; i < records.size(); ++i)
    if (records[i] != before[i]) records[i]["StatoRevoca"] = QStringLiteral("non verificata: %1").arg(why);
  return records;
}

QString RevocationCheck::revocationText(const QVariantMap& r) {
  if (r.contains("StatoRevoca")) return r.value("StatoRevoca").toString();
  if (!r.contains("ControlloRevoca")) return {};
  if (r.value("ControlloRevoca").toString() != QLatin1String("abilitato"))
    return QStringLiteral("non verificata");
  const QString why = r.value("ErrorMessage").toString();
  if (verdict::of(r) == verdict::Outcome::Valid) return QStringLiteral("verificata");
  if (r.contains(Parser::kRevocationUnknown)) {
    const QString where = r.value(Parser::kRevocationUnknown).toString();
    return where.isEmpty() ? QStringLiteral("non verificata: %1").arg(why)
                           : QStringLiteral("non verificata: %1 (%2)").arg(why, where);
  }
  if (listed(why)) return QStringLiteral("verificata: %1").arg(why);
  // Not valid for another reason: checked when a CRL answered for it.
  return r.contains("DataCrl") ? QStringLiteral("verificata") : QStringLiteral("non verificata");
}
