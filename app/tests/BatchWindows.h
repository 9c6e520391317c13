// What the batch window's tests share, over a token or the simulated card:
// the window opened on files or a folder, the result window found, both
// closed after a test, the legal notice shown again.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTest>

#include "AppDelegate.h"
#include "MultipleSignWindowController.h"

namespace apptest {

// The batch window on `files`, or on `folder` when one is given, shown.
inline MultipleSignWindowController* openBatch(AppDelegate* app, const QStringList& files,
                                               const QString& folder = {}) {
  auto* w = new MultipleSignWindowController(app);
  if (folder.isEmpty())
    w->setFiles(files);
  else
    w->setFolderName(folder);
  w->showWindow();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  return w;
}

// The result window showing, if one is.
inline MultipleSignResultWindowController* batchResultWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* r = qobject_cast<MultipleSignResultWindowController*>(w); r && r->isVisible())
      return r;
  return nullptr;
}

// The legal notice comes again on the next run.
inline void showLegalNoticeAgain() {
  QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
  s.remove("showAgainAvviso");
  s.sync();
}

// Every batch and result window closed and gone.
inline void closeBatchWindows() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<MultipleSignResultWindowController*>(w) ||
        qobject_cast<MultipleSignWindowController*>(w))
      w->close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace apptest
