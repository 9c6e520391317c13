// Test main with the QCoreApplication that the network and keychain code need.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "CssmLayer.h"
#include "testsupport.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does, while the tree builds) makes no test PKI.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  orvo::testing::trustTestRoot();  // the test TSA's stamps are accepted
  // The local service answers through `openssl ts`, slow on a loaded
  // machine; the tests of the deadline itself set it back.
  CssmLayer::setRequestTimeoutForTests(120000);
  return RUN_ALL_TESTS();
}
