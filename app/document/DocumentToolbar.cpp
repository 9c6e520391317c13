// The document window's toolbar: its seven items, in their default order,
// and which of them work.
#include <QAction>
#include <QStyle>
#include <QToolBar>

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
