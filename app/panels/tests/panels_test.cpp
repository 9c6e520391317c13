// The panels offscreen: the account panel against a keyring of its own
// (checked from outside with secret-tool), the certificate panel's text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <ctime>
#include <functional>
#include <string>

#include <stdlib.h>

#include "CertificatePanel.h"
#include "CssmLayer.h"
#include "ParametriMarcatura.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;

std::string lookup(const std::string& user) { return orvo::testing::keychainLookup(user); }

// Keeps a picture of the widget when ORVO_SCREENSHOTS names a folder.
void screenshot(QWidget* w, const char* name) {
  const QString dir = qEnvironmentVariable("ORVO_SCREENSHOTS");
  if (!dir.isEmpty()) w->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + ".png");
}

// Runs the panel; `act` is called once it is on screen (the keychain is
// read before it shows, in an event loop of its own).
int runWith(ParametriMarcatura& panel, std::function<void()> act) {
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, &panel, [&] {
    if (!panel.isVisible()) return;
    poll.stop();
    act();
  });
  poll.start();
  return panel.run();
}

TEST(Panels, AccountPanelKeepsAndForgetsTheAccount) {
  const std::string secret = "p&+%=\xC3\xA8 ok";
  {
    SCOPED_TRACE("first run: empty, unticked; cancel gives 0");
    ParametriMarcatura panel;
    const int r = runWith(panel, [&] {
      EXPECT_TRUE(panel.username()->text().isEmpty());
      EXPECT_TRUE(panel.password()->text().isEmpty());
      EXPECT_FALSE(panel.shouldSave()->isChecked());
      EXPECT_EQ(panel.password()->echoMode(), QLineEdit::Password);
      screenshot(&panel, "parametri-vuoto");
      QTest::mouseClick(panel.annullaButton(), Qt::LeftButton);
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(panel.resultDict().isEmpty());
  }
  {
    SCOPED_TRACE("ticked and OK: kept");
    ParametriMarcatura panel;
    const int r = runWith(panel, [&] {
      QTest::keyClicks(panel.username(), QStringLiteral("mario"));
      panel.password()->setText(QString::fromStdString(secret));
      panel.shouldSave()->setChecked(true);
      screenshot(&panel, "parametri-compilato");
      QTest::mouseClick(panel.okButton(), Qt::LeftButton);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(panel.usernameString(), QStringLiteral("mario"));
    EXPECT_EQ(panel.passwordString().toStdString(), secret);
    EXPECT_EQ(lookup("mario"), secret);
  }
  // The panel wipes the password it holds when it goes; the copies callers
  // took stay theirs.
  QString taken;
  QMap<QString, QString> dict;
  {
    SCOPED_TRACE("filled from the keychain; cancel changes nothing");
    ParametriMarcatura panel;
    const int r = runWith(panel, [&] {
      EXPECT_EQ(panel.username()->text(), QStringLiteral("mario"));
      EXPECT_EQ(panel.password()->text().toStdString(), secret);
      EXPECT_TRUE(panel.shouldSave()->isChecked());
      panel.annulla();
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(panel.resultDict().value(QStringLiteral("username")), QStringLiteral("mario"));
    EXPECT_EQ(panel.resultDict().value(QStringLiteral("password")).toStdString(), secret);
    EXPECT_EQ(lookup("mario"), secret);
    taken = panel.passwordString();
    dict = panel.resultDict();
  }
  EXPECT_EQ(taken.toStdString(), secret);
  EXPECT_EQ(dict.value(QStringLiteral("password")).toStdString(), secret);
  {
    SCOPED_TRACE("unticked and OK: deleted, result still 1");
    ParametriMarcatura panel;
    const int r = runWith(panel, [&] {
      panel.shouldSave()->setChecked(false);
      QTest::mouseClick(panel.okButton(), Qt::LeftButton);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(lookup("mario"), "");
  }
}

TEST(Panels, CertificatePanelShowsTheCertificateWithoutVerdict) {
  // A zone an hour or two off UTC shows whether local time is used.
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  std::string der;
  ASSERT_EQ(run("openssl x509 -outform DER -in " +
                    orvo::testing::shellQuote(orvo::testing::testPki().path("ds0.pem")),
                &der),
            0);
  CertificatePanel panel(QByteArray::fromStdString(der));
  const QString text = panel.text();
  EXPECT_TRUE(text.contains(QStringLiteral("ROSSI MARIO"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Orvo Test Root CA")));
  EXPECT_TRUE(text.contains(QStringLiteral("non ripudio")));
  EXPECT_FALSE(text.contains(QStringLiteral("attendibile")));
  // Validity in local time, as the verification report has it: date(1)
  // turns openssl's dates into Rome's time.
  for (const char* which : {"start", "end"}) {
    std::string local;
    run("TZ=Europe/Rome date -d \"$(openssl x509 -noout -" + std::string(which) +
            "date -in " + orvo::testing::shellQuote(orvo::testing::testPki().path("ds0.pem")) +
            " | cut -d= -f2)\" '+%d/%m/%Y %H:%M:%S'",
        &local);
    local = local.substr(0, local.find('\n'));
    ASSERT_EQ(local.size(), 19u) << local;
    EXPECT_TRUE(text.contains(QString::fromStdString(local))) << which << ": " << local << "\n"
                                                              << text.toStdString();
  }
  EXPECT_FALSE(text.contains(QStringLiteral("UTC"))) << text.toStdString();
  panel.show();
  screenshot(&panel, "certificato");
  CertificatePanel bad(QByteArray("nope"));
  EXPECT_EQ(bad.text(), QStringLiteral("Il certificato non è leggibile."));

  // The crypto service object shows the last signer through it.
  CssmLayer cssm;
  QByteArray shown;
  cssm.setCertificateViewer([&](const QByteArray& d) { shown = d; });
  cssm.showCertificateFirm();  // no signers: nothing
  EXPECT_TRUE(shown.isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
