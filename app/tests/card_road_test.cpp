// The main road on the simulated CNS card (the caller holds
// /tmp/orvo-vpcd.lock): the module chosen at start-up from the card's ATR,
// contratto.pdf opened, "Firma" through the folder panel, the legal notice
// and the PIN sheet, and the p7m it gives opened verified with the card's
// signer and the PDF inside; the detail window. openssl cms -verify judges
// the envelope against card-env's root. A screenshot at each step. In a
// process of its own: the verifier's CA list, card-env's root, is set once
// per process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <cstdlib>

#include <unistd.h>

#include "AppDelegate.h"
#include "AppTest.h"
#include "AvvisoPanel.h"
#include "DettaglioVerifica.h"
#include "DocumentRoad.h"
#include "LocateSignPDF.h"
#include "SigningDialogs.h"
#include "MyDocument.h"
#include "cardsim_control.h"
#include "testsupport.h"

namespace {

using apptest::screenshot;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;

const char* const kModule = ORVO_OQPKCS11;

std::string pkiDir() {
  const char* state = std::getenv("CARD_ENV_STATE");
  return (state && *state ? std::string(state)
                          : "/tmp/orvo-card-env-" + std::to_string(::getuid())) +
         "/pki";
}

std::string q(const QString& s) { return shellQuote(s.toStdString()); }

TEST(CardRoad, PdfSignedOnTheCardOpensVerifiedWithTheCardsSigner) {
  cardsim::Env env("cns-atr");
  ASSERT_TRUE(env.waitCard(true));
  // The verifier trusts card-env's root (made as the card came up).
  const std::string trust = orvo::testing::caListFolder({pkiDir() + "/root.pem"});
  setenv("ORVO_VERIFY_DIR", trust.c_str(), 1);

  // Start-up: the CNS ATR chooses our module.
  AppDelegate app;
  {
    QFile pref(AppDelegate::dataDir() + "/Pref.ini");
    ASSERT_TRUE(pref.open(QIODevice::WriteOnly));
    pref.write(QByteArray("[General]\nliboqPKCS11=") + kModule + "\n");
  }
  app.setUsbRoot(QString::fromStdString(orvo::testing::makePrivateTempDir("road-usb")));
  app.setPrivilegedRunner([](const QStringList&) { return 0; });
  app.applicationDidFinishLaunching();
  ASSERT_EQ(app.libraryPath, QString(kModule));
  DocumentController::shared().setDelegate(&app);

  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("road"));
  const QString pdf = dir + "/contratto.pdf";
  ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), pdf));

  // 1. The PDF in its viewer, every action but "saveOrigin" on.
  MyDocument* doc = docroad::open(pdf);
  ASSERT_TRUE(doc);
  QTest::qWait(500);  // the PDF viewer renders its pages on a thread
  screenshot(doc, "card-pdf-window");
  EXPECT_EQ(doc->viewerIndex(), 0);
  for (const QString& id : MyDocument::toolbarIdentifiers())
    EXPECT_EQ(doc->toolbarItem(id)->isEnabled(), id != "saveOrigin") << id.toStdString();

  // 2, 3. Signed on the card; the p7m opens with the card's signer.
  const QString out = dir + "/out";
  QDir().mkpath(out);
  MyDocument* p7m = docroad::signInto(doc, out, QStringLiteral("12345678"));
  ASSERT_TRUE(p7m);
  QTest::qWait(500);
  screenshot(p7m, "card-p7m-window");
  ASSERT_TRUE(p7m->isSigned());
  EXPECT_EQ(p7m->currentSignerField()->text(), "1 / 1");
  const std::string ds = pkiDir() + "/ds0.pem";
  EXPECT_EQ(p7m->signerField()->text().toStdString(), docroad::commonName(ds));
  ASSERT_FALSE(p7m->verdictOnOpen().isEmpty());
  EXPECT_EQ(p7m->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  // The box then shows the record as the window's own revocation check
  // left it: never the tick when the check could not be done, and why.
  QTRY_VERIFY_WITH_TIMEOUT(!p7m->revocationCheck(), 120000);
  const QVariantMap checked = p7m->signers()[0];
  EXPECT_EQ(p7m->validityField()->text().toStdString(),
            "Verifica Firma: " + checked.value("VerificaFirma").toString().toStdString() +
                " S/N: " + docroad::hexSerial(ds));
  if (checked.value("VerificaFirma").toString() != "Firma CAdES OK") {
    EXPECT_NE(checked.value("zevCheckImage").toString(), "checkGreen.png");
    EXPECT_TRUE(p7m->reasonField()->text().startsWith("Motivo: ")) << p7m->reasonField()->text().toStdString();
  }
  EXPECT_EQ(p7m->viewerIndex(), 0);
  EXPECT_EQ(readFile(p7m->fileNameSource().toStdString()), readFile(pdf.toStdString()));

  // 4. The detail window shows the record.
  p7m->detailButton()->click();
  auto* detail = p7m->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  screenshot(detail, "card-detail-window");
  EXPECT_EQ(detail->field("signer"), p7m->signerField()->text());
  EXPECT_FALSE(detail->field("issuer").isEmpty());
  detail->close();

  // 5. openssl accepts the envelope, its content is the PDF.
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -cades -binary -inform DER -in " + q(out + "/contratto.pdf.p7m") +
                    " -CAfile " + shellQuote(pkiDir() + "/root.pem") + " -out " +
                    q(dir + "/content.pdf") + " 2>&1",
                &msg),
            0)
      << msg;
  EXPECT_EQ(readFile((dir + "/content.pdf").toStdString()), readFile(pdf.toStdString()));
  p7m->close();
  QApplication::processEvents();
}

// "Firma PDF" on the card, which holds two signature certificates (DS0 and
// DS3): the box drawn on the page names the certificate the signature
// carries, as pdfsig reads it, and so does the window of the signed PDF.
TEST(CardRoad, PdfBoxNamesTheCertificateOfTheKeyThatSigns) {
  cardsim::Env env("cns-atr");
  ASSERT_TRUE(env.waitCard(true));
  AppDelegate app;
  app.libraryPath = QString::fromUtf8(kModule);
  DocumentController::shared().setDelegate(&app);
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("road-pades"));
  const QString pdf = dir + "/contratto.pdf";
  ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), pdf));
  MyDocument* doc = docroad::open(pdf);
  ASSERT_TRUE(doc);
  const QString out = dir + "/firmato.pdf";
  apptest::onNextModal([=](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d);
    apptest::answerFilePanel(d, out);
  }, "the PDF save panel");
  doc->toolbarItem("signPDF")->trigger();
  auto* place = doc->findChild<LocateSignPDF*>();
  ASSERT_TRUE(place);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
  // The notice on the graphic signature follows the success alert, when it
  // is still to be shown.
  const bool notice = AvvisoFirmaGraficaPanel::shouldShow();
  bool noticeDone = !notice;
  apptest::acceptNotice([&] {
    apptest::typePin(QStringLiteral("12345678"), [&] {
      apptest::expectAlert("Firma PAdES", "Operazione eseguita con successo!", {"Ok"}, "Ok",
                           "card-pades-done", [&] {
                             if (!notice) return;
                             apptest::onNextModal([&](QWidget* n) {
                               apptest::clickButton(n, "OK");
                               noticeDone = true;
                             });
                           });
    });
  });
  QTest::mouseClick(place->okButton(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out) && noticeDone, 60000);
  const std::string signer = docroad::commonName(pkiDir() + "/ds0.pem");
  const std::string sig = apptest::pdfsig(out);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Signer Certificate Common Name: " + signer), std::string::npos) << sig;
  EXPECT_EQ(apptest::boxSigners(out), std::vector<std::string>{signer});
  run("pdftoppm -png -r 60 -f 1 -l 1 " + q(out) + " " + q(dir + "/page"));
  apptest::saveImage(QImage(dir + "/page-1.png"), "card-pades-page");
  for (MyDocument* d : DocumentController::shared().documents()) d->close();
  QApplication::processEvents();
}

// "Firma" on cards whose signing certificate file gives no usable
// certificate: after the PIN, the alert names the certificate and why, in
// words (never a bare PKCS#11 code), and nothing is written. A screenshot
// of each alert.
TEST(CardRoad, UnusableSigningCertificateIsNamedInTheAlert) {
  std::string files;
  {
    cardsim::Env first("cns-atr");  // card-env's PKI, made as the card comes up
    ASSERT_TRUE(first.waitCard(true));
    files = orvo::testing::makePrivateTempDir("road-cert-files");
    std::string msg;
    ASSERT_EQ(run(shellQuote(orvo::testing::sourceDir() + "/testing/cardsim/make-unusable-certs.sh") +
                      " " + shellQuote(pkiDir()) + " " + shellQuote(files) + " 2>&1",
                  &msg),
              0)
        << msg;
  }
  const struct {
    const char* file;
    const char* words;
  } kStates[] = {
      {"header16m.bin", "certificato di firma illeggibile sulla carta"},
      {"erased.bin", "certificato di firma illeggibile sulla carta"},
      {"big65081.bin", "certificato di firma troppo grande"},
      {"big67388.bin", "certificato di firma troppo grande"},
  };
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.file);
    cardsim::Env env("cns-atr", {"--ds-key", pkiDir() + "/ds0.key", "--ds-cert", pkiDir() + "/ds0.pem",
                                 "--ds-cert-file", files + "/" + state.file});
    ASSERT_TRUE(env.waitCard(true));
    AppDelegate app;
    app.libraryPath = QString::fromUtf8(kModule);
    DocumentController::shared().setDelegate(&app);
    const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("road-cert"));
    const QString pdf = dir + "/contratto.pdf";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), pdf));
    MyDocument* doc = docroad::open(pdf);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(QTest::qWaitFor([doc] { return !doc->revocationCheck(); }, apptest::kWaitBoundMs));
    const QString out = dir + "/out";
    QDir().mkpath(out);
    QString shown;
    bool alerted = false;
    const QString shot = QStringLiteral("card-certificate-") + QString::fromUtf8(state.file).section('.', 0, 0);
    apptest::goOnOverNotValid(doc, "Firma", [&] {
      apptest::chooseFolder(out, "Firma Documento", [&] {
        apptest::acceptNotice([&] {
          apptest::typePin(QStringLiteral("12345678"), [&] {
            apptest::onNextModal([&](QWidget* w) {
              const apptest::Alert a = apptest::readAlert(w);
              shown = a.title + QLatin1Char('|') + a.text;
              apptest::screenshot(w, shot);
              alerted = true;
              apptest::clickButton(w, a.buttons.value(0));
            }, "the failure alert");
          });
        });
      });
    });
    doc->toolbarItem("sign")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(alerted, 60000);
    EXPECT_TRUE(shown.contains(QString::fromUtf8(state.words))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("DS3"))) << shown.toStdString();
    if (QString::fromUtf8(state.words).contains(QStringLiteral("grande"))) {
      EXPECT_TRUE(shown.contains(QStringLiteral("32767 byte"))) << shown.toStdString();
    }
    EXPECT_FALSE(shown.contains(QStringLiteral("CKR_"))) << shown.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out + "/contratto.pdf.p7m"));
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
  }
}

}  // namespace
