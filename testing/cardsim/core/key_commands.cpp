// Key-object, security-environment and cryptographic commands of the
// simulated card.
#include <openssl/crypto.h>

#include "card.h"
#include "crypto.h"
#include "key_objects.h"

namespace cardsim {
namespace {

constexpr size_t kMaxKeyPart = 1024;
constexpr uint8_t kCrtSignature = 0xB6, kCrtConfidentiality = 0xB8, kCrtAuthentication = 0xA4;

struct BsoTlv {
  uint8_t tag;
  Bytes value;
};

// The BSO description of PUT DATA 6E: one-byte tags and one-byte lengths;
// in the extended form the value object 8F has the length 82 hi lo.
bool parseBso(const Bytes& d, bool extended, std::vector<BsoTlv>& out) {
  size_t i = 0;
  while (i < d.size()) {
    BsoTlv t{d[i++], {}};
    if (i >= d.size()) return false;
    size_t len = d[i++];
    if (extended && t.tag == 0x8F) {
      if (len != 0x82 || d.size() - i < 2) return false;
      len = be16(&d[i]);
      i += 2;
    }
    if (len > d.size() - i) return false;
    t.value.assign(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + len));
    i += len;
    out.push_back(std::move(t));
  }
  return true;
}

const BsoTlv* findBso(const std::vector<BsoTlv>& l, uint8_t tag) {
  for (const auto& t : l)
    if (t.tag == tag) return &t;
  return nullptr;
}

bool isKeyClass(uint8_t cls) { return (cls & 0x30) != 0; }

// PUT DATA 00 DA 01 6E: creates, replaces or (without 85 and 8F) administers
// a PIN or key object of the current DF.
Response putDataBso(Card& card, const Apdu& a) {
  std::vector<BsoTlv> tl;
  if (a.data.empty() || !parseBso(a.data, a.extended, tl)) return Response::status(sw::kWrongData);
  const BsoTlv* id = findBso(tl, 0x83);
  if (!id || id->value.size() != 2 || id->value[1] == 0 || id->value[1] > 0xFE)
    return Response::status(sw::kWrongData);
  const uint8_t cls = id->value[0], ref = id->value[1];
  if (cls & 0xC0) return Response::status(sw::kWrongData);
  const bool isPin = (cls & 0x38) == 0;
  if (!isPin && !isKeyClass(cls)) return Response::status(sw::kWrongData);
  if (isPin && ref > 0x7F) return Response::status(sw::kWrongData);
  const BsoTlv* control = findBso(tl, 0x85);
  const BsoTlv* access = findBso(tl, 0x86);
  const BsoTlv* sm = findBso(tl, 0x8B);
  const BsoTlv* value = findBso(tl, 0x8F);
  const BsoTlv* lifeCycle = findBso(tl, 0x8A);
  if ((control && control->value.size() != 8) ||
      (access && (access->value.empty() || access->value.size() > 16)) ||
      (sm && sm->value.size() > 32) || (lifeCycle && lifeCycle->value.size() != 1))
    return Response::status(sw::kWrongData);

  File* df = card.currentDf();
  if (uint16_t s = card.checkAccess(*df, AccessOp::Create); s != sw::kOk)
    return Response::status(s);
  const bool admin = !control && !value;

  if (isPin) {
    Pin* pin = nullptr;
    for (auto& p : df->pins)
      if (p.ref == ref) pin = &p;
    if (admin) {
      if (!pin) return Response::status(sw::kDataNotFound);
      if (access) pin->access = access->value;
      if (sm) pin->smConditions = sm->value;
      return Response::status(sw::kOk);
    }
    if (!value || value->value.empty() || value->value.size() > 0xFF || !control)
      return Response::status(sw::kWrongData);
    Pin p;
    p.ref = ref;
    p.value = value->value;
    p.control = control->value;
    p.maxTries = (control->value[1] & 0x0F) ? (control->value[1] & 0x0F) : 15;
    p.triesLeft = p.maxTries;
    p.pukRef = control->value[6] & 0x7F;
    p.minLength = control->value[7];
    if (access) p.access = access->value;
    if (sm) p.smConditions = sm->value;
    if (lifeCycle) p.active = (lifeCycle->value[0] & 0xFD) != 0x04;
    if (pin) {
      *pin = std::move(p);
    } else {
      if (df->pins.size() >= 64) return Response::status(sw::kNotEnoughMemory);
      df->pins.push_back(std::move(p));
    }
    card.security().forget(df, ref);
    return Response::status(sw::kOk);
  }

  KeyObject* key = nullptr;
  for (auto& k : df->keys)
    if (k.ref == ref) key = &k;
  const uint8_t partIndex = cls & 0x07;
  if (admin) {
    if (!key || !key->parts.count(partIndex)) return Response::status(sw::kDataNotFound);
    KeyPart& part = key->parts[partIndex];
    if (access) part.access = access->value;
    if (sm) part.smConditions = sm->value;
    return Response::status(sw::kOk);
  }
  if (!control || (value && value->value.size() > kMaxKeyPart))
    return Response::status(sw::kWrongData);
  if (!key) {
    if (df->keys.size() >= 128) return Response::status(sw::kNotEnoughMemory);
    df->keys.emplace_back();
    key = &df->keys.back();
    key->ref = ref;
  }
  dropMaterial(*key);
  key->overwritten = false;
  KeyPart& part = key->parts[partIndex];
  part.value = value ? value->value : Bytes{};
  part.control = control->value;
  part.access = access ? access->value : Bytes{};
  part.smConditions = sm ? sm->value : Bytes{};
  key->long2048 = a.extended || (control->value[0] & 0x40) || part.value.size() >= 256;
  key->maxTries = control->value[1] & 0x0F;
  key->triesLeft = key->maxTries;
  card.security().forget(df, ref);
  return Response::status(sw::kOk);
}

// PUT DATA 00 DA 01 6F: new access bytes (86) and SM conditions (8B) of the
// current file (the current EF, else the current DF).
Response putDataFci(Card& card, const Apdu& a) {
  std::vector<BsoTlv> tl;
  if (a.data.empty() || !parseBso(a.data, false, tl)) return Response::status(sw::kWrongData);
  const BsoTlv* access = findBso(tl, 0x86);
  const BsoTlv* sm = findBso(tl, 0x8B);
  if (!access && !sm) return Response::status(sw::kWrongData);
  if ((access && access->value.size() > 32) || (sm && sm->value.size() > 64))
    return Response::status(sw::kWrongData);
  File* f = card.currentEf() ? card.currentEf() : card.currentDf();
  if (uint16_t s = card.checkAccess(*f, AccessOp::Admin); s != sw::kOk) return Response::status(s);
  if (access) f->access = access->value;
  if (sm) f->smConditions = sm->value;
  return Response::status(sw::kOk);
}

Response putData(Card& card, const Apdu& a) {
  if (a.p1p2() == 0x016E) return putDataBso(card, a);
  if (a.p1p2() == 0x016F) return putDataFci(card, a);
  return Response::status(sw::kWrongP1P2);
}

// CHANGE KEY DATA 90 24 class ref: the value of one part of a key object.
// A 2048-bit object takes pieces: offset (2 bytes) then the piece (of a
// 130-byte field only its first 64 bytes); a piece at offset 0 starts over.
Response changeKeyData(Card& card, const Apdu& a) {
  if (!isKeyClass(a.p1)) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  KeyObject* key = (a.p2 & 0x7F) ? card.findKey(a.p2, &where) : nullptr;
  if (!key) return Response::status(sw::kDataNotFound);
  if (a.data.empty()) return Response::status(sw::kWrongLength);
  if (uint16_t s = checkKeyAccess(card, *key, 1, where); s != sw::kOk) return Response::status(s);
  if ((a.p1 & 0x3E) == 0x14) {
    // The destroy overwrite: the value replaces part 0 (P1 14) or 1 (15)
    // and the key can no longer be used.
    if (a.data.size() > kMaxKeyPart) return Response::status(sw::kNotEnoughMemory);
    KeyPart& part = key->parts[a.p1 & 0x01];
    OPENSSL_cleanse(part.value.data(), part.value.size());
    part.value = a.data;
    dropMaterial(*key);
    key->overwritten = true;
    card.security().forget(where, key->ref);
    return Response::status(sw::kOk);
  }
  KeyPart& part = key->parts[a.p1 & 0x07];
  if (key->long2048) {
    if (a.data.size() < 3) return Response::status(sw::kWrongLength);
    const size_t offset = be16(a.data.data());
    const size_t n = a.data.size() == 0x82 ? 64 : a.data.size() - 2;
    if (offset + n > kMaxKeyPart) return Response::status(sw::kNotEnoughMemory);
    if (offset == 0) {
      OPENSSL_cleanse(part.value.data(), part.value.size());
      part.value.clear();
    }
    if (part.value.size() < offset + n) part.value.resize(offset + n, 0x00);
    std::copy(a.data.begin() + 2, a.data.begin() + 2 + static_cast<long>(n),
              part.value.begin() + static_cast<long>(offset));
  } else {
    if (a.data.size() > kMaxKeyPart) return Response::status(sw::kNotEnoughMemory);
    OPENSSL_cleanse(part.value.data(), part.value.size());
    part.value = a.data;
  }
  dropMaterial(*key);
  card.security().forget(where, key->ref);
  return Response::status(sw::kOk);
}

// MANAGE SECURITY ENVIRONMENT: 00 22 F3 se (RESTORE: forget the chosen
// keys); 00 22 {41,81,C1,F1} crt {83|84} 01 ref (SET: choose a key).
Response manageSecurityEnvironment(Card& card, const Apdu& a) {
  if (a.p1 == 0xF3) {
    if (!a.data.empty()) return Response::status(sw::kWrongLength);
    if (a.p2 > 0x0F) return Response::status(sw::kDataNotFound);
    card.environment().clear();
    return Response::status(sw::kOk);
  }
  if (a.p1 != 0x41 && a.p1 != 0x81 && a.p1 != 0xC1 && a.p1 != 0xF1)
    return Response::status(sw::kWrongP1P2);
  if (a.p2 != kCrtSignature && a.p2 != kCrtConfidentiality && a.p2 != kCrtAuthentication &&
      a.p2 != 0xB4 && a.p2 != 0xAA)
    return Response::status(sw::kWrongP1P2);
  std::vector<BsoTlv> tl;
  if (!parseBso(a.data, false, tl)) return Response::status(sw::kWrongData);
  const BsoTlv* r = findBso(tl, 0x83);
  if (!r) r = findBso(tl, 0x84);
  if (!r || r->value.size() != 1) return Response::status(sw::kWrongData);
  if (!card.findKey(r->value[0])) return Response::status(sw::kDataNotFound);
  card.environment()[a.p2] = r->value[0] & 0x7F;
  return Response::status(sw::kOk);
}

// The key the environment chose for a template, with the DF that holds it.
KeyObject* chosenKey(Card& card, uint8_t crt, File** where) {
  auto it = card.environment().find(crt);
  return it == card.environment().end() ? nullptr : card.findKey(it->second, where);
}

Response signWith(Card& card, KeyObject& key, const File* where, const Bytes& data) {
  auto rsa = rsaKeyOf(key);
  if (!rsa || !key.maySign) return Response::status(sw::kConditionsNotSatisfied);
  if (uint16_t s = checkKeyAccess(card, key, 0, where); s != sw::kOk) return Response::status(s);
  if (data.empty()) return Response::status(sw::kWrongLength);
  auto block = crypto::pkcs1Type1(data, rsa->n.size());
  if (!block) return Response::status(sw::kWrongLength);
  auto sig = crypto::rsaPrivate(*rsa, *block);
  if (!sig) return Response::status(sw::kConditionsNotSatisfied);
  return Response{std::move(*sig), sw::kOk};
}

// DES: encipherment pads (80 00 ... added) and answers 01 || zero-IV CBC
// of the padded data; decipherment is plain CBC without a padding check.
Response desWith(Card& card, KeyObject& key, const File* where, const Bytes& data, bool encrypt,
                 bool padded) {
  auto des = desKeyOf(key);
  if (!des) return Response::status(sw::kConditionsNotSatisfied);
  if (uint16_t s = checkKeyAccess(card, key, 0, where); s != sw::kOk) return Response::status(s);
  if (data.empty() || data.size() % 8) return Response::status(sw::kWrongLength);
  Bytes input = data;
  if (encrypt && padded) {
    input.push_back(0x80);
    input.resize(input.size() + 7, 0x00);
  }
  auto out = crypto::des3Cbc(*crypto::expandDesKey(*des), input, encrypt);
  OPENSSL_cleanse(input.data(), input.size());
  if (!out) return Response::status(sw::kNoPreciseDiagnosis);
  if (encrypt && padded) out->insert(out->begin(), 0x01);
  return Response{std::move(*out), sw::kOk};
}

// PERFORM SECURITY OPERATION: 9E9A signature (PKCS#1 type 1 padding by the
// card), 8086 decipher (padding indicator 00, then raw RSA without
// unpadding, or DES CBC), 8680 encipher (DES CBC).
Response performSecurityOperation(Card& card, const Apdu& a) {
  File* where = nullptr;
  switch (a.p1p2()) {
    case 0x9E9A: {
      KeyObject* key = chosenKey(card, kCrtSignature, &where);
      if (!key) return Response::status(sw::kConditionsNotSatisfied);
      return signWith(card, *key, where, a.data);
    }
    case 0x8086: {
      KeyObject* key = chosenKey(card, kCrtConfidentiality, &where);
      if (!key) return Response::status(sw::kConditionsNotSatisfied);
      if (a.data.empty()) return Response::status(sw::kWrongLength);
      if (a.data[0] != 0x00) return Response::status(sw::kWrongData);
      const Bytes input(a.data.begin() + 1, a.data.end());
      if (desKeyOf(*key)) return desWith(card, *key, where, input, false, false);
      auto rsa = rsaKeyOf(*key);
      if (!rsa || !key->mayDecipher) return Response::status(sw::kConditionsNotSatisfied);
      if (uint16_t s = checkKeyAccess(card, *key, 0, where); s != sw::kOk)
        return Response::status(s);
      if (input.size() != rsa->n.size()) return Response::status(sw::kWrongLength);
      auto plain = crypto::rsaPrivate(*rsa, input);
      if (!plain) return Response::status(sw::kWrongData);
      return Response{std::move(*plain), sw::kOk};
    }
    case 0x8680: {
      KeyObject* key = chosenKey(card, kCrtConfidentiality, &where);
      if (!key) return Response::status(sw::kConditionsNotSatisfied);
      return desWith(card, *key, where, a.data, true, true);
    }
    default: return Response::status(sw::kWrongP1P2);
  }
}

// INTERNAL AUTHENTICATE 00 88 00 ref: signs (RSA) or enciphers (DES) the
// data with key ref, or with the authentication key of the environment.
Response internalAuthenticate(Card& card, const Apdu& a) {
  if (a.p1 != 0x00) return Response::status(sw::kWrongP1P2);
  File* where = nullptr;
  KeyObject* key = a.p2 ? card.findKey(a.p2, &where) : chosenKey(card, kCrtAuthentication, &where);
  if (!key) return Response::status(sw::kDataNotFound);
  if (desKeyOf(*key)) return desWith(card, *key, where, a.data, true, false);
  return signWith(card, *key, where, a.data);
}

// GENERATE KEY PAIR 00 46 00 00 08: class ref FID-hi FID-lo 00 00 00 00.
// The key object gets a new RSA key (2048 bits for a 2048-bit object, else
// 1024); its public key goes into the EF FID of the current DF: a record
// file gets the records 10 (n+2) (n+1) 00 n and 11 (e+2) (e+1) 00 e (the
// records with those first bytes are replaced, else appended); a
// transparent file gets the modulus at 0 and the exponent right-aligned in
// 8 bytes at 256.
Response generateKeyPair(Card& card, const Apdu& a) {
  if (a.p1 || a.p2) return Response::status(sw::kWrongP1P2);
  if (a.data.size() != 8) return Response::status(sw::kWrongLength);
  for (size_t i = 4; i < 8; ++i)
    if (a.data[i]) return Response::status(sw::kWrongData);
  if (!isKeyClass(a.data[0])) return Response::status(sw::kWrongData);
  File* where = nullptr;
  KeyObject* key = (a.data[1] & 0x7F) ? card.findKey(a.data[1], &where) : nullptr;
  if (!key) return Response::status(sw::kDataNotFound);
  if (uint16_t s = checkKeyAccess(card, *key, 1, where); s != sw::kOk) return Response::status(s);
  File* ef = card.currentDf()->child(be16(&a.data[2]));
  if (!ef || ef->isDF()) return Response::status(sw::kFileNotFound);
  const int bits = key->long2048 ? 2048 : 1024;
  auto rsa = crypto::generateRsa(bits);
  if (!rsa) return Response::status(sw::kNoPreciseDiagnosis);
  if (ef->isRecordFile()) {
    auto record = [](uint8_t tag, const Bytes& v) {
      Bytes r;
      r.reserve(v.size() + 4);
      r.push_back(tag);
      r.push_back(static_cast<uint8_t>(v.size() + 2));
      r.push_back(static_cast<uint8_t>(v.size() + 1));
      r.push_back(0x00);
      r.insert(r.end(), v.begin(), v.end());
      return r;
    };
    std::vector<Bytes> records = ef->records;
    for (const Bytes& r : {record(0x10, rsa->n), record(0x11, rsa->e)}) {
      const bool fits = ef->type == FileType::LinearVariable ? r.size() <= ef->recordLength
                                                             : r.size() == ef->recordLength;
      if (!fits) return Response::status(sw::kNotEnoughMemory);
      bool replaced = false;
      for (auto& old : records)
        if (!old.empty() && old[0] == r[0]) {
          old = r;
          replaced = true;
          break;
        }
      if (!replaced) records.push_back(r);
    }
    size_t total = 0;
    for (const auto& r : records) total += r.size();
    if (records.size() > ef->maxRecords || (ef->capacity && total > ef->capacity))
      return Response::status(sw::kNotEnoughMemory);
    ef->records = std::move(records);
  } else {
    if (ef->data.size() < 264 || rsa->n.size() > 256 || rsa->e.size() > 8)
      return Response::status(sw::kNotEnoughMemory);
    std::copy(rsa->n.begin(), rsa->n.end(), ef->data.begin());
    std::fill(ef->data.begin() + 256, ef->data.begin() + 264, 0x00);
    std::copy(rsa->e.begin(), rsa->e.end(),
              ef->data.begin() + 264 - static_cast<long>(rsa->e.size()));
  }
  dropMaterial(*key);
  key->overwritten = false;
  key->rsa = std::move(*rsa);
  return Response::status(sw::kOk);
}

// The maker's BSO extension B0 DF P1 P2: accepted.
Response extendBso(Card&, const Apdu& a) {
  if (a.ins != 0xDF) return Response::status(sw::kInsNotSupported);
  return Response::status(sw::kOk);
}

}  // namespace

void registerKeyCommands(Card& card) {
  card.registerHandler(0x00, 0xDA, putData);
  card.registerHandler(0x90, 0x24, changeKeyData);
  card.registerHandler(0x00, 0x22, manageSecurityEnvironment);
  card.registerHandler(0x00, 0x2A, performSecurityOperation);
  card.registerHandler(0x00, 0x88, internalAuthenticate);
  card.registerHandler(0x00, 0x46, generateKeyPair);
  card.registerHandler(0xB0, 0xDF, extendBso);
}

}  // namespace cardsim
