// The application's file and folder panels.
#include "FilePanels.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QTreeView>

#include "AppLocale.h"
#include "ScreenFit.h"

#include <algorithm>

namespace {

// The panel's message on a line of its own above everything else, so that
// the folder field beside "Cerca in:" keeps its width.
void addMessage(QFileDialog& d, const QString& message) {
  auto* grid = qobject_cast<QGridLayout*>(d.layout());
  if (!grid) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  QList<Placed> items;
  while (grid->count() > 0) {
    Placed p{nullptr, 0, 0, 0, 0};
    grid->getItemPosition(0, &p.row, &p.column, &p.rows, &p.columns);
    p.item = grid->takeAt(0);
    items.append(p);
  }
  int columns = 1;
  for (const Placed& p : items) {
    grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
    columns = std::max(columns, p.column + p.columns);
  }
  auto* label = new QLabel(message, &d);
  label->setObjectName(QStringLiteral("panelMessage"));
  label->setWordWrap(true);
  grid->addWidget(label, 0, 0, 1, columns);
}

// The files' sizes and dates as the application writes them: Qt's model
// writes them in the system's locale, English under C.UTF-8.
class ItalianFiles : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files && role == Qt::DisplayRole && (index.column() == 1 || index.column() == 3)) {
      const QFileInfo info = files->fileInfo(mapToSource(index));
      if (index.column() == 3) return italianDateTime(info.lastModified());
      if (!info.isDir()) return italianLocale().formattedDataSize(info.size());
    }
    return QIdentityProxyModel::data(index, role);
  }
};

// The widest name among the rows in sight (as the view sizes its other
// columns: a large folder costs no more), as the view draws it: its icon,
// its text and the indentation of the tree's first column.
int widestName(QTreeView* tree) {
  const QAbstractItemModel* m = tree->model();
  if (!m) return 0;
  QStyleOptionViewItem option;
  option.font = tree->font();
  option.fontMetrics = tree->fontMetrics();
  option.decorationSize = tree->iconSize().isValid()
                              ? tree->iconSize()
                              : QSize(tree->style()->pixelMetric(QStyle::PM_SmallIconSize),
                                      tree->style()->pixelMetric(QStyle::PM_SmallIconSize));
  option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
  const QModelIndex root = tree->rootIndex();
  const QModelIndex top = tree->indexAt(QPoint(0, 0));
  const int bottom = tree->viewport()->height();
  int widest = 0;
  for (int r = top.isValid() ? top.row() : 0, rows = m->rowCount(root); r < rows; ++r) {
    const QModelIndex name = m->index(r, 0, root);
    if (tree->visualRect(name).top() > bottom) break;
    widest = std::max(widest, tree->itemDelegate()->sizeHint(option, name).width());
  }
  return widest + (tree->rootIsDecorated() ? tree->indentation() : 0);
}

// Widens the panel, within its screen, until the names column shows every
// name of the folder whole (the other columns keep the width of their
// texts). Run once the rows have come, and again as more come.
void showNamesWhole(QFileDialog& d, QTreeView* tree) {
  auto* later = new QTimer(&d);
  later->setSingleShot(true);
  later->setInterval(0);
  QObject::connect(later, &QTimer::timeout, &d, [panel = &d, tree] {
    if (tree->isHidden()) return;
    const int missing = widestName(tree) - tree->header()->sectionSize(0);
    if (missing <= 0) return;
    panel->resize(panel->width() + missing, panel->height());
    fitOnScreen(panel);
  });
  const auto soon = [later] { later->start(); };
  if (auto* files = d.findChild<QFileSystemModel*>()) {
    QObject::connect(files, &QFileSystemModel::directoryLoaded, later, soon);
    QObject::connect(files, &QAbstractItemModel::rowsInserted, later, soon);
    QObject::connect(files, &QAbstractItemModel::layoutChanged, later, soon);
  }
}

QString runPanel(QFileDialog& d, const QString& message) {
  prepareFilePanel(d, message);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  return d.selectedFiles().first();
}

// Accepting with a folder chosen picks the folder instead of entering it.
class FilesOrFoldersDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  void accept() override {
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty() && QFileInfo(chosen.first()).isDir() &&
        QFileInfo(chosen.first()) != QFileInfo(directory().absolutePath())) {
      QDialog::accept();
      return;
    }
    QFileDialog::accept();
  }
};

}  // namespace

void prepareFilePanel(QFileDialog& d, const QString& message, bool confirm) {
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setProxyModel(new ItalianFiles(&d));
  // Size, kind and date as wide as their texts (Italian, at any scale);
  // the names take the rest.
  if (auto* tree = d.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    showNamesWhole(d, tree);
  }
  if (confirm) d.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
  if (!message.isEmpty()) {
    addMessage(d, message);
    d.setToolTip(message);
  }
}

QString chooseFilePanel(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& filters) {
  QFileDialog d(parent, title);
  d.setObjectName(QStringLiteral("filePanel"));
  d.setFileMode(QFileDialog::ExistingFile);
  if (!filters.isEmpty()) d.setNameFilter(filters.join(QLatin1Char(' ')));
  return runPanel(d, message);
}

QString chooseFolderPanel(QWidget* parent, const QString& title, const QString& message,
                          const QString& start) {
  QFileDialog d(parent, title);
  d.setObjectName(QStringLiteral("folderPanel"));
  d.setFileMode(QFileDialog::Directory);
  d.setOption(QFileDialog::ShowDirsOnly);
  d.setDirectory(start);
  return runPanel(d, message);
}

QStringList chooseFilesOrFoldersPanel(QWidget* parent, const QString& title) {
  FilesOrFoldersDialog d(parent, title);
  d.setObjectName(QStringLiteral("filesOrFoldersPanel"));
  prepareFilePanel(d);
  d.setFileMode(QFileDialog::ExistingFiles);
  if (d.exec() != QDialog::Accepted) return {};
  return d.selectedFiles();
}
