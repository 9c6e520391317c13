/*
 * Unwraps protected card commands and runs them as plain ones, under two schemes. The session path
 * takes the one-time challenge and host random from the card, parses the tagged objects, checks
 * the MAC, decrypts, dispatches the plain command and wraps any answer data again. The single-key
 * path decrypts the whole data field first, because its MAC lies inside the cryptogram, and
 * returns the dispatcher's answer as it is. Both read their keys from the card and raise its
 * protected flag while the inner command runs. A session command therefore needs keys and a fresh
 * challenge beforehand, and a host random too if it returns data.
 */
#include "secure_messaging.h"

#include "crypto.h"

namespace cardsim::sm {
namespace {

constexpr uint16_t kSmObjectsMissing = 0x6987;
constexpr uint16_t kSmObjectsIncorrect = 0x6988;

struct Object {
  uint8_t tag = 0;
  size_t start = 0;  // offset of the tag
  size_t end = 0;    // offset after the value
  Bytes value;
};

// Objects with one-byte tags. Below 256 bytes of data every length is one
// byte; from 256 on, 81 xx and 82 xx xx are the long forms.
bool parseObjects(const Bytes& d, std::vector<Object>& out) {
  const bool berLengths = d.size() >= 256;
  size_t i = 0;
  // Empty input yields no objects and still succeeds, so openCommand reports it as missing objects
  // (6987), not as a bad encoding.
  while (i < d.size()) {
    Object o;
    o.start = i;
    o.tag = d[i++];
    if (i >= d.size()) return false;
    size_t len = d[i++];
    // In a shorter field 0x81 is an ordinary length of 129, so the escape values count only when
    // berLengths is set.
    if (berLengths && len == 0x81) {
      if (i >= d.size()) return false;
      len = d[i++];
    } else if (berLengths && len == 0x82) {
      if (d.size() - i < 2) return false;
      len = be16(&d[i]);
      i += 2;
    } else if (berLengths && len > 0x80) {
      return false;
    }
    // i never exceeds d.size() here, so the subtraction cannot wrap, whereas i + len compared with
    // the size would rely on the sum not overflowing.
    if (len > d.size() - i) return false;
    o.value.assign(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + len));
    i += len;
    o.end = i;
    out.push_back(std::move(o));
  }
  return true;
}

// Without longForms the caller must keep n below 256, since the cast drops higher bits. For
// example, 200 gives C8 or, with long forms, 81 C8; 300 gives 82 01 2C.
Bytes lengthField(size_t n, bool longForms) {
  if (!longForms || n < 0x80) return {static_cast<uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
}

}  // namespace

std::optional<Apdu> openCommand(const SmKeys& keys, const Bytes& challenge, const Apdu& w,
                                uint16_t* sw) {
  std::vector<Object> objs;
  if (!parseObjects(w.data, objs)) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  const Object* d = nullptr;
  const Object* mac = nullptr;
  for (const auto& o : objs) {
    // The first object of each tag wins; repeats and other tags are ignored and stay outside the
    // MAC.
    if (o.tag == 0x87 && !d) d = &o;
    if (o.tag == 0x8E && !mac) mac = &o;
  }
  if (!mac || !d) {
    *sw = kSmObjectsMissing;
    return std::nullopt;
  }
  // Nine bytes is the least a cryptogram object can hold: the leading 01 and one 8-byte DES block.
  if (mac->value.size() != 8 || challenge.size() != 8 || d->value.size() < 9 ||
      d->value[0] != 0x01) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  // The MAC covers the object as it was sent, tag and length bytes included, so it is cut from the
  // raw data and not re-encoded.
  const Bytes dObject(w.data.begin() + static_cast<long>(d->start),
                      w.data.begin() + static_cast<long>(d->end));
  std::optional<uint8_t> cla;
  for (uint8_t candidate : {uint8_t{0x0C}, uint8_t{0x8C}}) {
    Bytes input = challenge;
    input.insert(input.end(), {candidate, w.ins, w.p1, w.p2, 0, 0, 0, 0});
    const Bytes padded = crypto::zeroPad(dObject);
    input.insert(input.end(), padded.begin(), padded.end());
    if (crypto::equalConstTime(crypto::retailMac(keys.macKey, input), mac->value)) {
      cla = candidate;
      break;
    }
  }
  if (!cla) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  const Bytes cryptogram(d->value.begin() + 1, d->value.end());
  auto plain = crypto::des3Cbc(keys.encKey, cryptogram, false);
  std::optional<Bytes> data = plain ? crypto::isoUnpad(*plain) : std::nullopt;
  // The unpadded copy in data is all that is needed now, so the decrypted buffer is wiped whether
  // or not the padding was good.
  if (plain) std::fill(plain->begin(), plain->end(), 0);
  if (!data) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  Apdu a;
  // Clearing the low nibble turns 0C into 00 and 8C into 80, the plain class that the dispatcher
  // and protectReply work with.
  a.cla = static_cast<uint8_t>(*cla & 0xF0);
  a.ins = w.ins;
  a.p1 = w.p1;
  a.p2 = w.p2;
  a.data = std::move(*data);
  a.extended = w.extended;
  a.hasLe = true;  // the plain Le is not sent: answer as for Le 00
  a.leIsMax = true;
  a.ne = w.extended ? 65536 : 256;
  return a;
}

// The encryption key must be usable, because the cipher result is dereferenced unchecked;
// sessionCommand tests for 24 bytes first.
Bytes protectReply(const SmKeys& keys, const Bytes& hostRandom, uint8_t cla, uint8_t ins,
                   uint8_t p1, uint8_t p2, const Response& plain) {
  Bytes out;
  if (plain.data.empty()) {
    putBe16(out, plain.sw);
    return out;
  }
  Bytes value{0x01};
  const Bytes cryptogram = *crypto::des3Cbc(keys.encKey, crypto::isoPad(plain.data), true);
  value.insert(value.end(), cryptogram.begin(), cryptogram.end());
  // Long length forms only when the whole body (object + 8E 08 MAC) reaches 256 bytes.
  const size_t longLen = 1 + lengthField(value.size(), true).size() + value.size();
  // The 10 is 8E 08 plus the 8-byte MAC. 232 data bytes pad to 240, the value is 241 and the sum
  // 244 + 10 = 254, so L is the single byte F1. 240 data bytes pad to 248 and give 252 + 10 = 262,
  // so L becomes 81 F9. This matches the threshold parseObjects uses.
  const bool longForms = longLen + 10 >= 256;
  Bytes object{0x87};
  const Bytes lf = lengthField(value.size(), longForms);
  object.insert(object.end(), lf.begin(), lf.end());
  object.insert(object.end(), value.begin(), value.end());
  Bytes input = hostRandom;
  input.insert(input.end(), {static_cast<uint8_t>((cla & 0xF0) | 0x0C), ins, p1, p2});
  const Bytes padded = crypto::zeroPad(object);
  input.insert(input.end(), padded.begin(), padded.end());
  const Bytes mac = crypto::retailMac(keys.macKey, input);
  out = object;
  out.insert(out.end(), {0x8E, 0x08});
  out.insert(out.end(), mac.begin(), mac.end());
  putBe16(out, plain.sw);
  return out;
}

std::optional<Apdu> openSingleKey(const Bytes& key, const Apdu& w, uint16_t* sw) {
  if (w.data.empty() || w.data.size() % 8 != 0) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  auto plain = crypto::des3Cbc(key, w.data, false);
  std::optional<Bytes> body = plain ? crypto::isoUnpad(*plain) : std::nullopt;
  if (plain) std::fill(plain->begin(), plain->end(), 0);
  // The size test comes first so that size - 8 cannot wrap. At most 247 data bytes pass, which
  // keeps n + 8 within the one length byte of the MAC input.
  if (!body || body->size() < 8 || body->size() - 8 > 0xFF - 8) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  const size_t n = body->size() - 8;
  const Bytes mac(body->begin() + static_cast<long>(n), body->end());
  Bytes input{w.ins, w.p1, w.p2, static_cast<uint8_t>(n + 8)};
  input.insert(input.end(), body->begin(), body->begin() + static_cast<long>(n));
  if (!crypto::equalConstTime(crypto::retailMac(key, input), mac)) {
    *sw = kSmObjectsIncorrect;
    return std::nullopt;
  }
  Apdu a;
  a.cla = static_cast<uint8_t>(w.cla & 0xF0);
  a.ins = w.ins;
  a.p1 = w.p1;
  a.p2 = w.p2;
  a.data.assign(body->begin(), body->begin() + static_cast<long>(n));
  std::fill(body->begin(), body->end(), 0);
  a.hasLe = w.hasLe;
  a.leIsMax = w.leIsMax;
  a.ne = w.ne;
  return a;
}

namespace {

// Carries out an opened command as one that came protected.
Response dispatchProtected(Card& card, const Apdu& plain) {
  card.setCommandProtected(true);
  // The destructor clears the flag on every way out, including an exception from dispatch. It sets
  // false and does not restore an earlier value, so calls must not be nested.
  struct Reset {
    Card& c;
    ~Reset() { c.setCommandProtected(false); }
  } reset{card};
  return card.dispatch(plain);
}

}  // namespace

Response sessionCommand(Card& card, const Apdu& w) {
  const SmKeys& keys = card.smKeys();
  if (keys.encKey.size() != 24 || keys.macKey.size() != 24) return Response::status(0x6882);
  std::optional<Bytes> challenge = std::move(card.challenge());
  // Moving from an optional leaves it engaged, so the reset is what really uses the challenge up.
  // It happens before any check of the command, so a failed attempt costs the challenge and the
  // host random as well.
  card.challenge().reset();
  std::optional<Bytes> hostRandom = std::move(card.hostRandom());
  card.hostRandom().reset();
  if (!challenge) return Response::status(kSmObjectsIncorrect);
  uint16_t err = 0;
  auto plain = openCommand(keys, *challenge, w, &err);
  if (!plain) return Response::status(err);
  // Tested after opening, since only then is the MAC known to be right; a forged command gets 6988
  // instead.
  if (plain->ins == 0x84 || plain->ins == 0x86)
    return Response::status(sw::kConditionsNotSatisfied);
  const Response r = dispatchProtected(card, *plain);
  if (r.data.empty()) return r;
  // The command has already run at this point, so only its answer is withheld.
  if (!hostRandom)
    return Response::status(kSmObjectsIncorrect);  // no random to protect the answer with
  Bytes protectedReply =
      protectReply(keys, *hostRandom, plain->cla, plain->ins, plain->p1, plain->p2, r);
  Response out;
  out.sw = r.sw;
  // protectReply ends with the two status bytes, which Response carries separately in sw.
  out.data.assign(protectedReply.begin(), protectedReply.end() - 2);
  return out;
}

Response singleKeyCommand(Card& card, const Apdu& w) {
  const SmKeys& keys = card.smKeys();
  // Only the encryption key is required here, as it also computes the MAC; the card's challenge
  // and host random are left untouched.
  if (keys.encKey.size() != 24) return Response::status(0x6882);
  uint16_t err = 0;
  auto plain = openSingleKey(keys.encKey, w, &err);
  if (!plain) return Response::status(err);
  return dispatchProtected(card, *plain);
}

}  // namespace cardsim::sm
