// Batch signing on the simulated CNS card (the caller holds
// /tmp/orvo-vpcd.lock): a list with a PDF as visible PAdES and two texts as
// p7m, judged by pdfsig and openssl cms against card-env's root, the window
// live while the card works; a wrong PIN reaching the card once on either
// route; the PIN held nowhere afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <set>

#include "AppDelegate.h"
#include "AppTest.h"
#include "BatchWindows.h"
#include "CardTest.h"
#include "DocumentRoad.h"
#include "LocateSignPDF.h"
#include "MultipleSignWindowController.h"
#include "SignUtilities.h"
#include "SigningDialogs.h"
#include "cardsim_control.h"
#include "testsupport.h"

namespace {

using apptest::acceptNotice;
using apptest::onNextModal;
using apptest::q;
using apptest::screenshot;
using apptest::typePin;
using cardtest::kPin;
using orvo::testing::run;
using orvo::testing::shellQuote;

const QString kWrongPin = QStringLiteral("73915046");

using apptest::batchResultWindow;

class BatchOnCard : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppDelegate>();
    app_->libraryPath = QString::fromUtf8(cardtest::module());
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("batch-card"));
    apptest::showLegalNoticeAgain();
  }
  void TearDown() override { apptest::closeBatchWindows(); }
  MultipleSignWindowController* openWith(const QStringList& files) {
    return apptest::openBatch(app_.get(), files);
  }
  // Starts a run of `w` with "Firma": the notice accepted, the box placed
  // where the sample page offers it (PAdES), `pin` typed; `then` answers
  // what follows the PIN.
  void signWith(MultipleSignWindowController* w, const QString& pin, std::function<void()> then) {
    const bool pades = w->checkForPades1()->isChecked();
    if (pades) {
      acceptNotice({});
    } else {
      acceptNotice([=] { typePin(pin, then); });
    }
    QTest::mouseClick(w->signButton(), Qt::LeftButton);
    if (pades) {
      typePin(pin, then);
      ASSERT_TRUE(w->placement());
      ASSERT_TRUE(QTest::qWaitForWindowExposed(w->placement()));
      QTest::mouseClick(w->placement()->okButton(), Qt::LeftButton);
    }
  }
  std::unique_ptr<AppDelegate> app_;
  QString dir_;
};

// A list of a PDF (PAdES ticked) and two texts, signed beside the sources
// with the card's keys. While the card works the GUI thread goes on: a
// timer of its own keeps firing and sees the bar advance from file to file.
TEST_F(BatchOnCard, ListSignedWithTheCardWhileTheWindowStaysLive) {
  cardsim::Env env("cns-atr");
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  orvo::testing::writeFile((dir_ + "/b.txt").toStdString(), "secondo\n");
  orvo::testing::writeFile((dir_ + "/c.txt").toStdString(), "terzo\n");
  MultipleSignWindowController* w = openWith({dir_ + "/a.pdf", dir_ + "/b.txt", dir_ + "/c.txt"});
  w->checkForPades1()->setChecked(true);

  std::set<int> seen;  // the bar's values the GUI thread saw while files were signed
  int ticks = 0;
  QTimer live;
  // A look each millisecond: every value the bar holds while a file is
  // signed is seen, and the loop sleeps between looks instead of spinning.
  live.setInterval(1);
  QObject::connect(&live, &QTimer::timeout, [&] {
    if (!w->progressBar()->isVisible()) return;
    ++ticks;
    seen.insert(w->progressBar()->value());
  });
  live.start();
  signWith(w, kPin, {});
  live.stop();

  // In half-steps: 0.5 before the first file, one more per file.
  EXPECT_GT(ticks, 3);
  EXPECT_TRUE(seen.count(1) && seen.count(3) && seen.count(5))
      << "the bar seen at " << ::testing::PrintToString(seen);
  MultipleSignResultWindowController* r = batchResultWindow();
  ASSERT_TRUE(r);
  screenshot(r, "carta-risultati");
  EXPECT_EQ(r->resultsOK(), QStringList({dir_ + "/a.pdf", dir_ + "/b.txt", dir_ + "/c.txt"}));
  EXPECT_TRUE(r->resultsKO().isEmpty());
  const std::string sig = apptest::pdfsig(dir_ + "/a-firmato.pdf");
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  // The card holds two signature certificates: the box names the one the
  // signature carries.
  const std::string signer = docroad::commonName(cardtest::pkiDir() + "/ds0.pem");
  EXPECT_NE(sig.find("Signer Certificate Common Name: " + signer), std::string::npos) << sig;
  EXPECT_EQ(apptest::boxSigners(dir_ + "/a-firmato.pdf"), std::vector<std::string>{signer});
  for (const char* name : {"b.txt", "c.txt"}) {
    SCOPED_TRACE(name);
    const QString src = dir_ + "/" + name;
    std::string out;
    EXPECT_EQ(run("openssl cms -verify -binary -inform DER -CAfile " +
                      shellQuote(cardtest::pkiDir() + "/root.pem") + " -purpose any -in " +
                      q(src + ".p7m") + " -out " + q(dir_ + "/out") + " 2>&1 && cmp " + q(src) +
                      " " + q(dir_ + "/out") + " 2>&1",
                  &out),
              0)
        << out;
  }
  EXPECT_EQ(cardtest::pinTries(env.control()), "3/3");
  apptest::expectSecretsNowhere({kPin}, {QString::fromStdString(SignUtilities::tempFolder())});
}

// A wrong PIN on either route: one VERIFY fails on the card (one try gone),
// the run stops at the first file, no result window, the buttons back, the
// PIN held nowhere.
TEST_F(BatchOnCard, WrongPinReachesTheCardOnceOnEitherRoute) {
  cardsim::Env env("cns-atr");
  auto control = env.control();
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/a.pdf");
  QFile::copy(QString::fromStdString(apptest::testPdf("base.pdf")), dir_ + "/b.pdf");
  orvo::testing::writeFile((dir_ + "/c.txt").toStdString(), "terzo\n");
  orvo::testing::writeFile((dir_ + "/d.txt").toStdString(), "quarto\n");
  struct Route {
    const char* name;
    bool pades;
    QStringList files;
    const char* triesAfter;
  };
  for (const Route& route : {Route{"p7m", false, {dir_ + "/c.txt", dir_ + "/d.txt"}, "2/3"},
                             Route{"pades", true, {dir_ + "/a.pdf", dir_ + "/b.pdf"}, "1/3"}}) {
    SCOPED_TRACE(route.name);
    MultipleSignWindowController* w = openWith(route.files);
    w->checkForPades1()->setChecked(route.pades);
    int alerts = 0;
    signWith(w, kWrongPin, [&] {
      onNextModal([&](QWidget* box) {
        ++alerts;
        screenshot(box, QString("carta-pin-errato-") + route.name);
        apptest::clickButton(box, apptest::readAlert(box).buttons.value(0));
      });
    });
    QTRY_VERIFY_WITH_TIMEOUT(!w->running(), 240000);
    QTest::qWait(100);  // time for a second file to be tried, were it
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(cardtest::pinTries(control), route.triesAfter);
    EXPECT_EQ(w->indexForLoop(), 0);
    EXPECT_FALSE(batchResultWindow());
    EXPECT_TRUE(w->addButton()->isEnabled());
    EXPECT_TRUE(w->signButton()->isEnabled());
    EXPECT_EQ(QDir(dir_).entryList(QDir::Files),
              QStringList({"a.pdf", "b.pdf", "c.txt", "d.txt"}));
    apptest::expectSecretsNowhere({kWrongPin},
                                  {QString::fromStdString(SignUtilities::tempFolder())});
    w->close();
  }
}

}  // namespace
