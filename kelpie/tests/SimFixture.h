// A simulated HID bus on virtual time, installed as the service's seams for
// one test; the service's reader and card lists are emptied afterwards.
#pragma once

#include <gtest/gtest.h>

#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "Service.h"
#include "profile.h"

namespace kelpietest {

inline cardsim::Profile BasicProfile() {
  return cardsim::loadProfile(std::string(CARDSIM_PROFILE_DIR) + "/basic.json");
}

class SimBusTest : public ::testing::Test {
 protected:
  SimBusTest() : bus(&clock), seams(bus, clock) { (void)privateDir(); }
  ~SimBusTest() override { kelpie::resetServiceState(); }

  hidsim::VirtualClock clock;
  hidsim::Bus bus;
  hidsim::ScopedSeams seams;
};

}  // namespace kelpietest
