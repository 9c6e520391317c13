// The token of the older FS_1111 card layout: a fixed, read-only set of
// certificates, RSA public keys and private keys under DF 0000/1111, named
// by the directory records of EF 5F02 (key pairs) and 5F05 (further
// certificates). It lists the objects, answers their attributes from the
// card, logs the user in with an 8-byte PIN, changes the PIN, and signs or
// deciphers with the private keys (raw RSA behind software PKCS#1 padding).
// Nothing on the card is created, changed or destroyed.
//
// The reader takes this token only as its last choice, for a card whose
// answer-to-reset is one of the two FS_1111 ones (ProbeMe).
#pragma once

#include "PcscTransport.h"
#include "Token.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class CSCardCardOSM4;

class CSCCardOsM41111 : public CSCToken {
 public:
  static constexpr std::uint32_t kHandleMask = 0x35250922;
  static constexpr unsigned short kDF = 0x1111;
  static constexpr unsigned short kKeyDirectory = 0x5F02;
  static constexpr unsigned short kCertDirectory = 0x5F05;
  static constexpr long kFreeSpace = 18677;
  static constexpr std::size_t kMaxCertificate = 32768;
  static constexpr std::size_t kBlock = 128;  // 1024-bit keys only

  struct _ObjectHandleInfo {
    CK_OBJECT_HANDLE handle = 0;   // 0: no entry
    unsigned short secondFid = 0;  // file of the texts (label, subject)
    unsigned short objectFid = 0;  // certificate / first key file / record id
    unsigned short directory = 0;  // 5F02 or 5F05
    unsigned char recordId = 0;
    unsigned short df = 0;
    CK_OBJECT_CLASS cls = 0;
  };

  explicit CSCCardOsM41111(const char* readerName, oqp11::IPcscTransport* transport = nullptr);
  ~CSCCardOsM41111() override;

  // A token for the card in the reader when it is an FS_1111 card, else
  // null. Only a card with one of the two FS_1111 answers-to-reset gets
  // any command.
  static std::shared_ptr<CToken> ProbeMe(SCARDCONTEXT context, const char* readerName,
                                         oqp11::IPcscTransport* transport = nullptr);
  static bool IsFs1111Atr(const unsigned char* atr, std::size_t length);
  static CK_OBJECT_HANDLE FID2Handle(unsigned short df, unsigned short fid);
  static void Handle2FID(CK_OBJECT_HANDLE handle, unsigned short& df, unsigned short& fid);

  // ---- CToken ----
  bool isValid() override;
  CK_RV GetInfo(CK_TOKEN_INFO* info) override;
  void FindInit() override { m_found.clear(); }
  CK_RV GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles, CK_ULONG* inOutCount,
                CGenericCookie& cookie) override;
  CK_RV GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) override;
  CK_RV CreateObject(CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DestroyObject(CK_OBJECT_HANDLE) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV GenerateKeyPair(CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*, CK_ULONG,
                        CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GenerateKey(CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) override {
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  CK_RV Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
             CK_BYTE* out, CK_ULONG* outLen) override;
  CK_RV Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                CK_BYTE* out, CK_ULONG* outLen) override;
  CK_RV Encrypt(CK_MECHANISM*, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  CK_RV ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) override;
  CK_RV Logout() override;
  CK_RV CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) override;
  CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                      unsigned long& pinLen) override;
  void InvalidateCache() override;

  // ---- CSCToken ----
  bool Create(CSCard* card) override;
  long FreeSpace() override { return kFreeSpace; }
  CSCard* GetSCard() override;

 private:
  _ObjectHandleInfo Checked(CK_OBJECT_HANDLE handle) const;
  bool Add(const _ObjectHandleInfo& entry);
  long PathToDF();
  long SelectInDF(unsigned short fid, unsigned int* size = nullptr);
  // The value of directory record id of ef (the directory EF is selected
  // again first); false when it cannot be read.
  bool ReadDirectory(unsigned short ef, unsigned char id, std::vector<unsigned char>& value);
  using Visitor = bool (CSCCardOsM41111::*)(unsigned short ef, unsigned char id,
                                            const std::vector<unsigned char>& value,
                                            _ObjectHandleInfo& entry, bool& endPass);
  CK_RV Pass(unsigned short ef, int& id, Visitor visit, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  bool VisitCert(unsigned short ef, unsigned char id, const std::vector<unsigned char>& v,
                 _ObjectHandleInfo& entry, bool& endPass);
  bool VisitPubKey(unsigned short ef, unsigned char id, const std::vector<unsigned char>& v,
                   _ObjectHandleInfo& entry, bool& endPass);
  bool VisitPrivKey(unsigned short ef, unsigned char id, const std::vector<unsigned char>& v,
                    _ObjectHandleInfo& entry, bool& endPass);
  bool MatchEntry(const _ObjectHandleInfo& e, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV FindAll(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // The text kept from record id of fid (and the next when it goes on).
  CK_RV ReadText(unsigned short fid, unsigned char id, std::vector<unsigned char>& text);
  CK_RV ReadCertificateValue(unsigned short fid, std::vector<unsigned char>& value);
  CK_RV ReadId(const _ObjectHandleInfo& e, std::vector<unsigned char>& id);
  CK_RV AttributeOf(const _ObjectHandleInfo& e, CK_ATTRIBUTE_TYPE type,
                    std::vector<unsigned char>& value);
  // The private key of a handle, usable by the logged-in user.
  CK_RV UsableKey(CK_OBJECT_HANDLE key, _ObjectHandleInfo& e);
  // The private-key operation on one 128-byte block (a retry after 69 82
  // with the cached PIN); card status.
  long KeyOperation(const _ObjectHandleInfo& e, unsigned char* block, unsigned char* out,
                    unsigned long* outLen);
  void WipePin();

  oqp11::IPcscTransport* m_transport;
  CSCardCardOSM4* m_card = nullptr;
  std::vector<_ObjectHandleInfo> m_found;
  std::list<_ObjectHandleInfo> m_known;
  unsigned char m_pin[8] = {};
  unsigned char m_pinLength = 0;
};
