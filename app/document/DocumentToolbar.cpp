// The document window's toolbar: its seven items, in their default order,
// and which of them work.
#include <QAction>
#include <QEvent>
#include <QStyle>
#include <QToolBar>

#include <cstdlib>

#include "AppImages.h"
#include "MyDocument.h"

namespace {

struct Item {
  const char* id;
  const char* label;
  const char* tip;
  const char* image;  // empty: the system's information icon
  void (MyDocument::*action)();
};

const Item kItems[] = {
    {"availableMarks", "Marche Disponibili", "Visualizza le Marche Temporali disponibili", "",
     &MyDocument::verifyTemporalMark},
    {"saveOrigin", "Salva Originale", "Salva il Documento Originale", "save.icns",
     &MyDocument::saveOrigin},
    {"signAndMarkPDF", "Firma e Marca PDF", "Firma e Marca un PDF", "signAndMark.png",
     &MyDocument::signMarkPDF},
    {"sign", "Firma", "Firma un Documento", "sign1.icns", &MyDocument::sign},
    {"mark", "Marca", "Marca un Documento", "mark.icns", &MyDocument::mark},
    {"signAndMark", "Firma e Marca", "Firma un Documento e lo Marca", "signAndMark.png",
     &MyDocument::signAndMark},
    {"signPDF", "Firma PDF", "Firma un PDF", "sign1.icns", &MyDocument::signPDF},
};

// `label` on two lines, broken at the space nearest its middle ("Firma e
// Marca PDF" as "Firma e" over "Marca PDF"); a word alone as it is.
QString twoLines(const QString& label) {
  qsizetype best = -1;
  for (qsizetype i = label.indexOf(QLatin1Char(' ')); i >= 0; i = label.indexOf(QLatin1Char(' '), i + 1))
    if (best < 0 || std::abs(label.size() - 2 * i) < std::abs(label.size() - 2 * best)) best = i;
  if (best < 0) return label;
  QString out = label;
  out[best] = QLatin1Char('\n');
  return out;
}

// Keeps every action of the window's toolbar in sight: where the window is
// narrower than the toolbar with its labels on one line, each label takes
// two, so that no action goes behind the toolbar's overflow.
class ToolbarFit : public QObject {
 public:
  ToolbarFit(QToolBar* bar, QWidget* window) : QObject(window), bar_(bar) { window->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::Show || e->type() == QEvent::ScreenChangeInternal)
      fit(static_cast<QWidget*>(o)->width());
    return false;
  }

 private:
  void setLines(bool two) {
    if (two == two_) return;
    two_ = two;
    for (QAction* a : bar_->actions()) a->setIconText(two ? twoLines(a->text()) : a->text());
  }
  void fit(int width) {
    setLines(false);
    if (bar_->sizeHint().width() > width) setLines(true);
  }
  QToolBar* bar_;
  bool two_ = false;
};

}  // namespace

const QStringList& MyDocument::toolbarIdentifiers() {
  static const QStringList ids = [] {
    QStringList l;
    for (const Item& i : kItems) l.append(QString::fromLatin1(i.id));
    return l;
  }();
  return ids;
}

void MyDocument::setupToolbar() {
  toolbar_ = new QToolBar(QStringLiteral("DocumentToolbar"), this);
  toolbar_->setObjectName(QStringLiteral("DocumentToolbar"));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  for (const Item& i : kItems) {
    const QIcon icon = *i.image ? QIcon(appImage(QString::fromLatin1(i.image)))
                                : style()->standardIcon(QStyle::SP_MessageBoxInformation);
    QAction* a = toolbar_->addAction(icon, QString::fromUtf8(i.label));
    a->setObjectName(QString::fromLatin1(i.id));
    a->setToolTip(QString::fromUtf8(i.tip));
    a->setIconText(QString::fromUtf8(i.label));
    // Reached with Tab like any other control of the window.
    if (QWidget* button = toolbar_->widgetForAction(a)) button->setFocusPolicy(Qt::TabFocus);
  }
  addToolBar(toolbar_);
  new ToolbarFit(toolbar_, this);
  // Nothing works before the verdict.
  updateEnabledItemsDisable(toolbarIdentifiers());
}

QAction* MyDocument::toolbarItem(const QString& identifier) const {
  for (QAction* a : toolbar_->actions())
    if (a->objectName() == identifier) return a;
  return nullptr;
}

void MyDocument::updateEnabledItemsDisable(const QStringList& identifiers) {
  for (const Item& i : kItems) {
    QAction* a = toolbarItem(QString::fromLatin1(i.id));
    a->disconnect(this);
    const bool off = identifiers.contains(a->objectName());
    a->setEnabled(!off);
    if (!off) connect(a, &QAction::triggered, this, i.action);
  }
}
