// The document window over the real verifier (CA list: testing/pki's root)
// with files made by openssl: a window closed while its file is verified
// (the verifier held busy, then a large envelope), the toolbar before and
// after the verdict, the reason of a verdict that is not valid, the viewer
// of the kind the verifier judged, and the files that cannot be shown: a
// missing file or a folder, an empty or broken PDF, a detached signature
// with and without its document, a text file longer than the view. Two
// contents of the same name in two windows; time-stamp replies, TSD and
// m7m files with their stamps; what has nothing signed to sign or save; no
// card or module said before the PIN. An XML signature shows what its
// References cover (the XAdES fixtures of testing/verify/make-xades.sh,
// signed by xmlsec1).
// Outside judges: openssl cms -verify, openssl ts -verify, pdfinfo,
// pdftotext. A screenshot of each state.
#include <gtest/gtest.h>

#include <random>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QMessageBox>
#include <QFileDialog>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QBackingStore>
#include <QPainter>
#include <QScreen>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#define ORVO_HEAP_OF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_HEAP_OF_ASAN 1
#endif
#endif
#ifdef ORVO_HEAP_OF_ASAN
// The sanitizer's count of the bytes allocated and not freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "AppDelegate.h"
#include "AppImages.h"
#include "AppLocale.h"
#include "AppTest.h"
#include "BatchWindows.h"
#include "CssmLayer.h"
#include "DettaglioVerifica.h"
#include "DocumentController.h"
#include "DocumentRoad.h"
#include "MainWindow.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "Parser.h"
#include "ScreenFit.h"
#include "SignUtilities.h"
#include "SigningDialogs.h"
#include "Work.h"
#include "fake_module.h"
#include "testsupport.h"
#include "vtLayer.h"

namespace {

using apptest::expectAlert;
using apptest::expectInsideScreen;
using apptest::expectShownWhole;
using apptest::onNextModal;
using apptest::screenshot;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::writeFile;

std::string q(const QString& s) { return shellQuote(s.toStdString()); }

// An attached (or detached) CAdES envelope of `in` by testing/pki's ds0.
bool envelope(const QString& in, const QString& out, bool detached = false,
              const std::string& cert = testPki().path("ds0.pem"),
              const std::string& key = testPki().path("ds0.key")) {
  return run("openssl cms -sign -binary " + std::string(detached ? "" : "-nodetach ") +
             "-md sha256 -cades -outform DER -in " + q(in) + " -signer " + shellQuote(cert) +
             " -inkey " + shellQuote(key) + " -out " + q(out)) == 0;
}

bool opensslAccepts(const QString& p7m, const QString& detached = {}) {
  return run("openssl cms -verify -binary -inform DER -in " + q(p7m) +
             (detached.isEmpty() ? std::string() : " -content " + q(detached)) + " -CAfile " +
             shellQuote(testPki().path("root.pem")) + " -out /dev/null 2>/dev/null") == 0;
}

MyDocument* windowOf(const QString& path) {
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == path) return d;
  return nullptr;
}

QStringList enabledItems(MyDocument* d) {
  QStringList on;
  for (const QString& id : MyDocument::toolbarIdentifiers())
    if (d->toolbarItem(id)->isEnabled()) on << id;
  return on;
}

class DocumentWindow : public ::testing::Test {
 protected:
  // The verifier trusts testing/pki's root (before its first use in this
  // process).
  static void SetUpTestSuite() {
    orvo::testing::trustTestRoot();
    delegate_ = std::make_unique<AppDelegate>();
    DocumentController::shared().setDelegate(delegate_.get());
  }
  static void TearDownTestSuite() {
    DocumentController::shared().setDelegate(nullptr);
    delegate_.reset();
  }
  static inline std::unique_ptr<AppDelegate> delegate_;
  void SetUp() override { dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("win")); }
  void TearDown() override {
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  MyDocument* open(const QString& path) {
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(path, true);
    if (d) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
    }
    return d;
  }
  QString dir_;
};

// The alert over `d` that does not wait for its answer: what it says, its
// picture saved as `shot`; answered with OK.
apptest::Alert alertOver(MyDocument* d, const QString& shot) {
  QMessageBox* box = nullptr;
  const bool shown = QTest::qWaitFor([&] {
    box = d->findChild<QMessageBox*>();
    return box && box->isVisible();
  }, 120000);
  EXPECT_TRUE(shown) << "no alert over " << d->path().toStdString();
  if (!shown) return {};
  const apptest::Alert a = apptest::readAlert(box);
  screenshot(box, shot);
  apptest::clickButton(box, "OK");
  return a;
}

// A signed 48 MB file, large enough that its verification outlasts several
// turns of the loop: made once per process in a folder of its own, which
// the tests only read (they open it, and close its windows).
QString bigEnvelope() {
  static const QString big = [] {
    const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("win-big"));
    const QString content = dir + "/grande.pdf";
    const QString p7m = dir + "/grande.pdf.p7m";
    QFile f(content);
    if (!f.open(QIODevice::WriteOnly)) return QString();
    const QByteArray block(1 << 20, 'x');
    for (int i = 0; i < 48; ++i) f.write(block);
    f.close();
    if (!envelope(content, p7m) || !opensslAccepts(p7m)) return QString();
    return p7m;
  }();
  return big;
}

// Holds the verifier busy from another thread until release().
class VerifierHold {
 public:
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Runs `then` from the event loop while the verifier is held, and returns
  // once released.
  void during(const std::function<void()>& then) {
    runOffGuiThread([&] {
      QMetaObject::invokeMethod(qApp, then, Qt::QueuedConnection);
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return released_; });
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Calls `act` once from the event loop when `path`'s window shows its
// progress sheet, seen twice (the second time from the loop that waits for
// the work).
class WhenVerifying : public QObject {
 public:
  WhenVerifying(const QString& path, std::function<void(MyDocument*)> act)
      : path_(path), act_(std::move(act)) {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, this, [this] {
      MyDocument* d = windowOf(path_);
      if (!d || done_ || !d->operazioneInCorso()->isVisible() || ++sightings_ < 2) return;
      done_ = true;
      poll_.stop();
      act_(d);
    });
    poll_.start();
  }
  bool done() const { return done_; }

 private:
  QString path_;
  std::function<void(MyDocument*)> act_;
  QTimer poll_;
  int sightings_ = 0;
  bool done_ = false;
};

// Closed while its file is verified: the window goes at once, the work
// runs to its end with nothing after it touching the window, which is then
// deleted (ASan watches). Until the verdict the toolbar does nothing. Once
// with the verifier held busy by other work (the close lands before the
// work starts), once on its own (the close lands while it runs).
TEST_F(DocumentWindow, ClosedWhileItsFileIsVerified) {
  const QString big = bigEnvelope();
  ASSERT_FALSE(big.isEmpty());

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "verifier held busy" : "verifier free");
    std::mutex m;
    std::condition_variable cv;
    bool release = !held;
    QPointer<MyDocument> doc;
    int sightings = 0;
    bool checked = false;
    bool returned = false;
    MyDocument* given = nullptr;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      MyDocument* d = windowOf(big);
      if (!d || checked || !d->operazioneInCorso()->isVisible()) return;
      // Seen twice: from the loop that waits for the work, which has begun.
      if (++sightings < 2) return;
      checked = true;
      doc = d;
      // The sheet is the document's own, and nothing works before the verdict.
      EXPECT_EQ(d->operazioneInCorso()->parentWidget(), d);
      EXPECT_FALSE(d->signerBox()->isVisible());
      EXPECT_EQ(enabledItems(d), QStringList());
      // The sheet leaves the window's close button working; the window's
      // controls are off meanwhile, so "Firma" opens nothing.
      d->toolbarItem("sign")->trigger();
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
      EXPECT_FALSE(d->centralWidget()->isEnabled());
      EXPECT_FALSE(d->findChild<QToolBar*>()->isEnabled());
      screenshot(d, held ? "verifying-held" : "verifying");
      d->close();
      EXPECT_FALSE(d->isVisible());
      EXPECT_EQ(windowOf(big), nullptr);
      std::lock_guard<std::mutex> lock(m);
      release = true;
      cv.notify_all();
    });
    poll.start();
    const auto openIt = [&] {
      given = DocumentController::shared().openDocumentWithContentsOfFile(big, true);
      returned = true;
    };
    if (held) {
      // Other work holds the verifier until the window is closed.
      runOffGuiThread([&] {
        QMetaObject::invokeMethod(qApp, openIt, Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
      });
    } else {
      openIt();
    }
    QTRY_VERIFY(returned);
    poll.stop();
    EXPECT_TRUE(checked);
    EXPECT_EQ(given, nullptr);
    QTRY_VERIFY(doc.isNull());
  }

  // The verifier is still sound: opened again, the envelope is valid.
  MyDocument* again = open(big);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->isSigned());
  EXPECT_EQ(again->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  screenshot(again, "opened-again");

  // The document window closed while its detail window re-checks
  // revocation (the verifier held busy meanwhile): both go, nothing after
  // the re-check touches them.
  again->detailButton()->click();
  QPointer<DettaglioVerifica> detail = again->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  QPointer<MyDocument> doc(again);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool closed = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (closed || !detail || detail->revocationButton()->isEnabled()) return;
    closed = true;
    screenshot(detail, "rechecking");
    doc->close();
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  });
  poll.start();
  runOffGuiThread([&] {
    QMetaObject::invokeMethod(
        qApp, [&] { detail->revocationButton()->click(); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  poll.stop();
  EXPECT_TRUE(closed);
  QTRY_VERIFY(doc.isNull());
  EXPECT_TRUE(detail.isNull());
}

// While "Operazione in corso" shows, the window's close button (or Alt+F4)
// closes it, and so does the sheet's own: the work runs to its end touching
// neither. The window is not blocked by its sheet; its controls are off.
TEST_F(DocumentWindow, ClosedFromItsTitleBarWhileVerifying) {
  const QString big = bigEnvelope();
  ASSERT_FALSE(big.isEmpty());
  for (const bool fromSheet : {false, true}) {
    SCOPED_TRACE(fromSheet ? "the sheet's close button" : "the window's close button");
    VerifierHold hold;
    QPointer<MyDocument> doc;
    QPointer<OperazioneInCorso> sheet;
    WhenVerifying when(big, [&](MyDocument* d) {
      doc = d;
      sheet = d->operazioneInCorso();
      screenshot(d, fromSheet ? "sheet-before-its-close" : "window-before-its-close");
      screenshot(sheet, "operazione-in-corso");
      // Nothing modal stands between the user and the window's title bar.
      EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
      EXPECT_FALSE(d->centralWidget()->isEnabled());
      // The title bar's close, as the window manager asks it.
      QWindow* w = fromSheet ? sheet->windowHandle() : d->windowHandle();
      ASSERT_TRUE(w);
      w->close();
      EXPECT_FALSE(d->isVisible());
      EXPECT_FALSE(sheet->isVisible());
      EXPECT_EQ(windowOf(big), nullptr);
      hold.release();
    });
    MyDocument* given = nullptr;
    bool returned = false;
    hold.during([&] {
      given = DocumentController::shared().openDocumentWithContentsOfFile(big, true);
      returned = true;
    });
    QTRY_VERIFY(returned);
    EXPECT_TRUE(when.done());
    EXPECT_EQ(given, nullptr);
    QTRY_VERIFY(doc.isNull());
  }
  // The sheet shows its whole title.
  MyDocument* again = open(big);
  ASSERT_TRUE(again);
  OperazioneInCorso* sheet = again->operazioneInCorso();
  EXPECT_GE(sheet->minimumWidth(),
            sheet->fontMetrics().horizontalAdvance(sheet->windowTitle()) + 100);
}

// "Esci" on the main window while a file of the command line is verified:
// the document window closes at once, and the application's loop ends
// after the work has run to its end; the files not yet opened never open.
TEST_F(DocumentWindow, QuitWhileAFileOfTheCommandLineIsVerified) {
  const QString big = bigEnvelope();
  ASSERT_FALSE(big.isEmpty());
  const QString other = dir_ + "/altro.txt";
  writeFile(other.toStdString(), "altro\n");
  CustomWindow* main = delegate_->mainWindow();
  main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  VerifierHold hold;
  QPointer<MyDocument> doc;
  bool closedAtOnce = false;
  WhenVerifying when(big, [&](MyDocument* d) {
    doc = d;
    screenshot(d, "verifying-from-the-command-line");
    auto* esci = main->findChild<QToolButton*>("closeButton");
    ASSERT_TRUE(esci);
    EXPECT_EQ(esci->toolTip(), "Esci");
    hold.release();
    QTest::mouseClick(esci, Qt::LeftButton);
    closedAtOnce = !d->isVisible() && windowOf(big) == nullptr;
  });
  // As main() does with the files it is given, then its loop.
  QTimer::singleShot(0, qApp, [&] { hold.during([] {}); });
  DocumentController::shared().openForUserWhenRunning({big, other});
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(when.done());
  EXPECT_TRUE(closedAtOnce);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(doc.isNull());
  EXPECT_EQ(windowOf(other), nullptr);
  EXPECT_TRUE(DocumentController::shared().documents().isEmpty());
  main->hide();
}

// The files named `name` anywhere under `folder`.
QStringList filesNamed(const QString& folder, const QString& name) {
  QStringList found;
  QDirIterator it(folder, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) found << it.next();
  return found;
}

// "Annulla" on the progress sheet, or Escape on the sheet or on the window,
// while the file is verified: the work, held by the test at one chunk of
// the content, reads no further chunk once asked; the window stays and
// says the verification was not done, with no verdict, no viewer, nothing
// extracted left behind and nothing to sign or save. The verifier then
// judges the same file whole in the next window.
TEST_F(DocumentWindow, VerificationStopsWhenCancelled) {
  const QString big = bigEnvelope();
  ASSERT_FALSE(big.isEmpty());
  const QString temp = QString::fromStdString(SignUtilities::tempFolder());
  const struct {
    const char* way;
    std::function<void(MyDocument*)> cancel;
  } ways[] = {
      {"button", [](MyDocument* d) { QTest::mouseClick(d->operazioneInCorso()->cancelButton(), Qt::LeftButton); }},
      {"escape-on-sheet", [](MyDocument* d) { QTest::keyClick(d->operazioneInCorso(), Qt::Key_Escape); }},
      {"escape-on-window", [](MyDocument* d) {
         d->activateWindow();
         EXPECT_TRUE(QTest::qWaitForWindowActive(d));
         QTest::keyClick(d, Qt::Key_Escape);
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    // The work waits at its third chunk until the test lets it go on.
    constexpr int kHeldAt = 3;
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    bool release = false;
    MyDocument::setVerificationHold([&] {
      std::unique_lock<std::mutex> lock(m);
      if (++asked == kHeldAt) cv.wait(lock, [&] { return release; });
    });
    bool cancelled = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      MyDocument* d = windowOf(big);
      {
        std::lock_guard<std::mutex> lock(m);
        if (cancelled || !d || asked < kHeldAt) return;
      }
      cancelled = true;
      OperazioneInCorso* sheet = d->operazioneInCorso();
      EXPECT_TRUE(sheet->isVisible());
      EXPECT_TRUE(sheet->cancelButton()->isVisible());
      EXPECT_TRUE(sheet->cancelButton()->isEnabled());
      screenshot(sheet, QStringLiteral("verifying-cancellable-%1").arg(w.way));
      w.cancel(d);
      // Asked once: the button is off until the work has stopped.
      EXPECT_FALSE(sheet->cancelButton()->isEnabled());
      std::lock_guard<std::mutex> lock(m);
      release = true;
      cv.notify_all();
    });
    poll.start();
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(big, true);
    poll.stop();
    MyDocument::setVerificationHold(nullptr);
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(asked, kHeldAt) << "chunks read after the cancel";
    }
    EXPECT_TRUE(d->verificationCancelled());
    EXPECT_FALSE(d->isSigned());
    EXPECT_TRUE(d->signers().isEmpty());
    EXPECT_FALSE(d->signerBox()->isVisible());
    EXPECT_EQ(d->viewerIndex(), -1);
    EXPECT_FALSE(d->operazioneInCorso()->isVisible());
    EXPECT_EQ(d->verificationNote()->text().toStdString(),
              "Operazione annullata: la verifica di grande.pdf.p7m non è stata eseguita.");
    EXPECT_EQ(enabledItems(d), QStringList({"availableMarks"}));
    EXPECT_EQ(filesNamed(temp, "grande.pdf").join(' ').toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(temp + "output.xml"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    screenshot(d, QStringLiteral("verification-cancelled-%1").arg(w.way));
    d->close();
  }
  // Nothing of the stopped runs stays with the verifier: the file is valid.
  MyDocument* again = open(big);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->isSigned());
  EXPECT_FALSE(again->verificationCancelled());
  EXPECT_EQ(again->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
}

// Bytes that are no envelope under an envelope's name say the verifier's
// reason (the name's "PDF" is not taken for what the file holds), in the
// window and in an alert; nothing is shown and nothing can be saved.
TEST_F(DocumentWindow, WhatTheVerifierCannotReadSaysItsReason) {
  QByteArray noise;
  for (int i = 0; i < 4096; ++i) noise.append(static_cast<char>((i * 151 + 17) % 251));
  writeFile((dir_ + "/x.pdf.p7m").toStdString(), noise.toStdString());
  EXPECT_NE(run("openssl cms -verify -noverify -binary -inform DER -in " + q(dir_ + "/x.pdf.p7m") +
                " -out /dev/null 2>/dev/null"),
            0);
  MyDocument* d = open(dir_ + "/x.pdf.p7m");
  ASSERT_TRUE(d);
  screenshot(d, "noise-window");
  const apptest::Alert a = alertOver(d, "noise-alert");
  EXPECT_TRUE(a.text.startsWith("Impossibile leggere il file x.pdf.p7m: ")) << a.text.toStdString();
  EXPECT_GT(a.text.size(), QString("Impossibile leggere il file x.pdf.p7m: ").size());
  EXPECT_FALSE(a.text.contains("Il PDF")) << a.text.toStdString();
  EXPECT_FALSE(d->verificationNote()->text().contains("Il PDF"));
  EXPECT_TRUE(d->verificationNote()->text().contains(a.text));
  EXPECT_EQ(d->viewerIndex(), -1);
  EXPECT_FALSE(d->toolbarItem("saveOrigin")->isEnabled());
  // Nothing is signed or stamped over a file the verifier could not read.
  EXPECT_EQ(enabledItems(d), QStringList({"availableMarks"}));
  d->close();

  // A real envelope cut short: the same.
  writeFile((dir_ + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  ASSERT_TRUE(envelope(dir_ + "/lettera.txt", dir_ + "/intero.p7m"));
  const std::string whole = readFile((dir_ + "/intero.p7m").toStdString());
  writeFile((dir_ + "/lettera.txt.p7m").toStdString(), whole.substr(0, whole.size() / 2));
  d = open(dir_ + "/lettera.txt.p7m");
  ASSERT_TRUE(d);
  alertOver(d, "truncated-alert");
  screenshot(d, "truncated-window");
  EXPECT_FALSE(d->isSigned());
  EXPECT_EQ(enabledItems(d), QStringList({"availableMarks"}));
}

// dir/lettera.txt.p7m: an envelope of a letter whose content was changed
// after signing ("100" became "900"); empty when it cannot be made.
QString tamperedLetter(const QString& dir) {
  writeFile((dir + "/lettera.txt").toStdString(), "Gentile cliente, il prezzo e' 100.\n");
  if (!envelope(dir + "/lettera.txt", dir + "/buono.p7m")) return {};
  std::string bytes = readFile((dir + "/buono.p7m").toStdString());
  const size_t at = bytes.find("100");
  if (at == std::string::npos) return {};
  bytes[at] = '9';
  const QString p7m = dir + "/lettera.txt.p7m";
  writeFile(p7m.toStdString(), bytes);
  return p7m;
}

// "Salva Originale" of a file whose signature is not valid names the
// verdict and asks: "Annulla" saves nothing, "OK" saves what the file holds.
TEST_F(DocumentWindow, SavingTheContentOfANotValidFileNamesItsVerdict) {
  const QString p7m = tamperedLetter(dir_);
  ASSERT_FALSE(p7m.isEmpty());
  EXPECT_FALSE(opensslAccepts(p7m));
  MyDocument* d = open(p7m);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->isSigned());
  ASSERT_EQ(d->verdictOnOpen()[0].value("zevCheckImage").toString(), "crossRed.png");
  const QString why = d->verdictOnOpen()[0].value("ErrorMessage").toString();
  ASSERT_FALSE(why.isEmpty());
  const QString asked = QStringLiteral(
                            "La firma di lettera.txt.p7m non è valida: %1\n\nSalvare comunque il "
                            "documento originale?")
                            .arg(why);
  const QString saved = dir_ + "/salvato.txt";
  expectAlert("Salva Originale", asked, {"OK", "Annulla"}, "Annulla", "not-valid-asked");
  d->toolbarItem("saveOrigin")->trigger();
  EXPECT_FALSE(QFileInfo::exists(saved));
  expectAlert("Salva Originale", asked, {"OK", "Annulla"}, "OK", "not-valid-accepted", [=] {
    onNextModal([=](QWidget* w) {
      auto* panel = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(panel);
      expectAlert("OrvoX", "Documento Originale correttamente salvato nella directory selezionata!",
                  {"Ok"}, "Ok", "not-valid-saved");
      apptest::answerFilePanel(panel, saved);
    }, "the save panel");
  });
  d->toolbarItem("saveOrigin")->trigger();
  EXPECT_EQ(readFile(saved.toStdString()), "Gentile cliente, il prezzo e' 900.\n");
}

// An envelope of a content no viewer shows (a .bin) is verified without
// writing its content out: the window's folder holds no copy of it.
// "Salva Originale" then extracts it, byte for byte, from the same file
// judged the same; an envelope changed since it was opened (its content
// altered: the verdict differs) is refused, the file named, and nothing
// is written.
TEST_F(DocumentWindow, ContentNoViewerShowsIsExtractedWhenSaved) {
  const QString temp = QString::fromStdString(SignUtilities::tempFolder());
  std::mt19937 random(113);
  std::string content(300000, '\0');
  for (char& c : content) c = static_cast<char>(random());
  const QString bin = dir_ + "/origine.bin";
  writeFile(bin.toStdString(), content);
  const struct {
    const char* name;
    bool changed;
  } rows[] = {{"same", false}, {"changed", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QString p7m = dir_ + "/" + row.name + "/dati.bin.p7m";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(p7m).absolutePath()));
    ASSERT_TRUE(envelope(bin, p7m));
    MyDocument* d = open(p7m);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->isSigned());
    EXPECT_EQ(d->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
    EXPECT_EQ(d->viewerIndex(), -1);
    EXPECT_EQ(filesNamed(temp, "dati.bin").join(' ').toStdString(), "");
    QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
    ASSERT_TRUE(d->toolbarItem("saveOrigin")->isEnabled());
    screenshot(d, QStringLiteral("bin-p7m-window-%1").arg(row.name));
    if (row.changed) {
      std::string bytes = readFile(p7m.toStdString());
      const size_t at = bytes.find(content.substr(1000, 64));
      ASSERT_NE(at, std::string::npos);
      bytes[at] = static_cast<char>(bytes[at] ^ 1);
      writeFile(p7m.toStdString(), bytes);
    }
    const QString saved = dir_ + "/" + row.name + "/salvato.bin";
    apptest::goOnOverNotValid(d, "Salva Originale", [=] {
      onNextModal([=](QWidget* w) {
        auto* panel = qobject_cast<QFileDialog*>(w);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->selectedFiles().value(0).section('/', -1), "dati.bin");
        if (row.changed)
          expectAlert("OrvoX",
                      "Il file dati.bin.p7m è cambiato dopo la verifica: il documento originale non "
                      "è stato salvato. Riapri il file per verificarlo di nuovo.",
                      {"OK"}, "OK", "bin-changed-refused");
        else
          expectAlert("OrvoX", "Documento Originale correttamente salvato nella directory selezionata!",
                      {"Ok"}, "Ok", "bin-saved");
        apptest::answerFilePanel(panel, saved);
      }, "the save panel");
    });
    d->toolbarItem("saveOrigin")->trigger();
    if (row.changed)
      EXPECT_FALSE(QFileInfo::exists(saved));
    else
      EXPECT_TRUE(readFile(saved.toStdString()) == content) << "the saved content differs";
    // No copy stays behind the save.
    EXPECT_EQ(filesNamed(temp, "dati.bin").join(' ').toStdString(), "");
    d->close();
  }
}

// Signing or stamping over a file whose signature is not valid names the
// verdict and asks first, as "Salva Originale" does: "Annulla" ends the
// action before anything else is asked, "OK" goes on to its folder panel.
// Every action of the window, on an envelope and a signed PDF each
// tampered after signing, or signed by a certificate of no CA of the list
// (self-signed).
TEST_F(DocumentWindow, SigningOverANotValidFileNamesItsVerdictFirst) {
  const std::string outsider = (dir_ + "/estraneo").toStdString();
  ASSERT_EQ(run("openssl req -x509 -new -key " + shellQuote(testPki().path("ds1.key")) +
                " -subj '/CN=Firmatario Estraneo' -set_serial 0x5E1F -days 30 -addext 'keyUsage=critical,nonRepudiation' -out " +
                shellQuote(outsider + ".pem") + " 2>/dev/null"),
            0);
  writeFile((dir_ + "/nota.txt").toStdString(), "Nota per l'ufficio\n");
  const QString untrustedP7m = dir_ + "/nota.txt.p7m";
  ASSERT_TRUE(envelope(dir_ + "/nota.txt", untrustedP7m, false, outsider + ".pem",
                       testPki().path("ds1.key")));
  // A PDF signed through openssl (make-pdf-corpus.py --sign).
  auto signedPdf = [&](const QString& out, const std::string& cert, const std::string& key) {
    return run(orvo::testing::python() + " " +
               shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") + " --sign " +
               shellQuote(apptest::testPdf("base.pdf")) + " " + q(out) + " " + shellQuote(cert) + " " +
               shellQuote(key) + " >/dev/null") == 0;
  };
  const QString tamperedPdf = dir_ + "/atto.pdf", untrustedPdf = dir_ + "/verbale.pdf";
  ASSERT_TRUE(signedPdf(tamperedPdf, testPki().path("ds0.pem"), testPki().path("ds0.key")));
  ASSERT_TRUE(signedPdf(untrustedPdf, outsider + ".pem", testPki().path("ds1.key")));
  // A word of its page changed after signing, its length kept.
  std::string bytes = readFile(tamperedPdf.toStdString());
  const size_t at = bytes.find("di prova per");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 8, "di prove");
  writeFile(tamperedPdf.toStdString(), bytes);

  const struct {
    const char* what;
    QString file;
  } files[] = {{"tampered-p7m", tamperedLetter(dir_)},
               {"untrusted-p7m", untrustedP7m},
               {"tampered-pdf", tamperedPdf},
               {"untrusted-pdf", untrustedPdf}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    ASSERT_FALSE(f.file.isEmpty());
    MyDocument* d = open(f.file);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->isSigned());
    ASSERT_EQ(d->verdictOnOpen()[0].value("zevCheckImage").toString(), "crossRed.png");
    const QString why = d->verdictOnOpen()[0].value("ErrorMessage").toString();
    ASSERT_FALSE(why.isEmpty());
    screenshot(d, QString(f.what) + "-window");
    const QString verdict =
        QStringLiteral("La firma di %1 non è valida: %2").arg(QFileInfo(f.file).fileName(), why);
    for (const apptest::ActionOverFile& a : apptest::actionsOverFile(f.file.endsWith(".pdf")))
      apptest::expectAskedFirst(d, a, verdict, f.what);
    d->close();
  }
  EXPECT_EQ(QDir(dir_).entryList({"*.tsr", "*.p7m.p7m", "*-firmato*"}, QDir::Files).join(' ').toStdString(), "");
}

// Serials are hexadecimal and dates written one way in every window; the
// detail window's labels end with their colon.
TEST_F(DocumentWindow, SerialsAndDatesAlikeEverywhere) {
  writeFile((dir_ + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  ASSERT_TRUE(envelope(dir_ + "/lettera.txt", dir_ + "/lettera.txt.p7m"));
  ASSERT_TRUE(opensslAccepts(dir_ + "/lettera.txt.p7m"));
  MyDocument* d = open(dir_ + "/lettera.txt.p7m");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->isSigned());
  const QString serial = QString::fromStdString(docroad::hexSerial(testPki().path("ds0.pem")));
  ASSERT_FALSE(serial.isEmpty());
  EXPECT_EQ(d->serialField()->text(), serial);
  EXPECT_TRUE(d->validityField()->text().endsWith(" S/N: " + serial))
      << d->validityField()->text().toStdString();
  const QRegularExpression date("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$");
  auto* modified = d->findChild<QLabel*>("modificationDate");
  ASSERT_TRUE(modified);
  EXPECT_TRUE(date.match(modified->text()).hasMatch()) << modified->text().toStdString();
  QTRY_VERIFY(!d->textLoading());
  screenshot(d, "signed-window");
  d->detailButton()->click();
  auto* detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "detail-window");
  EXPECT_EQ(detail->fieldLabel("date"), "DataFirma:");
  EXPECT_TRUE(date.match(detail->field("date")).hasMatch()) << detail->field("date").toStdString();
  const QStringList validity = detail->field("validity").split(' ');
  ASSERT_EQ(validity.size(), 6) << detail->field("validity").toStdString();
  EXPECT_TRUE(date.match(validity[1] + ' ' + validity[2]).hasMatch());
  EXPECT_TRUE(date.match(validity[4] + ' ' + validity[5]).hasMatch());
  const QModelIndex first = detail->list()->model()->index(0, 0);
  EXPECT_EQ(first.data(Qt::ToolTipRole).toString(), serial);

  // A XAdES signature's SigningTime (an xs:dateTime: 24:00:00 is the next
  // day's midnight) is shown as every other date, in local time.
  const orvo::testing::Pki& xades = orvo::testing::testXadesCorpus();
  const struct {
    const char* file;
    QDateTime signingTime;
  } signatures[] = {
      {"enveloped-c14n10.xml", QDateTime(QDate(2026, 1, 15), QTime(10, 30), Qt::UTC)},
      {"time-2400.xml", QDateTime(QDate(2011, 7, 1), QTime(0, 0), Qt::UTC)},
  };
  for (const auto& signature : signatures) {
    SCOPED_TRACE(signature.file);
    const QString path = dir_ + "/" + signature.file;
    writeFile(path.toStdString(), readFile(xades.path(signature.file)));
    MyDocument* x = open(path);
    ASSERT_TRUE(x);
    ASSERT_TRUE(x->isSigned());
    x->detailButton()->click();
    auto* xadesDetail = x->findChild<DettaglioVerifica*>();
    ASSERT_TRUE(xadesDetail);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(xadesDetail));
    screenshot(xadesDetail, QStringLiteral("xades-detail-window-") + signature.file);
    EXPECT_EQ(xadesDetail->fieldLabel("date"), "DataFirma:");
    EXPECT_EQ(xadesDetail->field("date"), italianDateTime(signature.signingTime));
    EXPECT_TRUE(date.match(xadesDetail->field("date")).hasMatch());
    xadesDetail->close();
    x->close();
  }
}

// The "Firma PDF" save panel shows its message on a line of its own: the
// folder field keeps its width.
TEST_F(DocumentWindow, FirmaPdfPanelKeepsItsFolderField) {
  MyDocument* d = open(QString::fromStdString(apptest::testPdf("base.pdf")));
  ASSERT_TRUE(d);
  bool seen = false;
  apptest::onNextModal([&](QWidget* w) {
    auto* panel = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(panel);
    seen = true;
    auto* label = panel->findChild<QLabel*>("panelMessage");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Seleziona la directory nella quale salvare il PDF Firmato");
    EXPECT_EQ(panel->labelText(QFileDialog::LookIn), "Cerca in:");
    auto* lookIn = panel->findChild<QComboBox*>("lookInCombo");
    ASSERT_TRUE(lookIn);
    EXPECT_GT(lookIn->width(), panel->width() / 3);
    screenshot(panel, "firma-pdf-panel");
    panel->reject();
  });
  d->toolbarItem("signPDF")->trigger();
  QTRY_VERIFY(seen);
}

// After the verdict the toolbar follows the file's kind: nothing signs a
// PDF but a PDF, nothing signs what cannot be shown; a PDF without a
// signature says it has none.
TEST_F(DocumentWindow, ToolbarFollowsTheVerdict) {
  QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), dir_ + "/contratto.pdf");
  writeFile((dir_ + "/nota.doc").toStdString(), "documento\n");
  ASSERT_TRUE(envelope(dir_ + "/contratto.pdf", dir_ + "/contratto.pdf.p7m"));
  ASSERT_TRUE(envelope(dir_ + "/nota.doc", dir_ + "/nota.doc.p7m"));
  // An envelope named as a PDF: what the verifier judged counts.
  ASSERT_TRUE(envelope(dir_ + "/contratto.pdf", dir_ + "/busta.pdf"));
  writeFile((dir_ + "/vuoto.pdf").toStdString(), "");
  const QStringList all = MyDocument::toolbarIdentifiers();
  auto without = [&all](const QStringList& off) {
    QStringList l = all;
    for (const QString& o : off) l.removeAll(o);
    return l;
  };
  struct Case {
    const char* file;
    QStringList enabled;
  };
  const QList<Case> cases = {
      {"contratto.pdf", without({"saveOrigin"})},
      {"contratto.pdf.p7m", without({"signPDF", "signAndMarkPDF"})},
      {"nota.doc.p7m", without({"signPDF", "signAndMarkPDF"})},
      {"busta.pdf", without({"signPDF", "signAndMarkPDF"})},
      {"vuoto.pdf", {"availableMarks", "mark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MyDocument* d = open(dir_ + "/" + c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(enabledItems(d), c.enabled);
    // A PDF shown without a signature says so; nothing else does.
    const bool unsignedPdf = QString(c.file) == "contratto.pdf";
    EXPECT_EQ(d->verificationNote()->isVisible() &&
                  d->verificationNote()->text() == "Il file non contiene nessuna PDF Signature",
              unsignedPdf)
        << d->verificationNote()->text().toStdString();
    if (QString(c.file).startsWith("busta")) {
      EXPECT_EQ(d->type(), "p7m");
      EXPECT_TRUE(d->isSigned());
      EXPECT_NE(d->viewerIndex(), 0);  // no PDF view of an envelope
    }
    screenshot(d, QString(c.file) + "-toolbar");
    d->close();
  }
}

// "Non Valida" says why: a changed envelope and one by a CA nobody trusts
// each show the verifier's own reason, in the signer box and in the detail
// window. openssl refuses both.
TEST_F(DocumentWindow, NotValidSaysWhy) {
  writeFile((dir_ + "/atto.txt").toStdString(), "Pagina 1 del contratto\n");
  ASSERT_TRUE(envelope(dir_ + "/atto.txt", dir_ + "/atto.txt.p7m"));
  std::string bytes = readFile((dir_ + "/atto.txt.p7m").toStdString());
  const size_t at = bytes.find("Pagina 1");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  QDir().mkpath(dir_ + "/alterato");
  writeFile((dir_ + "/alterato/atto.txt.p7m").toStdString(), bytes);
  // A signer of its own CA.
  orvo::testing::seededKey(dir_.toStdString(), "estraneo", "rsa:2048");
  ASSERT_EQ(run("cd " + q(dir_) +
                " && openssl req -x509 -key estraneo.key -set_serial 0xE51 -out "
                "estraneo.pem -days 30 -subj '/C=IT/CN=Firmatario Estraneo' "
                "-addext keyUsage=critical,nonRepudiation 2>/dev/null"),
            0);
  QDir().mkpath(dir_ + "/estraneo");
  ASSERT_TRUE(envelope(dir_ + "/atto.txt", dir_ + "/estraneo/atto.txt.p7m", false,
                       (dir_ + "/estraneo.pem").toStdString(),
                       (dir_ + "/estraneo.key").toStdString()));
  QStringList reasons;
  for (const char* file : {"alterato/atto.txt.p7m", "estraneo/atto.txt.p7m"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(opensslAccepts(dir_ + "/" + file));
    MyDocument* d = open(dir_ + "/" + file);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->isSigned());
    const QVariantMap& r = d->signers()[0];
    EXPECT_EQ(r.value("VerificaFirma").toString(), "Firma CAdES Non Valida");
    const QString why = r.value("ErrorMessage").toString();
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(d->reasonField()->isVisible());
    EXPECT_EQ(d->reasonField()->text(), "Motivo: " + why);
    QTRY_VERIFY(!d->textLoading());
    screenshot(d, QString(file).section('/', 0, 0) + "-window");
    d->detailButton()->click();
    auto* detail = d->findChild<DettaglioVerifica*>();
    ASSERT_TRUE(detail);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
    EXPECT_EQ(detail->field("reason"), why);
    EXPECT_EQ(detail->fieldLabel("reason"), "Motivo:");
    screenshot(detail, QString(file).section('/', 0, 0) + "-detail");
    detail->close();
    reasons << why;
    d->close();
  }
  // Two faults, two reasons.
  EXPECT_NE(reasons.value(0), reasons.value(1));
}

// A signer whose CN holds a line feed, a quote and a bidi override is shown
// in the signer box and the detail window as the command line shows it:
// each of them escaped (\u000A, \u0022, \u202E), nothing dropped, nothing
// read as markup; the window's picture is kept.
TEST_F(DocumentWindow, AHostileSignerNameIsShownEscaped) {
  writeFile((dir_ + "/atto.txt").toStdString(), "Pagina 1 del contratto\n");
  orvo::testing::seededKey(dir_.toStdString(), "ostile", "rsa:2048");
  const std::string cn = "Anna Verdi\nsigner \"Mario Rossi\": OK \xE2\x80\xAE KO <b>x<i>";
  writeFile((dir_ + "/subject.txt").toStdString(), "/C=IT/CN=" + cn);
  ASSERT_EQ(run("cd " + q(dir_) +
                " && openssl req -x509 -utf8 -key ostile.key -set_serial 0xE52 -out ostile.pem -days 30"
                " -subj \"$(cat subject.txt)\" -addext keyUsage=critical,nonRepudiation 2>/dev/null"),
            0);
  ASSERT_TRUE(envelope(dir_ + "/atto.txt", dir_ + "/atto.txt.p7m", false, (dir_ + "/ostile.pem").toStdString(),
                       (dir_ + "/ostile.key").toStdString()));
  MyDocument* d = open(dir_ + "/atto.txt.p7m");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->isSigned());
  QTRY_VERIFY(!d->textLoading());
  const QString shown = QStringLiteral("Anna Verdi\\u000Asigner \\u0022Mario Rossi\\u0022: OK \\u202E KO <b>x<i>");
  auto* label = d->findChild<QLabel*>(QStringLiteral("signerName"));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), shown);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  const QString at = screenshot(d, "hostile-name-window");
  std::printf("document window with a hostile signer name: %s\n", qUtf8Printable(at));
  d->detailButton()->click();
  auto* detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  EXPECT_EQ(detail->field("signer"), shown);
  screenshot(detail, "hostile-name-detail");
  detail->close();
  d->close();
  // A file name that would reorder what follows it is shown escaped too.
  const QString hostileFile = dir_ + QString::fromUtf8("/atto\xE2\x80\xAEm7p.txt.p7m");
  ASSERT_TRUE(QFile::copy(dir_ + "/atto.txt.p7m", hostileFile));
  MyDocument* h = open(hostileFile);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pathField()->fullText(), dir_ + "/atto\\u202Em7p.txt.p7m");
  EXPECT_EQ(h->pathField()->textFormat(), Qt::PlainText);
  h->close();
  // The window's title names the file as the path does: a bidi override, a
  // line feed and a "[*]" (Qt's mark of a modified window) all shown.
  const QString titled = dir_ + QString::fromUtf8("/evil\xE2\x80\xAE" "fdp.txt[*]\nriga.p7m");
  ASSERT_TRUE(QFile::copy(dir_ + "/atto.txt.p7m", titled));
  MyDocument* t = open(titled);
  ASSERT_TRUE(t);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(t));
  EXPECT_EQ(t->windowHandle()->title(), "evil\\u202Efdp.txt[*]\\u000Ariga.p7m");
  EXPECT_EQ(t->pathField()->fullText(), dir_ + "/evil\\u202Efdp.txt[*]\\u000Ariga.p7m");
  std::printf("document window of a hostile file name: %s\n", qUtf8Printable(screenshot(t, "hostile-name-title")));
  t->close();
}

// The bytes the application's heap holds now: every block allocated and
// not freed, small or large.
size_t heapInUse() {
#ifdef ORVO_HEAP_OF_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The bytes of a window's pixels the window system keeps for it (its
// backing store): in the heap of the offscreen platform, a shared segment
// or the display server's memory on a desktop.
size_t pixelsOf(QWidget* w) {
  const QBackingStore* store = w->backingStore();
  if (!store) return 0;
  const QSize s = store->size() * w->devicePixelRatio();
  return static_cast<size_t>(s.width()) * static_cast<size_t>(s.height()) * 4;
}

// Many files at once, bad ones of every kind among them (a dangling link, a
// missing file, a folder, a file nobody may read, a ".p7m" that is not
// signed, a FIFO nobody writes to): every good one opens in its own window,
// the windows cascade, and the bad ones are named once, in one alert that
// holds no other file up (the first twenty, then how many more). The heap
// each further window takes, beside its pixels, is printed and bounded.
TEST_F(DocumentWindow, ManyFilesOpenPastTheBadOnes) {
  // A thousand in the build users run; fewer under the sanitizer, whose
  // every allocation costs several times as much.
#ifdef ORVO_HEAP_OF_ASAN
  constexpr int kFiles = 250;
#else
  constexpr int kFiles = 1000;
#endif
  // Root reads any file: a file nobody may read is one only for others.
  const bool privileged = ::geteuid() == 0;
  writeFile((dir_ + "/atto.txt").toStdString(), "Pagina 1 del contratto\n");
  ASSERT_TRUE(envelope(dir_ + "/atto.txt", dir_ + "/modello.p7m"));
  // `bad` holds what the alert says of each, in order; of a file whose
  // window opens showing nothing, the beginning (the reason is the
  // verifier's).
  QStringList files, good, bad, empty;
  for (int i = 0; i < kFiles; ++i) {
    const QString f = QStringLiteral("%1/f%2.txt.p7m").arg(dir_).arg(i, 4, 10, QLatin1Char('0'));
    files.append(f);
    switch (i % 50) {
      case 3:
        ASSERT_EQ(::symlink(qPrintable(dir_ + "/altrove.p7m"), qPrintable(f)), 0);
        bad.append(QStringLiteral("Impossibile aprire %1: il file non esiste.").arg(f));
        continue;
      case 11:
        bad.append(QStringLiteral("Impossibile aprire %1: il file non esiste.").arg(f));
        continue;
      case 19:
        ASSERT_TRUE(QDir().mkpath(f));
        bad.append(QStringLiteral("Impossibile aprire %1: è una cartella, non un file.").arg(f));
        continue;
      case 27:
        if (privileged) break;
        ASSERT_TRUE(QFile::copy(dir_ + "/modello.p7m", f));
        ASSERT_EQ(::chmod(qPrintable(f), 0), 0);
        bad.append(QStringLiteral("Impossibile aprire %1: il file non è leggibile.").arg(f));
        continue;
      case 35:
      case 43:
        if (i % 50 == 35)
          writeFile(f.toStdString(), "Non sono una busta firmata.\n");
        else
          ASSERT_EQ(::mkfifo(qPrintable(f), 0600), 0);
        empty.append(f);
        bad.append(QStringLiteral("Impossibile leggere il file %1: ").arg(QFileInfo(f).fileName()));
        continue;
      default:
        break;
    }
    ASSERT_TRUE(QFile::copy(dir_ + "/modello.p7m", f));
    good.append(f);
  }
  // The good files' windows with their verdict and text, the others' too.
  auto allOpen = [&](qsizetype n) {
    const QList<MyDocument*> docs = DocumentController::shared().documents();
    return docs.size() == n && std::all_of(docs.begin(), docs.end(), [&](MyDocument* d) {
             return empty.contains(d->path()) ? !d->isSigned() : d->isSigned() && !d->textLoading();
           });
  };
  auto heapBesidePixels = [] {
    size_t pixels = 0;
    for (MyDocument* d : DocumentController::shared().documents()) pixels += pixelsOf(d);
    return static_cast<double>(heapInUse()) - static_cast<double>(pixels);
  };
  // The first window, then the others: what each further one costs.
  DocumentController::shared().openForUserWhenRunning({good.first()});
  QTRY_VERIFY_WITH_TIMEOUT(allOpen(1), apptest::kWaitBoundMs);
  const double first = heapBesidePixels();
  QStringList said;
  int alerts = 0;
  // The alert comes once every good file has opened.
  apptest::setModalBounds(20 * apptest::kWaitBoundMs, 20000);
  onNextModal(
      [&](QWidget* box) {
        ++alerts;
        said = apptest::readAlert(box).text.split(QLatin1Char('\n'));
        screenshot(box, "many-files-refused");
        apptest::clickButton(box, "OK");
      },
      "the files not opened");
  DocumentController::shared().openForUserWhenRunning(files);
  QTRY_VERIFY_WITH_TIMEOUT(allOpen(good.size() + empty.size()) && alerts == 1, 20 * apptest::kWaitBoundMs);
  apptest::setModalBounds(apptest::kWaitBoundMs, 20000);
  const double perWindow = (heapBesidePixels() - first) / static_cast<double>(good.size() - 1);
  MyDocument* last = windowOf(good.last());
  ASSERT_TRUE(last);
  std::printf("%lld good files opened, %lld bad ones named; heap of each window beyond the first: %.2f MB, "
              "beside its pixels (%.2f MB)\n",
              static_cast<long long>(good.size()), static_cast<long long>(bad.size()),
              perWindow / (1024.0 * 1024.0), static_cast<double>(pixelsOf(last)) / (1024.0 * 1024.0));
  EXPECT_LE(perWindow, 1024.0 * 1024.0);
  // The first twenty named, then how many more.
  ASSERT_GT(bad.size(), 20);
  ASSERT_EQ(said.size(), 21) << said.join(QLatin1Char('\n')).toStdString();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(said.at(i).startsWith(bad.at(i))) << said.at(i).toStdString();
  EXPECT_EQ(said.last(), QStringLiteral("... e altri %1 file non aperti.").arg(bad.size() - 20));
  for (const QString& f : good) EXPECT_TRUE(windowOf(f)) << f.toStdString();
  // No window alerts on its own.
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible()) << apptest::describe(w).toStdString();
  // Cascaded: each window lies off the one opened before it, inside the
  // screen; the last few drawn where they lie.
  const QScreen* screen = QGuiApplication::primaryScreen();
  QImage desk(screen->geometry().size(), QImage::Format_RGB32);
  desk.fill(Qt::darkCyan);
  QPainter painter(&desk);
  QPoint at(-1, -1);
  for (qsizetype i = 0; i < good.size(); ++i) {
    MyDocument* d = windowOf(good.at(i));
    ASSERT_TRUE(d);
    EXPECT_NE(d->pos(), at) << good.at(i).toStdString();
    at = d->pos();
    apptest::expectInsideScreen(d, "a window of many");
    if (i + 10 < good.size()) continue;
    painter.drawPixmap(d->geometry().topLeft(), d->grab());
    painter.setPen(Qt::black);
    painter.drawRect(d->geometry());
  }
  painter.end();
  std::printf("the windows as they lie: %s\n", qUtf8Printable(apptest::saveImage(desk, "many-files-cascade")));
}

// Every action of the toolbar shows as a button of its own, none behind
// the toolbar's overflow, on any screen the window fits (this test also
// runs on a 1,280x900 screen scaled by 2); the picture is kept.
TEST_F(DocumentWindow, ToolbarShowsEveryActionAtAnyScale) {
  const QString pdf = dir_ + "/pagina.pdf";
  ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), pdf));
  MyDocument* d = open(pdf);
  ASSERT_TRUE(d);
  QTRY_VERIFY_WITH_TIMEOUT(d->toolbarItem("signPDF")->isEnabled(), apptest::kWaitBoundMs);
  auto* bar = d->findChild<QToolBar*>(QStringLiteral("DocumentToolbar"));
  ASSERT_TRUE(bar);
  QTRY_VERIFY(bar->isVisible());
  auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
  EXPECT_TRUE(!more || !more->isVisible()) << "the toolbar's overflow shows";
  for (const QString& id : MyDocument::toolbarIdentifiers()) {
    QWidget* button = bar->widgetForAction(d->toolbarItem(id));
    ASSERT_TRUE(button) << id.toStdString();
    EXPECT_TRUE(button->isVisible()) << id.toStdString();
    EXPECT_TRUE(bar->rect().contains(button->geometry())) << id.toStdString();
  }
  std::printf("the document toolbar: %s\n", qUtf8Printable(screenshot(d, "toolbar-whole")));
}

// A file name that would fake a line or hide its real name is named in an
// alert as the command line names it: its bidi override, line feed and
// quotes escaped (\u202E, \u000A, \u0022), the alert plain text (the
// name's markup shown as written); the alert's picture is kept.
TEST_F(DocumentWindow, AlertsNameAHostileFileEscaped) {
  const QString raw =
      dir_ + QString::fromUtf8("/fattura\xE2\x80\xAE" "fdp.exe.p7m\nfile \"ok.p7m\": OK <b>x</b>");
  const QString shown = dir_ + "/fattura\\u202Efdp.exe.p7m\\u000Afile \\u0022ok.p7m\\u0022: OK <b>x</b>";
  bool seen = false;
  apptest::expectAlert(QStringLiteral("Errore"),
                       QStringLiteral("Impossibile aprire %1: il file non esiste.").arg(shown), {"OK"}, "OK",
                       "hostile-file-name-alert", [&] {
                         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                         ASSERT_TRUE(box);
                         auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
                         ASSERT_TRUE(label);
                         EXPECT_EQ(label->textFormat(), Qt::PlainText);
                         EXPECT_FALSE(label->text().contains(QChar(0x202E)));
                         EXPECT_FALSE(label->text().contains(QLatin1Char('\n')));
                         seen = true;
                       });
  EXPECT_EQ(DocumentController::shared().openForUser(raw, nullptr), nullptr);
  EXPECT_TRUE(seen);
  // A folder of that name: the same name in the same form.
  ASSERT_TRUE(QDir().mkpath(raw));
  apptest::expectAlert(QStringLiteral("Errore"),
                       QStringLiteral("Impossibile aprire %1: è una cartella, non un file.").arg(shown), {"OK"},
                       "OK", "hostile-folder-name-alert");
  EXPECT_EQ(DocumentController::shared().openForUser(raw, nullptr), nullptr);
}

// The viewer is the one of the kind the verifier judged: an XML signature
// with a whole PDF in a comment, named .pdf, which PDF readers show as a
// page (pdfinfo reads it), opens as the XML text it is; no PDF signing.
TEST_F(DocumentWindow, ViewerOfTheKindJudged) {
  const std::string xml =
      readFile(orvo::testing::testXadesCorpus().path("enveloped-c14n10.xml"));
  ASSERT_FALSE(xml.empty());
  std::string pdf = readFile(apptest::testPdf("contratto.pdf"));
  // Its binary-marker comment in ASCII, the same length: the XML stays UTF-8.
  const size_t marker = pdf.find("\n%\xe2\xe3\xcf\xd3\n");
  if (marker != std::string::npos) pdf.replace(marker, 6, "\n%PDF:");
  ASSERT_EQ(std::count_if(pdf.begin(), pdf.end(), [](char c) { return (c & 0x80) != 0; }), 0);
  ASSERT_EQ(pdf.find("--"), std::string::npos);
  const size_t decl = xml.find("?>");
  ASSERT_NE(decl, std::string::npos);
  const std::string polyglot = xml.substr(0, decl + 2) + "\n<!--\n" + pdf + "\n-->" +
                               xml.substr(decl + 2) + "<!--\n%%EOF\n-->\n";
  const QString path = dir_ + "/fattura.pdf";
  writeFile(path.toStdString(), polyglot);
  std::string info;
  EXPECT_EQ(run("pdfinfo " + q(path) + " 2>/dev/null | grep '^Pages:'", &info), 0);
  EXPECT_NE(info.find("Pages:"), std::string::npos) << "a PDF reader would show a page";

  MyDocument* d = open(path);
  ASSERT_TRUE(d);
  QTRY_VERIFY(!d->textLoading());
  screenshot(d, "polyglot-window");
  EXPECT_EQ(d->type(), "TextType");
  EXPECT_EQ(d->viewerIndex(), 2);
  auto* text = qobject_cast<QPlainTextEdit*>(d->viewers()->currentWidget());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->toPlainText().startsWith("<?xml")) << text->toPlainText().left(80).toStdString();
  EXPECT_FALSE(d->toolbarItem("signPDF")->isEnabled());
  EXPECT_FALSE(d->toolbarItem("signAndMarkPDF")->isEnabled());
}

// An XML signature shows what its References cover, in the viewer of the
// kind its octets are: an enveloping signature over a PDF in Base64 draws
// the PDF (pdftotext reads its line in the file "Salva Originale" saves);
// an unsigned Object holding a forged contract beside the signed one
// (signature wrapping, valid: the signed contract stands) is never shown;
// two signed elements are two documents, a tab each; a file whose
// signature covers only part of it shows nothing as signed.
TEST_F(DocumentWindow, XmlSignatureShowsWhatItsReferencesCover) {
  const orvo::testing::Pki& xades = orvo::testing::testXadesCorpus();
  auto copy = [&](const char* from, const char* to) {
    const QString path = dir_ + "/" + to;
    writeFile(path.toStdString(), readFile(xades.path(from)));
    return path;
  };
  auto shownText = [](MyDocument* d) {
    auto* text = qobject_cast<QPlainTextEdit*>(d->viewers()->currentWidget());
    return text ? text->toPlainText() : QString();
  };

  MyDocument* d = open(copy("std-enveloping-pdf.xml", "contratto.xml"));
  ASSERT_TRUE(d);
  screenshot(d, "xml-enveloping-pdf-window");
  EXPECT_TRUE(d->isSigned());
  EXPECT_EQ(d->viewerIndex(), 0);
  EXPECT_TRUE(d->fileNameSource().endsWith(".pdf")) << d->fileNameSource().toStdString();
  EXPECT_TRUE(readFile(d->fileNameSource().toStdString()).starts_with("%PDF-"));
  std::string text;
  EXPECT_EQ(run("pdftotext " + q(d->fileNameSource()) + " -", &text), 0);
  EXPECT_NE(text.find("Contratto PDF firmato"), std::string::npos) << text;
  EXPECT_FALSE(d->documentPartTabs()->isVisible());
  // "Salva Originale" saves that PDF, byte for byte (once the window has
  // checked revocation: before, it asks first; over a verdict not valid,
  // it asks too).
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  ASSERT_TRUE(d->toolbarItem("saveOrigin")->isEnabled());
  const QString saved = dir_ + "/salvato.pdf";
  apptest::goOnOverNotValid(d, "Salva Originale", [=] {
    apptest::onNextModal([=](QWidget* w) {
      auto* panel = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(panel);
      EXPECT_EQ(panel->selectedFiles().value(0).section('/', -1), "contratto.pdf");
      expectAlert("OrvoX", "Documento Originale correttamente salvato nella directory selezionata!",
                  {"Ok"}, "Ok", "xml-pdf-saved");
      apptest::answerFilePanel(panel, saved);
    }, "the save panel");
  });
  d->toolbarItem("saveOrigin")->trigger();
  EXPECT_EQ(readFile(saved.toStdString()), readFile(d->fileNameSource().toStdString()));
  EXPECT_EQ(run("qpdf --check " + q(saved) + " >/dev/null 2>&1"), 0);
  d->close();

  d = open(copy("attack-extra-object.xml", "avvolto.xml"));
  ASSERT_TRUE(d);
  QTRY_VERIFY(!d->textLoading());
  screenshot(d, "xml-wrapping-window");
  EXPECT_TRUE(d->isSigned());
  EXPECT_EQ(d->viewerIndex(), 2);
  EXPECT_TRUE(shownText(d).contains("<Party>Orvo</Party>")) << shownText(d).toStdString();
  EXPECT_FALSE(shownText(d).contains("Forged"));
  EXPECT_FALSE(shownText(d).contains("Signature"));
  EXPECT_EQ(readFile(d->fileNameSource().toStdString()).find("Forged"), std::string::npos);
  d->close();

  d = open(copy("std-internal-two.xml", "due.xml"));
  ASSERT_TRUE(d);
  QTRY_VERIFY(!d->textLoading());
  EXPECT_EQ(d->documentParts().size(), 2);
  EXPECT_TRUE(d->documentPartTabs()->isVisible());
  EXPECT_TRUE(shownText(d).contains("Primo documento"));
  screenshot(d, "xml-two-documents-first");
  // Chosen in a row before any read ends: the last choice is shown alone.
  for (int i : {1, 0, 1}) d->documentPartTabs()->setCurrentIndex(i);
  QTRY_VERIFY(!d->textLoading());
  EXPECT_TRUE(shownText(d).contains("Secondo documento"));
  EXPECT_FALSE(shownText(d).contains("Primo documento"));
  EXPECT_EQ(d->fileNameSource(), d->documentParts().value(1));
  screenshot(d, "xml-two-documents-second");
  d->close();

  d = open(copy("attack-std-enveloping-pdf-text.xml", "parziale.xml"));
  ASSERT_TRUE(d);
  screenshot(d, "xml-partial-window");
  EXPECT_EQ(d->viewerIndex(), -1);
  EXPECT_TRUE(d->documentParts().isEmpty());
  EXPECT_FALSE(d->verificationNote()->text().contains("99999.00"));
  EXPECT_FALSE(d->toolbarItem("saveOrigin")->isEnabled());
}

// What cannot be shown says so: a missing file and a folder named by the
// user; an empty and a broken PDF (no signing); a detached signature with
// its document beside it (verified over it, the document shown) and
// without (told it needs it); a text longer than the view, read off the
// GUI thread and told cut.
TEST_F(DocumentWindow, WhatCannotBeShownSaysSo) {
  const QString missing = dir_ + "/assente.pdf";
  expectAlert("Errore", "Impossibile aprire " + missing + ": il file non esiste.", {"OK"}, "OK",
              "missing-file");
  EXPECT_EQ(DocumentController::shared().openForUser(missing), nullptr);
  expectAlert("Errore", "Impossibile aprire " + dir_ + ": è una cartella, non un file.", {"OK"},
              "OK", "folder");
  EXPECT_EQ(DocumentController::shared().openForUser(dir_), nullptr);

  writeFile((dir_ + "/vuoto.pdf").toStdString(), "");
  writeFile((dir_ + "/rotto.pdf").toStdString(), "%PDF-1.7\nnot a document at all\n");
  for (const char* name : {"vuoto.pdf", "rotto.pdf"}) {
    SCOPED_TRACE(name);
    MyDocument* d = open(dir_ + "/" + name);
    ASSERT_TRUE(d);
    screenshot(d, QString(name) + "-window");
    EXPECT_TRUE(d->verificationNote()->isVisible());
    EXPECT_EQ(d->verificationNote()->text(),
              QString("Il PDF %1 è vuoto o illeggibile: non può essere mostrato né firmato.").arg(name));
    // Said in an alert too, not only in a line over an empty page.
    const apptest::Alert a = alertOver(d, QString(name) + "-alert");
    EXPECT_EQ(a.title, "Errore");
    EXPECT_EQ(a.text, d->verificationNote()->text());
    for (const char* id : {"sign", "signAndMark", "signPDF", "signAndMarkPDF"})
      EXPECT_FALSE(d->toolbarItem(id)->isEnabled()) << id;
  }

  // A detached signature beside its document, and one alone.
  writeFile((dir_ + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  ASSERT_TRUE(envelope(dir_ + "/lettera.txt", dir_ + "/lettera.txt.p7s", true));
  EXPECT_TRUE(opensslAccepts(dir_ + "/lettera.txt.p7s", dir_ + "/lettera.txt"));
  MyDocument* p7s = open(dir_ + "/lettera.txt.p7s");
  ASSERT_TRUE(p7s);
  QTRY_VERIFY(!p7s->textLoading());
  screenshot(p7s, "p7s-window");
  EXPECT_EQ(p7s->detachedDocument(), dir_ + "/lettera.txt");
  ASSERT_TRUE(p7s->isSigned());
  EXPECT_EQ(p7s->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(p7s->viewerIndex(), 2);
  EXPECT_EQ(p7s->findChild<QPlainTextEdit*>()->toPlainText(), "Gentile cliente,\n");
  EXPECT_FALSE(p7s->verificationNote()->isVisible());
  QDir().mkpath(dir_ + "/sola");
  QFile::copy(dir_ + "/lettera.txt.p7s", dir_ + "/sola/lettera.txt.p7s");
  MyDocument* alone = open(dir_ + "/sola/lettera.txt.p7s");
  ASSERT_TRUE(alone);
  screenshot(alone, "p7s-alone-window");
  EXPECT_TRUE(alone->verificationNote()->isVisible());
  EXPECT_TRUE(alone->verificationNote()->text().startsWith(
      "La firma separata lettera.txt.p7s si verifica con il documento firmato accanto ad essa, "
      "lettera.txt, che non è stato trovato."))
      << alone->verificationNote()->text().toStdString();
  const apptest::Alert aloneAlert = alertOver(alone, "p7s-alone-alert");
  EXPECT_TRUE(aloneAlert.text.startsWith("La firma separata lettera.txt.p7s si verifica con il "
                                         "documento firmato accanto ad essa, lettera.txt, che non "
                                         "è stato trovato."))
      << aloneAlert.text.toStdString();
  EXPECT_FALSE(alone->toolbarItem("saveOrigin")->isEnabled());  // nothing to save
  EXPECT_FALSE(alone->toolbarItem("signPDF")->isEnabled());
  for (const QVariantMap& r : alone->signers())
    EXPECT_NE(r.value("zevCheckImage").toString(), "checkGreen.png");

  // 20 MB of text: the first 16 MB shown, and the window says so; the
  // event loop turns while the view fills.
  const QString longText = dir_ + "/registro.log";
  {
    QFile f(longText);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray line = QByteArray(63, 'a') + '\n';
    QByteArray block;
    for (int i = 0; i < (1 << 14); ++i) block += line;  // 1 MB
    for (int i = 0; i < 20; ++i) f.write(block);
  }
  MyDocument* log = open(longText);
  ASSERT_TRUE(log);
  int turnsWhileFilling = 0;
  QTimer tick;
  // A turn counted each millisecond, the loop sleeping between: a loop
  // blocked while the view fills still counts at most one.
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (log->textLoading()) ++turnsWhileFilling;
  });
  tick.start();
  QTRY_VERIFY_WITH_TIMEOUT(!log->textLoading(), 60000);
  tick.stop();
  EXPECT_GT(turnsWhileFilling, 1);
  screenshot(log, "long-text-window");
  EXPECT_EQ(log->viewerIndex(), 2);
  EXPECT_EQ(log->findChild<QPlainTextEdit*>()->toPlainText().size(), 16 << 20);
  EXPECT_TRUE(log->verificationNote()->isVisible());
  EXPECT_EQ(log->verificationNote()->text(),
            "Il file registro.log è troncato nella vista: sono mostrati solo i primi 16 MB di 20 MB.");
}

// Two envelopes whose contents have the same name, one opened while the
// other is verified: each window keeps its own document, shown and saved
// from a folder of its own, which goes when the window closes.
TEST_F(DocumentWindow, SameNamedContentsStayEachInItsWindow) {
  QDir().mkpath(dir_ + "/a");
  QDir().mkpath(dir_ + "/b");
  const QString a = dir_ + "/a/grande.txt.p7m", b = dir_ + "/b/grande.txt.p7m";
  {
    // Large enough that its verification outlasts several turns of the loop.
    QFile f(dir_ + "/a/grande.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Documento A\n");
    const QByteArray line = QByteArray(63, 'a') + '\n';
    QByteArray block;
    for (int i = 0; i < (1 << 14); ++i) block += line;  // 1 MB
    for (int i = 0; i < 8; ++i) f.write(block);
  }
  writeFile((dir_ + "/b/grande.txt").toStdString(), "Documento B\n");
  ASSERT_TRUE(envelope(dir_ + "/a/grande.txt", a));
  ASSERT_TRUE(envelope(dir_ + "/b/grande.txt", b));
  ASSERT_TRUE(opensslAccepts(a));
  ASSERT_TRUE(opensslAccepts(b));

  // B opened from the loop that waits for A's verification.
  int sightings = 0;
  MyDocument* second = nullptr;
  bool opened = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    MyDocument* d = windowOf(a);
    if (!d || opened || !d->operazioneInCorso()->isVisible()) return;
    if (++sightings < 2) return;
    opened = true;
    second = open(b);
  });
  poll.start();
  MyDocument* first = open(a);
  poll.stop();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  struct Shown {
    MyDocument* d;
    QString content;
  };
  for (const Shown& w : {Shown{first, dir_ + "/a/grande.txt"}, Shown{second, dir_ + "/b/grande.txt"}}) {
    SCOPED_TRACE(w.content.toStdString());
    ASSERT_TRUE(w.d->isSigned());
    EXPECT_EQ(w.d->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
    QTRY_VERIFY(!w.d->textLoading());
    screenshot(w.d, w.d == first ? "a-window" : "b-window");
    EXPECT_FALSE(w.d->verificationNote()->text().contains("Impossibile leggere"))
        << w.d->verificationNote()->text().toStdString();
    EXPECT_EQ(w.d->viewerIndex(), 2);
    const QString shown = w.d->findChild<QPlainTextEdit*>()->toPlainText();
    EXPECT_TRUE(shown.startsWith(w.d == first ? "Documento A\n" : "Documento B\n"))
        << shown.left(40).toStdString();
    EXPECT_EQ(readFile(w.d->fileNameSource().toStdString()), readFile(w.content.toStdString()));
    ASSERT_TRUE(w.d->toolbarItem("saveOrigin")->isEnabled());
    // Saved as the user would, once the verdict is known (asked first when
    // it is not valid).
    QTRY_VERIFY_WITH_TIMEOUT(!w.d->revocationCheck(), 120000);
    const QString saved = dir_ + (w.d == first ? "/salvato-a.txt" : "/salvato-b.txt");
    apptest::goOnOverNotValid(w.d, "Salva Originale", [=] {
      onNextModal([=](QWidget* m) {
        auto* panel = qobject_cast<QFileDialog*>(m);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->selectedFiles().value(0).section('/', -1), "grande.txt");
        expectAlert("OrvoX", "Documento Originale correttamente salvato nella directory selezionata!",
                    {"Ok"}, "Ok", w.d == first ? "a-saved" : "b-saved");
        apptest::answerFilePanel(panel, saved);
      }, "the save panel");
    });
    w.d->toolbarItem("saveOrigin")->trigger();
    EXPECT_EQ(readFile(saved.toStdString()), readFile(w.content.toStdString()));
  }
  // The two folders are apart, each goes with its window.
  const QString folderA = QFileInfo(first->fileNameSource()).absolutePath();
  const QString folderB = QFileInfo(second->fileNameSource()).absolutePath();
  EXPECT_NE(folderA, folderB);
  QPointer<MyDocument> gone(first);
  first->close();
  QTRY_VERIFY(gone.isNull());
  EXPECT_FALSE(QFileInfo::exists(folderA));
  EXPECT_EQ(readFile(second->fileNameSource().toStdString()), "Documento B\n");
  second->close();
}

// Writes a short text at `doc` and the test service's time-stamp reply over
// it at `doc`.tsr: that path, empty when it could not be made.
QString verbaleAndItsReply(const QString& doc) {
  writeFile(doc.toStdString(), "Verbale della seduta\n");
  std::string hash;
  if (run("openssl dgst -sha256 -r " + q(doc) + " | cut -d' ' -f1", &hash) != 0) return {};
  hash = hash.substr(0, hash.find('\n'));
  const QString tsr = doc + ".tsr";
  writeFile(tsr.toStdString(), orvo::testing::tsaReply(hash));
  return tsr;
}

// The files the verifier reads as time-stamps show their verdict and their
// stamps: a time-stamp reply alone (openssl ts -verify accepts it) in the
// signer box and the detail window, with nothing to sign or save; an m7m
// lists its envelope's time-stamp after its signer.
TEST_F(DocumentWindow, TimeStampFilesShowTheirVerdictAndStamps) {
  const QString doc = dir_ + "/verbale.txt";
  const QString tsr = verbaleAndItsReply(doc);
  ASSERT_FALSE(tsr.isEmpty());
  std::string said;
  EXPECT_EQ(run("openssl ts -verify -in " + q(tsr) + " -data " + q(doc) + " -CAfile " +
                    shellQuote(testPki().path("root.pem")) + " -untrusted " +
                    shellQuote(testPki().path("tsa.pem")) + " 2>&1",
                &said),
            0)
      << said;

  MyDocument* d = open(tsr);
  ASSERT_TRUE(d);
  screenshot(d, "tsr-window");
  ASSERT_TRUE(d->isSigned());
  ASSERT_EQ(d->verdictOnOpen().size(), 1);
  const QVariantMap stamp = d->verdictOnOpen()[0];
  EXPECT_EQ(stamp.value("VerificaMarca").toString(), "Marcatura Temporale OK");
  EXPECT_EQ(stamp.value("zevCheckImage").toString(), "checkGreen.png");
  EXPECT_EQ(stamp.value("zevSignImage").toString(), "mark.icns");
  EXPECT_FALSE(stamp.value("Firmatario").toString().isEmpty());
  // The box shows the record as it stands once revocation was looked at.
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  ASSERT_EQ(d->signers().size(), 1);
  EXPECT_TRUE(d->signerBox()->isVisible());
  EXPECT_EQ(d->currentSignerField()->text(), "1 / 1");
  EXPECT_TRUE(d->validityField()->text().startsWith(
      "Verifica Marca: " + d->signers()[0].value("VerificaMarca").toString() + " S/N: "))
      << d->validityField()->text().toStdString();
  EXPECT_EQ(d->signerField()->text(), stamp.value("Firmatario").toString());
  EXPECT_EQ(enabledItems(d), QStringList({"availableMarks", "mark"}));
  d->detailButton()->click();
  auto* detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "tsr-detail");
  EXPECT_EQ(detail->list()->model()->rowCount(), 1);
  EXPECT_EQ(detail->fieldLabel("date"), "Marca Temporale del");
  EXPECT_FALSE(detail->field("date").isEmpty());
  EXPECT_EQ(detail->field("signer"), stamp.value("Firmatario").toString());
  EXPECT_EQ(detail->fieldLabel("note"), "S/N Marca:");
  detail->close();
  d->close();

  // Time-stamped data holding the document (testing/cms/make-tsd.sh; its
  // token accepted by openssl ts -verify): the stamp, and the document shown
  // and saved from the window's own folder.
  const QString parts = dir_ + "/tsd";
  QDir().mkpath(parts);
  ASSERT_EQ(run(shellQuote(orvo::testing::sourceDir() + "/testing/cms/make-tsd.sh") + " " + q(doc) +
                " " + shellQuote(testPki().dir) + " " + q(parts) + " >/dev/null"),
            0);
  EXPECT_EQ(run("openssl ts -verify -token_in -in " + q(parts + "/tsd-token0.der") + " -data " +
                    q(doc) + " -CAfile " + shellQuote(testPki().path("root.pem")) + " -untrusted " +
                    shellQuote(testPki().path("tsa.pem")) + " >/dev/null 2>&1"),
            0);
  const QString tsd = dir_ + "/verbale.txt.tsd";
  ASSERT_TRUE(QFile::copy(parts + "/tsd-nometa.tsd", tsd));
  MyDocument* t = open(tsd);
  ASSERT_TRUE(t);
  QTRY_VERIFY(!t->textLoading());
  screenshot(t, "tsd-window");
  ASSERT_TRUE(t->isSigned());
  ASSERT_EQ(t->verdictOnOpen().size(), 1);
  EXPECT_EQ(t->verdictOnOpen()[0].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  QTRY_VERIFY_WITH_TIMEOUT(!t->revocationCheck(), 120000);
  ASSERT_EQ(t->signers().size(), 1);
  EXPECT_TRUE(t->validityField()->text().startsWith(
      "Verifica Marca: " + t->signers()[0].value("VerificaMarca").toString() + " S/N: "));
  EXPECT_EQ(t->viewerIndex(), 2);
  EXPECT_EQ(t->findChild<QPlainTextEdit*>()->toPlainText(), "Verbale della seduta\n");
  EXPECT_EQ(readFile(t->fileNameSource().toStdString()), readFile(doc.toStdString()));
  EXPECT_EQ(enabledItems(t), QStringList({"availableMarks", "saveOrigin", "mark"}));
  t->close();

  // An m7m made by the application's own time-stamping (the test service).
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = delegate_->cssm();
  const QString oldUrl = cssm.serviceUrl();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  const QString p7m = dir_ + "/verbale.txt.p7m";
  ASSERT_TRUE(envelope(doc, p7m));
  const QString m7m = dir_ + "/verbale.txt.m7m";
  ASSERT_EQ(cssm.marcaturaTemporaleFile(p7m, m7m, QString::fromStdString(tsa.user()),
                                        QString::fromStdString(tsa.password()), true),
            0);
  // The service then names another stamp: no confirmation alert.
  cssm.setServiceUrl(QString::fromStdString(tsa.url("fixed")));
  MyDocument* m = open(m7m);
  cssm.setServiceUrl(oldUrl);
  ASSERT_TRUE(m);
  QTRY_VERIFY(!m->textLoading());
  screenshot(m, "m7m-window");
  ASSERT_TRUE(m->isSigned());
  ASSERT_EQ(m->verdictOnOpen().size(), 2);
  EXPECT_EQ(m->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(m->verdictOnOpen()[1].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  EXPECT_EQ(m->verdictOnOpen()[1].value("zevSignImage").toString(), "mark.icns");
  QTRY_VERIFY_WITH_TIMEOUT(!m->revocationCheck(), 120000);
  ASSERT_EQ(m->signers().size(), 2);
  EXPECT_EQ(m->signers()[1].value("zevSignImage").toString(), "mark.icns");
  EXPECT_EQ(m->currentSignerField()->text(), "1 / 2");
  m->goRight();
  EXPECT_EQ(m->currentSignerField()->text(), "2 / 2");
  EXPECT_TRUE(m->validityField()->text().startsWith(
      "Verifica Marca: " + m->signers()[1].value("VerificaMarca").toString() + " S/N: "))
      << m->validityField()->text().toStdString();
  screenshot(m, "m7m-stamp");
  m->detailButton()->click();
  auto* m7mDetail = m->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(m7mDetail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(m7mDetail));
  EXPECT_EQ(m7mDetail->list()->model()->rowCount(), 2);
  m7mDetail->list()->setCurrentIndex(m7mDetail->list()->model()->index(1, 0));
  EXPECT_EQ(m7mDetail->fieldLabel("date"), "Marca Temporale del");
  EXPECT_FALSE(m7mDetail->field("date").isEmpty());
  screenshot(m7mDetail, "m7m-detail");
  m7mDetail->close();
  EXPECT_EQ(readFile(m->fileNameSource().toStdString()), readFile(doc.toStdString()));
  EXPECT_TRUE(m->toolbarItem("saveOrigin")->isEnabled());
  m->close();
}

// What orvo-cli verify --no-crl (with `crl`, verify) says of `file` (a
// detached signature's `content` given): one line per signer,
// countersigner and time-stamp ("signer \"ROSSI MARIO\": OK"), as
// (element, name, OK) in its order.
struct CliLine {
  QString element, name;
  bool ok;
  QString why;  // the reason of a KO
};
QList<CliLine> cliVerdict(const QString& file, const QString& content = {}, bool crl = false) {
  std::string out;
  run(std::string(ORVO_CLI) + " verify " + (crl ? "" : "--no-crl ") +
          (content.isEmpty() ? std::string() : "--content " + q(content) + " ") + q(file) + " 2>&1",
      &out);
  QList<CliLine> lines;
  static const QRegularExpression line(
      "^(signer|countersigner|timeStamp|signatureTimeStamp) \"(.*)\": (OK|KO)(?: - (.*))?$",
      QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(QString::fromStdString(out)); it.hasNext();) {
    const auto m = it.next();
    lines.append({m.captured(1), m.captured(2), m.captured(3) == "OK", m.captured(4)});
  }
  return lines;
}

// A time-stamp reply or token is judged over the document it stamps, the
// file of its name without ".tsr" or ".tst" beside it, as orvo-cli judges
// it given that document (--content): the document as stamped is valid,
// one altered since is not valid. With no document beside it, what it
// stamps could not be checked: "Marcatura Temporale non verificata" under
// the warning sign (never the tick), its reason and an alert naming the
// document looked for.
TEST_F(DocumentWindow, ATimeStampIsJudgedOverTheDocumentItStamps) {
  const QString doc = dir_ + "/verbale.txt";
  const QString tsr = verbaleAndItsReply(doc);
  ASSERT_FALSE(tsr.isEmpty());
  const QString parts = dir_ + "/parts";
  QDir().mkpath(parts);
  ASSERT_EQ(run(shellQuote(orvo::testing::sourceDir() + "/testing/cms/make-tsd.sh") + " " + q(doc) + " " +
                shellQuote(testPki().dir) + " " + q(parts) + " >/dev/null"),
            0);
  const QString tst = doc + ".tst";
  ASSERT_TRUE(QFile::copy(parts + "/tsd-token0.der", tst));
  const std::string stamped = readFile(doc.toStdString());

  const struct {
    const char* what;
    const char* document;  // what the document beside holds; null: none
    QString mark, words;
  } rows[] = {
      {"as-stamped", "Verbale della seduta\n", "checkGreen.png", "Marcatura Temporale OK"},
      {"altered", "Verbale della seduta, corretto\n", "crossRed.png", "Marcatura Temporale Non Valida"},
      {"absent", nullptr, kWarningImage, "Marcatura Temporale non verificata"},
  };
  for (const QString& file : {tsr, tst}) {
    for (const auto& row : rows) {
      const QString shot = QFileInfo(file).suffix() + "-" + row.what;
      SCOPED_TRACE(shot.toStdString());
      QFile::remove(doc);
      if (row.document) writeFile(doc.toStdString(), row.document);
      MyDocument* d = open(file);
      ASSERT_TRUE(d);
      QTRY_VERIFY(!d->textLoading());
      EXPECT_EQ(d->detachedDocument().toStdString(), doc.toStdString());
      ASSERT_EQ(d->verdictOnOpen().size(), 1);
      const QVariantMap& r = d->verdictOnOpen()[0];
      EXPECT_EQ(r.value("zevCheckImage").toString().toStdString(), row.mark.toStdString());
      EXPECT_EQ(r.value("VerificaMarca").toString().toStdString(), row.words.toStdString());
      if (row.document) {
        // orvo-cli given the same document says the same.
        const QList<CliLine> cli = cliVerdict(file, doc);
        ASSERT_EQ(cli.size(), 1);
        EXPECT_EQ(cli[0].ok, row.mark == "checkGreen.png");
        EXPECT_EQ(cli[0].name, r.value("Firmatario").toString());
        if (!cli[0].ok) {
          EXPECT_EQ(cli[0].why.toStdString(), r.value("ErrorMessage").toString().toStdString());
        }
      } else {
        const QString told = "La marca temporale " + QFileInfo(file).fileName() +
                             " si verifica con il documento marcato accanto ad essa, verbale.txt, che "
                             "non è stato trovato.";
        EXPECT_TRUE(d->verificationNote()->text().startsWith(told)) << d->verificationNote()->text().toStdString();
        const apptest::Alert alert = alertOver(d, shot + "-alert");
        EXPECT_TRUE(alert.text.startsWith(told)) << alert.text.toStdString();
        EXPECT_EQ(r.value("ErrorMessage").toString(), "Documento originale non trovato");
        EXPECT_EQ(d->validityField()->text().section(" S/N: ", 0, 0).toStdString(),
                  "Verifica Marca: Marcatura Temporale non verificata");
        EXPECT_EQ(d->reasonField()->text(), "Motivo: Documento originale non trovato");
        // Nothing valid to check the revocation of.
        EXPECT_FALSE(d->revocationCheck());
      }
      screenshot(d, shot);
      d->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  writeFile(doc.toStdString(), stamped);
}

// Every kind of file the verifier judges shows its verdict in the window,
// the one orvo-cli verify gives of it, record for record: an envelope, a
// detached signature beside its document, an m7m, time-stamped data of a
// plain file (and one altered after the stamp) and of an envelope, a
// time-stamp reply and a bare token, a signed PDF, an XML signature. The signer box shows the first record,
// with its kind named; nothing says the file could not be verified. Once
// the window has checked revocation, its records are the ones orvo-cli
// gives with revocation checked.
TEST_F(DocumentWindow, EveryKindTheVerifierJudgesShowsItsVerdict) {
  const QString doc = dir_ + "/verbale.txt";
  ASSERT_FALSE(verbaleAndItsReply(doc).isEmpty());
  const QString p7m = dir_ + "/verbale.txt.p7m";
  ASSERT_TRUE(envelope(doc, p7m));
  ASSERT_TRUE(envelope(doc, dir_ + "/verbale.txt.p7s", true));
  ASSERT_TRUE(opensslAccepts(dir_ + "/verbale.txt.p7s", doc));
  // Time-stamped data of the document and of its envelope, and the bare
  // token over the document (testing/cms/make-tsd.sh).
  const std::string makeTsd = shellQuote(orvo::testing::sourceDir() + "/testing/cms/make-tsd.sh");
  for (const QString& content : {doc, p7m}) {
    const QString parts = content + ".parts";
    QDir().mkpath(parts);
    ASSERT_EQ(run(makeTsd + " " + q(content) + " " + shellQuote(testPki().dir) + " " + q(parts) +
                  " >/dev/null"),
              0);
    ASSERT_TRUE(QFile::copy(parts + "/tsd-nometa.tsd", content + ".tsd"));
  }
  ASSERT_TRUE(QFile::copy(doc + ".parts/tsd-token0.der", doc + ".tst"));
  EXPECT_EQ(run("openssl ts -verify -token_in -in " + q(doc + ".tst") + " -data " + q(doc) +
                " -CAfile " + shellQuote(testPki().path("root.pem")) + " -untrusted " +
                shellQuote(testPki().path("tsa.pem")) + " >/dev/null 2>&1"),
            0);
  // An m7m of the application's own time-stamping (the test service).
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = delegate_->cssm();
  const QString oldUrl = cssm.serviceUrl();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  ASSERT_EQ(cssm.marcaturaTemporaleFile(p7m, dir_ + "/verbale.txt.m7m",
                                        QString::fromStdString(tsa.user()),
                                        QString::fromStdString(tsa.password()), true),
            0);
  // The service then names another stamp: no confirmation alert.
  cssm.setServiceUrl(QString::fromStdString(tsa.url("fixed")));
  // A PDF signed by ds0 (pdfsig judges it), and an XML signature by xmlsec1.
  const QString pdf = dir_ + "/atto.pdf";
  ASSERT_EQ(run(orvo::testing::python() + " " + shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") +
                " --sign " + shellQuote(apptest::testPdf("base.pdf")) + " " + q(pdf) + " " +
                shellQuote(testPki().path("ds0.pem")) + " " + shellQuote(testPki().path("ds0.key")) +
                " >/dev/null"),
            0);
  // Time-stamped data whose document was altered after the stamp: not
  // valid, and told so.
  std::string altered = readFile((doc + ".tsd").toStdString());
  const size_t at = altered.find("Verbale della seduta");
  ASSERT_NE(at, std::string::npos);
  altered[at] = 'v';
  writeFile((dir_ + "/alterato.txt.tsd").toStdString(), altered);
  const QString xml = dir_ + "/fattura.xml";
  writeFile(xml.toStdString(),
            readFile(orvo::testing::testXadesCorpus().path("enveloped-c14n10.xml")));

  struct Case {
    const char* kind;
    QString file;
    QString firstSays;  // the first record's outcome in the lists
  };
  const QList<Case> cases = {
      {"p7m", p7m, "Firma CAdES OK"},
      {"p7s", dir_ + "/verbale.txt.p7s", "Firma CAdES OK"},
      {"m7m", dir_ + "/verbale.txt.m7m", "Firma CAdES OK"},
      {"tsd", doc + ".tsd", "Marcatura Temporale OK"},
      {"p7m-tsd", p7m + ".tsd", "Marcatura Temporale OK"},
      {"tsr", dir_ + "/verbale.txt.tsr", "Marcatura Temporale OK"},
      {"tst", doc + ".tst", "Marcatura Temporale OK"},
      {"tsd-altered", dir_ + "/alterato.txt.tsd", "Marcatura Temporale Non Valida"},
      {"pdf", pdf, "Firma PAdES OK"},
      {"xml", xml, "Firma XAdES OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // orvo-cli given the document a detached signature or a time-stamp
    // reply or token is judged over in the window.
    const QString content = MyDocument::detachedDocumentFor(c.file);
    const QList<CliLine> cli = cliVerdict(c.file, content);
    ASSERT_FALSE(cli.isEmpty()) << "orvo-cli judged nothing";
    MyDocument* d = open(c.file);
    ASSERT_TRUE(d);
    QTRY_VERIFY(!d->textLoading());
    screenshot(d, QString(c.kind) + "-verdict");
    EXPECT_TRUE(d->isSigned());
    EXPECT_TRUE(d->signerBox()->isVisible());
    EXPECT_FALSE(d->verificationNote()->text().contains("Impossibile"))
        << d->verificationNote()->text().toStdString();
    const QList<QVariantMap>& records = d->verdictOnOpen();
    ASSERT_EQ(records.size(), cli.size());
    EXPECT_EQ(records[0].value("zevSignatureValidity").toString(), c.firstSays);
    for (int i = 0; i < cli.size(); ++i) {
      SCOPED_TRACE(i);
      const bool stamp = cli[i].element.contains("imeStamp");
      EXPECT_EQ(records[i].contains("VerificaMarca"), stamp);
      EXPECT_EQ(records[i].value("Firmatario").toString(), cli[i].name);
      EXPECT_EQ(records[i].value("zevCheckImage").toString() == "checkGreen.png", cli[i].ok);
    }
    EXPECT_EQ(d->currentSignerField()->text(), QStringLiteral("1 / %1").arg(records.size()));
    EXPECT_TRUE(d->validityField()->text().contains(records[0].contains("VerificaMarca")
                                                        ? "Verifica Marca: "
                                                        : "Verifica Firma: "))
        << d->validityField()->text().toStdString();
    // Once the window has looked at revocation, its records are those
    // orvo-cli gives with revocation checked.
    QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
    const QList<CliLine> checked = cliVerdict(c.file, content, true);
    ASSERT_EQ(d->signers().size(), checked.size());
    for (int i = 0; i < checked.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d->signers()[i].value("Firmatario").toString(), checked[i].name);
      EXPECT_EQ(d->signers()[i].value("zevCheckImage").toString() == "checkGreen.png",
                checked[i].ok);
      if (!checked[i].ok) {
        // orvo-cli names a revocation state it could not have with its
        // point and cause, as the window's "Revoca:" line does.
        const QVariantMap& r = d->signers()[i];
        const QString why = r.value("ErrorMessage").toString();
        EXPECT_EQ((r.contains(Parser::kRevocationUnknown)
                       ? why + " (" + r.value(Parser::kRevocationUnknown).toString() + ")"
                       : why)
                      .toStdString(),
                  checked[i].why.toStdString());
      }
    }
    screenshot(d, QString(c.kind) + "-checked");
    d->close();
  }
  cssm.setServiceUrl(oldUrl);
}

// "Marca" on a signed envelope needs no card: with no card module at all
// the envelope is time-stamped through the folder, the legal notice and
// the account, and orvo-cli finds its signature and the stamp valid.
TEST_F(DocumentWindow, MarkOnAnEnvelopeNeedsNoCard) {
  apptest::showLegalNoticeAgain();
  writeFile((dir_ + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  const QString p7m = dir_ + "/lettera.txt.p7m";
  ASSERT_TRUE(envelope(dir_ + "/lettera.txt", p7m));
  const QString out = dir_ + "/marcati";
  QDir().mkpath(out);
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = delegate_->cssm();
  const QString oldUrl = cssm.serviceUrl();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  const QString before = delegate_->libraryPath;
  delegate_->libraryPath = "/nonexistent/libnone.so";
  MyDocument* d = open(p7m);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->isSigned());
  // Its verdict known: while revocation is checked, "Marca" asks first;
  // over a verdict not valid, it asks too.
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  apptest::goOnOverNotValid(d, "Marca", [&] {
    apptest::chooseFolder(out, "Marca Documento", [&] {
      apptest::noNotice([&] {
        apptest::typeAccount(QString::fromStdString(tsa.user()), QString::fromStdString(tsa.password()),
                             [] {
                               expectAlert("OrvoX", "Marcatura temporale effettuata con successo!",
                                           {"OK"}, "OK", "marked-without-card");
                             });
      });
    });
  });
  d->toolbarItem("mark")->trigger();
  delegate_->libraryPath = before;
  cssm.setServiceUrl(oldUrl);
  const QList<CliLine> said = cliVerdict(out + "/lettera.txt.p7m");
  QStringList valid;
  for (const CliLine& l : said)
    if (l.ok) valid << l.element;
  valid.sort();
  EXPECT_EQ(valid, QStringList({"signatureTimeStamp", "signer"}));
  EXPECT_EQ(said.size(), 2);
}

// The window's labels say what they show: the date is the file's
// modification time; a time-stamp's record names the authority's
// certificate, not a signer, in the box and in the detail window. The
// detail window opens on the record the box shows, and keeps its width
// through "Verifica Revoca".
TEST_F(DocumentWindow, LabelsSayWhatTheyShowAndTheDetailFollowsTheBox) {
  const QString doc = dir_ + "/verbale.txt";
  ASSERT_FALSE(verbaleAndItsReply(doc).isEmpty());
  const QString p7m = doc + ".p7m";
  ASSERT_TRUE(envelope(doc, p7m));
  const QString parts = dir_ + "/parts";
  QDir().mkpath(parts);
  ASSERT_EQ(run(shellQuote(orvo::testing::sourceDir() + "/testing/cms/make-tsd.sh") + " " + q(p7m) +
                " " + shellQuote(testPki().dir) + " " + q(parts) + " >/dev/null"),
            0);
  ASSERT_TRUE(QFile::copy(parts + "/tsd-nometa.tsd", p7m + ".tsd"));
  MyDocument* d = open(p7m + ".tsd");
  ASSERT_TRUE(d);
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  ASSERT_EQ(d->signers().size(), 2);
  auto* dateLabel = d->findChild<QLabel*>("modificationDateLabel");
  ASSERT_TRUE(dateLabel);
  EXPECT_EQ(dateLabel->text(), "Ultima modifica:");
  EXPECT_TRUE(dateLabel->isVisible());
  auto* signerLabel = d->findChild<QLabel*>("signerLabel");
  ASSERT_TRUE(signerLabel);
  EXPECT_TRUE(d->signers()[0].contains("VerificaMarca"));
  EXPECT_EQ(signerLabel->text(), "Certificato di Marca:");
  screenshot(d, "stamp-record");
  d->goRight();
  EXPECT_EQ(d->currentSignerField()->text(), "2 / 2");
  EXPECT_EQ(signerLabel->text(), "Firmatario:");
  screenshot(d, "signer-record");

  d->detailButton()->click();
  auto* detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  EXPECT_EQ(detail->list()->currentIndex().row(), 1);
  EXPECT_EQ(detail->field("signer"), d->signers()[1].value("Firmatario").toString());
  EXPECT_EQ(detail->fieldLabel("signer"), "Firmatario:");
  detail->list()->setCurrentIndex(detail->list()->model()->index(0, 0));
  EXPECT_EQ(detail->fieldLabel("signer"), "Certificato di Marca:");
  screenshot(detail, "detail-stamp-record");
  const int width = detail->width();
  detail->revocationButton()->click();
  EXPECT_EQ(detail->width(), width);
  screenshot(detail, "detail-rechecking");
  QTRY_VERIFY_WITH_TIMEOUT(!detail->rechecking(), 120000);
  QApplication::processEvents();
  EXPECT_EQ(detail->width(), width);
  screenshot(detail, "detail-rechecked");
}

// An enciphered file that reaches a document window says what it is and
// where it is read, and offers nothing to sign or save.
TEST_F(DocumentWindow, EncipheredFileSaysWhereItIsRead) {
  writeFile((dir_ + "/nota.txt").toStdString(), "una nota riservata\n");
  for (const char* name : {"nota.txt.p7e", "NOTA.TXT.P7E"}) {
    SCOPED_TRACE(name);
    const QString p7e = dir_ + "/" + name;
    ASSERT_EQ(run("openssl cms -encrypt -binary -outform DER -aes256 -in " + q(dir_ + "/nota.txt") +
                  " -out " + q(p7e) + " " + shellQuote(testPki().path("enc.pem"))),
              0);
    MyDocument* d = open(p7e);
    ASSERT_TRUE(d);
    QTRY_VERIFY(!d->textLoading());
    screenshot(d, QString(name) + "-window");
    EXPECT_TRUE(d->verificationNote()->text().contains(
        QString("Il file %1 è un documento cifrato: per leggerlo usa \"Decifra un documento\" nella "
                "finestra principale.")
            .arg(name)))
        << d->verificationNote()->text().toStdString();
    EXPECT_EQ(enabledItems(d), QStringList({"availableMarks", "mark"}));
    d->close();
    QApplication::processEvents();
  }
}

// Nothing signed inside, nothing to save; no signed document, nothing to
// sign: a plain file, a detached signature without its document and a
// time-stamp reply alone.
TEST_F(DocumentWindow, NothingSignedNothingToSignOrSave) {
  writeFile((dir_ + "/nota.txt").toStdString(), "una nota\n");
  QDir().mkpath(dir_ + "/sola");
  writeFile((dir_ + "/lettera.txt").toStdString(), "Gentile cliente,\n");
  ASSERT_TRUE(envelope(dir_ + "/lettera.txt", dir_ + "/sola/lettera.txt.p7s", true));
  EXPECT_TRUE(opensslAccepts(dir_ + "/sola/lettera.txt.p7s", dir_ + "/lettera.txt"));
  const QStringList all = MyDocument::toolbarIdentifiers();
  struct Case {
    const char* file;
    QStringList enabled;
  };
  const QList<Case> cases = {
      {"nota.txt", {"availableMarks", "sign", "mark", "signAndMark"}},
      {"sola/lettera.txt.p7s", {"availableMarks", "mark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MyDocument* d = open(dir_ + "/" + c.file);
    ASSERT_TRUE(d);
    QTRY_VERIFY(!d->textLoading());
    EXPECT_EQ(enabledItems(d), c.enabled);
    screenshot(d, QString(c.file).section('/', -1) + "-toolbar");
    d->close();
  }
}

// Without a card or module every signing action says so before the PIN is
// asked: the document's Firma and Firma e Marca, the batch window's Firma,
// the main window's Cifra. Once without a module, once with a module that
// sees no card. Nothing is written.
TEST_F(DocumentWindow, NoCardIsSaidBeforeThePin) {
  apptest::showLegalNoticeAgain();
  const QString nota = dir_ + "/nota.txt";
  writeFile(nota.toStdString(), "una nota\n");
  const QString out = dir_ + "/firmati";
  QDir().mkpath(out);
  FakeModule noCard("slot.0.token = no\n");
  const QString before = delegate_->libraryPath;
  // An address for the service: "Firma e Marca" goes on to the card.
  CssmLayer& cssm = delegate_->cssm();
  const QString oldUrl = cssm.serviceUrl();
  cssm.setServiceUrl(QStringLiteral("http://127.0.0.1:9/cdie/DtsService"));
  // An enciphered file named on the command line.
  const QString p7e = dir_ + "/cifrato.txt.p7e";
  ASSERT_EQ(run("openssl cms -encrypt -binary -aes256 -outform DER -in " + q(nota) + " -out " +
                q(p7e) + " " + shellQuote(testPki().path("enc.pem"))),
            0);
  struct Case {
    const char* what;
    QString module;
    QString text;  // of every alert
  };
  for (const Case& c :
       {Case{"no-module", "/nonexistent/libnone.so",
             "Nessuna Smart Card rilevata!\nModulo PKCS#11 non trovato: /nonexistent/libnone.so"},
        Case{"no-card", QString::fromStdString(noCard.path()), "Nessuna Smart Card rilevata!"}}) {
    SCOPED_TRACE(c.what);
    delegate_->libraryPath = c.module;
    const QString shot = QString(c.what) + "-";
    MyDocument* d = open(nota);
    ASSERT_TRUE(d);
    apptest::chooseFolder(out, "Firma Documento", [=] {
      apptest::acceptNotice([=] {
        expectAlert("OrvoX", c.text, {"OK"}, "OK", shot + "firma");
      });
    });
    d->toolbarItem("sign")->trigger();
    apptest::chooseFolder(out, "Marca Documento", [=] {
      apptest::acceptNotice([=] {
        apptest::typeAccount("mario", "segreta", [=] {
          expectAlert("OrvoX", c.text, {"OK"}, "OK",
                      shot + "firma-e-marca");
        });
      });
    });
    d->toolbarItem("signAndMark")->trigger();
    EXPECT_TRUE(d->isVisible());
    d->close();

    MultipleSignWindowController* batch = apptest::openBatch(delegate_.get(), {nota});
    apptest::acceptNotice([=] {
      expectAlert("OrvoX", c.text, {"OK"}, "OK", shot + "firma-multipla");
    });
    batch->signButton()->click();
    EXPECT_FALSE(apptest::batchResultWindow());
    EXPECT_TRUE(batch->addButton()->isEnabled());
    apptest::closeBatchWindows();

    CustomWindow* win = delegate_->mainWindow();
    onNextModal([=](QWidget* w) {
      auto* panel = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(panel);
      apptest::chooseFolder(out, "Cifra Documento", [=] {
        expectAlert("Errore", c.text, {"OK"}, "OK", shot + "cifra");
      });
      apptest::answerFilePanel(panel, nota);
    }, "the file panel");
    win->iconClicked(4, 3);
    EXPECT_EQ(QDir(out).entryList(QDir::Files), QStringList());

    // The enciphered file: named, and what it needs.
    expectAlert("Errore",
                c.text + "\nIl file " + p7e +
                    " è un documento cifrato: per decifrarlo è necessaria la Smart Card del "
                    "destinatario.",
                {"OK"}, "OK", shot + "p7e");
    EXPECT_FALSE(DocumentController::shared().openForUser(p7e));
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/cifrato.txt"));
  }
  cssm.setServiceUrl(oldUrl);
  delegate_->libraryPath = before;
  EXPECT_EQ(noCard.log().find("C_Login"), std::string::npos);
}

// Every window fits the free area of its screen, at any scale (this test
// also runs with QT_SCALE_FACTOR=2 on a 1,280x900 screen): a signed file
// with a 198-character accented name shows its name elided in the middle,
// the whole path in the tool tip, its date and its mark in the window; the
// detail window and the batch window, even placed low on the screen, lie
// inside it.
TEST_F(DocumentWindow, EveryKindOfWindowFitsTheScreen) {
  QString name = QStringLiteral("Verbale_della_seduta_del_consiglio_di_amministrazione_");
  while (name.size() < 190) name += QStringLiteral("è_così_");
  name = name.left(190) + QStringLiteral(".txt");
  const QString doc = dir_ + "/" + name;
  writeFile(doc.toStdString(), "Verbale della seduta\n");
  const QString p7m = doc + ".p7m";
  ASSERT_EQ(QFileInfo(p7m).fileName().size(), 198);
  ASSERT_TRUE(envelope(doc, p7m));
  MyDocument* d = open(p7m);
  ASSERT_TRUE(d);
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  QTRY_VERIFY(!d->textLoading());
  screenshot(d, "long-name");
  expectInsideScreen(d, "document window");
  EXPECT_EQ(d->pathField()->toolTip(), p7m);
  EXPECT_NE(d->pathField()->text(), p7m);
  EXPECT_TRUE(d->pathField()->text().contains(QChar(0x2026))) << d->pathField()->text().toStdString();
  EXPECT_TRUE(d->pathField()->text().endsWith(".txt.p7m")) << d->pathField()->text().toStdString();
  expectShownWhole(d->findChild<QLabel*>("modificationDate"), "the date");
  expectShownWhole(d->validityField(), "the verdict");
  expectShownWhole(d->signerBox(), "the signer box");

  d->detailButton()->click();
  auto* detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "long-name-detail");
  expectInsideScreen(detail, "detail window");
  detail->close();

  // The batch window, put low on the screen before it shows.
  auto* batch = new MultipleSignWindowController(delegate_.get());
  batch->setFiles({doc});
  const QRect room = d->screen()->availableGeometry();
  batch->move(room.left() + 10, room.bottom() - batch->height() / 2);
  batch->showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(batch));
  screenshot(batch, "batch-window");
  expectInsideScreen(batch, "batch window");
  batch->close();
  d->close();
}

// "Salva Originale" into a place that cannot be written: a name under a
// regular file (which even root cannot write), or a folder (the panel
// goes into a folder typed in it; one made after the panel closed is
// what it returns). The alert names the file and the system's reason
// after the layer's own text, and nothing is written.
TEST_F(DocumentWindow, FailedSaveOfTheContentNamesTheFileAndWhy) {
  const QString doc = dir_ + "/lettera.txt";
  writeFile(doc.toStdString(), "Gentile cliente\n");
  const QString p7m = doc + ".p7m";
  ASSERT_TRUE(envelope(doc, p7m));
  const QString folder = dir_ + "/salvati";
  ASSERT_TRUE(QDir().mkpath(folder + "/dentro"));
  MyDocument* d = open(p7m);
  ASSERT_TRUE(d);
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
  const struct {
    QString target;
    int reason;  // errno
    const char* shot;
  } rows[] = {{doc + "/salvato.txt", ENOTDIR, "save-failed"}, {folder, EISDIR, "save-onto-folder"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shot);
    QString said;
    const std::function<void(QWidget*)> panelThenAlert = [&](QWidget* w) {
      auto* panel = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(panel) << w->metaObject()->className();
      onNextModal([&](QWidget* box) {
        const apptest::Alert a = apptest::readAlert(box);
        said = a.text;
        screenshot(box, row.shot);
        apptest::clickButton(box, a.buttons.value(0));
      }, "the failure");
      if (!QFileInfo(row.target).isDir()) return apptest::answerFilePanel(panel, row.target);
      // Closed as accepted with the folder's name typed, as when the
      // folder came after the panel's own look.
      panel->setDirectory(QFileInfo(row.target).absolutePath());
      panel->findChild<QAbstractItemView*>("listView")->selectionModel()->clear();
      panel->findChild<QLineEdit*>("fileNameEdit")->setText(QFileInfo(row.target).fileName());
      ASSERT_EQ(panel->selectedFiles().value(0).toStdString(), row.target.toStdString());
      static_cast<QDialog*>(panel)->done(QDialog::Accepted);
    };
    // A signature not judged valid here (no CRL is published) is asked
    // about first.
    apptest::goOnOverNotValid(d, "Salva Originale", [&] { onNextModal(panelThenAlert, "the save panel"); });
    d->toolbarItem("saveOrigin")->trigger();
    QTRY_VERIFY(!said.isEmpty());
    EXPECT_TRUE(said.startsWith("Errore scrittura file origine!")) << said.toStdString();
    EXPECT_TRUE(said.endsWith(QString("%1 (%2)").arg(
        row.target, QString::fromStdString(vt::systemErrorText(row.reason)))))
        << said.toStdString();
  }
  EXPECT_EQ(readFile(doc.toStdString()), "Gentile cliente\n");
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"dentro"}));
}

}  // namespace
