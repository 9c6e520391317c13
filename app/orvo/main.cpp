// orvo: the desktop application.
#include <QApplication>

#include <csignal>

#include "AppDelegate.h"
#include "vtFileIO.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("OrvoX"));
  std::signal(SIGXFSZ, SIG_IGN);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
