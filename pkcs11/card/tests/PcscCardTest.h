// Fixture of the tests through the real stack (pcsc-lite -> pcscd -> vpcd ->
// the card simulator): a fresh simulator state with the card inserted, a
// PC/SC context, a connected Card object, and the simulator's APDU log
// emptied before the test starts.
#pragma once

#include "cardsim_gtest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvo::testing {

template <class Card>
class PcscCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl = std::make_unique<cardsim::Control>(cardsim::GTestEnvironment::env().controlPath());
    ctl->clearFaults();
    ctl->reload();
    if (ctl->status().find("inserted=1") == std::string::npos) ctl->insertCard();
    ASSERT_TRUE(cardsim::GTestEnvironment::env().waitCard(true));
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    card = std::make_unique<Card>(context, cardsim::Env::readerName());
    ASSERT_TRUE(card->Create());
    ctl->resetLog();
  }
  void TearDown() override {
    card.reset();
    if (context) SCardReleaseContext(context);
    ctl->clearFaults();
  }
  // The commands the simulator received, as upper-case hex.
  std::vector<std::string> Sent() { return ctl->commandsSent(); }

  SCARDCONTEXT context = 0;
  std::unique_ptr<Card> card;
  std::unique_ptr<cardsim::Control> ctl;
};

}  // namespace orvo::testing
