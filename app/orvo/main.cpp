// orvo: the desktop application; the files named open in document windows.
#include <QApplication>
#include <QCommandLineParser>

#include <csignal>

#include "AppDelegate.h"
#include "AppLocale.h"
#include "MyDocument.h"
#include "vtFileIO.h"

#ifndef ORVO_VERSION
#define ORVO_VERSION "0"
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("OrvoX"));
  QApplication::setApplicationVersion(QStringLiteral(ORVO_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("orvo"));
  installItalian(&app);
  QApplication::setWindowIcon(applicationIcon());

  // --help and --version print and end; anything else that starts with a
  // dash is refused rather than taken for a file ("--" ends the options).
  QCommandLineParser options;
  options.setApplicationDescription(
      QStringLiteral("Firma e verifica documenti con la Smart Card: i file indicati si aprono "
                     "ciascuno nella propria finestra e vengono verificati."));
  options.addHelpOption();
  options.addVersionOption();
  options.addPositionalArgument(QStringLiteral("file"),
                                QStringLiteral("Documenti da aprire (p7m, p7s, m7m, tsd, tsr, "
                                               "p7e, pdf, xml e qualunque altro file)."),
                                QStringLiteral("[file...]"));
  options.process(app);

  std::signal(SIGXFSZ, SIG_IGN);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  // Files named on the command line open at start.
  DocumentController::shared().setDelegate(&delegate);
  for (const QString& file : options.positionalArguments())
    DocumentController::shared().openForUser(file);
  return app.exec();
}
