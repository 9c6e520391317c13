// The list of open document windows: files open in them, one window per
// file, and all of them close when the application ends.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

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
  // The same for a file the user named (command line, drop, open panel):
  // a file that is missing, a folder or unreadable is told in an alert
  // over `parent`; an enciphered file (".p7e") is deciphered beside itself
  // through the main window and the result opened (null is answered).
  MyDocument* openForUser(const QString& path, QWidget* parent = nullptr);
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
};
