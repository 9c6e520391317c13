#include "CSCCardOsM41111.h"

#include "CKEncoding.h"
#include "CKPkcs1.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "CKX509Attr.h"
#include "CardStatus.h"
#include "CnsRecords.h"
#include "SCardCardOSM4.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

const unsigned char kAtrA[13] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10,
                                 0x31, 0xFE, 0x55, 0xC8, 0x04, 0x12};
const unsigned char kAtrB[13] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10,
                                 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
// DigestInfo of SHA-1, put before a bare 20-byte hash.
const unsigned char kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::size_t kMaxSignData = 117;  // 128 less 11 bytes of padding
constexpr CK_ULONG kKeyObjectSize = 365;

class Transaction {
 public:
  explicit Transaction(CSCard* card) {
    if (card) m_t.Init(card);
  }

 private:
  CTransact m_t;
};

// A PIN zero-padded to 8 bytes, wiped when it goes.
struct Pin8 {
  unsigned char v[8] = {};
  Pin8(const unsigned char* pin, std::size_t len) {
    if (pin) std::memcpy(v, pin, len < 8 ? len : 8);
  }
  ~Pin8() { OPENSSL_cleanse(v, sizeof v); }
};

// The answer of a PIN command.
CK_RV PinResult(long r) {
  if (r == 0) return CKR_OK;
  if (r == 0x6983 || r == 0x63C0) return CKR_PIN_LOCKED;
  if ((r & ~0x0FL) == 0x63C0) return CKR_PIN_INCORRECT;
  if ((r & ~0xFFL) == 0x6700) return CKR_PIN_LEN_RANGE;
  return CKR_DEVICE_ERROR;
}

// A FID of a directory entry at V[L + fromL].
bool FidAt(const std::vector<unsigned char>& v, std::size_t fromL, unsigned short& fid) {
  return cns::Fs1111Fid(v.data(), v.size(), fromL, fid);
}

CK_RV Put(CK_ATTRIBUTE& a, const void* value, std::size_t n) {
  if (!a.pValue) {
    a.ulValueLen = n;
    return CKR_OK;
  }
  if (a.ulValueLen < n) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (n) std::memcpy(a.pValue, value, n);
  a.ulValueLen = n;
  return CKR_OK;
}

}  // namespace

CSCCardOsM41111::CSCCardOsM41111(const char* readerName, oqp11::IPcscTransport* transport)
    : CSCToken(readerName), m_transport(transport) {
  AppendMechanism(CKM_RSA_PKCS, 1024, 1024, CKF_HW | CKF_SIGN | CKF_DECRYPT);
}

CSCCardOsM41111::~CSCCardOsM41111() {
  WipePin();
  if (m_card) m_card->Release();
}

void CSCCardOsM41111::WipePin() {
  OPENSSL_cleanse(m_pin, sizeof m_pin);
  m_pinLength = 0;
}

bool CSCCardOsM41111::IsFs1111Atr(const unsigned char* atr, std::size_t length) {
  return atr && length == sizeof kAtrA &&
         (std::memcmp(atr, kAtrA, length) == 0 || std::memcmp(atr, kAtrB, length) == 0);
}

CK_OBJECT_HANDLE CSCCardOsM41111::FID2Handle(unsigned short df, unsigned short fid) {
  const std::uint32_t v = ((static_cast<std::uint32_t>(df) << 16) | fid) ^ kHandleMask;
  return static_cast<CK_OBJECT_HANDLE>(static_cast<CK_LONG>(static_cast<std::int32_t>(v)));
}

void CSCCardOsM41111::Handle2FID(CK_OBJECT_HANDLE handle, unsigned short& df, unsigned short& fid) {
  const std::uint32_t v = static_cast<std::uint32_t>(handle) ^ kHandleMask;
  df = static_cast<unsigned short>(v >> 16);
  fid = static_cast<unsigned short>(v & 0xFFFF);
}

std::shared_ptr<CToken> CSCCardOsM41111::ProbeMe(SCARDCONTEXT context, const char* readerName,
                                                 oqp11::IPcscTransport* transport) {
  if (!readerName) return nullptr;
  CSCardCardOSM4* probe = new CSCardCardOSM4(context, readerName, transport);
  bool qualified = false;
  if (probe->Create()) {
    CTransact t;
    t.Init(probe);
    unsigned char atr[33];
    unsigned int len = sizeof atr;
    // Only the answer-to-reset decides whether the card hears a command.
    if (probe->GetATR(atr, &len) == 0 && IsFs1111Atr(atr, len)) {
      qualified =
          probe->SelectEx(0x3F00, nullptr, 1) == 0 && probe->SelectEx(0x0000, nullptr, 1) == 0 &&
          probe->SelectEx(kDF, nullptr, 1) == 0 && probe->SelectEx(kKeyDirectory, nullptr, 2) == 0;
    }
  }
  probe->Release();
  if (!qualified) return nullptr;
  auto token = std::make_shared<CSCCardOsM41111>(readerName, transport);
  token->SetSCContext(context);
  if (!token->Create(nullptr)) return nullptr;
  return token;
}

bool CSCCardOsM41111::Create(CSCard* card) {
  if (card) {
    auto* m4 = dynamic_cast<CSCardCardOSM4*>(card);
    if (!m4) return false;
    m4->AddRef();
    if (m_card) m_card->Release();
    m_card = m4;
    return true;
  }
  if (!m_card) m_card = new CSCardCardOSM4(m_context, GetName(), m_transport);
  if (!m_card->Create()) {
    m_card->Release();
    m_card = nullptr;
    return false;
  }
  return true;
}

bool CSCCardOsM41111::isValid() { return m_card && m_card->isValid(); }

CSCard* CSCCardOsM41111::GetSCard() { return m_card; }

void CSCCardOsM41111::InvalidateCache() {
  if (m_card) m_card->InvalidateCache();
}

// ---- token information -------------------------------------------------------------

CK_RV CSCCardOsM41111::GetInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  std::memset(info, 0, sizeof *info);
  BlankPad(info->label, sizeof info->label, "SysMarn RirivaRizirOriv");
  BlankPad(info->manufacturerID, sizeof info->manufacturerID, "Vornic Srl");
  BlankPad(info->model, sizeof info->model, "E4H");
  std::memset(info->serialNumber, '0', sizeof info->serialNumber);
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  info->ulMaxPinLen = 8;
  info->ulMinPinLen = 6;
  info->ulTotalPublicMemory = info->ulTotalPrivateMemory = kFreeSpace;
  info->ulFreePublicMemory = info->ulFreePrivateMemory = static_cast<CK_ULONG>(FreeSpace());
  unsigned char bcd[8];
  long r = m_card->SelectEx(0x3F00, nullptr, 1);
  if (r == 0) r = m_card->SelectEx(0x2F02, nullptr, 2);
  if (r == 0) r = m_card->ReadBinary(18, sizeof bcd, bcd);
  if (r != 0) return CKR_DEVICE_ERROR;
  char serial[17] = {};
  BCD2ASC(serial, bcd, sizeof bcd);
  std::memcpy(info->serialNumber, serial, 16);
  return CKR_OK;
}

// ---- objects -------------------------------------------------------------------------

CSCCardOsM41111::_ObjectHandleInfo CSCCardOsM41111::Checked(CK_OBJECT_HANDLE handle) const {
  for (const auto& e : m_known)
    if (e.handle == handle) return e;
  return {};
}

bool CSCCardOsM41111::Add(const _ObjectHandleInfo& entry) {
  if (Checked(entry.handle).handle) return false;
  m_known.push_back(entry);
  return true;
}

long CSCCardOsM41111::PathToDF() {
  long r = m_card->SelectEx(0x3F00, nullptr, 1);
  if (r == 0) r = m_card->SelectEx(0x0000, nullptr, 1);
  if (r == 0) r = m_card->SelectEx(kDF, nullptr, 1);
  return r;
}

long CSCCardOsM41111::SelectInDF(unsigned short fid, unsigned int* size) {
  long r = PathToDF();
  if (r == 0) r = m_card->SelectEx(fid, size, 2);
  return r;
}

bool CSCCardOsM41111::ReadDirectory(unsigned short ef, unsigned char id,
                                    std::vector<unsigned char>& value) {
  // Read by identifier (next occurrence): the EF is selected again so that
  // the search starts at its first record.
  if (m_card->SelectEx(ef, nullptr, 2) != 0) return false;
  unsigned char buf[255] = {};
  unsigned char len = sizeof buf;
  if (m_card->ReadRecordTLVStrip(id, buf, &len) != 0) return false;
  value.assign(buf, buf + len);
  return true;
}

// An entry of type 1: the certificate file at V[L+6] (5F02) or V[L+2]
// (5F05), its texts at V[L+15] or V[L+6]. A certificate file whose first
// two bytes are not both nonzero holds none.
bool CSCCardOsM41111::VisitCert(unsigned short ef, unsigned char id,
                                const std::vector<unsigned char>& v, _ObjectHandleInfo& entry,
                                bool& endPass) {
  if (v.size() < 2 || v[0] != 1) return false;
  const bool keys = ef == kKeyDirectory;
  unsigned short cert = 0, second = 0;
  if (!FidAt(v, keys ? 6 : 2, cert) || !FidAt(v, keys ? 15 : 6, second)) return false;
  entry = Checked(FID2Handle(kDF, cert));
  if (entry.handle) return true;
  unsigned char head[2] = {};
  if (SelectInDF(cert) != 0 || m_card->ReadBinary(0, 2, head) != 0) {
    endPass = true;
    return false;
  }
  if (!head[0] || !head[1]) return false;
  entry = {FID2Handle(kDF, cert), second, cert, ef, id, kDF, CKO_CERTIFICATE};
  Add(entry);
  return true;
}

bool CSCCardOsM41111::VisitPubKey(unsigned short ef, unsigned char id,
                                  const std::vector<unsigned char>& v, _ObjectHandleInfo& entry,
                                  bool&) {
  if (v.size() < 2 || (v[0] != 1 && v[0] != 2)) return false;
  unsigned short first = 0, second = 0;
  if (!FidAt(v, 2, first) || !FidAt(v, 9, second)) return false;
  entry = Checked(FID2Handle(kDF, first));
  if (entry.handle) return true;
  if (SelectInDF(first) != 0 || m_card->SelectEx(second, nullptr, 2) != 0) return false;
  entry = {FID2Handle(kDF, first), second, first, ef, id, kDF, CKO_PUBLIC_KEY};
  Add(entry);
  return true;
}

bool CSCCardOsM41111::VisitPrivKey(unsigned short ef, unsigned char id,
                                   const std::vector<unsigned char>& v, _ObjectHandleInfo& entry,
                                   bool&) {
  if (v.size() < 2 || (v[0] != 1 && v[0] != 2)) return false;
  unsigned short keyFile = 0;
  if (!FidAt(v, 12, keyFile)) return false;
  entry = Checked(FID2Handle(kDF, id));
  if (entry.handle) return true;
  if (SelectInDF(keyFile) != 0) return false;
  entry = {FID2Handle(kDF, id), keyFile, id, ef, id, kDF, CKO_PRIVATE_KEY};
  Add(entry);
  return true;
}

CK_RV CSCCardOsM41111::Pass(unsigned short ef, int& id, Visitor visit, const CK_ATTRIBUTE* tmpl,
                            CK_ULONG count) {
  const bool user = isLoggedin(CKU_USER);
  for (; id <= 0xFF; ++id) {
    if (PathToDF() != 0) return CKR_DEVICE_ERROR;
    std::vector<unsigned char> v;
    if (!ReadDirectory(ef, static_cast<unsigned char>(id), v)) break;
    _ObjectHandleInfo entry;
    bool endPass = false;
    const bool got = (this->*visit)(ef, static_cast<unsigned char>(id), v, entry, endPass);
    if (got && (entry.cls != CKO_PRIVATE_KEY || user) && MatchEntry(entry, tmpl, count))
      m_found.push_back(entry);
    if (endPass) {
      ++id;
      break;
    }
  }
  return CKR_OK;
}

CK_RV CSCCardOsM41111::FindAll(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (PathToDF() != 0) return CKR_DEVICE_ERROR;
  int id = 1;
  if (cls == CKO_CERTIFICATE) {
    CK_RV rv = Pass(kKeyDirectory, id, &CSCCardOsM41111::VisitCert, tmpl, count);
    if (rv != CKR_OK) return rv;
    // The second directory goes on from the identifier the first stopped at.
    if (PathToDF() != 0 || m_card->SelectEx(kCertDirectory, nullptr, 2) != 0)
      return CKR_DEVICE_ERROR;
    return Pass(kCertDirectory, id, &CSCCardOsM41111::VisitCert, tmpl, count);
  }
  return Pass(
      kKeyDirectory, id,
      cls == CKO_PUBLIC_KEY ? &CSCCardOsM41111::VisitPubKey : &CSCCardOsM41111::VisitPrivKey, tmpl,
      count);
}

CK_RV CSCCardOsM41111::GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                               CK_ULONG* inOutCount, CGenericCookie& cookie) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!inOutCount || (!tmpl && count)) return CKR_ARGUMENTS_BAD;
  std::uint64_t position = 0;
  if (cookie.isSet()) {
    unsigned long size = sizeof position;
    if (!cookie.GetCookie(&position, &size) || size != sizeof position) return CKR_FUNCTION_FAILED;
  } else {
    m_found.clear();
    CK_OBJECT_CLASS wanted = 0;
    const long pos = GetAttributePos(CKA_CLASS, tmpl, count);
    if (pos >= 0 && tmpl[pos].pValue && tmpl[pos].ulValueLen == sizeof wanted)
      std::memcpy(&wanted, tmpl[pos].pValue, sizeof wanted);
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      if (wanted >= CKO_CERTIFICATE && wanted <= CKO_PRIVATE_KEY && wanted != cls) continue;
      CK_RV rv = FindAll(cls, tmpl, count);
      if (rv != CKR_OK) return rv;
    }
    if (!handles) {
      *inOutCount = m_found.size();
      return CKR_OK;
    }
  }
  const std::size_t left = position < m_found.size() ? m_found.size() - position : 0;
  if (!handles) {
    *inOutCount = left;
    return CKR_OK;
  }
  const std::size_t n = std::min<std::size_t>(*inOutCount, left);
  for (std::size_t i = 0; i < n; ++i) handles[i] = m_found[position + i].handle;
  *inOutCount = n;
  position += n;
  cookie.SetCookie(&position, sizeof position);
  return CKR_OK;
}

// ---- attributes ------------------------------------------------------------------------

CK_RV CSCCardOsM41111::ReadText(unsigned short fid, unsigned char id,
                                std::vector<unsigned char>& text) {
  text.clear();
  std::vector<unsigned char> v;
  if (PathToDF() != 0 || SelectInDF(fid) != 0) return CKR_DEVICE_ERROR;
  std::size_t total = 0;
  if (!ReadDirectory(fid, id, v) || !cns::Fs1111TextFirst(v.data(), v.size(), total, text))
    return CKR_DEVICE_ERROR;
  if (text.size() == total) return CKR_OK;
  // The rest is in the record with the next identifier.
  std::vector<unsigned char> rest;
  if (id == 0xFF || !ReadDirectory(fid, static_cast<unsigned char>(id + 1), rest) ||
      !cns::Fs1111TextRest(rest.data(), rest.size(), total, text)) {
    text.clear();
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CSCCardOsM41111::ReadCertificateValue(unsigned short fid, std::vector<unsigned char>& value) {
  unsigned int size = 0;
  if (SelectInDF(fid, &size) != 0) return CKR_DEVICE_ERROR;
  if (size == 0 || size > kMaxCertificate) return CKR_DEVICE_ERROR;
  value.assign(size, 0);
  for (std::size_t at = 0; at < size;) {
    const unsigned short n = static_cast<unsigned short>(std::min<std::size_t>(size - at, 0x7FFF));
    if (m_card->ReadBinary(static_cast<unsigned short>(at), n, value.data() + at) != 0) {
      value.clear();
      return CKR_DEVICE_ERROR;
    }
    at += n;
  }
  return CKR_OK;
}

CK_RV CSCCardOsM41111::ReadId(const _ObjectHandleInfo& e, std::vector<unsigned char>& id) {
  if (e.directory != kKeyDirectory && e.directory != kCertDirectory)
    return CKR_OBJECT_HANDLE_INVALID;
  std::vector<unsigned char> v;
  if (PathToDF() != 0 || !ReadDirectory(e.directory, e.recordId, v) ||
      !cns::Fs1111Id(v.data(), v.size(), id))
    return CKR_DEVICE_ERROR;
  return CKR_OK;
}

CK_RV CSCCardOsM41111::AttributeOf(const _ObjectHandleInfo& e, CK_ATTRIBUTE_TYPE type,
                                   std::vector<unsigned char>& value) {
  auto ulong = [&](CK_ULONG v) {
    value.assign(sizeof v, 0);
    std::memcpy(value.data(), &v, sizeof v);
    return CKR_OK;
  };
  auto boolean = [&](bool b) {
    value.assign(1, b ? CK_TRUE : CK_FALSE);
    return CKR_OK;
  };
  const bool cert = e.cls == CKO_CERTIFICATE;
  switch (type) {
    case CKA_CLASS: return ulong(e.cls);
    case CKA_TOKEN: return boolean(true);
    case CKA_PRIVATE: return boolean(e.cls == CKO_PRIVATE_KEY);
    case CKA_LABEL: return ReadText(e.secondFid, 2, value);
    case CKA_ID: return ReadId(e, value);
    case CKA_SUBJECT: return ReadText(e.secondFid, cert ? 5 : 7, value);
    default: break;
  }
  if (cert) {
    switch (type) {
      case CKA_MODIFIABLE: {
        CK_RV rv = ReadText(e.secondFid, 1, value);
        if (rv != CKR_OK) return rv;
        return boolean(!value.empty() && value[0] != 0);
      }
      case CKA_CERTIFICATE_TYPE: return ulong(CKC_X_509);
      case CKA_VALUE:
      case CKA_ISSUER:
      case CKA_SERIAL_NUMBER: {
        if (e.directory != kKeyDirectory && e.directory != kCertDirectory)
          return CKR_OBJECT_HANDLE_INVALID;
        CK_RV rv = ReadCertificateValue(e.objectFid, value);
        if (rv != CKR_OK || type == CKA_VALUE) return rv;
        std::vector<unsigned char> der;
        der.swap(value);
        CK_ULONG n = 0;
        if (!GetX509Attr(type, der.data(), der.size(), nullptr, &n)) return CKR_DEVICE_ERROR;
        value.resize(n);
        if (n && !GetX509Attr(type, der.data(), der.size(), value.data(), &n))
          return CKR_DEVICE_ERROR;
        value.resize(n);
        return CKR_OK;
      }
      default: return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  switch (type) {
    case CKA_KEY_TYPE: return ulong(CKK_RSA);
    case CKA_MODULUS_BITS: return ulong(1024);
    case CKA_PUBLIC_EXPONENT: value = {0x01, 0x00, 0x01}; return CKR_OK;
    case CKA_MODULUS: {
      const unsigned short file =
          e.cls == CKO_PUBLIC_KEY ? e.objectFid : static_cast<unsigned short>(e.secondFid - 3);
      std::vector<unsigned char> v;
      if (PathToDF() != 0 || !ReadDirectory(file, 0x10, v) || v.empty()) return CKR_DEVICE_ERROR;
      unsigned char* data = nullptr;
      unsigned char n = 0;
      if (!CSCardCardOSM4::CCMS_Read(v.data(), static_cast<unsigned char>(v.size()), &data, &n) ||
          n != kBlock || static_cast<std::size_t>(data - v.data()) + n > v.size())
        return CKR_DEVICE_ERROR;
      value.assign(data, data + n);
      return CKR_OK;
    }
    default: return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

bool CSCCardOsM41111::MatchEntry(const _ObjectHandleInfo& e, const CK_ATTRIBUTE* tmpl,
                                 CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    std::vector<unsigned char> value;
    if (AttributeOf(e, tmpl[i].type, value) != CKR_OK) return false;
    if (value.size() != tmpl[i].ulValueLen ||
        (!value.empty() &&
         (!tmpl[i].pValue || std::memcmp(value.data(), tmpl[i].pValue, value.size()) != 0)))
      return false;
  }
  return true;
}

CK_RV CSCCardOsM41111::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                         CK_ULONG count) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  const _ObjectHandleInfo e = Checked(object);
  if (!e.handle || e.cls < CKO_CERTIFICATE || e.cls > CKO_PRIVATE_KEY)
    return CKR_OBJECT_HANDLE_INVALID;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    std::vector<unsigned char> value;
    CK_RV rv = AttributeOf(e, tmpl[i].type, value);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = rv;
      continue;
    }
    if (rv != CKR_OK) return rv;
    rv = Put(tmpl[i], value.data(), value.size());
    if (rv != CKR_OK && result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV CSCCardOsM41111::GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  const _ObjectHandleInfo e = Checked(object);
  if (!e.handle) return CKR_OBJECT_HANDLE_INVALID;
  if (!size) return CKR_ARGUMENTS_BAD;
  if (e.cls != CKO_CERTIFICATE) {
    *size = kKeyObjectSize;
    return CKR_OK;
  }
  unsigned int fileSize = 0;
  if (SelectInDF(e.objectFid, &fileSize) != 0 || fileSize == 0) return CKR_OBJECT_HANDLE_INVALID;
  *size = fileSize;
  return CKR_OK;
}

namespace {
// The DF the card's PIN 1 belongs to, as the kept tries name it.
CSCard::PinDf PinDf() { return {0x0000, CSCCardOsM41111::kDF}; }
}  // namespace

// ---- PIN -------------------------------------------------------------------------------

CK_RV CSCCardOsM41111::Login(CK_USER_TYPE userType, CK_BYTE* pin, CK_ULONG len) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (len < 4 || len > 8 || !pin) return CKR_PIN_LEN_RANGE;
  if (isLoggedin(CKU_USER)) return CKR_USER_ALREADY_LOGGED_IN;
  (void)userType;
  Pin8 padded(pin, len);
  PathToDF();
  const CK_RV rv = PinResult(m_card->Verify(1, padded.v, 8));
  if (rv == CKR_OK) {
    m_loggedIn = 1;
    m_userType = CKU_USER;
    std::memcpy(m_pin, padded.v, 8);
    m_pinLength = 8;
    // Verified only inside our transactions; the tries after our VERIFY
    // are noted for the kept PIN's next presentation.
    m_card->NoteKeptPinTries(1, PinDf());
  }
  return rv;
}

CK_RV CSCCardOsM41111::ChangePIN(CK_BYTE* oldPin, CK_ULONG oldLen, CK_BYTE* newPin,
                                 CK_ULONG newLen) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (newLen < 6 || newLen > 8 || oldLen < 1 || oldLen > 8 || !oldPin || !newPin)
    return CKR_PIN_LEN_RANGE;
  Pin8 oldPadded(oldPin, oldLen), newPadded(newPin, newLen);
  if (PathToDF() != 0) return CKR_DEVICE_ERROR;
  // One command: 00 24 00 81, the old value then the new one.
  const CK_RV rv =
      PinResult(m_card->ChangeReferenceData(0x81, 0, newPadded.v, 8, 0, oldPadded.v, 8));
  if (rv == CKR_OK) {
    m_loggedIn = 1;
    m_userType = CKU_USER;
    std::memcpy(m_pin, newPadded.v, 8);
    m_pinLength = 8;
    // The value kept now: its tries after the change are the ones noted.
    m_card->NoteKeptPinTries(1, PinDf());
  }
  return rv;
}

CK_RV CSCCardOsM41111::Logout() {
  WipePin();
  if (!isValid()) {
    m_loggedIn = 0;
    return CKR_DEVICE_REMOVED;
  }
  if (!m_loggedIn) return CKR_USER_NOT_LOGGED_IN;
  m_loggedIn = 0;
  m_card->ForgetKeptPinTries();
  Transaction tx(m_card);
  m_card->ResetSecurityStatus();
  m_card->SelectEx(0x3F00, nullptr, 1);
  return CKR_OK;
}

CK_RV CSCCardOsM41111::SetLoggedIn(short loggedIn, CK_USER_TYPE userType, CK_BYTE* pin,
                                   CK_ULONG len) {
  m_loggedIn = loggedIn != 0;
  m_userType = userType;
  WipePin();
  if (loggedIn && pin) {
    std::memcpy(m_pin, pin, len < 8 ? len : 8);
    m_pinLength = 8;
    Transaction tx(m_card);
    if (isValid() && PathToDF() == 0) m_card->NoteKeptPinTries(1, PinDf());
  }
  return CKR_OK;
}

void CSCCardOsM41111::GetCredentials(unsigned char& loggedIn, unsigned long& userType,
                                     unsigned char*& pin, unsigned long& pinLen) {
  userType = CKU_USER;
  loggedIn = isLoggedin(CKU_USER) ? 1 : 0;
  pin = m_pin;
  pinLen = m_pinLength;
}

// ---- private-key operations ------------------------------------------------------------

CK_RV CSCCardOsM41111::CheckKeyCapability(CK_OBJECT_HANDLE key, MECHANISM* request) {
  if (!request) return CKR_ARGUMENTS_BAD;
  if (request->type != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  if (!(request->flags & (CKF_DECRYPT | CKF_SIGN))) return CKR_KEY_TYPE_INCONSISTENT;
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
  if (GetAttributeValue(key, &a, 1) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  return cls == CKO_PRIVATE_KEY ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

long CSCCardOsM41111::KeyOperation(const _ObjectHandleInfo& e, unsigned char* block,
                                   unsigned char* out, unsigned long* outLen) {
  if (PathToDF() != 0) return -1;
  const unsigned char ref = static_cast<unsigned char>(e.objectFid & 0xFF);
  m_card->LoadSecurityEnvironment(1, 0xB6, ref, 1, 1);
  if (m_card->LoadSecurityEnvironment(0, 0xB8, ref, 2, 1) != 0) return -1;
  const unsigned long room = *outLen;
  long r = m_card->EncDec(0x8086, block, kBlock, out, outLen);
  if (r == 0x6982 && isLoggedin(CKU_USER) && m_pinLength) {
    // The card holds no PIN of ours outside our transactions: once more,
    // unless the PIN lost tries since our own last VERIFY (then the login
    // ends and the user is asked).
    const long v = m_card->VerifyKept(1, PinDf(), m_pin, m_pinLength);
    if (v == CSCardCardOSM4::kTriesSpentElsewhere) {
      WipePin();
      m_loggedIn = 0;
      m_card->ForgetKeptPinTries();
    } else if (v == 0) {
      *outLen = room;
      r = m_card->EncDec(0x8086, block, kBlock, out, outLen);
    }
  }
  return r;
}

CK_RV CSCCardOsM41111::UsableKey(CK_OBJECT_HANDLE key, _ObjectHandleInfo& e) {
  if (!isValid()) return CKR_DEVICE_REMOVED;
  e = Checked(key);
  if (!e.handle) return CKR_KEY_HANDLE_INVALID;
  if (e.cls != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV CSCCardOsM41111::Sign(CK_MECHANISM*, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                            CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  _ObjectHandleInfo e;
  if (CK_RV rv = UsableKey(key, e); rv != CKR_OK) return rv;
  if (!outLen || (!data && len)) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = kBlock;
    return CKR_OK;
  }
  if (*outLen < kBlock) {
    *outLen = kBlock;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned char input[kBlock] = {};
  std::size_t n = len;
  if (len == 20) {
    std::memcpy(input, kSha1Prefix, sizeof kSha1Prefix);
    std::memcpy(input + sizeof kSha1Prefix, data, 20);
    n = sizeof kSha1Prefix + 20;
  } else if (len <= kMaxSignData) {
    if (len) std::memcpy(input, data, len);
  }
  if (n > kMaxSignData) {
    CK_TraceStdErr("FS_1111::Sign: data to sign is too long: 0x%08X\n", static_cast<unsigned>(len));
    return CKR_DATA_LEN_RANGE;
  }
  unsigned char block[kBlock];
  if (SignaturePKCS1Padding(input, static_cast<int>(n), block, kBlock) != CKR_OK)
    return CKR_DATA_LEN_RANGE;
  unsigned char sig[kBlock];
  unsigned long sigLen = sizeof sig;
  const long r = KeyOperation(e, block, sig, &sigLen);
  OPENSSL_cleanse(input, sizeof input);
  if (r == -1) return CKR_KEY_HANDLE_INVALID;
  if (r == 0x6982 && !isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  if (r != 0 || sigLen != kBlock) return CKR_FUNCTION_FAILED;
  // Only a signature the key's public part verifies reaches the caller.
  const auto readPublic = [this, key](CK_ATTRIBUTE* a, CK_ULONG count) {
    return GetAttributeValue(key, a, count);
  };
  const bool signs = CardSignatureIsOf(readPublic, block, kBlock, sig, sigLen);
  m_card->SelectEx(0x3F00, nullptr, 1);
  if (!signs) {
    CK_TraceStdErr("FS_1111::Sign: the card's answer is not a signature of the block by the key\n");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(out, sig, kBlock);
  *outLen = kBlock;
  return CKR_OK;
}

CK_RV CSCCardOsM41111::Decrypt(CK_MECHANISM*, CK_OBJECT_HANDLE key, CK_BYTE* data, CK_ULONG len,
                               CK_BYTE* out, CK_ULONG* outLen) {
  Transaction tx(m_card);
  _ObjectHandleInfo e;
  if (CK_RV rv = UsableKey(key, e); rv != CKR_OK) return rv;
  if (!outLen || !data) return CKR_ARGUMENTS_BAD;
  if (len != kBlock) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  unsigned char in[kBlock], plain[kBlock];
  std::memcpy(in, data, kBlock);
  unsigned long n = sizeof plain;
  const long r = KeyOperation(e, in, plain, &n);
  if (r == -1) return CKR_KEY_HANDLE_INVALID;
  if (r == 0x6982 && !isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  if (r != 0 || n != kBlock) {
    OPENSSL_cleanse(plain, sizeof plain);
    return CKR_FUNCTION_FAILED;
  }
  unsigned char message[kBlock];
  const long m = cns::UnpadType2(plain, kBlock, message, sizeof message);
  OPENSSL_cleanse(plain, sizeof plain);
  CK_RV rv = CKR_OK;
  if (m < 0) {
    rv = CKR_ENCRYPTED_DATA_INVALID;
  } else if (!out) {
    *outLen = static_cast<CK_ULONG>(m);
  } else if (*outLen < static_cast<CK_ULONG>(m)) {
    *outLen = static_cast<CK_ULONG>(m);
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(out, message, static_cast<std::size_t>(m));
    *outLen = static_cast<CK_ULONG>(m);
  }
  OPENSSL_cleanse(message, sizeof message);
  return rv;
}
