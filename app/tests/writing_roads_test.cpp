// The document window's writing roads with the time-stamp service of
// testing/tsa, over the SoftHSM2 token of DS0: "Marca" on an envelope shows
// the stamped copy it wrote and asks no legal notice; a service that
// refuses, says nothing, answers HTTP 500 or is not there is told in its
// own words, the words orvo-cli prints; "Firma e Marca" whose stamp fails
// after the card signed says so and keeps the signed file on the user's
// word; the wait for the service names it and can be cancelled. Outside
// judges: openssl cms -verify, orvo-cli timestamp. A screenshot of each.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "AppDelegate.h"
#include "AppTest.h"
#include "CssmLayer.h"
#include "DocumentRoad.h"
#include "LocateSignPDF.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "SigningDialogs.h"
#include "padesUtilities.h"
#include "OnceSecret.h"
#include "testsupport.h"

namespace {

using orvo::testing::secret;

using apptest::chooseFolder;
using apptest::expectAlert;
using apptest::onNextModal;
using apptest::pdfsig;
using apptest::pinOf;
using apptest::q;
using apptest::screenshot;
using apptest::typeAccount;
using apptest::typePin;
using docroad::open;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;

MyDocument* windowOf(const QString& path) {
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == path) return d;
  return nullptr;
}

// An address on loopback where nothing listens: a port taken and let go.
std::string refusingUrl() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost)) return "http://127.0.0.1:1/cdie/DtsService";
  const quint16 port = s.serverPort();
  s.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/cdie/DtsService";
}

// What orvo-cli timestamp says of stamping `p7m` at `url`: its line's
// words after the code ("...(codice 0x...): WORDS").
std::string cliWords(const std::string& url, const QString& p7m, const QString& scratch) {
  std::string out;
  run("ORVO_TSA_USER=" + shellQuote(orvo::testing::TsaServer::user()) +
          " ORVO_TSA_PASSWORD=" + shellQuote(orvo::testing::TsaServer::password()) + " " +
          shellQuote(ORVO_CLI) + " timestamp " + shellQuote(url) + " --out " + q(scratch) + " " +
          q(p7m) + " 2>&1 >/dev/null",
      &out);
  const size_t code = out.find("(codice 0x");
  const size_t words = code == std::string::npos ? std::string::npos : out.find("): ", code);
  if (words == std::string::npos) return "(orvo-cli said: " + out + ")";
  return out.substr(words + 3, out.find('\n', words) - words - 3);
}

// Files copied into place on the thread that draws the windows (the copy
// layer says so): none may be, since a large file then leaves the windows
// undrawn, an empty frame where the next alert's text should be.
QAtomicInt copiesOnTheWindowsThread;
QtMessageHandler earlierHandler = nullptr;
void countCopiesOnTheWindowsThread(QtMsgType type, const QMessageLogContext& context,
                                   const QString& text) {
  if (text.contains(QStringLiteral("copied on the thread that draws the windows")))
    copiesOnTheWindowsThread.fetchAndAddOrdered(1);
  if (earlierHandler) earlierHandler(type, context, text);
}

class WritingRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    copiesOnTheWindowsThread.storeRelease(0);
    earlierHandler = qInstallMessageHandler(countCopiesOnTheWindowsThread);
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("roads"));
    QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), dir_ + "/contratto.pdf");
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainAvviso");
    s.sync();
  }
  void TearDown() override {
    AppDelegate::shared()->cssm().setServiceUrl({});
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qInstallMessageHandler(earlierHandler);
    EXPECT_EQ(copiesOnTheWindowsThread.loadAcquire(), 0)
        << "a road copied a file into place on the thread that draws the windows";
  }
  // contratto.pdf signed with "Firma" into the test's folder: its window,
  // its verdict known.
  MyDocument* signedEnvelope() {
    MyDocument* doc = open(dir_ + "/contratto.pdf");
    if (!doc) return nullptr;
    MyDocument* p7m = docroad::signInto(doc, dir_, pinOf());
    if (p7m && !QTest::qWaitFor([p7m] { return !p7m->revocationCheck(); }, apptest::kWaitBoundMs))
      return nullptr;
    return p7m;
  }
  QString dir_;
};

// "Marca" on an envelope into another folder: no legal notice (nothing is
// signed), the stamped copy written there, and the window that opens is
// that copy's, with its signer and its stamp verified; the envelope
// stamped is left as it was.
TEST_F(WritingRoads, MarkShowsTheStampedCopyItWrote) {
  orvo::testing::TsaServer tsa;
  MyDocument* p7m = signedEnvelope();
  ASSERT_TRUE(p7m);
  const QString input = p7m->path();
  const std::string before = readFile(input.toStdString());
  const QString out = dir_ + "/marcati";
  ASSERT_TRUE(QDir().mkpath(out));
  AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url()));
  const QString user = QString::fromStdString(tsa.user()), password = QString::fromStdString(tsa.password());
  apptest::goOnOverNotValid(p7m, "Marca", [=] {
    chooseFolder(out, "Marca Documento", [=] {
      typeAccount(user, password, [] {
        expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                    "marked-copy");
      });
    });
  });
  p7m->toolbarItem("mark")->trigger();
  MyDocument* shown = windowOf(out + "/contratto.pdf.p7m");
  ASSERT_TRUE(shown) << "no window of the stamped copy";
  EXPECT_FALSE(windowOf(input)) << "the input's window is shown instead";
  QTest::qWait(300);
  screenshot(shown, "marked-copy-window");
  ASSERT_EQ(shown->verdictOnOpen().size(), 2);
  EXPECT_EQ(shown->verdictOnOpen()[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(shown->verdictOnOpen()[1].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  EXPECT_EQ(readFile(input.toStdString()), before);
}

// A service that refuses, one that is not there and one that answers HTTP
// 500, asked by "Marca": the alert holds the words orvo-cli timestamp
// prints for the same service and file; a refusal is not told as a reply
// that could not be read. One that says nothing within the time-out says
// so. Nothing is written.
TEST_F(WritingRoads, StampFailuresAreToldInTheServiceWords) {
  orvo::testing::TsaServer tsa;
  MyDocument* p7m = signedEnvelope();
  ASSERT_TRUE(p7m);
  const QString input = p7m->path();
  const QString out = dir_ + "/marcati";
  ASSERT_TRUE(QDir().mkpath(out));
  struct Case {
    const char* name;
    std::string url;
    const char* words;  // what the alert must hold besides orvo-cli's words
    bool cli;
  };
  const Case cases[] = {
      {"refused", tsa.url("reject"), "la marca temporale è stata rifiutata (status 2 (rejection)", true},
      {"down", refusingUrl(), "connessione rifiutata da 127.0.0.1:", true},
      {"http500", tsa.url("http500"), "ha risposto HTTP 500", true},
      {"silent", tsa.url("silent"), "nessuna risposta completa da 127.0.0.1:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(c.url));
    if (!c.cli) CssmLayer::setRequestTimeoutForTests(1500);
    const std::string cli = c.cli ? cliWords(c.url, input, dir_ + "/cli.p7m") : std::string();
    QString said;
    apptest::goOnOverNotValid(p7m, "Marca", [&, out] {
      chooseFolder(out, "Marca Documento", [&] {
        typeAccount(QString::fromStdString(tsa.user()), QString::fromStdString(tsa.password()), [&] {
          onNextModal([&](QWidget* w) {
            const apptest::Alert a = apptest::readAlert(w);
            EXPECT_EQ(a.title, "Errore");
            said = a.text;
            screenshot(w, QString("stamp-failure-") + c.name);
            apptest::clickButton(w, "OK");
          });
        });
      });
    });
    p7m->toolbarItem("mark")->trigger();
    CssmLayer::setRequestTimeoutForTests(120000);
    EXPECT_TRUE(said.contains(QString::fromUtf8(c.words))) << said.toStdString();
    if (c.cli) {
      EXPECT_TRUE(said.contains(QString::fromStdString(cli))) << said.toStdString() << "\norvo-cli: " << cli;
    }
    EXPECT_FALSE(said.contains("Errore nella lettura del TimeStamping Response")) << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out + "/contratto.pdf.p7m"));
    ASSERT_TRUE(windowOf(input));
  }
}

// "Firma e Marca" with a service that answers HTTP 500: the account is
// asked before the PIN, the card signs, and the user is told that the
// stamp failed and why, and asked; "Annulla" writes nothing, "Salva senza
// marca" writes the signed file (openssl verifies it, it has no stamp)
// and the window shows it. While the service is awaited the progress
// sheet names it and "Annulla" ends the wait: then too the signature is
// offered.
TEST_F(WritingRoads, SignatureMadeBeforeAFailedStampIsNeverLostSilently) {
  orvo::testing::TsaServer tsa;
  MyDocument* doc = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(doc);
  const QString out = dir_ + "/firmati";
  ASSERT_TRUE(QDir().mkpath(out));
  const QString target = out + "/contratto.pdf.p7m";
  const QString user = QString::fromStdString(tsa.user()), password = QString::fromStdString(tsa.password());
  AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url("http500")));
  for (const QString answer : {"Annulla", "Salva senza marca"}) {
    SCOPED_TRACE(answer.toStdString());
    QString said;
    chooseFolder(out, "Marca Documento", [&] {
      apptest::acceptNotice([&] {
        typeAccount(user, password, [&] {
          typePin(pinOf(), [&] {
            onNextModal([&](QWidget* w) {
              const apptest::Alert a = apptest::readAlert(w);
              said = a.text;
              EXPECT_EQ(a.title, "Firma e Marca");
              EXPECT_EQ(a.buttons, QStringList({"Salva senza marca", "Annulla"}));
              screenshot(w, "stamp-failed-after-signing");
              if (answer == "Salva senza marca")
                expectAlert("OrvoX",
                            "Documento firmato senza marca temporale salvato in " + target + ".",
                            {"OK"}, "OK", "kept-without-stamp");
              apptest::clickButton(w, answer);
            });
          });
        });
      });
    });
    doc->toolbarItem("signAndMark")->trigger();
    EXPECT_TRUE(said.startsWith("Il documento è stato firmato con la Smart Card, ma la marca "
                                "temporale non è stata apposta:"))
        << said.toStdString();
    EXPECT_TRUE(said.contains("ha risposto HTTP 500")) << said.toStdString();
    EXPECT_TRUE(said.contains(target)) << said.toStdString();
    if (answer == "Annulla") {
      EXPECT_FALSE(QFileInfo::exists(target));
    }
  }
  ASSERT_TRUE(QFileInfo::exists(target));
  std::string msg;
  EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + q(target) + " -CAfile " +
                    shellQuote(testPki().path("root.pem")) + " -purpose any -out /dev/null 2>&1",
                &msg),
            0)
      << msg;
  std::string printed;
  run("openssl cms -cmsout -print -inform DER -in " + q(target), &printed);
  EXPECT_EQ(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
  MyDocument* shown = windowOf(target);
  ASSERT_TRUE(shown);
  QTest::qWait(300);
  screenshot(shown, "kept-without-stamp-window");

  // A silent service: the sheet names it; "Annulla" ends the wait.
  shown->close();
  QFile::remove(target);
  MyDocument* again = open(dir_ + "/contratto.pdf");
  ASSERT_TRUE(again);
  AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url("silent")));
  QString activity;
  bool offered = false;
  chooseFolder(out, "Marca Documento", [&] {
    apptest::acceptNotice([&] {
      typeAccount(user, password, [&] {
        typePin(pinOf(), [&] {
          QTimer::singleShot(0, [&, again] {
            OperazioneInCorso* sheet = again->operazioneInCorso();
            if (!QTest::qWaitFor([sheet] { return sheet->isVisible() && sheet->cancelButton()->isVisible(); },
                                 apptest::kWaitBoundMs)) {
              ADD_FAILURE() << "no cancellable sheet";
              return;
            }
            activity = sheet->activityText();
            screenshot(sheet, "waiting-for-the-service");
            onNextModal([&](QWidget* w) {
              const apptest::Alert a = apptest::readAlert(w);
              offered = a.buttons == QStringList({"Salva senza marca", "Annulla"});
              EXPECT_TRUE(a.text.contains("annullata")) << a.text.toStdString();
              screenshot(w, "stamp-cancelled");
              apptest::clickButton(w, "Annulla");
            });
            QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
          });
        });
      });
    });
  });
  again->toolbarItem("signAndMark")->trigger();
  EXPECT_TRUE(activity.contains("servizio di marcatura temporale 127.0.0.1:")) << activity.toStdString();
  EXPECT_TRUE(offered);
  EXPECT_FALSE(QFileInfo::exists(target));
}

// "Firma e Marca PDF" with a service that answers HTTP 500: as for an
// envelope, once the card signed the user is told that the stamp failed
// and why, and asked; "Annulla" writes nothing, "Salva senza marca" writes
// the PDF signed without the stamp (pdfsig says its signature is valid,
// its CMS holds no time-stamp token) and the window shows it.
TEST_F(WritingRoads, PdfSignatureMadeBeforeAFailedStampIsNeverLostSilently) {
  orvo::testing::TsaServer tsa;
  const QString user = QString::fromStdString(tsa.user()), password = QString::fromStdString(tsa.password());
  AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url("http500")));
  const QString target = dir_ + "/firmato-marcato.pdf";
  for (const QString answer : {"Annulla", "Salva senza marca"}) {
    SCOPED_TRACE(answer.toStdString());
    MyDocument* doc = open(dir_ + "/contratto.pdf");
    ASSERT_TRUE(doc);
    onNextModal([&](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d);
      apptest::answerFilePanel(d, target);
    }, "the PDF save panel");
    doc->toolbarItem("signAndMarkPDF")->trigger();
    auto* place = doc->findChild<LocateSignPDF*>();
    ASSERT_TRUE(place);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
    QString said;
    QStringList buttons;
    apptest::acceptNotice([&] {
      typeAccount(user, password, [&] {
        typePin(pinOf(), [&] {
          onNextModal([&](QWidget* w) {
            const apptest::Alert a = apptest::readAlert(w);
            said = a.text;
            buttons = a.buttons;
            EXPECT_EQ(a.title, "Firma e Marca PDF");
            screenshot(w, "pdf-stamp-failed-after-signing");
            if (answer == "Salva senza marca")
              expectAlert("OrvoX",
                          "Documento firmato senza marca temporale salvato in " + target + ".",
                          {"OK"}, "OK", "pdf-kept-without-stamp");
            apptest::clickButton(w, buttons.contains(answer) ? answer : buttons.value(0));
          });
        });
      });
    });
    QTest::mouseClick(place->okButton(), Qt::LeftButton);
    EXPECT_EQ(buttons, QStringList({"Salva senza marca", "Annulla"})) << said.toStdString();
    EXPECT_TRUE(said.startsWith("Il documento è stato firmato con la Smart Card, ma la marca "
                                "temporale non è stata apposta:"))
        << said.toStdString();
    EXPECT_TRUE(said.contains("ha risposto HTTP 500")) << said.toStdString();
    EXPECT_TRUE(said.contains(target)) << said.toStdString();
    if (answer == "Annulla") {
      EXPECT_FALSE(QFileInfo::exists(target));
      if (MyDocument* d = windowOf(dir_ + "/contratto.pdf")) d->close();
    }
  }
  ASSERT_TRUE(QFileInfo::exists(target));
  const std::string sig = pdfsig(target);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  // The token's attribute (1.2.840.113549.1.9.16.2.14) nowhere in the
  // signature's hexadecimal /Contents.
  const QByteArray pdf = QByteArray::fromStdString(readFile(target.toStdString())).toLower();
  EXPECT_FALSE(pdf.contains("060b2a864886f70d010910020e"));
  MyDocument* shown = windowOf(target);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(QTest::qWaitFor([shown] { return !shown->revocationCheck(); }, apptest::kWaitBoundMs));
  screenshot(shown, "pdf-kept-without-stamp-window");
}

// Every writing road of the document window gives its output one mode: a
// new file gets what the umask leaves, no more readable than its input.
// An input of mode 0640 under umask 022 gives outputs of mode 0640 on
// "Firma", "Firma e Marca", "Marca" (an envelope and a PDF's reply),
// "Firma PDF", "Firma e Marca PDF", "Salva Originale" and a signature kept
// without its stamp; the same input under umask 077 gives 0600 on the
// roads of each writer (a signed file put in place from the private
// folder, a service's reply, a PDF revision, a content copied).
TEST_F(WritingRoads, OutputsFollowOneModeRule) {
  orvo::testing::TsaServer tsa;
  const QString user = QString::fromStdString(tsa.user()), password = QString::fromStdString(tsa.password());
  const QString input = dir_ + "/contratto.pdf";
  ASSERT_EQ(::chmod(input.toUtf8().constData(), 0640), 0);
  {
    // No graphic-signature notice after the PDFs signed.
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.setValue("showAgainFirmaGrafica", "NO");
    s.sync();
  }
  const auto modeOf = [](const QString& path) {
    struct stat st {};
    return ::stat(path.toUtf8().constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // Each road: its name and what it does from the window of the input (a
  // PDF, or the envelope "Firma" wrote of it) into `out`; the file written.
  struct Road {
    const char* name;
    bool envelope;  // acts on the signed envelope
    std::function<QString(MyDocument*, const QString&)> write;
  };
  const auto pdfRoad = [&](const char* action, bool marked, const char* url) {
    return [=, &tsa](MyDocument* doc, const QString& out) {
      AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url(url)));
      const QString target = out + "/firmato.pdf";
      onNextModal([=](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_TRUE(d);
        apptest::answerFilePanel(d, target);
      }, "the PDF save panel");
      doc->toolbarItem(action)->trigger();
      auto* place = doc->findChild<LocateSignPDF*>();
      if (!place || !QTest::qWaitForWindowExposed(place)) return QString();
      apptest::acceptNotice([=] {
        const auto pin = [=] {
          typePin(pinOf(), [=] {
            onNextModal([=](QWidget* w) {
              const apptest::Alert a = apptest::readAlert(w);
              if (a.buttons.contains("Salva senza marca")) {
                expectAlert("OrvoX",
                            "Documento firmato senza marca temporale salvato in " + target + ".",
                            {"OK"}, "OK", "mode-kept");
                apptest::clickButton(w, "Salva senza marca");
              } else {
                apptest::clickButton(w, a.buttons.value(0));
              }
            });
          });
        };
        if (marked)
          typeAccount(user, password, pin);
        else
          pin();
      });
      QTest::mouseClick(place->okButton(), Qt::LeftButton);
      return target;
    };
  };
  const Road roads[] = {
      {"Firma", false,
       [&](MyDocument* doc, const QString& out) {
         MyDocument* p7m = docroad::signInto(doc, out, pinOf());
         return p7m ? p7m->path() : QString();
       }},
      {"Firma e Marca", false,
       [&](MyDocument* doc, const QString& out) {
         AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url()));
         chooseFolder(out, "Marca Documento", [&] {
           apptest::acceptNotice([&] {
             typeAccount(user, password, [&] {
               typePin(pinOf(), [&] {
                 expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                             "mode-signed-marked");
               });
             });
           });
         });
         doc->toolbarItem("signAndMark")->trigger();
         return out + "/contratto.pdf.p7m";
       }},
      {"Firma e Marca, kept without the stamp", false,
       [&](MyDocument* doc, const QString& out) {
         AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url("http500")));
         const QString target = out + "/contratto.pdf.p7m";
         chooseFolder(out, "Marca Documento", [&] {
           apptest::acceptNotice([&] {
             typeAccount(user, password, [&] {
               typePin(pinOf(), [&] {
                 onNextModal([&](QWidget* w) {
                   expectAlert("OrvoX",
                               "Documento firmato senza marca temporale salvato in " + target + ".",
                               {"OK"}, "OK", "mode-kept");
                   apptest::clickButton(w, "Salva senza marca");
                 });
               });
             });
           });
         });
         doc->toolbarItem("signAndMark")->trigger();
         return target;
       }},
      {"Marca of a PDF", false,
       [&](MyDocument* doc, const QString& out) {
         AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url()));
         chooseFolder(out, "Marca Documento", [&] {
           typeAccount(user, password, [] {
             expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                         "mode-marked-pdf");
           });
         });
         doc->toolbarItem("mark")->trigger();
         return out + "/contratto.pdf.tsr";
       }},
      {"Firma PDF", false, pdfRoad("signPDF", false, "")},
      {"Firma e Marca PDF", false, pdfRoad("signAndMarkPDF", true, "")},
      {"Firma e Marca PDF, kept without the stamp", false, pdfRoad("signAndMarkPDF", true, "http500")},
      {"Marca of an envelope", true,
       [&](MyDocument* p7m, const QString& out) {
         AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url()));
         apptest::goOnOverNotValid(p7m, "Marca", [&] {
           chooseFolder(out, "Marca Documento", [&] {
             typeAccount(user, password, [] {
               expectAlert("OrvoX", "Marcatura temporale effettuata con successo!", {"OK"}, "OK",
                           "mode-marked-envelope");
             });
           });
         });
         p7m->toolbarItem("mark")->trigger();
         return out + "/contratto.pdf.p7m";
       }},
      {"Salva Originale", true,
       [&](MyDocument* p7m, const QString& out) {
         const QString saved = out + "/salvato.pdf";
         apptest::goOnOverNotValid(p7m, "Salva Originale", [=] {
           onNextModal([=](QWidget* w) {
             auto* d = qobject_cast<QFileDialog*>(w);
             ASSERT_TRUE(d);
             expectAlert("OrvoX",
                         "Documento Originale correttamente salvato nella directory selezionata!",
                         {"Ok"}, "Ok", "mode-saved");
             apptest::answerFilePanel(d, saved);
           }, "the save panel");
         });
         p7m->toolbarItem("saveOrigin")->trigger();
         return saved;
       }},
  };
  struct Mask {
    mode_t umask;
    int expected;
  };
  const mode_t before = ::umask(022);
  const QStringList eachWriter = {"Firma", "Marca of a PDF", "Firma PDF", "Salva Originale"};
  for (const Mask m : {Mask{022, 0640}, Mask{077, 0600}}) {
    ::umask(m.umask);
    int n = 0;
    for (const Road& r : roads) {
      if (m.umask != 022 && !eachWriter.contains(QString::fromUtf8(r.name))) continue;
      SCOPED_TRACE(std::string(r.name) + ", umask 0" + QString::number(m.umask, 8).toStdString());
      const QString out = dir_ + QStringLiteral("/out-%1-%2").arg(m.umask, 0, 8).arg(n++);
      ASSERT_TRUE(QDir().mkpath(out + "/busta"));
      MyDocument* doc = open(input);
      ASSERT_TRUE(doc);
      if (r.envelope) {
        // The envelope of mode 0640 the road acts on.
        ::umask(022);
        doc = docroad::signInto(doc, out + "/busta", pinOf());
        ::umask(m.umask);
        ASSERT_TRUE(doc);
        ASSERT_EQ(::chmod(doc->path().toUtf8().constData(), 0640), 0);
        MyDocument* p7m = doc;
        ASSERT_TRUE(QTest::qWaitFor([p7m] { return !p7m->revocationCheck(); }, apptest::kWaitBoundMs));
      }
      const QString written = r.write(doc, out);
      ASSERT_FALSE(written.isEmpty());
      ASSERT_TRUE(QFileInfo::exists(written)) << written.toStdString();
      EXPECT_EQ(modeOf(written), m.expected) << written.toStdString() << ": 0"
                                              << QString::number(modeOf(written), 8).toStdString();
      for (MyDocument* d : DocumentController::shared().documents()) d->close();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  ::umask(before);
  AppDelegate::shared()->cssm().setServiceUrl({});
}

// Closing the window while "Firma e Marca" or "Firma e Marca PDF" waits for
// the service: the window stays and says that the work is under way; the
// work then ends as it would have ("Annulla" on the sheet, then on the
// signature offered: nothing written), and only then does a close close.
TEST_F(WritingRoads, ClosingDuringASignatureWaitsForItsEnd) {
  orvo::testing::TsaServer tsa;
  const QString user = QString::fromStdString(tsa.user()), password = QString::fromStdString(tsa.password());
  AppDelegate::shared()->cssm().setServiceUrl(QString::fromStdString(tsa.url("silent")));
  {
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.setValue("showAgainFirmaGrafica", "NO");
    s.sync();
  }
  for (const bool pdf : {false, true}) {
    SCOPED_TRACE(pdf ? "Firma e Marca PDF" : "Firma e Marca");
    MyDocument* doc = open(dir_ + "/contratto.pdf");
    ASSERT_TRUE(doc);
    const QString out = dir_ + (pdf ? "/chiuso-pdf" : "/chiuso");
    ASSERT_TRUE(QDir().mkpath(out));
    const QString target = pdf ? out + "/firmato.pdf" : out + "/contratto.pdf.p7m";
    QString told;
    bool stayed = false, offered = false;
    const QPointer<MyDocument> watched(doc);
    const auto duringTheWait = [&, doc] {
      typeAccount(user, password, [&, doc] {
        typePin(pinOf(), [&, doc] {
          QTimer::singleShot(0, [&, doc] {
            OperazioneInCorso* sheet = doc->operazioneInCorso();
            if (!QTest::qWaitFor([sheet] { return sheet->isVisible() && sheet->cancelButton()->isVisible(); },
                                 apptest::kWaitBoundMs)) {
              ADD_FAILURE() << "no cancellable sheet";
              return;
            }
            onNextModal([&](QWidget* w) {
              const apptest::Alert a = apptest::readAlert(w);
              told = a.text;
              screenshot(w, "closed-while-signing");
              apptest::clickButton(w, a.buttons.value(0));
            });
            doc->close();  // the alert comes and goes within
            stayed = watched && doc->isVisible();
            onNextModal([&](QWidget* w) {
              offered = apptest::readAlert(w).buttons == QStringList({"Salva senza marca", "Annulla"});
              apptest::clickButton(w, "Annulla");
            });
            if (watched) QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
          });
        });
      });
    };
    if (pdf) {
      onNextModal([&](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_TRUE(d);
        apptest::answerFilePanel(d, target);
      }, "the PDF save panel");
      doc->toolbarItem("signAndMarkPDF")->trigger();
      auto* place = doc->findChild<LocateSignPDF*>();
      ASSERT_TRUE(place);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
      apptest::acceptNotice(duringTheWait);
      QTest::mouseClick(place->okButton(), Qt::LeftButton);
    } else {
      chooseFolder(out, "Marca Documento", [&] { apptest::acceptNotice(duringTheWait); });
      doc->toolbarItem("signAndMark")->trigger();
    }
    EXPECT_TRUE(told.contains("è in corso")) << told.toStdString();
    EXPECT_TRUE(told.contains("contratto.pdf")) << told.toStdString();
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(offered);
    EXPECT_FALSE(QFileInfo::exists(target));
    ASSERT_TRUE(watched);
    EXPECT_TRUE(doc->close());
  }
  AppDelegate::shared()->cssm().setServiceUrl({});
}

// "Firma PDF" on a small page (300 x 100 points) already holding a box:
// the box proposed goes over the old one, and the result says where it was
// placed and that it lies over what the page showed; on a page with room
// the result says nothing of it. pdfsig finds both signatures valid.
TEST_F(WritingRoads, ABoxOverAnOldOneIsSaid) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  struct Case {
    const char* pdf;
    bool over;
  };
  for (const Case c : {Case{"small.pdf", true}, Case{"base.pdf", false}}) {
    SCOPED_TRACE(c.pdf);
    const QString first = dir_ + "/prima-" + c.pdf;
    ASSERT_TRUE(QFile::copy(QString::fromStdString(apptest::testPdf(c.pdf)), dir_ + "/in-" + c.pdf));
    ASSERT_EQ(padesUtilities::signPadesFile(
                  (dir_ + "/in-" + c.pdf).toStdString(), first.toStdString(), secret(hsm.userPin),
                  hsm.module, {}, secret(""), "Approvazione", "Roma", {}, -1, -1, false),
              "OK");
    MyDocument* doc = open(first);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(QTest::qWaitFor([doc] { return !doc->revocationCheck(); }, apptest::kWaitBoundMs));
    const QString target = dir_ + "/seconda-" + c.pdf;
    apptest::goOnOverNotValid(doc, "Firma PDF", [&] {
      onNextModal([&](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_TRUE(d);
        apptest::answerFilePanel(d, target);
      }, "the PDF save panel");
    });
    doc->toolbarItem("signPDF")->trigger();
    auto* place = doc->findChild<LocateSignPDF*>();
    ASSERT_TRUE(place);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(place));
    screenshot(place, QString("placement-over-") + c.pdf);
    QString said;
    apptest::acceptNotice([&] {
      typePin(pinOf(), [&] {
        onNextModal([&](QWidget* w) {
          const apptest::Alert a = apptest::readAlert(w);
          EXPECT_EQ(a.title, "Firma PAdES");
          said = a.text;
          screenshot(w, QString("pades-done-") + c.pdf);
          apptest::clickButton(w, a.buttons.value(0));
        });
      });
    });
    QTest::mouseClick(place->okButton(), Qt::LeftButton);
    EXPECT_TRUE(said.startsWith("Operazione eseguita con successo!")) << said.toStdString();
    if (c.over) {
      EXPECT_TRUE(said.contains("Il riquadro della firma è stato posto sulla pagina 1 in [")) << said.toStdString();
      EXPECT_TRUE(said.contains("sopra quanto la pagina già mostrava")) << said.toStdString();
    } else {
      EXPECT_EQ(said, "Operazione eseguita con successo!");
    }
    const std::string sig = pdfsig(target);
    EXPECT_NE(sig.find("Signature #2"), std::string::npos) << sig;
    size_t valid = 0;
    for (size_t at = sig.find("Signature is Valid."); at != std::string::npos;
         at = sig.find("Signature is Valid.", at + 1))
      ++valid;
    EXPECT_EQ(valid, 2u) << sig;
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
  }
}

// "Salva Originale" onto a folder through the real (non-native) file
// panel: the folder typed in the name field and Return open it in the
// panel, which stays; the name typed then and Return save the content
// there, byte for byte, and say so. Nothing is written beside it.
TEST_F(WritingRoads, SaveOriginalOntoAFolderThroughThePanel) {
  MyDocument* p7m = signedEnvelope();
  ASSERT_TRUE(p7m);
  const QString folder = dir_ + "/cartella";
  ASSERT_TRUE(QDir().mkpath(folder));
  QString entered, said;
  bool stayed = false;
  apptest::goOnOverNotValid(p7m, "Salva Originale", [&] {
    onNextModal([&](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
      auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_TRUE(name);
      if (auto* list = d->findChild<QAbstractItemView*>(QStringLiteral("listView")))
        list->selectionModel()->clear();
      name->setText(folder);
      screenshot(d, "folder-typed");
      QTest::keyClick(name, Qt::Key_Return);
      stayed = d->isVisible();
      entered = d->directory().absolutePath();
      screenshot(d, "folder-entered");
      onNextModal([&](QWidget* box) {
        said = apptest::readAlert(box).text;
        screenshot(box, "saved-into-folder");
        apptest::clickButton(box, apptest::readAlert(box).buttons.value(0));
      });
      name->setText("contratto.pdf");
      QTest::keyClick(name, Qt::Key_Return);
      if (d->isVisible()) {
        ADD_FAILURE() << "the panel did not take the name: " << apptest::describe(d).toStdString();
        d->reject();
      }
    }, "the save panel");
  });
  p7m->toolbarItem("saveOrigin")->trigger();
  EXPECT_TRUE(stayed);
  EXPECT_EQ(entered, folder);
  EXPECT_EQ(said, "Documento Originale correttamente salvato nella directory selezionata!");
  EXPECT_EQ(readFile((folder + "/contratto.pdf").toStdString()),
            readFile((dir_ + "/contratto.pdf").toStdString()));
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"contratto.pdf"}));
}

}  // namespace
