#include "RevocationCheck.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include "AppLog.h"
#include "Parser.h"
#include "SignUtilities.h"
#include "Work.h"

namespace {

const QString kGreen = QStringLiteral("checkGreen.png");

// Texts of the verifier that say the revocation status could not be
// obtained (CRL or OCSP), and those that say it was: the certificate is
// revoked or suspended.
bool notObtained(const QString& why) {
  return why.contains(QLatin1String("CRL")) || why.contains(QLatin1String("OCSP"));
}
bool listed(const QString& why) {
  return why.contains(QLatin1String("revocato")) || why.contains(QLatin1String("sospeso"));
}

// A record's outcome words while its revocation is unknown: the
// signature's (or time-stamp's) own result, then `state` ("revoca in
// verifica"), never an "OK" for its signer.
void sayRevocation(QVariantMap& r, const QString& state) {
  const bool stamp = r.contains("VerificaMarca");
  const QString own =
      stamp ? QStringLiteral("Marcatura Temporale")
            : QStringLiteral("Firma %1").arg(r.value("TipoFirma", QStringLiteral("CAdES")).toString());
  const QString words = QStringLiteral("%1 integra, %2").arg(own, state);
  r[stamp ? "VerificaMarca" : "VerificaFirma"] = words;
  r["zevSignatureValidity"] = words;
}

}  // namespace

RevocationCheck::RevocationCheck(const QString& file, const QString& detached, QObject* parent)
    : QObject(parent), file_(file), detached_(detached) {}

RevocationCheck::~RevocationCheck() = default;

void RevocationCheck::start() {
  if (work_) return;
  // Copies: the window may be gone before the work ends; the results are
  // read on the GUI thread only once the work has ended.
  const QString file = file_;
  // What the check extracts goes to a folder of its own, never where a
  // window takes its content from.
  auto folder = std::make_shared<QTemporaryDir>(
      QString::fromStdString(SignUtilities::tempFolder()) + QStringLiteral("check-XXXXXX"));
  const std::string second =
      !detached_.isEmpty() ? detached_.toStdString() : folder->path().toStdString();
  auto result = std::make_shared<QList<QVariantMap>>();
  work_ = new BackgroundWork(
      [file, second, folder, result] {
        if (!folder->isValid()) return;
        // Records of this run are its verdict whatever the answer (0 for
        // a time-stamp file that is not valid).
        SignUtilities::verifyCryptedFile(file.toStdString(), true, second);
        *result = Parser(QString::fromStdString(SignUtilities::tempFolder()) +
                             QStringLiteral("output.xml"),
                         file)
                      .signers();
      },
      QStringLiteral("la verifica della revoca di %1").arg(QFileInfo(file).fileName()), this);
  connect(work_, &BackgroundWork::finished, this, [this, result](bool cancelled) {
    records_ = *result;
    done(cancelled);
  });
  work_->start();
}

void RevocationCheck::cancel() {
  if (work_) work_->cancel();
}

bool RevocationCheck::isRunning() const { return work_ && work_->isRunning(); }

QString RevocationCheck::status() const {
  if (!work_) return {};
  if (work_->isQueued()) {
    const QString other = verifierBusyWith();
    return other.isEmpty() ? QStringLiteral("in attesa del proprio turno")
                           : QStringLiteral("in attesa che finisca %1").arg(other);
  }
  const QString net = work_->waitingFor();
  return net.isEmpty() ? QStringLiteral("in corso") : QStringLiteral("in attesa: %1").arg(net);
}

void RevocationCheck::done(bool cancelled) {
  BackgroundWork* w = work_;
  work_ = nullptr;
  if (w) w->deleteLater();
  if (cancelled) {
    qCInfo(lcApp, "revocation check of %s cancelled", qUtf8Printable(file_));
    emit failed(QStringLiteral("Verifica della revoca annullata"),
                QStringLiteral("Verifica della revoca annullata: nessuna firma è data per valida"),
                true);
    return;
  }
  if (records_.isEmpty()) {
    qCInfo(lcApp, "revocation check of %s failed", qUtf8Printable(file_));
    emit failed(QStringLiteral("Verifica della revoca non riuscita"),
                QStringLiteral("Verifica della revoca non riuscita: nessuna firma è stata verificata"),
                false);
    return;
  }
  emit checked(records_);
}

bool RevocationCheck::worthChecking(const QList<QVariantMap>& records) {
  for (const QVariantMap& r : records)
    if (r.value("zevCheckImage").toString() == kGreen &&
        r.value("ControlloRevoca").toString() == QLatin1String("disabilitato"))
      return true;
  return false;
}

QList<QVariantMap> RevocationCheck::pending(QList<QVariantMap> records) {
  for (QVariantMap& r : records) {
    if (r.value("zevCheckImage").toString() != kGreen) continue;
    r["zevCheckImage"] = QString::fromLatin1(kPendingImage);
    r["StatoRevoca"] = QStringLiteral("in verifica");
    sayRevocation(r, QStringLiteral("revoca in verifica"));
  }
  return records;
}

QList<QVariantMap> RevocationCheck::notChecked(QList<QVariantMap> records, const QString& why,
                                               bool cancelled) {
  for (QVariantMap& r : records) {
    const QString mark = r.value("zevCheckImage").toString();
    if (mark != kGreen && mark != QLatin1String(kPendingImage)) continue;
    if (cancelled) {
      sayRevocation(r, QStringLiteral("verifica della revoca annullata"));
    } else if (r.contains("VerificaMarca")) {
      r["VerificaMarca"] = QString::fromLatin1(Parser::kMarkKo);
      r["zevSignatureValidity"] = r["VerificaMarca"];
    } else {
      r["VerificaFirma"] = QString::fromLatin1(Parser::kCadesKo);
      r["zevSignatureValidity"] = Parser::signatureValidity(r.value("TipoFirma").toString(), false);
    }
    r["zevCheckImage"] = QStringLiteral("crossRed.png");
    r["ErrorMessage"] = why;
    r["StatoRevoca"] = QStringLiteral("non verificata: %1").arg(why);
  }
  return records;
}

QString RevocationCheck::revocationText(const QVariantMap& r) {
  if (r.contains("StatoRevoca")) return r.value("StatoRevoca").toString();
  if (!r.contains("ControlloRevoca")) return {};
  if (r.value("ControlloRevoca").toString() != QLatin1String("abilitato"))
    return QStringLiteral("non verificata");
  const QString why = r.value("ErrorMessage").toString();
  if (r.value("zevCheckImage").toString() == kGreen) return QStringLiteral("verificata");
  if (listed(why)) return QStringLiteral("verificata: %1").arg(why);
  if (notObtained(why)) return QStringLiteral("non verificata: %1").arg(why);
  // Not valid for another reason: checked when a CRL answered for it.
  return r.contains("DataCrl") ? QStringLiteral("verificata") : QStringLiteral("non verificata");
}
