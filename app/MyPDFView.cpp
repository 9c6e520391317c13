/*
 * Shows the first page of a PDF fitted to the widget, under a box the user drags to choose a
 * place. setDocument reads the page's size and rotation first, because newAnnotation and render
 * both work from them. The box is kept in page units with y growing upwards, so painting converts
 * it to the view and the mouse handlers convert the pointer back. A drag moves box_, and
 * selectionRect_ takes it over on release.
 */
#include "MyPDFView.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <memory>

#include "AppLog.h"
#include "PdfPages.h"
#include "qx_pades.h"

namespace {

struct ContextFree {
  void operator()(qx_pades_context* c) const { qx_pades_free_context(c); }
};

}  // namespace

MyPDFView::MyPDFView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(false);
  setMinimumSize(200, 200);
}

QSize MyPDFView::sizeHint() const { return {480, 640}; }

bool MyPDFView::setDocument(const QString& path) {
  path_ = path;
  page_ = {};
  width_ = height_ = 0;
  rotate_ = 0;
  std::unique_ptr<qx_pades_context, ContextFree> ctx(qx_pades_new_context());
  const QByteArray name = path.toUtf8();
  int rotate = 0;
  if (!ctx || qx_pades_set_input_file(ctx.get(), name.constData()) != 0 ||
      qx_pades_get_page_size(ctx.get(), 0, &width_, &height_) != 0 ||
      qx_pades_get_page_rotate(ctx.get(), 0, &rotate) != 0 || width_ <= 0 || height_ <= 0) {
    qCInfo(lcApp, "Unable to open doc: %s", qUtf8Printable(path));
    // One of them may have been filled before a later call failed; a width of 0 is what render and
    // paintEvent take for no page.
    width_ = height_ = 0;
    update();
    return false;
  }
  rotate_ = rotate;
  newAnnotation();
  render();
  return true;
}

void MyPDFView::newAnnotation() {
  pageRect_ = QRectF(0, 0, width_, height_);
  box_ = QRectF(width_ - 220, height_ - 110, kBoxWidth, kBoxHeight);
  active_ = true;
  wasBounds_ = box_;
  selectionRect_ = box_;
  update();
}

// Picks the corner that viewPointForPage turns into the lower right one on screen. Unrotated, that
// is the largest x and smallest y; at 180 it is the smallest x and largest y.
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
  return rotate_ == 90 || rotate_ == 270 ? QSizeF(height_, width_) : QSizeF(width_, height_);
}

// A 600 by 800 page in a 300 by 600 widget gives min(0.5, 0.75) = 0.5. The 1 for an empty size
// avoids a division by zero.
double MyPDFView::scale() const {
  const QSizeF s = shownSize();
  if (s.isEmpty()) return 1;
  return std::min(width() / s.width(), height() / s.height());
}

QPointF MyPDFView::viewPointForPage(const QPointF& p) const {
  const double w = width_, h = height_, x = p.x(), y = p.y();
  QPointF u;
  switch (rotate_) {
    case 90: u = {y, x}; break;
    case 180: u = {w - x, y}; break;
    case 270: u = {h - y, w - x}; break;
    default: u = {x, h - y}; break;
  }
  return u * scale();
}

QPointF MyPDFView::pagePointForView(const QPointF& v) const {
  const double w = width_, h = height_;
  const QPointF u = v / scale();
  switch (rotate_) {
    case 90: return {u.y(), u.x()};
    case 180: return {w - u.x(), u.y()};
    case 270: return {w - u.y(), h - u.x()};
    default: return {u.x(), h - u.y()};
  }
}

QRectF MyPDFView::viewRectForPage(const QRectF& r) const {
  // The conversion can turn an axis over, which leaves a negative width or height; normalized()
  // makes both positive again.
  return QRectF(viewPointForPage(r.topLeft()), viewPointForPage(r.bottomRight())).normalized();
}

void MyPDFView::render() {
  page_ = {};
  if (width_ <= 0) return;
  PdfPages doc;
  if (doc.load(path_) != PdfPages::Status::Ok) return;
  // In device pixels: a page shown 300 wide at ratio 2 is rendered 600 wide, and the ratio set on
  // the image paints it at 300.
  const QSizeF shown = shownSize() * scale() * devicePixelRatioF();
  page_ = doc.render(0, qRound(shown.width()));
  page_.setDevicePixelRatio(devicePixelRatioF());
  update();
}

void MyPDFView::resizeEvent(QResizeEvent*) { render(); }

void MyPDFView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  if (width_ <= 0) return;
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
    // Pressing at (400, 750) on a box at (375, 732) keeps (25, 18); moving to (300.4, 500) then
    // puts the corner at (275, 482).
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
    // With the pointer off the page, the box goes back to where the press found it.
    box_ = wasBounds_;
  }
  update();
}

void MyPDFView::mouseReleaseEvent(QMouseEvent*) {
  dragging_ = false;
  if (active_) selectionRect_ = box_;
}
