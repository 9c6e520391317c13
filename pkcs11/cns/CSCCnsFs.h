// The token over a card that carries the Italian CNS application, the DS
// (digital signature) application, or both: the CNS authentication key pair
// and certificate, the DS signature slots DS0 to DS5 with their own DS PIN
// and secure messaging, and the personal-data object PDATA. Objects are not
// stored on the card as PKCS#11 objects: they are derived from the card's
// fixed layout (the DS main file, the key and certificate files).
//
// Calls arrive under the module-wide lock; every operation that sends more
// than one command holds one PC/SC transaction from the first to the last.
#pragma once

#include "CnsMainFile.h"
#include "PcscTransport.h"
#include "Plugin.h"
#include "TokenKinds.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class CSCardCardOSM4;
class CCNSProfile;

// An object of the CNS token. Its token-side handle is its module handle
// value; the internal code (kept as the token handle) tells slot, kind and
// application: 0x8000 | slot << 8 | kind << 4 | application.
class CObjectHandle2 : public CObjectHandle {
 public:
  CObjectHandle2() = default;

  bool isPrivate();
  CK_OBJECT_CLASS GetObjectClass();
  void SetPrivate(unsigned char value);
  void SetObjectClass(CK_OBJECT_CLASS objectClass);
  bool isFilled() const { return m_filled; }
  void SetFilled(bool v) { m_filled = v; }
  bool is2048() const { return m_is2048; }
  void Set2048(bool v) { m_is2048 = v; }
  unsigned Code() const { return static_cast<unsigned>(TokenHandle() & 0xFFFF); }
  unsigned Slot() const { return (Code() >> 8) & 0x1F; }
  unsigned Kind() const { return (Code() >> 4) & 0x0F; }
  unsigned Application() const { return Code() & 0x0F; }

 private:
  bool m_is2048 = false;
  bool m_filled = false;
};

class CSCCnsFs : public ICnsToken {
 public:
  // Kinds of object in the object code.
  enum { kKindPublicKey = 0, kKindPrivateKey = 1, kKindCertificate = 2, kKindData = 4 };
  enum { kAppDS = 0, kAppCNS = 1 };
  // Target directories of SelectTargetDF.
  enum eFSType { FS_MF = 1, FS_CNS = 2, FS_DSRoot = 8, FS_DSDF = 16 };
  enum eSMKeyType { SMKey_Enc = 0, SMKey_Mac = 1 };
  enum ePinRequiredFor { Pin_General = 0, Pin_Sign = 1, Pin_KeyGen = 2 };

  // Layout constants of the CNS/DS card.
  struct CCNSSettings {
    unsigned char cnsPinRef = 0x10, cnsPinRef2 = 0x10;
    unsigned char cnsPukRef = 0x11, cnsPukRef2 = 0x11;
    unsigned char cnsSE = 0x03;
    unsigned short serialPath[2] = {0x1000, 0x1003};
    unsigned short cnsDF = 0x1100;
    unsigned short cnsFiles[2] = {0x1101, 0x1102};
    unsigned char cnsKeyRef = 0x01;
    unsigned short authPubKeyFile = 0x3F01;
    unsigned short persCounterFile = 0x80FF;
    unsigned char dsPinRef = 0x1A, dsPinRef2 = 0x1A;
    unsigned char dsPukRef = 0x1B, dsPukRef2 = 0x1B;
    unsigned char dsSE = 0x03;
    unsigned char dsSMKeyRef = 0x1C;
    unsigned short cnsDSRoot = 0x1400;
    unsigned short dsDF = 0x8110;
    unsigned short dsMainFile = 0x8100;
    unsigned char dsKeyRefBase = 0x10;
    unsigned short dsPubKeyFileBase = 0x8010;
    unsigned short dsFurtherFile = 0x8013;
    unsigned short dsCertFileBase = 0x9010;
    unsigned long count = 19;
    std::uint32_t protectedPath = 0;
  };

  static constexpr std::size_t kMaxCredential = 16;
  static constexpr std::size_t kMaxPin = 8;                // longest PIN the card takes
  static constexpr int kCnsPinTries = 3;                   // tries of the CNS PIN
  static constexpr int kDsPinTries = 3;                    // tries of the DS PIN
  static constexpr int kPinKindUser = 4, kPinKindPuk = 5;  // kinds of a DS PIN change
  // The access-condition byte after the seven the security patch closes:
  // the reference of the key (PIN) that guards the DF.
  static constexpr int kPatchKeyRefIndex = 7;
  static constexpr std::size_t kDSPinRoom = 16;  // the plug-in's PIN buffer
  static constexpr int kMaxPinRounds = 3;        // DS PIN requests per signature
  static constexpr int kMaxDsSlots = 6;

  explicit CSCCnsFs(const char* readerName, oqp11::IPcscTransport* transport = nullptr);
  ~CSCCnsFs() override;

  // ---- CToken ----
  bool isValid() override;
  CK_RV GetInfo(CK_TOKEN_INFO* info) override;
  void FindInit() override {}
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
  void ForgetContextPin() override { WipeContextPin(); }
  CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                      unsigned long& pinLen) override;
  void InvalidateCache() override;

  // ---- CSCToken ----
  bool Create(CSCard* card) override;
  long FreeSpace() override;
  CSCard* GetSCard() override;

  // ---- ICnsToken ----
  // The creator gives the DS directory path (root + 8110) or the root.
  void SetDS_DfRoot(const unsigned short* path, std::size_t count, unsigned short flag) override;
  long ReadPersonalizationCounter(unsigned char& counter) override;
  long WritePersonalizationCounter(unsigned char counter) override;
  long ReadDSMainFile(_CNS_MainFile* file, unsigned char reread) override;
  long ApplySecurityPatch() override;

  // ---- own operations ----
  long SelectTargetDF(eFSType type, bool withFile, unsigned short fid);
  std::vector<unsigned short> TargetDfPath(eFSType type) const;
  // The cached DS main file (read when needed); null after an error, with
  // the status in *status.
  const CnsMainFile* DSMainFile(bool reread, long* status);
  long UpdateDSMainFile(const CnsMainFile* in, bool shortForm);
  int ReportMessage(int type);
  const CCNSSettings& Settings() const { return m_settings; }
  const std::vector<unsigned short>& DSRoot() const { return m_dsRootPath; }

  // Object list.
  CK_RV GetAllObjects();
  CK_RV FillObjectAttributes(CObjectHandle2* obj);
  CObjectHandle2* GetObjectFromHandle(CK_OBJECT_HANDLE handle);
  CObjectHandle2* GetObjectFromInternalHandle(unsigned code);
  // Takes the object over; its module handle, or CK_INVALID_HANDLE (the
  // object is gone) when that handle is already listed.
  CK_OBJECT_HANDLE AddObject(std::unique_ptr<CObjectHandle2> obj);
  bool RemoveObjectHandle(CK_OBJECT_HANDLE handle);
  void ClearObjectHandles();
  std::size_t ObjectCount() const { return m_objects.size(); }

  // DS PIN and secure-messaging keys. GetDSPin: the PIN (not terminated)
  // and its length, false when the user cancelled. A PIN given by C_Login
  // as CKU_CONTEXT_SPECIFIC comes first and serves once; *fromCredential
  // tells whether the value is the login PIN taken as the DS PIN.
  bool GetDSPin(ePinRequiredFor purpose, unsigned char* out, std::size_t& length,
                bool* fromCredential = nullptr);
  bool GetDSDes3SMKey(eSMKeyType type, unsigned char key[24]);

  CK_RV Sign_DS(unsigned char keyRef, const unsigned char* block, std::size_t blockLen,
                CK_BYTE* out, CK_ULONG* outLen);
  // The raw RSA operation of the CNS key on a 128-byte block (*outLen: room
  // in, answer length out). A card that answers 69 82 while the user is
  // logged in gets the cached PIN again and one more try. Card status.
  long CnsKeyOperation(unsigned char* in, unsigned char* out, unsigned long* outLen);
  CK_RV Sign_CNS(unsigned char keyRef, const unsigned char* block, std::size_t blockLen,
                 CK_BYTE* out, CK_ULONG* outLen);

  // The built-in secure-messaging key (both slots).
  static const unsigned char kDefaultSMKey[24];
  // Test hook: use this plug-in file instead of the one beside the module.
  static void SetPluginPathForTests(const char* path);

 private:
  friend class CnsSmScope;
  class Transaction;

  bool HaveCard() const { return m_card != nullptr; }
  CK_RV CheckPinLength(CK_ULONG len, CK_ULONG max) const;
  long VerifyPadded(unsigned char ref, const unsigned char* pin, std::size_t len,
                    bool retryUnpadded, std::vector<unsigned char>* accepted);
  // The user PIN's token flags (UserPinFlags): the CNS PIN as the card
  // tells its state (none while logged in), with the DS PIN's tries as the
  // last DS signature of this token left them.
  CK_FLAGS CnsPinFlags();
  void StoreCredential(const unsigned char* pin, std::size_t len);
  void WipeCredential();
  void WipeContextPin();
  // Decides whether (and with which values) the DS PIN follows a change of
  // the CNS PIN or PUK. False: the DS PIN stays as it is.
  // How the DS PIN follows a change (pin kind 4, 5 for the PUK) or reset
  // (kind 5) of the CNS one: not at all, with the same values, or with the
  // values a V3 plug-in gave.
  enum class DsFollow { No, Same, Given };
  struct DsPinValues {
    unsigned char oldValue[8];
    std::size_t oldLength = 0;
    unsigned char newValue[8];
    std::size_t newLength = 0;
    ~DsPinValues();
  };
  DsFollow DsPinFollows(int pinKind, DsPinValues& given);
  CK_RV ChangeDsReference(unsigned char ref, const unsigned char* oldPin, std::size_t oldLen,
                          const unsigned char* newPin, std::size_t newLen);
  CK_RV ResetDsPin(bool kept, const unsigned char* puk, std::size_t pukLen,
                   const unsigned char* newPin, std::size_t newLen);
  long RawCommand(const std::vector<unsigned char>& apdu, unsigned* sw);
  // RESET RETRY COUNTER of PIN `ref` with the PUK and a new PIN padded to 8
  // bytes (Lc = PUK length + 8); the command is wiped after use.
  long ResetRetryCounterWithPuk(unsigned char ref, const unsigned char* puk, std::size_t pukLen,
                                const unsigned char newPin[8], unsigned* sw);
  bool ReadProfileFlag(const char* key) const;

  // Creation and destruction.
  CK_RV CreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  CK_RV CreateAuthPrivKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  CK_RV CreateAuthPubKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  CK_RV CreateUserDataObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object);
  CK_RV AddCreated(unsigned code, CK_OBJECT_CLASS cls, bool isPrivate,
                   const CK_ATTRIBUTE* callerTmpl, CK_ULONG callerCount,
                   const std::vector<CK_ATTRIBUTE>& own, bool is2048, CK_OBJECT_HANDLE* object);
  // VERIFY of the CNS PIN with the credential of the login;
  // CKR_USER_NOT_LOGGED_IN without a command when there is none.
  CK_RV VerifyCnsPin();
  // The login's CNS PIN presented again in this transaction (VerifyKept):
  // card status. When the PIN lost tries since our own last VERIFY, it is
  // not presented, the token is logged out and the answer is 69 82.
  long PresentCredential();
  // After a login, or a change of the credential: the tries of each PIN the
  // credential is presented to again (the CNS PIN or PUK, and the DS
  // counterpart it stands for) noted, the card's status cleared first.
  void NoteCredentialTries();
  // Before the credential is presented again to a DS PIN or PUK (ref, of
  // the DF `home`), from the DF now current: CKR_OK when it may be; when the
  // reference lost tries since the login, the token is logged out and the
  // answer is CKR_USER_NOT_LOGGED_IN.
  CK_RV KeptDsReferenceUsable(unsigned char ref, eFSType home);
  // Logged out: the credential wiped, nothing read under a PIN kept, the
  // card's security status cleared.
  void EndLogin();
  bool HaveCnsCredential() const { return m_loggedIn && m_credentialLength > 0; }
  // The template asks for the first fitting DS slot (vendor attribute, or
  // a CKA_ID equal to the configured DS prefix).
  bool WantsAutomaticDsSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // Sets one status byte (0 private key, 1 public key, 2 certificate) of
  // slot n in the cached main file and writes its short form; card status.
  long WriteSlotStatus(int n, int which, unsigned char value);
  CK_RV GenerateDs(CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                   CK_ULONG privCount, CK_ULONG bits, CK_OBJECT_HANDLE* pubKey,
                   CK_OBJECT_HANDLE* privKey);
  CK_RV GenerateCns(CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                    CK_ULONG privCount, CK_ULONG bits, CK_OBJECT_HANDLE* pubKey,
                    CK_OBJECT_HANDLE* privKey);
  CK_RV EraseAuthKeyRecord();

  CK_RV MakeObject(unsigned code, CK_OBJECT_CLASS cls, bool isPrivate,
                   const std::vector<CK_ATTRIBUTE>& tmpl, bool is2048);
  CK_RV FillKey(CObjectHandle2* obj);
  CK_RV FillCertificate(CObjectHandle2* obj);
  CK_RV FillData(CObjectHandle2* obj);
  long SelectObjectFile(CObjectHandle2* obj, const char* who);

  CCNSSettings m_settings;
  oqp11::IPcscTransport* m_transport;
  CSCardCardOSM4* m_card = nullptr;
  std::unique_ptr<CPluginBinding> m_plugin;
  std::optional<CnsMainFile> m_mainFile;
  std::vector<unsigned short> m_dsRootPath;
  std::list<std::unique_ptr<CObjectHandle2>> m_objects;
  bool m_enumerated = false;
  unsigned char m_credential[kMaxCredential] = {};
  unsigned char m_credentialLength = 0;
  // The card refused the stored credential as the DS PIN (63 Cx): it is not
  // presented as the DS PIN again until the credential changes.
  bool m_credentialRefusedAsDsPin = false;
  // The DS PIN for the next DS signature, given by C_Login as
  // CKU_CONTEXT_SPECIFIC; wiped once used, at logout and at destruction.
  unsigned char m_contextPin[kMaxPin] = {};
  unsigned char m_contextPinLength = 0;
  // The card's last answer to a VERIFY of the DS PIN (0 after a right one):
  // the token flags show its tries as for the user PIN.
  long m_dsPinState = 0;
  char m_serial[17] = {};
};

// Registers the CNS token kind with the front end (done once at load; the
// function is there for programs that link the library statically).
void RegisterCnsTokenKind();
