// The object file-system token: PKCS#11 objects kept as files in DF 2FFF
// (a 64-byte descriptor with the allocation tables, a 32-byte main file and
// one attribute file per stored attribute for every object), keys as card
// key objects. Presented alone, or as the first member of the combined
// token beside the CNS token.
#pragma once

#include "Fs2fffFormat.h"
#include "SCardCardOSM4.h"
#include "TokenKinds.h"

#include <array>
#include <list>
#include <memory>
#include <vector>

class CSCCardOSM4 : public IObjectFsToken {
 public:
  struct CFFSSettings {
    std::uint64_t sigdf_a = 0x20;
    std::uint64_t sigdf_privkey_base = 0x21;
    std::uint64_t sigdf_pubkey_base = 0x21;
    std::uint64_t sigdf_match_base = 0x22;
    std::uint64_t sigdf_cert_base = 0x23;
    std::uint64_t sigdf_cert_base2 = 0x24;
    unsigned short sig_df_fid = 0x2FFF;
    unsigned char sig_pin_ref = 0x01;
    unsigned char sig_aux1 = 0x0A;
    unsigned char sig_aux2 = 0x01;
    unsigned short p11_df_fid = 0x2FFF;
    unsigned short main_fid = 0x0000;
    unsigned char user_pin_ref = 0x10;
    unsigned char user_ac = 0x10;
    unsigned char so_pin_ref = 0x11;
    unsigned char so_aux = 0x11;
    unsigned char key_aux = 0x03;
    std::uint64_t privkey_bso_base = 0x21;
    std::uint64_t seckey_bso_base = 0x31;
    std::uint64_t privkey2048_base = 0x41;
    std::uint32_t protected_path = 0;
  };

  static constexpr std::size_t kPinCache = 23;
  static constexpr int kUserPinTries = 3;  // tries of the user PIN as personalised
  static constexpr unsigned char kDefaultSoPin[8] = {'5', '9', '3', '0', '2', '7', '1', '6'};

  explicit CSCCardOSM4(const char* readerName);
  ~CSCCardOSM4() override;

  // A token for a card carrying DF 2FFF with its descriptor; null otherwise.
  static std::shared_ptr<CToken> CreateInstance(SCARDCONTEXT context, CSCard* card,
                                                const char* readerName);
  // The base layout values (the ones in force for both token versions).
  void SetupInstance();
  const CFFSSettings& Settings() const { return m_settings; }
  // The PC/SC seam of the card object Create makes (null: the platform's).
  void UseTransport(oqp11::IPcscTransport* transport) { m_transport = transport; }

  // ---- CToken ----
  bool isValid() override;
  CK_RV GetInfo(CK_TOKEN_INFO* info) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  void FindInit() override { CToken::FindInit(); }
  CK_RV GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles, CK_ULONG* inOutCount,
                CGenericCookie& cookie) override;
  CK_RV GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) override;
  CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE object) override;
  CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                        CK_ATTRIBUTE* privTmpl, CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                        CK_OBJECT_HANDLE* privKey) override;
  CK_RV GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE* key) override;
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) override;
  CK_RV Sign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
             CK_BYTE* out, CK_ULONG* outLen) override;
  CK_RV Decrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                CK_BYTE* out, CK_ULONG* outLen) override;
  CK_RV Encrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                CK_BYTE* out, CK_ULONG* outLen) override;
  CK_RV Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  CK_RV ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) override;
  CK_RV Logout() override;
  CK_RV InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) override;
  CK_RV InitPIN(CK_BYTE* pin, CK_ULONG len) override;
  CK_RV CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) override;
  CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                      unsigned long& pinLen) override;
  void InvalidateCache() override;

  // ---- CSCToken ----
  bool Create(CSCard* card) override;
  long FreeSpace() override;
  CSCard* GetSCard() override { return m_card; }

  // ---- layout ----
  long ReadMainFSFile(_M4_MainFSFile& file, unsigned char dropCache,
                      unsigned char selectDF) override;
  long WriteMainFSFile(_M4_MainFSFile& file, unsigned long offset, unsigned long length,
                       unsigned char selectDF) override;
  virtual long SelectP11DF(unsigned char withLogin);
  virtual long SelectSigDF(unsigned char withLogin);
  // The FID of the public-key file in the signature DF whose modulus is the
  // certificate's (0), else kNoMatchingKey or a card status.
  static constexpr long kNoMatchingKey = 0x0FFFFFFF;
  virtual long SigDF_FindMatchingPublicKey(const unsigned char* certificate, std::size_t length,
                                           unsigned short& fid);
  virtual DFEF_Path GetP11DF();
  virtual DFEF_Path GetSigDF();
  CK_OBJECT_HANDLE Fid2Handle(unsigned long fid) const { return fid ^ m_handleMask; }
  unsigned long Handle2Fid(CK_OBJECT_HANDLE handle) const { return handle ^ m_handleMask; }

  // ---- allocation tables and attribute files ----
  virtual long FindFreeObjects(long* t1, std::size_t n1, long* t2, std::size_t n2, long* t3,
                               std::size_t n3, long* t4, std::size_t n4, long* t5, std::size_t n5);
  virtual long UpdateObjectsTable(unsigned char set, const long* t1, std::size_t n1, const long* t2,
                                  std::size_t n2, const long* t3, std::size_t n3, const long* t4,
                                  std::size_t n4, const long* t5, std::size_t n5);
  virtual bool ObjectExists(CK_OBJECT_HANDLE handle);
  virtual long FillAttributeFile(unsigned short fid, unsigned char flags,
                                 const unsigned char* value, std::size_t length,
                                 _M4_FileInfo_common* info);
  virtual long FillAttributeFileEx(unsigned short fid, const fs2fff::AttributeHeader& header,
                                   const unsigned char* value, std::size_t length,
                                   _M4_FileInfo_common* info, const unsigned char* path,
                                   std::size_t n, _M4_FileInfo_common* valueInfo,
                                   const unsigned char* pin, std::size_t pinLength,
                                   unsigned char pinRef);

  // ---- reading ----
  virtual CK_RV GetAttributeValue_Implicit(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                           unsigned char rejectOthers, CK_ULONG& handled);
  virtual CK_RV GetAttributeValue_Boolean(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                          unsigned char rejectOthers, CK_ULONG& handled);
  virtual CK_RV GetAttributeValue_FixLenght(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                            unsigned char rejectOthers, CK_ULONG& handled);
  virtual CK_RV GetAttributeValue_Other(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                        unsigned char rejectOthers, CK_ULONG& handled);
  virtual CK_RV ReadGenericAttributeValue(long fid, unsigned char* buffer, CK_ULONG* length);
  // CKA_MODULUS or CKA_PUBLIC_EXPONENT of a public key from its value file.
  CK_RV ReadPublicKeyValue(long fid, CK_ATTRIBUTE& entry);

  // ---- creation, attribute writing, destruction ----
  virtual CK_RV CreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  virtual CK_RV CreatePubKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  virtual CK_RV CreatePrivKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  virtual CK_RV CreateSymKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  virtual CK_RV CreateDataObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  virtual CK_RV GenerateKeyPairRSA(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                   CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                   CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey);
  virtual CK_RV GenerateKeyPairRSA2048(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                       CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                                       CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                                       CK_OBJECT_HANDLE* privKey);
  virtual CK_RV SetAttributeValue_FixLen(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                         CK_ULONG count, unsigned char isPrivate,
                                         unsigned char isModifiable);
  virtual CK_RV SetAttributeValue_VarLen(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                         CK_ULONG count, unsigned char isPrivate,
                                         unsigned char isModifiable);

  // ---- key operations ----
  // The card's answer (got bytes of sig, expected as long as the key's
  // modulus) to the caller only when the key's public part verifies it as
  // the signature of signedBlock (PKCS#1 type 1 padded when shorter);
  // CKR_DEVICE_ERROR and nothing written otherwise.
  CK_RV HandBackSignature(CK_OBJECT_HANDLE key, const unsigned char* signedBlock,
                          std::size_t signedLen, const unsigned char* sig, unsigned long got,
                          unsigned long expected, CK_BYTE* out, CK_ULONG* outLen);
  virtual CK_RV InternalSignRSA2048(CK_MECHANISM* mechanism, long fid, CK_BYTE* data, CK_ULONG len,
                                    CK_BYTE* out, CK_ULONG* outLen);
  virtual CK_RV InternalSymmetricDecrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                         CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                                         CK_ULONG* outLen);
  virtual CK_RV InternalSymmetricEncrypt(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                         CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                                         CK_ULONG* outLen);
  virtual CK_RV InternalSymmetricSign(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_BYTE* data,
                                      CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);

  // ---- search ----
  virtual CK_RV GetAllObjects(CK_OBJECT_CLASS objectClass, unsigned char classGiven,
                              std::list<unsigned short>& fids);
  virtual void FilterOnInvalidAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                         std::list<unsigned short>& fids);
  virtual CK_RV FilterOnMAF_Attributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                       std::list<unsigned short>& fids);
  virtual CK_RV FilterOnHashedAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                         std::list<unsigned short>& fids);
  virtual CK_RV FilterOnAllOtherAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                           std::list<unsigned short>& fids);
  virtual long CompareAttributeWithHash(unsigned short fid, const void* value, unsigned long length,
                                        unsigned char& match);
  virtual long GetAttributeLen(unsigned short fid);

  // The module-wide source of the handle mask (OS randomness); tests may
  // replace it.
  static std::uint64_t (*s_maskSource)();

 protected:
  class Transaction;
  // A read of the current EF; on 69 82 while the user is logged in, one
  // VERIFY with the cached PIN and one repeat.
  long ReadWithPinRetry(unsigned short offset, unsigned short length, unsigned char* out);
  // The first n bytes of an object's main file: from the cache, else read.
  long ReadMainBytes(unsigned short mainFid, unsigned char* out, unsigned short n);
  void WipePinCache();
  // The PIN kept from the login presented again in this transaction to the
  // PIN ref of DF df (CSCardCardOSM4::VerifyKept): card status. When that
  // PIN lost tries since the login, it is not presented, the token is
  // logged out and the answer is 69 82.
  long PresentKeptPin(unsigned char ref, const CSCard::PinDf& df);
  long PresentUserPin() { return PresentKeptPin(m_settings.user_pin_ref, {m_settings.p11_df_fid}); }
  // After a login or a change of the kept PIN: the tries of every PIN it is
  // presented to again noted (the login's PIN; for the user, the PIN of the
  // signature DF and of the second DF too), the card's status cleared first.
  void NoteKeptPinTries();
  // Logged out: the PIN wiped, nothing read under it kept.
  void EndLogin();
  void StorePinCache(const unsigned char* pin, std::size_t len);
  fs2fff::PinLimits CurrentPinLimits(long* status);
  // VERIFY of a PIN field, with the 67 00 fallback to the bare PIN.
  long VerifyField(unsigned char ref, const unsigned char* pin, std::size_t pinLength,
                   std::size_t field, std::size_t* usedLength, unsigned char* usedBuffer);

  // ---- writers' helpers ----
  struct NewObject;
  // The descriptor read again (another client may have changed it), then
  // free entries of the tables.
  long FindFreeFresh(long* t1, std::size_t n1, long* t2, std::size_t n2, long* t3, std::size_t n3,
                     long* t4, std::size_t n4, long* t5, std::size_t n5);
  // The path of a certificate's value kept in another folder (empty when
  // the value file holds the value itself); the PKCS#11 DF is selected.
  long ReadValuePath(unsigned index, std::vector<unsigned short>& path);
  // Whether a listed certificate keeps its value in file fid of the second DF.
  long SecondDfFileHeld(const _M4_MainFSFile& d, unsigned short secondDf, unsigned short fid,
                        bool& held);
  _M4_FileInfo_common ObjectFileInfo(bool isPrivate, bool modifiable, bool mainFile) const;
  // The 32-byte main file: an old file at the FID (and main files of the
  // other classes at the index) deleted, made, written, its ACs set.
  long WriteMainFile(unsigned short fid, const unsigned char* bytes, bool isPrivate,
                     bool modifiable);
  // Deletes the files of an object, ignoring the results.
  void DeleteObjectFiles(unsigned index, unsigned type);
  // Makes a key object unusable (both parts overwritten).
  long OverwriteKey(unsigned char bso, bool bothParts);
  // The public-key value file of a new public key.
  long WritePublicKeyValue(unsigned short fid, const unsigned char* modulus, std::size_t n,
                           const unsigned char* exponent, std::size_t e, bool isPrivate,
                           bool modifiable);
  // The checks every key operation makes first: a live token, a valid FID,
  // the user logged in (else CKR_FUNCTION_FAILED, with trace when given).
  CK_RV KeyOperationPrologue(unsigned long fid, const char* notLoggedInTrace);
  // The card key object of a DES secret key (its main file read).
  CK_RV DesKeyObject(unsigned long fid, unsigned char& bso);
  // A card command; on 69 82 while the user is logged in, one VERIFY of ref
  // with the cached PIN and one repeat.
  template <class F>
  long WithPinRetry(unsigned char ref, F&& command);

  CFFSSettings m_settings;
  unsigned char m_pinLength;
  unsigned char m_pin[kPinCache];
  CSCardCardOSM4* m_card;
  std::uint64_t m_handleMask;
  std::unique_ptr<std::array<unsigned char, 64>> m_mainFile;
  oqp11::IPcscTransport* m_transport = nullptr;
};

// The version the combined token builds.
class CSCCardOSM4_v1_00 : public CSCCardOSM4 {
 public:
  explicit CSCCardOSM4_v1_00(const char* readerName);
  ~CSCCardOSM4_v1_00() override;
};

// Registers both factories with the front end (done at load).
void RegisterObjectFsTokenKind();

// 0 when the attribute is valid for the object type (and searchable, or
// forRead is 0); CKR_ATTRIBUTE_SENSITIVE when valid but not searchable;
// CKR_ATTRIBUTE_TYPE_INVALID otherwise.
CK_RV IsAttributeValid4Object(unsigned long attributeType, long objectType, unsigned char forRead);
