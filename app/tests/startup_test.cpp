// Start-up without the PC/SC daemon (its socket named elsewhere), over fake
// USB device trees: the device found, the module chosen, the log lines, the
// daemon question and the privileged commands it runs (recorded, never run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QSettings>
#include <QTest>
#include <QAction>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "AppDelegate.h"
#include "AppTest.h"
#include "CssmLayer.h"
#include "InitialsChecks.h"
#include "MyDocument.h"
#include "PrefFile.h"
#include "SignUtilities.h"
#include "testsupport.h"

namespace {

using apptest::expectAlert;
using apptest::messagesSince;

// A folder of USB devices, one per (vendor, product).
QString usbTree(const QList<QPair<QString, QString>>& devices) {
  const QString root = QString::fromStdString(orvo::testing::makePrivateTempDir("usb"));
  int n = 1;
  for (const auto& [vendor, product] : devices) {
    const QString dir = QStringLiteral("%1/1-%2").arg(root).arg(n++);
    QDir().mkpath(dir);
    QFile v(dir + "/idVendor"), p(dir + "/idProduct");
    v.open(QIODevice::WriteOnly);
    v.write(vendor.toLatin1() + "\n");
    p.open(QIODevice::WriteOnly);
    p.write(product.toLatin1() + "\n");
  }
  // Hubs and interfaces without ids are passed over.
  QDir().mkpath(root + "/usb1");
  QDir().mkpath(root + "/1-1:1.0");
  return root;
}

struct Row {
  const char* name;
  QList<QPair<QString, QString>> devices;
  QString deviceName;
  QString logWord;       // "" = none
  int answer;            // -1: no question; 0 Attiva Sempre, 1 Ignora, 2 Attiva Solo Ora
  int exitStatus;        // of the privileged command
};

TEST(StartUp, NoDaemonTable) {
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/orvo-no-pcscd.comm", 1);
  setenv("ORVO_PKCS11_MODULE", "/opt/maker/libqrx4xpki.so", 1);
  const QList<Row> rows = {
      {"Marbeck, always", {{"0bda", "0169"}}, "Marbeck", "MARBECK", 0, 0},
      {"Eutron, now, failing", {{"1d6b", "0002"}, {"073d", "0c01"}}, "Eutron", "EUTRON", 2, 1},
      {"Torvel: no question", {{"072f", "100d"}}, "Torvel", "TORVEL", -1, 0},
      {"none, ignored", {}, "Sconosciuto", "", 1, 0},
      {"vendor and product of two devices", {{"0bda", "0001"}, {"1d6b", "0169"}}, "Sconosciuto",
       "", 1, 0},
      {"Marbeck and Torvel: the first row wins", {{"072f", "100d"}, {"0bda", "0169"}}, "Marbeck",
       "MARBECK", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppDelegate app;
    app.setUsbRoot(usbTree(row.devices));
    QList<QStringList> ran;
    app.setPrivilegedRunner([&](const QStringList& argv) {
      ran.append(argv);
      return row.exitStatus;
    });
    const QStringList buttons = {"Attiva Sempre", "Ignora", "Attiva Solo Ora"};
    if (row.answer >= 0) {
      // The question warns; Return alone does not run the privileged
      // command. The failure is critical and has a title.
      const int exitStatus = row.exitStatus;
      std::function<void()> then = [exitStatus] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), "Ignora");
        if (exitStatus != 0)
          apptest::onNextModal([](QWidget* w) {
            auto* failed = qobject_cast<QMessageBox*>(w);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->icon(), QMessageBox::Critical);
            const apptest::Alert a = apptest::readAlert(w);
            EXPECT_EQ(a.title, "OrvoX");
            EXPECT_EQ(a.text, "Impossibile attivare pcscd, provare a riavviare l'applicazione.");
            apptest::screenshot(w, "pcscd-fallito");
            apptest::clickButton(w, "OK");
          });
      };
      // A device is named only when one was found.
      expectAlert("OrvoX",
                  row.deviceName == "Sconosciuto"
                      ? QStringLiteral("Il daemon pcscd non è attivo, attivare?")
                      : QStringLiteral("Rilevato device %1, il daemon pcscd non è attivo, attivare?")
                            .arg(row.deviceName),
                  buttons, buttons[row.answer], "pcscd-domanda", then);
    }
    const qsizetype mark = apptest::messages().size();
    app.applicationDidFinishLaunching();
    QApplication::processEvents();
    const QStringList log = messagesSince(mark);
    EXPECT_EQ(app.deviceName, row.deviceName);
    EXPECT_EQ(app.libraryPath, QStringLiteral("/opt/maker/libqrx4xpki.so"));
    EXPECT_EQ(app.deviceFamily, QStringLiteral("Smart Card"));
    EXPECT_TRUE(log.contains("Lancio Applicazione"));
    EXPECT_TRUE(log.contains("INIZIO CHECK HARDWARE"));
    EXPECT_EQ(log.contains(row.logWord), !QString(row.logWord).isEmpty()) << log.join('\n').toStdString();
    EXPECT_FALSE(log.contains("PCSCD gira"));
    EXPECT_TRUE(log.contains("ATR --------"));
    EXPECT_TRUE(log.contains("Library used: /opt/maker/libqrx4xpki.so"));
    EXPECT_EQ(log.filter("APPKIT 6.").size(), 1);
    EXPECT_EQ(log.filter("Errore Lancio daemon pcscd").size(), row.exitStatus != 0 ? 1 : 0);
    QList<QStringList> expected;
    if (row.answer == 0)
      expected.append(QStringList{"pkexec", "/usr/bin/systemctl", "enable", "--now", "pcscd.socket"});
    if (row.answer == 2) expected.append(QStringList{"pkexec", "/usr/sbin/pcscd"});
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(QSettings("Orvo", "Orvo").value("isFirstLaunch").toString(), QStringLiteral("YES"));
    EXPECT_TRUE(app.firstActivationMenuItem()->isEnabled());
    EXPECT_TRUE(app.window()->isVisible());
    apptest::screenshot(app.window(), "finestra");
  }
  unsetenv("PCSCLITE_CSOCK_NAME");
}

// Without PC/SC the daemon question comes once the event loop runs: the
// document the program was opened with is already open behind it (its
// window shown), and goes on after the answer.
TEST(StartUp, DocumentsOpenBehindTheDaemonQuestion) {
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/orvo-no-pcscd.comm", 1);
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("behind"));
  const QString note = dir + "/nota.txt";
  orvo::testing::writeFile(note.toStdString(), "aperto con il programma\n");
  AppDelegate app;
  app.setUsbRoot(usbTree({}));
  app.setPrivilegedRunner([](const QStringList&) { return 0; });
  DocumentController::shared().setDelegate(&app);
  auto opened = [&] {
    for (MyDocument* d : DocumentController::shared().documents())
      if (d->path() == note && d->isVisible()) return true;
    return false;
  };
  bool behind = false, asked = false;
  apptest::onNextModal([&](QWidget* w) {
    asked = true;
    // No device is there: none is named.
    EXPECT_EQ(apptest::readAlert(w).text, QStringLiteral("Il daemon pcscd non è attivo, attivare?"));
    behind = QTest::qWaitFor(opened, 120000);
    apptest::screenshot(w, "pcscd-domanda-documento");
    apptest::clickButton(w, "Ignora");
  });
  app.applicationDidFinishLaunching();
  DocumentController::shared().openForUserWhenRunning({note});
  QTRY_VERIFY_WITH_TIMEOUT(asked, 120000);
  EXPECT_TRUE(behind);
  EXPECT_TRUE(opened());
  for (MyDocument* d : DocumentController::shared().documents()) d->close();
  QApplication::processEvents();
  unsetenv("PCSCLITE_CSOCK_NAME");
}

TEST(StartUp, PreferencesAreReadAtEveryUse) {
  const QString pref = AppDelegate::dataDir() + "/Pref.ini";
  QFile f(pref);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[General]\ntsaUrl=http://127.0.0.1:9/cdie/DtsService\nliboqPKCS11=/x/liboqPKCS11.so\n");
  f.close();
  unsetenv("ORVO_PKCS11_MODULE");
  AppDelegate app;
  EXPECT_EQ(app.dict().value("tsaUrl").toString(), QStringLiteral("http://127.0.0.1:9/cdie/DtsService"));
  EXPECT_EQ(app.serviceUrl(), QStringLiteral("http://127.0.0.1:9/cdie/DtsService"));
  EXPECT_EQ(app.cssm().serviceUrl(), app.serviceUrl());
  EXPECT_EQ(app.oqModule(), QStringLiteral("/x/liboqPKCS11.so"));
  // No setting and no module of that name in the data folder: the setting
  // is missing, not a path that is not there.
  EXPECT_EQ(app.makerModule(), QString());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[General]\nlibqrx4xpki=/y/libqrx4xpki.so\ntsaUrl=http://127.0.0.1:7/cdie/DtsService\n");
  f.close();
  EXPECT_EQ(app.makerModule(), QStringLiteral("/y/libqrx4xpki.so"));
  // A changed address is the one used next.
  EXPECT_EQ(app.serviceUrl(), QStringLiteral("http://127.0.0.1:7/cdie/DtsService"));
  EXPECT_EQ(app.cssm().serviceUrl(), app.serviceUrl());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[General]\n");
  f.close();
  EXPECT_EQ(app.serviceUrl(), QString());
  {
    // The data folder's own module stands in for a missing setting.
    QFile beside(AppDelegate::dataDir() + "/libqrx4xpki.so");
    ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
  }
  EXPECT_EQ(app.makerModule(), AppDelegate::dataDir() + "/libqrx4xpki.so");
  QFile::remove(AppDelegate::dataDir() + "/libqrx4xpki.so");
  setenv("ORVO_PKCS11_MODULE", "/z/lib.so", 1);
  EXPECT_EQ(app.makerModule(), QStringLiteral("/z/lib.so"));
  QFile::remove(pref);
}

// Pref.ini is read by what it holds, not by its size and time: a second
// content of the same size, left with the first one's modification time (as
// two writes within one tick of the file system's clock leave it), is the one
// each setting's reader answers next.
TEST(StartUp, PreferencesAreReadByWhatTheFileHolds) {
  const QString pref = AppDelegate::dataDir() + "/Pref.ini";
  unsetenv("ORVO_PKCS11_MODULE");
  AppDelegate app;
  struct Case {
    const char* what;
    std::function<QString()> read;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"dict", [&] { return app.dict().value("issuerServicesPage").toString(); },
       "https://a.example/1", "https://a.example/2"},
      {"serviceUrl", [&] { return app.serviceUrl(); }, "http://127.0.0.1:7/a",
       "http://127.0.0.1:8/a"},
      {"the layer's address",
       [&] {
         app.serviceUrl();
         return app.cssm().serviceUrl();
       },
       "http://127.0.0.1:5/bb", "http://127.0.0.1:6/bb"},
      {"oqModule", [&] { return app.oqModule(); }, "/x/liboqPKCS11-1.so", "/x/liboqPKCS11-2.so"},
      {"makerModule", [&] { return app.makerModule(); }, "/y/libqrx4xpki-1.so",
       "/y/libqrx4xpki-2.so"},
  };
  const auto write = [&](const char* value) {
    const QByteArray text = QByteArray("[General]\nissuerServicesPage=") + value +
                            "\ntsaUrl=" + value + "\nliboqPKCS11=" + value +
                            "\nlibqrx4xpki=" + value + "\n";
    QFile f(pref);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(text), text.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::strlen(c.first), std::strlen(c.second));
    ASSERT_NO_FATAL_FAILURE(write(c.first));
    EXPECT_EQ(c.read(), QString::fromUtf8(c.first));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(pref).constData(), &before), 0);
    ASSERT_NO_FATAL_FAILURE(write(c.second));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(pref).constData(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(pref).constData(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(c.read(), QString::fromUtf8(c.second));
  }
  QFile::remove(pref);
}

// Pref.ini's text read as QSettings reads it, for what such a file holds:
// sections, comments, quotes, spaces, Windows line ends, a name given twice.
TEST(StartUp, PrefTextReadAsQSettingsReadsIt) {
  const QByteArray installed = [] {
    QFile f(QString::fromStdString(orvo::testing::sourceDir()) + "/app/resources/Pref.ini");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  ASSERT_FALSE(installed.isEmpty());
  const QByteArray texts[] = {
      installed,
      "[General]\r\ntsaUrl = http://127.0.0.1:7/a\r\nliboqPKCS11=/x/lib.so\r\n",
      "; a comment\n\n[General]\nk=v\n[Altro]\nk=w\nz = a b c \n",
      "tsaUrl=\"http://127.0.0.1:7/quoted value\"\n",
      "[general]\nk=v\n",
      "k=1\nk=2\n",
      "# c=d\nk=v\n",
      "k=v\n[General]\nj=w\n",
      "",
  };
  const QString dir = QString::fromStdString(orvo::testing::makePrivateTempDir("pref-text"));
  int n = 0;
  for (const QByteArray& text : texts) {
    SCOPED_TRACE(text.toStdString());
    // A file of its own each time: QSettings keeps what it read of a path.
    const QString path = QStringLiteral("%1/%2.ini").arg(dir).arg(n++);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(text), text.size());
    f.close();
    QSettings qt(path, QSettings::IniFormat);
    QVariantMap expected;
    for (const QString& key : qt.allKeys()) expected.insert(key, qt.value(key));
    EXPECT_EQ(parsePrefText(text), expected);
    EXPECT_EQ(readPrefFile(path), expected);
  }
  EXPECT_EQ(readPrefFile(dir + "/missing.ini"), QVariantMap());
  EXPECT_EQ(readPrefFile(dir), QVariantMap());
  {
    QFile big(dir + "/big.ini");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.write("k=v\n"));
    ASSERT_TRUE(big.write(QByteArray(kMaxPrefBytes, ';')));
  }
  EXPECT_EQ(readPrefFile(dir + "/big.ini"), QVariantMap());
  QDir(dir).removeRecursively();
}

// Run from the build tree (this program lies beside the application's, in
// app/), the Pref.ini where an installed one would be names the module
// built here and a time-stamp address.
TEST(StartUp, TheBuildTreeHoldsAWorkingPref) {
  const QByteArray data = qgetenv("ORVO_DATA_DIR");
  const QByteArray maker = qgetenv("ORVO_PKCS11_MODULE");
  unsetenv("ORVO_DATA_DIR");
  unsetenv("ORVO_PKCS11_MODULE");
  {
    AppDelegate app;
    EXPECT_TRUE(QFileInfo(AppDelegate::dataDir() + "/Pref.ini").isFile()) << qPrintable(AppDelegate::dataDir());
    EXPECT_FALSE(app.dict().value("tsaUrl").toString().isEmpty());
    EXPECT_TRUE(QFileInfo(app.oqModule()).isFile()) << qPrintable(app.oqModule());
    EXPECT_TRUE(QFileInfo(app.makerModule()).isFile()) << qPrintable(app.makerModule());
  }
  setenv("ORVO_DATA_DIR", data.constData(), 1);
  if (!maker.isEmpty()) setenv("ORVO_PKCS11_MODULE", maker.constData(), 1);
}

TEST(StartUp, UsbNoticesAndDelayedAtrRead) {
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/orvo-no-pcscd.comm", 1);
  auto& checks = InitialsChecks::instance();
  checks.setAtrDelayMs(50);
  int notices = 0;
  auto c = QObject::connect(&checks, &InitialsChecks::USBDevices, [&] { ++notices; });
  const qsizetype mark = apptest::messages().size();
  checks.deviceEvent("add", "Lettore di prova");
  EXPECT_EQ(notices, 1);
  // The ATR is read once the delay has passed, however late the timer fires.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !messagesSince(mark).filter("ATR value1: ").isEmpty(); },
                              60000));
  const QStringList log = messagesSince(mark);
  EXPECT_TRUE(log.contains("Found USB device with name: Lettore di prova"));
  EXPECT_EQ(log.filter("ATR value1: ").size(), 1);
  EXPECT_TRUE(log.contains("ATR value1: --------"));
  checks.deviceEvent("remove", "Lettore di prova");
  EXPECT_EQ(notices, 2);
  EXPECT_TRUE(messagesSince(mark).contains("USB Device Detached: Lettore di prova"));
  QObject::disconnect(c);
  unsetenv("PCSCLITE_CSOCK_NAME");
}

// The application gives the facade the verifier: the trust marks come from
// the CA list orvo-cli verify keeps (here testing/pki's root alone), in its
// folder. The first use of the verifier in this program.
TEST(StartUp, CertificatesAreTrustedByTheVerifiersCaList) {
  using orvo::testing::run;
  using orvo::testing::shellQuote;
  const std::string dir = orvo::testing::makePrivateTempDir("app-trust");
  setenv("ORVO_VERIFY_DIR", (dir + "/verify").c_str(), 1);
  ASSERT_EQ(run("openssl x509 -outform DER -in " +
                shellQuote(orvo::testing::testPki().path("root.pem")) + " -out " +
                shellQuote(dir + "/root.der")),
            0);
  ASSERT_EQ(run(shellQuote(ORVO_CLI) + " verify --load-ca " + shellQuote(dir + "/root.der") +
                " >/dev/null"),
            0);
  AppDelegate app;
  const QVariantList list =
      SignUtilities::showAllCertificates(orvo::testing::testSoftHsm().module);
  ASSERT_EQ(list.size(), 9) << (list.size() == 1 ? list[0].toString().toStdString() : "");
  for (const QVariant& v : list) {
    const QVariantMap d = v.toMap();
    SCOPED_TRACE(d.value("ckaid").toString().toStdString());
    EXPECT_EQ(d.value("isTrusted").toString().toStdString(), "trusted");
    EXPECT_EQ(d.value("imgPath").toString().toStdString(), "coccarda.png");
  }
}

}  // namespace
