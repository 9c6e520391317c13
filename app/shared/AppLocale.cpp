// Italian for the application and for Qt's own texts.
#include "AppLocale.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "AppImages.h"
#include "AppLog.h"

namespace {

// Qt asks the names of file kinds ("Folder", "Drive", "%1 File") under a
// context its Italian catalogue has them under another name of: the same
// texts, looked up where the catalogue keeps them.
class FileIconNames : public QTranslator {
 public:
  FileIconNames(const QTranslator* catalogue, QObject* parent)
      : QTranslator(parent), catalogue_(catalogue) {}
  QString translate(const char* context, const char* source, const char* disambiguation,
                    int n) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    return catalogue_->translate("QFileDialog", source, disambiguation, n);
  }
  bool isEmpty() const override { return false; }

 private:
  const QTranslator* catalogue_;
};

}  // namespace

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
  app->installTranslator(new FileIconNames(t, app));
  installed = true;
  return true;
}

QLocale italianLocale() { return QLocale(QLocale::Italian, QLocale::Italy); }

QString italianDateTime(const QDateTime& t) {
  return italianLocale().toString(t.toLocalTime(), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QIcon applicationIcon() {
  // The built-in pictures: the theme's SVG needs an SVG reader Qt may not
  // have; the desktop shows the installed SVG beside the .desktop entry.
  QIcon icon;
  icon.addPixmap(appImage(QStringLiteral("orvo.png")));
  icon.addPixmap(appImage(QStringLiteral("orvo@2x.png")));
  return icon;
}
