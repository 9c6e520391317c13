// Test main: a QCoreApplication (the web client needs one), settings in a
// folder of the run's own, the test TSA's root trusted.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include "testsupport.h"

int main(int argc, char** argv) {
  const std::string config = orvo::testing::makePrivateTempDir("facade-config");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does, while the tree builds) makes no test PKI.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  orvo::testing::trustTestRoot();
  return RUN_ALL_TESTS();
}
