// Test main: an offscreen QApplication with the settings and the data folder
// (Pref.ini) of the run's own, Qt messages caught.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "AppTest.h"
#include "CssmLayer.h"
#include "testsupport.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string config = orvo::testing::makePrivateTempDir("app-config");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string data = orvo::testing::makePrivateTempDir("app-data");
  setenv("ORVO_DATA_DIR", data.c_str(), 1);
  apptest::installMessageCapture();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  apptest::guardModals();
  // The local time-stamp service answers through `openssl ts`, slow on a
  // loaded machine.
  CssmLayer::setRequestTimeoutForTests(120000);
  return RUN_ALL_TESTS();
}
