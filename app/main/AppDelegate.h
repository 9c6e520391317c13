// The application's delegate, one per process: at start it decides which
// PKCS#11 module every card operation loads (from the USB device and the
// card in the first reader), offers to start the PC/SC daemon, creates the
// one CssmLayer and gives the signing facade the verifier. It owns the main
// window, and the menu actions that open the card panels.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "AppContext.h"

class CssmLayer;
class QAction;
class CustomWindow;
class OperazioneInCorso;
class PreferenceController;

class AppDelegate : public QObject, public AppContext {
  Q_OBJECT

 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;
  // The delegate of the process (the last one made).
  static AppDelegate* shared();

  void applicationDidFinishLaunching();
  void checkHardware();

  CssmLayer& cssm() const override { return *cssm_; }
  // The time-stamp service's address: "tsaUrl" of Pref.ini, read again at
  // every call; a change there becomes the layer's address (an address
  // given to the layer otherwise stays until the file changes). Empty when
  // not set.
  QString serviceUrl() const override;
  // Through the main window, as a file dropped on it.
  bool decipherAndOpen(const QString& path) override;
  // The main window (its context menu holds the actions below).
  QWidget* window() const;
  CustomWindow* mainWindow() const { return window_.get(); }
  QAction* firstActivationMenuItem() const { return firstActivation_; }
  OperazioneInCorso* operazioneInCorso() const { return progress_; }
  PanelNotifications& notifications() const override { return *notifications_; }

  // Pref.ini of the data folder, read again at every call by what it holds
  // (readPrefFile): "tsaUrl", "issuerCertificatePage", "issuerServicesPage",
  // "pdfReaderDownloadPage", "liboqPKCS11", "libqrx4xpki".
  QVariantMap dict() const;
  // Our module, and the maker's ($ORVO_PKCS11_MODULE first); the file of
  // that name in the data folder when Pref.ini names none, and empty when
  // there is none there either (the setting is missing).
  QString oqModule() const;
  QString makerModule() const;

  // The folder of USB devices (each with idVendor and idProduct).
  void setUsbRoot(const QString& root) { usbRoot_ = root; }
  // Runs a program with administrator rights: the argument vector (no
  // shell), its exit status. pkexec unless replaced.
  using PrivilegedRunner = std::function<int(const QStringList& argv)>;
  void setPrivilegedRunner(PrivilegedRunner runner) { runner_ = std::move(runner); }

 public slots:
  void verifyBK();
  void changePIN();
  void unlockPIN();
  void changePUK();
  void activateFirstTime();
  void cardInfo();
  void showPreferencesPanel();
  // Batch signing of the folder or files chosen.
  void multipleSigning();
  void saveAction() {}

 private:
  // Whether PC/SC answers (a context can be established).
  static bool pcscAnswers();
  // The question on starting the PC/SC daemon, and the command chosen.
  void askToStartDaemon();
  // The module from the ATR of the card in the first reader.
  void chooseModuleFromAtr();

  std::unique_ptr<CssmLayer> cssm_;
  // "tsaUrl" as Pref.ini said it last.
  mutable QString prefServiceUrl_;
  std::unique_ptr<CustomWindow> window_;
  QAction* firstActivation_ = nullptr;
  OperazioneInCorso* progress_ = nullptr;
  std::unique_ptr<PanelNotifications> notifications_;
  PreferenceController* prefs_ = nullptr;
  QString usbRoot_ = QStringLiteral("/sys/bus/usb/devices");
  PrivilegedRunner runner_;
};
