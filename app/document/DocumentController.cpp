// The list of open document windows.
#include "DocumentController.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "Alerts.h"
#include "AppContext.h"
#include "AppLog.h"
#include "MyDocument.h"

// Keeps the open document windows and opens files into them, one window per file, through a single
// instance created on first use and not deleted here. Files named by the user pass through refusal
// first, then reach openDocumentWithContentsOfFile, which reuses a window or makes, places and
// loads a new one. While several files open, told_ points to the list that gathers the problems
// for one shared alert. Opening can be overtaken by the end of the application, so loops compare
// quits_ with the value they started from.
DocumentController& DocumentController::shared() {
  static DocumentController* c = new DocumentController;
  return *c;
}

// Returns a copy without the windows already deleted, so callers can close windows while they walk
// it.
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
  // Symbolic links are resolved on both sides, so opening a link to a file that is already open
  // finds the existing window.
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
  // Turns null if the window is deleted during load, when doc itself would dangle.
  const QPointer<MyDocument> opened(doc);
  if (display) placeNew(doc);
  // Listed before loading, so that closeAllForQuit reaches it and a second request for the same
  // file finds it meanwhile.
  documents_.append(doc);
  if (display) doc->show();
  // Closed while it was verified: no window to give.
  if (!doc->load() || !opened) return nullptr;
  if (display && told_)
    told_->append(doc->problems());
  else if (display)
    doc->tellProblems();
  emit documentOpened(doc);
  return doc;
}

void DocumentController::placeNew(MyDocument* doc) {
  const QScreen* screen = doc->screen() ? doc->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  const int step = std::max(16, doc->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, doc));
  // Up to four steps, then back to the corner; a window that would not fit
  // from its step gives up that much of its size, down to its minimum.
  constexpr int kSteps = 4;
  // Runs 0, 1, 2, 3, 4 and then 0 again. With a step of 30 the fifth window lies 120 pixels from
  // the corner and the sixth is back at it.
  int at = cascade_++ % (kSteps + 1);
  if (at > 0) {
    // The room left from this step: for 1000 by 700, step 30 and at 2 it is 940 by 640, so a
    // window of 1200 by 600 shrinks to 940 by 600. If its minimum is larger than that, it goes to
    // the corner with its size unchanged.
    const QSize most = room.size() - QSize(at * step, at * step);
    const QSize fitted = doc->size().boundedTo(most).expandedTo(doc->minimumSizeHint());
    if (fitted.width() > most.width() || fitted.height() > most.height())
      at = 0;
    else
      doc->resize(fitted);
  }
  doc->move(room.topLeft() + QPoint(at * step, at * step));
}

// The order matters: a missing file is not readable either, so existence is tested first to give
// the more exact message.
QString DocumentController::refusal(const QString& path) {
  const QFileInfo info(path);
  QString why;
  if (info.isDir())
    why = QStringLiteral("Impossibile aprire %1: è una cartella, non un file.");
  else if (!info.exists())
    why = QStringLiteral("Impossibile aprire %1: il file non esiste.");
  else if (!info.isReadable())
    why = QStringLiteral("Impossibile aprire %1: il file non è leggibile.");
  return why.isEmpty() ? why : why.arg(shownFileName(info.absoluteFilePath()));
}

void DocumentController::openAllForUser(const QStringList& paths, QWidget* parent,
                                        const std::function<void(const QString&)>& open) {
  QStringList refused;
  // Opening a file can run for long enough that the parent is destroyed; the alert then gets null
  // instead of a dangling pointer.
  const QPointer<QWidget> over(parent);
  const int quits = quits_;
  QStringList* const outer = told_;
  if (paths.size() > 1) told_ = &refused;
  // told_ points to a local list, so it must be put back on every way out, the early returns
  // included. Restoring the outer value keeps nested calls working.
  const auto restore = qScopeGuard([this, outer] { told_ = outer; });
  for (const QString& path : paths) {
    if (quits_ != quits) return;
    const QString why = refusal(path);
    if (why.isEmpty()) {
      open(path);
    } else {
      qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(shownFileName(path)));
      refused.append(why);
    }
  }
  if (refused.isEmpty() || quits_ != quits) return;
  if (paths.size() == 1)
    showAlert(over, QStringLiteral("Errore"), refused.front(), {QStringLiteral("OK")}, QMessageBox::Critical);
  else {
    // A long list is cut, how many more said (the log names each).
    constexpr qsizetype kNamed = 20;
    QString text = QStringList(refused.mid(0, kNamed)).join(QLatin1Char('\n'));
    // With 25 entries the first 20 are named and the last line counts the other 5.
    if (refused.size() > kNamed)
      text += QStringLiteral("\n... e altri %1 file non aperti.").arg(refused.size() - kNamed);
    openAlert(over, QStringLiteral("Errore"), text, QMessageBox::Critical);
  }
}

MyDocument* DocumentController::openForUser(const QString& path, QWidget* parent) {
  const QFileInfo info(path);
  if (const QString why = refusal(path); !why.isEmpty()) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(shownFileName(path)));
    showAlert(parent, QStringLiteral("Errore"), why, {QStringLiteral("OK")}, QMessageBox::Critical);
    return nullptr;
  }
  // An enciphered file is deciphered beside itself and the result opened,
  // as when it is dropped on the main window (which tells the same ".p7e").
  AppContext* app = app_ ? app_ : AppContext::shared();
  // A true answer means the deciphering took over, so there is no window to return. Otherwise the
  // file is opened like any other.
  if (path.endsWith(QLatin1String(".p7e")) && app && app->decipherAndOpen(info.absoluteFilePath()))
    return nullptr;
  return openDocumentWithContentsOfFile(path, true);
}

void DocumentController::openForUserWhenRunning(const QStringList& paths) {
  if (paths.isEmpty()) return;
  // A zero timer fires once the event loop runs. The quit count is captured now, so an end
  // requested before then cancels the opening.
  QTimer::singleShot(0, this, [this, paths, quits = quits_] {
    if (quits_ != quits) return;
    openAllForUser(paths, nullptr, [this](const QString& path) { openForUser(path); });
  });
}

void DocumentController::closeAllForQuit() {
  // Raised before the windows close, so that an openAllForUser still in its loop stops at its next
  // file.
  ++quits_;
  for (MyDocument* d : documents()) d->close();
}
