// The document window's signing road as a user walks it, for the tests over
// a SoftHSM2 token and over the simulated card: the signed file's window,
// the signer's name and serial as openssl prints them.
#pragma once

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>

#include <cctype>
#include <string>

#include "AppTest.h"
#include "MyDocument.h"
#include "SigningDialogs.h"
#include "testsupport.h"

namespace docroad {

// The window of `path`, opened and shown.
inline MyDocument* open(const QString& path) {
  MyDocument* d = DocumentController::shared().openDocumentWithContentsOfFile(path, true);
  if (d) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
  }
  return d;
}

// Signs `doc` with "Firma" into `dir`, the whole road, once its verdict is
// known (while its revocation is checked, "Firma" asks first; over a
// verdict not valid, the question is answered "OK"): the window of the
// p7m it opens.
inline MyDocument* signInto(MyDocument* doc, const QString& dir, const QString& pin) {
  if (!QTest::qWaitFor([doc] { return !doc->revocationCheck(); }, apptest::kWaitBoundMs)) {
    ADD_FAILURE() << "the revocation check of " << doc->path().toStdString() << " did not end";
    return nullptr;
  }
  apptest::goOnOverNotValid(doc, "Firma", [dir, pin] {
    apptest::chooseFolder(dir, "Firma Documento", [pin] {
      apptest::acceptNotice([pin] {
        apptest::typePin(pin, [] {
          apptest::expectAlert("OrvoX", "Firma riuscita con successo!", {"Ok"}, "Ok", "signed");
        });
      });
    });
  });
  const QString target = dir + "/" + QFileInfo(doc->path()).fileName() + ".p7m";
  doc->toolbarItem("sign")->trigger();
  for (MyDocument* d : DocumentController::shared().documents())
    if (d->path() == target) return d;
  return nullptr;
}

// The certificate's serial as the application shows serials (upper-case
// hexadecimal, two digits a byte), from the value `openssl x509 -serial`
// prints, whatever its layout (leading zeros, letter case, odd length).
inline std::string hexSerial(const std::string& pem) {
  std::string hex;
  orvo::testing::run("openssl x509 -noout -serial -in " + orvo::testing::shellQuote(pem) + " | cut -d= -f2",
                     &hex);
  hex = hex.substr(0, hex.find('\n'));
  std::string shown;
  for (const char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "(not hexadecimal: " + hex + ")";
    if (shown.empty() && c == '0') continue;
    shown.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (hex.empty()) return "(no serial)";
  if (shown.empty()) shown = "0";
  return (shown.size() % 2 ? "0" : "") + shown;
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
