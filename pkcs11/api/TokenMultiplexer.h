// One card that carries both the object file system (FS_2FFF) and the CNS/DS
// layout is presented as one token: the multiplexer owns one member of each
// kind (either may be absent), gives out object handles of its own and
// forwards each object to the member that holds it. CCns_Ffs_Token_tc
// decides where new objects go (configured creation sequence or the CNS
// naming rules) and joins the login and PIN handling of the two members.
#pragma once

#include "TokenKinds.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct hObjectMultiplexerItem {
  CToken* member;
  CK_OBJECT_HANDLE memberHandle;
};

template <class TFirst, class TSecond>
class CTokenMultiplexer : public CToken {
 public:
  CTokenMultiplexer(const char* readerName, std::unique_ptr<TFirst> first,
                    std::unique_ptr<TSecond> second);
  ~CTokenMultiplexer() override;

  bool isValid() override;
  CK_RV GetInfo(CK_TOKEN_INFO* info) override;
  void FindInit() override;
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
  CK_RV CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) override;
  void ForgetContextPin() override {
    if (m_first) m_first->ForgetContextPin();
    if (m_second) m_second->ForgetContextPin();
  }
  CK_RV SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  bool isLoggedin(CK_USER_TYPE userType) override;
  void GetCredentials(unsigned char& loggedIn, unsigned long& userType, unsigned char*& pin,
                      unsigned long& pinLen) override;
  void InvalidateCache() override;

  // The handle of a (member, member handle) pair: the existing one, else a
  // new record.
  CK_OBJECT_HANDLE MplexAddItem(const hObjectMultiplexerItem& item);
  // The record of a handle, or null.
  const hObjectMultiplexerItem* MplexGetItem(CK_OBJECT_HANDLE handle) const;

  TFirst* First() { return m_first.get(); }
  TSecond* Second() { return m_second.get(); }

  // Upper bound of the objects one search collects from a member.
  static constexpr std::size_t kMaxSearchEntries = 65536;

 protected:
  // A key operation's answer: a member that ended its login (its kept PIN
  // lost tries since) logs the whole token out.
  CK_RV KeyResult(CToken* member, CK_RV rv);

  std::unique_ptr<TFirst> m_first;
  std::unique_ptr<TSecond> m_second;

 private:
  std::map<CK_OBJECT_HANDLE, hObjectMultiplexerItem> m_items;
  std::map<std::pair<CToken*, CK_OBJECT_HANDLE>, CK_OBJECT_HANDLE> m_itemIndex;
  CK_OBJECT_HANDLE m_nextHandle;
};

class CCns_Ffs_Token_tc : public CTokenMultiplexer<IObjectFsToken, ICnsToken> {
 public:
  static constexpr std::size_t kMaxPin = 16;
  static constexpr std::size_t kMaxSequence = 255;

  CCns_Ffs_Token_tc(const char* readerName, std::unique_ptr<IObjectFsToken> first,
                    std::unique_ptr<ICnsToken> second);
  ~CCns_Ffs_Token_tc() override;

  // The combined token for a card: probes both layouts and builds the
  // members of the kinds built into the module; null when none is usable.
  static std::shared_ptr<CToken> CreateInstance(SCARDCONTEXT context, CSCard* card,
                                                const char* readerName);

  CK_RV GetInfo(CK_TOKEN_INFO* info) override;
  CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) override;
  CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                        CK_ATTRIBUTE* privTmpl, CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                        CK_OBJECT_HANDLE* privKey) override;
  CK_RV Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) override;
  CK_RV ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) override;
  CK_RV Logout() override;
  CK_RV InitToken(CK_BYTE* soPin, CK_ULONG len, CK_BYTE* label) override;
  CK_RV InitPIN(CK_BYTE* pin, CK_ULONG len) override;

  // Reads "CreationSequence" (letters A D F R in either case; others are
  // dropped). True when at least one letter was kept.
  bool ReadConfig();
  const std::string& Sequence() const { return m_sequence; }
  bool HasSequence() const { return m_hasSequence; }

 private:
  enum class Target { First, CnsSet, DsSet, Second, Profile };
  // Where the sequence sends the next object; Profile when it does not
  // apply. position receives the position used.
  Target SequenceTarget(std::size_t& position);
  Target ProfileTarget(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool withPdata);
  CK_RV AdvanceCounter(std::size_t position);
  // Destroys objects a failed creation made on the card (traced when that
  // fails too).
  static void Withdraw(CToken& member, std::initializer_list<CK_OBJECT_HANDLE> handles);
  void WipePin();

  bool m_hasSequence;
  std::string m_sequence;
  std::size_t m_walkPosition;
  unsigned char m_pinLength;
  unsigned char m_pin[kMaxPin];
};
