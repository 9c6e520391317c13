// The main window.
#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QGridLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "Alerts.h"
#include "AppDelegate.h"
#include "AppImages.h"
#include "AppLog.h"
#include "CardPanels.h"
#include "CertificatePanel.h"
#include "CssmLayer.h"
#include "FilePanels.h"
#include "MyDocument.h"
#include "OperazioneInCorso.h"
#include "Secrets.h"
#include "SignUtilities.h"
#include "SigningSteps.h"
#include "vtCrypto.h"
#include "Utilities.h"
#include "Work.h"

#include <algorithm>

namespace {

// Draws the frameless main window and turns clicks, keys and dropped files into card operations
// and opened documents. The icon rows and the back panel are painted strips with a common base for
// keyboard focus and tooltips; mouse and keys both end in the window's iconClicked or
// backIconClicked. The shared layout must be fitted before any strip is made, since strips take
// their geometry from it. Work on the card or on an envelope runs off the GUI thread while the
// delegate's progress sheet is up, and its outcome is shown once the sheet is down. The PIN is
// asked last, after the paths and the consent to overwrite, and wiped after use.
constexpr int kWidth = 780;
constexpr int kHeight = 290;
// The icon rows: window y 150 to 280 (AppKit's y 10 to 140), x 70 to 720.
constexpr int kRowTop = 150;
constexpr int kRowHeight = 130;
constexpr int kIconLeft = 70;
// Slot i begins at 70 + (i - 1) * 108, so six slots end at 718, just inside the 720 that
// mayMoveFrom takes as the right edge of the icons.
constexpr int kIconWidth = 108;
// The least width the window's controls need: five icons of a row, the
// title and the four buttons beside it.
constexpr int kLeastWidth = 5 * kIconWidth + 8;

// The window's layout on its screen: as designed where 780 points fit,
// else as narrow as the screen's free width, the icons and the title
// buttons moved in so that all stay in reach.
struct Layout {
  int width = kWidth;
  int iconLeft = kIconLeft;
  // Left edge of the back panel's first icon; its slots are 120 apart.
  int backLeft = 70;
};
// One layout for the whole process, with the design's values until fitLayout changes them.
Layout& mainLayout() {
  static Layout l;
  return l;
}

// With 640 points free the width becomes 640, iconLeft (640 - 540) / 2 = 50 and backLeft 10. At
// the least width, 548, iconLeft is 4. With 500 free, or with no screen at all, the 780 design is
// kept.
void fitLayout() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int room = screen ? screen->availableGeometry().width() : kWidth;
  Layout& l = mainLayout();
  // A screen narrower than the controls need gets the design as it is:
  // no narrowing would bring them all into reach.
  l.width = room >= kLeastWidth && room < kWidth ? room : kWidth;
  l.iconLeft = l.width == kWidth ? kIconLeft : std::max(4, (l.width - 5 * kIconWidth) / 2);
  l.backLeft = l.width == kWidth ? 70 : 10;
}
constexpr int kBackTop = 140;

// Centres the picture at 64 by 64 in the slot, whatever its own size. A missing image draws
// nothing, yet the slot still takes clicks, since those go by rectangle.
void drawIcon(QPainter& p, const QRect& r, const QString& image) {
  const QPixmap pix = appImage(image);
  if (pix.isNull()) return;
  p.drawPixmap(QRect(r.center().x() - 32, r.center().y() - 32, 64, 64), pix);
}

QString facadeError() { return layerFailureText(); }

// The text of a failed enciphering or deciphering: the facade's own reason
// for 1 (the step itself failed), else the layer's table, else the reason.
QString failureText(const CssmLayer& cssm, int code) {
  QString t;
  // The table's keys are unsigned decimals, so a code that is negative as an int is looked up by
  // its unsigned value: -1 becomes "4294967295". The last fallback prints the same number, so the
  // text is never empty.
  if (code != 1) t = cssm.errorMessages().value(QString::number(static_cast<unsigned>(code)));
  if (t.isEmpty()) t = facadeError();
  if (t.isEmpty()) t = QStringLiteral("Errore %1").arg(static_cast<unsigned>(code));
  return t;
}

// The list's words for the facade's "trusted", "not trusted" and "not
// checked" (the CA list could not be read: named, escaped, with why).
QString trustText(const QVariantMap& m) {
  // Any other value, a missing one included, falls through to the "not trusted" words.
  const QString isTrusted = m.value(QStringLiteral("isTrusted")).toString();
  if (isTrusted == QLatin1String("trusted")) return QStringLiteral("Emesso da una CA attendibile");
  if (isTrusted == QLatin1String("not checked"))
    return QStringLiteral("Attendibilità della CA non verificata: %1")
        .arg(shownFileName(m.value(QStringLiteral("trustNotChecked")).toString()));
  return QStringLiteral("Emesso da una CA non attendibile");
}

// The certificates of the card, one row each; choosing one shows it.
class CertificatesDisplay : public QDialog {
 public:
  CertificatesDisplay(const QVariantList& certs, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CertificatesDisplay"));
    setWindowTitle(QStringLiteral("Certificati"));
    // The dialog deletes itself when closed, so it must be made with new, as showCertificates
    // does, and no pointer to it kept.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("certificates"));
    list_->setIconSize(QSize(32, 32));
    for (const QVariant& v : certs) {
      const QVariantMap m = v.toMap();
      auto* item = new QListWidgetItem(
          QIcon(appImage(m.value(QStringLiteral("imgPath")).toString())),
          m.value(QStringLiteral("subject")).toString() + QStringLiteral("\n") +
              trustText(m),
          list_);
      // Each row carries its own certificate, so the selection handler needs neither the list it
      // came from nor an index into it.
      item->setData(Qt::UserRole, m.value(QStringLiteral("certificate")));
    }
    list_->setMinimumSize(520, 200);
    layout->addWidget(list_);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    layout->addWidget(ok);
    connect(ok, &QPushButton::clicked, this, &QDialog::close);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
      const QList<QListWidgetItem*> chosen = list_->selectedItems();
      if (chosen.isEmpty()) return;
      const QByteArray der = chosen.first()->data(Qt::UserRole).toByteArray();
      // Clearing lets the same row be chosen again later. It emits the signal a second time, and
      // that nested call ends at the empty-selection test above.
      list_->clearSelection();
      CertificatePanel panel(der, this);
      // Set before exec(), which would otherwise block the whole application; this way only the
      // windows the panel belongs to are held.
      panel.setWindowModality(Qt::WindowModal);
      panel.exec();
    });
  }

 private:
  QListWidget* list_;
};

}  // namespace

// ---- icons worked by mouse and keyboard ----

int IconStrip::step(int from, bool next) const {
  // Looks strictly beyond `from` and does not wrap; 0 means there is no further icon that way.
  // Callers pass 0 to find the first icon and kMaxIcons + 1 to find the last. In row 4, with icons
  // 2 to 4, step(0, true) gives 2 and step(2, false) gives 0.
  for (int i = from + (next ? 1 : -1); i >= 1 && i <= kMaxIcons; i += next ? 1 : -1)
    if (hasIcon(i)) return i;
  return 0;
}

void IconStrip::paintFocus(QPainter& p) const {
  if (!hasFocus() || !hasIcon(focused_)) return;
  QPen pen(QColor(255, 220, 120), 2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(iconRect(focused_)).adjusted(4, 1, -4, -1), 8, 8);
}

bool IconStrip::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    for (int i = 1; i <= kMaxIcons; ++i)
      if (hasIcon(i) && iconRect(i).contains(help->pos())) {
        // The icons are not widgets, so their tips are found by position. Passing the icon's
        // rectangle makes Qt hide the tip once the pointer leaves that icon.
        QToolTip::showText(help->globalPos(), iconTip(i), this, iconRect(i));
        return true;
      }
    QToolTip::hideText();
    // An ignored tooltip event is offered by Qt to the parent widget, even though true is
    // returned.
    e->ignore();
    return true;
  }
  return QWidget::event(e);
}

void IconStrip::focusInEvent(QFocusEvent* e) {
  // Tab enters at the first icon and Shift+Tab at the last. Any other way in, such as a click or
  // the window becoming active again, keeps the icon last focused as long as it exists.
  if (e->reason() == Qt::BacktabFocusReason)
    focused_ = step(kMaxIcons + 1, false);
  else if (e->reason() == Qt::TabFocusReason || !hasIcon(focused_))
    focused_ = step(0, true);
  // A screen reader meets the strip as a single widget, so its name has to follow the focused
  // icon.
  setAccessibleName(iconTip(focused_));
  update();
}

void IconStrip::focusOutEvent(QFocusEvent*) { update(); }

bool IconStrip::focusNextPrevChild(bool next) {
  if (hasFocus()) {
    // Tab moves from icon to icon inside the strip, and only when step gives 0 does the focus pass
    // to the next widget. Row 6 has a single icon, so Tab leaves it at once.
    if (const int i = step(focused_, next)) {
      focused_ = i;
      setAccessibleName(iconTip(i));
      update();
      return true;
    }
  }
  return QWidget::focusNextPrevChild(next);
}

void IconStrip::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (hasIcon(focused_)) activate(focused_);
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      // At either end step gives 0: the key is consumed and the focus stays where it is, unlike
      // Tab, which moves on.
      if (const int i = step(focused_, e->key() == Qt::Key_Right)) {
        focused_ = i;
        setAccessibleName(iconTip(i));
        update();
      }
      return;
    // QWidget ignores the key, so it travels up to the window, whose keyPressEvent opens the
    // context menu on the Menu key or Shift+F10.
    default: QWidget::keyPressEvent(e);
  }
}

// ---- the icon rows ----

SubMenuCustomView::SubMenuCustomView(int numOfIcon, CustomWindow* window)
    : IconStrip(window), numOfIcon_(numOfIcon), window_(window) {
  setObjectName(QStringLiteral("subMenu%1").arg(numOfIcon));
  setGeometry(0, kRowTop, mainLayout().width, kRowHeight);
  // Without tracking, moves arrive only while a button is held and no icon would light up under
  // the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

QString SubMenuCustomView::iconTip(int i) const {
  static const char* const card[] = {"Certificati della Smart Card", "Cambio PIN", "Sblocco PIN",
                                     "Cambio PUK", "Informazioni Smart Card"};
  static const char* const documents[] = {"Apri un documento PDF", "Cifra un documento",
                                          "Decifra un documento"};
  // This test keeps the table indexes in range. Row 4 begins at slot 2, hence i - 2 below: its
  // icon 3 reads documents[1], "Cifra un documento".
  if (!hasIcon(i)) return {};
  switch (numOfIcon_) {
    case 3: return QString::fromUtf8(card[i - 1]);
    case 4: return QString::fromUtf8(documents[i - 2]);
    default: return QStringLiteral("Informazioni sui certificati (sito web)");
  }
}

void SubMenuCustomView::activate(int i) { window_->iconClicked(numOfIcon_, i); }

QRect SubMenuCustomView::rect(int i) {
  // Gives the place of a slot whether or not an icon is there. In the full width slot 3 begins at
  // 70 + 2 * 108 = 286.
  return QRect(mainLayout().iconLeft + (i - 1) * kIconWidth, 10, kIconWidth, kRowHeight - 20);
}

bool SubMenuCustomView::hasIcon(int i) const {
  // The one place that says which slots of a row are filled; painting, clicks, tips and keys all
  // ask it. The same numbers pick the image and the case in iconClicked, so they change together.
  switch (numOfIcon_) {
    case 3: return i >= 1 && i <= 5;
    case 4: return i >= 2 && i <= 4;
    case 6: return i == 5;
    default: return false;
  }
}

QString SubMenuCustomView::imageName(int i) const {
  // Icon 2 of row 4 is "4_2.png", and "4_2B.png" while the pointer is over it.
  return QStringLiteral("%1_%2%3.png")
      .arg(numOfIcon_)
      .arg(i)
      .arg(hovered_ == i ? QStringLiteral("B") : QString());
}

int SubMenuCustomView::iconAt(const QPoint& p) const {
  // May return a slot with no icon in it, so callers test hasIcon as well.
  for (int i = 1; i <= 6; ++i)
    if (rect(i).contains(p)) return i;
  return 0;
}

void SubMenuCustomView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (int i = 1; i <= 6; ++i)
    if (hasIcon(i)) drawIcon(p, rect(i), imageName(i));
  // Painted last, so that the frame lies over the icons.
  paintFocus(p);
}

void SubMenuCustomView::mousePressEvent(QMouseEvent* e) {
  const int i = iconAt(e->position().toPoint());
  if (e->button() != Qt::LeftButton || !hasIcon(i)) {
    e->ignore();  // the window's: it may be dragged from here
    return;
  }
  e->accept();
  window_->iconClicked(numOfIcon_, i);
}

void SubMenuCustomView::mouseMoveEvent(QMouseEvent* e) {
  const int i = iconAt(e->position().toPoint());
  // An empty slot counts as no icon. The strip is repainted only when the icon under the pointer
  // changes, not at every move.
  const int now = hasIcon(i) ? i : 0;
  if (now != hovered_) {
    hovered_ = now;
    update();
  }
  // Passed on to the window, whose own move handler does the dragging.
  e->ignore();
}

void SubMenuCustomView::leaveEvent(QEvent*) {
  hovered_ = 0;
  update();
}

// ---- the back panel ----

DragImageView::DragImageView(CustomWindow* window, QWidget* parent)
    : QLabel(parent), window_(window) {
  setObjectName(QStringLiteral("dropArea"));
  setAcceptDrops(true);
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setText(QStringLiteral("Trascina qui i documenti da aprire"));
  setStyleSheet(QStringLiteral(
      "QLabel { color: white; border: 2px dashed #c0c8d8; border-radius: 10px; }"));
}

void DragImageView::dragEnterEvent(QDragEnterEvent* e) {
  // A drag without URLs is not accepted, so Qt refuses it here and no highlight appears.
  if (!e->mimeData()->hasUrls()) return;
  auto* back = qobject_cast<BackCustomView*>(parentWidget());
  // The label is built as a child of the back panel, which paints the highlight around it; under
  // another parent the drop still works, only without the frame.
  if (back) {
    back->draggingEnter = true;
    back->draggingExited = false;
    back->update();
  }
  e->acceptProposedAction();
}

void DragImageView::dragLeaveEvent(QDragLeaveEvent*) {
  auto* back = qobject_cast<BackCustomView*>(parentWidget());
  if (!back) return;
  back->draggingEnter = false;
  back->draggingExited = true;
  back->update();
}

void DragImageView::dropEvent(QDropEvent* e) {
  auto* back = qobject_cast<BackCustomView*>(parentWidget());
  if (back) back->draggingEnter = false;
  if (!e->mimeData()->hasUrls()) return;
  e->acceptProposedAction();
  QList<QUrl> local;
  // Web addresses and other URLs that are not local are left out without a message.
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) local.append(u);
  // After the drop has been answered: the work asks for a PIN.
  QPointer<CustomWindow> w(window_);
  // The window is the timer's context, so the call is dropped if the window is destroyed first.
  QTimer::singleShot(0, window_, [w, local] {
    if (w) w->openFiles(local);
  });
}

BackCustomView::BackCustomView(CustomWindow* window) : IconStrip(window), window_(window) {
  setObjectName(QStringLiteral("backView"));
  setGeometry(0, kBackTop, mainLayout().width, kHeight - kBackTop);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  drop_ = new DragImageView(window, this);
  // Beside the three icons, as wide as the room left allows.
  const int dropLeft = mainLayout().backLeft + 3 * 120;
  // In the full width the area begins at 70 + 360 = 430 and is 260 wide. At 548 it begins at 370
  // and gets 548 - 370 - 10 = 168.
  drop_->setGeometry(dropLeft, 20, std::min(260, mainLayout().width - dropLeft - 10), 110);
  // Hidden until toggleBackView shows it.
  hide();
}

QRect BackCustomView::rect(int i) {
  // Slots are 110 wide at steps of 120, which leaves 10 between them; in the full width the third
  // ends at 420, 10 before the drop area.
  return QRect(mainLayout().backLeft + (i - 1) * 120, 20, 110, 110);
}

QString BackCustomView::iconTip(int i) const {
  static const char* const tips[] = {"Apri un documento", "Servizi online",
                                     "Apri la cartella Documenti"};
  return hasIcon(i) ? QString::fromUtf8(tips[i - 1]) : QString();
}

void BackCustomView::activate(int i) { window_->backIconClicked(i); }

int BackCustomView::iconAt(const QPoint& p) const {
  for (int i = 1; i <= 3; ++i)
    if (rect(i).contains(p)) return i;
  return 0;
}

void BackCustomView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, appImage(QStringLiteral("sfondo780x150.png")));
  const char* labels[] = {"Apri", "Servizi", "Documenti"};
  p.setPen(Qt::white);
  for (int i = 1; i <= 3; ++i) {
    // Raised by 12 to make room for the label: the picture covers y 30 to 93, and the text begins
    // at 20 + 80 = 100.
    drawIcon(p, rect(i).adjusted(0, -12, 0, -12),
             QStringLiteral("back_%1%2.png").arg(i).arg(hovered_ == i ? "B" : ""));
    p.drawText(rect(i).adjusted(0, 80, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
               QString::fromLatin1(labels[i - 1]));
  }
  if (draggingEnter) {
    p.setPen(QPen(QColor(255, 220, 120), 3));
    // Drawn 3 outside the label, because a child widget is painted over its parent and would cover
    // a frame inside its own bounds.
    p.drawRoundedRect(drop_->geometry().adjusted(-3, -3, 3, 3), 12, 12);
  }
  paintFocus(p);
}

void BackCustomView::mousePressEvent(QMouseEvent* e) {
  const int i = iconAt(e->position().toPoint());
  // Here 0 is the only miss: each of the three slots has an icon, so no further test is needed.
  if (e->button() != Qt::LeftButton || i == 0) {
    e->ignore();
    return;
  }
  e->accept();
  window_->backIconClicked(i);
}

void BackCustomView::mouseMoveEvent(QMouseEvent* e) {
  const int i = iconAt(e->position().toPoint());
  if (i != hovered_) {
    hovered_ = i;
    update();
  }
  e->ignore();
}

void BackCustomView::leaveEvent(QEvent*) {
  hovered_ = 0;
  update();
}

// ---- the window ----

CustomWindow::CustomWindow(AppDelegate* app) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), app_(app) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("OrvoX"));
  setAttribute(Qt::WA_TranslucentBackground);
  // Must come before the size is set and before any child is made: they all read mainLayout.
  fitLayout();
  setFixedSize(mainLayout().width, kHeight);
  qCInfo(lcApp, "Smart Card Version");

  logo_ = new QToolButton(this);
  logo_->setObjectName(QStringLiteral("logo"));
  logo_->setAutoRaise(true);
  logo_->setIconSize(QSize(64, 64));
  logo_->setIcon(QIcon(appImage(QStringLiteral("orvo.png"))));
  logo_->setToolTip(QStringLiteral("Altre funzioni"));
  logo_->setGeometry(20, 14, 72, 72);
  connect(logo_, &QToolButton::clicked, this, &CustomWindow::toggleBackView);

  // Each title button is 28 wide and is placed 32 further left than the one before: 44, 76, 108
  // and 140 from the right edge, with gaps of 4.
  auto tool = [this](const QString& name, const QString& text, const QString& tip, int x) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setGeometry(x, 12, 28, 28);
    b->setStyleSheet(QStringLiteral("QToolButton { color: white; font-weight: bold; }"));
    return b;
  };
  QToolButton* close = tool(QStringLiteral("closeButton"), QStringLiteral("✕"),
                            QStringLiteral("Esci"), mainLayout().width - 44);
  connect(close, &QToolButton::clicked, this, &CustomWindow::quitApplication);
  QToolButton* minimize = tool(QStringLiteral("minimizeButton"), QStringLiteral("–"),
                               QStringLiteral("Riduci"), mainLayout().width - 76);
  connect(minimize, &QToolButton::clicked, this, &QWidget::showMinimized);
  block_ = tool(QStringLiteral("blockwindowButton"), QString(), QStringLiteral("Blocca la finestra"),
                mainLayout().width - 108);
  block_->setIconSize(QSize(22, 22));
  block_->setIcon(QIcon(appImage(blockImageName())));
  connect(block_, &QToolButton::clicked, this, &CustomWindow::blockWindow);
  QToolButton* info = tool(QStringLiteral("infoButton"), QStringLiteral("i"),
                           QStringLiteral("Informazioni sulla carta"), mainLayout().width - 140);
  connect(info, &QToolButton::clicked, app_, &AppDelegate::cardInfo);

  const std::pair<int, const char*> rows[] = {{3, "Smart Card"}, {4, "Documenti"}, {6, "Web"}};
  int x = 250;
  for (const auto& [num, label] : rows) {
    // subMenus_ and subMenuButtons_ are filled in step, so one index names a row and its button;
    // subMenuButton, showSubMenu and toggleBackView rely on it.
    subMenus_.append(new SubMenuCustomView(num, this));
    auto* b = new QPushButton(QString::fromUtf8(label), this);
    b->setObjectName(QStringLiteral("subMenuButton%1").arg(num));
    b->setCheckable(true);
    b->setFlat(true);
    b->setGeometry(x, 104, 96, 30);
    b->setStyleSheet(QStringLiteral(
        "QPushButton { color: #d0d8e8; border: none; } QPushButton:checked { color: white; "
        "font-weight: bold; border-bottom: 2px solid white; }"));
    // The number is copied into n because a structured binding cannot be captured by its own name
    // in C++17.
    connect(b, &QPushButton::clicked, this, [this, n = num] { showSubMenu(n); });
    subMenuButtons_.append(b);
    x += 100;
  }
  back_ = new BackCustomView(this);
  // Needs back_, which it hides, so the back panel has to be made first.
  showSubMenu(3);

  // One PIN panel is kept for the window's life and used again by every askPin.
  richiestaPIN_ = new PINPanel(app_, this);

  // The delegate's actions.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto add = [this](const QString& text, auto slot) {
    auto* a = new QAction(text, this);
    connect(a, &QAction::triggered, app_, slot);
    addAction(a);
    return a;
  };
  add(QStringLiteral("Verifica PIN"), &AppDelegate::verifyBK);
  add(QStringLiteral("Cambio PIN"), &AppDelegate::changePIN);
  add(QStringLiteral("Sblocco PIN"), &AppDelegate::unlockPIN);
  add(QStringLiteral("Cambio PUK"), &AppDelegate::changePUK);
  add(QStringLiteral("Informazioni"), &AppDelegate::cardInfo);
  // The delegate's own action, not a copy, so enabling it there after start-up enables it in this
  // menu too.
  if (app_->firstActivationMenuItem()) addAction(app_->firstActivationMenuItem());
  add(QStringLiteral("Firma Multipla"), &AppDelegate::multipleSigning);
  add(QStringLiteral("Preferenze"), &AppDelegate::showPreferencesPanel);
  auto* quit = new QAction(QStringLiteral("Esci"), this);
  connect(quit, &QAction::triggered, this, &CustomWindow::quitApplication);
  addAction(quit);
}

CustomWindow::~CustomWindow() = default;

void CustomWindow::quitApplication() {
  // Documents are closed while the event loop still runs; quit() comes only afterwards.
  DocumentController::shared().closeAllForQuit();
  QApplication::quit();
}

bool CustomWindow::mayMoveFrom(const QPoint& p) {
  // AppKit's y runs upwards from the bottom.
  const int y = kHeight - p.y();
  const int left = mainLayout().iconLeft;
  // In a narrowed window of 640, left is 50 and right 50 + 540 + 10 = 600.
  const int right = mainLayout().width == kWidth ? 720 : left + 5 * kIconWidth + 10;
  // A point 150 from the top has y = 140 and one at 280 has y = 10: both lie in the icon area. One
  // at 285 has y = 5, in the strip under the icons from which the window may be moved. Points left
  // or right of the icons may move it as well.
  const bool iconArea = y <= 140 && !(y > 0 && y < 10) && p.x() >= left && p.x() <= right;
  return !iconArea;
}

SubMenuCustomView* CustomWindow::subMenu(int numOfIcon) const {
  for (SubMenuCustomView* v : subMenus_)
    if (v->numOfIcon() == numOfIcon) return v;
  return nullptr;
}

SubMenuCustomView* CustomWindow::currentSubMenu() const {
  // Asks whether the row would show if the window did, so the answer also holds before the window
  // is on screen. In the back view no row qualifies and the result is null.
  for (SubMenuCustomView* v : subMenus_)
    if (v->isVisibleTo(this)) return v;
  return nullptr;
}

QPushButton* CustomWindow::subMenuButton(int numOfIcon) const {
  for (int i = 0; i < subMenus_.size(); ++i)
    if (subMenus_[i]->numOfIcon() == numOfIcon) return subMenuButtons_[i];
  return nullptr;
}

QString CustomWindow::blockImageName() const {
  // The picture shows what a click will do, not the present state: the lock while the window can
  // be moved, the unlock while it cannot.
  return isDraggable_ ? QStringLiteral("blocca-finestra.png")
                      : QStringLiteral("sblocca-finestra.png");
}

void CustomWindow::blockWindow() {
  isDraggable_ = !isDraggable_;
  // Ends a drag in progress, so that unlocking later does not resume it.
  moving_ = false;
  block_->setIcon(QIcon(appImage(blockImageName())));
  block_->setToolTip(isDraggable_ ? QStringLiteral("Blocca la finestra")
                                  : QStringLiteral("Sblocca la finestra"));
}

void CustomWindow::showSubMenu(int numOfIcon) {
  isInBackView_ = false;
  back_->hide();
  for (int i = 0; i < subMenus_.size(); ++i) {
    const bool on = subMenus_[i]->numOfIcon() == numOfIcon;
    subMenus_[i]->setVisible(on);
    // Set for every button, because they are checkable: a click on the one already chosen has just
    // unchecked it. A number that no row has would hide all rows.
    subMenuButtons_[i]->setChecked(on);
  }
  update();
}

void CustomWindow::toggleBackView() {
  isInBackView_ = !isInBackView_;
  back_->setVisible(isInBackView_);
  SubMenuCustomView* shown = nullptr;
  // All rows are hidden in the back view, so the checked button is what remembers the row to bring
  // back.
  for (int i = 0; i < subMenus_.size(); ++i)
    if (subMenuButtons_[i]->isChecked()) shown = subMenus_[i];
  for (SubMenuCustomView* v : subMenus_) v->setVisible(!isInBackView_ && v == shown);
  logo_->setIcon(QIcon(appImage(isInBackView_ ? QStringLiteral("orvoB.png")
                                              : QStringLiteral("orvo.png"))));
  update();
}

void CustomWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, appImage(QStringLiteral("sfondo780x290.png")));
  p.setPen(Qt::white);
  QFont f = font();
  f.setPointSize(f.pointSize() + 8);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(110, 20, 300, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("OrvoX"));
  f.setPointSize(font().pointSize());
  f.setBold(false);
  p.setFont(f);
  p.drawText(QRect(110, 58, 400, 24), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Firma digitale con la Smart Card"));
}

void CustomWindow::mousePressEvent(QMouseEvent* e) {
  moving_ = false;
  if (e->button() != Qt::LeftButton || !isDraggable_) return;
  mDragOffset = e->position().toPoint();
  // Decided once, at the press: a drag begun outside the icons goes on even when the pointer
  // crosses them.
  moving_ = mayMoveFrom(mDragOffset);
}

void CustomWindow::mouseMoveEvent(QMouseEvent* e) {
  if (!moving_ || !isDraggable_ || !(e->buttons() & Qt::LeftButton)) return;
  // Keeps the grabbed point under the pointer: pressed at (100, 40) and now at (500, 300) on the
  // screen, the window goes to (400, 260).
  move(e->globalPosition().toPoint() - mDragOffset);
}

void CustomWindow::mouseReleaseEvent(QMouseEvent*) { moving_ = false; }

void CustomWindow::keyPressEvent(QKeyEvent* e) {
  const bool menuKey = e->key() == Qt::Key_Menu ||
                       (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier);
  if (!menuKey) {
    QWidget::keyPressEvent(e);
    return;
  }
  // Beside the focused control, as a right click there would.
  const QWidget* f = focusWidget();
  const QPoint at = f && f != this ? f->mapTo(this, f->rect().center()) : rect().center();
  QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, mapToGlobal(at));
  // Sent to the window itself, where the ActionsContextMenu policy turns it into the menu of the
  // actions added in the constructor.
  QApplication::sendEvent(this, &menu);
}

void CustomWindow::iconClicked(int numOfIcon, int icon) {
  // Mouse and keyboard both arrive here with the row's number and the slot. Pairs without a case
  // below are logged and do nothing else.
  qCInfo(lcApp, "sub-menu %d, icon %d", numOfIcon, icon);
  if (numOfIcon == 3) {
    switch (icon) {
      case 1: showCertificates(); break;
      case 2: app_->changePIN(); break;
      case 3: app_->unlockPIN(); break;
      case 4: app_->changePUK(); break;
      case 5: app_->cardInfo(); break;
      default: break;
    }
  } else if (numOfIcon == 4) {
    switch (icon) {
      case 2: openPdf(); break;
      case 3: encipher(); break;
      case 4: decipher(); break;
      default: break;
    }
  } else if (numOfIcon == 6 && icon == 5) {
    Utilities::sharedInstance().launchFirefoxWIthURL(
        app_->dict().value(QStringLiteral("issuerCertificatePage")).toString());
  }
}

void CustomWindow::backIconClicked(int icon) {
  if (icon == 1) {
    const QString chosen = chooseFilePanel(this, QStringLiteral("Selezionare il documento"), {});
    if (chosen.isEmpty()) return;
    // Symbolic links are resolved, so the document is opened under its real path.
    openFiles({QUrl::fromLocalFile(QFileInfo(chosen).canonicalFilePath())});
  } else if (icon == 2) {
    Utilities::sharedInstance().launchFirefoxWIthURL(
        app_->dict().value(QStringLiteral("issuerServicesPage")).toString());
  } else if (icon == 3) {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    Utilities::openWithDesktop(QUrl::fromLocalFile(docs));
  }
}

void CustomWindow::showCertificates() {
  OperazioneInCorso* sheet = app_->operazioneInCorso();
  sheet->run();
  QVariantList certs;
  bool noCard = false;
  // Copied before the work starts, so that the other thread does not read the delegate's member.
  const std::string lib = app_->libraryPath.toStdString();
  // The lambda writes to noCard and certs by reference and both are read right after, so this call
  // must not return before the work has ended.
  runOffGuiThread([&] {
    // No module, no reader or no card is said as such, not as the loader's
    // or the module's error.
    noCard = !cardPresent(lib);
    if (!noCard) certs = SignUtilities::showAllCertificates(lib);
  });
  sheet->stop();
  if (noCard) {
    showNoCard(app_, this, QStringLiteral("Errore"));
    return;
  }
  // A failure comes back as a list whose first entry is a string, the message; certificates come
  // as maps. An empty list is no failure and opens an empty display.
  if (!certs.isEmpty() && certs.first().typeId() == QMetaType::QString) {
    showAlert(this, QStringLiteral("Errore"), certs.first().toString(), {QStringLiteral("OK")},
              QMessageBox::Critical);
    return;
  }
  auto* display = new CertificatesDisplay(certs, this);
  display->show();
  display->raise();
  display->activateWindow();
}

void CustomWindow::openPdf() {
  const QString file = chooseFilePanel(this, QStringLiteral("Apri Documento PDF"),
                                       QStringLiteral("Seleziona il documento PDF"),
                                       {QStringLiteral("*.pdf"), QStringLiteral("*.PDF")});
  if (file.isEmpty()) return;
  // The message below appears only when the desktop could not open the file.
  if (Utilities::openWithDesktop(QUrl::fromLocalFile(file))) return;
  QMessageBox box(this);
  box.setObjectName(QStringLiteral("pdfReaderAlert"));
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(QStringLiteral("OrvoX"));
  box.setText(QStringLiteral("OrvoX"));
  box.setInformativeText(QStringLiteral(
      "Adobe Reader non presente. \nÈ possibile scaricare Adobe Reader al seguente link: \n"));
  auto* link = new QTextEdit(&box);
  link->setObjectName(QStringLiteral("accessory"));
  link->setReadOnly(true);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link->setFrameShape(QFrame::NoFrame);
  link->viewport()->setAutoFillBackground(false);
  link->setFixedHeight(32);
  Utilities::setHyperlinkWithTextView(
      link, app_->dict().value(QStringLiteral("pdfReaderDownloadPage")).toString(),
      QStringLiteral("Download Adobe Reader"));
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  // A message box arranges itself in a grid, so the link goes into a new last row across all
  // columns. If the layout were another kind, the cast gives null and the link is not placed.
  if (grid) grid->addWidget(link, grid->rowCount(), 0, 1, grid->columnCount());
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

bool CustomWindow::mayWrite(const QString& target) {
  // A name not yet taken needs no question; otherwise only the first button, index 0, allows the
  // overwriting.
  if (!QFileInfo::exists(target)) return true;
  return showAlert(this, QStringLiteral("File esistente"),
                   QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(shownFileName(target)),
                   {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0;
}

bool CustomWindow::askPin(QString& pin, const QString& needed) {
  // No card or module is said before the PIN is asked.
  if (!cardReady(app_, this, QStringLiteral("Errore"), app_->operazioneInCorso(), needed))
    return false;
  // Only 1 counts as confirmed. On any other result `pin` is left untouched; on success the caller
  // holds the text and has to wipe it.
  if (richiestaPIN_->runFromParent(true) != 1) return false;
  pin = richiestaPIN_->pinAsString();
  return true;
}

void CustomWindow::encipher() {
  const QString input = chooseFilePanel(this, QStringLiteral("Selezionare il documento"), {});
  if (input.isEmpty()) return;
  const QString folder =
      chooseFolderPanel(this, QStringLiteral("Cifra Documento"),
                        QStringLiteral("Seleziona la directory nella quale salvare il documento criptato"),
                        QFileInfo(input).absolutePath());
  if (folder.isEmpty()) return;
  qCInfo(lcApp, "Percorso originale: %s", qUtf8Printable(input));
  // The whole name is kept and ".p7e" added: "report.pdf" becomes "report.pdf.p7e", and taking off
  // four characters when deciphering gives "report.pdf" back.
  const QString output = QStringLiteral("%1/%2.p7e").arg(folder, QFileInfo(input).fileName());
  qCInfo(lcApp, "filen: %s", qUtf8Printable(output));
  if (!mayWrite(output)) return;
  QString pin;
  if (!askPin(pin)) return;
  const bool ok = encrypt(input, output, pin);
  // Wiped whether the work succeeded or not, and before the folder is opened.
  wipe(pin);
  if (ok) Utilities::openWithDesktop(QUrl::fromLocalFile(folder));
}

void CustomWindow::decipher() {
  const QString input = chooseFilePanel(this, QStringLiteral("Selezionare il documento"), {},
                                        {QStringLiteral("*.p7e")});
  if (input.isEmpty()) return;
  const QString folder = chooseFolderPanel(
      this, QStringLiteral("Decifra Documento"),
      QStringLiteral("Seleziona la directory nella quale salvare il documento decriptato"),
      QFileInfo(input).absolutePath());
  if (folder.isEmpty()) return;
  QString name = QFileInfo(input).fileName();
  name.chop(4);  // ".p7e"
  const QString output = QStringLiteral("%1/%2").arg(folder, name);
  // Both questions come before the PIN: a refused overwrite or a file that fails the envelope
  // check ends here without the user typing it.
  if (!mayWrite(output) || !mayHoldCipher(input)) return;
  QString pin;
  if (!askPin(pin)) return;
  const bool ok = decryptFile(input, output, pin);
  wipe(pin);
  if (ok) openDocument(output);
}

bool CustomWindow::encrypt(const QString& input, const QString& output, const QString& pin) {
  // Enciphering and deciphering differ only in the function passed and the words shown; the sheet,
  // the thread and the error handling are shared.
  return envelopeOperation(SignUtilities::encryptDocument, input, output, pin,
                           QStringLiteral("Cifratura Documento"),
                           QStringLiteral("Cifratura file eseguita correttamente!"));
}

bool CustomWindow::decryptFile(const QString& input, const QString& output, const QString& pin) {
  return envelopeOperation(SignUtilities::decryptDocument, input, output, pin,
                           QStringLiteral("Decodifica Documento"),
                           QStringLiteral("Decodifica file eseguita correttamente!"));
}

bool CustomWindow::mayHoldCipher(const QString& input) {
  OperazioneInCorso* sheet = app_->operazioneInCorso();
  sheet->run();
  int rc = 0;
  const std::string in = input.toStdString();
  // Takes the file alone, neither PIN nor module, which is why it can run before askPin. 0 lets
  // the caller go on; any other code is shown here.
  runOffGuiThread([&] { rc = SignUtilities::checkEnvelope(in); });
  sheet->stop();
  if (rc == 0) return true;
  showAlert(this, QStringLiteral("Errore"), failureText(app_->cssm(), rc), {QStringLiteral("OK")},
            QMessageBox::Critical);
  return false;
}

bool CustomWindow::envelopeOperation(EnvelopeWork work, const QString& input, const QString& output,
                                     const QString& pin, const QString& title, const QString& done) {
  OperazioneInCorso* sheet = app_->operazioneInCorso();
  sheet->run();
  int rc = 0;
  {
    // The braces end the life of this copy of the PIN before the alerts below, which wait for the
    // user.
    WipedString p(pin);
    const std::string in = input.toStdString(), out = output.toStdString(),
                      lib = app_->libraryPath.toStdString();
    // The strings and rc are captured by reference and live only in these blocks, so the call has
    // to wait for the work to finish.
    runOffGuiThread([&] { rc = work(in, out, p, lib); });
  }
  // Taken down before either alert, on success and on failure alike.
  sheet->stop();
  if (rc != 0) {
    showAlert(this, QStringLiteral("Errore"), failureText(app_->cssm(), rc), {QStringLiteral("OK")},
              QMessageBox::Critical);
    return false;
  }
  showAlert(this, title, done, {QStringLiteral("Ok")});
  return true;
}

void CustomWindow::decipherBeside(const QString& path) {
  QString name = QFileInfo(path).fileName();
  // Takes off four characters without looking at them, so the path must end in ".p7e"; openFiles
  // tests that before calling.
  name.chop(4);
  const QString output = QStringLiteral("%1/%2").arg(QFileInfo(path).absolutePath(), name);
  // The result goes into the file's own folder with no folder asked, so the overwrite question is
  // the only one before the envelope check.
  if (!mayWrite(output) || !mayHoldCipher(path)) return;
  QString pin;
  // Opened from the command line or dropped: the file and what it is are
  // named with a missing card.
  if (!askPin(pin, QStringLiteral("Il file %1 è un documento cifrato: per decifrarlo è necessaria "
                                  "la Smart Card del destinatario.")
                       .arg(shownFileName(path))))
    return;
  const bool ok = decryptFile(path, output, pin);
  wipe(pin);
  if (ok) openDocument(output);
}

void CustomWindow::openFiles(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls) paths.append(url.toLocalFile());
  // A file that cannot be opened holds no other: they are named together.
  DocumentController::shared().openAllForUser(paths, this, [this](const QString& path) {
    // The match is case-sensitive: "a.pdf.p7e" is deciphered, while "a.pdf.P7E" is opened as a
    // document like any other.
    if (path.endsWith(QLatin1String(".p7e")))
      decipherBeside(path);
    else
      openDocument(path);
  });
}

void CustomWindow::openDocument(const QString& path) {
  MyDocument* doc = DocumentController::shared().openForUser(path, this);
  if (!doc) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(path));
    return;
  }
  const QString suffix = QFileInfo(path).suffix();
  // The notice is for signed documents whose suffix is exactly "pdf" or "PDF", and only while the
  // panel's own shouldShow agrees.
  if (!doc->isSigned() || (suffix != QLatin1String("pdf") && suffix != QLatin1String("PDF")) ||
      !AvvisoFirmaGraficaPanel::shouldShow())
    return;
  QPointer<MyDocument> target(doc);
  // With the document as the timer's context, closing and destroying it within the 300 ms cancels
  // the notice.
  QTimer::singleShot(300, doc, [target] {
    if (!target) return;
    AvvisoFirmaGraficaPanel panel(target);
    panel.run();
  });
}
