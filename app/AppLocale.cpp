#include "AppLocale.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "AppImages.h"
#include "AppLog.h"

bool installItalian(QCoreApplication* app) {
  QLocale::setDefault(italianLocale());
  static bool installed = false;
  if (installed) return true;
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* t = new QTranslator(app);
  if (!t->load(QStringLiteral("qtbase_it"), dir)) {
    qCWarning(lcApp, "Qt's Italian catalogue qtbase_it is not in %s", qUtf8Printable(dir));
    delete t;
    return false;
  }
  app->installTranslator(t);
  installed = true;
  return true;
}

QLocale italianLocale() { return QLocale(QLocale::Italian, QLocale::Italy); }

QString italianDateTime(const QDateTime& t) {
  return italianLocale().toString(t.toLocalTime(), QStringLiteral("ddd dd/MM/yyyy HH:mm"));
}

QIcon applicationIcon() {
  // The built-in pictures: the theme's SVG needs an SVG reader Qt may not
  // have; the desktop shows the installed SVG beside the .desktop entry.
  QIcon icon;
  icon.addPixmap(appImage(QStringLiteral("orvo.png")));
  icon.addPixmap(appImage(QStringLiteral("orvo@2x.png")));
  return icon;
}
