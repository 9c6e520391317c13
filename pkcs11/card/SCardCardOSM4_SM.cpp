// CardOS M4 command set: commands under secure messaging.
//
// Session scheme: per command a fresh card challenge (GET CHALLENGE) and a
// fresh host random from the OS (GIVE RANDOM); the command is wrapped with
// the challenge, the reply checked with the host random. Key roles: smKey1
// encrypts, smKey2 MACs. A reply is used only when it is a bare status word
// or carries a data object whose MAC verified (secure-messaging.md in
// testing/vectors).
#include "SCardCardOSM4.h"

#include "CardBytes.h"
#include "SecureMessaging.h"

#include <SymmetricCore.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

struct Owned {
  unsigned char* p = nullptr;
  unsigned long n = 0;
  ~Owned() {
    if (p) orvo::core::wipe(p, n);
    delete[] p;
  }
};

struct Secret8 {
  unsigned char b[8] = {};
  ~Secret8() { orvo::core::wipe(b, sizeof b); }
};

// Opens a protected reply into the caller's buffer: plain data, then the
// reply's status word.
long HandBack(const unsigned char* raw, unsigned long rawLen, bool extended,
              const unsigned char* encKey, const unsigned char* macKey,
              const unsigned char* hostRandom, const unsigned char* apdu, unsigned char* reply,
              unsigned long* replyLen) {
  if (rawLen < 2) return CSCard::kBadLength;
  if (rawLen == 2) {  // a bare status word: nothing to protect
    if (*replyLen < 2) return CSCard::kBadLength;
    reply[0] = raw[0];
    reply[1] = raw[1];
    *replyLen = 2;
    return 0;
  }
  Owned plain;
  int verified = 0, isProtected = 0;
  auto open = extended ? SMxC_EXT_VRF_DEC : SMxC_VRF_DEC;
  plain.p = open(macKey, encKey, hostRandom, apdu[0], apdu[1], apdu[2], apdu[3], raw, rawLen - 2,
                 &plain.n, &verified, &isProtected);
  if (!plain.p || !verified || !isProtected) {
    plain.n = plain.p ? plain.n : 0;
    return CSCardCardOSM4::kSmReplyRefused;  // data the card did not vouch for
  }
  if (plain.n + 2 > *replyLen) return CSCard::kBadLength;
  if (plain.n) std::memcpy(reply, plain.p, plain.n);
  reply[plain.n] = raw[rawLen - 2];
  reply[plain.n + 1] = raw[rawLen - 1];
  *replyLen = plain.n + 2;
  return 0;
}

// One command of the session scheme, its APDU taken apart by the caller: a
// fresh card challenge and host random, the wrapped command (the extended
// form when extended), the reply opened into the caller's buffer.
long SessionExchange(CSCardCardOSM4& card, bool extended, const unsigned char* encKey,
                     const unsigned char* macKey, const unsigned char* apdu,
                     const unsigned char* data, unsigned long lc, unsigned long le,
                     unsigned char* reply, unsigned long* replyLen) {
  // Too long to wrap: refused before the card is asked for anything.
  if (lc > kSmxcMaxData) return CSCard::kBadLength;
  Secret8 challenge;
  unsigned int challengeLen = 8;
  long r = card.GetChallenge(challenge.b, &challengeLen);
  if (r != 0) return r;
  Secret8 hostRandom;
  if (RAND_bytes(hostRandom.b, 8) != 1) return CSCard::kCardNotAlive;
  r = card.GiveRandom(hostRandom.b, 8);
  if (r != 0) return r;

  Owned cmd;
  if (extended) {
    unsigned int n = 0;
    cmd.p = SMxC_EXT_ENC_SIG(macKey, encKey, challenge.b, apdu[0], apdu[1], apdu[2], apdu[3], data,
                             lc, le, &n);
    cmd.n = n;
  } else {
    cmd.p = SMxC_ENC_SIG(macKey, encKey, challenge.b, apdu[0], apdu[1], apdu[2], apdu[3], data, lc,
                         static_cast<unsigned char>(le), &cmd.n);
  }
  if (!cmd.p || cmd.n == 0) return CSCard::kCardNotAlive;
  oqp11::card::WipedBytes raw(extended ? 514 : CSCard::kReplyRoom);
  unsigned int rawLen = static_cast<unsigned int>(raw.v.size());
  r = card.Transmit2(cmd.p, static_cast<unsigned int>(cmd.n), raw.v.data(), &rawLen);
  if (r == 0)
    r = HandBack(raw.v.data(), rawLen, extended, encKey, macKey, hostRandom.b, apdu, reply,
                 replyLen);
  return r;
}

}  // namespace

void CSCardCardOSM4::SetSMxCMode(unsigned char mode, const unsigned char* key1,
                                 const unsigned char* key2, const unsigned char* insList,
                                 unsigned long insCount) {
  smMode = mode;
  if (mode) {
    if (key1) std::memcpy(smKey1, key1, sizeof smKey1);
    if (key2) std::memcpy(smKey2, key2, sizeof smKey2);
    if (insList && insCount > 0) {
      auto* copy = new unsigned char[insCount];
      std::memcpy(copy, insList, insCount);
      delete[] smInsList;
      smInsList = copy;
      smInsCount = insCount;
    }
  } else {
    orvo::core::wipe(smKey1, sizeof smKey1);
    orvo::core::wipe(smKey2, sizeof smKey2);
    delete[] smInsList;
    smInsList = nullptr;
    smInsCount = 0;
  }
}

long CSCardCardOSM4::Transmit_SMxC(const unsigned char* encKey, const unsigned char* macKey,
                                   const unsigned char* apdu, unsigned long len,
                                   unsigned char* reply, unsigned long* replyLen) {
  if (!encKey || !macKey || !apdu || !reply || !replyLen || len < 5) return kCardNotAlive;
  unsigned long lc = 0;
  unsigned char le = 0;
  if (len == 5) {
    le = apdu[4];
  } else {
    lc = apdu[4];
    if (5 + lc > len) return kCardNotAlive;  // Lc over more data than given
    if (5 + lc < len) le = apdu[5 + lc];
  }
  return SessionExchange(*this, false, encKey, macKey, apdu, lc ? apdu + 5 : nullptr, lc, le, reply,
                         replyLen);
}

long CSCardCardOSM4::Transmit_Ext_SMxC(const unsigned char* encKey, const unsigned char* macKey,
                                       const unsigned char* apdu, unsigned int len,
                                       unsigned char* reply, unsigned int* replyLen) {
  if (!encKey || !macKey || !apdu || !reply || !replyLen || len < 7) return kCardNotAlive;
  const unsigned long lc = (static_cast<unsigned long>(apdu[5]) << 8) | apdu[6];
  if (7 + lc > len) return kCardNotAlive;
  unsigned long le = 0;
  if (7 + lc + 2 <= len) le = (static_cast<unsigned long>(apdu[7 + lc]) << 8) | apdu[8 + lc];
  unsigned long out = *replyLen;
  long r = SessionExchange(*this, true, encKey, macKey, apdu, lc ? apdu + 7 : nullptr, lc, le,
                           reply, &out);
  if (r == 0) *replyLen = static_cast<unsigned int>(out);
  return r;
}

long CSCardCardOSM4::Transmit_SMx4(const unsigned char* key, const unsigned char* apdu,
                                   unsigned long len, unsigned char* reply,
                                   unsigned long* replyLen) {
  if (!key || !apdu || !reply || !replyLen || len < 5) return kCardNotAlive;
  unsigned long n = 0;
  if (len > 5) {
    n = apdu[4];
    if (5 + n > len) return kCardNotAlive;
  }
  Owned cmd;
  cmd.n = n;
  cmd.p = SMx4_SIG_ENC(key, apdu[0], apdu[1], apdu[2], apdu[3], n ? apdu + 5 : nullptr, &cmd.n);
  if (!cmd.p || cmd.n == 0) return kCardNotAlive;
  unsigned int rl = static_cast<unsigned int>(*replyLen);
  long r = Transmit2(cmd.p, static_cast<unsigned int>(cmd.n), reply, &rl);
  *replyLen = rl;
  return r;
}
