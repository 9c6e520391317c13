// The document window's verification on open, as the application runs it:
// an offscreen window opened on FILE by the document controller, as a file
// named on the command line opens. Prints the seconds from the opening to
// the window's verdict and that verdict (the first signer's); exit status
// 0 when the window judged the file valid.
//   Usage: bench_document_window FILE
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "DocumentController.h"
#include "MyDocument.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_document_window FILE\n", stderr);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  AppDelegate delegate;
  DocumentController::shared().setDelegate(&delegate);
  QElapsedTimer clock;
  clock.start();
  const QPointer<MyDocument> d =
      DocumentController::shared().openDocumentWithContentsOfFile(QString::fromLocal8Bit(argv[1]), true);
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  const QString verdict = d && d->isSigned() && !d->verdictOnOpen().isEmpty()
                              ? d->verdictOnOpen().first().value(QStringLiteral("VerificaFirma")).toString()
                              : QStringLiteral("nessun verdetto");
  std::printf("%.3f %s\n", seconds, qUtf8Printable(verdict));
  const bool valid = verdict == QLatin1String("Firma CAdES OK");
  if (d) d->close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  DocumentController::shared().setDelegate(nullptr);
  return valid ? 0 : 1;
}
