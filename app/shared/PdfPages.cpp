// PDF pages drawn through poppler, and the view of every page of a file.
#include "PdfPages.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include <poppler-qt6.h>

#include <algorithm>

#include "AppLog.h"

namespace {

// Turns the pages of a PDF into images and shows them in a scrolling column. PdfPages holds the
// poppler document; the canvas inside PdfPagesView keeps one rectangle per page and, while
// painting, takes the page's image from the view's cache or has it rendered. The cache is keyed by
// page number alone, so a new file or width must go through PdfPagesView::relayout(), which
// empties it first. A file that cannot be shown leaves no document, hence no pages and an empty
// canvas.
constexpr int kPageGap = 8;          // pixels between pages and around them
constexpr int kMaxCachedPages = 12;  // rendered pages kept while scrolling

}  // namespace

PdfPages::PdfPages() = default;
PdfPages::~PdfPages() = default;

PdfPages::Status PdfPages::load(const QString& path) {
  doc_ = Poppler::Document::load(path);
  if (!doc_) {
    status_ = Status::Unreadable;
  } else if (doc_->isLocked()) {
    status_ = Status::Locked;
  } else if (doc_->numPages() < 1) {
    status_ = Status::NoPages;
  } else {
    doc_->setRenderHint(Poppler::Document::Antialiasing);
    doc_->setRenderHint(Poppler::Document::TextAntialiasing);
    status_ = Status::Ok;
  }
  if (status_ != Status::Ok) {
    qCInfo(lcApp, "Unable to show the pages of %s", qUtf8Printable(path));
    doc_.reset();
  }
  return status_;
}

int PdfPages::pageCount() const { return doc_ ? doc_->numPages() : 0; }

QSizeF PdfPages::pageSize(int page) const {
  if (!doc_ || page < 0 || page >= doc_->numPages()) return {};
  const std::unique_ptr<Poppler::Page> p = doc_->page(page);
  return p ? p->pageSizeF() : QSizeF();
}

QImage PdfPages::render(int page, int width) const {
  const QSizeF size = pageSize(page);
  // An empty size covers a page out of range and no open document, and keeps a zero width out of
  // the division below.
  if (size.isEmpty() || width <= 0) return {};
  const std::unique_ptr<Poppler::Page> p = doc_->page(page);
  // A point is 1/72 inch: a page 600 points wide asked at 1200 pixels gives 72 * 1200 / 600 = 144
  // dpi.
  const double dpi = 72.0 * width / size.width();
  return p ? p->renderToImage(dpi, dpi) : QImage();
}

// The pages one under the other, each drawn when it comes into sight.
class PdfPagesCanvas : public QWidget {
 public:
  explicit PdfPagesCanvas(PdfPagesView* view) : QWidget(view), view_(view) {}

  // Page rectangles in this widget, for a page width of `w` pixels.
  QList<QRect> layoutFor(int w) const {
    QList<QRect> rects;
    int y = kPageGap;
    const PdfPages& pages = view_->pages_;
    for (int i = 0; i < pages.pageCount(); ++i) {
      const QSizeF s = pages.pageSize(i);
      // A page of unknown size still takes a square place, so the rectangles' indexes stay page
      // numbers.
      const int h = s.isEmpty() ? w : qRound(w * s.height() / s.width());
      rects.append(QRect(kPageGap, y, w, h));
      y += h + kPageGap;
    }
    return rects;
  }

  void relayout(int viewportWidth) {
    pageWidth_ = std::max(1, viewportWidth - 2 * kPageGap);
    rects_ = layoutFor(pageWidth_);
    // QRect::bottom() is the last row inside, hence the + 1: one page 140 high at y 8 ends at 147,
    // and the canvas is 156 high.
    const int h = rects_.isEmpty() ? 0 : rects_.last().bottom() + 1 + kPageGap;
    setFixedSize(viewportWidth, h);
    update();
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.fillRect(e->rect(), palette().dark());
    const double dpr = devicePixelRatioF();
    for (int i = 0; i < rects_.size(); ++i) {
      const QRect r = rects_[i];
      if (!r.intersects(e->rect())) continue;
      auto it = view_->cache_.find(i);
      if (it == view_->cache_.end()) {
        if (view_->cache_.size() >= kMaxCachedPages) view_->cache_.clear();
        // Rendered in device pixels: at ratio 2 a rectangle 400 wide gets an image of 800 pixels,
        // which the ratio set on it draws 400 wide.
        QImage img = view_->pages_.render(i, qRound(r.width() * dpr));
        img.setDevicePixelRatio(dpr);
        // A null image is kept too, so a page that fails is not tried again at each paint.
        it = view_->cache_.insert(i, img);
      }
      p.fillRect(r, Qt::white);
      if (!it->isNull()) p.drawImage(r.topLeft(), *it);
    }
  }

 private:
  PdfPagesView* view_;
  int pageWidth_ = 1;
  QList<QRect> rects_;
};

PdfPagesView::PdfPagesView(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("pdfPages"));
  setWidget(new PdfPagesCanvas(this));
  setWidgetResizable(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Always there, so that the pages' width does not change with their count.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFocusPolicy(Qt::StrongFocus);
}

PdfPages::Status PdfPagesView::load(const QString& path) {
  const PdfPages::Status s = pages_.load(path);
  relayout();
  verticalScrollBar()->setValue(0);
  return s;
}

void PdfPagesView::relayout() {
  cache_.clear();
  static_cast<PdfPagesCanvas*>(widget())->relayout(viewport()->width());
}

void PdfPagesView::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  // A change of height alone keeps the rectangles and the cached images valid.
  if (e->oldSize().width() != e->size().width()) relayout();
}
