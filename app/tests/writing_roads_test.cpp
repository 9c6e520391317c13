// The document window's writing roads with the time-stamp service of
// testing/tsa, over the SoftHSM2 token of DS0: "Marca" on an envelope shows
// the stamped copy it wrote and asks no legal notice; a service that
// refuses, says nothing, answers HTTP 500 or is not there is told in its
// own words, the words orvo-cli prints; "Firma e Marca" whose stamp fails
// after the card signed says so and keeps the signed file on the user's
// word; the wait for the service names it and can be cancelled. Outside
// judges: openssl cms -verify, orvo-cli timestamp. A screenshot of each.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "AppDelegate.h"
#include "AppTest.h"
#include "CssmLayer.h"
#include "DocumentRoad.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "SigningDialogs.h"
#include "testsupport.h"

namespace {

using apptest::chooseFolder;
using apptest::expectAlert;
using apptest::onNextModal;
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

AppDelegate* app() { return AppDelegate::shared(); }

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

class WritingRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("roads"));
    QFile::copy(QString::fromStdString(apptest::testPdf("contratto.pdf")), dir_ + "/contratto.pdf");
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
    s.remove("showAgainAvviso");
    s.sync();
  }
  void TearDown() override {
    app()->cssm().setServiceUrl({});
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
  app()->cssm().setServiceUrl(QString::fromStdString(tsa.url()));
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
    app()->cssm().setServiceUrl(QString::fromStdString(c.url));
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
  app()->cssm().setServiceUrl(QString::fromStdString(tsa.url("http500")));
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
  app()->cssm().setServiceUrl(QString::fromStdString(tsa.url("silent")));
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

}  // namespace
