// The document window over the real verifier (CA list: testing/pki's root)
// and a SoftHSM2 token holding DS0: a PDF opened, signed to p7m through the
// folder panel, the legal notice and the PIN sheet; the p7m it gives opened
// and verified, its signer shown, its content in the viewer and saved; a
// second signature, the overwrite alert, a read-only folder; a tampered
// envelope; each viewer kind; the detail window. Outside tools judge: openssl
// cms -verify, openssl x509. A screenshot of every window and alert.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "AppDelegate.h"
#include "AppImages.h"
#include "AppTest.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "DettaglioVerifica.h"
#include "DocumentRoad.h"
#include "LocateSignPDF.h"
#include "ParametriMarcatura.h"
#include "CssmLayer.h"
#include "MyPDFView.h"
#include "MyDocument.h"
#include "Parser.h"
#include "OperazioneInCorso.h"
#include "SignUtilities.h"
#include "SigningDialogs.h"
#include "testsupport.h"
#include "vtLayer.h"

namespace {

using apptest::acceptNotice;
using apptest::chooseFolder;
using apptest::expectAlert;
using apptest::pdfsig;
using apptest::pinOf;
using apptest::q;
using apptest::typeAccount;
using apptest::typePin;
using apptest::onNextModal;
using apptest::screenshot;
using docroad::hexSerial;
using docroad::open;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;

MyDocument* signInto(MyDocument* doc, const QString& dir) { return docroad::signInto(doc, dir, pinOf()); }

class Document : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("doc"));
    QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), dir_ + "/contratto.pdf");
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainAvviso");
    s.sync();
  }
  void TearDown() override {
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Signs contratto.pdf into `folder`, whose contratto.pdf.p7m is there and
  // cannot be replaced: the overwrite accepted, the write fails, told with
  // the file's name and the system's reason `why` (an errno value), and the
  // window stays.
  void signOverUnwritable(const QString& folder, int why, const QString& shot) {
    const QString failure = QString("ERRORE: Fallita la scrittura su file %1/contratto.pdf.p7m (%2)")
                                .arg(folder, QString::fromStdString(vt::systemErrorText(why)));
    MyDocument* d = open(dir_ + "/contratto.pdf");
    ASSERT_TRUE(d);
    chooseFolder(folder, "Firma Documento", [=] {
      expectAlert("File esistente",
                  QString("Il file %1/contratto.pdf.p7m esiste gia', vuoi sovrascriverlo?").arg(folder),
                  {"OK", "Annulla"}, "OK", shot, [failure] {
                    acceptNotice([failure] {
                      typePin(pinOf(), [failure] {
                        expectAlert("OrvoX", failure, {"OK"}, "OK", "write-failed");
                      });
                    });
                  });
    });
    d->toolbarItem("sign")->trigger();
    EXPECT_TRUE(d->isVisible());
  }
  QString dir_;
};

TEST_F(Document, MainRoadPdfSignedOpensVerifiedWithItsSignerAndContent) {
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  QTest::qWait(500);
  screenshot(doc, "pdf-window");
  EXPECT_EQ(doc->viewerIndex(), 0);
  EXPECT_FALSE(doc->signerBox()->isVisible());
  for (const QString& id : MyDocument::toolbarIdentifiers())
    EXPECT_EQ(doc->toolbarItem(id)->isEnabled(), id != "saveOrigin") << id.toStdString();

  const QString out = dir_ + "/out";
  QDir().mkpath(out);
  MyDocument* p7m = signInto(doc, out);
  ASSERT_TRUE(p7m);
  QTest::qWait(500);  // the PDF viewer renders its pages on a thread
  screenshot(p7m, "p7m-window");
  EXPECT_TRUE(p7m->isSigned());
  EXPECT_TRUE(p7m->signerBox()->isVisible());
  EXPECT_EQ(p7m->currentSignerField()->text(), "1 / 1");
  EXPECT_EQ(p7m->signerField()->text().toStdString(), docroad::commonName(testPki().path("ds0.pem")));
  // Verified on open; the test root publishes no CRL, so once the
  // window's own revocation check ends the signer is not verified (never
  // the tick, nor the cross of a signer not valid), and says why.
  EXPECT_EQ(p7m->verdictOnOpen()[0].value("zevSignatureValidity").toString(), "Firma CAdES OK");
  QTRY_VERIFY_WITH_TIMEOUT(!p7m->revocationCheck(), 120000);
  EXPECT_EQ(p7m->validityField()->text().toStdString(),
            "Verifica Firma: Firma CAdES non verificata S/N: " + hexSerial(testPki().path("ds0.pem")));
  EXPECT_EQ(p7m->reasonField()->text(), "Motivo: Impossibile scaricare la CRL");
  EXPECT_FALSE(p7m->leftButton()->isEnabled());
  EXPECT_FALSE(p7m->rightButton()->isEnabled());
  EXPECT_EQ(p7m->viewerIndex(), 0);  // the extracted PDF
  // The content is this window's own, and equal to what was signed.
  EXPECT_TRUE(p7m->fileNameSource().startsWith(QString::fromStdString(SignUtilities::tempFolder())));
  EXPECT_EQ(QFileInfo(p7m->fileNameSource()).fileName(), "contratto.pdf");
  EXPECT_EQ(readFile(p7m->fileNameSource().toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));
  for (const char* id : {"sign", "mark", "signAndMark", "saveOrigin", "availableMarks"})
    EXPECT_TRUE(p7m->toolbarItem(id)->isEnabled()) << id;
  for (const char* id : {"signPDF", "signAndMarkPDF"})
    EXPECT_FALSE(p7m->toolbarItem(id)->isEnabled()) << id;

  // Outside judges: openssl accepts the envelope, its content is the PDF.
  const QString p7mPath = out + "/contratto.pdf.p7m";
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " + q(p7mPath) +
                    " -CAfile " + shellQuote(testPki().path("root.pem")) + " -out " +
                    q(dir_ + "/content.pdf") + " 2>&1",
                &msg),
            0)
      << msg;
  EXPECT_EQ(readFile((dir_ + "/content.pdf").toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));

  // The detail window shows the record; the certificate is the signer's.
  p7m->detailButton()->click();
  auto* detail = p7m->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "detail-window");
  EXPECT_EQ(detail->field("signer"), p7m->signerField()->text());
  EXPECT_EQ(detail->field("issuer").isEmpty(), false);
  EXPECT_EQ(detail->field("country"), "IT");
  EXPECT_EQ(detail->field("organisation"), "Orvo Test");
  EXPECT_EQ(detail->field("note"), "Firma Avanzata con SHA256");
  EXPECT_TRUE(detail->field("validity").startsWith("Dal "));
  EXPECT_TRUE(QRegularExpression("^Dal \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d al "
                                 "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$")
                  .match(detail->field("validity"))
                  .hasMatch())
      << detail->field("validity").toStdString();
  EXPECT_EQ(detail->field("fiscalCode").isEmpty(),
            !p7m->signers()[0].contains("CodiceFiscale") &&
                !p7m->signers()[0].contains("UnitaOrganizzativa"));
  onNextModal([](QWidget* w) {
    screenshot(w, "certificate");
    w->close();
  });
  detail->certificateButton()->click();
  std::string der;
  run("openssl x509 -outform DER -in " + shellQuote(testPki().path("ds0.pem")), &der);
  EXPECT_EQ(detail->lastCertificateDer().toStdString(), der);
  // The re-check with revocation on: no CRL of the test root can be had,
  // so no record stays OK: each is not verified, and the window says so.
  detail->revocationButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(!detail->rechecking(), 120000);
  EXPECT_TRUE(detail->revocationResult()->isVisible());
  EXPECT_TRUE(detail->revocationButton()->isEnabled());
  ASSERT_FALSE(detail->signers().isEmpty());
  for (const QVariantMap& r : detail->signers()) {
    EXPECT_EQ(r.value("zevCheckImage").toString(), kWarningImage);
    EXPECT_TRUE(r.value("zevSignatureValidity").toString().endsWith(" non verificata"));
  }
  screenshot(detail, "detail-after-revocation");
  detail->close();

  // "Salva Originale" saves the content byte for byte, once the user knows
  // the signature is not valid.
  const QString saved = dir_ + "/salvato.pdf";
  apptest::goOnOverNotValid(p7m, "Salva Originale", [=] {
    onNextModal([=](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->selectedFiles().value(0).section('/', -1), "contratto.pdf");
      screenshot(d, "save-panel");
      expectAlert("OrvoX", "Documento Originale correttamente salvato nella directory selezionata!",
                  {"Ok"}, "Ok", "saved");
      apptest::answerFilePanel(d, saved);
    }, "the save panel");
  });
  p7m->toolbarItem("saveOrigin")->trigger();
  EXPECT_EQ(readFile(saved.toStdString()), readFile((dir_ + "/contratto.pdf").toStdString()));
}

TEST_F(Document, SigningAgainOverwriteAndABlockedTarget) {
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  MyDocument* p7m = signInto(doc, dir_);
  ASSERT_TRUE(p7m);
  // Signing the envelope gives contratto.pdf.p7m.p7m.
  MyDocument* twice = signInto(p7m, dir_);
  ASSERT_TRUE(twice);
  EXPECT_EQ(QFileInfo(twice->path()).fileName(), "contratto.pdf.p7m.p7m");
  screenshot(twice, "p7m-p7m-window");
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -binary -inform DER -noverify -in " +
                    q(twice->path()) + " -out /dev/null 2>&1", &msg), 0) << msg;
  twice->close();

  // The target exists: "Annulla" shows the folder panel again (then
  // cancelled: nothing written); "OK" replaces it.
  MyDocument* again = open(dir_ + "/contratto.pdf");
  const QString target = dir_ + "/contratto.pdf.p7m";
  // What was there: a text of its own, so that a replacement shows even
  // when the new signature matches the old to the second.
  orvo::testing::writeFile(target.toStdString(), "the old target\n");
  const std::string before = readFile(target.toStdString());
  chooseFolder(dir_, "Firma Documento", [=] {
    expectAlert("File esistente", QString("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(target),
                {"OK", "Annulla"}, "Annulla", "overwrite", [] {
                  onNextModal([](QWidget* w) {
                    screenshot(w, "folder-panel-again");
                    qobject_cast<QDialog*>(w)->reject();
                  });
                });
  });
  again->toolbarItem("sign")->trigger();
  EXPECT_EQ(readFile(target.toStdString()), before);
  ASSERT_TRUE(again->isVisible());

  chooseFolder(dir_, "Firma Documento", [=] {
    expectAlert("File esistente", QString("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(target),
                {"OK", "Annulla"}, "OK", "overwrite-ok", [] {
                  acceptNotice([] {
                    typePin(pinOf(), [] {
                      expectAlert("OrvoX", "Firma riuscita con successo!", {"Ok"}, "Ok", "signed");
                    });
                  });
                });
  });
  again->toolbarItem("sign")->trigger();
  EXPECT_NE(readFile(target.toStdString()), before);
  EXPECT_EQ(run("openssl cms -verify -binary -inform DER -noverify -in " + q(target) +
                    " -out /dev/null 2>&1"), 0);

  // A folder of that name, which even root cannot replace by a file: what
  // was there stays, nothing is left behind in the private folder.
  const QString blocked = dir_ + "/blocked";
  QDir().mkpath(blocked + "/contratto.pdf.p7m/inside");
  signOverUnwritable(blocked, EISDIR, "overwrite-blocked");
  EXPECT_TRUE(QFileInfo(blocked + "/contratto.pdf.p7m/inside").isDir());
  EXPECT_TRUE(QDir(QString::fromStdString(SignUtilities::tempFolder()))
                  .entryList({"orvoTemp*"}, QDir::Files)
                  .isEmpty());
}

// A folder the user cannot write: the overwrite accepted, the write fails,
// the old target stays. A mode stops no one running as root: for root the
// folder is made immutable as well, where the file system can.
TEST_F(Document, ReadOnlyFolderKeepsTheOldTarget) {
  const QString ro = dir_ + "/ro";
  QDir().mkpath(ro);
  orvo::testing::writeFile((ro + "/contratto.pdf.p7m").toStdString(), "the old target\n");
  const std::string old = readFile((ro + "/contratto.pdf.p7m").toStdString());
  const std::string quoted = q(ro);
  ASSERT_EQ(chmod(ro.toLocal8Bit().constData(), 0555), 0);
  std::string why;
  const bool immutable = geteuid() == 0 && run("chattr +i " + quoted + " 2>&1", &why) == 0;
  // Writable again whatever happens below, so that the folder can go.
  const std::unique_ptr<const QString, std::function<void(const QString*)>> undo(
      &ro, [immutable, quoted](const QString* folder) {
        if (immutable) run("chattr -i " + quoted);
        chmod(folder->toLocal8Bit().constData(), 0755);
      });
  if (geteuid() == 0 && !immutable)
    GTEST_SKIP() << "running as root, for whom a read-only folder is writable, and chattr +i "
                    "is refused here: " << why;
  // The folder really refuses a new file, to whoever runs the test.
  const int probe = ::open((ro + "/probe").toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const int refused = errno;
  ASSERT_LT(probe, 0);
  signOverUnwritable(ro, refused, "overwrite-ro");
  EXPECT_EQ(readFile((ro + "/contratto.pdf.p7m").toStdString()), old);
}

TEST_F(Document, TamperedEnvelopeShowsNotValid) {
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  MyDocument* p7m = signInto(doc, dir_);
  ASSERT_TRUE(p7m);
  p7m->close();
  QApplication::processEvents();
  // One byte of the content changed in the envelope.
  std::string bytes = readFile((dir_ + "/contratto.pdf.p7m").toStdString());
  const size_t at = bytes.find("Pagina 1");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  // In a folder of its own under the same name: both contents are named
  // contratto.pdf.
  QDir().mkpath(dir_ + "/altro");
  orvo::testing::writeFile((dir_ + "/altro/contratto.pdf.p7m").toStdString(), bytes);
  MyDocument* bad = open(dir_ + "/altro/contratto.pdf.p7m");
  ASSERT_TRUE(bad);
  screenshot(bad, "tampered-window");
  ASSERT_TRUE(bad->isSigned());
  EXPECT_EQ(bad->signers()[0].value("VerificaFirma").toString(), "Firma CAdES Non Valida");
  EXPECT_EQ(bad->signers()[0].value("zevCheckImage").toString(), "crossRed.png");
  EXPECT_TRUE(bad->validityField()->text().startsWith("Verifica Firma: Firma CAdES Non Valida S/N: "));
  // The good envelope open beside it: each window keeps its own content.
  MyDocument* good = open(dir_ + "/contratto.pdf.p7m");
  ASSERT_TRUE(good);
  EXPECT_NE(good->fileNameSource(), bad->fileNameSource());
  EXPECT_EQ(QFileInfo(good->fileNameSource()).fileName(), "contratto.pdf");
  EXPECT_EQ(QFileInfo(bad->fileNameSource()).fileName(), "contratto.pdf");
  EXPECT_EQ(readFile(good->fileNameSource().toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));
  const std::string badContent = readFile(bad->fileNameSource().toStdString());
  EXPECT_NE(badContent.find("Xagina 1"), std::string::npos);
  good->close();
  bad->close();
}

// Each viewer kind; a folder refused; a file already open raised, not
// opened twice; a kind the verifier does not read never shows as valid.
TEST_F(Document, ViewersByKind) {
  struct V {
    const char* name;
    QByteArray bytes;
    int viewer;
  };
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(Qt::darkCyan);
  img.save(dir_ + "/foto.png");
  const QList<V> kinds = {
      {"note.txt", "Contratto\nseconda riga\n", 2},
      {"pagina.html",
       "<html><body><h1>Titolo</h1><p>testo <a href='http://example.invalid/'>link</a></p>"
       "<img src='http://127.0.0.1:1/x.png'></body></html>",
       4},
      {"dati.bin", QByteArray(100, 'x'), 3},
      {"marcato.m7m", "MIME-Version: 1.0\r\n\r\nnot an m7m\r\n", -1},
  };
  for (const V& v : kinds) {
    QFile f(dir_ + "/" + v.name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(v.bytes);
  }
  for (const V& v : kinds) {
    SCOPED_TRACE(v.name);
    const bool m7m = QString(v.name).endsWith(".m7m");
    bool told = false;
    if (m7m)
      expectAlert("Errore", "ERR: Errore di apertura del file marcato", {"OK"}, "OK", "m7m-error",
                  [&told] { told = true; });
    MyDocument* d = open(dir_ + "/" + v.name);
    ASSERT_TRUE(d);
    // Told over the window, once it is open.
    if (m7m) QTRY_VERIFY_WITH_TIMEOUT(told, 120000);
    QTRY_VERIFY(!d->textLoading());
    screenshot(d, QString(v.name) + "-window");
    EXPECT_EQ(d->viewerIndex(), v.viewer);
    if (v.viewer == 4) {
      auto* html = d->findChild<QTextBrowser*>("htmlViewer");
      ASSERT_TRUE(html);
      EXPECT_TRUE(html->toPlainText().contains("Titolo")) << html->toPlainText().toStdString();
    }
    EXPECT_FALSE(d->isSigned());
    EXPECT_FALSE(d->signerBox()->isVisible());
  }
  MyDocument* image = open(dir_ + "/foto.png");
  screenshot(image, "image-window");
  EXPECT_EQ(image->viewerIndex(), 1);
  // The m7m that cannot be read says it could not be checked.
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path().endsWith(".m7m")) {
      EXPECT_TRUE(d->verificationNote()->isVisible());
    }
  // Opened again: the same window.
  const int count = DocumentController::shared().documents().size();
  EXPECT_EQ(open(dir_ + "/note.txt"), DocumentController::shared().documents().value(0));
  EXPECT_EQ(DocumentController::shared().documents().size(), count);
  EXPECT_EQ(DocumentController::shared().openDocumentWithContentsOfFile(dir_, true), nullptr);
  EXPECT_EQ(MyDocument::typeForPath("a.P7M"), "p7m");
  EXPECT_EQ(MyDocument::typeForPath("a.M7M"), "m7m");
  EXPECT_EQ(MyDocument::typeForPath("a.PDF"), "PdfType");
  EXPECT_EQ(MyDocument::typeForPath("a.xml"), "otherType");
}

// A "PDF" whose kind nothing judged is looked at by its first bytes: a
// FIFO without a writer by that name (in a folder others may write) is
// never waited on. Looked at in a child process, watched: one that waits is
// a failure, not a hang.
TEST_F(Document, TheFirstBytesOfAFifoAreNeverWaitedOn) {
  const QString fifo = dir_ + "/attesa.pdf";
  ASSERT_EQ(::mkfifo(qPrintable(fifo), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(MyDocument::typeForKind(QString(), fifo) == "PdfType" ? 0 : 1);
  int status = -1;
  ASSERT_TRUE(orvo::testing::childEnded(child, &status)) << "the first bytes of the FIFO were waited for";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A PDF certified with DocMDP /P 1 allows no change: "Firma PDF" and
// "Firma e Marca PDF" say so before any panel, PIN or file.
TEST_F(Document, PdfCertifiedWithoutChangesIsRefusedBeforeAnything) {
  ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("cert-p1.pdf")),
                          dir_ + "/certificato.pdf"));
  for (const char* action : {"signPDF", "signAndMarkPDF"}) {
    SCOPED_TRACE(action);
    MyDocument* doc = open(dir_ + "/certificato.pdf");
    ASSERT_TRUE(doc);
    bool alerted = false;
    expectAlert("Errore Firma PAdES",
                "Il PDF e' certificato senza modifiche consentite (DocMDP /P 1): non e' possibile "
                "aggiungere firme",
                {"Ok"}, "Ok", "pades-certified", [&] { alerted = true; });
    doc->toolbarItem(action)->trigger();
    EXPECT_TRUE(alerted);
    EXPECT_FALSE(doc->findChild<LocateSignPDF*>());
    EXPECT_EQ(QDir(dir_).entryList({"certificato-*"}, QDir::Files), QStringList());
    doc->close();
  }
}

// "Firma PDF": the save panel proposes NAME-firmato; the chosen name
// (without .pdf, or with .PDF kept); the box placed; the notice, the PIN;
// pdfsig judges the result, which opens verified; the graphic-signature
// notice comes 0.3 s later until "not again" is stored. Cancelled
// placement writes nothing.
TEST_F(Document, PdfSignedWithAPlacedBox) {
  struct Run {
    const char* typed;
    const char* written;
    bool cancel;
  };
  for (const Run& r : {Run{"atto", "atto.pdf", false}, Run{"atto2.PDF", "atto2.PDF", false},
                       Run{"annullato", "annullato.pdf", true}}) {
    SCOPED_TRACE(r.typed);
    MyDocument* doc = open(dir_ + "/contratto.pdf");
    ASSERT_TRUE(doc);
    onNextModal([=, this](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->windowTitle(), "Firma PDF");
      EXPECT_EQ(d->selectedFiles().value(0).section('/', -1), "contratto-firmato");
      screenshot(d, "pdf-save-panel");
      apptest::answerFilePanel(d, dir_, r.typed);
    }, "the PDF save panel");
    doc->toolbarItem("signPDF")->trigger();
    auto* place = doc->findChild<LocateSignPDF*>();
    ASSERT_TRUE(place);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
    screenshot(place, "placement");
    const QString out = dir_ + "/" + r.written;
    if (r.cancel) {
      QTest::mouseClick(place->cancelButton(), Qt::LeftButton);
      QTest::qWait(50);
      EXPECT_FALSE(QFileInfo::exists(out));
      EXPECT_TRUE(doc->isVisible());
      doc->close();
      continue;
    }
    // The box dragged down and left by whole points.
    MyPDFView* v = place->pdfView();
    const QPoint grab = v->viewRectForPage(v->selectionRect()).center().toPoint();
    QTest::mousePress(v, Qt::LeftButton, {}, grab);
    QTest::mouseMove(v, grab + QPoint(-40, 60));
    QTest::mouseRelease(v, Qt::LeftButton, {}, grab + QPoint(-40, 60));
    const QRectF box = v->selectionRect();
    QTest::keyClicks(place->motivation(), "Approvazione");
    QTest::keyClicks(place->location(), "Roma");
    const bool noticeExpected = AvvisoFirmaGraficaPanel::shouldShow();
    bool noticeCame = false;
    // The notice is looked for once the success alert is up.
    auto notice = [&] {
      if (!noticeExpected) return;
      onNextModal([&](QWidget* w) {
        auto* n = qobject_cast<AvvisoFirmaGraficaPanel*>(w);
        ASSERT_TRUE(n) << w->metaObject()->className();
        noticeCame = true;
        screenshot(n, "graphic-notice");
        QTest::mouseClick(n->notShowAgainBox(), Qt::LeftButton);
        apptest::clickButton(n, "OK");
      });
    };
    acceptNotice([&] {
      typePin(pinOf(), [&] {
        expectAlert("Firma PAdES", "Operazione eseguita con successo!", {"Ok"}, "Ok",
                    "pades-done", notice);
      });
    });
    QTest::mouseClick(place->okButton(), Qt::LeftButton);
    if (noticeExpected) {
      // Not over the success alert nor during the signing: it comes only
      // after the signing and its alert are over.
      EXPECT_FALSE(noticeCame);
      EXPECT_TRUE(QTest::qWaitFor([&] { return noticeCame; }, 120000));
      EXPECT_FALSE(AvvisoFirmaGraficaPanel::shouldShow());
    } else {
      QTest::qWait(600);
      EXPECT_FALSE(noticeCame);
    }
    ASSERT_TRUE(QFileInfo::exists(out));
    const std::string sig = pdfsig(out);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
    // The page as a reader draws it, kept for a person to look at.
    run("pdftoppm -png -r 50 -f 1 -l 1 " + q(out) + " " + q(dir_ + "/" + r.typed + "-page"));
    const QString png = dir_ + "/" + r.typed + "-page-1.png";
    QImage page(png);
    EXPECT_FALSE(page.isNull());
    if (!page.isNull()) {
      apptest::saveImage(page, QString(r.typed) + "-pdftoppm");
      // Something is drawn around the box's centre (page of 595 x 842
      // points at 50 dpi), nothing in the far corner away from it.
      const double k = 50.0 / 72.0;
      const QPoint c(static_cast<int>((box.center().x()) * k),
                     static_cast<int>((842 - box.center().y()) * k));
      int inked = 0;
      for (int dx = -40; dx <= 40; ++dx)
        for (int dy = -15; dy <= 15; ++dy)
          if (page.valid(c + QPoint(dx, dy)) && qGray(page.pixel(c + QPoint(dx, dy))) < 200) ++inked;
      EXPECT_GT(inked, 20);
    }
    // The signed PDF is the window now.
    MyDocument* signedDoc = nullptr;
    for (MyDocument* d : DocumentController::shared().documents())
      if (d->path() == out) signedDoc = d;
    ASSERT_TRUE(signedDoc);
    QTest::qWait(300);
    screenshot(signedDoc, "signed-pdf-window");
    ASSERT_FALSE(signedDoc->verdictOnOpen().isEmpty());
    EXPECT_EQ(signedDoc->verdictOnOpen()[0].value("zevSignatureValidity").toString(), "Firma PAdES OK");
    // The test root publishes no CRL: once revocation is looked at, no
    // tick: not verified.
    QTRY_VERIFY_WITH_TIMEOUT(!signedDoc->revocationCheck(), 120000);
    EXPECT_TRUE(signedDoc->validityField()->text().startsWith("Verifica Firma: Firma PAdES non verificata S/N: "));
    EXPECT_EQ(signedDoc->reasonField()->text(), "Motivo: Impossibile scaricare la CRL");
    signedDoc->close();
  }
  // One byte of the signed page changed: pdfsig and the window both say the
  // signature fails.
  std::string bytes = readFile((dir_ + "/atto.pdf").toStdString());
  const size_t at = bytes.find("Pagina 1");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  const QString altered = dir_ + "/atto-alterato.pdf";
  orvo::testing::writeFile(altered.toStdString(), bytes);
  const std::string sig = pdfsig(altered);
  EXPECT_EQ(sig.find("Signature is Valid."), std::string::npos) << sig;
  MyDocument* bad = open(altered);
  ASSERT_TRUE(bad);
  QTest::qWait(300);
  screenshot(bad, "altered-pdf-window");
  ASSERT_FALSE(bad->signers().isEmpty());
  EXPECT_EQ(bad->signers()[0].value("zevSignatureValidity").toString(), "Firma PAdES Non Valida");
  EXPECT_EQ(bad->signers()[0].value("zevCheckImage").toString(), "crossRed.png");
  EXPECT_TRUE(bad->validityField()->text().startsWith("Verifica Firma: Firma PAdES Non Valida S/N: "))
      << bad->validityField()->text().toStdString();
  bad->detailButton()->click();
  auto* detail = bad->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "altered-pdf-detail");
  const QString row = detail->list()->model()->index(0, 0).data().toString();
  EXPECT_TRUE(row.endsWith("\nFirma PAdES Non Valida")) << row.toStdString();
  detail->close();
  bad->close();
}

// The time-stamp service of testing/tsa: sign and stamp (the p7m opens with
// its signer and its time stamp, both verified), stamp a plain file (FILE.tsr,
// the window stays), the stamps left, a service error, an empty account.
TEST_F(Document, TimeStampsFromTheToolbar) {
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = AppDelegate::shared()->cssm();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  const QString user = QString::fromStdString(tsa.user());
  const QString password = QString::fromStdString(tsa.password());

  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  const QString out = dir_ + "/t";
  QDir().mkpath(out);
  chooseFolder(out, "Marca Documento", [=] {
    acceptNotice([=] {
      typeAccount(user, password, [] {
        typePin(pinOf(), [] {
          expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                      "stamped");
        });
      });
    });
  });
  doc->toolbarItem("signAndMark")->trigger();
  MyDocument* cadesT = nullptr;
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == out + "/contratto.pdf.p7m") cadesT = d;
  ASSERT_TRUE(cadesT);
  QTest::qWait(300);
  screenshot(cadesT, "cades-t-window");
  ASSERT_EQ(cadesT->signers().size(), 2);
  EXPECT_EQ(cadesT->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(cadesT->verdictOnOpen()[1].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  EXPECT_EQ(cadesT->verdictOnOpen()[1].value("zevSignImage").toString(), "mark.icns");
  // The box shows the records as they stand once revocation was looked at.
  QTRY_VERIFY_WITH_TIMEOUT(!cadesT->revocationCheck(), 120000);
  cadesT->goRight();
  EXPECT_EQ(cadesT->currentSignerField()->text(), "2 / 2");
  EXPECT_TRUE(cadesT->validityField()->text().startsWith(
      "Verifica Marca: " + cadesT->signers()[1].value("VerificaMarca").toString() + " S/N: "));
  EXPECT_FALSE(cadesT->rightButton()->isEnabled());
  EXPECT_TRUE(cadesT->leftButton()->isEnabled());
  screenshot(cadesT, "cades-t-second-record");
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " +
                    q(out + "/contratto.pdf.p7m") + " -CAfile " +
                    shellQuote(testPki().path("root.pem")) + " -out /dev/null 2>&1",
                &msg),
            0)
      << msg;

  // "Marca" on a plain file: FILE.tsr, the window stays.
  QFile note(dir_ + "/nota.txt");
  ASSERT_TRUE(note.open(QIODevice::WriteOnly));
  note.write("una nota\n");
  note.close();
  MyDocument* plain = open(dir_ + "/nota.txt");
  chooseFolder(out, "Marca Documento", [=] {
    apptest::noNotice([=] {
      typeAccount(user, password, [] {
        expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                    "tsr-written");
      });
    });
  });
  plain->toolbarItem("mark")->trigger();
  EXPECT_TRUE(plain->isVisible());
  const std::string tsr = readFile((out + "/nota.txt.tsr").toStdString());
  EXPECT_FALSE(tsr.empty());
  // Base64 of the reply: openssl ts checks it against the file.
  orvo::testing::writeFile((dir_ + "/b64").toStdString(), tsr);
  EXPECT_EQ(run("openssl base64 -d -in " + q(dir_ + "/b64") + " -out " + q(dir_ + "/r.tsr") +
                    " && openssl ts -verify -in " + q(dir_ + "/r.tsr") + " -data " +
                    q(dir_ + "/nota.txt") + " -CAfile " + shellQuote(testPki().path("root.pem")) +
                    " -untrusted " + shellQuote(testPki().path("tsa.pem")) + " >/dev/null 2>&1"),
            0);

  // The stamps left.
  typeAccount(user, password, [] {
    onNextModal([](QWidget* w) {
      const auto a = apptest::readAlert(w);
      EXPECT_EQ(a.title, "Marche temporali");
      EXPECT_EQ(a.text, "42 marche disponibili");
      screenshot(w, "marks-left");
      apptest::clickButton(w, "Ok");
    });
  });
  plain->toolbarItem("availableMarks")->trigger();

  // An empty password: told, nothing asked of the service.
  typeAccount(user, "", [] {
    expectAlert("OrvoX", "Attenzione!\rE' necessario inserire Username e Password.", {"Ok"}, "Ok",
                "empty-account");
  });
  plain->toolbarItem("availableMarks")->trigger();

  // A service error: its text, with the service's own words and code as
  // orvo-cli prints them, critical, nothing written.
  cssm.setServiceUrl(QString::fromStdString(tsa.url("errno")));
  chooseFolder(dir_, "Marca Documento", [=] {
    apptest::noNotice([=] {
      typeAccount(user, password, [] {
        onNextModal([](QWidget* w) {
          const auto a = apptest::readAlert(w);
          EXPECT_EQ(a.title, "Errore");
          EXPECT_TRUE(a.text.endsWith(
              "\nErrori nei parametri passati dal client alla servlet (codice 0x10CC)"))
              << a.text.toStdString();
          EXPECT_FALSE(a.text.startsWith("\n"));
          EXPECT_EQ(a.buttons, QStringList{"OK"});
          EXPECT_EQ(qobject_cast<QMessageBox*>(w)->icon(), QMessageBox::Critical);
          screenshot(w, "service-error");
          apptest::clickButton(w, "OK");
        });
      });
    });
  });
  plain->toolbarItem("mark")->trigger();
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/nota.txt.tsr"));

  // A wrong password: the service's own reason ("credenziali errate"), with
  // its code, nothing written.
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  chooseFolder(dir_, "Marca Documento", [=] {
    apptest::noNotice([=] {
      typeAccount(user, QStringLiteral("sbagliata"), [] {
        onNextModal([](QWidget* w) {
          const auto a = apptest::readAlert(w);
          EXPECT_EQ(a.title, "Errore");
          EXPECT_TRUE(a.text.endsWith(": credenziali errate (codice 0x10CC)")) << a.text.toStdString();
          EXPECT_EQ(qobject_cast<QMessageBox*>(w)->icon(), QMessageBox::Critical);
          screenshot(w, "wrong-password");
          apptest::clickButton(w, "OK");
        });
      });
    });
  });
  plain->toolbarItem("mark")->trigger();
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/nota.txt.tsr"));

  // No service address: said as such, before any account is asked.
  cssm.setServiceUrl({});
  chooseFolder(dir_, "Marca Documento", [=] {
    apptest::noNotice([=] {
      onNextModal([](QWidget* w) {
        const auto a = apptest::readAlert(w);
        EXPECT_EQ(a.title, "Errore");
        EXPECT_TRUE(a.text.startsWith(
            "Indirizzo del servizio di marcatura temporale non impostato (tsaUrl in "))
            << a.text.toStdString();
        screenshot(w, "no-service-address");
        apptest::clickButton(w, "OK");
      });
    });
  });
  plain->toolbarItem("mark")->trigger();
  EXPECT_FALSE(QFileInfo::exists(dir_ + "/nota.txt.tsr"));
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));

  // An m7m, under TZ=UTC LC_ALL=C: verified as it opens, its signer shown,
  // its envelope and content in the window's own folder; the service gives
  // back the token's own time and serial, so the time-stamp is confirmed
  // with what openssl ts prints of the m7m's reply, and signing again is
  // off. One over a tampered envelope gives the verification alert.
  const QString p7m = out + "/contratto.pdf.p7m";
  cadesT->close();
  QApplication::processEvents();
  ASSERT_EQ(cssm.marcaturaTemporaleFile(p7m, dir_ + "/contratto.pdf.m7m", user, password, true), 0);
  orvo::testing::writeFile((dir_ + "/m7m.b64").toStdString(), cssm.temporalMark().toStdString());
  std::string replyText;
  ASSERT_EQ(run("openssl base64 -d -in " + q(dir_ + "/m7m.b64") + " -out " + q(dir_ + "/m7m.tsr") +
                    " && TZ=UTC LC_ALL=C openssl ts -reply -text -in " + q(dir_ + "/m7m.tsr"),
                &replyText),
            0);
  auto field = [&replyText](const std::string& name) {
    const size_t at = replyText.find(name + ": ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 2;
    return replyText.substr(from, replyText.find('\n', from) - from);
  };
  const std::string stampedAt = field("Time stamp");    // "Dec 13 17:11:44 2026 GMT"
  const std::string serialHex = field("Serial number");  // "0x03"
  ASSERT_FALSE(stampedAt.empty()) << replyText;
  // Written as every date of the application: "13/12/2026 17:11:05".
  std::string when;
  run("LC_ALL=C date -u -d " + shellQuote(stampedAt) + " '+%d/%m/%Y %H:%M:%S'", &when);
  ASSERT_FALSE(when.empty());
  when = when.substr(0, when.find('\n'));
  const QByteArray oldTz = qgetenv("TZ");
  qputenv("TZ", "UTC");
  tzset();
  QString confirmed;
  onNextModal([&confirmed](QWidget* w) {
    const auto a = apptest::readAlert(w);
    EXPECT_EQ(a.title, "OrvoX");
    confirmed = a.text;
    screenshot(w, "m7m-time-confirmed");
    apptest::clickButton(w, a.buttons.value(0));
  });
  MyDocument* m7m = open(dir_ + "/contratto.pdf.m7m");
  ASSERT_TRUE(m7m);
  // The alert over the window is not waited for by the opening.
  QTRY_VERIFY_WITH_TIMEOUT(!confirmed.isEmpty(), 120000);
  const QStringList lines = confirmed.split('\n');
  ASSERT_EQ(lines.size(), 3) << confirmed.toStdString();
  EXPECT_EQ(lines[0], "Verifica temporale riuscita, ");
  EXPECT_EQ(lines[1].toStdString(), "Data marcatura: " + when);
  ASSERT_TRUE(lines[2].startsWith("Serial number: "));
  EXPECT_EQ(lines[2].mid(15).toULongLong(nullptr, 16),
            QString::fromStdString(serialHex).toULongLong(nullptr, 16));
  // Shown as every serial: upper-case hexadecimal, two digits a byte.
  EXPECT_TRUE(QRegularExpression("^([0-9A-F]{2})+$").match(lines[2].mid(15)).hasMatch())
      << lines[2].toStdString();
  QTest::qWait(300);
  screenshot(m7m, "m7m-window");
  EXPECT_TRUE(m7m->isSigned());
  ASSERT_FALSE(m7m->verdictOnOpen().isEmpty());
  EXPECT_EQ(m7m->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(m7m->viewerIndex(), 0);
  EXPECT_EQ(readFile(m7m->fileNameSource().toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));
  for (const char* id : {"sign", "mark", "signAndMark"})
    EXPECT_FALSE(m7m->toolbarItem(id)->isEnabled()) << id;
  m7m->close();
  QApplication::processEvents();

  // No confirmation when the service names another stamp (its fixed
  // answer, 2012-03-01 0000ABCD) or when the token was tampered with: the
  // verifier's record stands, signing stays on.
  std::string m7mBytes = readFile((dir_ + "/contratto.pdf.m7m").toStdString());
  std::string tampered = m7mBytes;
  const size_t mark = tampered.rfind(cssm.temporalMark().left(40).toStdString());
  ASSERT_NE(mark, std::string::npos);
  size_t inToken = mark + 400;  // within the token's certificates
  while (inToken < tampered.size() && !std::isalnum(static_cast<unsigned char>(tampered[inToken])))
    ++inToken;
  ASSERT_LT(inToken, tampered.size());
  tampered[inToken] = tampered[inToken] == 'A' ? 'B' : 'A';
  orvo::testing::writeFile((dir_ + "/toccato.pdf.m7m").toStdString(), tampered);
  struct NoConfirmation {
    const char* file;
    std::string url;
  };
  for (const NoConfirmation& c : {NoConfirmation{"contratto.pdf.m7m", tsa.url("fixed")},
                                  NoConfirmation{"toccato.pdf.m7m", tsa.url()}}) {
    SCOPED_TRACE(c.file);
    cssm.setServiceUrl(QString::fromStdString(c.url));
    QStringList alerts;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&alerts] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        alerts << apptest::readAlert(box).text;
        box->reject();
      }
    });
    watch.start();
    MyDocument* d = open(dir_ + "/" + c.file);
    ASSERT_TRUE(d);
    QTest::qWait(100);
    watch.stop();
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join('|').toStdString();
    for (const char* id : {"sign", "mark", "signAndMark"})
      EXPECT_TRUE(d->toolbarItem(id)->isEnabled()) << id;
    d->close();
    QApplication::processEvents();
  }
  if (oldTz.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", oldTz);
  tzset();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));

  std::string bytes = readFile(p7m.toStdString());
  const size_t at = bytes.find("Pagina 1");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  orvo::testing::writeFile((dir_ + "/bad.pdf.p7m").toStdString(), bytes);
  ASSERT_EQ(cssm.marcaturaTemporaleFile(dir_ + "/bad.pdf.p7m", dir_ + "/bad.m7m", user, password,
                                        true),
            0);
  bool told = false;
  expectAlert("Errore", "ERR: Errore di verifica del file marcato", {"OK"}, "OK", "m7m-tampered",
              [&told] { told = true; });
  MyDocument* bad = open(dir_ + "/bad.m7m");
  ASSERT_TRUE(bad);
  // Told over the window, once it is open.
  QTRY_VERIFY_WITH_TIMEOUT(told, 120000);
  // The signer's record is not valid (its stamp, over the signature value
  // alone, may hold).
  ASSERT_FALSE(bad->signers().isEmpty());
  EXPECT_EQ(bad->signers()[0].value("VerificaFirma").toString(), "Firma CAdES Non Valida");
  EXPECT_EQ(bad->signers()[0].value("zevCheckImage").toString(), "crossRed.png");
  cssm.setServiceUrl({});
}

// "Marca" on a signed envelope, into its own folder: the overwrite asked
// for, the envelope stamped in place and reopened with its signer and its
// stamp. openssl judges: the signature still verifies with the same
// content, and the token stamps the signature value. A service error
// leaves the envelope as it was.
TEST_F(Document, MarkOnAnEnvelopeStampsItInPlace) {
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = AppDelegate::shared()->cssm();
  const QString user = QString::fromStdString(tsa.user());
  const QString password = QString::fromStdString(tsa.password());
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  MyDocument* p7m = signInto(doc, dir_);
  ASSERT_TRUE(p7m);
  const QString path = p7m->path();
  ASSERT_EQ(p7m->signers().size(), 1);

  // Stamps `path` in its own folder, the overwrite accepted; `outcome`
  // answers what the service's result shows.
  auto markInPlace = [&](MyDocument* d, std::function<void()> outcome) {
    // Its verdict known: while revocation is checked, "Marca" asks first;
    // over a verdict not valid, it asks too.
    QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), 120000);
    apptest::goOnOverNotValid(d, "Marca", [=, this] {
      chooseFolder(dir_, "Marca Documento", [=] {
        expectAlert("File esistente", QString("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(path),
                    {"OK", "Annulla"}, "OK", "mark-overwrite", [=] {
                      apptest::noNotice([=] { typeAccount(user, password, outcome); });
                    });
      });
    });
    d->toolbarItem("mark")->trigger();
  };

  // The service fails: the alert, the envelope untouched.
  const std::string before = readFile(path.toStdString());
  cssm.setServiceUrl(QString::fromStdString(tsa.url("errno")));
  markInPlace(p7m, [] {
    onNextModal([](QWidget* w) {
      EXPECT_EQ(apptest::readAlert(w).title, "Errore");
      apptest::clickButton(w, "OK");
    });
  });
  EXPECT_EQ(readFile(path.toStdString()), before);
  EXPECT_TRUE(p7m->isVisible());

  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  markInPlace(p7m, [] {
    expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                "marked-in-place");
  });
  MyDocument* stamped = nullptr;
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == path) stamped = d;
  ASSERT_TRUE(stamped);
  QTest::qWait(300);
  screenshot(stamped, "marked-in-place-window");
  ASSERT_EQ(stamped->verdictOnOpen().size(), 2);
  EXPECT_EQ(stamped->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(stamped->verdictOnOpen()[1].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  EXPECT_EQ(readFile(stamped->fileNameSource().toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));

  const std::string root = shellQuote(testPki().path("root.pem"));
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " + q(path) + " -CAfile " +
                    root + " -out " + q(dir_ + "/content.pdf") + " 2>&1",
                &msg),
            0)
      << msg;
  EXPECT_EQ(readFile((dir_ + "/content.pdf").toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));
  // The token (the value of the timeStampToken attribute) and the SHA-256
  // of the signature value (the last OCTET STRING at depth 5).
  const std::string f = q(path);
  const std::string tok = q(dir_ + "/tok.der");
  EXPECT_EQ(run("set -e; off=$(openssl asn1parse -inform DER -in " + f +
                    " | awk -F: '!done && /timeStampToken/{getline; getline; print $1+0; done=1}');"
                    "openssl asn1parse -inform DER -in " + f + " -offset \"$off\" -noout -out " + tok +
                    "; read -r o h l <<EOF\n$(openssl asn1parse -inform DER -in " + f +
                    " | sed 's/^ *//' | awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} "
                    "END{print o,h,l}')\nEOF\n"
                    "d=$(tail -c +$((o + h + 1)) " + f + " | head -c \"$l\" | openssl dgst -sha256 -r"
                    " | cut -d' ' -f1); openssl ts -verify -digest \"$d\" -in " + tok +
                    " -token_in -CAfile " + root + " -untrusted " +
                    shellQuote(testPki().path("tsa.pem")) + " 2>&1",
                &msg),
            0)
      << msg;
  cssm.setServiceUrl({});
}

// Counts the turns of the GUI thread's event loop (a 10 ms timer) while a
// document's progress sheet shows, that is while an operation runs.
class BusyTicks {
 public:
  BusyTicks() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (MyDocument* d : DocumentController::shared().documents())
        if (d->operazioneInCorso()->isVisible()) {
          ++ticks_;
          break;
        }
    });
    timer_.start();
  }
  int take() { return std::exchange(ticks_, 0); }

 private:
  QTimer timer_;
  int ticks_ = 0;
};

// Where the time-stamp layer works: its messages ("orvo.cssm", shown for the
// while) counted by the thread that logs them, the GUI thread's apart.
class LayerThreads {
 public:
  LayerThreads() {
    QLoggingCategory::setFilterRules(QStringLiteral("orvo.cssm.info=true"));
    previous_ = qInstallMessageHandler(&LayerThreads::handle);
  }
  ~LayerThreads() {
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules({});
  }
  static int onGui() { return onGui_.exchange(0); }
  static int offGui() { return offGui_.exchange(0); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && std::string_view(context.category) == "orvo.cssm")
      ++(QThread::currentThread() == qApp->thread() ? onGui_ : offGui_);
    previous_(type, context, text);
  }
  static inline QtMessageHandler previous_ = nullptr;
  static inline std::atomic<int> onGui_{0};
  static inline std::atomic<int> offGui_{0};
};

// The window stays alive while the time-stamp service is slow (half a
// second, testing/tsa's "slow"): its event loop turns all through sign and
// stamp, stamp, the stamps left, and sign and stamp PDF, and each gives its
// result as usual. The time-stamp layer's work is done off the GUI thread.
TEST_F(Document, TimeStampOperationsLeaveTheWindowResponsive) {
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = AppDelegate::shared()->cssm();
  cssm.setServiceUrl(QString::fromStdString(tsa.url("slow")));
  const QString user = QString::fromStdString(tsa.user());
  const QString password = QString::fromStdString(tsa.password());
  {
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.setValue("showAgainFirmaGrafica", "NO");
    s.sync();
  }
  // At 10 ms a tick, a blocked loop gives at most the one tick of the
  // sheet's own painting; a free one about fifty.
  constexpr int kTurning = 5;
  BusyTicks busy;
  LayerThreads layer;
  // The ticks from the action's start to its outcome's alert: the result
  // opened afterwards is not counted.
  int seen = -1;
  const std::function<void()> atAlert = [&busy, &seen] { seen = busy.take(); };
  // Runs `act` from fresh counts: the loop turned until its alert, and the
  // layer logged off the GUI thread only.
  const auto runWatched = [&](const char* what, const std::function<void()>& act) {
    seen = -1;
    busy.take();
    LayerThreads::onGui();
    LayerThreads::offGui();
    act();
    EXPECT_GE(seen, kTurning) << what;
    EXPECT_EQ(LayerThreads::onGui(), 0) << what;
    EXPECT_GT(LayerThreads::offGui(), 0) << what;
  };
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  const QString out = dir_ + "/t";
  QDir().mkpath(out);

  chooseFolder(out, "Marca Documento", [=] {
    acceptNotice([=] {
      typeAccount(user, password, [=] {
        typePin(pinOf(), [=] {
          expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                      "stamped-slow", atAlert);
        });
      });
    });
  });
  runWatched("signAndMark", [&] { doc->toolbarItem("signAndMark")->trigger(); });
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " +
                    q(out + "/contratto.pdf.p7m") + " -CAfile " +
                    shellQuote(testPki().path("root.pem")) + " -out /dev/null 2>&1",
                &msg),
            0)
      << msg;
  for (MyDocument* d : DocumentController::shared().documents()) d->close();
  QApplication::processEvents();

  doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  chooseFolder(out, "Marca Documento", [=] {
    apptest::noNotice([=] {
      typeAccount(user, password, [=] {
        expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                    "tsr-written-slow", atAlert);
      });
    });
  });
  runWatched("mark", [&] { doc->toolbarItem("mark")->trigger(); });
  EXPECT_FALSE(readFile((out + "/contratto.pdf.tsr").toStdString()).empty());

  typeAccount(user, password, [=] {
    expectAlert("Marche temporali", "42 marche disponibili", {"Ok"}, "Ok", "marks-left-slow", atAlert);
  });
  runWatched("availableMarks", [&] { doc->toolbarItem("availableMarks")->trigger(); });

  onNextModal([=, this](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->selectedFiles().value(0).section('/', -1), "contratto-firmato-marcato");
    apptest::answerFilePanel(d, dir_ + "/marcato.pdf");
  }, "the PDF save panel");
  doc->toolbarItem("signAndMarkPDF")->trigger();
  auto* place = doc->findChild<LocateSignPDF*>();
  ASSERT_TRUE(place);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
  acceptNotice([=] {
    typeAccount(user, password, [=] {
      typePin(pinOf(), [=] {
        expectAlert("Firma PAdES", "Operazione eseguita con successo!", {"Ok"}, "Ok",
                    "pades-marked-slow", atAlert);
      });
    });
  });
  runWatched("signAndMarkPDF", [&] { QTest::mouseClick(place->okButton(), Qt::LeftButton); });
  const std::string sig = pdfsig(dir_ + "/marcato.pdf");
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  {
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainFirmaGrafica");
    s.sync();
  }
  cssm.setServiceUrl({});
}

// The visible widgets of `w` (itself included) that show an empty frame:
// a label with neither text nor picture, or a bare frame with a border
// and nothing inside, of some size.
QStringList emptyFrames(QWidget* w) {
  QStringList found;
  QList<QFrame*> frames = w->findChildren<QFrame*>();
  if (auto* self = qobject_cast<QFrame*>(w)) frames.prepend(self);
  for (QFrame* f : frames) {
    if (!f->isVisible() || f->size().isEmpty()) continue;
    bool empty = false;
    if (auto* l = qobject_cast<QLabel*>(f))
      empty = l->text().isEmpty() && l->pixmap().isNull() && !l->movie();
    else if (QString::fromLatin1(f->metaObject()->className()) == QLatin1String("QFrame"))
      empty = f->frameShape() != QFrame::NoFrame &&
              std::none_of(f->children().begin(), f->children().end(), [](QObject* c) {
                return c->isWidgetType() && static_cast<QWidget*>(c)->isVisible();
              });
    if (empty)
      found.append(QString("%1 \"%2\" %3x%4 in %5")
                       .arg(f->metaObject()->className(), f->objectName())
                       .arg(f->width())
                       .arg(f->height())
                       .arg(f->window()->windowTitle()));
  }
  return found;
}

// The top-level "Avviso" windows still there, shown or not.
QStringList avvisiLeft() {
  QStringList left;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "Avviso")
      left.append(QString("%1%2").arg(w->metaObject()->className(), w->isVisible() ? " (shown)" : ""));
  return left;
}

// While "Firma riuscita con successo!" shows, no window shown (the alert,
// the document's window) holds an empty frame and no progress sheet is
// left; once "Firma PDF" and its notices are
// over, no "Avviso" window is left, shown or hidden.
TEST_F(Document, SuccessLeavesNoEmptyFrameAndFirmaPdfNoAvviso) {
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  const QString target = dir_ + "/frames/contratto.pdf.p7m";
  ASSERT_TRUE(QDir().mkpath(dir_ + "/frames"));
  bool looked = false;
  chooseFolder(dir_ + "/frames", "Firma Documento", [&] {
    acceptNotice([&] {
      typePin(pinOf(), [&] {
        onNextModal([&](QWidget* box) {
          const apptest::Alert a = apptest::readAlert(box);
          EXPECT_EQ(a.text, "Firma riuscita con successo!");
          screenshot(box, "success-alert");
          screenshot(doc, "success-under-alert");
          // Nothing else on the screen: no empty frame in any window shown,
          // no progress sheet left.
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            EXPECT_EQ(emptyFrames(w).join("; ").toStdString(), "");
            EXPECT_FALSE(qobject_cast<OperazioneInCorso*>(w)) << "a progress sheet shows";
          }
          looked = true;
          apptest::clickButton(box, a.buttons.value(0));
        }, "the success alert");
      });
    });
  });
  doc->toolbarItem("sign")->trigger();
  ASSERT_TRUE(looked);
  EXPECT_TRUE(QFileInfo::exists(target));

  // "Firma PDF", the legal notice and the graphic-signature notice shown;
  // the notice's setting as it was for the tests after this one.
  const QVariant graphicBefore =
      QSettings(QStringLiteral("Orvo"), QStringLiteral("Orvo")).value("showAgainFirmaGrafica");
  const std::unique_ptr<const QVariant, std::function<void(const QVariant*)>> restore(
      &graphicBefore, [](const QVariant* before) {
        QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
        if (before->isValid())
          s.setValue("showAgainFirmaGrafica", *before);
        else
          s.remove("showAgainFirmaGrafica");
        s.sync();
      });
  {
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainAvviso");
    s.remove("showAgainFirmaGrafica");
    s.sync();
  }
  MyDocument* pdf = nullptr;
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == dir_ + "/contratto.pdf") pdf = d;
  if (!pdf) pdf = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(pdf);
  onNextModal([&](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d);
    apptest::answerFilePanel(d, dir_ + "/frames", "avvisi");
  }, "the PDF save panel");
  pdf->toolbarItem("signPDF")->trigger();
  auto* place = pdf->findChild<LocateSignPDF*>();
  ASSERT_TRUE(place);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
  bool noticeCame = false;
  acceptNotice([&] {
    typePin(pinOf(), [&] {
      expectAlert("Firma PAdES", "Operazione eseguita con successo!", {"Ok"}, "Ok", "pades-done", [&] {
        onNextModal([&](QWidget* w) {
          noticeCame = true;
          EXPECT_EQ(w->windowTitle(), "Avviso");
          screenshot(w, "graphic-notice");
          apptest::clickButton(w, "OK");
        }, "the graphic-signature notice");
      });
    });
  });
  QTest::mouseClick(place->okButton(), Qt::LeftButton);
  QTRY_VERIFY(noticeCame);
  QTRY_VERIFY(apptest::modalHandlersWaiting() == 0);
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(avvisiLeft(), QStringList());
  EXPECT_TRUE(QFileInfo::exists(dir_ + "/frames/avvisi.pdf"));
}

}  // namespace

// The settings, data and verifier folders are the run's own; the verifier's
// CA list holds testing/pki's root; cards are the SoftHSM2 token of DS0.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string config = orvo::testing::makePrivateTempDir("doc-config");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string data = orvo::testing::makePrivateTempDir("doc-data");
  setenv("ORVO_DATA_DIR", data.c_str(), 1);
  // The verifier's CA list and OpenSSL's trust: testing/pki's root.
  orvo::testing::trustTestRoot();
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  apptest::installMessageCapture();
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  apptest::guardModals();
  // The local time-stamp service answers through `openssl ts`, slow on a
  // loaded machine.
  CssmLayer::setRequestTimeoutForTests(120000);
  AppDelegate delegate;
  delegate.libraryPath = QString::fromStdString(hsm.module);
  DocumentController::shared().setDelegate(&delegate);
  return RUN_ALL_TESTS();
}
