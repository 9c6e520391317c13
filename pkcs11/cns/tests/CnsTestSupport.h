// The CNS token over the card simulator run in-process: a PC/SC seam that
// hands every APDU to a cardsim::Simulator, test keys and certificates made
// with OpenSSL, and a token bound to such a card.
#pragma once

#include "CSCCnsFs.h"
#include "PcscTransport.h"
#include "cns_card.h"
#include "profile.h"
#include "simulator.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cnstest {

using Bytes = std::vector<unsigned char>;
// The simulated CNS/DS card's layout (the simulator's own, testing/cardsim).
using CnsCardSpec = cardsim::CnsCardLayout;

class SimTransport : public oqp11::IPcscTransport {
 public:
  static constexpr SCARDHANDLE kHandle = 0x5151;
  explicit SimTransport(cardsim::Profile profile) : sim(std::move(profile)) {}
  cardsim::Simulator sim;
  std::vector<Bytes> commands;  // every APDU sent
  bool present = true;
  // Scripted faults: beforeCommand sees each command before the card does
  // (it may arm the simulator's fault controls or take the card out:
  // present = false); rewriteAnswer may change each answer on its way back.
  std::function<void(const Bytes& cmd)> beforeCommand;
  std::function<void(const Bytes& cmd, Bytes& reply)> rewriteAnswer;

  LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card, DWORD* proto) override;
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* proto) override;
  LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG Status(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* proto, unsigned char* atr,
              DWORD* atrLen) override;
  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) override;
  LONG BeginTransaction(SCARDHANDLE) override {
    return present ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
  }
  LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
  LONG ListReaders(SCARDCONTEXT, char*, DWORD* len) override {
    *len = 0;
    return SCARD_E_NO_READERS_AVAILABLE;
  }
  // Commands sent since mark whose INS is ins (any INS for 0).
  std::size_t Count(std::size_t mark, unsigned char ins = 0) const;
};

// Keys and certificates of the tests, made once per program in a private
// temporary folder.
struct TestPki {
  std::string dir;
  std::string ds1024Key, ds1024Cert, ds2048Key, ds2048Cert, cnsKey, cnsCert;
  static const TestPki& Get();
};

// A CNS card spec with DS0 (1024), DS3 (2048) and the CNS key pair.
CnsCardSpec DefaultSpec();

struct TokenOnCard {
  std::unique_ptr<SimTransport> transport;
  std::unique_ptr<oqp11::BoundedTransport> bounded;  // between the two, when asked for
  std::unique_ptr<CSCCnsFs> token;
};
// Builds the card and binds a token to it the way the front end does; with
// boundMillis, through a BoundedTransport of that bound.
TokenOnCard MakeToken(const CnsCardSpec& spec, unsigned boundMillis = 0);

// Token calls of the tests.
CK_RV LoginUser(CSCCnsFs& t, const std::string& pin = "12345678");
// Handles of all objects matching a template.
std::vector<CK_OBJECT_HANDLE> Find(CSCCnsFs& t, std::vector<CK_ATTRIBUTE> tmpl = {});
// The one object of that class and CKA_ID, else 0.
CK_OBJECT_HANDLE FindOne(CSCCnsFs& t, CK_OBJECT_CLASS cls, const std::string& id);
// An attribute's value (empty when unreadable; the result in *rv).
Bytes Attr(CToken& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr);
// Signs into a buffer of room bytes; sig holds the signature (empty on failure).
CK_RV SignWith(CSCCnsFs& t, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& data,
               Bytes& sig, CK_ULONG room = 256);
Bytes Sha1DigestInfo(const Bytes& data);

// Public-key operations for checking the token's results.
bool VerifyPkcs1(const std::string& certPem, const Bytes& digestInfoOrData, const Bytes& signature,
                 bool raw);
Bytes EncryptPkcs1(const std::string& certPem, const Bytes& plain);
Bytes ReadCertDer(const std::string& certPem);

}  // namespace cnstest
