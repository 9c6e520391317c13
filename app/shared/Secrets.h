// Copies of a PIN or password that are wiped when they are done with.
#pragma once

#include <openssl/crypto.h>

#include <QByteArray>
#include <QString>

#include <string>

#include "vtSecret.h"

// The UTF-8 bytes of a secret, in our one secret type (vt::Secret): wiped
// when it goes, the process kept from dumps while it lives; `s` reads them.
class WipedString : public vt::Secret {
 public:
  explicit WipedString(const QString& q) : WipedString(q.toUtf8()) {}
  const std::string& s = text();

 private:
  // The UTF-8 made for it is wiped once copied.
  explicit WipedString(QByteArray utf8)
      : vt::Secret(reinterpret_cast<const unsigned char*>(utf8.constData()),
                   static_cast<size_t>(utf8.size())) {
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  }
};

// Overwrites the text, then empties it.
inline void wipe(QString& s) {
  s.fill(QChar(0));
  s.clear();
}
