// The account of the web time-stamp service: the user name in the settings
// (QSettings organisation "Orvo", application "Orvo", key "marcatura/utente";
// the keychain cannot list its items), the password in the keychain as a
// generic password, service "Orvo", key the user name, data the password in
// UTF-8. Keychain jobs are run to their end before a call returns; the
// insecure fallback (a plain-text file) is never used. Nothing here logs a
// password.
#pragma once

#include <optional>

#include <QString>

#include "vtSecret.h"

class TsaAccount {
 public:
  // The stored account: true with both texts when there is one; false with
  // `error` (when given) telling why otherwise ("" when nothing is stored).
  // The password comes as our wiping secret (UTF-8), or as a text for a
  // field that shows it.
  static bool load(QString& user, std::optional<vt::Secret>& password, QString* error = nullptr);
  static bool load(QString& user, QString& password, QString* error = nullptr);
  // Stores the account; a stored item under another name is deleted.
  static bool store(const QString& user, const QString& password, QString* error = nullptr);
  // Deletes the stored item and name. True also when nothing was stored.
  static bool remove(QString* error = nullptr);

  static QString service() { return QStringLiteral("Orvo"); }
  static QString settingsKey() { return QStringLiteral("marcatura/utente"); }
};
