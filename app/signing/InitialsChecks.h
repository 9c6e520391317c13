// The card in the first PC/SC reader, the reader utilities (diagnostics over
// PC/SC) and the USB arrival and removal notices.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QSocketNotifier;

class InitialsChecks : public QObject {
  Q_OBJECT

 public:
  static InitialsChecks& instance();

  // Reads the ATR of the card in the first reader: each byte as "%02X "
  // (also after the last); "--------" when there is no daemon, reader or
  // card, or the card cannot be reached.
  static void calculateAtr();
  static QString atr();

  // Arms the USB notices: a udev monitor of "usb"/"usb_device" devices on
  // the event loop. False (logged) when it cannot be made.
  bool USBNotifier_init();
  // One device event, as the monitor gives it ("add" or "remove").
  void deviceEvent(const QString& action, const QString& name);
  // The delay of the ATR read after an arrival (7 s).
  void setAtrDelayMs(int ms) { atrDelayMs_ = ms; }

 signals:
  void USBDevices();

 private:
  InitialsChecks() = default;
  void readUdev();

  int atrDelayMs_ = 7000;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};

// Reader utilities. Each keeps the last PC/SC result in pcscLastError()
// (0 after success).
namespace reader {

long pcscLastError();
// The reader names joined by "|": 0, 1 on a PC/SC failure, -1 when there
// is no reader.
int list(QString& names);
// True when the reader holds a card (status waited for at most 1000 ms).
bool cardPresent(const QString& name);
// The ATR of the card in the reader as lower-case hex of its own length;
// false (empty text) without a card.
bool atr(const QString& name, QString& hex);
bool hasAtr(const QString& name);
// Hands each reader name to `collect`; with `cardsOnly`, only those whose
// card answers with an ATR.
int walk(const std::function<void(const QString&)>& collect, bool cardsOnly);

}  // namespace reader
