// The helpers that answer the application's modal windows: a file panel
// takes what the helper types even when its name field already has the
// focus (a panel shown on a quiet machine gets it before the helper acts);
// a window no handler can answer (a question a panel asks by itself, the
// wrong window, one nobody awaited) is named in a failure and closed, never
// left in its loop; a handler whose window never comes fails within its
// bound.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <functional>
#include <memory>

#include "AppTest.h"
#include "FilePanels.h"
#include "SigningDialogs.h"
#include "testsupport.h"

namespace {

using apptest::answerFilePanel;
using apptest::onNextModal;

// Each file panel shown is made the active window with the focus in its
// name field at once, before any handler sees it; whether the field had
// it is kept.
class FocusOnShow : public QObject {
 public:
  FocusOnShow() { qApp->installEventFilter(this); }
  ~FocusOnShow() override { qApp->removeEventFilter(this); }
  bool focused = false;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show)
      if (auto* d = qobject_cast<QFileDialog*>(o)) {
        QApplication::setActiveWindow(d);
        if (auto* name = d->findChild<QLineEdit*>("fileNameEdit")) {
          name->setFocus(Qt::OtherFocusReason);
          focused = name->hasFocus();
        }
      }
    return false;
  }
};

// The failures reported while `act` runs, kept from the test's result.
std::vector<std::string> failuresOf(const std::function<void()>& act) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    act();
  }
  std::vector<std::string> texts;
  for (int i = 0; i < results.size(); ++i) texts.push_back(results.GetTestPartResult(i).message());
  return texts;
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

size_t modalHandlersLeft() { return apptest::modalHandlersWaiting(); }

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

class DialogHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QString::fromStdString(orvo::testing::makePrivateTempDir("dialog-helpers"));
    QDir().mkpath(dir_ + "/cartella/dentro");
    orvo::testing::writeFile((dir_ + "/uno.txt").toStdString(), "1\n");
    orvo::testing::writeFile((dir_ + "/cartella/due.txt").toStdString(), "2\n");
  }
  void TearDown() override {
    apptest::setModalBounds(120000, 20000);
    EXPECT_FALSE(QApplication::activeModalWidget()) << apptest::describe(QApplication::activeModalWidget()).toStdString();
  }
  QString dir_;
};

// The application's panels, their name field focused when the helper acts
// or as the panel came: each returns what the helper chose, not the folder
// it started in or the file it showed selected first.
TEST_F(DialogHelpers, FilePanelTakesWhatIsTypedWhenItsFieldHasTheFocus) {
  struct Row {
    const char* name;
    std::function<QStringList()> open;  // the panel run, what it returns
    std::function<void()> answer;       // the handler registered
    QStringList chosen;
  };
  const QString dir = dir_;
  const std::vector<Row> rows = {
      {"folder panel",
       [dir] { return QStringList{chooseFolderPanel(nullptr, "Cartella", "Scegli", dir)}; },
       [dir] { apptest::chooseFolder(dir + "/cartella/dentro", "Cartella"); },
       {dir + "/cartella/dentro"}},
      {"file panel",
       [dir] { return QStringList{chooseFilePanel(nullptr, "File", "Scegli")}; },
       [dir] {
         onNextModal([dir](QWidget* w) {
           auto* d = qobject_cast<QFileDialog*>(w);
           ASSERT_TRUE(d) << apptest::describe(w).toStdString();
           answerFilePanel(d, dir + "/cartella/due.txt");
         });
       },
       {dir + "/cartella/due.txt"}},
      {"files or folders panel, a folder",
       [] { return chooseFilesOrFoldersPanel(nullptr, "File o cartelle"); },
       [dir] {
         onNextModal([dir](QWidget* w) {
           auto* d = qobject_cast<QFileDialog*>(w);
           ASSERT_TRUE(d) << apptest::describe(w).toStdString();
           answerFilePanel(d, dir, "cartella");
         });
       },
       {dir + "/cartella"}},
      {"save panel, a file of the folder selected first",
       [dir] {
         QFileDialog d(nullptr, "Salva");
         prepareFilePanel(d);
         d.setAcceptMode(QFileDialog::AcceptSave);
         d.setDirectory(dir);
         d.selectFile("uno.txt");
         return d.exec() == QDialog::Accepted ? d.selectedFiles() : QStringList{};
       },
       [dir] {
         onNextModal([dir](QWidget* w) {
           auto* d = qobject_cast<QFileDialog*>(w);
           ASSERT_TRUE(d) << apptest::describe(w).toStdString();
           answerFilePanel(d, dir + "/nuovo.txt");
         });
       },
       {dir + "/nuovo.txt"}},
  };
  for (const bool forced : {true, false})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (forced ? ", its field focused" : ", as shown"));
      std::unique_ptr<FocusOnShow> focus(forced ? new FocusOnShow : nullptr);
      row.answer();
      EXPECT_EQ(row.open(), row.chosen);
      if (focus) {
        EXPECT_TRUE(focus->focused);
      }
    }
  EXPECT_EQ(orvo::testing::readFile((dir + "/uno.txt").toStdString()), "1\n");
}

// A window the handler waiting does not expect, or one that comes while a
// handler runs and nobody awaits, fails the test naming it, and is closed:
// every loop ends.
TEST_F(DialogHelpers, AWindowNoHandlerCanAnswerIsNamedAndClosed) {
  // Failures caught here are not seen as the handler's: a window a handler
  // left open waits for the bound.
  apptest::setModalBounds(120000, 300);
  // A folder panel awaited, an alert shown.
  int answer = -2;
  std::vector<std::string> failed = failuresOf([&] {
    apptest::chooseFolder(dir_, "Cartella");
    answer = QMessageBox::question(nullptr, "Domanda inattesa", "Procedere?");
  });
  EXPECT_NE(answer, int(QMessageBox::Yes));
  EXPECT_TRUE(anyContains(failed, "QMessageBox \"Domanda inattesa\": Procedere?")) << joined(failed);
  EXPECT_EQ(apptest::modalHandlersWaiting(), 0u);

  // A save panel given a file that is there asks by itself whether to
  // replace it; nobody awaits that question.
  const QString there = dir_ + "/uno.txt";
  QString chosen;
  failed = failuresOf([&] {
    QFileDialog d(nullptr, "Salva");
    prepareFilePanel(d);
    d.setAcceptMode(QFileDialog::AcceptSave);
    onNextModal([&](QWidget* w) { answerFilePanel(qobject_cast<QFileDialog*>(w), there); });
    if (d.exec() == QDialog::Accepted) chosen = d.selectedFiles().value(0);
  });
  EXPECT_EQ(chosen, QString());
  EXPECT_TRUE(anyContains(failed, "a window came that no handler awaited: QMessageBox")) << joined(failed);
  EXPECT_TRUE(anyContains(failed, "uno.txt")) << joined(failed);
  EXPECT_EQ(orvo::testing::readFile(there.toStdString()), "1\n");

  // After a window left unanswered the handlers chained to it are dropped,
  // and what comes next is closed too.
  failed = failuresOf([&] {
    apptest::expectAlert("Primo", "testo", {"Avanti"}, "Avanti", "first", [] {
      apptest::expectAlert("Secondo", "testo", {"OK"}, "OK", "second");
    });
    QMessageBox::information(nullptr, "Un altro", "testo");
    QMessageBox::information(nullptr, "E poi", "ancora");
  });
  EXPECT_TRUE(anyContains(failed, "\"Un altro\"")) << joined(failed);
  EXPECT_TRUE(anyContains(failed, "a window came after a failure: QMessageBox \"E poi\"")) << joined(failed);
  EXPECT_EQ(apptest::modalHandlersWaiting(), 0u);
}

// With nobody waiting, a window in its loop is closed after the bound; a
// handler whose window never comes is dropped after its bound. Both name
// what they saw.
TEST_F(DialogHelpers, UnansweredWindowsAndMissingWindowsEndWithinTheirBounds) {
  apptest::setModalBounds(300, 300);
  std::vector<std::string> failed = failuresOf([] {
    apptest::guardModals();
    QMessageBox::warning(nullptr, "Nessuno risponde", "testo");
  });
  EXPECT_TRUE(anyContains(failed, "a window waited unanswered: QMessageBox \"Nessuno risponde\"")) << joined(failed);

  failed = failuresOf([] {
    onNextModal([](QWidget* w) { w->close(); }, "the panel that never comes");
    EXPECT_TRUE(QTest::qWaitFor([] { return apptest::modalHandlersWaiting() == 0; }, 600000));
  });
  EXPECT_TRUE(anyContains(failed, "no window came within 300 ms for the handler waiting for the panel that never comes"))
      << joined(failed);
}

// A wait for a condition that never holds fails the test where it stands,
// naming the condition and its bound, and goes no further in its function:
// never a pass.
TEST_F(DialogHelpers, AWaitThatEndsUnmetFailsTheTest) {
  bool after = false;
  std::vector<std::string> failed = failuresOf([&] {
    [&] {
      QTRY_VERIFY_WITH_TIMEOUT(modalHandlersLeft() > 0, 50);
      after = true;
    }();
  });
  EXPECT_TRUE(anyContains(failed, "not so within 50 ms: modalHandlersLeft() > 0")) << joined(failed);
  EXPECT_FALSE(after);

  failed = failuresOf([&] { [&] { QTRY_COMPARE_WITH_TIMEOUT(modalHandlersLeft(), size_t{1}, 50); }(); });
  EXPECT_TRUE(anyContains(failed, "modalHandlersLeft()")) << joined(failed);

  // One that holds at once, or later, is no failure.
  int polls = 0;
  failed = failuresOf([&] {
    QTRY_VERIFY(++polls > 3);
    QTRY_COMPARE(modalHandlersLeft(), size_t{0});
  });
  EXPECT_TRUE(failed.empty()) << joined(failed);
}

}  // namespace
