// The web time-stamp client against the local service: the forms as sent,
// replies and failures as results.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <string>

#include "CssmLayer.h"
#include "CssmTestSupport.h"
#include "testsupport.h"
#include "vtTsReply.h"

namespace {

using cssmtest::q;
using orvo::testing::TsaServer;
using orvo::testing::writeFile;

// The raw bodies of the log, in order.
std::vector<std::string> bodies(const std::string& log) {
  std::vector<std::string> out;
  const std::string key = "\"raw\": \"";
  for (size_t at = 0; (at = log.find(key, at)) != std::string::npos;) {
    at += key.size();
    out.push_back(log.substr(at, log.find('"', at) - at));
  }
  return out;
}

class Web : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = new TsaServer; }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  void SetUp() override { dir_ = orvo::testing::makePrivateTempDir("web"); }
  static TsaServer* tsa_;
  std::string dir_;
  const QString user = q(TsaServer::user()), password = q(TsaServer::password());
};
TsaServer* Web::tsa_ = nullptr;

// The forms in their order, every value percent-encoded: the password's
// "&+%=è" reaches the service whole.
TEST_F(Web, FormsAreSentEncodedInTheirOrder) {
  CssmLayer cssm;
  writeFile(dir_ + "/doc", "documento");
  ASSERT_EQ(cssm.digest(q(dir_ + "/doc")), 0);
  const size_t before = bodies(tsa_->log()).size();
  ASSERT_EQ(cssm.writeTemporalMark(q(tsa_->url()), user, password), 0)
      << cssm.temporalMark().toStdString();
  vt::ts::Token token;
  const QByteArray stamp = cssm.temporalMark().toUtf8();
  EXPECT_EQ(vt::ts::checkBase64Reply(stamp.toStdString(), "SHA1", cssm.digestBytes().toStdString(),
                                     token),
            vt::ts::ReplyFault::None);
  EXPECT_EQ(cssm.temporalMarkData(), stamp);
  const QString hash(64, QLatin1Char('a'));
  ASSERT_EQ(cssm.writeTemporalMarkForCadesT(q(tsa_->url()), hash, user, password), 0);
  EXPECT_EQ(cssm.verifyTemporalMark(q(tsa_->url()), user, password),
            QStringLiteral("42 marche disponibili"));
  ASSERT_EQ(cssm.writeTemporalMark(q(tsa_->url()), user, password), 0);
  const QString mark = cssm.temporalMark();
  ASSERT_EQ(cssm.verificaHash(q(tsa_->url())), 0) << cssm.temporalMark().toStdString();
  EXPECT_LT(std::abs(cssm.markDate().secsTo(QDateTime::currentDateTimeUtc())), 120);
  EXPECT_EQ(cssm.markSerialNumber().size(), 8);

  const auto sent = bodies(tsa_->log());
  ASSERT_EQ(sent.size(), before + 5);
  const std::string pw = "p%26%2B%25%3D%C3%A8%20ok";
  const std::string sha1 = cssm.digest().toStdString();
  EXPECT_EQ(sent[before],
            "fTIPO=HASH-MARCA&fUSER=mario&fPSW=" + pw + "&fHASH=" + sha1 + "&fSERIAL_NUMBER=0");
  EXPECT_EQ(sent[before + 1], "fTIPO=HASH-MARCA&fUSER=mario&fPSW=" + pw +
                                  "&fHASH=" + hash.toStdString() + "&fSERIAL_NUMBER=0");
  EXPECT_EQ(sent[before + 2], "fTIPO=CONTA-MARCA&fUSER=mario&fPSW=" + pw);
  // The stamp text goes back with its "+", "/" and line ends encoded.
  std::string marca = QUrl::toPercentEncoding(mark).toStdString();
  EXPECT_EQ(sent[before + 4], "fTIPO=VERIFICAHASH-ESITO&fUSER=RQVELTA&fHASH=" + sha1 +
                                  "&fSERIAL_NUMBER=0&fMARCA=" + marca);
  EXPECT_EQ(marca.find('+'), std::string::npos);
  EXPECT_NE(tsa_->log().find("\"content_type\": \"application/x-www-form-urlencoded\""),
            std::string::npos);
}

// Service errors, bad statuses, silence and no server: failures, in time.
TEST_F(Web, FailuresAreResults) {
  CssmLayer cssm;
  const QString hash(64, QLatin1Char('b'));
  // An error report keeps its text.
  EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(tsa_->url("errno")), hash, user, password), 24);
  EXPECT_TRUE(cssm.temporalMark().startsWith(QStringLiteral("ERRNO=4300")));
  EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(tsa_->url()), hash, user, QStringLiteral("p&")), 24);
  EXPECT_TRUE(cssm.temporalMark().contains(QStringLiteral("credenziali errate")));
  EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(tsa_->url("notutf8")), hash, user, password), 24);
  // A redirect is not followed: the password goes nowhere else.
  const size_t sent = bodies(tsa_->log()).size();
  EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(tsa_->url("redirect")), hash, user, password), 24);
  EXPECT_EQ(bodies(tsa_->log()).size(), sent + 1);
  // A dead port: nothing listens there once the socket is closed.
  const std::string dead = "http://127.0.0.1:9/cdie/DtsService";
  const QString fixedText =
      QStringLiteral("Impossibile recuperare le informazioni relative alla marcatura temporale!");
  // "drip" sends a whole reply, 2 bytes a second: past the deadline it is no
  // reply. "silent" keeps the connection open until the client closes it:
  // only the request's own time-out ends that wait.
  CssmLayer::setRequestTimeoutForTests(0);
  for (const std::string& url : {tsa_->url("http500"), tsa_->url("silent"), tsa_->url("drip"), dead}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(url), hash, user, password), 24);
    EXPECT_TRUE(cssm.temporalMark().isEmpty());
    EXPECT_EQ(cssm.verificaHash(q(url)), 2);
    EXPECT_EQ(cssm.verifyTemporalMark(q(url), user, password), fixedText);
  }
  // No address set (an empty or missing setting): said so, nothing sent.
  const size_t before = bodies(tsa_->log()).size();
  for (const QString& none : {QString(), QStringLiteral("  ")}) {
    EXPECT_EQ(cssm.verifyTemporalMark(none, user, password),
              fixedText + "\nIndirizzo del servizio di marcatura temporale non impostato.");
    EXPECT_EQ(cssm.writeTemporalMarkForCadesT(none, hash, user, password), 24);
    EXPECT_EQ(cssm.verificaHash(none), 2);
  }
  EXPECT_EQ(bodies(tsa_->log()).size(), before);
}

// Messages and log lines of this thread's Qt logging, kept by the handler.
QStringList* gLogged = nullptr;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (gLogged) gLogged->append(text);
}

// A URL's user and password are never printed or logged: a transfer that
// fails (refused, a 500, a redirect, no host) is told with the service's
// host and Qt's reason, never with the account the address carried.
TEST_F(Web, AUrlsUserAndPasswordAreNeverPrinted) {
  CssmLayer cssm;
  const QString hash(64, QLatin1Char('c'));
  const auto withAccount = [](std::string url) {
    return url.replace(0, 7, "http://utente:segreto@");
  };
  QStringList logged;
  gLogged = &logged;
  const QtMessageHandler before = qInstallMessageHandler(keepMessage);
  CssmLayer::setRequestTimeoutForTests(0);
  for (const std::string& url :
       {withAccount("http://127.0.0.1:9/cdie/DtsService"), withAccount(tsa_->url("http500")),
        withAccount(tsa_->url("redirect")), std::string("http://utente:segreto@/cdie")}) {
    SCOPED_TRACE(url);
    logged.clear();
    EXPECT_EQ(cssm.writeTemporalMarkForCadesT(q(url), hash, user, password), 24);
    const QString told = CssmLayer::lastRequestFailure() + "\n" + CssmLayer::serviceName(q(url)) +
                         "\n" + logged.join(QLatin1Char('\n'));
    EXPECT_FALSE(told.contains(QStringLiteral("segreto"))) << told.toStdString();
    EXPECT_FALSE(told.contains(QStringLiteral("utente"))) << told.toStdString();
    EXPECT_FALSE(CssmLayer::lastRequestFailure().isEmpty());
  }
  qInstallMessageHandler(before);
  gLogged = nullptr;
}

// The form holds the password: once the request is over its bytes are
// zero, also in a copy that shared them, whatever the answer.
TEST_F(Web, TheSentFormIsWipedInPlace) {
  const QByteArray text = QByteArrayLiteral("fTIPO=CONTA-MARCA&fUSER=mario&fPSW=segreto%26x");
  const std::string dead = "http://127.0.0.1:9/cdie/DtsService";
  const struct {
    std::string url;
    bool answered;
  } cases[] = {{tsa_->url(), true}, {tsa_->url("http500"), false}, {dead, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    QByteArray form(text.constData(), text.size());
    const QByteArray shared = form;
    QByteArray reply;
    EXPECT_EQ(CssmLayer::post(q(c.url), form, reply), c.answered);
    ASSERT_EQ(shared.size(), text.size());
    EXPECT_EQ(shared, QByteArray(text.size(), '\0'));
    EXPECT_EQ(form, QByteArray(text.size(), '\0'));
  }
  EXPECT_EQ(bodies(tsa_->log()).back(), text.toStdString());
}

// The fixed verification answer read the same whatever the local time zone.
TEST_F(Web, VerificationReplyIsReadInUtc) {
  const std::string saved = getenv("TZ") ? getenv("TZ") : "";
  for (const char* tz : {"Europe/Rome", "America/New_York"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    CssmLayer cssm;
    cssm.setTemporalMark(QStringLiteral("XYZ"));
    ASSERT_EQ(cssm.verificaHash(q(tsa_->url("fixed"))), 0);
    EXPECT_EQ(cssm.markDate(), QDateTime(QDate(2012, 3, 1), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(cssm.markDate().toUTC().toString(Qt::ISODate),
              QStringLiteral("2012-03-01T10:00:00Z"));
    EXPECT_EQ(cssm.markSerialNumber(), QStringLiteral("0000ABCD"));
  }
  if (saved.empty())
    unsetenv("TZ");
  else
    setenv("TZ", saved.c_str(), 1);
  tzset();
  // Replies that are not a whole verification are 1.
  struct Case {
    const char* text;
    int want;
  };
  EXPECT_FALSE(CssmLayer::utc2Date(QStringLiteral("2012030110000")).isValid());
  EXPECT_FALSE(CssmLayer::utc2Date(QStringLiteral("20121301100000")).isValid());
  EXPECT_FALSE(CssmLayer::utc2Date(QStringLiteral("2012030110000x")).isValid());
  for (const char* bad : {"20120230100000", "20120301240000", "20120301100060", "00000301100000"})
    EXPECT_FALSE(CssmLayer::utc2Date(QString::fromLatin1(bad)).isValid()) << bad;
  EXPECT_EQ(CssmLayer::utc2Date(QStringLiteral("20120229235959")).toSecsSinceEpoch(), 1330559999);
  CssmLayer cssm;
  EXPECT_EQ(cssm.verificaHash(q(tsa_->url())), 1);  // the service says ESITO = KO
}

}  // namespace
