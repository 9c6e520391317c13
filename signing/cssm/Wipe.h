// Wiping texts that held a password. The bytes are overwritten in place,
// also when Qt still shares them with another copy: data() would detach
// first and wipe a fresh copy, leaving the old bytes where they were.
#pragma once

#include <openssl/crypto.h>

#include <QByteArray>
#include <QString>

#include "vtSecret.h"

namespace cssm {

inline void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(const_cast<char*>(bytes.constData()), bytes.size());
}

inline void wipe(QString& text) {
  if (!text.isEmpty())
    OPENSSL_cleanse(const_cast<QChar*>(text.constData()), text.size() * sizeof(QChar));
}

// A copy with bytes of its own, so that wiping one never touches the other.
inline QString ownCopy(const QString& text) { return QString(text.constData(), text.size()); }

// A secret holding the UTF-8 of a text, for a caller that was handed the
// password as a QString: the conversion's own bytes are wiped at once.
class Utf8Secret : public vt::Secret {
 public:
  explicit Utf8Secret(const QString& text) : Utf8Secret(text.toUtf8()) {}

 private:
  explicit Utf8Secret(QByteArray&& utf8)
      : vt::Secret(reinterpret_cast<const unsigned char*>(utf8.constData()),
                   static_cast<size_t>(utf8.size())) {
    cssm::wipe(utf8);
  }
};

}  // namespace cssm
