// GoogleTest helper: one simulator environment (`card-env up`) per test
// program, taken down at exit. Register it from the test file:
//   static auto* const g_env = ::testing::AddGlobalTestEnvironment(new
//   cardsim::GTestEnvironment("basic"));
// and reach it with cardsim::GTestEnvironment::env().
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cardsim_control.h"

namespace cardsim {

class GTestEnvironment : public ::testing::Environment {
 public:
  explicit GTestEnvironment(std::string profile = "default", std::vector<std::string> args = {})
      : profile_(std::move(profile)), args_(std::move(args)) {}

  void SetUp() override {
    try {
      env_ = std::make_unique<Env>(profile_, args_);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    current() = this;
  }
  void TearDown() override {
    env_.reset();
    current() = nullptr;
  }

  static Env& env() {
    if (!current() || !current()->env_)
      throw std::runtime_error("card simulator environment is not up");
    return *current()->env_;
  }

 private:
  static GTestEnvironment*& current() {
    static GTestEnvironment* c = nullptr;
    return c;
  }
  std::string profile_;
  std::vector<std::string> args_;
  std::unique_ptr<Env> env_;
};

}  // namespace cardsim
