#include "AppImages.h"

#include <QFile>

static void initImages() { Q_INIT_RESOURCE(images); }

QPixmap appImage(const QString& name) {
  static const bool ready = (initImages(), true);
  (void)ready;
  const QString path = QStringLiteral(":/images/") + name;
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QFile::exists(path)) return {};
  // A ".icns" name holds a PNG: read by content.
  QPixmap p;
  p.load(path, nullptr);
  return p;
}
