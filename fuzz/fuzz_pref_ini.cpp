// Pref.ini's reader over arbitrary bytes: no crash, and every setting read
// has a non-empty, trimmed name and neither name nor value holds a line
// break.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QVariantMap>

#include "PrefFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kMaxPrefBytes)) return 0;
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QVariantMap settings = parsePrefText(text);
  for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
    const QString& name = it.key();
    const QString value = it.value().toString();
    if (name.isEmpty() || name != name.trimmed()) __builtin_trap();
    if (name.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\n'))) __builtin_trap();
  }
  return 0;
}
