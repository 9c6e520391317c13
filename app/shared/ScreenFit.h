// Windows inside the screen: a window kept within the free area of its
// screen (its frame counted) when it is first shown, at any scale; and a
// label that shows a long text elided in the middle, the whole text in its
// tool tip, so that a long file name never widens its window.
#pragma once

#include <QLabel>
#include <QString>

class QWidget;

// From its first showing on, `window` is no larger than the free area of
// its screen (what the desktop's panels leave), frame included, and lies
// inside it; it keeps its size when that fits. Later showings leave it
// where the user put it.
void keepOnScreen(QWidget* window);

// Fits `window` now, as keepOnScreen does on its first showing.
void fitOnScreen(QWidget* window);

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  // The whole text; what shows is elided in the middle to the label's width.
  void setFullText(const QString& text);
  QString fullText() const { return full_; }
  // The whole text's width is preferred, a few characters suffice.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();
  QString full_;
};
