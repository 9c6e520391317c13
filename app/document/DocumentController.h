// The list of open document windows: files open in them, one window per
// file, and all of them close when the application ends.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class AppContext;
class MyDocument;
class QWidget;

// Opens files in document windows, one window per file.
class DocumentController : public QObject {
  Q_OBJECT

 public:
  static DocumentController& shared();
  // The window of `path`: an open one is raised; a folder is refused
  // ("DIRECTORY WRAPPER CAN'T OPEN"); null when it cannot be opened.
  MyDocument* openDocumentWithContentsOfFile(const QString& path, bool display);
  // A new window lies one title bar's height below and right of the one
  // opened before it, back at the screen's corner when it would not fit.
  void placeNew(MyDocument* document);
  // The same for a file the user named (command line, drop, open panel):
  // a file that is missing, a folder or unreadable is told in an alert
  // over `parent`; an enciphered file (".p7e") is deciphered beside itself
  // through the main window and the result opened (null is answered).
  MyDocument* openForUser(const QString& path, QWidget* parent = nullptr);
  // Why a file the user named cannot be opened ("Impossibile aprire PATH:
  // il file non esiste."), the path in shown form; empty when it can be.
  static QString refusal(const QString& path);
  // Several files the user named: each that can be opened is opened (and
  // `open` called with it), and those that cannot are named together in
  // one alert over `parent` (the first 20, and how many more), shown
  // without waiting for its answer once the others are open; a window that
  // opened but shows nothing of its file (a ".p7m" that is not signed, a
  // FIFO) says why in that alert, not in one of its own. One file alone is
  // told as openForUser tells it.
  void openAllForUser(const QStringList& paths, QWidget* parent,
                      const std::function<void(const QString&)>& open);
  // The same for the files of the command line, once the application's
  // event loop runs (so that "Esci" ends it while they are verified).
  void openForUserWhenRunning(const QStringList& paths);
  // The open windows; one closed leaves the list at once, so that its
  // file opens again in a new window while the old one is still deleted.
  QList<MyDocument*> documents() const;
  void documentClosed(MyDocument* document) { documents_.removeAll(document); }
  // The application ends: every window closes, and files of the command
  // line not yet opened are not opened.
  void closeAllForQuit();
  void setDelegate(AppContext* app) { app_ = app; }

 signals:
  void documentOpened(MyDocument* document);

 private:
  DocumentController() = default;
  QList<QPointer<MyDocument>> documents_;
  AppContext* app_ = nullptr;
  int quits_ = 0;  // how many times the application was told to end
  int cascade_ = 0;  // the step of the next window's place, from the first
  // While several files open: where the windows' problems are told.
  QStringList* told_ = nullptr;
};
