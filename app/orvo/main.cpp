// orvo: the desktop application; the files named open in document windows.
#include <QApplication>

#include <csignal>

#include "AppDelegate.h"
#include "MyDocument.h"
#include "vtFileIO.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("OrvoX"));
  std::signal(SIGXFSZ, SIG_IGN);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  // Files named on the command line open at start.
  DocumentController::shared().setDelegate(&delegate);
  for (const QString& file : QApplication::arguments().mid(1))
    DocumentController::shared().openForUser(file);
  return app.exec();
}
