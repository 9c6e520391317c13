// The in-process card with a programmable answer: a responder sees every
// command first and may answer it (return true) or leave it to the fake
// card's own file system and scripted answers.
#pragma once

#include "FakeCard.h"
#include "Hex.h"

#include <functional>

namespace orvo::testing {

class ScriptedCard : public FakeCard {
 public:
  std::function<bool(const Bytes& cmd, Bytes& answer)> responder;

  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST* pci, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST* recv, unsigned char* reply, DWORD* replyLen) override {
    Bytes answer;
    if (h == kHandle && present && !resetPending && responder &&
        responder(Bytes(cmd, cmd + len), answer)) {
      log.emplace_back(cmd, cmd + len);
      if (answer.size() > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
      if (!answer.empty()) std::memcpy(reply, answer.data(), answer.size());
      *replyLen = answer.size();
      return SCARD_S_SUCCESS;
    }
    return FakeCard::Transmit(h, pci, cmd, len, recv, reply, replyLen);
  }

  // Commands logged since mark, as upper-case hex.
  std::vector<std::string> HexLog(std::size_t mark = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = mark; i < log.size(); ++i) out.push_back(ToHex(log[i]));
    return out;
  }
};

}  // namespace orvo::testing
