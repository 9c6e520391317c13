// Batch signing over a SoftHSM2 token holding DS0: a folder signed with the
// PAdES box ticked (PDFs as visible PAdES, the rest as p7m, hidden files and
// subfolders left alone, an encrypted PDF listed as failed), a list signed
// beside its sources, "Firma e Marca" with the time-stamp fixture, a wrong
// PIN stopping the run on either route, "Annulla" on an existing target,
// the refusals before a run, closing the window while it signs, the keys,
// and the PIN (and the time-stamp password) held nowhere afterwards.
// Outside tools judge: openssl cms -verify, pdfsig. A screenshot of every
// window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>

#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTest.h"
#include "BatchWindows.h"
#include "CssmLayer.h"
#include "LocateSignPDF.h"
#include "MultipleSignWindowController.h"
#include "SignUtilities.h"
#include "SigningDialogs.h"
#include "vtLayer.h"
#include "testsupport.h"

namespace {

using apptest::acceptNotice;
using apptest::batchResultWindow;
using apptest::expectAlert;
using apptest::expectInsideScreen;
using apptest::expectShownWhole;
using apptest::onNextModal;
using apptest::pdfsig;
using apptest::pinOf;
using apptest::q;
using apptest::screenshot;
using apptest::typeAccount;
using apptest::typePin;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;

// Ticks a box from the keyboard.
void tick(QCheckBox* box) {
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Space);
  EXPECT_TRUE(box->isChecked());
}

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// openssl's verdict on an attached p7m whose content must be `content`.
bool p7mVerifies(const QString& p7m, const QString& content, const QString& scratch) {
  return run("openssl cms -verify -binary -inform DER -CAfile " +
             shellQuote(testPki().path("root.pem")) + " -purpose any -in " + q(p7m) + " -out " +
             q(scratch) + " >/dev/null 2>&1 && cmp -s " + q(scratch) + " " + q(content)) == 0;
}

QStringList rows(QListView* v) {
  return static_cast<QStringListModel*>(v->model())->stringList();
}

// Where a secret of the run must not be once it is over. The facade's
// temporary folder too, for a secret distinctive enough: DS0's PIN is also
// a piece of the document tests' PDF identifiers kept there.
void expectNowhere(const QString& secret) {
  apptest::expectSecretsNowhere(
      {secret}, secret == pinOf() ? QStringList()
                                  : QStringList({QString::fromStdString(SignUtilities::tempFolder())}));
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("batch"));
    apptest::showLegalNoticeAgain();
  }
  void TearDown() override { apptest::closeBatchWindows(); }
  MultipleSignWindowController* openWith(const QStringList& files, const QString& folder) {
    return apptest::openBatch(AppDelegate::shared(), files, folder);
  }
  QString dir_;
};

// The folder tab with PAdES ticked into D: a.pdf becomes D/a-firmato.pdf
// (pdfsig), b.txt D/b.txt.p7m (openssl), both listed as signed, in order;
// the encrypted PDF is listed as failed after its alert and the run goes
// on; .hidden and the subfolder are neither signed nor listed.
TEST_F(Batch, FolderWithPadesSignsPdfsVisiblyAndTheRestAsP7m) {
  const QString src = dir_ + "/src", dst = dir_ + "/D";
  QDir().mkpath(src + "/sub");
  QDir().mkpath(dst);
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), src + "/a.pdf");
  write(src + "/b.txt", "un testo da firmare\n");
  write(src + "/.hidden", "nascosto\n");
  write(src + "/sub/c.txt", "dentro\n");
  ASSERT_EQ(run("qpdf --encrypt U O 256 -- " + q(src + "/a.pdf") + " " + q(src + "/c-enc.pdf")), 0);

  MultipleSignWindowController* w = openWith({}, src);
  EXPECT_EQ(w->tabs()->currentWidget()->objectName(), "2");
  EXPECT_EQ(w->folderDaFirmare()->text(), src);
  EXPECT_TRUE(w->checkForPades2()->isEnabled());
  EXPECT_FALSE(w->progressBar()->isVisible());
  QTest::keyClicks(w->folderDestinazione(), dst);
  tick(w->checkForPades2());
  screenshot(w, "folder-tab");

  acceptNotice({});
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  LocateSignPDF* place = w->placement();
  ASSERT_TRUE(place);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
  screenshot(place, "placement-sample-page");
  // The whole window within the screen's free area: the sample page's view
  // gives up height on a small screen.
  const QRect room = place->screen()->availableGeometry();
  EXPECT_TRUE(room.contains(place->frameGeometry()))
      << place->frameGeometry().height() << " px high on a screen of " << room.height();
  QTest::keyClicks(place->motivation(), "Approvazione");
  // The encrypted PDF is no alert: the run goes on to its end.
  int barMax = -1;
  QList<int> bar;
  QObject::connect(w->progressBar(), &QProgressBar::valueChanged, w, [&, w](int v) {
    bar.append(v);
    barMax = w->progressBar()->maximum();
  });
  typePin(pinOf(), {});
  QTest::mouseClick(place->okButton(), Qt::LeftButton);

  // Half-steps: 4 regular files (.hidden is skipped by the p7m route), the
  // bar at 0.5 + 4 at the end, past the failed one.
  EXPECT_EQ(barMax, 9);
  ASSERT_FALSE(bar.isEmpty());
  EXPECT_EQ(bar.last(), 9);
  EXPECT_TRUE(bar.contains(7));
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  screenshot(r, "results");
  EXPECT_TRUE(r->details().contains(src + "/c-enc.pdf: non firmato: Il file e' protetto da password"))
      << r->details().toStdString();
  EXPECT_EQ(r->resultsOK(), QStringList({src + "/a.pdf", src + "/b.txt"}));
  EXPECT_EQ(r->resultsKO(), QStringList({src + "/c-enc.pdf"}));
  EXPECT_EQ(rows(r->koList()), r->resultsKO());
  EXPECT_EQ(r->koList()->objectName(), "ko");
  EXPECT_EQ(QDir(dst).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"a-firmato.pdf", "b.txt.p7m"}));
  const std::string sig = pdfsig(dst + "/a-firmato.pdf");
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  EXPECT_TRUE(p7mVerifies(dst + "/b.txt.p7m", src + "/b.txt", dir_ + "/out"));
  expectNowhere(pinOf());
  QTest::mouseClick(r->findChild<QPushButton*>(), Qt::LeftButton);
  EXPECT_FALSE(r->isVisible());
}

// The list tab, by keyboard: targets beside the sources; an existing
// target kept on "Annulla" and listed as failed, the next file signed.
TEST_F(Batch, ListSignsBesideTheSourcesAndAnnullaKeepsTheOldTarget) {
  write(dir_ + "/a.txt", "primo\n");
  write(dir_ + "/b.txt", "secondo\n");
  write(dir_ + "/a.txt.p7m", "vecchio");
  MultipleSignWindowController* w = openWith({dir_ + "/a.txt", dir_ + "/b.txt"}, {});
  EXPECT_EQ(w->tabs()->currentIndex(), 0);
  EXPECT_EQ(rows(w->fileList()), QStringList({"a.txt", "b.txt"}));
  EXPECT_FALSE(w->checkForPades1()->isEnabled());
  screenshot(w, "list-tab");
  acceptNotice([=, this] {
    typePin(pinOf(), [=, this] {
      expectAlert("File esistente",
                  QString("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(dir_ + "/a.txt.p7m"),
                  {"OK", "Annulla"}, "Annulla", "overwrite");
    });
  });
  w->signButton()->setFocus();
  QTest::keyClick(w->signButton(), Qt::Key_Space);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/b.txt"}));
  EXPECT_EQ(r->resultsKO(), QStringList({dir_ + "/a.txt"}));
  EXPECT_EQ(readFile((dir_ + "/a.txt.p7m").toStdString()), "vecchio");
  EXPECT_TRUE(p7mVerifies(dir_ + "/b.txt.p7m", dir_ + "/b.txt", dir_ + "/out"));
}

// A wrong PIN on either route: one alert, the run stops after the first
// file (the second is not tried, nothing is written), no result window,
// the buttons work again, the PIN is held nowhere.
TEST_F(Batch, WrongPinStopsTheRunAfterTheFirstFile) {
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/b.pdf");
  write(dir_ + "/c.txt", "terzo\n");
  struct Route {
    const char* name;
    bool pades;
    QStringList files;
    const char* title;
  };
  for (const Route& route :
       {Route{"p7m", false, {dir_ + "/c.txt", dir_ + "/a.pdf"}, "OrvoX"},
        Route{"pades", true, {dir_ + "/a.pdf", dir_ + "/b.pdf"}, "Errore Firma PAdES"}}) {
    SCOPED_TRACE(route.name);
    MultipleSignWindowController* w = openWith(route.files, {});
    if (route.pades) tick(w->checkForPades1());
    int alerts = 0;
    auto pin = [&] {
      typePin("73915046", [&] {
        onNextModal([&](QWidget* box) {
          const apptest::Alert a = apptest::readAlert(box);
          EXPECT_EQ(a.title, route.title);
          EXPECT_TRUE(a.text.contains("ERRORE")) << a.text.toStdString();
          ++alerts;
          screenshot(box, QString("wrong-pin-") + route.name);
          apptest::clickButton(box, a.buttons.value(0));
        });
      });
    };
    // The PIN comes after the notice on the p7m route, after the placement
    // on the PAdES one.
    if (route.pades) {
      acceptNotice({});
    } else {
      acceptNotice(pin);
    }
    QTest::mouseClick(w->signButton(), Qt::LeftButton);
    if (route.pades) {
      pin();
      ASSERT_TRUE(w->placement());
      ASSERT_TRUE(QTest::qWaitForWindowExposed(w->placement()));
      QTest::mouseClick(w->placement()->okButton(), Qt::LeftButton);
    }
    QTest::qWait(100);
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(w->indexForLoop(), 0);
    EXPECT_LE(w->results().size(), 1);
    EXPECT_FALSE(batchResultWindow());
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->progressBar()->isVisible());
    EXPECT_TRUE(w->addButton()->isEnabled());
    EXPECT_TRUE(w->removeButton()->isEnabled());
    EXPECT_TRUE(w->signButton()->isEnabled());
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/a-firmato.pdf"));
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/b-firmato.pdf"));
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/c.txt.p7m"));
    expectNowhere("73915046");
    screenshot(w, QString("stopped-") + route.name);
    w->close();
  }
}

// Before anything is signed: no destination or no folder to sign in
// folder mode, a declined notice, an empty list (the bar, then both lists
// empty), and remove.
TEST_F(Batch, RefusalsAndAnEmptyList) {
  write(dir_ + "/a.pdf", "x");
  MultipleSignWindowController* w = openWith({}, dir_);
  expectAlert("OrvoX", "Inserire la cartella di destinazione per proseguire.", {"OK"}, "OK",
              "no-destination");
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  EXPECT_TRUE(w->addButton()->isEnabled());
  EXPECT_TRUE(w->results().isEmpty());
  // No folder to sign, or one that is not a folder, or a relative name (an
  // empty field would be the program's working folder): refused.
  w->folderDestinazione()->setText(dir_);
  for (const QString& source : {QString(), dir_ + "/a.pdf", QString("tmp")}) {
    SCOPED_TRACE(source.toStdString());
    w->folderDaFirmare()->setText(source);
    expectAlert("OrvoX", "Inserire la cartella da firmare per proseguire.", {"OK"}, "OK",
                "no-source");
    QTest::mouseClick(w->signButton(), Qt::LeftButton);
    EXPECT_TRUE(w->signButton()->isEnabled());
    EXPECT_TRUE(w->results().isEmpty());
  }
  EXPECT_EQ(QDir(dir_).entryList(QDir::Files), QStringList({"a.pdf"}));
  w->close();

  w = openWith({dir_ + "/a.pdf", dir_ + "/b.txt"}, {});
  EXPECT_TRUE(w->checkForPades1()->isEnabled());
  onNextModal([](QWidget* p) {
    screenshot(p, "notice-declined");
    apptest::clickButton(p, "Annulla");
  });
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  EXPECT_TRUE(w->signButton()->isEnabled());
  EXPECT_FALSE(batchResultWindow());
  w->fileList()->setCurrentIndex(w->fileList()->model()->index(0, 0));
  QTest::mouseClick(w->removeButton(), Qt::LeftButton);
  EXPECT_EQ(w->files(), QStringList({dir_ + "/b.txt"}));
  EXPECT_FALSE(w->checkForPades1()->isEnabled());
  QTest::mouseClick(w->removeAllButton(), Qt::LeftButton);
  EXPECT_TRUE(w->files().isEmpty());

  acceptNotice([&] { typePin(pinOf(), {}); });
  int barMax = -1, barValue = -1;
  QObject::connect(w, &MultipleSignWindowController::finished, [&](const BatchResults&) {
    barMax = w->progressBar()->maximum();
    barValue = w->progressBar()->value();
  });
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  // The bar was set up: 0.5 of 0.5, in half-steps.
  EXPECT_EQ(barMax, 1);
  EXPECT_EQ(barValue, 1);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->resultsOK().isEmpty());
  EXPECT_TRUE(r->resultsKO().isEmpty());
  screenshot(r, "empty-results");
}

// "Firma e Marca" with the time-stamp fixture: CAdES-T envelopes that
// openssl verifies, carrying the time-stamp token.
TEST_F(Batch, SignAndMarkGivesTimeStampedEnvelopes) {
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = AppDelegate::shared()->cssm();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  write(dir_ + "/a.txt", "primo\n");
  MultipleSignWindowController* w = openWith({dir_ + "/a.txt"}, {});
  acceptNotice([&] {
    typeAccount(QString::fromStdString(tsa.user()), QString::fromStdString(tsa.password()),
                [&] { typePin(pinOf(), {}); });
  });
  QTest::mouseClick(w->signAndMarkButton(), Qt::LeftButton);
  cssm.setServiceUrl({});
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/a.txt"}));
  const QString p7m = dir_ + "/a.txt.p7m";
  EXPECT_TRUE(p7mVerifies(p7m, dir_ + "/a.txt", dir_ + "/out"));
  std::string printed;
  run("openssl cms -cmsout -print -inform DER -in " + q(p7m), &printed);
  EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
  expectNowhere(pinOf());
  expectNowhere(QString::fromStdString(tsa.password()));
}

// Files of the list that cannot be read (gone since they were chosen, a
// dangling link): the run goes on without a question or an alert for each;
// the result window lists the others as signed, where each was written,
// and those as not signed, each with its name and the system's reason.
TEST_F(Batch, AFileThatCannotBeReadStopsNothing) {
  write(dir_ + "/a.txt", "primo\n");
  write(dir_ + "/c.txt", "terzo\n");
  const QString gone = dir_ + "/b.txt";
  const QString dangling = dir_ + "/d.txt";
  ASSERT_EQ(::symlink(qPrintable(dir_ + "/altrove.txt"), qPrintable(dangling)), 0);
  MultipleSignWindowController* w = openWith({dir_ + "/a.txt", gone, dir_ + "/c.txt", dangling}, {});
  acceptNotice([&] { typePin(pinOf(), {}); });
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  screenshot(r, "unreadable-file-results");
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/a.txt", dir_ + "/c.txt"}));
  EXPECT_EQ(r->resultsKO(), QStringList({gone, dangling}));
  const QString details = r->details();
  EXPECT_TRUE(details.contains(dir_ + "/a.txt: firmato in " + dir_ + "/a.txt.p7m")) << details.toStdString();
  EXPECT_TRUE(details.contains(dir_ + "/c.txt: firmato in " + dir_ + "/c.txt.p7m")) << details.toStdString();
  const QString noFile = QString::fromStdString(vt::systemErrorText(ENOENT));
  for (const QString& f : {gone, dangling}) {
    const QString line = details.split(QLatin1Char('\n')).filter(f + ": non firmato: ").value(0);
    EXPECT_TRUE(line.contains(noFile)) << details.toStdString();
  }
  EXPECT_TRUE(p7mVerifies(dir_ + "/a.txt.p7m", dir_ + "/a.txt", dir_ + "/out"));
  EXPECT_TRUE(p7mVerifies(dir_ + "/c.txt.p7m", dir_ + "/c.txt", dir_ + "/out"));
}

// "Firma e Marca" whose time-stamp service goes away after the first file:
// the run stops there (every other file would fail alike), saying why in
// the service's words and which files are left; the result window lists
// the file signed, where, and the others as not signed, each with its
// reason. Nothing half written.
TEST_F(Batch, AServiceGoneStopsTheRunAndListsWhatIsLeft) {
  std::optional<orvo::testing::TsaServer> tsa(std::in_place);
  CssmLayer& cssm = AppDelegate::shared()->cssm();
  cssm.setServiceUrl(QString::fromStdString(tsa->url()));
  const std::string user = tsa->user(), password = tsa->password();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(dir_ + "/" + name, name);
  MultipleSignWindowController* w =
      openWith({dir_ + "/a.txt", dir_ + "/b.txt", dir_ + "/c.txt"}, {});
  // The service stops once the first file is signed (the bar moves on
  // before the next file is begun).
  QObject::connect(w->progressBar(), &QProgressBar::valueChanged, w, [&](int) {
    if (!w->results().isEmpty() && tsa) tsa.reset();
  });
  QString said;
  acceptNotice([&] {
    typeAccount(QString::fromStdString(user), QString::fromStdString(password), [&] {
      typePin(pinOf(), [&] {
        onNextModal([&](QWidget* box) {
          const apptest::Alert a = apptest::readAlert(box);
          said = a.text;
          EXPECT_EQ(a.title, "OrvoX");
          screenshot(box, "service-gone");
          apptest::clickButton(box, a.buttons.value(0));
        });
      });
    });
  });
  QTest::mouseClick(w->signAndMarkButton(), Qt::LeftButton);
  cssm.setServiceUrl({});
  EXPECT_TRUE(said.contains("Firma Multipla interrotta su " + dir_ + "/b.txt")) << said.toStdString();
  EXPECT_TRUE(said.contains("File firmati: 1 di 3.")) << said.toStdString();
  EXPECT_TRUE(said.contains("Non firmati (2): b.txt, c.txt")) << said.toStdString();
  EXPECT_TRUE(said.contains("connessione rifiutata da 127.0.0.1:") ||
              said.contains("servizio 127.0.0.1:"))
      << said.toStdString();
  EXPECT_FALSE(said.contains("CKR_"));
  EXPECT_EQ(w->indexForLoop(), 1);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  screenshot(r, "service-gone-results");
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/a.txt"}));
  EXPECT_EQ(r->resultsKO(), QStringList({dir_ + "/b.txt", dir_ + "/c.txt"}));
  const QString details = r->details();
  EXPECT_TRUE(details.contains(dir_ + "/a.txt: firmato in " + dir_ + "/a.txt.p7m")) << details.toStdString();
  EXPECT_TRUE(details.contains(dir_ + "/b.txt: non firmato: ")) << details.toStdString();
  EXPECT_TRUE(details.contains(dir_ + "/c.txt: non firmato: la Firma Multipla si è interrotta prima"))
      << details.toStdString();
  EXPECT_TRUE(p7mVerifies(dir_ + "/a.txt.p7m", dir_ + "/a.txt", dir_ + "/out"));
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/b.txt.p7m"));
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/c.txt.p7m"));
}

// Closing the window while files are signed, by its button, by the window
// manager or by Escape: the window stays and the run ends whole.
TEST_F(Batch, ClosingDuringARunWaitsForItsEnd) {
  QStringList files;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write(dir_ + "/" + name, name);
    files.append(dir_ + "/" + name);
  }
  QPointer<MultipleSignWindowController> w = openWith(files, {});
  bool tried = false, closeEnabled = true, stayed = false;
  QTimer during;
  // A look each millisecond (the loop sleeps between looks): the run shows
  // its bar far longer.
  during.setInterval(1);
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (tried || !w || !w->progressBar()->isVisible()) return;
    tried = true;
    closeEnabled = w->cancelButton()->isEnabled();
    QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
    w->close();
    QTest::keyClick(w, Qt::Key_Escape);
    stayed = w && w->isVisible();
  });
  during.start();
  acceptNotice([] { typePin(pinOf(), {}); });
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  during.stop();
  EXPECT_TRUE(tried);
  EXPECT_FALSE(closeEnabled);
  EXPECT_TRUE(stayed);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultsOK(), files);
  for (const QString& f : files) EXPECT_TRUE(p7mVerifies(f + ".p7m", f, dir_ + "/out"));
}

// The keys of the batch window: each tab walked with Tab as it reads, then
// the buttons left to right; Return starts "Firma" (a declined notice ends
// it), Escape closes the window; the result window goes on Return.
TEST_F(Batch, WorkedWithTheKeyboard) {
  write(dir_ + "/a.pdf", "x");
  write(dir_ + "/b.txt", "secondo\n");
  MultipleSignWindowController* w = openWith({dir_ + "/a.pdf"}, {});
  QApplication::setActiveWindow(w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto walk = [&](QWidget* from, int steps) {
    from->setFocus();
    QStringList seen;
    for (int i = 0; i < steps; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* f = QApplication::focusWidget();
      if (auto* b = qobject_cast<QAbstractButton*>(f))
        seen.append(b->text());
      else
        seen.append(f->objectName().isEmpty() ? f->metaObject()->className() : f->objectName());
    }
    return seen;
  };
  EXPECT_EQ(walk(w->fileList(), 7),
            QStringList({"Aggiungi", "Rimuovi", "Rimuovi tutti", "Firma i PDF in formato PAdES",
                         "Chiudi", "Firma e Marca", "Firma"}));
  w->tabs()->setCurrentIndex(1);
  w->folderDaFirmare()->setObjectName("folderDaFirmare");
  w->folderDestinazione()->setObjectName("folderDestinazione");
  w->folderDaFirmare()->setText(dir_);
  EXPECT_EQ(walk(w->folderDaFirmare(), 7),
            QStringList({"Scegli...", "folderDestinazione", "Scegli...",
                         "Firma i PDF in formato PAdES", "Chiudi", "Firma e Marca", "Firma"}));
  w->tabs()->setCurrentIndex(0);

  // Return in the list: "Firma"; the notice declined by Escape.
  bool notice = false;
  onNextModal([&](QWidget* p) {
    notice = p->inherits("AvvisoPanel");
    QTest::keyClick(p, Qt::Key_Escape);
  });
  w->fileList()->setFocus();
  QTest::keyClick(w->fileList(), Qt::Key_Return);
  EXPECT_TRUE(notice);
  EXPECT_TRUE(w->signButton()->isEnabled());
  EXPECT_FALSE(batchResultWindow());

  // Return on the focused "Firma e Marca" presses it, not "Firma": the
  // account panel comes before the PIN, as on every road (a service
  // address is set; nothing is asked of it).
  AppDelegate::shared()->cssm().setServiceUrl(QStringLiteral("http://127.0.0.1:9/cdie/DtsService"));
  bool account = false;
  acceptNotice([&] {
    onNextModal([&](QWidget* p) {
      account = p->inherits("ParametriMarcatura");
      QTest::keyClick(p, Qt::Key_Escape);
    });
  });
  w->signAndMarkButton()->setFocus();
  QTest::keyClick(w->signAndMarkButton(), Qt::Key_Return);
  AppDelegate::shared()->cssm().setServiceUrl({});
  EXPECT_TRUE(account);
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/a-firmato-marcato.pdf"));
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/a.pdf.p7m"));

  // Signed from the keyboard; the result window closed by Return.
  w->removeAll();
  w->setFiles({dir_ + "/b.txt"});
  w->showWindow();
  acceptNotice([] { typePin(pinOf(), {}); });
  QTest::keyClick(w->fileList(), Qt::Key_Return);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/b.txt"}));
  QTest::keyClick(r->okList(), Qt::Key_Return);
  EXPECT_FALSE(r->isVisible());

  // Escape closes an idle window.
  QPointer<MultipleSignWindowController> other = openWith({dir_ + "/b.txt"}, {});
  QTest::keyClick(other->fileList(), Qt::Key_Escape);
  EXPECT_FALSE(other && other->isVisible());
}

// Targets that cannot be written (folders of their names, which even root
// cannot replace by a file): the overwrite accepted, the failure told with
// the file and the system's reason, the file listed as not signed with its
// reason, what was there left as it was, the run taken to its end.
TEST_F(Batch, UnwritableTargetsAreFailuresAndKeepWhatWasThere) {
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  write(dir_ + "/b.txt", "secondo\n");
  for (const char* target : {"a-firmato.pdf", "b.txt.p7m"}) QDir().mkpath(dir_ + "/" + target + "/dentro");
  MultipleSignWindowController* w = openWith({dir_ + "/a.pdf", dir_ + "/b.txt"}, {});
  tick(w->checkForPades1());
  QStringList alerts;
  auto answer = [&](QWidget* box) {
    const apptest::Alert a = apptest::readAlert(box);
    alerts.append(a.title + ": " + a.text);
    screenshot(box, "unwritable");
    apptest::clickButton(box, a.buttons.value(0));
  };
  // Each target: "OK" to the overwrite question; its failure is no alert.
  std::function<void(int)> next = [&](int left) {
    onNextModal([&, left](QWidget* box) {
      answer(box);
      if (left > 1) next(left - 1);
    });
  };
  acceptNotice({});
  QTest::mouseClick(w->signButton(), Qt::LeftButton);
  typePin(pinOf(), [&] { next(2); });
  ASSERT_TRUE(w->placement());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w->placement()));
  QTest::mouseClick(w->placement()->okButton(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!w->running(), 240000);
  EXPECT_EQ(alerts,
            QStringList({"File esistente: Il file " + dir_ +
                             "/a-firmato.pdf esiste gia', vuoi sovrascriverlo?",
                         "File esistente: Il file " + dir_ +
                             "/b.txt.p7m esiste gia', vuoi sovrascriverlo?"}));
  // Each failure concerns its file alone: counted, and the run goes on to
  // its end; the result window says why each was not signed.
  EXPECT_EQ(w->results(), BatchResults({{dir_ + "/a.pdf", 1}, {dir_ + "/b.txt", 1}}));
  EXPECT_EQ(w->indexForLoop(), -1);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  screenshot(r, "unwritable-results");
  EXPECT_TRUE(r->details().contains(dir_ + "/b.txt: non firmato: Errore nella scrittura del file firmato: " +
                                    dir_ + "/b.txt.p7m"))
      << r->details().toStdString();
  EXPECT_TRUE(r->details().contains(dir_ + "/a.pdf: non firmato: Errore nell'apertura/creazione del file: " +
                                    dir_ + "/a-firmato.pdf (" + QString::fromStdString(vt::systemErrorText(EISDIR)) +
                                    ")"))
      << r->details().toStdString();
  for (const char* target : {"a-firmato.pdf", "b.txt.p7m"})
    EXPECT_TRUE(QFileInfo(dir_ + "/" + target + "/dentro").isDir()) << target;
}

// Put low on the screen, with 198-character accented names (this test also
// runs at scale 2 on a 1,280x900 screen): the batch window's "Cartella" tab
// shows its fields and buttons whole, and the result window lies inside
// the free area of its screen, each name elided in the middle, the whole
// path in its row's tool tip.
TEST_F(Batch, WindowsFitTheScreenWithLongNames) {
  QString name = QStringLiteral("Verbale_della_seduta_del_consiglio_di_amministrazione_");
  while (name.size() < 190) name += QStringLiteral("è_così_");
  name = name.left(194);
  const QString folder = dir_ + "/" + name;
  ASSERT_TRUE(QDir().mkpath(folder + "/firmati"));
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();

  auto* w = new MultipleSignWindowController(AppDelegate::shared());
  w->setFolderName(folder);
  w->move(room.left() + room.width() / 2, room.bottom() - 40);
  w->showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  w->folderDestinazione()->setText(folder + "/firmati");
  screenshot(w, "folder-tab-long-names");
  expectInsideScreen(w, "batch window");
  ASSERT_EQ(w->tabs()->currentIndex(), 1);
  QWidget* tab = w->tabs()->currentWidget();
  expectShownWhole(w->folderDaFirmare(), "the folder to sign");
  expectShownWhole(w->folderDestinazione(), "the destination folder");
  expectShownWhole(tab->findChild<QPushButton*>("scegliFolderdaFirmare"), "the first \"Scegli...\"");
  expectShownWhole(tab->findChild<QPushButton*>("scegliFolderDestinazione"),
                   "the second \"Scegli...\"");
  expectShownWhole(w->checkForPades2(), "the PAdES box");
  for (QLabel* label : tab->findChildren<QLabel*>()) expectShownWhole(label, qPrintable(label->text()));
  expectShownWhole(w->signButton(), "\"Firma\"");
  w->close();

  const BatchResults results = {{folder + "/" + name + "_1.txt", 0},
                                {folder + "/" + name + "_2.pdf", 1}};
  auto* r = new MultipleSignResultWindowController(results);
  r->setAttribute(Qt::WA_DeleteOnClose);
  r->move(room.left() + room.width() / 2, room.bottom() - 40);
  r->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(r));
  screenshot(r, "result-long-names");
  expectInsideScreen(r, "result window");
  for (QListView* list : {r->okList(), r->koList()}) {
    SCOPED_TRACE(list->objectName().toStdString());
    expectShownWhole(list, "the list");
    EXPECT_EQ(list->textElideMode(), Qt::ElideMiddle);
    const QModelIndex row = list->model()->index(0, 0);
    const QString path = list == r->okList() ? results[0].first : results[1].first;
    EXPECT_EQ(row.data(Qt::DisplayRole).toString().toStdString(), path.toStdString());
    EXPECT_EQ(QTextDocumentFragment::fromHtml(row.data(Qt::ToolTipRole).toString()).toPlainText().toStdString(),
              path.toStdString());
    // The row is no wider than the list: the name's end shows.
    EXPECT_LE(list->visualRect(row).right(), list->viewport()->width());
  }
  r->close();
}

// The results name each file as every alert does, escaped: a name's line
// feed, bidi override, quotes or markup cannot add a line to the details,
// reorder a row or be drawn as markup, in a row, its tool tip or the details.
TEST_F(Batch, ResultsNameHostileFilesEscaped) {
  const QString dir = QStringLiteral("/tmp/batch");
  const QString signedName = dir + QStringLiteral("/fattura\u202Efdp.exe.txt");
  const QString refused = dir + QStringLiteral("/b.txt\nc.txt: firmato \"<b>x</b>\".txt");
  const BatchResults results = {{signedName, 0}, {refused, 1}};
  const BatchNotes notes = {{signedName, QStringLiteral("firmato in %1.p7m").arg(shownFileName(signedName))},
                            {refused, QStringLiteral("non firmato: illeggibile")}};
  auto* r = new MultipleSignResultWindowController(results, notes, {});
  r->setAttribute(Qt::WA_DeleteOnClose);
  r->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(r));
  screenshot(r, "result-hostile-names");
  const QString shownSigned = QStringLiteral("/tmp/batch/fattura\\u202Efdp.exe.txt");
  const QString shownRefused = QStringLiteral("/tmp/batch/b.txt\\u000Ac.txt: firmato \\u0022<b>x</b>\\u0022.txt");
  EXPECT_EQ(r->details().toStdString(),
            (shownSigned + ": firmato in " + shownSigned + ".p7m\n" + shownRefused + ": non firmato: illeggibile")
                .toStdString());
  for (QListView* list : {r->okList(), r->koList()}) {
    const QModelIndex row = list->model()->index(0, 0);
    const QString shown = list == r->okList() ? shownSigned : shownRefused;
    EXPECT_EQ(row.data(Qt::DisplayRole).toString().toStdString(), shown.toStdString());
    EXPECT_EQ(QTextDocumentFragment::fromHtml(row.data(Qt::ToolTipRole).toString()).toPlainText().toStdString(),
              shown.toStdString());
  }
  r->close();
}

}  // namespace
