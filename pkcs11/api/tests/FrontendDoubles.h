// Test doubles of the two card token kinds and an in-process PC/SC service
// with readers and cards, for the front-end tests.
#pragma once

#include "SCard.h"
#include "CKProfile.h"
#include "TokenKinds.h"

#include <openssl/crypto.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fetest {

using Bytes = std::vector<unsigned char>;

// Simulates card tokens in memory and plugs them into the module through its token factory
// registration. A DoubleToken keeps its objects in a map, answers the token interface from it and
// records what it was asked in a CallLog. FfsDouble and CnsDouble add the calls particular to each
// kind, with results a test can set. RegisterDoubles installs factories for them, keeps plain
// pointers to the latest ones so a test can reach inside, and puts the earlier registration back
// when destroyed. It therefore has to exist before the module creates a token.
inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<unsigned char>(x));
  return b;
}
inline Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
template <class T>
Bytes V(T value) {
  // The bytes are the value as it lies in memory, in host byte order and at its full width, which
  // is how CK_ULONG-sized attributes such as CKA_CLASS are passed in templates.
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// What every double token records.
struct CallLog {
  // Not every method counts: Create, SetLoggedIn, GetCredentials and InvalidateCache leave it
  // alone, while GenerateKeyPair adds two through CreateObject.
  int calls = 0;  // token operations after creation
  // Counts signatures delivered, so length queries and refusals are left out. Decrypt and Encrypt
  // count too, since they run through Sign.
  int signs = 0;
  CK_MECHANISM_TYPE lastMechanism = 0;
  Bytes lastMechanismParameter;
  Bytes lastSignData;
  std::vector<std::string> created;  // CreateObject: "marker:<hex type>" entries
};

// An object store with the token-interface contracts, over a base class.
template <class Base>
class DoubleToken : public Base {
 public:
  using Attributes = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

  explicit DoubleToken(const char* reader, std::string pin = "12345678")
      : Base(reader), m_pin(std::move(pin)) {}
  // Gives back the reference that Create took on the card.
  ~DoubleToken() override {
    if (m_card) m_card->Release();
  }

  // ---- controls ----
  bool valid = true;
  // Public so that tests can read and reset it directly; the same goes for the object map and the
  // flags around it.
  CallLog log;
  std::map<CK_OBJECT_HANDLE, Attributes> objects;
  CK_OBJECT_HANDLE nextHandle = 100;
  CK_TOKEN_INFO info{};
  bool cacheCleared = false;
  // Lets a test change the token's state between the search on the card and the module's use of
  // its result.
  std::function<void()> afterGetObjs;  // runs once GetObjs has filled the handles

  CK_OBJECT_HANDLE Add(Attributes a) {
    // emplace keeps a CKA_TOKEN the caller supplied and adds a true one otherwise, so that
    // searches on CKA_TOKEN can match the object.
    a.emplace(CKA_TOKEN, Bytes{CK_TRUE});
    objects[nextHandle] = std::move(a);
    return nextHandle++;
  }

  // ---- CToken ----
  bool isValid() override { return valid && (!m_card || m_card->isValid()); }
  CK_RV GetInfo(CK_TOKEN_INFO* out) override {
    ++log.calls;
    if (!out) return CKR_ARGUMENTS_BAD;
    *out = info;
    return CKR_OK;
  }
  // The cookie carries the position in the list of matches, which is rebuilt on each call in
  // ascending handle order. With three matches and room for two, the calls return 2, 1 and 0
  // handles as the position goes 0, 2, 3. Adding or erasing objects between calls shifts what that
  // position refers to.
  CK_RV GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles, CK_ULONG* inOut,
                CGenericCookie& cookie) override {
    ++log.calls;
    std::uint64_t pos = 0;
    unsigned long size = sizeof pos;
    // An unset cookie means a new search, and the position stays 0.
    if (cookie.isSet()) cookie.GetCookie(&pos, &size);
    std::vector<CK_OBJECT_HANDLE> match;
    for (auto& [h, a] : objects)
      if (this->Match(h, tmpl, count)) match.push_back(h);
    CK_ULONG n = 0;
    while (n < *inOut && pos < match.size()) handles[n++] = match[pos++];
    // Must be stored before returning, or the next call would hand out the same handles again.
    cookie.SetCookie(&pos, sizeof pos);
    *inOut = n;
    if (afterGetObjs) afterGetObjs();
    return CKR_OK;
  }
  CK_RV GetObjectSize(CK_OBJECT_HANDLE h, CK_ULONG* size) override {
    ++log.calls;
    if (!objects.count(h)) return CKR_OBJECT_HANDLE_INVALID;
    *size = 42;
    return CKR_OK;
  }
  CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) override {
    ++log.calls;
    Attributes a;
    // The two custom attributes tell which application the object was meant for. They are noted in
    // the log and not stored, so a later read does not find them; with both present the last one
    // wins.
    std::string marker = "none";
    for (CK_ULONG i = 0; i < count; ++i) {
      if (tmpl[i].type == CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS)
        marker = "CNS";
      else if (tmpl[i].type == CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS)
        marker = "DS";
      else {
        const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
        // A null value gives an empty attribute whatever length the template states, because the
        // range then has both ends at null.
        a[tmpl[i].type] = Bytes(p, p + (p ? tmpl[i].ulValueLen : 0));
      }
    }
    log.created.push_back(marker);
    *out = Add(std::move(a));
    return CKR_OK;
  }
  CK_RV DestroyObject(CK_OBJECT_HANDLE h) override {
    ++log.calls;
    return objects.erase(h) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
  }
  CK_RV GenerateKeyPair(CK_MECHANISM*, CK_ATTRIBUTE* pub, CK_ULONG pubN, CK_ATTRIBUTE* priv,
                        CK_ULONG privN, CK_OBJECT_HANDLE* hPub, CK_OBJECT_HANDLE* hPriv) override {
    // Both halves go through CreateObject, so each is logged and gets its own handle, the public
    // one first.
    CreateObject(pub, pubN, hPub);
    CreateObject(priv, privN, hPriv);
    return CKR_OK;
  }
  CK_RV GenerateKey(CK_MECHANISM*, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* h) override {
    return CreateObject(t, n, h);
  }
  // A failing attribute does not stop the loop: the others are still filled in, and the last
  // failure is the one returned. A null pValue asks for the length alone.
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) override {
    ++log.calls;
    auto it = objects.find(h);
    if (it == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      auto a = it->second.find(tmpl[i].type);
      if (a == it->second.end()) {
        // PKCS#11 marks an attribute that could not be returned with this length, so the caller
        // can tell which entry of the template failed.
        tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (!tmpl[i].pValue) {
        tmpl[i].ulValueLen = a->second.size();
      } else if (tmpl[i].ulValueLen < a->second.size()) {
        tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!a->second.empty()) std::memcpy(tmpl[i].pValue, a->second.data(), a->second.size());
        tmpl[i].ulValueLen = a->second.size();
      }
    }
    return rv;
  }
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) override {
    ++log.calls;
    auto it = objects.find(h);
    if (it == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i) {
      const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
      it->second[tmpl[i].type] = Bytes(p, p + (p ? tmpl[i].ulValueLen : 0));
    }
    return CKR_OK;
  }
  CK_RV Sign(CK_MECHANISM* m, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
             CK_ULONG* outLen) override {
    ++log.calls;
    if (!objects.count(key)) return CKR_KEY_HANDLE_INVALID;
    // A length query produces nothing and leaves the recorded mechanism and data of the previous
    // signature untouched.
    if (!out) {
      *outLen = 128;
      return CKR_OK;
    }
    // 128 bytes is the signature size of the 1024-bit keys the tests add. The size needed is
    // reported with the error so that the caller can retry.
    if (*outLen < 128) {
      *outLen = 128;
      return CKR_BUFFER_TOO_SMALL;
    }
    ++log.signs;
    log.lastMechanism = m->mechanism;
    const auto* p = static_cast<const unsigned char*>(m->pParameter);
    log.lastMechanismParameter = Bytes(p, p + (p ? m->ulParameterLen : 0));
    log.lastSignData = Bytes(data, data + len);
    // A fixed filler stands for the signature; tests check the recorded input instead of this
    // output.
    std::memset(out, 0x5A, 128);
    *outLen = 128;
    return CKR_OK;
  }
  CK_RV Decrypt(CK_MECHANISM* m, CK_OBJECT_HANDLE key, CK_BYTE* d, CK_ULONG l, CK_BYTE* o,
                CK_ULONG* ol) override {
    return Sign(m, key, d, l, o, ol);
  }
  CK_RV Encrypt(CK_MECHANISM* m, CK_OBJECT_HANDLE key, CK_BYTE* d, CK_ULONG l, CK_BYTE* o,
                CK_ULONG* ol) override {
    return Sign(m, key, d, l, o, ol);
  }
  CK_RV Login(CK_USER_TYPE type, CK_BYTE* pin, CK_ULONG len) override {
    ++log.calls;
    // Only the same user type counts as already logged in. Another type goes on to the PIN check
    // and, if that passes, replaces the current one.
    if (this->m_loggedIn && this->m_userType == type) return CKR_USER_ALREADY_LOGGED_IN;
    if (std::string(reinterpret_cast<char*>(pin), len) != m_pin) return CKR_PIN_INCORRECT;
    this->m_loggedIn = 1;
    this->m_userType = type;
    // Kept apart from m_pin so that GetCredentials can hand over the PIN that was really
    // presented.
    m_pinCopy.assign(pin, pin + len);
    return CKR_OK;
  }
  CK_RV ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin, CK_ULONG newLen) override {
    ++log.calls;
    if (std::string(reinterpret_cast<char*>(oldPin), oldLen) != m_pin) return CKR_PIN_INCORRECT;
    m_pin.assign(reinterpret_cast<char*>(newPin), newLen);
    return CKR_OK;
  }
  CK_RV Logout() override {
    ++log.calls;
    if (!this->m_loggedIn) return CKR_USER_NOT_LOGGED_IN;
    this->m_loggedIn = 0;
    // Wiped before clear, since clear only sets the size to zero and leaves the bytes in memory.
    OPENSSL_cleanse(m_pinCopy.data(), m_pinCopy.size());
    m_pinCopy.clear();
    return CKR_OK;
  }
  CK_RV CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM*) override {
    ++log.calls;
    return objects.count(key) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  }
  // Takes over a login state without checking the PIN or counting a call; a null PIN empties the
  // copy.
  CK_RV SetLoggedIn(short in, CK_USER_TYPE type, CK_BYTE* pin, CK_ULONG len) override {
    this->m_loggedIn = in ? 1 : 0;
    this->m_userType = type;
    m_pinCopy.assign(pin, pin + (pin ? len : 0));
    return CKR_OK;
  }
  void GetCredentials(unsigned char& in, unsigned long& type, unsigned char*& pin,
                      unsigned long& len) override {
    in = this->m_loggedIn;
    type = this->m_userType;
    // The pointer leads into m_pinCopy, so it holds only until the next Login, Logout or
    // SetLoggedIn.
    pin = m_pinCopy.empty() ? nullptr : m_pinCopy.data();
    len = m_pinCopy.size();
  }
  void InvalidateCache() override { cacheCleared = true; }
  // ---- CSCToken ----
  bool Create(CSCard* card) override {
    if (m_card) m_card->Release();
    m_card = card;
    if (card) card->AddRef();
    return valid;
  }
  long FreeSpace() override { return 0; }
  CSCard* GetSCard() override { return m_card; }

 protected:
  std::string m_pin;
  Bytes m_pinCopy;
  CSCard* m_card = nullptr;
};

class FfsDouble : public DoubleToken<IObjectFsToken> {
 public:
  using DoubleToken::DoubleToken;
  _M4_MainFSFile desc{};
  // A non-zero status is returned as the result and leaves both desc and the caller's structure
  // unchanged.
  long readStatus = 0, writeStatus = 0;
  int writes = 0;
  long ReadMainFSFile(_M4_MainFSFile& f, unsigned char, unsigned char) override {
    if (readStatus == 0) f = desc;
    return readStatus;
  }
  long WriteMainFSFile(_M4_MainFSFile& f, unsigned long, unsigned long, unsigned char) override {
    // Counted before the status is looked at, so failed attempts are included.
    ++writes;
    if (writeStatus == 0) desc = f;
    return writeStatus;
  }
};

class CnsDouble : public DoubleToken<ICnsToken> {
 public:
  using DoubleToken::DoubleToken;
  unsigned char counter = 0;
  // Non-zero values make the counter read or write fail, and the stored counter then keeps its
  // value.
  long counterRead = 0, counterWrite = 0;
  _CNS_MainFile mainFile{};
  int patches = 0;
  long ReadPersonalizationCounter(unsigned char& c) override {
    if (counterRead == 0) c = counter;
    return counterRead;
  }
  long WritePersonalizationCounter(unsigned char c) override {
    if (counterWrite == 0) counter = c;
    return counterWrite;
  }
  long ReadDSMainFile(_CNS_MainFile* f, unsigned char) override {
    *f = mainFile;
    return 0;
  }
  long ApplySecurityPatch() override { return ++patches, 0; }
};

// Registers factories that build the doubles; restores the previous
// registration when it goes.
class RegisterDoubles {
 public:
  // Last tokens made, for inspection (owned by the module).
  FfsDouble* lastFfs = nullptr;
  CnsDouble* lastCns = nullptr;
  FfsDouble* lastAlone = nullptr;
  // Counts standalone tokens that were created successfully, not members of combined ones.
  int made = 0;
  // Runs on each new FfsDouble before the module sees it, and before Create for a standalone
  // token.
  std::function<void(FfsDouble&)> setupFfs = [](FfsDouble&) {};

  // A kind switched off here is left without a factory. The lambdas capture this, so the object
  // has to stay where it is while registered.
  explicit RegisterDoubles(bool ffs = true, bool cns = true, bool alone = true) {
    oqp11::TokenKinds k;
    if (ffs)
      k.newObjectFsToken = [this](const char* r) {
        auto t = std::make_unique<FfsDouble>(r);
        // Taken before ownership moves to the module, so it is usable only as long as the module
        // keeps the token.
        lastFfs = t.get();
        setupFfs(*t);
        return std::unique_ptr<IObjectFsToken>(std::move(t));
      };
    if (cns)
      k.newCnsToken = [this](const char* r) {
        auto t = std::make_unique<CnsDouble>(r);
        lastCns = t.get();
        return std::unique_ptr<ICnsToken>(std::move(t));
      };
    if (alone)
      k.createObjectFsAlone = [this](SCARDCONTEXT ctx, CSCard* card,
                                     const char* r) -> std::shared_ptr<CToken> {
        auto t = std::make_shared<FfsDouble>(r);
        t->SetSCContext(ctx);
        setupFfs(*t);
        // On failure the double is destroyed, and lastAlone and made still describe the previous
        // token.
        if (!t->Create(card)) return nullptr;
        lastAlone = t.get();
        ++made;
        return t;
      };
    previous_ = oqp11::RegisterTokenKinds(std::move(k));
  }
  ~RegisterDoubles() { oqp11::RegisterTokenKinds(std::move(previous_)); }

 private:
  oqp11::TokenKinds previous_;
};

}  // namespace fetest
