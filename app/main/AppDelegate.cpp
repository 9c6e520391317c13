// The application's delegate: start-up, hardware and module, the card panels' actions.
#include "AppDelegate.h"

#include <PCSC/winscard.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <utility>
#include <vector>

#include "Alerts.h"
#include "AppLocale.h"
#include "AppLog.h"
#include "AppSettings.h"
#include "CardPanels.h"
#include "CssmLayer.h"
#include "FilePanels.h"
#include "InitialsChecks.h"
#include "MainWindow.h"
#include "MultipleSignWindowController.h"
#include "OperazioneInCorso.h"
#include "PrefFile.h"
#include "PreferenceController.h"
#include "VerifierCalls.h"

namespace {

// Picks the PKCS#11 library the card operations load, and opens the panels and windows behind the
// menu actions. The constructor builds the layer, the main window and the progress sheet;
// applicationDidFinishLaunching comes after it, scans the USB folder, attaches the layer and shows
// the window. libraryPath starts as the maker's module, and the ATR of the card may then replace
// it. Pref.ini is read again at each use, so a changed setting counts without a restart. A static
// pointer holds the delegate last built.
AppDelegate*& current() {
  static AppDelegate* d = nullptr;
  return d;
}

// This string is the beginning of the long one below, so an ATR that holds the long one matches
// both tests in chooseModuleFromAtr.
const char* const kShortAtr = "3B FF 96 00 FF 81 31 FE 55 00 6B 02 09";
const char* const kLongAtr =
    "3B FF 96 00 FF 81 31 FE 55 00 6B 02 09 14 03 01 01 01 43 4E 53 10 31 80 04";

// The ids must be written in lower case, because readSmall lowers what it reads before the
// comparison. The word goes to the log, the name into deviceName and the daemon question.
struct Device {
  const char* vendor;
  const char* product;
  const char* word;
  const char* name;
};
// In order: the first device present wins.
const Device kDevices[] = {{"0bda", "0169", "MARBECK", "Marbeck"},
                           {"073d", "0c01", "EUTRON", "Eutron"},
                           {"072f", "100d", "TORVEL", "Torvel"}};

// At most 64 bytes are read, and the line end is trimmed. A file that cannot be opened gives an
// empty string, which checkHardware takes as "not a device".
QString readSmall(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.read(64)).trimmed().toLower();
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent),
      cssm_(std::make_unique<CssmLayer>()),
      notifications_(std::make_unique<PanelNotifications>()) {
  current() = this;
  // Italian throughout, Qt's own texts too; the application's icon on every
  // window.
  installItalian(QCoreApplication::instance());
  if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(applicationIcon());
  // The facade's verification and trust marks go through the verifier.
  setVerifierCalls(layerVerifierCalls());
  // Waits until the program has ended. QProcess::execute gives -2 when it cannot start and -1 when
  // it crashes, so these count as failures like any other status but 0.
  runner_ = [](const QStringList& argv) {
    if (argv.isEmpty()) return -1;
    return QProcess::execute(argv.first(), argv.mid(1));
  };
  // Must exist before the window is built: the window's constructor puts it in its context menu
  // only when it is not null. It stays disabled until start-up is done.
  firstActivation_ = new QAction(QStringLiteral("Prima Attivazione"), this);
  connect(firstActivation_, &QAction::triggered, this, &AppDelegate::activateFirstTime);
  firstActivation_->setEnabled(false);
  window_ = std::make_unique<CustomWindow>(this);
  progress_ = new OperazioneInCorso(window_.get());
  connect(notifications_.get(), &PanelNotifications::startLoadPINPanel, progress_,
          &OperazioneInCorso::run);
  connect(notifications_.get(), &PanelNotifications::finishLoadPINPanel, progress_,
          &OperazioneInCorso::stop);
  connect(notifications_.get(), &PanelNotifications::finishLoadInfo, progress_,
          &OperazioneInCorso::stop);
}

AppDelegate::~AppDelegate() {
  // A delegate destroyed after a newer one was made leaves the newer one's pointer in place.
  if (current() == this) current() = nullptr;
}

AppDelegate* AppDelegate::shared() { return current(); }

QWidget* AppDelegate::window() const { return window_.get(); }

bool AppDelegate::decipherAndOpen(const QString& path) {
  if (!window_) return false;
  window_->openFiles({QUrl::fromLocalFile(path)});
  return true;
}

QVariantMap AppDelegate::dict() const {
  qCInfo(lcApp, "dict accessor");
  qCInfo(lcApp, "readPrefDict");
  return readPrefFile(dataDir() + QStringLiteral("/Pref.ini"));
}

namespace {

// The module Pref.ini names under `key`, else the data folder's own file
// of that name; empty when neither is there: the setting is missing.
QString moduleSetting(const QVariantMap& dict, const QString& key) {
  // A path given in Pref.ini is returned without looking whether the file exists; only the file in
  // the data folder is checked. A value of blanks counts as none.
  const QString p = dict.value(key).toString().trimmed();
  if (!p.isEmpty()) return p;
  const QString beside = AppDelegate::dataDir() + QLatin1Char('/') + key + QStringLiteral(".so");
  return QFileInfo(beside).isFile() ? beside : QString();
}

}  // namespace

QString AppDelegate::oqModule() const { return moduleSetting(dict(), QStringLiteral("liboqPKCS11")); }

QString AppDelegate::makerModule() const {
  const QString env = qEnvironmentVariable("ORVO_PKCS11_MODULE");
  if (!env.isEmpty()) return env;
  return moduleSetting(dict(), QStringLiteral("libqrx4xpki"));
}

QString AppDelegate::serviceUrl() const {
  const QString inFile = readPrefFile(dataDir() + QStringLiteral("/Pref.ini"))
                             .value(QStringLiteral("tsaUrl"))
                             .toString()
                             .trimmed();
  // Compares with what the file said last, not with the layer's address. If the file says A and
  // the layer was given B elsewhere, B stays; once the file says C, C replaces it. With no
  // "tsaUrl" from the start both sides are empty and the layer keeps its own address.
  if (inFile != prefServiceUrl_) {
    prefServiceUrl_ = inFile;
    cssm_->setServiceUrl(inFile);
  }
  return cssm_->serviceUrl().trimmed();
}

void AppDelegate::applicationDidFinishLaunching() {
  qCInfo(lcApp, "Lancio Applicazione");
  deviceFamily = QStringLiteral("Smart Card");
  {
    QSettings s = appSettings();
    s.setValue(QStringLiteral("isFirstLaunch"), QStringLiteral("YES"));
    s.sync();
  }
  qCInfo(lcApp, "APPKIT %f", QT_VERSION_MAJOR + QT_VERSION_MINOR / 100.0);
  const QString pref = dataDir() + QStringLiteral("/Pref.ini");
  if (!QFileInfo(pref).isFile())
    qCWarning(lcApp, "Pref.ini non trovato: %s (moduli e servizio di marcatura non impostati)",
              qUtf8Printable(pref));
  checkHardware();
  cssm_->attach();
  // Called for its effect: it hands the address of Pref.ini to the layer before the window can be
  // used.
  serviceUrl();
  window_->show();
  window_->raise();
  window_->activateWindow();
  progress_->run();
  firstActivation_->setEnabled(true);
  progress_->stop();
}

void AppDelegate::checkHardware() {
  qCInfo(lcApp, "INIZIO CHECK HARDWARE");
  libraryPath = makerModule();
  deviceName = QStringLiteral("Sconosciuto");
  // The devices present, as (vendor, product) of one device each.
  std::vector<std::pair<QString, QString>> present;
  const QDir root(usbRoot_);
  for (const QString& entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString dir = root.filePath(entry);
    const QString vendor = readSmall(dir + QStringLiteral("/idVendor"));
    const QString product = readSmall(dir + QStringLiteral("/idProduct"));
    // Entries without both id files, such as the interfaces of a device, are left out. Vendor and
    // product stay paired, so the ids of two different devices cannot add up to a match.
    if (!vendor.isEmpty() && !product.isEmpty()) present.emplace_back(vendor, product);
  }
  bool daemonCheck = true;
  for (const Device& d : kDevices) {
    bool found = false;
    for (const auto& [vendor, product] : present)
      found = found || (vendor == QLatin1String(d.vendor) && product == QLatin1String(d.product));
    if (!found) continue;
    qCInfo(lcApp, "%s", d.word);
    deviceName = QString::fromLatin1(d.name);
    if (deviceName == QLatin1String("Torvel")) {
      libraryPath = makerModule();
      daemonCheck = false;
    }
    break;
  }
  // The question on the daemon waits for the event loop, and there for what
  // was queued with it: the documents the program was opened with
  // (DocumentController::openForUserWhenRunning) open and verify behind it.
  if (daemonCheck && !pcscAnswers())
    QTimer::singleShot(0, this, [this] {
      // Started from inside the first timer, it queues behind whatever was posted up to then. With
      // the delegate as context, neither timer fires once it is destroyed.
      QTimer::singleShot(0, this, [this] { askToStartDaemon(); });
    });
  chooseModuleFromAtr();
}

void AppDelegate::chooseModuleFromAtr() {
  InitialsChecks::calculateAtr();
  const QString atr = InitialsChecks::atr();
  // The order matters: a card with the long ATR passes this test too, and the next line then
  // replaces the maker's module with ours. With neither string found, libraryPath keeps the value
  // it had.
  if (atr.contains(QLatin1String(kShortAtr))) libraryPath = makerModule();
  if (atr.contains(QLatin1String(kLongAtr))) libraryPath = oqModule();
  qCInfo(lcApp, "ATR %s", qUtf8Printable(atr));
  qCInfo(lcApp, "Library used: %s", qUtf8Printable(libraryPath));
}

bool AppDelegate::pcscAnswers() {
  // Whether PC/SC answers, not whether a pcscd process is listed: a daemon
  // started by its socket on the first connection runs only once asked.
  SCARDCONTEXT ctx = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return false;
  SCardReleaseContext(ctx);
  qCInfo(lcApp, "PCSCD gira");
  return true;
}

void AppDelegate::askToStartDaemon() {
  // "Attiva Sempre" runs a privileged command: Return alone must not choose
  // it; "Ignora" is the default.
  // No device found: none is named.
  const bool known = deviceName != QLatin1String("Sconosciuto");
  const int answer = showAlert(
      nullptr, QStringLiteral("OrvoX"),
      known ? QStringLiteral("Rilevato device %1, il daemon pcscd non è attivo, attivare?").arg(deviceName)
            : QStringLiteral("Il daemon pcscd non è attivo, attivare?"),
      {QStringLiteral("Attiva Sempre"), QStringLiteral("Ignora"), QStringLiteral("Attiva Solo Ora")},
      QMessageBox::Warning, 1);
  QStringList argv;
  // Button 0 enables the socket for good, button 2 starts the daemon this once; with any other
  // answer argv stays empty and nothing runs.
  if (answer == 0)
    argv = {QStringLiteral("pkexec"), QStringLiteral("/usr/bin/systemctl"), QStringLiteral("enable"),
            QStringLiteral("--now"), QStringLiteral("pcscd.socket")};
  else if (answer == 2)
    argv = {QStringLiteral("pkexec"), QStringLiteral("/usr/sbin/pcscd")};
  if (argv.isEmpty()) return;
  const int status = runner_(argv);
  if (status == 0) {
    // The card can be read now: the module is chosen again from its ATR.
    chooseModuleFromAtr();
    return;
  }
  qCWarning(lcApp, "Errore Lancio daemon pcscd: exit status %d", status);
  showAlert(nullptr, QStringLiteral("OrvoX"),
            QStringLiteral("Impossibile attivare pcscd, provare a riavviare l'applicazione."),
            {QStringLiteral("OK")}, QMessageBox::Critical);
}

void AppDelegate::verifyBK() {
  PINPanel panel(this, nullptr);
  panel.runFromParent(false);
}

void AppDelegate::changePIN() {
  ChangePIN panel(this, window_.get());
  panel.run();
}

void AppDelegate::unlockPIN() {
  UnlockPIN panel(this, window_.get());
  panel.run();
}

void AppDelegate::changePUK() {
  ChangePUK panel(this, window_.get());
  panel.run();
}

void AppDelegate::activateFirstTime() {
  PrimaAttivazione panel(this, window_.get());
  panel.run();
}

void AppDelegate::cardInfo() {
  // No stop follows here: the sheet is taken down by finishLoadInfo, which the constructor
  // connects to it.
  progress_->run();
  CardInfo panel(this, window_.get());
  panel.run();
}

void AppDelegate::multipleSigning() {
  const QStringList chosen = chooseFilesOrFoldersPanel(
      window_.get(), QStringLiteral("Selezionare la directory con i documenti da firmare"));
  if (chosen.isEmpty()) return;
  auto* batch = new MultipleSignWindowController(this);
  // The first path alone decides: if it is a folder, the batch gets that folder and no other path;
  // otherwise it gets the whole list.
  if (QFileInfo(chosen.first()).isDir())
    batch->setFolderName(chosen.first());
  else
    batch->setFiles(chosen);
  batch->showWindow();
}

void AppDelegate::showPreferencesPanel() {
  // Made on first use and then kept, so a later call brings the same window to the front.
  if (!prefs_) prefs_ = new PreferenceController(window_.get());
  prefs_->show();
  prefs_->raise();
}
