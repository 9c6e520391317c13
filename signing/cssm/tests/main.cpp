// Test main with the QCoreApplication that the network and keychain code need.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "testsupport.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  orvo::testing::trustTestRoot();  // the test TSA's stamps are accepted
  return RUN_ALL_TESTS();
}
