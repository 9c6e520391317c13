// The card in the first reader, the reader utilities and the USB notices.
#include "InitialsChecks.h"

#include <PCSC/winscard.h>
#include <libudev.h>

#include <QSocketNotifier>
#include <QTimer>

#include <vector>

#include "AppLog.h"

namespace {

// Reads smart card ATRs through PC/SC and turns udev's USB events into a signal and a delayed ATR
// read. On an arrival readUdev() hands the device to deviceEvent(), which emits USBDevices() and
// starts a timer; when that fires, calculateAtr() replaces the text kept here and atr() returns
// it. The functions in namespace reader leave this text alone. Both sides open a short-lived
// Context per call and share the one result slot behind lastError(), so a later call overwrites an
// earlier code.
QString& atrText() {
  static QString text;
  return text;
}

long& lastError() {
  static long e = 0;
  return e;
}

// A system-scope context, released when the object goes.
struct Context {
  SCARDCONTEXT h = 0;
  bool ok = false;
  Context() {
    lastError() = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &h);
    ok = lastError() == SCARD_S_SUCCESS;
  }
  // The release result is not stored, so lastError() still tells how the real work ended after the
  // context is gone.
  ~Context() {
    if (ok) SCardReleaseContext(h);
  }
};

// The reader names, in the daemon's order.
bool readerNames(SCARDCONTEXT h, std::vector<QString>& out) {
  DWORD size = 0;
  lastError() = SCardListReaders(h, nullptr, nullptr, &size);
  if (lastError() != SCARD_S_SUCCESS) return false;
  // The daemon answers with names that each end in a zero, plus one more zero after the last. The
  // spare zeroed byte keeps the scan below terminated. For "ACR" and "Omni" the size is 10: i goes
  // 0, 4, 9, and the zero at 9 ends the loop.
  std::vector<char> buf(size + 1, 0);
  lastError() = SCardListReaders(h, nullptr, buf.data(), &size);
  if (lastError() != SCARD_S_SUCCESS) return false;
  for (size_t i = 0; i < size && buf[i];) {
    const QString name = QString::fromUtf8(buf.data() + i);
    out.push_back(name);
    i += static_cast<size_t>(name.toUtf8().size()) + 1;
  }
  return true;
}

// The ATR of the card in `name`: false without one.
bool readAtr(SCARDCONTEXT h, const QString& name, std::vector<unsigned char>& atr) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const QByteArray reader = name.toUtf8();
  lastError() = SCardConnect(h, reader.constData(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (lastError() != SCARD_S_SUCCESS) return false;
  unsigned char buf[MAX_ATR_SIZE];
  DWORD atrLen = sizeof buf;
  DWORD state = 0, proto = 0, nameLen = 0;
  lastError() = SCardStatus(card, nullptr, &nameLen, &state, &proto, buf, &atrLen);
  // The card is left as it is, without a reset. This result is not stored either, so the check
  // below still sees that of SCardStatus.
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (lastError() != SCARD_S_SUCCESS || atrLen > sizeof buf) return false;
  atr.assign(buf, buf + atrLen);
  return true;
}

}  // namespace

InitialsChecks& InitialsChecks::instance() {
  static InitialsChecks* checks = new InitialsChecks;
  return *checks;
}

void InitialsChecks::calculateAtr() {
  QString text = QStringLiteral("--------");
  Context ctx;
  std::vector<QString> readers;
  std::vector<unsigned char> bytes;
  // The steps short-circuit in order, and the dashes are replaced only when the last one succeeds.
  if (ctx.ok && readerNames(ctx.h, readers) && !readers.empty() &&
      readAtr(ctx.h, readers.front(), bytes)) {
    text.clear();
    for (unsigned char b : bytes) text += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
  }
  atrText() = text;
}

QString InitialsChecks::atr() { return atrText(); }

bool InitialsChecks::USBNotifier_init() {
  if (monitor_) return true;
  udev_ = udev_new();
  // With "udev" as the source, events come after the udev daemon has processed them. The filter is
  // set before receiving is enabled, so other devices' events are not queued.
  if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    qCWarning(lcApp, "matching notification registration failed: %d", errno);
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    // Cleared so that a later call tries again: a set monitor_ means the notices are already
    // armed.
    monitor_ = nullptr;
    udev_ = nullptr;
    return false;
  }
  notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &InitialsChecks::readUdev);
  return true;
}

void InitialsChecks::readUdev() {
  while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(dev);
    // A device that is gone may have no readable product text; its kernel name, such as "1-2",
    // then stands in. These strings belong to dev, so they are converted before the unref.
    const char* product = udev_device_get_sysattr_value(dev, "product");
    const char* name = product ? product : udev_device_get_sysname(dev);
    deviceEvent(QString::fromUtf8(action ? action : ""), QString::fromUtf8(name ? name : ""));
    udev_device_unref(dev);
  }
}

void InitialsChecks::deviceEvent(const QString& action, const QString& name) {
  if (action == QLatin1String("add")) {
    qCInfo(lcApp, "Found USB device with name: %s", qUtf8Printable(name));
    // The read waits so that the reader and its card can come up. USBDevices() is emitted before
    // that, so a receiver calling atr() at once still gets the earlier text.
    QTimer::singleShot(atrDelayMs_, this, [] {
      calculateAtr();
      qCInfo(lcApp, "ATR value1: %s", qUtf8Printable(atr()));
    });
    emit USBDevices();
  } else if (action == QLatin1String("remove")) {
    if (name.isEmpty())
      qCInfo(lcApp, "void usbDeviceRemoved(void *, io_iterator_t): Could not get name for USB object");
    else
      qCInfo(lcApp, "USB Device Detached: %s", qUtf8Printable(name));
    emit USBDevices();
  }
}

namespace reader {

long pcscLastError() { return lastError(); }

int list(QString& names) {
  Context ctx;
  std::vector<QString> readers;
  if (!ctx.ok || !readerNames(ctx.h, readers)) {
    if (lastError() == SCARD_E_NO_READERS_AVAILABLE) return -1;
    return 1;
  }
  qCInfo(lcApp, "SCardListReaders successfull");
  // Cleared only after success: on a failure the caller's text stays as it was.
  names.clear();
  for (const QString& r : readers) {
    if (!names.isEmpty()) names += QLatin1Char('|');
    names += r;
  }
  qCInfo(lcApp, "mszReaders: %s", qUtf8Printable(names));
  return names.isEmpty() ? -1 : 0;
}

bool cardPresent(const QString& name) {
  Context ctx;
  if (!ctx.ok) {
    qCInfo(lcApp, "connectCard: !hContext");
    lastError() = -1;
    return false;
  }
  const QByteArray reader = name.toUtf8();
  SCARD_READERSTATE state{};
  state.szReader = reader.constData();
  // UNAWARE asks for the present state, not for a change from a known one.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  lastError() = SCardGetStatusChange(ctx.h, 1000, &state, 1);
  return lastError() == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) &&
         !(state.dwEventState & SCARD_STATE_EMPTY);
}

bool atr(const QString& name, QString& hex) {
  hex.clear();
  if (!cardPresent(name)) return false;
  Context ctx;
  std::vector<unsigned char> bytes;
  if (!ctx.ok || !readAtr(ctx.h, name, bytes)) return false;
  for (unsigned char b : bytes) hex += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
  return true;
}

bool hasAtr(const QString& name) {
  QString hex;
  return atr(name, hex);
}

// The names are gathered before the first call to `collect`. Unlike list(), this returns 1 also
// when there is no reader.
int walk(const std::function<void(const QString&)>& collect, bool cardsOnly) {
  qCInfo(lcApp, "Testing SCardListReaders\t: ");
  Context ctx;
  std::vector<QString> readers;
  if (!ctx.ok || !readerNames(ctx.h, readers)) return 1;
  for (const QString& r : readers)
    if (!cardsOnly || hasAtr(r)) collect(r);
  return 0;
}

}  // namespace reader
