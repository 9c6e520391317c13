// The application's images, built into the program.
#include "AppImages.h"

#include <QFile>
#include <QApplication>
#include <QPainter>
#include <QStyle>

// Q_INIT_RESOURCE must be used outside any namespace, hence a global function; it keeps the
// resources registered even when they are linked from a static library.
static void initImages() { Q_INIT_RESOURCE(images); }

QPixmap appImage(const QString& name) {
  static const bool ready = (initImages(), true);
  (void)ready;
  // Styles need a QApplication, so without one this name gives a null pixmap.
  if (name == QLatin1String(kWarningImage)) {
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1;
    return qobject_cast<QApplication*>(QCoreApplication::instance())
               ? QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(QSize(64, 64), dpr)
               : QPixmap();
  }
  const QString path = QStringLiteral(":/images/") + name;
  // An empty name would otherwise match the folder itself, and a "/" could reach outside it.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QFile::exists(path)) return {};
  // On a screen scaled past 1 the picture drawn at twice the resolution,
  // where there is one, at the same size in the window.
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  const QString fine = path.left(dot) + QStringLiteral("@2x") + path.mid(dot);
  const bool scaled = qGuiApp && qGuiApp->devicePixelRatio() > 1;
  // A ".icns" name holds a PNG: read by content.
  QPixmap p;
  if (scaled && dot > 0 && QFile::exists(fine) && p.load(fine, nullptr)) {
    p.setDevicePixelRatio(2);
    return p;
  }
  p.load(path, nullptr);
  return p;
}

QPixmap appImage(const QString& name, const QSize& size) {
  const QPixmap p = appImage(name);
  if (p.isNull()) return p;
  const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1;
  // Scaled in device pixels, then tagged with the ratio: 32x32 at 1.5 becomes 48x48 pixels that
  // still measure 32. A picture of other proportions comes out smaller on one side.
  QPixmap out = p.scaled(size * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  out.setDevicePixelRatio(dpr);
  return out;
}

QIcon signerIcon(const QString& signImage, const QString& checkImage) {
  QIcon icon;
  // One pixmap per ratio, both drawn in the same 32x32 coordinates; the badge ends at 14 + 18 =
  // 32, flush with the corner. A picture not found is skipped.
  for (const qreal dpr : {1.0, 2.0}) {
    QPixmap out(QSize(32, 32) * dpr);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPixmap sign = appImage(signImage), check = appImage(checkImage);
    if (!sign.isNull()) p.drawPixmap(QRect(0, 0, 32, 32), sign);
    if (!check.isNull()) p.drawPixmap(QRect(14, 14, 18, 18), check);
    p.end();
    icon.addPixmap(out);
  }
  return icon;
}
