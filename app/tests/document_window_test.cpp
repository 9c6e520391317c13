// The document window over the real verifier (CA list: testing/pki's root)
// with files made by openssl: a window closed while its file is verified
// (the verifier held busy, then a large envelope), the toolbar before and
// after the verdict, the reason of a verdict that is not valid, the viewer
// of the kind the verifier judged, and the files that cannot be shown: a
// missing file or a folder, an empty or broken PDF, a detached signature
// with and without its document, a text file longer than the view.
// Outside judges: openssl cms -verify, pdfinfo. A screenshot of each state.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "AppDelegate.h"
#include "AppTest.h"
#include "DettaglioVerifica.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "Work.h"
#include "testsupport.h"

namespace {

using apptest::expectAlert;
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

// Closed while its file is verified: the window goes at once, the work
// runs to its end with nothing after it touching the window, which is then
// deleted (ASan watches). Until the verdict the toolbar does nothing. Once
// with the verifier held busy by other work (the close lands before the
// work starts), once on its own (the close lands while it runs).
TEST_F(DocumentWindow, ClosedWhileItsFileIsVerified) {
  const QString content = dir_ + "/grande.pdf";
  {
    // Large enough that its verification outlasts several turns of the loop.
    QFile f(content);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray block(1 << 20, 'x');
    for (int i = 0; i < 48; ++i) f.write(block);
  }
  const QString big = dir_ + "/grande.pdf.p7m";
  ASSERT_TRUE(envelope(content, big));
  ASSERT_TRUE(opensslAccepts(big));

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
      d->toolbarItem("sign")->trigger();
      EXPECT_EQ(QApplication::activeModalWidget(), d->operazioneInCorso());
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

// After the verdict the toolbar follows the file's kind: nothing signs a
// PDF but a PDF, nothing signs what cannot be shown.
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
  ASSERT_EQ(run("cd " + q(dir_) +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout estraneo.key -out "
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
  tick.setInterval(0);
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

}  // namespace
