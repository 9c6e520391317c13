// Windows kept inside the screen, and labels eliding a long text.
#include "ScreenFit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace {

// Fits its window on the window's first showing, then goes.
class FirstShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType()) {
      fitOnScreen(static_cast<QWidget*>(o));
      deleteLater();
      o->removeEventFilter(this);
    }
    return false;
  }
};

}  // namespace

void keepOnScreen(QWidget* window) {
  if (!window) return;
  window->installEventFilter(new FirstShow(window));
}

void fitOnScreen(QWidget* window) {
  if (!window) return;
  const QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  // The window manager's frame as far as it is known; before it is drawn,
  // a title bar of the style's height and a border of the style's width.
  int frameWidth = window->frameGeometry().width() - window->width();
  int frameHeight = window->frameGeometry().height() - window->height();
  if (frameHeight <= 0)
    frameHeight = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window) +
                  2 * window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
  if (frameWidth <= 0)
    frameWidth = 2 * window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
  const QSize most(std::max(room.width() - frameWidth, 1), std::max(room.height() - frameHeight, 1));
  // Views give up room first, down to their minimum; a minimum larger than
  // the screen yields to the screen.
  QSize size = window->size().boundedTo(most);
  size = size.expandedTo(window->minimumSizeHint().boundedTo(most));
  // A layout whose text wraps needs more height at some widths than its
  // minimum says: below that its rows would lie over each other.
  if (const QLayout* layout = window->layout(); layout && layout->hasHeightForWidth())
    size.setHeight(std::max(size.height(),
                            std::min(layout->totalMinimumHeightForWidth(size.width()), most.height())));
  if (size != window->size()) window->resize(size);
  QRect frame = window->frameGeometry();
  frame.setSize(window->size() + QSize(frameWidth, frameHeight));
  QPoint at = frame.topLeft();
  at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height())));
  if (at != frame.topLeft()) window->move(at);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  elide();
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics m(font());
  const QMargins c = contentsMargins();
  return {m.horizontalAdvance(full_) + 2 * margin() + c.left() + c.right() + 1,
          QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics m(font());
  const QMargins c = contentsMargins();
  const int few = std::min(m.horizontalAdvance(full_), 12 * m.averageCharWidth());
  return {few + 2 * margin() + c.left() + c.right() + 1, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  elide();
}

void ElidedLabel::elide() {
  const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, contentsRect().width());
  if (shown != text()) QLabel::setText(shown);
}
