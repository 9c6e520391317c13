// PDF pages drawn as a reader draws them, widget and annotation appearances
// included (a visible signature's box among them), through poppler.
// PdfPages reads a file and renders one page to an image; PdfPagesView shows
// every page of a file one under the other, fitted to the view's width, and
// renders only the pages in sight.
#pragma once

#include <QHash>
#include <QImage>
#include <QScrollArea>
#include <QSizeF>
#include <QString>

#include <memory>

namespace Poppler {
class Document;
}

class PdfPages {
 public:
  enum class Status { Empty, Ok, Unreadable, Locked, NoPages };

  PdfPages();
  ~PdfPages();
  PdfPages(const PdfPages&) = delete;
  PdfPages& operator=(const PdfPages&) = delete;

  // Opens the file, dropping what was open before.
  Status load(const QString& path);
  Status status() const { return status_; }
  int pageCount() const;
  // The page's size in points as it is shown, its /Rotate applied; empty for
  // a page that is not there.
  QSizeF pageSize(int page) const;
  // The page, rotated as shown, `width` pixels wide (the height follows);
  // a null image when the page is not there or cannot be drawn.
  QImage render(int page, int width) const;

 private:
  std::unique_ptr<Poppler::Document> doc_;
  Status status_ = Status::Empty;
};

class PdfPagesView : public QScrollArea {
  Q_OBJECT

 public:
  explicit PdfPagesView(QWidget* parent = nullptr);

  PdfPages::Status load(const QString& path);
  const PdfPages& pages() const { return pages_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  friend class PdfPagesCanvas;
  void relayout();

  PdfPages pages_;
  QHash<int, QImage> cache_;  // page -> image at the current width
};
