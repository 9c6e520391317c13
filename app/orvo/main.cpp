// orvo: the desktop application; the files named open in document windows.
#include <QApplication>
#include <QCommandLineParser>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <variant>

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

// Whether a window can be shown at all: a platform named, or an X or
// Wayland display. Without one the options are still read and refused in
// words rather than by the toolkit ending the program.
bool displayAvailable() {
  for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

// The names and the Italian catalogues every run has.
void nameAndLanguage(QCoreApplication& app) {
  QCoreApplication::setApplicationName(QStringLiteral("OrvoX"));
  QCoreApplication::setApplicationVersion(QStringLiteral(ORVO_VERSION));
  installItalian(&app);
}

constexpr int kBadOptions = 2;

// The options: the files named, or the exit status when the program is to
// end at once (the help or the version printed: 0; an option refused, its
// reason printed in Italian: 2).
std::variant<QStringList, int> readOptions(QCoreApplication& app) {
  // --help and --version print and end; anything else that starts with a
  // dash is refused rather than taken for a file ("--" ends the options).
  QCommandLineParser options;
  options.setApplicationDescription(
      QStringLiteral("Firma e verifica documenti con la Smart Card: i file indicati si aprono "
                     "ciascuno nella propria finestra e vengono verificati."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Mostra questo aiuto sulle opzioni ed esce."));
  options.addOption(help);
  const QCommandLineOption version = options.addVersionOption();
  options.addPositionalArgument(QStringLiteral("file"),
                                QStringLiteral("Documenti da aprire (p7m, p7s, m7m, tsd, tsr, "
                                               "p7e, pdf, xml e qualunque altro file)."),
                                QStringLiteral("[file...]"));
  if (!options.parse(app.arguments())) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(options.errorText()));
    return kBadOptions;
  }
  if (options.isSet(version)) {
    std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                qUtf8Printable(QCoreApplication::applicationVersion()));
    return 0;
  }
  if (options.isSet(help)) {
    std::fputs(qUtf8Printable(options.helpText()), stdout);
    return 0;
  }
  return options.positionalArguments();
}

}  // namespace

int main(int argc, char** argv) {
  if (asksHelpOrVersion(argc, argv) || !displayAvailable()) {
    QCoreApplication app(argc, argv);
    nameAndLanguage(app);
    const auto read = readOptions(app);
    if (const int* status = std::get_if<int>(&read)) return *status;
    if (!displayAvailable()) {
      std::fprintf(stderr, "%s\n",
                   "Nessuno schermo disponibile: impostare DISPLAY o WAYLAND_DISPLAY.");
      return 1;
    }
    return 0;
  }
  QApplication app(argc, argv);
  nameAndLanguage(app);
  QApplication::setDesktopFileName(QStringLiteral("orvo"));
  QApplication::setWindowIcon(applicationIcon());
  const auto read = readOptions(app);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const QStringList files = std::get<QStringList>(read);

  std::signal(SIGXFSZ, SIG_IGN);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  // Files named on the command line open once the loop runs.
  DocumentController::shared().setDelegate(&delegate);
  DocumentController::shared().openForUserWhenRunning(files);
  return app.exec();
}
