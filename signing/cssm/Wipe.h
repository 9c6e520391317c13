// Wiping texts that held a password. The bytes are overwritten in place,
// also when Qt still shares them with another copy: data() would detach
// first and wipe a fresh copy, leaving the old bytes where they were.
#pragma once

#include <openssl/crypto.h>

#include <QByteArray>
#include <QString>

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

}  // namespace cssm
