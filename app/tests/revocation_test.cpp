// The detail window's revocation re-check against CRLs served on loopback
// (CrlTestSupport.h: the path PKI's root, CRLs made by `openssl ca`, served
// by httpfix). Envelopes made by `openssl cms -sign` open valid, as the
// verification on open does not look at revocation; the re-check turns the
// revoked signer's record KO, keeps the good one OK, and with the CRL
// server stopped leaves no record OK. In a process of its own: the
// verifier's CA list, the path PKI's root, is set once per process. The
// document window says its verdict was given without revocation, and takes
// the re-check's records, mark and reason.
#include <gtest/gtest.h>

// Before Qt, whose `slots` macro the verifier's headers use as a name.
#include "CrlTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "AppDelegate.h"
#include "AppTest.h"
#include "DettaglioVerifica.h"
#include "MyDocument.h"
#include "testsupport.h"

namespace {

using apptest::screenshot;
using verifytest::CrlWorld;
using verifytest::kDay;
using verifytest::pki;
using verifytest::q;

CrlWorld* world = nullptr;  // the suite's, for the whole suite

// An attached CAdES envelope of a short text signed by a new leaf of root
// (key leaf-inter.key) whose CRL distribution point is the served crlName.
QString signedBy(const std::string& name, const std::string& serialHex, const std::string& crlName) {
  const std::string leaf =
      world->leaf(name, "root", serialHex,
                  "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                      world->url(crlName) + "\n");
  const std::string doc = world->dir() + "/" + name + ".txt";
  const std::string out = doc + ".p7m";
  orvo::testing::writeFile(doc, "documento di " + name + "\n");
  EXPECT_EQ(orvo::testing::run("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                               q(doc) + " -signer " + q(leaf + ".pem") + " -inkey " +
                               q(pki("leaf-inter.key")) + " -out " + q(out)),
            0);
  return QString::fromStdString(out);
}

class Revocation : public ::testing::Test {
 protected:
  // The verifier's CA list holds the path PKI's root (before its first use
  // in this process); CRLs are served for the whole run.
  static void SetUpTestSuite() {
    static const std::string trust = orvo::testing::caListFolder({pki("root.pem")});
    setenv("ORVO_VERIFY_DIR", trust.c_str(), 1);
    crls_ = std::make_unique<CrlWorld>();
    world = crls_.get();
    delegate_ = std::make_unique<AppDelegate>();
    DocumentController::shared().setDelegate(delegate_.get());
  }
  static void TearDownTestSuite() {
    DocumentController::shared().setDelegate(nullptr);
    delegate_.reset();
    world = nullptr;
    crls_.reset();
  }
  static inline std::unique_ptr<CrlWorld> crls_;
  static inline std::unique_ptr<AppDelegate> delegate_;
  void TearDown() override {
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Opens `file` (valid on open), re-checks it from the detail window: the
  // records then, and the re-check's own line in `said`.
  QList<QVariantMap> recheck(const QString& file, const QString& shot, QString* said) {
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(file, true);
    EXPECT_TRUE(d);
    if (!d) return {};
    EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
    EXPECT_FALSE(d->signers().isEmpty());
    for (const QVariantMap& r : d->signers())
      EXPECT_EQ(r.value("VerificaFirma").toString(), "Firma CAdES OK");
    d->detailButton()->click();
    auto* detail = d->findChild<DettaglioVerifica*>();
    EXPECT_TRUE(detail);
    if (!detail) return {};
    EXPECT_TRUE(QTest::qWaitForWindowExposed(detail));
    // These signers' names hold no country and no organisation: both rows
    // are hidden, labels too.
    for (const QVariantMap& r : d->signers()) {
      EXPECT_FALSE(r.contains("Stato"));
      EXPECT_FALSE(r.contains("Organizzazione"));
    }
    for (QLabel* l : detail->findChildren<QLabel*>()) {
      if (l->text() == "Stato:" || l->text() == "Organizzazione:") {
        EXPECT_FALSE(l->isVisibleTo(detail)) << l->text().toStdString();
      }
    }
    EXPECT_EQ(detail->field("signer"), d->signers()[0].value("Firmatario").toString());
    // Valid on open, without looking at revocation: both windows say so.
    EXPECT_TRUE(d->reasonField()->isVisible());
    EXPECT_EQ(d->reasonField()->text(), "revoca non verificata");
    EXPECT_EQ(detail->field("revocation"), "non verificata");
    screenshot(d, shot + "-before");
    detail->revocationButton()->click();
    EXPECT_TRUE(detail->revocationResult()->isVisible());
    *said = detail->revocationResult()->text();
    screenshot(detail, shot);
    // The re-check's records are the document window's too, mark and all.
    EXPECT_EQ(d->signers(), detail->signers());
    if (!d->signers().isEmpty()) {
      const QVariantMap& r = d->signers()[0];
      EXPECT_TRUE(d->validityField()->text().startsWith(
          "Verifica Firma: " + r.value("zevSignatureValidity").toString() + " S/N: "))
          << d->validityField()->text().toStdString();
      const bool ok = r.value("zevCheckImage").toString() == "checkGreen.png";
      EXPECT_EQ(d->reasonField()->isVisible(), !ok);
      if (!ok) {
        EXPECT_EQ(d->reasonField()->text(), "Motivo: " + r.value("ErrorMessage").toString());
        EXPECT_FALSE(r.value("ErrorMessage").toString().isEmpty());
      }
    }
    screenshot(d, shot + "-window");
    return detail->signers();
  }
};

TEST_F(Revocation, RecheckTurnsTheRevokedSignerKoAndKeepsTheGoodOne) {
  const QString good = signedBy("Good Signer", "5101", "root.crl");
  const QString revoked = signedBy("Revoked Signer", "5102", "root.crl");
  world->revoke("root", world->dir() + "/Revoked Signer", "-crl_reason keyCompromise");
  world->crl("root.crl", "root", -60, kDay);
  QString said;

  QList<QVariantMap> records = recheck(revoked, "revoked-after-recheck", &said);
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(said, "Verifica della revoca eseguita");
  EXPECT_EQ(records[0].value("VerificaFirma").toString(), "Firma CAdES Non Valida");
  EXPECT_EQ(records[0].value("zevCheckImage").toString(), "crossRed.png");
  EXPECT_GE(world->requests("root.crl"), 1);

  records = recheck(good, "good-after-recheck", &said);
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(said, "Verifica della revoca eseguita");
  EXPECT_EQ(records[0].value("VerificaFirma").toString(), "Firma CAdES OK");
  EXPECT_EQ(records[0].value("zevCheckImage").toString(), "checkGreen.png");
}

TEST_F(Revocation, RecheckWithTheCrlServerStoppedLeavesNoRecordOk) {
  const QString lonely = signedBy("Lonely Signer", "5103", "other.crl");
  world->crl("other.crl", "root", -60, kDay);
  world->stopServer();
  QString said;
  const QList<QVariantMap> records = recheck(lonely, "server-stopped-after-recheck", &said);
  ASSERT_FALSE(records.isEmpty());
  for (const QVariantMap& r : records) {
    EXPECT_EQ(r.value("zevCheckImage").toString(), "crossRed.png");
    EXPECT_TRUE(r.value("zevSignatureValidity").toString().endsWith("Non Valida"));
  }
}

}  // namespace
