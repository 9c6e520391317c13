// What the card panels, the signing steps and the document windows ask of
// the application, whichever room they are in: the card's module and
// device, the signing layer, the time-stamp service's address, the data
// folder, the notices of the card panels' work, and the road of an
// enciphered file. The application's delegate (AppDelegate) is the one
// implementation; the pieces below it hold an AppContext, never the
// delegate, so that none of them includes the main window's room.
#pragma once

#include <QObject>
#include <QString>

class CssmLayer;

// "startLoadPINPanel", "finishLoadPINPanel" and "finishLoadInfo".
class PanelNotifications : public QObject {
  Q_OBJECT
 signals:
  void startLoadPINPanel();
  void finishLoadPINPanel();
  void finishLoadInfo();
};

class AppContext {
 public:
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  // The context of the process (the last one made), null when there is none.
  static AppContext* shared();

  // The PKCS#11 module every card operation loads, and the device found.
  QString libraryPath;
  QString deviceName = QStringLiteral("Sconosciuto");
  QString deviceFamily = QStringLiteral("Smart Card");
  QString applicationName = QStringLiteral("OrvoX");

  // The one signing layer of the GUI thread.
  virtual CssmLayer& cssm() const = 0;
  // The time-stamp service's address: "tsaUrl" of Pref.ini, read again at
  // every call; empty when not set.
  virtual QString serviceUrl() const = 0;
  // What the card panels tell the progress sheet.
  virtual PanelNotifications& notifications() const = 0;
  // Deciphers the enciphered file `path` beside itself and opens the result,
  // as when it is dropped on the main window: false when there is no main
  // window to do it.
  virtual bool decipherAndOpen(const QString& path) = 0;

  // $ORVO_DATA_DIR, else the "share/orvo" folder beside the program's.
  static QString dataDir();

 protected:
  AppContext();
  virtual ~AppContext();
};
