// Copies of a PIN or password that are wiped when they are done with.
#pragma once

#include <openssl/crypto.h>

#include <QString>

#include <string>

// The UTF-8 bytes of a secret, wiped when it goes.
struct WipedString {
  std::string s;
  explicit WipedString(const QString& q) : s(q.toStdString()) {}
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
};

// Overwrites the text, then empties it.
inline void wipe(QString& s) {
  s.fill(QChar(0));
  s.clear();
}
