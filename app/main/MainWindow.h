// The main window: a frameless, translucent 780 x 290 window painting its
// background. Its icon rows (one sub-menu at a time: the card, documents,
// the web) start the card panels, the certificates list, enciphering and
// deciphering with the card, opening a PDF in the desktop's reader and the
// issuer's pages; the back panel opens documents (a .p7e is deciphered
// beside itself first), the online services and the Documents folder, and
// takes dropped files. It is dragged by any point outside the icon area,
// unless locked in place. The delegate's actions form its context menu.
#pragma once

#include <string>

#include <QLabel>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>

class AppDelegate;
class CustomWindow;
class PINPanel;
class QPainter;
class QPushButton;
class QToolButton;

namespace vt {
class Secret;
}

// Icons painted in a row, worked by mouse and keyboard alike: Tab and
// Shift+Tab go from icon to icon (and on to the next widget past the last),
// the arrows too, Return or Space runs the icon with the focus, which wears
// a frame; each icon has its tool tip.
class IconStrip : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  // The icon with the keyboard focus (0 when the strip has none).
  int focusedIcon() const { return hasFocus() ? focused_ : 0; }
  virtual bool hasIcon(int i) const = 0;
  virtual QRect iconRect(int i) const = 0;
  virtual QString iconTip(int i) const = 0;

 protected:
  static constexpr int kMaxIcons = 6;
  virtual void activate(int i) = 0;
  // The focus frame, when the strip has the focus; called at the end of
  // paintEvent.
  void paintFocus(QPainter& p) const;
  bool event(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  // The next icon after (or before) `from`; 0 past the end.
  int step(int from, bool next) const;
  int focused_ = 0;
};

// One row of icons: sub-menu 3 (card), 4 (documents) or 6 (web). Icon i
// (1 to 6) lies in rect(i); only the sub-menu's own icons are drawn.
class SubMenuCustomView : public IconStrip {
  Q_OBJECT

 public:
  SubMenuCustomView(int numOfIcon, CustomWindow* window);
  int numOfIcon() const { return numOfIcon_; }
  static QRect rect(int i);
  bool hasIcon(int i) const override;
  QRect iconRect(int i) const override { return rect(i); }
  QString iconTip(int i) const override;
  // The image the icon shows now: "%d_%d.png", hovered "%d_%dB.png".
  QString imageName(int i) const;
  int hovered() const { return hovered_; }

 protected:
  void activate(int i) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;

 private:
  int iconAt(const QPoint& p) const;
  int numOfIcon_;
  int hovered_ = 0;
  CustomWindow* window_;
};

// The drop area of the back panel: dropped files are opened as the back
// panel's "open a document" does.
class DragImageView : public QLabel {
  Q_OBJECT

 public:
  explicit DragImageView(CustomWindow* window, QWidget* parent);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  CustomWindow* window_;
};

// The back panel, over the icon rows while expanded: three icons (open a
// document, the online services, the Documents folder) and the drop area.
class BackCustomView : public IconStrip {
  Q_OBJECT

 public:
  explicit BackCustomView(CustomWindow* window);
  static QRect rect(int i);  // i = 1, 2, 3
  bool hasIcon(int i) const override { return i >= 1 && i <= 3; }
  QRect iconRect(int i) const override { return rect(i); }
  QString iconTip(int i) const override;
  DragImageView* dropArea() const { return drop_; }
  bool draggingEnter = false;
  bool draggingExited = false;

 protected:
  void activate(int i) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;

 private:
  int iconAt(const QPoint& p) const;
  int hovered_ = 0;
  CustomWindow* window_;
  DragImageView* drop_;
};

class CustomWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CustomWindow(AppDelegate* app);
  ~CustomWindow() override;

  bool isDraggable() const { return isDraggable_; }
  bool isInBackView() const { return isInBackView_; }
  // Whether a press at `p` (window coordinates) may move the window.
  static bool mayMoveFrom(const QPoint& p);

  SubMenuCustomView* subMenu(int numOfIcon) const;
  SubMenuCustomView* currentSubMenu() const;
  BackCustomView* backView() const { return back_; }
  QPushButton* subMenuButton(int numOfIcon) const;
  QToolButton* blockwindowButton() const { return block_; }
  QToolButton* logoButton() const { return logo_; }
  // The image the lock button shows: "blocca-finestra.png" while the window
  // can be moved, "sblocca-finestra.png" while it is locked.
  QString blockImageName() const;

  // The operations of the icons and the back panel.
  void iconClicked(int numOfIcon, int icon);
  void backIconClicked(int icon);
  void showCertificates();
  void openPdf();
  void encipher();
  void decipher();
  // Opens the files as the back panel does: a .p7e deciphered beside
  // itself (the PIN asked) and the result opened, any other file opened.
  void openFiles(const QList<QUrl>& urls);
  // Enciphers or deciphers `input` into `output` with the card; true on
  // success (the alert shown either way).
  bool encrypt(const QString& input, const QString& output, const QString& pin);
  bool decryptFile(const QString& input, const QString& output, const QString& pin);
  // Whether `input` may be an enciphered envelope; a file that holds nothing
  // enciphered (a signed one, with its verdict) is told, before any PIN.
  bool mayHoldCipher(const QString& input);
  // One card envelope operation (encipher or decipher) off the GUI thread,
  // its failure or success told in an alert.
  using EnvelopeWork = int (*)(const std::string&, const std::string&, vt::Secret&,
                               const std::string&);
  bool envelopeOperation(EnvelopeWork work, const QString& input, const QString& output,
                         const QString& pin, const QString& title, const QString& done);

 public slots:
  // "Esci": every document window closes (work under way runs to its end
  // touching none of them) and the application ends.
  void quitApplication();
  void blockWindow();
  void toggleBackView();
  void showSubMenu(int numOfIcon);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  // The menu key (or Shift+F10) opens the context menu.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // The PIN checked on the card by the window's PIN panel; empty when
  // cancelled or refused.
  // `needed`: what the card is needed for, said when there is none.
  bool askPin(QString& pin, const QString& needed = {});
  // Asks before overwriting `target`; true to go on.
  bool mayWrite(const QString& target);
  void openDocument(const QString& path);
  void decipherBeside(const QString& path);
  void runPanel(class CardPanel& panel);

  AppDelegate* app_;
  bool isDraggable_ = true;
  bool isInBackView_ = false;
  bool moving_ = false;
  QPoint mDragOffset;
  QList<SubMenuCustomView*> subMenus_;
  QList<QPushButton*> subMenuButtons_;
  BackCustomView* back_;
  QToolButton* block_;
  QToolButton* logo_;
  PINPanel* richiestaPIN_;
};
