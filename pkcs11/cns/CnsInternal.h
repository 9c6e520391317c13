// Helpers shared by the source files of the CNS token.
#pragma once

#include "CSCCnsFs.h"
#include "CKProfile.h"
#include "CardStatus.h"
#include "SCardCardOSM4.h"

#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

class CSCCnsFs::Transaction {
 public:
  explicit Transaction(CSCard* card) {
    if (card) m_transact.Init(card);
  }

 private:
  CTransact m_transact;
};

// Secure messaging for the DS commands while the main file's CNS status asks
// for it; switched off and the keys wiped when the scope ends.
class CnsSmScope {
 public:
  CnsSmScope(CSCCnsFs& token, const CnsMainFile& mainFile, const unsigned char* ins,
             unsigned long insCount)
      : m_token(token) {
    if (!mainFile.SecureMessagingRequired()) return;
    if (!token.GetDSDes3SMKey(CSCCnsFs::SMKey_Enc, m_enc) ||
        !token.GetDSDes3SMKey(CSCCnsFs::SMKey_Mac, m_mac)) {
      m_failed = true;
      return;
    }
    token.m_card->SetSMxCMode(1, m_enc, m_mac, ins, insCount);
    m_on = true;
  }
  ~CnsSmScope() {
    if (m_on && m_token.m_card) m_token.m_card->SetSMxCMode(0, nullptr, nullptr, nullptr, 0);
    OPENSSL_cleanse(m_enc, sizeof m_enc);
    OPENSSL_cleanse(m_mac, sizeof m_mac);
  }
  bool failed() const { return m_failed; }

 private:
  CSCCnsFs& m_token;
  unsigned char m_enc[24] = {};
  unsigned char m_mac[24] = {};
  bool m_on = false;
  bool m_failed = false;
};

namespace cns {

// Object codes.
inline unsigned ObjectCode(unsigned slot, unsigned kind, unsigned app) {
  return 0x8000u | (slot << 8) | (kind << 4) | app;
}

// A configuration string, released when it goes.
struct ProfileString {
  char* s;
  explicit ProfileString(char* v) : s(v) {}
  ~ProfileString() { CCKProfile::FreeSetting(s); }
  std::string str() const { return s ? std::string(s) : std::string(); }
};

// The attributes of the key objects of a DS slot or of the CNS key pair
// (the value pointers stay valid while label, id, the flag and bits live).
std::vector<CK_ATTRIBUTE> PrivateKeyTemplate(const std::string& label, const std::string& id,
                                             CK_BBOOL* decrypt, CK_ULONG* bits);
std::vector<CK_ATTRIBUTE> PublicKeyTemplate(const std::string& label, const std::string& id,
                                            CK_BBOOL* trusted, CK_ULONG* bits);

}  // namespace cns
