// The document window's signing road as a user walks it, for the tests over
// a SoftHSM2 token and over the simulated card: the folder panel, the legal
// notice, the PIN sheet, and the signed file's window; the signer's name and
// serial as openssl prints them.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>

#include "AppTest.h"
#include "AvvisoPanel.h"
#include "CardPanels.h"
#include "MyDocument.h"
#include "testsupport.h"

namespace docroad {

// The folder panel: `dir` chosen (then `then` sets up what follows).
inline void chooseFolder(const QString& dir, const QString& title, std::function<void()> then = {}) {
  apptest::onNextModal([=](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(d) << w->metaObject()->className();
    EXPECT_EQ(d->windowTitle(), title);
    apptest::screenshot(d, "folder-panel");
    if (then) then();
    d->setDirectory(dir);
    d->selectFile(dir);
    static_cast<QDialog*>(d)->accept();
  });
}

// The legal notice: "seen" ticked, OK.
inline void acceptNotice(std::function<void()> then) {
  apptest::onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<AvvisoPanel*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    apptest::screenshot(p, "legal-notice");
    if (then) then();
    QTest::mouseClick(p->avvisoVistoBox(), Qt::LeftButton);
    QTest::mouseClick(p->okButton(), Qt::LeftButton);
  });
}

// The PIN sheet: the PIN typed, Return.
inline void typePin(const QString& pin, std::function<void()> then) {
  apptest::onNextModal([=](QWidget* w) {
    auto* p = qobject_cast<AskPINPanel*>(w);
    ASSERT_TRUE(p) << w->metaObject()->className();
    QTest::keyClicks(p->pinTextField(), pin);
    apptest::screenshot(p, "pin-sheet");
    if (then) then();
    QTest::keyClick(p->pinTextField(), Qt::Key_Return);
  });
}

// The window of `path`, opened and shown.
inline MyDocument* open(const QString& path) {
  MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(path, true);
  if (d) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
  }
  return d;
}

// Signs `doc` with "Firma" into `dir`, the whole road: the window of the
// p7m it opens.
inline MyDocument* signInto(MyDocument* doc, const QString& dir, const QString& pin) {
  chooseFolder(dir, "Firma Documento", [pin] {
    acceptNotice([pin] {
      typePin(pin, [] {
        apptest::expectAlert("OrvoX", "Firma riuscita con successo!", {"Ok"}, "Ok", "signed");
      });
    });
  });
  const QString target = dir + "/" + QFileInfo(doc->path()).fileName() + ".p7m";
  doc->toolbarItem("sign")->trigger();
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == target) return d;
  return nullptr;
}

// The certificate's serial in decimal, from `openssl x509 -serial`.
inline std::string decimalSerial(const std::string& pem) {
  using orvo::testing::run;
  std::string hex;
  run("openssl x509 -noout -serial -in " + orvo::testing::shellQuote(pem) + " | cut -d= -f2", &hex);
  std::string dec;
  run("python3 -c 'print(int(\"" + hex.substr(0, hex.find('\n')) + "\",16))'", &dec);
  return dec.substr(0, dec.find('\n'));
}

// The certificate's commonName as openssl prints it.
inline std::string commonName(const std::string& pem) {
  std::string cn;
  orvo::testing::run("openssl x509 -noout -subject -nameopt multiline -in " +
                         orvo::testing::shellQuote(pem) + " | sed -n 's/^ *commonName *= //p'",
                     &cn);
  return cn.substr(0, cn.find('\n'));
}

}  // namespace docroad
