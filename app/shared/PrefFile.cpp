// Pref.ini read by what it holds.
#include "PrefFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "AppLog.h"
#include "vtFileIO.h"

// Turns Pref.ini's text into a map of settings, line by line under the section last met;
// readPrefFile() reads the file in one go and hands its bytes to this parser, giving an empty map
// when the read fails.
QVariantMap parsePrefText(const QByteArray& text) {
  QVariantMap out;
  QString section;
  for (const QString& raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      section = line.mid(1, line.size() - 2).trimmed();
      if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0) section.clear();
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    const QString name = line.left(eq).trimmed();
    if (name.isEmpty()) continue;
    QString value = line.mid(eq + 1).trimmed();
    // The size check leaves a value of one lone quote as it is, since that quote is both its start
    // and its end.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
      value = value.mid(1, value.size() - 2);
    out.insert(section.isEmpty() ? name : section + QLatin1Char('/') + name, value);
  }
  return out;
}

QVariantMap readPrefFile(const QString& path) {
  std::string bytes;
  if (!vt::io::readFile(path.toStdString(), bytes, static_cast<size_t>(kMaxPrefBytes))) {
    // Copied at once: the logging calls may change errno.
    const int e = errno;
    if (e != ENOENT)
      qCWarning(lcApp, "Pref.ini non letto: %s (%s)", qUtf8Printable(path),
                e == EFBIG ? "più grande di 64 KiB" : std::strerror(e));
    return {};
  }
  return parsePrefText(QByteArray::fromStdString(bytes));
}
