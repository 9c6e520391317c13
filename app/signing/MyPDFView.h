// The page on which a visible signature is placed: the first page of a PDF,
// its visible area (CropBox within MediaBox) rendered whole, with one box
// over it that the mouse moves by whole points, and the keyboard too: the
// arrow keys move it a point as the page is seen (ten with Shift), and
// with Ctrl they move its lower-right corner as seen, resizing it. The box is the signer's own
// (qx::kBoxWidth x qx::kBoxHeight as shown, first laid at the default place
// the command line and the writer use). Box and page are in page
// coordinates (points, as the page's boxes are written, before its
// /Rotate); the rendered page is shown as a reader shows it, rotated.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "placement.h"

class MyPDFView : public QWidget {
  Q_OBJECT

 public:
  explicit MyPDFView(QWidget* parent = nullptr);

  // Opens the PDF and lays a new box on its first page. False (and a blank
  // view) when the file cannot be read as a PDF.
  bool setDocument(const QString& path);
  // A new box at the default place (padesUtilities::pagePlacement: the
  // first free one, else the first over what is there, scaled down on a
  // page smaller than the box).
  void newAnnotation();

  QRectF pageRect() const { return pageRect_; }
  QRectF selectionRect() const { return selectionRect_; }
  int rotation() const { return rotate_; }
  // The 8 x 8 resize thumb of a box, at the box's lower-right corner as the
  // page is seen.
  static QRectF resizeThumbForRect(const QRectF& box, int rotation);

  // A page point and the widget point it is drawn at; the box's drawn
  // rectangle.
  QPointF viewPointForPage(const QPointF& page) const;
  QPointF pagePointForView(const QPointF& view) const;
  QRectF viewRectForPage(const QRectF& page) const;

  static constexpr double kThumbSide = 8;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  // The page as shown: rotated width and height, in points.
  QSizeF shownSize() const;
  double scale() const;
  void render();

  QString path_;
  QImage page_;
  qx::PageArea area_;  // the visible page
  qx::Rect firstBox_;
  bool hasFirstBox_ = false;
  bool loaded_ = false;
  int rotate_ = 0;
  QRectF pageRect_;
  QRectF selectionRect_;
  QRectF box_;
  QRectF wasBounds_;
  QPointF clickDelta_;
  bool active_ = false;
  bool dragging_ = false;
};
