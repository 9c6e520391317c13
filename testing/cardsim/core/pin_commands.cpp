// PIN and authentication commands of the simulated card.
#include <algorithm>

#include "card.h"
#include "crypto.h"
#include "key_objects.h"

namespace cardsim {
namespace {

constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kNotUsable = 0x6984;

uint16_t triesLeftSw(uint8_t n) { return static_cast<uint16_t>(0x63C0 | (n & 0x0F)); }

// A wrong value: one try less; the last one blocks.
uint16_t wrongValue(Card& card, Pin& pin, const File* where) {
  card.security().forget(where, pin.ref);
  if (pin.triesLeft > 0) --pin.triesLeft;
  return triesLeftSw(pin.triesLeft);
}

bool sameValue(const Pin& pin, const uint8_t* p, size_t n) {
  return crypto::equalConstTime(pin.value, Bytes(p, p + n));
}

// VERIFY 00 20 00 ref [Lc PIN]. Without data: the PIN's state (90 00
// verified, 63 Cx tries left, 69 83 blocked).
Response verify(Card& card, const Apdu& a) {
  if (a.p1 != 0x00) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  Pin* pin = (a.p2 & 0x7F) ? card.findPinByReference(a.p2, &where) : nullptr;
  if (!pin) return Response::status(sw::kDataNotFound);
  if (uint16_t s = card.checkSmBytes(pin->smConditions, 0); s != sw::kOk)
    return Response::status(s);
  if (!pin->active) return Response::status(kNotUsable);
  if (pin->triesLeft == 0) return Response::status(kBlocked);
  if (a.data.empty())
    return Response::status(
        card.security().isVerified(where, pin->ref) ? sw::kOk : triesLeftSw(pin->triesLeft));
  if (a.data.size() != pin->value.size()) return Response::status(sw::kWrongLength);
  if (!sameValue(*pin, a.data.data(), a.data.size()))
    return Response::status(wrongValue(card, *pin, where));
  pin->triesLeft = pin->maxTries;
  card.security().markVerified(where, pin->ref);
  return Response::status(sw::kOk);
}

bool newValueFits(const Pin& pin, size_t n) {
  return n >= std::max<size_t>(pin.minLength, 1) && n <= 0xFF;
}

// CHANGE REFERENCE DATA 00 24 P1 ref: P1 00 old value then new value,
// P1 01 new value only (the PIN verified, or its access byte 1 allows).
Response changeReferenceData(Card& card, const Apdu& a) {
  if (a.p1 > 0x01) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  Pin* pin = (a.p2 & 0x7F) ? card.findPinByReference(a.p2, &where) : nullptr;
  if (!pin) return Response::status(sw::kDataNotFound);
  if (uint16_t s = card.checkSmBytes(pin->smConditions, a.p1 == 0x00 ? 0 : 1); s != sw::kOk)
    return Response::status(s);
  if (!pin->active) return Response::status(kNotUsable);
  if (pin->triesLeft == 0) return Response::status(kBlocked);
  size_t oldLen = 0;
  if (a.p1 == 0x00) {
    oldLen = pin->value.size();
    if (a.data.size() <= oldLen) return Response::status(sw::kWrongLength);
    if (!newValueFits(*pin, a.data.size() - oldLen)) return Response::status(sw::kWrongLength);
    if (!sameValue(*pin, a.data.data(), oldLen))
      return Response::status(wrongValue(card, *pin, where));
  } else {
    if (!newValueFits(*pin, a.data.size())) return Response::status(sw::kWrongLength);
    const bool allowed = card.security().isVerified(where, pin->ref) ||
                         (pin->access.size() > 1 && card.accessSatisfied(pin->access[1], where));
    if (!allowed) return Response::status(sw::kSecurityNotSatisfied);
  }
  pin->value.assign(a.data.begin() + static_cast<long>(oldLen), a.data.end());
  pin->triesLeft = pin->maxTries;
  if (a.p1 == 0x00) card.security().markVerified(where, pin->ref);
  return Response::status(sw::kOk);
}

// RESET RETRY COUNTER 00 2C P1 ref: P1 00 PUK then new value, 01 PUK only,
// 02 new value only, 03 nothing (02 and 03 need the PUK verified, or the
// PIN's access byte 2). The PUK is the PIN object the PIN names.
Response resetRetryCounter(Card& card, const Apdu& a) {
  if (a.p1 > 0x03) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  Pin* pin = (a.p2 & 0x7F) ? card.findPinByReference(a.p2, &where) : nullptr;
  if (!pin) return Response::status(sw::kDataNotFound);
  File* pukWhere = nullptr;
  Pin* puk = pin->pukRef ? card.findPin(pin->pukRef, &pukWhere) : nullptr;
  size_t pukLen = 0;
  if (a.p1 <= 0x01) {
    if (!puk) return Response::status(sw::kConditionsNotSatisfied);
    if (!puk->active) return Response::status(kNotUsable);
    if (puk->triesLeft == 0) return Response::status(kBlocked);
    pukLen = puk->value.size();
    if (a.p1 == 0x01 ? a.data.size() != pukLen : a.data.size() <= pukLen)
      return Response::status(sw::kWrongLength);
    if (a.p1 == 0x00 && !newValueFits(*pin, a.data.size() - pukLen))
      return Response::status(sw::kWrongLength);
    if (!sameValue(*puk, a.data.data(), pukLen))
      return Response::status(wrongValue(card, *puk, pukWhere));
    puk->triesLeft = puk->maxTries;
  } else {
    const bool allowed = (puk && card.security().isVerified(pukWhere, puk->ref)) ||
                         (pin->access.size() > 2 && card.accessSatisfied(pin->access[2], where));
    if (!allowed) return Response::status(sw::kSecurityNotSatisfied);
    if (a.p1 == 0x03 ? !a.data.empty() : !newValueFits(*pin, a.data.size()))
      return Response::status(sw::kWrongLength);
  }
  if (a.p1 == 0x00 || a.p1 == 0x02)
    pin->value.assign(a.data.begin() + static_cast<long>(pukLen), a.data.end());
  pin->triesLeft = pin->maxTries;
  return Response::status(sw::kOk);
}

// GET CHALLENGE 00 84 00 00 Le: Le random bytes (at least 8; Le 00 gives 8).
Response getChallenge(Card& card, const Apdu& a) {
  if (a.p1 || a.p2) return Response::status(sw::kWrongP1P2);
  if (!a.data.empty() || !a.hasLe) return Response::status(sw::kWrongLength);
  const size_t n = a.leIsMax ? 8 : a.ne;
  if (n < 8 || n > 255) return Response::status(sw::kWrongLength);
  Response r;
  r.data = crypto::randomBytes(n);
  card.challenge() = r.data;
  return r;
}

// EXTERNAL AUTHENTICATE 00 82 00 ref 08 MAC: the retail MAC of the last
// challenge under the DES key object ref.
Response externalAuthenticate(Card& card, const Apdu& a) {
  std::optional<Bytes> challenge = std::move(card.challenge());
  card.challenge().reset();
  if (a.p1 != 0x00) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  KeyObject* key = (a.p2 & 0x7F) ? card.findKeyByReference(a.p2, &where) : nullptr;
  if (!key) return Response::status(sw::kDataNotFound);
  auto des = desKeyOf(*key);
  if (!des) return Response::status(sw::kConditionsNotSatisfied);
  if (a.data.size() != 8) return Response::status(sw::kWrongLength);
  if (!challenge) return Response::status(sw::kConditionsNotSatisfied);
  if (key->maxTries && key->triesLeft == 0) return Response::status(kBlocked);
  if (uint16_t s = checkKeyAccess(card, *key, 0, where); s != sw::kOk) return Response::status(s);
  const Bytes mac = crypto::retailMac(*crypto::expandDesKey(*des), *challenge);
  if (!crypto::equalConstTime(mac, a.data)) {
    card.security().forget(where, key->ref);
    if (!key->maxTries) return Response::status(0x6300);
    if (key->triesLeft > 0) --key->triesLeft;
    return Response::status(triesLeftSw(key->triesLeft));
  }
  key->triesLeft = key->maxTries;
  card.security().markVerified(where, key->ref);
  return Response::status(sw::kOk);
}

// GIVE RANDOM 80 86 00 00 08 <8 bytes>: the host random of secure messaging.
Response giveRandom(Card& card, const Apdu& a) {
  if (a.p1 || a.p2) return Response::status(sw::kWrongP1P2);
  if (a.data.size() != 8) return Response::status(sw::kWrongLength);
  card.hostRandom() = a.data;
  return Response::status(sw::kOk);
}

// RESET SECURITY STATUS 80 EA 00 00: every PIN and key verified in any DF
// counts as not verified any more.
Response resetSecurityStatus(Card& card, const Apdu& a) {
  if (a.p1 || a.p2) return Response::status(sw::kWrongP1P2);
  if (!a.data.empty()) return Response::status(sw::kWrongLength);
  card.security().clear();
  return Response::status(sw::kOk);
}

}  // namespace

void registerPinCommands(Card& card) {
  card.registerHandler(0x00, 0x20, verify);
  card.registerHandler(0x00, 0x24, changeReferenceData);
  card.registerHandler(0x00, 0x2C, resetRetryCounter);
  card.registerHandler(0x00, 0x84, getChallenge);
  card.registerHandler(0x00, 0x82, externalAuthenticate);
  card.registerHandler(0x80, 0x86, giveRandom);
  card.registerHandler(0x80, 0xEA, resetSecurityStatus);
}

}  // namespace cardsim
