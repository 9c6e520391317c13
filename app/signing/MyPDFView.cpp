// The page on which a visible signature's box is placed.
#include "MyPDFView.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <memory>

#include "AppLog.h"
#include "PdfPages.h"
#include "padesUtilities.h"

// Shows the first page of a PDF and lets the mouse or the arrow keys place one box on it.
// setDocument reads the page's geometry, lays the box and renders the page. From then on the box
// is kept in page coordinates and mapped to widget points at the current scale, so resizing the
// widget does not move it on the page. Input is mapped the other way and lands in box_, while
// selectionRect_ holds the last settled position, the one handed out.
MyPDFView::MyPDFView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 200);
}

QSize MyPDFView::sizeHint() const { return {480, 640}; }

bool MyPDFView::setDocument(const QString& path) {
  path_ = path;
  page_ = {};
  loaded_ = false;
  rotate_ = 0;
  const std::string name = path.toStdString();
  if (!padesUtilities::pagePlacement(name, 0, area_, firstBox_, hasFirstBox_) ||
      area_.shownWidth() <= 0 || area_.shownHeight() <= 0) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(path));
    update();
    return false;
  }
  // Set before render(), which draws nothing while loaded_ is false.
  loaded_ = true;
  rotate_ = area_.rotate;
  newAnnotation();
  render();
  return true;
}

void MyPDFView::newAnnotation() {
  pageRect_ = QRectF(area_.x1, area_.y1, area_.x2 - area_.x1, area_.y2 - area_.y1);
  if (hasFirstBox_) {
    box_ = QRectF(static_cast<double>(firstBox_.x1), static_cast<double>(firstBox_.y1),
                  static_cast<double>(firstBox_.x2 - firstBox_.x1),
                  static_cast<double>(firstBox_.y2 - firstBox_.y1));
  } else {
    const qx::Rect r = qx::boxAround(area_, pageRect_.center().x(), pageRect_.center().y());
    box_ = QRectF(static_cast<double>(r.x1), static_cast<double>(r.y1),
                  static_cast<double>(r.x2 - r.x1), static_cast<double>(r.y2 - r.y1));
  }
  active_ = true;
  wasBounds_ = box_;
  selectionRect_ = box_;
  update();
}

// Page y grows upward, so y() of the rectangle is its lower edge on the page. Each rotation brings
// another corner to the lower right as seen: for a box at (100, 100) sized 200 x 50 the thumb
// starts at (292, 100) at rotation 0 and at (292, 142) at 90.
QRectF MyPDFView::resizeThumbForRect(const QRectF& r, int rotation) {
  const double s = kThumbSide;
  switch (rotation) {
    case 0: return {r.x() + r.width() - s, r.y(), s, s};
    case 90: return {r.x() + r.width() - s, r.y() + r.height() - s, s, s};
    case 180: return {r.x(), r.y() + r.height() - s, s, s};
    default: return {r.x(), r.y(), s, s};
  }
}

QSizeF MyPDFView::shownSize() const {
  return loaded_ ? QSizeF(area_.shownWidth(), area_.shownHeight()) : QSizeF();
}

// The smaller ratio wins, so the whole page fits: 595 x 842 points in a 480 x 640 widget give
// min(0.807, 0.760) = 0.760. Without a page it is 1, which keeps pagePointForView from dividing by
// zero.
double MyPDFView::scale() const {
  const QSizeF s = shownSize();
  if (s.isEmpty()) return 1;
  return std::min(width() / s.width(), height() / s.height());
}

QPointF MyPDFView::viewPointForPage(const QPointF& p) const {
  double s = 0, t = 0;
  qx::shownPoint(area_, p.x(), p.y(), s, t);
  return QPointF(s, area_.shownHeight() - t) * scale();
}

QPointF MyPDFView::pagePointForView(const QPointF& v) const {
  const QPointF u = v / scale();
  double x = 0, y = 0;
  qx::pagePoint(area_, u.x(), area_.shownHeight() - u.y(), x, y);
  return {x, y};
}

QRectF MyPDFView::viewRectForPage(const QRectF& r) const {
  // The y flip and the page's rotation change which corner is top-left, so the mapped corners are
  // put back in order.
  return QRectF(viewPointForPage(r.topLeft()), viewPointForPage(r.bottomRight())).normalized();
}

void MyPDFView::render() {
  page_ = {};
  if (!loaded_) return;
  PdfPages doc;
  if (doc.load(path_) != PdfPages::Status::Ok) return;
  // Counted in device pixels to stay sharp: 595 points at scale 0.76 and pixel ratio 2 make 904
  // pixels, drawn 452 wide.
  const QSizeF shown = shownSize() * scale() * devicePixelRatioF();
  page_ = doc.render(0, qRound(shown.width()));
  page_.setDevicePixelRatio(devicePixelRatioF());
  update();
}

void MyPDFView::resizeEvent(QResizeEvent*) { render(); }

void MyPDFView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  if (!loaded_) return;
  const QRectF shown(QPointF(0, 0), shownSize() * scale());
  p.fillRect(shown, Qt::white);
  if (!page_.isNull()) p.drawImage(shown.topLeft(), page_);
  if (!active_) return;
  const QRectF box = viewRectForPage(box_);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 0, 0, 77), 1));
  p.drawRect(box);
  p.fillRect(box, QColor(255, 0, 0, 26));
  QPen red(Qt::red, 1);
  red.setJoinStyle(Qt::RoundJoin);
  p.setPen(red);
  p.drawRect(box);
  p.fillRect(viewRectForPage(resizeThumbForRect(box_, rotate_)), Qt::red);
}

void MyPDFView::mousePressEvent(QMouseEvent* e) {
  const QPointF at = pagePointForView(e->position());
  dragging_ = false;
  if (active_ && box_.contains(at)) {
    clickDelta_ = at - box_.topLeft();
    wasBounds_ = box_;
    dragging_ = true;
  }
}

void MyPDFView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  const QPointF at = pagePointForView(e->position());
  if (pageRect_.contains(at)) {
    box_.moveTopLeft(QPointF(std::round(at.x() - clickDelta_.x()),
                             std::round(at.y() - clickDelta_.y())));
  } else {
    // With the pointer off the page the box returns to where the press found it; dragging_ stays
    // set, so coming back onto the page resumes the drag.
    box_ = wasBounds_;
  }
  update();
}

void MyPDFView::mouseReleaseEvent(QMouseEvent*) {
  dragging_ = false;
  if (active_) selectionRect_ = box_;
}

void MyPDFView::keyPressEvent(QKeyEvent* e) {
  QPointF step;
  switch (e->key()) {
    case Qt::Key_Left: step = {-1, 0}; break;
    case Qt::Key_Right: step = {1, 0}; break;
    case Qt::Key_Up: step = {0, -1}; break;
    case Qt::Key_Down: step = {0, 1}; break;
    default: QWidget::keyPressEvent(e); return;
  }
  if (!active_ || dragging_) return;
  if (e->modifiers() & Qt::ShiftModifier) step *= 10;
  // The step as the page is seen, in whole points of the page.
  const QPointF by = step * scale();
  QRectF next = box_;
  if (e->modifiers() & Qt::ControlModifier) {
    QRectF seen = viewRectForPage(box_);
    // Resized in widget space, where lower right means what the user sees; the min and max below
    // rebuild the page rectangle whichever corners the rotation swapped.
    seen.setBottomRight(seen.bottomRight() + by);
    const QPointF a = pagePointForView(seen.topLeft()), b = pagePointForView(seen.bottomRight());
    next = QRectF(QPointF(std::round(std::min(a.x(), b.x())), std::round(std::min(a.y(), b.y()))),
                  QPointF(std::round(std::max(a.x(), b.x())), std::round(std::max(a.y(), b.y()))));
  } else {
    // Subtracting the mapped origin leaves only the direction: Up, (0, -1) on screen, becomes (0,
    // +1) on an unrotated page.
    const QPointF d = pagePointForView(by) - pagePointForView(QPointF(0, 0));
    next.translate(std::round(d.x()), std::round(d.y()));
  }
  // Inside the page, and never smaller than its resize thumb twice over.
  if (next.width() < 2 * kThumbSide || next.height() < 2 * kThumbSide || !pageRect_.contains(next)) return;
  // A step that fails the test above is dropped whole, not shortened: ten points asked with four
  // left leave the box where it is.
  box_ = next;
  selectionRect_ = box_;
  update();
}
