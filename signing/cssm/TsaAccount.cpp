/*
 * Keeps one account in two places: the user name in QSettings and the password in the keychain
 * under that name. Loading and removing read the name first, and an empty one means there is no
 * account. Keychain jobs go through one helper, which blocks in a local event loop until the job
 * finishes. Storing writes the keychain item before the name, so a failed write leaves the stored
 * name as it was.
 */
#include "TsaAccount.h"

#include <QEventLoop>
#include <QSettings>

#include <qt6keychain/keychain.h>

#include "CssmLog.h"
#include "Wipe.h"

namespace {

QSettings settings() { return QSettings(QStringLiteral("Orvo"), QStringLiteral("Orvo")); }

// Runs a keychain job to its end; false with the job's error text.
bool runJob(QKeychain::Job& job, QString* error) {
  // The job lives on the caller's stack and is read after it finishes, so it must not delete
  // itself.
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (job.error() == QKeychain::NoError) return true;
  if (error) *error = job.errorString();
  qCWarning(lcCssm) << "keychain error" << job.error() << job.errorString();
  return false;
}

bool deleteItem(const QString& user, QString* error) {
  QKeychain::DeletePasswordJob job(TsaAccount::service());
  job.setKey(user);
  QString why;
  if (runJob(job, &why) || job.error() == QKeychain::EntryNotFound) return true;
  if (error) *error = why;
  return false;
}

}  // namespace

bool TsaAccount::load(QString& user, QString& password, QString* error) {
  std::optional<vt::Secret> secret;
  password.clear();
  if (!load(user, secret, error)) return false;
  password = QString::fromUtf8(secret->text());
  return true;
}

bool TsaAccount::load(QString& user, std::optional<vt::Secret>& password, QString* error) {
  user.clear();
  password.reset();
  if (error) error->clear();
  const QString name = settings().value(settingsKey()).toString();
  if (name.isEmpty()) return false;
  QKeychain::ReadPasswordJob job(service());
  job.setKey(name);
  if (!runJob(job, error)) {
    // A name whose item is missing counts as nothing stored; other failures keep their text.
    if (job.error() == QKeychain::EntryNotFound && error) error->clear();
    return false;
  }
  user = name;
  // The job's bytes are wiped through a copy that shares them.
  QByteArray bytes = job.binaryData();
  password.emplace(reinterpret_cast<const unsigned char*>(bytes.constData()),
                   static_cast<size_t>(bytes.size()));
  cssm::wipe(bytes);
  return true;
}

bool TsaAccount::store(const QString& user, const QString& password, QString* error) {
  if (user.isEmpty()) {
    if (error) *error = QStringLiteral("nome utente vuoto");
    return false;
  }
  auto s = settings();
  const QString old = s.value(settingsKey()).toString();
  QKeychain::WritePasswordJob job(service());
  job.setKey(user);
  job.setTextData(password);
  if (!runJob(job, error)) return false;
  s.setValue(settingsKey(), user);
  s.sync();
  // With an unchanged name the write above already replaced the item, and deleting it here would
  // lose the new password.
  if (!old.isEmpty() && old != user) deleteItem(old, nullptr);
  return s.status() == QSettings::NoError;
}

bool TsaAccount::remove(QString* error) {
  auto s = settings();
  const QString name = s.value(settingsKey()).toString();
  // On failure the name stays, so a later call can still find the item.
  if (!name.isEmpty() && !deleteItem(name, error)) return false;
  s.remove(settingsKey());
  s.sync();
  return true;
}
