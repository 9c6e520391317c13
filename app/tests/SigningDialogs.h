// The dialogs of the signing actions answered as a user would, and the
// outside judge of signed PDFs, for the document and batch tests.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QAction>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "AppImages.h"
#include "AppTest.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "MyDocument.h"
#include "ParametriMarcatura.h"
#include "testsupport.h"

namespace apptest {

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;

inline std::string q(const QString& s) { return shellQuote(s.toStdString()); }

// The folder panel: `dir` chosen (then `then` set up what follows).
inline void chooseFolder(const QString& dir, const QString& title, std::function<void()> then = {}) {
  onNextModal([=](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d) << w->metaObject()->className();
    EXPECT_EQ(d->windowTitle(), title);
    screenshot(d, "folder-panel");
    if (then) then();
    answerFilePanel(d, dir);
  }, QStringLiteral("the folder panel \"%1\"").arg(title));
}

// The legal notice: "seen" ticked, OK.
inline void acceptNotice(std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<AvvisoPanel*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    screenshot(p, "legal-notice");
    if (then) then();
    QTest::mouseClick(p->avvisoVistoBox(), Qt::LeftButton);
    QTest::mouseClick(p->okButton(), Qt::LeftButton);
  }, QStringLiteral("the legal notice"));
}

// Where no legal notice comes ("Marca": nothing is signed): `then` at once
// (a notice that came would meet the next handler, and fail it).
inline void noNotice(std::function<void()> then) {
  if (then) then();
}

// The PIN sheet: the PIN typed, Return.
inline void typePin(const QString& pin, std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<AskPINPanel*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    QTest::keyClicks(p->pinTextField(), pin);
    screenshot(p, "pin-sheet");
    if (then) then();
    QTest::keyClick(p->pinTextField(), Qt::Key_Return);
  }, QStringLiteral("the PIN sheet"));
}

inline QString pinOf() { return QString::fromStdString(orvo::testing::testSoftHsmDs0().userPin); }

// pdfsig with the test root trusted.
inline std::string pdfsig(const QString& file) {
  static const std::string nss = [] {
    const std::string d = orvo::testing::makePrivateTempDir("doc-nss");
    const std::string db = "sql:" + shellQuote(d);
    run("certutil -N -d " + db + " --empty-password && certutil -A -d " + db +
        " -n root -t C,C,C -i " + shellQuote(testPki().path("root.pem")));
    return d;
  }();
  std::string out;
  run("pdfsig -nssdir sql:" + shellQuote(nss) + " " + q(file) + " 2>&1", &out);
  return out;
}

// The name drawn under "Firmato da:" in the signature boxes of `file`, one
// per box in file order, read from its content streams as qpdf writes them
// uncompressed.
inline std::vector<std::string> boxSigners(const QString& file) {
  std::string text;
  run("qpdf --qdf --object-streams=disable " + q(file) + " - 2>/dev/null", &text);
  std::vector<std::string> names;
  const std::string mark = "(Firmato da:)Tj";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t open = text.find('(', at + mark.size());
    const size_t close = text.find(")Tj", open);
    if (open == std::string::npos || close == std::string::npos) break;
    names.push_back(text.substr(open + 1, close - open - 1));
  }
  return names;
}

// The account panel: USER and PASSWORD typed, not kept.
inline void typeAccount(const QString& user, const QString& password, std::function<void()> then) {
  onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<ParametriMarcatura*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    p->username()->clear();
    p->password()->clear();
    QTest::keyClicks(p->username(), user);
    p->password()->insert(password);  // not ASCII: QTest types ASCII only
    p->shouldSave()->setChecked(false);
    screenshot(p, "account");
    if (then) then();
    QTest::mouseClick(p->okButton(), Qt::LeftButton);
  }, QStringLiteral("the account panel"));
}

// What the window of `d` names before acting over its file: "La firma di
// NAME non è valida: REASON" (a record under the cross), "La firma di NAME
// non è stata verificata: REASON" (under the warning sign: in these tests
// a check of revocation the test root cannot answer ends so), the reason
// of its first record not shown valid; empty when every record is valid.
inline QString notValidVerdict(const MyDocument* d) {
  for (const QVariantMap& r : d->signers()) {
    const QString mark = r.value("zevCheckImage").toString();
    if (mark == QLatin1String("checkGreen.png")) continue;
    return QStringLiteral("La firma di %1 %2: %3")
        .arg(QFileInfo(d->path()).fileName(),
             mark == QLatin1String(kWarningImage) ? QStringLiteral("non è stata verificata")
                                                  : QStringLiteral("non è valida"),
             r.value("ErrorMessage").toString());
  }
  return {};
}

// Acting on `d` under `title`: over a signature not shown valid, the
// question naming its verdict comes first and is answered "OK"; `then`
// sets up what follows.
inline void goOnOverNotValid(const MyDocument* d, const QString& title, std::function<void()> then) {
  const QString verdict = notValidVerdict(d);
  if (verdict.isEmpty()) {
    if (then) then();
    return;
  }
  onNextModal([=](QWidget* w) {
    const Alert a = readAlert(w);
    EXPECT_EQ(a.title.toStdString(), title.toStdString());
    EXPECT_TRUE(a.text.startsWith(verdict + "\n\n")) << a.text.toStdString();
    EXPECT_EQ(a.buttons.join(' ').toStdString(), "OK Annulla");
    screenshot(w, "asked-first");
    if (then) then();
    clickButton(w, "OK");
  }, QStringLiteral("the question of \"%1\"").arg(title));
}

// An action of the document window that signs or stamps over its file:
// its item, the title of the question it asks over a signature that is not
// valid, the question's last line, and the title of the window an "OK"
// goes on to.
struct ActionOverFile {
  const char* id;
  QString title, question, next;
};
// Those of a PDF's window ("Firma PDF", "Firma e Marca PDF" besides), or
// of another file's.
inline std::vector<ActionOverFile> actionsOverFile(bool pdf) {
  std::vector<ActionOverFile> actions = {
      {"sign", "Firma", "Firmare comunque il documento?", "Firma Documento"},
      {"signAndMark", "Firma e Marca", "Firmare e marcare comunque il documento?", "Marca Documento"},
      {"mark", "Marca", "Marcare comunque il documento?", "Marca Documento"}};
  if (pdf) {
    actions.push_back({"signPDF", "Firma PDF", "Firmare comunque il documento?", "Firma PDF"});
    actions.push_back({"signAndMarkPDF", "Firma e Marca PDF", "Firmare e marcare comunque il documento?",
                       "Firma e Marca PDF"});
  }
  return actions;
}

// Triggers `a` in `d` once for each answer: first the question, titled as
// the action and saying `verdict` then the action's question, with "OK"
// and "Annulla" (its picture saved as shot-ID-ANSWER); "Annulla" ends the
// action, "OK" goes on to the action's next window (then closed).
inline void expectAskedFirst(MyDocument* d, const ActionOverFile& a, const QString& verdict,
                             const QString& shot) {
  SCOPED_TRACE(a.id);
  ASSERT_TRUE(d->toolbarItem(a.id)->isEnabled());
  for (const QString answer : {"Annulla", "OK"}) {
    QString next;  // the title of what came after the answer
    onNextModal([&, answer](QWidget* w) {
      const Alert alert = readAlert(w);
      EXPECT_EQ(alert.title.toStdString(), a.title.toStdString());
      EXPECT_EQ(alert.text.toStdString(), (verdict + "\n\n" + a.question).toStdString());
      EXPECT_EQ(alert.buttons.join(' ').toStdString(), "OK Annulla");
      if (alert.buttons.isEmpty()) {
        // Not the question: whatever came is shut, the test goes on.
        next = w->windowTitle();
        w->close();
        return;
      }
      screenshot(w, QStringLiteral("%1-%2-%3").arg(shot, a.id, answer));
      if (answer == "OK")
        onNextModal([&](QWidget* panel) {
          next = panel->windowTitle();
          panel->close();
        });
      clickButton(w, answer);
    }, QStringLiteral("the question of \"%1\"").arg(a.title));
    d->toolbarItem(a.id)->trigger();
    EXPECT_EQ(next.toStdString(), answer == "OK" ? a.next.toStdString() : std::string());
  }
}

}  // namespace apptest
