// What the tests on the simulated CNS card share: pkcs11-tool over our
// module, the card's PIN and the simulator's PIN tries, card-env's PKI
// folder, a card panel filled in.
#pragma once

#include <QLineEdit>
#include <QList>
#include <QStringList>
#include <QTest>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "AppTest.h"
#include "CardPanels.h"
#include "cardsim_control.h"
#include "testsupport.h"

namespace cardtest {

inline const char* module() { return ORVO_OQPKCS11; }

// The user PIN of the simulated card.
inline constexpr const char* kPin = "12345678";

// The sanitizer runtime our module needs preloaded in a program built
// without it: asked of gcc once per process.
inline const std::string& asanRuntime() {
  static const std::string path = [] {
    std::string out;
    orvo::testing::run("gcc -print-file-name=libasan.so", &out);
    return out.substr(0, out.find('\n'));
  }();
  return path;
}

// pkcs11-tool over our module (built with the sanitizers).
inline std::string pkcs11Tool(const std::string& args, int* rc = nullptr) {
  std::string out;
  const int r = orvo::testing::run(
      "LD_PRELOAD=" + orvo::testing::shellQuote(asanRuntime()) + " ASAN_OPTIONS=detect_leaks=0 "
      "pkcs11-tool --module " + orvo::testing::shellQuote(module()) + " " + args + " 2>&1",
      &out);
  if (rc) *rc = r;
  return out;
}

// The "tries=L/M" of a PIN of the simulator's pins line: 10 the CNS PIN,
// 11 its PUK.
inline std::string pinTries(cardsim::Control c, int ref = 10) {
  const std::string pins = c.pins();
  const std::string key = ":" + std::to_string(ref) + ":tries=";
  const size_t at = pins.find(key);
  if (at == std::string::npos) return pins;
  const size_t from = at + key.size();
  return pins.substr(from, pins.find(':', from) - from);
}

// card-env's PKI folder (the root, the card's certificates and keys).
inline std::string pkiDir() {
  const char* state = std::getenv("CARD_ENV_STATE");
  return (state && *state ? std::string(state)
                          : "/tmp/orvo-card-env-" + std::to_string(::getuid())) +
         "/pki";
}

// A card panel's fields typed, the panel saved as `shot`, OK clicked.
inline void fill(CardPanel* panel, const QList<QLineEdit*>& fields, const QStringList& texts,
                 const QString& shot) {
  for (int i = 0; i < fields.size(); ++i) QTest::keyClicks(fields[i], texts[i]);
  apptest::screenshot(panel, shot);
  QTest::mouseClick(panel->okButton(), Qt::LeftButton);
}

}  // namespace cardtest
