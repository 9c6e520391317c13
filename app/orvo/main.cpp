// orvo: the desktop application; the files named open in document windows.
#include <QApplication>
#include <QCommandLineParser>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "AppDelegate.h"
#include "AppLocale.h"
#include "MyDocument.h"
#include "vtFileIO.h"

#ifndef ORVO_VERSION
#define ORVO_VERSION "0"
#endif

namespace {

// Whether the command line asks only for the help or the version (before
// any "--"): those are printed without a display.
bool asksHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) break;
    for (const char* o : {"-h", "--help", "-v", "--version"})
      if (std::strcmp(a, o) == 0) return true;
  }
  return false;
}

// The names and the Italian catalogues every run has.
void nameAndLanguage(QCoreApplication& app) {
  QCoreApplication::setApplicationName(QStringLiteral("OrvoX"));
  QCoreApplication::setApplicationVersion(QStringLiteral(ORVO_VERSION));
  installItalian(&app);
}

// The options: the files named, or nothing when the program is to end at
// once (the help or the version printed, or an option refused).
std::optional<QStringList> readOptions(QCoreApplication& app) {
  // --help and --version print and end; anything else that starts with a
  // dash is refused rather than taken for a file ("--" ends the options).
  QCommandLineParser options;
  options.setApplicationDescription(
      QStringLiteral("Firma e verifica documenti con la Smart Card: i file indicati si aprono "
                     "ciascuno nella propria finestra e vengono verificati."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Mostra questo aiuto sulle opzioni ed esce."));
  options.addOption(help);
  options.addVersionOption();
  options.addPositionalArgument(QStringLiteral("file"),
                                QStringLiteral("Documenti da aprire (p7m, p7s, m7m, tsd, tsr, "
                                               "p7e, pdf, xml e qualunque altro file)."),
                                QStringLiteral("[file...]"));
  options.process(app);  // --version and unknown options end here
  if (options.isSet(help)) {
    std::fputs(qUtf8Printable(options.helpText()), stdout);
    return std::nullopt;
  }
  return options.positionalArguments();
}

}  // namespace

int main(int argc, char** argv) {
  if (asksHelpOrVersion(argc, argv)) {
    QCoreApplication app(argc, argv);
    nameAndLanguage(app);
    readOptions(app);
    return 0;
  }
  QApplication app(argc, argv);
  nameAndLanguage(app);
  QApplication::setDesktopFileName(QStringLiteral("orvo"));
  QApplication::setWindowIcon(applicationIcon());
  const std::optional<QStringList> files = readOptions(app);
  if (!files) return 0;

  std::signal(SIGXFSZ, SIG_IGN);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  // Files named on the command line open once the loop runs.
  DocumentController::shared().setDelegate(&delegate);
  DocumentController::shared().openForUserWhenRunning(*files);
  return app.exec();
}
