// Revocation against CRLs served on loopback (CrlTestSupport.h: the path
// PKI's root, CRLs made by `openssl ca`, served by httpfix). Envelopes made
// by `openssl cms -sign` open with their signature verified but their
// revocation not yet looked at: no green tick, the neutral mark "in
// verifica", while the document window checks revocation by itself in the
// background; then the revoked signer's record is KO with its reason, the
// good one OK. The detail window's re-check gives the same records to both
// windows; with the CRL server stopped no record is OK, and the "Revoca:"
// line says it was not verified and why. A CRL server that accepts and
// never answers holds no other window, says what is waited for, and the
// checks waiting on it can be cancelled or their windows closed. Every
// road a file opens by (p7m, m7m, TSD, time-stamp token and reply, PDF,
// XML) keeps a revoked signer or authority from showing valid at any
// moment; signing over a revoked signer asks first, naming the check
// still running or its verdict. In a process of its own: the verifier's
// CA list, the path PKI's root, is set once per process.
#include <gtest/gtest.h>

// Before Qt, whose `slots` macro the verifier's headers use as a name.
#include "CrlTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "AppDelegate.h"
#include "AppImages.h"
#include "AppTest.h"
#include "CssmLayer.h"
#include "DettaglioVerifica.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "Parser.h"
#include "RevocationCheck.h"
#include "SigningDialogs.h"
#include "Work.h"
#include "testsupport.h"

namespace {

using apptest::screenshot;
using verifytest::CrlWorld;
using verifytest::kDay;
using verifytest::pki;
using verifytest::q;

CrlWorld* world = nullptr;  // the suite's, for the whole suite

// A check of revocation ends within the verifier's network time-out.
constexpr int kCheckEnds = 180 * 1000;

// A loopback listener that takes connections (the system accepts them for
// it) and never reads nor answers.
struct SilentServer {
  int fd = -1;
  uint16_t port = 0;
  SilentServer() { fd = orvo::testing::loopbackListener(&port); }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + file;
  }
};

// An attached CAdES envelope of a short text signed by a new leaf of root
// (key leaf-inter.key) whose CRL distribution point is the served crlName
// (or the whole URL given).
QString signedBy(const std::string& name, const std::string& serialHex, const std::string& crlName) {
  const std::string where =
      crlName.rfind("http://", 0) == 0 || crlName.rfind("ldap://", 0) == 0 ? crlName : world->url(crlName);
  const std::string leaf =
      world->leaf(name, "root", serialHex,
                  "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + where + "\n");
  const std::string doc = world->dir() + "/" + name + ".txt";
  const std::string out = doc + ".p7m";
  orvo::testing::writeFile(doc, "documento di " + name + "\n");
  EXPECT_EQ(orvo::testing::run("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                               q(doc) + " -signer " + q(leaf + ".pem") + " -inkey " +
                               q(pki("leaf-inter.key")) + " -out " + q(out)),
            0);
  return QString::fromStdString(out);
}

// base.pdf signed as `pdf` (make-pdf-corpus.py --sign) by a new leaf of
// root (key leaf-inter.key) whose CRL distribution point is the served
// crlName: the leaf's path without ".pem", empty when signing failed.
std::string pdfSignedBy(const std::string& name, const std::string& serialHex,
                        const std::string& crlName, const QString& pdf) {
  const std::string leaf = world->leaf(
      name, "root", serialHex,
      "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + world->url(crlName) + "\n");
  const int rc = orvo::testing::run(
      orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") +
      " --sign " + q(apptest::testPdf("base.pdf")) + " " + q(pdf.toStdString()) + " " + q(leaf + ".pem") +
      " " + q(pki("leaf-inter.key")) + " >/dev/null");
  return rc == 0 ? leaf : std::string();
}

// What signing or stamping wrote in the world's folder, by name.
std::string signedOrStamped() {
  return QDir(QString::fromStdString(world->dir()))
      .entryList({"*.tsr", "*.p7m.p7m", "*-firmato*"}, QDir::Files)
      .join(' ')
      .toStdString();
}

// The open window of `file`, or null.
MyDocument* windowOf(const QString& file) {
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == QFileInfo(file).absoluteFilePath()) return d;
  return nullptr;
}

// Watches, as often as events go, what the window of `file` shows of the
// records of `party` (the common name of a signer or of a time-stamp
// authority): every state that showed one valid, and the marks they had
// when the window first showed them.
class ShownStates {
 public:
  ShownStates(const QString& file, const QString& party) : file_(file), party_(party) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }
  void stop() { timer_.stop(); }
  // What showed a record of the party valid.
  const QStringList& shownValid() const { return valid_; }
  // The marks of the party's records at their first showing, in order;
  // empty when none showed.
  const QStringList& firstMarks() const { return first_; }

 private:
  void look() {
    MyDocument* d = windowOf(file_);
    if (!d) return;
    QStringList marks;
    const QList<QVariantMap>& records = d->signers();
    for (const QVariantMap& r : records) {
      if (r.value("Firmatario").toString() != party_) continue;
      marks << r.value("zevCheckImage").toString();
      if (marks.last() == "checkGreen.png" ||
          r.value("zevSignatureValidity").toString().endsWith(" OK"))
        valid_ << r.value("zevSignatureValidity").toString();
    }
    const int shown = d->indexFirmatarioVisualizzato();
    if (shown >= 0 && shown < records.size() &&
        records[shown].value("Firmatario").toString() == party_ &&
        d->validityField()->text().contains(" OK "))
      valid_ << d->validityField()->text();
    if (first_.isEmpty() && d->isVisible()) first_ = marks;
  }

  QString file_, party_;
  QTimer timer_;
  QStringList valid_, first_;
};

class Revocation : public ::testing::Test {
 protected:
  // The verifier's CA list holds the path PKI's root (before its first use
  // in this process); each test has CRLs served of its own.
  static void SetUpTestSuite() {
    // The test service's root too: an m7m's stamp is then valid.
    static const std::string trust = orvo::testing::caListFolder(
        {pki("root.pem"), orvo::testing::testPki().path("root.pem")});
    setenv("ORVO_VERIFY_DIR", trust.c_str(), 1);
    delegate_ = std::make_unique<AppDelegate>();
    DocumentController::shared().setDelegate(delegate_.get());
  }
  static void TearDownTestSuite() {
    DocumentController::shared().setDelegate(nullptr);
    delegate_.reset();
  }
  void SetUp() override {
    crls_ = std::make_unique<CrlWorld>();
    world = crls_.get();
  }
  static inline std::unique_ptr<CrlWorld> crls_;
  static inline std::unique_ptr<AppDelegate> delegate_;
  void TearDown() override {
    for (MyDocument* d : DocumentController::shared().documents()) d->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world = nullptr;
    crls_.reset();
  }

  // Opens `file`: its signatures verify, and until the window's own
  // revocation check ends no record has the green tick.
  static MyDocument* openPending(const QString& file, const QString& shot) {
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(file, true);
    EXPECT_TRUE(d);
    if (!d) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
    EXPECT_FALSE(d->signers().isEmpty());
    EXPECT_TRUE(d->revocationCheck());
    // The signature's own result shows, never an "OK" for the signer
    // while the check runs.
    for (const QVariantMap& r : d->signers()) {
      EXPECT_EQ(r.value("VerificaFirma").toString(), "Firma CAdES integra, revoca in verifica");
      EXPECT_EQ(r.value("zevSignatureValidity").toString(), r.value("VerificaFirma").toString());
      EXPECT_EQ(r.value("zevCheckImage").toString(), RevocationCheck::kPendingImage);
    }
    EXPECT_EQ(d->validityField()->text().section(" S/N: ", 0, 0),
              "Verifica Firma: Firma CAdES integra, revoca in verifica");
    EXPECT_TRUE(d->reasonField()->isVisible());
    EXPECT_TRUE(d->reasonField()->text().startsWith("Revoca in verifica: "))
        << d->reasonField()->text().toStdString();
    EXPECT_TRUE(d->cancelRevocationButton()->isVisible());
    if (!shot.isEmpty()) screenshot(d, shot);
    return d;
  }
  // Waits for the window's revocation check to end.
  static void checked(MyDocument* d) {
    QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), kCheckEnds);
    EXPECT_FALSE(d->cancelRevocationButton()->isVisible());
  }

  static void rechecked(DettaglioVerifica* detail) {
    QTRY_VERIFY_WITH_TIMEOUT(!detail->rechecking(), kCheckEnds);
  }

  // Opens `file`, lets the window check revocation by itself, and re-checks
  // it from the detail window: the records then, and the re-check's own
  // line in `said`.
  QList<QVariantMap> recheck(const QString& file, const QString& shot, QString* said) {
    MyDocument* d = openPending(file, shot + "-checking");
    if (!d) return {};
    checked(d);
    const QList<QVariantMap> own = d->signers();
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
    // The window's own check looked at revocation: both windows say what
    // came of it.
    EXPECT_EQ(detail->signers(), own);
    EXPECT_EQ(detail->field("revocation"), RevocationCheck::revocationText(own[0]));
    EXPECT_TRUE(detail->field("revocation").startsWith("verificata") ||
                detail->field("revocation").startsWith("non verificata: "))
        << detail->field("revocation").toStdString();
    screenshot(d, shot + "-before");
    detail->revocationButton()->click();
    EXPECT_TRUE(detail->rechecking());
    EXPECT_FALSE(detail->revocationButton()->isEnabled());
    rechecked(detail);
    EXPECT_TRUE(detail->revocationButton()->isEnabled());
    EXPECT_TRUE(detail->revocationResult()->isVisible());
    *said = detail->revocationResult()->text();
    screenshot(detail, shot);
    // The re-check's records are the document window's too, mark and all,
    // and the same as the window's own check gave.
    EXPECT_EQ(d->signers(), detail->signers());
    EXPECT_EQ(detail->signers(), own);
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
  EXPECT_EQ(records[0].value("ErrorMessage").toString(), "Certificato del Firmatario revocato");
  EXPECT_EQ(RevocationCheck::revocationText(records[0]),
            "verificata: Certificato del Firmatario revocato");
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
    // Not verified, never valid nor not valid.
    EXPECT_EQ(r.value("zevCheckImage").toString(), kWarningImage);
    EXPECT_EQ(r.value("zevSignatureValidity").toString(), "Firma CAdES non verificata");
    // What happened, not that it was asked.
    EXPECT_EQ(r.value("ErrorMessage").toString(), "Impossibile scaricare la CRL");
    EXPECT_EQ(RevocationCheck::revocationText(r),
              QStringLiteral("non verificata: Impossibile scaricare la CRL (%1: connessione rifiutata)")
                  .arg(QString::fromStdString(world->url("other.crl"))));
  }
}

// Revocation data that tells no current state leaves the record not
// verified, never not valid: its list entry and the signer box say "Firma
// CAdES non verificata" under the warning sign, and the "Revoca:" line names
// the point and the cause the verifier gave, in both windows, as orvo-cli's
// "could not verify" does: an LDAP server that accepts and never answers
// (its time-out reached through ORVO_CRL_DEADLINE_MS), a CRL served past its
// nextUpdate, and that CRL kept in the cache once its server is gone. A
// signer a current CRL lists keeps the cross and "Non Valida".
TEST_F(Revocation, StateNotHadIsNotVerifiedWithItsCause) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const std::string ldap = "ldap://127.0.0.1:" + std::to_string(silent.port);
  const std::string muteUrl = ldap + "/cn=Root%20CRL%2Co=Orvo%20Test%2Cc=IT";
  const QString mute = signedBy("Mute Directory Signer", "5181", muteUrl);
  const QString stale = signedBy("Stale Crl Signer", "5182", "stale.crl");
  const QString listed = signedBy("Listed Crl Signer", "5183", "listed.crl");
  world->crl("stale.crl", "root", -2 * kDay, -kDay);
  world->revoke("root", world->dir() + "/Listed Crl Signer", "-crl_reason keyCompromise");
  world->crl("listed.crl", "root", -60, kDay);
  const QString notFetched = "Impossibile scaricare la CRL";
  const QString expired = "Almeno una delle CRL utilizzate nella verifica e' scaduta";
  const QString revoked = "Certificato del Firmatario revocato";
  const QString staleUrl = QString::fromStdString(world->url("stale.crl"));
  const QString notVerified = "Firma CAdES non verificata";
  const QString notValid = "Firma CAdES Non Valida";
  qputenv("ORVO_CRL_DEADLINE_MS", "300");
  const struct {
    const QString& file;
    bool offline;  // the CRL server stopped first
    QString reason;
    QString line;  // how the "Revoca:" line starts
    const QString& words;  // the list's and the signer box's
    QString mark;
    const char* shot;
  } rows[] = {{mute, false, notFetched,
               "non verificata: " + notFetched + " (" + QString::fromStdString(muteUrl) + ": tempo scaduto",
               notVerified, kWarningImage, "unknown-ldap-silent"},
              {stale, false, expired, "non verificata: " + expired + " (" + staleUrl + ": CRL scaduta il ",
               notVerified, kWarningImage, "unknown-crl-stale"},
              {listed, false, revoked, "verificata: " + revoked, notValid, "crossRed.png", "revoked-listed"},
              {stale, true, expired, "non verificata: " + expired + " (" + staleUrl + ": connessione rifiutata",
               notVerified, kWarningImage, "unknown-cache-stale-offline"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shot);
    if (row.offline) world->stopServer();
    MyDocument* d = openPending(row.file, QString(row.shot) + "-checking");
    ASSERT_TRUE(d);
    checked(d);
    ASSERT_EQ(d->signers().size(), 1);
    const QVariantMap& r = d->signers()[0];
    EXPECT_EQ(r.value("zevCheckImage").toString(), row.mark);
    EXPECT_EQ(r.value("zevSignatureValidity").toString(), row.words);
    EXPECT_EQ(r.value("ErrorMessage").toString(), row.reason);
    const QString line = RevocationCheck::revocationText(r);
    EXPECT_TRUE(line.startsWith(row.line)) << line.toStdString();
    EXPECT_TRUE(d->validityField()->text().startsWith("Verifica Firma: " + row.words + " S/N: "))
        << d->validityField()->text().toStdString();
    EXPECT_EQ(d->reasonField()->text(), "Motivo: " + row.reason);
    screenshot(d, QString(row.shot) + "-window");
    d->detailButton()->click();
    auto* detail = d->findChild<DettaglioVerifica*>();
    ASSERT_TRUE(detail);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(detail));
    EXPECT_EQ(detail->field("revocation"), line);
    const QModelIndex entry = detail->list()->model()->index(0, 0);
    EXPECT_TRUE(entry.data().toString().endsWith("\n" + row.words)) << entry.data().toString().toStdString();
    // Red is for a signer not valid only.
    EXPECT_EQ(entry.data(Qt::ForegroundRole).value<QBrush>().color() == QColor(180, 30, 30),
              row.words == notValid);
    screenshot(detail, row.shot);
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  qunsetenv("ORVO_CRL_DEADLINE_MS");
}

// Every outcome the window can give a signer, as a table: the signer box,
// the detail window's list and its "Motivo:" line say the same, and where
// orvo-cli judges the same file its line gives the same outcome (OK:
// valid; KO naming the point and cause of a state it could not have:
// not verified; any other KO: not valid) and its exit the same verdict.
// A check that could not be made or could not conclude (the revocation
// state unknown, no network, the check cancelled, its program missing or
// ending without a result) is "non verificata" under the warning sign,
// never the tick nor the cross; a signer judged bad (revoked, its digest
// or its signature wrong) keeps the cross.
TEST_F(Revocation, EveryOutcomeIsShownAsOrvoCliJudgesIt) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const std::string cli = RevocationCheck::checker().toStdString();
  const QString valid = signedBy("Current Crl Signer", "5191", "current.crl");
  const QString revoked = signedBy("Revoked Table Signer", "5192", "current.crl");
  world->revoke("root", world->dir() + "/Revoked Table Signer", "-crl_reason keyCompromise");
  world->crl("current.crl", "root", -60, kDay);
  const QString unserved = signedBy("Unserved Table Signer", "5193", "absent.crl");
  const QString offline = signedBy("Offline Signer", "5194", "http://crl.orvo-test.invalid/root.crl");
  const QString waiting = signedBy("Waiting Table Signer", "5195", silent.url("slow.crl"));
  const QString cancelled = signedBy("Cancelled Signer", "5196", silent.url("slow.crl"));
  // The valid envelope altered: a byte of its content (its digest no
  // longer that signed), and the last byte of its signature value.
  const std::string good = orvo::testing::readFile(valid.toStdString());
  std::string digest = good, signature = good;
  const size_t at = digest.find("documento di Current");
  ASSERT_NE(at, std::string::npos);
  digest[at] = 'D';
  signature.back() = static_cast<char>(signature.back() ^ 0x01);
  const QString badDigest = QString::fromStdString(world->dir() + "/digest.txt.p7m");
  const QString badSignature = QString::fromStdString(world->dir() + "/signature.txt.p7m");
  orvo::testing::writeFile(badDigest.toStdString(), digest);
  orvo::testing::writeFile(badSignature.toStdString(), signature);

  enum class Ends { Itself, Cancelled, Running };
  const QString ok = "Firma CAdES OK", pending = "Firma CAdES integra, revoca in verifica",
                notVerified = "Firma CAdES non verificata", notValid = "Firma CAdES Non Valida";
  const struct {
    const char* what;
    QString file;
    Ends ends;
    std::string checker;  // the revocation check's program; empty: orvo-cli
    QString words;        // in the box and the list
    QString mark;
    QString reason;  // "Motivo:" in the box and the detail; empty: orvo-cli's
    int cliExit;     // orvo-cli verify's of the same file; -1: not asked
  } rows[] = {
      {"valid", valid, Ends::Itself, {}, ok, "checkGreen.png", {}, 0},
      {"valid-revocation-not-checked", waiting, Ends::Running, {}, pending, "inVerifica.png", {}, 0},
      {"revoked", revoked, Ends::Itself, {}, notValid, "crossRed.png", {}, 1},
      {"bad-digest", badDigest, Ends::Itself, {}, notValid, "crossRed.png", {}, 1},
      {"bad-signature", badSignature, Ends::Itself, {}, notValid, "crossRed.png", {}, 1},
      {"unknown-revocation", unserved, Ends::Itself, {}, notVerified, kWarningImage, {}, 2},
      {"cancelled", cancelled, Ends::Cancelled, {}, notVerified, kWarningImage,
       "Verifica della revoca annullata", 2},
      {"no-network", offline, Ends::Itself, {}, notVerified, kWarningImage, {}, 2},
      {"checker-missing", valid, Ends::Itself, world->dir() + "/no-such-orvo-cli", notVerified, kWarningImage,
       "Verifica della revoca non riuscita", -1},
      {"checker-without-result", valid, Ends::Itself, "/bin/false", notVerified, kWarningImage,
       "Verifica della revoca non riuscita", -1},
  };
  std::map<QString, QColor> colours;  // of the list's line, by mark
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // What orvo-cli says of the file: with revocation checked (a silent
    // point given up after a short wait), or without for a check still
    // running.
    std::string said;
    const int exit = orvo::testing::run(
        "ORVO_CRL_DEADLINE_MS=300 " + q(cli) + " verify " + (row.ends == Ends::Running ? "--no-crl " : "") +
            q(row.file.toStdString()) + " 2>&1",
        &said);
    if (!row.checker.empty()) qputenv("ORVO_CLI", QByteArray::fromStdString(row.checker));
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(row.file, true);
    ASSERT_TRUE(d);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    if (row.ends == Ends::Itself) checked(d);
    if (row.ends != Ends::Itself)
      QTRY_VERIFY_WITH_TIMEOUT(d->reasonField()->text().contains("in attesa: CRL"), kCheckEnds);
    if (row.ends == Ends::Cancelled) {
      d->cancelRevocationButton()->click();
      checked(d);
    }
    qunsetenv("ORVO_CLI");
    QTRY_VERIFY(!d->textLoading());
    ASSERT_EQ(d->signers().size(), 1);
    const QVariantMap& r = d->signers()[0];
    EXPECT_EQ(r.value("zevCheckImage").toString().toStdString(), row.mark.toStdString());
    EXPECT_EQ(r.value("zevSignatureValidity").toString().toStdString(), row.words.toStdString());
    EXPECT_EQ(d->validityField()->text().section(" S/N: ", 0, 0).toStdString(),
              ("Verifica Firma: " + row.words).toStdString());
    const QString why = r.value("ErrorMessage").toString();
    if (!row.reason.isEmpty()) {
      EXPECT_EQ(why, row.reason);
    }
    if (row.mark == "checkGreen.png" || row.mark == "inVerifica.png") {
      EXPECT_FALSE(d->reasonField()->text().startsWith("Motivo:"));
    } else {
      EXPECT_EQ(d->reasonField()->text(), "Motivo: " + why);
    }
    screenshot(d, QString("outcome-") + row.what);

    // orvo-cli's line and verdict are the window's.
    if (row.cliExit >= 0) {
      static const QRegularExpression line("^signer \"(.*)\": (OK|KO)(?: - (.*))?$",
                                           QRegularExpression::MultilineOption);
      const QRegularExpressionMatch m = line.match(QString::fromStdString(said));
      ASSERT_TRUE(m.hasMatch()) << said;
      EXPECT_EQ(exit, row.cliExit) << said;
      EXPECT_EQ(m.captured(1), r.value("Firmatario").toString());
      const QString cliWhy = m.captured(3);
      // A state it could not have: its point and cause in parentheses.
      const bool unknown = m.captured(2) == "KO" && cliWhy.endsWith(')') && cliWhy.contains(" (");
      const QString cliMark = m.captured(2) == "OK" ? (row.ends == Ends::Running ? "inVerifica.png" : "checkGreen.png")
                              : unknown           ? QString(kWarningImage)
                                                  : QString("crossRed.png");
      EXPECT_EQ(cliMark, row.mark) << said;
      if (m.captured(2) == "KO" && row.ends == Ends::Itself) {
        EXPECT_EQ((r.contains(Parser::kRevocationUnknown)
                       ? why + " (" + r.value(Parser::kRevocationUnknown).toString() + ")"
                       : why)
                      .toStdString(),
                  cliWhy.toStdString());
      }
      const QString verdict = QString::fromStdString(said).trimmed().section('\n', -1);
      EXPECT_EQ(verdict.toStdString(),
                row.cliExit == 0   ? (row.ends == Ends::Running ? "valid (revocation not checked)" : "valid")
                : row.cliExit == 1 ? "not valid"
                                   : "could not verify");
    }

    // The detail window's list says the same, in its outcome's colour.
    d->detailButton()->click();
    auto* detail = d->findChild<DettaglioVerifica*>();
    ASSERT_TRUE(detail);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
    const QModelIndex entry = detail->list()->model()->index(0, 0);
    EXPECT_TRUE(entry.data().toString().endsWith("\n" + row.words)) << entry.data().toString().toStdString();
    const QColor colour = entry.data(Qt::ForegroundRole).value<QBrush>().color();
    if (colours.count(row.mark)) {
      EXPECT_EQ(colours[row.mark], colour);
    }
    colours[row.mark] = colour;
    EXPECT_EQ(detail->field("reason"), row.mark == "checkGreen.png" || row.mark == "inVerifica.png" ? "" : why);
    screenshot(detail, QString("outcome-") + row.what + "-detail");
    detail->close();
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Each outcome its own colour.
  EXPECT_EQ(colours.size(), 4u);
  std::set<QRgb> distinct;
  for (const auto& [mark, colour] : colours) distinct.insert(colour.rgb());
  EXPECT_EQ(distinct.size(), colours.size());
}

// Opened, a revoked signer's envelope never shows the green tick: the
// window checks revocation by itself, with no click, and ends with the
// record KO and its reason, in both windows; a good signer ends OK.
TEST_F(Revocation, OpenedRevokedSignerIsNeverShownValid) {
  const QString good = signedBy("Fine Signer", "5111", "third.crl");
  const QString revoked = signedBy("Listed Signer", "5112", "third.crl");
  world->revoke("root", world->dir() + "/Listed Signer", "-crl_reason keyCompromise");
  world->crl("third.crl", "root", -60, kDay);

  MyDocument* d = openPending(revoked, "revoked-on-open");
  ASSERT_TRUE(d);
  // The detail window opened meanwhile shows the neutral mark too, then
  // the check's records.
  d->detailButton()->click();
  QPointer<DettaglioVerifica> detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  if (d->revocationCheck()) {
    EXPECT_EQ(detail->signers()[0].value("zevCheckImage").toString(), RevocationCheck::kPendingImage);
    EXPECT_EQ(detail->field("revocation"), "in verifica");
    const QString row = detail->list()->model()->index(0, 0).data().toString();
    EXPECT_TRUE(row.endsWith("\nFirma CAdES integra, revoca in verifica")) << row.toStdString();
    screenshot(detail, "revoked-on-open-detail-checking");
  }
  checked(d);
  ASSERT_EQ(d->signers().size(), 1);
  const QVariantMap r = d->signers()[0];
  EXPECT_EQ(r.value("zevCheckImage").toString(), "crossRed.png");
  EXPECT_EQ(r.value("VerificaFirma").toString(), "Firma CAdES Non Valida");
  EXPECT_EQ(d->reasonField()->text(), "Motivo: Certificato del Firmatario revocato");
  EXPECT_EQ(detail->signers(), d->signers());
  EXPECT_EQ(detail->field("revocation"), "verificata: Certificato del Firmatario revocato");
  EXPECT_EQ(detail->field("reason"), "Certificato del Firmatario revocato");
  screenshot(d, "revoked-on-open-checked");
  screenshot(detail, "revoked-on-open-detail-checked");

  MyDocument* fine = openPending(good, {});
  ASSERT_TRUE(fine);
  checked(fine);
  EXPECT_EQ(fine->signers()[0].value("zevCheckImage").toString(), "checkGreen.png");
  EXPECT_FALSE(fine->reasonField()->isVisible());
  EXPECT_EQ(RevocationCheck::revocationText(fine->signers()[0]), "verificata");
  screenshot(fine, "good-on-open-checked");
}

// A CRL server that accepts and never answers: the window says what its
// check waits for; a file opened meanwhile gets its verdict at once; a
// second file as slow, and the detail window's re-check, wait on the
// server beside it, none behind another; each check can be cancelled (the records then stay without the tick and say
// so), and a window closed mid-check goes.
//
// orvo-cli gives up a CRL download after its deadline (kCrlFetchDeadlineMs),
// and a loaded machine may need that long for the steps of the whole test:
// each step that needs a check still waiting opens its window afresh, so
// only that step's own work runs inside the deadline, and every file is
// signed before.
TEST_F(Revocation, SlowCrlServerHoldsNoOtherWindowAndCanBeCancelled) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const std::string slowUrl = silent.url("slow.crl");
  const QString slow = signedBy("Patient Signer", "5121", slowUrl);
  const QString other = signedBy("Other Signer", "5122", "fourth.crl");
  const QString slowToo = signedBy("Patient Too", "5123", slowUrl);
  world->crl("fourth.crl", "root", -60, kDay);
  const QString waitsFor = QStringLiteral("in attesa: CRL %1").arg(QString::fromStdString(slowUrl));
  // The window of `slow`, its check waiting on the server.
  auto waiting = [&](QPointer<MyDocument>& w, const QString& shot) {
    w = openPending(slow, {});
    if (!w) return;
    QTRY_VERIFY_WITH_TIMEOUT(w->reasonField()->text().contains(waitsFor), kCheckEnds);
    EXPECT_EQ(w->reasonField()->text(), "Revoca in verifica: " + waitsFor);
    if (!shot.isEmpty()) screenshot(w, shot);
  };
  // Closed mid-check, it goes at once.
  auto closeWaiting = [](QPointer<MyDocument>& w) {
    QTRY_VERIFY(!w->textLoading());
    w->close();
    QTRY_VERIFY(w.isNull());
  };

  QPointer<MyDocument> d;
  waiting(d, "slow-crl-waiting");
  ASSERT_TRUE(d);

  // Another file, opened meanwhile, is not held behind the silent server:
  // its verdict comes while the first check still waits.
  QPointer<MyDocument> second = DocumentController::shared().openDocumentWithContentsOfFile(other, true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isSigned());
  EXPECT_TRUE(d->revocationCheck());
  checked(second);
  EXPECT_EQ(second->signers()[0].value("zevCheckImage").toString(), "checkGreen.png");
  EXPECT_TRUE(d->revocationCheck());
  EXPECT_EQ(d->reasonField()->text(), "Revoca in verifica: " + waitsFor);
  second->close();
  closeWaiting(d);

  // A second file whose CRL is as slow: both checks wait on the server at
  // once.
  waiting(d, {});
  ASSERT_TRUE(d);
  QPointer<MyDocument> d2 = openPending(slowToo, {});
  ASSERT_TRUE(d2);
  QTRY_VERIFY_WITH_TIMEOUT(d2->reasonField()->text() == "Revoca in verifica: " + waitsFor &&
                               d->reasonField()->text() == "Revoca in verifica: " + waitsFor,
                           kCheckEnds);
  screenshot(d2, "slow-crl-side-by-side");
  d2->cancelRevocationButton()->click();
  checked(d2);
  EXPECT_TRUE(d->revocationCheck());
  EXPECT_EQ(d->reasonField()->text(), "Revoca in verifica: " + waitsFor);
  d2->close();
  closeWaiting(d);

  // The detail window's re-check, asked for later, runs beside the window's
  // own check: both wait on the server, each says so, neither waits for
  // the other.
  waiting(d, {});
  ASSERT_TRUE(d);
  d->detailButton()->click();
  QPointer<DettaglioVerifica> detail = d->findChild<DettaglioVerifica*>();
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  detail->revocationButton()->click();
  ASSERT_TRUE(detail->rechecking());
  EXPECT_TRUE(detail->cancelButton()->isVisible());
  QTRY_VERIFY_WITH_TIMEOUT(detail->revocationResult()->text() == "Verifica della revoca: " + waitsFor,
                           kCheckEnds);
  EXPECT_EQ(d->reasonField()->text(), "Revoca in verifica: " + waitsFor);
  EXPECT_FALSE(d->reasonField()->text().contains("in attesa che finisca"));
  screenshot(detail, "slow-crl-recheck-waiting");
  screenshot(d, "slow-crl-check-queued");

  // The window's check cancelled: its records are not verified (never the
  // tick, nor the cross of a signer not valid) and say why.
  d->cancelRevocationButton()->click();
  checked(d);
  EXPECT_EQ(d->signers()[0].value("zevCheckImage").toString(), kWarningImage);
  EXPECT_EQ(d->reasonField()->text(), "Motivo: Verifica della revoca annullata");
  EXPECT_EQ(d->validityField()->text().section(" S/N: ", 0, 0),
            "Verifica Firma: Firma CAdES non verificata");
  screenshot(d, "slow-crl-cancelled");
  // The re-check cancelled: the same in the detail window, and its
  // records are the document window's.
  EXPECT_TRUE(detail->rechecking());
  detail->cancelButton()->click();
  rechecked(detail);
  EXPECT_EQ(detail->revocationResult()->text(),
            "Verifica della revoca annullata: nessuna firma è data per valida");
  EXPECT_EQ(detail->field("revocation"), "non verificata: Verifica della revoca annullata");
  EXPECT_EQ(detail->field("reason"), "Verifica della revoca annullata");
  for (const QVariantMap& r : detail->signers()) {
    EXPECT_EQ(r.value("zevCheckImage").toString(), kWarningImage);
    EXPECT_EQ(r.value("zevSignatureValidity").toString(), "Firma CAdES non verificata");
  }
  EXPECT_TRUE(detail->list()->model()->index(0, 0).data().toString().endsWith(
      "\nFirma CAdES non verificata"));
  EXPECT_EQ(d->signers(), detail->signers());
  screenshot(detail, "slow-crl-recheck-cancelled");
  d->close();
  QTRY_VERIFY(detail.isNull());

  // A window closed while its check waits on the server goes at once; the
  // verifier is free again for the next file.
  QPointer<MyDocument> closing;
  waiting(closing, {});
  ASSERT_TRUE(closing);
  closeWaiting(closing);
  QPointer<MyDocument> after = DocumentController::shared().openDocumentWithContentsOfFile(other, true);
  ASSERT_TRUE(after);
  checked(after);
  QTRY_VERIFY(!after->textLoading());
  EXPECT_EQ(after->signers()[0].value("zevCheckImage").toString(), "checkGreen.png");
}

// An m7m whose signer is revoked, opened at once with other files: its
// window is pending from its first showing, never with the green tick,
// and its revocation check runs while the stamp's "Verifica temporale
// riuscita" alert stays open; the other files open behind that alert, which
// holds no window but its own.
TEST_F(Revocation, StampAlertOfARevokedM7mHoldsNeitherItsVerdictNorOtherFiles) {
  const QString revoked = signedBy("Stamped Signer", "5141", "sixth.crl");
  const QString others[] = {signedBy("First Other", "5142", "sixth.crl"),
                            signedBy("Second Other", "5143", "sixth.crl")};
  world->revoke("root", world->dir() + "/Stamped Signer", "-crl_reason keyCompromise");
  world->crl("sixth.crl", "root", -60, kDay);
  orvo::testing::TsaServer tsa;
  CssmLayer& cssm = delegate_->cssm();
  const QString oldUrl = cssm.serviceUrl();
  cssm.setServiceUrl(QString::fromStdString(tsa.url()));
  const QString m7m = QString(revoked).replace(".p7m", ".m7m");
  ASSERT_EQ(cssm.marcaturaTemporaleFile(revoked, m7m, QString::fromStdString(tsa.user()),
                                        QString::fromStdString(tsa.password()), true),
            0);
  // Every state the m7m's window shows.
  ShownStates watch(m7m, "Stamped Signer");
  // The alert is read when it shows and answered only at the end; a
  // window that would hold everything behind it is closed after the
  // check's bound, and the test fails.
  QPointer<QWidget> alert;
  QString alertText;
  QList<QVariantMap> whileAlerting;
  bool checkingThen = false;
  QTimer bound;
  bound.setSingleShot(true);
  apptest::onNextModal([&](QWidget* box) {
    alert = box;
    const apptest::Alert a = apptest::readAlert(box);
    alertText = a.text;
    EXPECT_EQ(a.title, "OrvoX");
    // Modal to its own window alone.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    if (MyDocument* d = windowOf(m7m)) {
      EXPECT_EQ(box->parentWidget(), d);
      whileAlerting = d->signers();
      checkingThen = d->revocationCheck() != nullptr;
      screenshot(d, "revoked-m7m-alert-open");
    }
    screenshot(box, "revoked-m7m-alert");
    QObject::connect(&bound, &QTimer::timeout, box, [box] {
      ADD_FAILURE() << "the stamp alert held the application";
      box->close();
    });
    bound.start(kCheckEnds);
  });
  DocumentController::shared().openForUserWhenRunning({m7m, others[0], others[1]});
  QTRY_VERIFY_WITH_TIMEOUT(!alertText.isEmpty(), kCheckEnds);
  EXPECT_TRUE(alertText.startsWith("Verifica temporale riuscita")) << alertText.toStdString();
  // When it showed, the m7m's verdict was pending and its check running
  // (or already ended with the signer revoked).
  ASSERT_FALSE(whileAlerting.isEmpty());
  const QString markThen = whileAlerting[0].value("zevCheckImage").toString();
  EXPECT_TRUE((checkingThen && markThen == RevocationCheck::kPendingImage) ||
              markThen == "crossRed.png")
      << markThen.toStdString() << (checkingThen ? ", checking" : ", no check running");
  // The alert still open: the other files open, and the check ends with
  // the signer revoked.
  QTRY_VERIFY_WITH_TIMEOUT(windowOf(others[0]) && windowOf(others[1]), kCheckEnds);
  MyDocument* d = windowOf(m7m);
  ASSERT_TRUE(d);
  QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), kCheckEnds);
  EXPECT_TRUE(alert && alert->isVisible());
  EXPECT_EQ(d->signers()[0].value("zevCheckImage").toString(), "crossRed.png");
  EXPECT_EQ(d->reasonField()->text(), "Motivo: Certificato del Firmatario revocato");
  screenshot(d, "revoked-m7m-checked-alert-open");
  bound.stop();
  if (alert) apptest::clickButton(alert, "Ok");
  for (const QString& f : others) checked(windowOf(f));
  watch.stop();
  cssm.setServiceUrl(oldUrl);
  EXPECT_TRUE(watch.shownValid().isEmpty()) << watch.shownValid().join(" | ").toStdString();
  EXPECT_EQ(watch.firstMarks().join(' ').toStdString(), RevocationCheck::kPendingImage);
  EXPECT_EQ(d->signers()[0].value("VerificaFirma").toString(), "Firma CAdES Non Valida");
  for (const char* id : {"sign", "mark", "signAndMark"})
    EXPECT_FALSE(d->toolbarItem(id)->isEnabled()) << id;
  for (const QString& f : others)
    EXPECT_EQ(windowOf(f)->signers()[0].value("zevCheckImage").toString(), "checkGreen.png");
}

// A DER length's octets.
std::string derLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string octets;
  for (; n > 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | octets.size()) + octets;
}

// Every road a signed or time-stamped file opens by, each file made over
// a certificate revoked an hour before (a signer of root, or a time-stamp
// authority whose token is dated after that), all opened at once: each
// window shows the party's record pending ("in verifica") from its first
// showing, never valid at any moment, and ends with it KO and its reason.
// An XML signature by xmlsec1 (make-xades.sh), a PDF signed through openssl
// (make-pdf-corpus.py --sign), time-stamped data of the envelope
// (make-tsd.sh), a bare token and its reply by `openssl cms`.
TEST_F(Revocation, EveryRoadShowsARevokedPartyPendingThenKo) {
  using orvo::testing::run;
  using orvo::testing::sourceDir;
  const time_t now = std::time(nullptr);
  const std::string dir = world->dir();
  // A leaf of root valid from two days ago, revoked an hour ago.
  auto revokedLeaf = [&](const std::string& name, const std::string& serialHex) {
    const std::string leaf = world->leafBetween(
        name, "root", serialHex,
        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + world->url("roads.crl") + "\n",
        now - 2 * kDay, now + 3650 * kDay);
    world->revoke("root", leaf, "-crl_reason keyCompromise");
    world->revokedAt("root", serialHex, now - 3600);
    return leaf;
  };
  const std::string key = pki("leaf-inter.key");
  const std::string doc = dir + "/verbale.txt";
  orvo::testing::writeFile(doc, "Verbale della seduta\n");

  const std::string p7mSigner = revokedLeaf("Envelope Signer", "5151");
  const std::string p7m = dir + "/busta.txt.p7m";
  ASSERT_EQ(run("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " + q(doc) +
                " -signer " + q(p7mSigner + ".pem") + " -inkey " + q(key) + " -out " + q(p7m)),
            0);

  const std::string tsdSigner = revokedLeaf("Stamped Data Signer", "5152");
  const std::string inner = dir + "/dati.txt.p7m";
  ASSERT_EQ(run("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " + q(doc) +
                " -signer " + q(tsdSigner + ".pem") + " -inkey " + q(key) + " -out " + q(inner)),
            0);
  const std::string parts = dir + "/tsd";
  ASSERT_EQ(run("mkdir -p " + q(parts) + " && " + q(sourceDir() + "/testing/cms/make-tsd.sh") + " " +
                q(inner) + " " + q(orvo::testing::testPki().dir) + " " + q(parts) + " >/dev/null"),
            0);
  const std::string tsd = inner + ".tsd";
  ASSERT_EQ(run("cp " + q(parts + "/tsd-nometa.tsd") + " " + q(tsd)), 0);

  // The authority revoked an hour before its token's genTime.
  const std::string authority =
      world->tsaLeaf("Revoked Authority", "root", "5153", "roads.crl");
  world->revoke("root", authority, "-crl_reason keyCompromise");
  world->revokedAt("root", "5153", now - 7200);
  std::string hash;
  ASSERT_EQ(run("openssl dgst -sha256 -r " + q(doc) + " | cut -c1-64", &hash), 0);
  hash = hash.substr(0, 64);
  const std::string token = world->tokenAt(authority, now - 3600, hash);
  const std::string tst = doc + ".tst", tsr = doc + ".tsr";
  ASSERT_EQ(run("cp " + q(token) + " " + q(tst)), 0);
  // A reply granting the token: PKIStatusInfo { granted } then the token.
  const std::string reply = std::string("\x30\x03\x02\x01\x00", 5) + orvo::testing::readFile(token);
  orvo::testing::writeFile(tsr, "\x30" + derLength(reply.size()) + reply);

  const std::string pdfSigner = revokedLeaf("Pdf Signer", "5154");
  const std::string pdf = dir + "/atto.pdf";
  ASSERT_EQ(run(orvo::testing::python() + " " + q(sourceDir() + "/testing/verify/make-pdf-corpus.py") +
                " --sign " + q(apptest::testPdf("base.pdf")) + " " + q(pdf) + " " + q(pdfSigner + ".pem") +
                " " + q(key) + " >/dev/null"),
            0);

  const std::string xmlSigner = revokedLeaf("Xml Signer", "5155");
  const std::string xml = dir + "/fattura.xml";
  ASSERT_EQ(run(q(sourceDir() + "/testing/verify/make-xades.sh") + " --signer " +
                q(orvo::testing::testPki().dir) + " " + q(xmlSigner + ".pem") + " " + q(key) + " " +
                q(xml) + " " + verifytest::utcText(now - 60, "%Y-%m-%dT%H:%M:%SZ") + " >/dev/null"),
            0);
  world->crl("roads.crl", "root", -60, kDay);

  const char* signerRevoked = "Certificato del Firmatario revocato";
  const struct Road {
    const char* kind;
    std::string file;
    QString party, reason;
  } roads[] = {
      {"p7m", p7m, "Envelope Signer", signerRevoked},
      {"tsd", tsd, "Stamped Data Signer", signerRevoked},
      {"tst", tst, "Revoked Authority", "Certificato di Marca revocato"},
      {"tsr", tsr, "Revoked Authority", "Certificato di Marca revocato"},
      {"pdf", pdf, "Pdf Signer", signerRevoked},
      {"xml", xml, "Xml Signer", signerRevoked},
  };
  QStringList files;
  for (const Road& r : roads) files << QString::fromStdString(r.file);
  std::map<QString, ShownStates> watches;
  for (const Road& r : roads) watches.try_emplace(QString::fromStdString(r.file), QString::fromStdString(r.file), r.party);
  DocumentController::shared().openForUserWhenRunning(files);
  for (const Road& r : roads) {
    SCOPED_TRACE(r.kind);
    const QString file = QString::fromStdString(r.file);
    QTRY_VERIFY_WITH_TIMEOUT(windowOf(file) && !windowOf(file)->signers().isEmpty(), kCheckEnds);
    QPointer<MyDocument> d = windowOf(file);
    if (d->revocationCheck()) screenshot(d, QStringLiteral("revoked-%1-pending").arg(r.kind));
    // Judged: no record of the party waits any more.
    QTRY_VERIFY_WITH_TIMEOUT(
        d && !d->revocationCheck() && std::none_of(d->signers().cbegin(), d->signers().cend(), [&](const QVariantMap& rec) {
          return rec.value("zevCheckImage").toString() == RevocationCheck::kPendingImage;
        }),
        kCheckEnds);
    ShownStates& watch = watches.at(file);
    watch.stop();
    EXPECT_TRUE(watch.shownValid().isEmpty()) << watch.shownValid().join(" | ").toStdString();
    // From its first showing, pending while the check ran.
    EXPECT_EQ(watch.firstMarks().join(' ').toStdString(), RevocationCheck::kPendingImage);
    // Then KO, with its reason.
    QStringList reasons;
    for (const QVariantMap& rec : d->signers()) {
      if (rec.value("Firmatario").toString() != r.party) continue;
      EXPECT_EQ(rec.value("zevCheckImage").toString(), "crossRed.png");
      reasons << rec.value("ErrorMessage").toString();
    }
    EXPECT_EQ(reasons.join(" | ").toStdString(), r.reason.toStdString());
    // The box shows the party's record.
    while (d->indexFirmatarioVisualizzato() < d->signers().size() - 1 &&
           d->signers()[d->indexFirmatarioVisualizzato()].value("Firmatario").toString() != r.party)
      d->goRight();
    EXPECT_EQ(d->reasonField()->text().toStdString(), ("Motivo: " + r.reason).toStdString());
    screenshot(d, QStringLiteral("revoked-%1-checked").arg(r.kind));
  }
  // No road had anything to tell in an alert.
  for (MyDocument* d : DocumentController::shared().documents())
    for (QMessageBox* box : d->findChildren<QMessageBox*>())
      ADD_FAILURE() << apptest::describe(box).toStdString();
}

// Signing or stamping over an envelope or a PDF whose signer is revoked
// asks first, naming what is known: acted on while the window's check
// runs, the question says so; the check ending before the answer, "OK" is
// asked again with the verdict. Once checked, every action of the window
// names the verdict and asks.
TEST_F(Revocation, SigningOverARevokedSignerNamesTheVerdictOnceKnown) {
  const QString p7m = signedBy("Revoked Envelope", "5161", "eighth.crl");
  const QString pdf = QString::fromStdString(world->dir() + "/atto.pdf");
  const std::string pdfSigner = pdfSignedBy("Revoked Pdf", "5162", "eighth.crl", pdf);
  ASSERT_FALSE(pdfSigner.empty());
  world->revoke("root", world->dir() + "/Revoked Envelope", "-crl_reason keyCompromise");
  world->revoke("root", pdfSigner, "-crl_reason keyCompromise");
  world->crl("eighth.crl", "root", -60, kDay);

  const struct {
    QString file;
    const char* acted;  // while the check runs
    const char* shot;
  } rows[] = {{p7m, "sign", "revoked-p7m"}, {pdf, "signPDF", "revoked-pdf"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shot);
    const bool isPdf = row.file.endsWith(".pdf");
    const QString name = QFileInfo(row.file).fileName();
    const QString revoked =
        QStringLiteral("La firma di %1 non è valida: Certificato del Firmatario revocato").arg(name);
    const apptest::ActionOverFile acted = [&] {
      for (const apptest::ActionOverFile& a : apptest::actionsOverFile(isPdf))
        if (QString(a.id) == row.acted) return a;
      return apptest::ActionOverFile{};
    }();
    // Acted on at once: its check has had no event to end by.
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(row.file, true);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->revocationCheck());
    QStringList asked;
    apptest::onNextModal([&](QWidget* running) {
      const apptest::Alert a = apptest::readAlert(running);
      asked << a.text;
      EXPECT_EQ(a.title.toStdString(), acted.title.toStdString());
      EXPECT_EQ(a.buttons.join(' ').toStdString(), "OK Annulla");
      screenshot(running, QString(row.shot) + "-asked-while-checking");
      // The check ends while the question waits; "OK" then asks again.
      QTRY_VERIFY_WITH_TIMEOUT(!d->revocationCheck(), kCheckEnds);
      apptest::onNextModal([&](QWidget* again) {
        const apptest::Alert b = apptest::readAlert(again);
        asked << b.text;
        EXPECT_EQ(b.title.toStdString(), acted.title.toStdString());
        screenshot(again, QString(row.shot) + "-asked-again");
        apptest::clickButton(again, "Annulla");
      });
      apptest::clickButton(running, "OK");
    });
    d->toolbarItem(acted.id)->trigger();
    EXPECT_EQ(asked.join(" | ").toStdString(),
              (QStringLiteral("La verifica della revoca della firma di %1 è ancora in corso: la firma "
                              "non è ancora data per valida.\n\n%2")
                   .arg(name, acted.question) +
               " | " + revoked + "\n\n" + acted.question)
                  .toStdString());
    EXPECT_EQ(d->reasonField()->text().toStdString(), "Motivo: Certificato del Firmatario revocato");
    screenshot(d, QString(row.shot) + "-checked");
    for (const apptest::ActionOverFile& a : apptest::actionsOverFile(isPdf))
      apptest::expectAskedFirst(d, a, revoked, row.shot);
    d->close();
  }
  EXPECT_EQ(signedOrStamped(), "");
}

// A revocation check that could not have the status (its CRL not served,
// or the check cancelled) leaves no signature valid: every action that
// signs, stamps or saves over the file names that verdict and asks first,
// as it does over a revoked signer.
TEST_F(Revocation, ActingOverAFileWhoseRevocationWasNotCheckedAsksFirst) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const QString unserved = signedBy("Unserved Signer", "5171", "absent.crl");
  const QString waiting = signedBy("Waiting Signer", "5172", silent.url("slow.crl"));
  const QString pdf = QString::fromStdString(world->dir() + "/verbale.pdf");
  ASSERT_FALSE(pdfSignedBy("Unserved Pdf", "5173", "absent.crl", pdf).empty());

  const struct {
    QString file;
    bool cancelled;  // the check cancelled from the window, else left to end
    const char* reason;
    const char* mark;  // not verified when the verifier could not have the state
    const char* shot;
  } rows[] = {{unserved, false, "Impossibile scaricare la CRL", kWarningImage, "crl-unserved-p7m"},
              {pdf, false, "Impossibile scaricare la CRL", kWarningImage, "crl-unserved-pdf"},
              {waiting, true, "Verifica della revoca annullata", kWarningImage, "check-cancelled-p7m"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shot);
    MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(row.file, true);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->revocationCheck());
    if (row.cancelled) {
      QTRY_VERIFY_WITH_TIMEOUT(d->reasonField()->text().contains("in attesa: CRL"), kCheckEnds);
      d->cancelRevocationButton()->click();
    }
    checked(d);
    ASSERT_FALSE(d->signers().isEmpty());
    // What the verdict on open found is not in question: the revocation
    // check alone keeps the signature from being valid.
    EXPECT_EQ(d->verdictOnOpen()[0].value("zevCheckImage").toString(), "checkGreen.png");
    EXPECT_EQ(d->signers()[0].value("zevCheckImage").toString(), row.mark);
    EXPECT_EQ(d->signers()[0].value("ErrorMessage").toString().toStdString(), row.reason);
    EXPECT_EQ(d->reasonField()->text().toStdString(), std::string("Motivo: ") + row.reason);
    QTRY_VERIFY(!d->textLoading());
    screenshot(d, QString(row.shot) + "-checked");
    const bool isPdf = row.file.endsWith(".pdf");
    std::vector<apptest::ActionOverFile> actions = apptest::actionsOverFile(isPdf);
    if (!isPdf)
      actions.push_back({"saveOrigin", "Salva Originale", "Salvare comunque il documento originale?",
                         "Salva Originale"});
    // Not verified, never said not valid.
    const QString verdict = QStringLiteral("La firma di %1 non è stata verificata: %2")
                                .arg(QFileInfo(row.file).fileName(), QString::fromUtf8(row.reason));
    for (const apptest::ActionOverFile& a : actions) apptest::expectAskedFirst(d, a, verdict, row.shot);
    d->close();
  }
  EXPECT_EQ(signedOrStamped(), "");
}

// The sheet over work that holds the verifier itself waits for nothing: it
// never names its own work as what it waits for.
TEST_F(Revocation, SheetOfWorkThatHoldsTheVerifierWaitsForNothing) {
  OperazioneInCorso sheet(nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool working = false, looked = false;
  QString said = QStringLiteral("(not looked at)");
  QTimer poll;
  poll.setInterval(0);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!working) return;
    }
    poll.stop();
    sheet.run();  // tells what it waits for now
    said = sheet.waitingText();
    std::lock_guard<std::mutex> lock(m);
    looked = true;
    cv.notify_all();
  });
  sheet.run();
  poll.start();
  runOffGuiThread(
      [&] {
        std::unique_lock<std::mutex> lock(m);
        working = true;
        cv.wait(lock, [&] { return looked; });
      },
      QStringLiteral("la firma di a.txt"));
  sheet.stop();
  EXPECT_EQ(said.toStdString(), "");
}

// A file opened while other work holds the verifier: its sheet says what
// it waits for, and "Annulla" gives up the opening.
TEST_F(Revocation, SheetSaysWhatTheVerdictWaitsForAndCanBeCancelled) {
  const QString file = signedBy("Waiting Signer", "5131", "fifth.crl");
  world->crl("fifth.crl", "root", -60, kDay);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  QPointer<MyDocument> given;
  bool returned = false;
  QString said;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const QList<MyDocument*> open = DocumentController::shared().documents();
    MyDocument* d = open.isEmpty() ? nullptr : open.last();
    if (!d || !said.isEmpty() || !d->operazioneInCorso()->isVisible() ||
        d->operazioneInCorso()->waitingText().isEmpty())
      return;
    said = d->operazioneInCorso()->waitingText();
    EXPECT_TRUE(d->operazioneInCorso()->cancelButton()->isVisible());
    screenshot(d->operazioneInCorso(), "sheet-waiting");
    d->operazioneInCorso()->cancelButton()->click();
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  });
  poll.start();
  runOffGuiThread(
      [&] {
        QMetaObject::invokeMethod(
            qApp,
            [&] {
              given = DocumentController::shared().openDocumentWithContentsOfFile(file, true);
              returned = true;
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
      },
      QStringLiteral("la prova in corso"));
  QTRY_VERIFY(returned);
  poll.stop();
  EXPECT_EQ(said, "In attesa che finisca la prova in corso");
  EXPECT_TRUE(given.isNull());
  EXPECT_TRUE(DocumentController::shared().documents().isEmpty());
}

// Two windows check signers under one CRL at the same time, each in a
// process of its own, both reading and saving the CRL cache they share:
// each ends with its own verdict, a window closed while its check runs
// leaves the other's check whole, and the cache they leave is whole: the
// next check of both reads it and fetches the CRL no more than once per
// check, with the same verdicts.
TEST_F(Revocation, TwoWindowsSharingTheCrlCacheEachGetTheirOwnVerdict) {
  const QString good = signedBy("Shared Good", "5141", "shared.crl");
  const QString revoked = signedBy("Shared Revoked", "5142", "shared.crl");
  const QString third = signedBy("Shared Third", "5143", "shared.crl");
  world->revoke("root", world->dir() + "/Shared Revoked", "-crl_reason keyCompromise");
  world->crl("shared.crl", "root", -60, kDay);
  const auto expectVerdict = [](MyDocument* d, bool isRevoked) {
    ASSERT_EQ(d->signers().size(), 1);
    const QVariantMap r = d->signers()[0];
    EXPECT_EQ(r.value("zevCheckImage").toString(), isRevoked ? "crossRed.png" : "checkGreen.png");
    EXPECT_EQ(r.value("VerificaFirma").toString(),
              isRevoked ? "Firma CAdES Non Valida" : "Firma CAdES OK");
    EXPECT_EQ(RevocationCheck::revocationText(r),
              isRevoked ? "verificata: Certificato del Firmatario revocato" : "verificata");
  };

  int checks = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The checks started one beside the other; the third window closed
    // while its own may still run.
    QPointer<MyDocument> closing = openPending(third, {});
    MyDocument* bad = openPending(revoked, {});
    MyDocument* fine = openPending(good, round == 0 ? "shared-cache-checking" : QString());
    ASSERT_TRUE(closing && bad && fine);
    // The local server answers at once: on a fast build a check may have
    // ended already (a window closed mid-check is shown with a server that
    // never answers, in SlowCrlServerHoldsNoOtherWindowAndCanBeCancelled).
    closing->close();
    checks += 3;
    checked(bad);
    checked(fine);
    expectVerdict(bad, true);
    expectVerdict(fine, false);
    if (round == 0) {
      screenshot(bad, "shared-cache-revoked");
      screenshot(fine, "shared-cache-good");
    }
    bad->close();
    fine->close();
    QTRY_VERIFY(closing.isNull() || !closing->isVisible());
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // At most one fetch per check, whoever saved the cache last.
  EXPECT_GE(world->requests("shared.crl"), 1);
  EXPECT_LE(world->requests("shared.crl"), checks);
  // The cache file the checks left is whole: a check of the revoked file
  // alone still finds it revoked.
  MyDocument* again = openPending(revoked, {});
  ASSERT_TRUE(again);
  checked(again);
  expectVerdict(again, true);
}

// Two windows' work overlapping: the first window's work holds the
// verifier, the second's, started meanwhile, waits for it. The second
// window's sheet names the first's work; the first's waits for nothing and
// says so, never naming its own work nor the second's.
TEST_F(Revocation, OverlappingSheetsEachNameOnlyWhatTheyWaitFor) {
  QWidget first, second;
  OperazioneInCorso firstSheet(&first), secondSheet(&second);
  // Each sheet's text after each of its own looks.
  auto said = [](OperazioneInCorso& sheet, QStringList& out) {
    auto* ticker = sheet.findChild<QTimer*>();
    EXPECT_TRUE(ticker);
    if (ticker) QObject::connect(ticker, &QTimer::timeout, &sheet, [&] { out.append(sheet.waitingText()); });
  };
  QStringList firstSaid, secondSaid;
  said(firstSheet, firstSaid);
  said(secondSheet, secondSaid);
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  // Whatever happens to the checks, the first work ends.
  const auto letGo = [&] {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  };
  firstSheet.run();
  // Inside the first work's run: the second's, run while the first holds.
  QTimer::singleShot(0, [&] {
    const std::unique_ptr<void, std::function<void(void*)>> end(&m, [&](void*) { letGo(); });
    QTRY_VERIFY([&] {
      std::lock_guard<std::mutex> lock(m);
      return holding;
    }());
    secondSheet.run();
    // Inside the second work's run.
    QTimer::singleShot(0, [&] {
      const std::unique_ptr<void, std::function<void(void*)>> end(&m, [&](void*) { letGo(); });
      // The second sheet has said what it waits for, and the first has
      // looked twice since.
      QTRY_VERIFY(secondSaid.contains("In attesa che finisca la firma di a.txt"));
      const qsizetype seen = firstSaid.size();
      QTRY_VERIFY(firstSaid.size() >= seen + 2);
      screenshot(&firstSheet, "overlap-first-sheet");
      screenshot(&secondSheet, "overlap-second-sheet");
      EXPECT_EQ(firstSheet.waitingText().toStdString(), "");
      EXPECT_EQ(secondSheet.waitingText().toStdString(), "In attesa che finisca la firma di a.txt");
    });
    runOffGuiThread([] {}, QStringLiteral("la verifica di b.p7m"));
    secondSheet.stop();
  });
  runOffGuiThread(
      [&] {
        std::unique_lock<std::mutex> lock(m);
        holding = true;
        cv.wait(lock, [&] { return release; });
      },
      QStringLiteral("la firma di a.txt"));
  firstSheet.stop();
  QTRY_VERIFY(!secondSheet.isVisible());
  for (const QString& t : firstSaid) EXPECT_TRUE(t.isEmpty()) << "the first sheet said " << t.toStdString();
  for (const QString& t : secondSaid)
    EXPECT_TRUE(t.isEmpty() || t == "In attesa che finisca la firma di a.txt") << t.toStdString();
}

}  // namespace
