// The list of open document windows.
#include "DocumentController.h"

#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include "Alerts.h"
#include "AppContext.h"
#include "AppLog.h"
#include "MyDocument.h"

DocumentController& DocumentController::shared() {
  static DocumentController* c = new DocumentController;
  return *c;
}

QList<MyDocument*> DocumentController::documents() const {
  QList<MyDocument*> out;
  for (const auto& d : documents_)
    if (d) out.append(d);
  return out;
}

MyDocument* DocumentController::openDocumentWithContentsOfFile(const QString& path, bool display) {
  const QFileInfo info(path);
  if (info.isDir()) {
    qCInfo(lcApp, "DIRECTORY WRAPPER CAN'T OPEN");
    return nullptr;
  }
  if (!info.exists()) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(shownFileName(path)));
    return nullptr;
  }
  qCInfo(lcApp, info.isSymLink() ? "SYMLINK" : info.isFile() ? "REGULAR FILE" : "UNKNOWN");
  const QString canonical = info.canonicalFilePath();
  for (MyDocument* d : documents())
    if (QFileInfo(d->path()).canonicalFilePath() == canonical) {
      if (display) {
        d->show();
        d->raise();
        d->activateWindow();
      }
      return d;
    }
  AppContext* app = app_ ? app_ : AppContext::shared();
  auto* doc = new MyDocument(info.absoluteFilePath(), app);
  const QPointer<MyDocument> opened(doc);
  documents_.append(doc);
  if (display) doc->show();
  // Closed while it was verified: no window to give.
  if (!doc->load() || !opened) return nullptr;
  if (display) doc->tellProblems();
  emit documentOpened(doc);
  return doc;
}

MyDocument* DocumentController::openForUser(const QString& path, QWidget* parent) {
  const QFileInfo info(path);
  QString why;
  if (info.isDir())
    why = QStringLiteral("Impossibile aprire %1: è una cartella, non un file.");
  else if (!info.exists())
    why = QStringLiteral("Impossibile aprire %1: il file non esiste.");
  else if (!info.isReadable())
    why = QStringLiteral("Impossibile aprire %1: il file non è leggibile.");
  if (!why.isEmpty()) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(shownFileName(path)));
    showAlert(parent, QStringLiteral("Errore"), why.arg(shownFileName(info.absoluteFilePath())),
              {QStringLiteral("OK")}, QMessageBox::Critical);
    return nullptr;
  }
  // An enciphered file is deciphered beside itself and the result opened,
  // as when it is dropped on the main window (which tells the same ".p7e").
  AppContext* app = app_ ? app_ : AppContext::shared();
  if (path.endsWith(QLatin1String(".p7e")) && app && app->decipherAndOpen(info.absoluteFilePath()))
    return nullptr;
  return openDocumentWithContentsOfFile(path, true);
}

void DocumentController::openForUserWhenRunning(const QStringList& paths) {
  if (paths.isEmpty()) return;
  QTimer::singleShot(0, this, [this, paths, quits = quits_] {
    for (const QString& path : paths) {
      if (quits_ != quits) return;
      openForUser(path);
    }
  });
}

void DocumentController::closeAllForQuit() {
  ++quits_;
  for (MyDocument* d : documents()) d->close();
}
