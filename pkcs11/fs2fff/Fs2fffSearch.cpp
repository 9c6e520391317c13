// Object search: every visible object of the class, narrowed by the
// attribute-validity table, the main-file flags and dates, the hashed
// attribute files and the public-key value file.
#include "CardStatus.h"
#include "Fs2fffInternal.h"

#include "CKEncoding.h"
#include "CKTemplate.h"
#include "ObjectHandle.h"

#include <cstring>
#include <memory>

using namespace fs2fff;

namespace {

// Finds the card objects that match a PKCS#11 template and hands out their handles in batches. The
// first GetObjs call does the whole search: it lists the visible objects, then passes one list of
// file IDs through filters that only remove entries. The remaining IDs go into the caller's cookie
// with a read position, and later calls with that cookie continue from there without looking at
// the template. The validity filter has to run first, because the later filters let an attribute
// pass when they do not handle it.
struct ValidityRow {
  long objectType;  // -1: any
  CK_ATTRIBUTE_TYPE type;
  // False marks an attribute that the object type has but a search cannot use; a template naming
  // it drops objects of that type.
  bool searchable;
};

// The numbers are the object types that also index the columns in FlagSource. No attribute of a -1
// row appears again in a typed row, so at most one row fits a given attribute and type.
const ValidityRow kValidity[] = {
    {-1, CKA_CLASS, true},
    {-1, CKA_TOKEN, true},
    {-1, CKA_PRIVATE, true},
    {-1, CKA_MODIFIABLE, true},
    {-1, CKA_LABEL, true},
    // public key
    {0, CKA_ID, true},
    {0, CKA_KEY_TYPE, true},
    {0, CKA_START_DATE, true},
    {0, CKA_END_DATE, true},
    {0, CKA_DERIVE, true},
    {0, CKA_LOCAL, true},
    {0, CKA_SUBJECT, true},
    {0, CKA_ENCRYPT, true},
    {0, CKA_VERIFY, true},
    {0, CKA_VERIFY_RECOVER, true},
    {0, CKA_WRAP, true},
    {0, CKA_TRUSTED, true},
    {0, CKA_MODULUS, true},
    {0, CKA_MODULUS_BITS, true},
    {0, CKA_PUBLIC_EXPONENT, true},
    {0, CKA_KEY_GEN_MECHANISM, false},
    // private key
    {1, CKA_ID, true},
    {1, CKA_KEY_TYPE, true},
    {1, CKA_START_DATE, true},
    {1, CKA_END_DATE, true},
    {1, CKA_DERIVE, true},
    {1, CKA_LOCAL, true},
    {1, CKA_SUBJECT, true},
    {1, CKA_SENSITIVE, true},
    {1, CKA_DECRYPT, true},
    {1, CKA_SIGN, true},
    {1, CKA_SIGN_RECOVER, true},
    {1, CKA_UNWRAP, true},
    {1, CKA_EXTRACTABLE, true},
    {1, CKA_ALWAYS_SENSITIVE, true},
    {1, CKA_NEVER_EXTRACTABLE, true},
    {1, CKA_MODULUS, true},
    {1, CKA_MODULUS_BITS, true},
    {1, CKA_PUBLIC_EXPONENT, true},
    {1, CKA_KEY_GEN_MECHANISM, false},
    {1, 0x200, false},
    {1, 0x201, false},
    {1, CKA_PRIVATE_EXPONENT, false},
    {1, CKA_PRIME_1, false},
    {1, CKA_PRIME_2, false},
    {1, CKA_EXPONENT_1, false},
    {1, CKA_EXPONENT_2, false},
    {1, CKA_COEFFICIENT, false},
    // secret key
    {3, CKA_ID, true},
    {3, CKA_KEY_TYPE, true},
    {3, CKA_START_DATE, true},
    {3, CKA_END_DATE, true},
    {3, CKA_LOCAL, true},
    {3, CKA_DERIVE, true},
    {3, CKA_SENSITIVE, true},
    {3, CKA_ENCRYPT, true},
    {3, CKA_DECRYPT, true},
    {3, CKA_SIGN, true},
    {3, CKA_VERIFY, true},
    {3, CKA_WRAP, true},
    {3, CKA_UNWRAP, true},
    {3, CKA_EXTRACTABLE, true},
    {3, CKA_ALWAYS_SENSITIVE, true},
    {3, CKA_NEVER_EXTRACTABLE, true},
    {3, CKA_VALUE, false},
    {3, CKA_VALUE_LEN, false},
    // certificate
    {2, CKA_CERTIFICATE_TYPE, true},
    {2, CKA_TRUSTED, true},
    {2, CKA_SUBJECT, true},
    {2, CKA_ID, true},
    {2, CKA_ISSUER, true},
    {2, CKA_SERIAL_NUMBER, true},
    {2, CKA_VALUE, true},
    // data object
    {4, CKA_APPLICATION, true},
    {4, CKA_OBJECT_ID, true},
    {4, CKA_VALUE, true},
};

}  // namespace

// For a secret key, CKA_VALUE gives CKR_ATTRIBUTE_SENSITIVE when forRead is set and CKR_OK when it
// is not. CKA_SUBJECT has no row for type 3 and gives CKR_ATTRIBUTE_TYPE_INVALID either way.
CK_RV IsAttributeValid4Object(unsigned long attributeType, long objectType, unsigned char forRead) {
  for (const ValidityRow& r : kValidity) {
    if (r.type != attributeType || (r.objectType != -1 && r.objectType != objectType)) continue;
    return r.searchable || !forRead ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE;
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

namespace {

// Up to 255 file IDs of two bytes each fill bytes 0 to 509; byte 510 holds the next position and
// byte 511 the total.
constexpr std::size_t kStateSize = 512;

// The template value must be one byte holding 0 or 1; a byte such as 0xFF matches neither state of
// the bit.
bool BoolMatches(const CK_ATTRIBUTE& a, unsigned bit) {
  if (a.ulValueLen != 1 || !a.pValue) return false;
  const unsigned char v = *static_cast<const unsigned char*>(a.pValue);
  return v <= 1 && v == bit;
}

// How a main-file attribute matches: a flag bit, a fixed value or none.
constexpr int kSkip = -1, kNever = -2, kMustTrue = -3, kMustFalse = -4, kRsa = -5, kSymType = -6;
// A result of 0 or more is a bit number in the main file's flag word; a negative one is one of the
// constants above. An attribute without a row gives kSkip and so does not narrow the search at
// this stage.
int FlagSource(CK_ATTRIBUTE_TYPE t, unsigned type) {
  struct Row {
    CK_ATTRIBUTE_TYPE type;
    // Indexed by object type: public key, private key, certificate, secret key, data object. One
    // attribute can sit at different bits: CKA_ENCRYPT is bit 5 for a public key and bit 4 for a
    // secret key.
    int v[5];
  };
  static const Row rows[] = {
      {CKA_MODIFIABLE, {0, 0, 0, 0, 0}},
      {CKA_PRIVATE, {1, 1, 1, 1, 1}},
      {CKA_CERTIFICATE_TYPE, {kNever, kNever, kSkip, kNever, kNever}},
      {CKA_TRUSTED, {4, kSkip, 2, kSkip, kSkip}},
      {CKA_KEY_TYPE, {kRsa, kRsa, kSkip, kSymType, kSkip}},
      {CKA_DERIVE, {2, 2, kSkip, 2, kSkip}},
      {CKA_LOCAL, {3, 3, kSkip, 3, kSkip}},
      {CKA_ENCRYPT, {5, kSkip, kSkip, 4, kSkip}},
      {CKA_DECRYPT, {kSkip, 4, kSkip, 5, kSkip}},
      {CKA_SIGN, {kSkip, 5, kSkip, 6, kSkip}},
      {CKA_VERIFY, {6, kSkip, kSkip, 7, kSkip}},
      {CKA_WRAP, {8, kSkip, kSkip, 8, kSkip}},
      {CKA_UNWRAP, {kSkip, 7, kSkip, 9, kSkip}},
      {CKA_SENSITIVE, {kSkip, kMustTrue, kSkip, kMustTrue, kSkip}},
      {CKA_ALWAYS_SENSITIVE, {kSkip, kMustTrue, kSkip, kMustTrue, kSkip}},
      {CKA_NEVER_EXTRACTABLE, {kSkip, kMustTrue, kSkip, kMustTrue, kSkip}},
      {CKA_EXTRACTABLE, {kSkip, kMustFalse, kSkip, kMustFalse, kSkip}},
      {CKA_SIGN_RECOVER, {kSkip, kMustFalse, kSkip, kMustFalse, kSkip}},
      {CKA_VERIFY_RECOVER, {kMustFalse, kSkip, kSkip, kMustFalse, kSkip}},
  };
  // Keeps the index within the five columns of v.
  if (type > kData) return kSkip;
  for (const Row& r : rows)
    if (r.type == t) return r.v[type];
  return kSkip;
}

// The start date fills bytes 2 to 9 of the main file and the end date bytes 10 to 17. A date must
// be given with exactly 8 bytes, so a 7-byte one matches no object.
bool MainFileMatches(const CK_ATTRIBUTE& a, unsigned type, const unsigned char* main) {
  if (a.type == CKA_START_DATE || a.type == CKA_END_DATE)
    return a.ulValueLen == 8 && a.pValue &&
           std::memcmp(a.pValue, main + (a.type == CKA_START_DATE ? 2 : 10), 8) == 0;
  const int source = FlagSource(a.type, type);
  // Low byte first: bit 8, used for CKA_WRAP, is bit 0 of main[1].
  const unsigned flags = static_cast<unsigned>(main[0] | main[1] << 8);
  switch (source) {
    case kSkip: return true;
    case kNever: return false;
    case kMustTrue: return BoolMatches(a, 1);
    case kMustFalse: return BoolMatches(a, 0);
    case kRsa:
    case kSymType: {
      if (a.ulValueLen != sizeof(CK_KEY_TYPE) || !a.pValue) return false;
      CK_KEY_TYPE k;
      std::memcpy(&k, a.pValue, sizeof k);
      return k == (source == kRsa ? CKK_RSA : SymKeyType2CKK(main[18]));
    }
    // CKA_SIGN on a private key has source 5, so the template byte must equal bit 5 of main[0].
    default: return BoolMatches(a, (flags >> source) & 1);
  }
}

// Gives the number to be or-ed into an object's file ID to reach the attribute's file. Zero counts
// as no file, because or-ing it in would leave the ID of the object's own main file.
int HashedFileNumber(CK_ATTRIBUTE_TYPE t) {
  if (t == CKA_OBJECT_ID) return 10;
  const int n = CKAttr2AttrType(t);
  return n > 0 ? n : -1;
}

}  // namespace

// On entry *inOutCount is the room in handles, on return the number written. When the search fails
// the cookie is not written, so the next call searches again.
CK_RV CSCCardOSM4::GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                           CK_ULONG* inOutCount, CGenericCookie& cookie) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  // A null handles is accepted with a count of zero; as a first call this runs the search and
  // stores its result without handing anything out.
  if (!inOutCount || (!handles && *inOutCount)) return CKR_ARGUMENTS_BAD;
  unsigned char state[kStateSize] = {};
  unsigned long size = sizeof state;
  // A stored state is used only at its full size and with a position not past the total; otherwise
  // the search runs anew.
  if (!(cookie.isSet() && cookie.GetCookie(state, &size) && size == kStateSize &&
        state[510] <= state[511])) {
    std::list<unsigned short> fids;
    CK_RV rv;
    if (!tmpl || count == 0) {
      rv = GetAllObjects(0, 0, fids);
    } else {
      CK_OBJECT_CLASS cls = 0;
      long pos = GetAttributePos(CKA_CLASS, tmpl, count);
      if (pos >= 0 && tmpl[pos].pValue && tmpl[pos].ulValueLen <= sizeof cls)
        std::memcpy(&cls, tmpl[pos].pValue, tmpl[pos].ulValueLen);
      // The flag is needed because class 0 is itself a valid class, CKO_DATA, and cannot stand for
      // "no class given".
      rv = GetAllObjects(cls, pos >= 0 ? 1 : 0, fids);
    }
    if (rv == CKR_OK && !fids.empty() && tmpl && count) {
      // CKA_SIGN without a class shows why this filter leads: FlagSource skips it for certificates
      // and public keys, so they would stay in the list if the table did not drop them here.
      FilterOnInvalidAttributes(tmpl, count, fids);
      if (!fids.empty()) rv = FilterOnMAF_Attributes(tmpl, count, fids);
      if (rv == CKR_OK && !fids.empty()) rv = FilterOnHashedAttributes(tmpl, count, fids);
      if (rv == CKR_OK && !fids.empty()) rv = FilterOnAllOtherAttributes(tmpl, count, fids);
    }
    // An empty list is not an error; it is stored with a total of zero.
    if (rv != CKR_OK) {
      *inOutCount = 0;
      return rv;
    }
    std::memset(state, 0, sizeof state);
    std::size_t n = 0;
    for (unsigned short fid : fids) {
      // The total must fit in one byte, and the IDs must not run into byte 510.
      if (n >= 255) break;
      state[2 * n] = static_cast<unsigned char>(fid >> 8);
      state[2 * n + 1] = static_cast<unsigned char>(fid & 0xFF);
      ++n;
    }
    state[510] = 0;
    state[511] = static_cast<unsigned char>(n);
    cookie.SetCookie(state, kStateSize);
  }
  const unsigned position = state[510], total = state[511];
  if (position >= total) {
    *inOutCount = 0;
    return CKR_OK;
  }
  // With 3 objects, position 2 and room for 16, n is min(16, 1) = 1.
  const CK_ULONG n = std::min<CK_ULONG>(*inOutCount, total - position);
  for (CK_ULONG i = 0; i < n; ++i) {
    const unsigned k = position + static_cast<unsigned>(i);
    handles[i] = Fid2Handle(static_cast<unsigned short>(state[2 * k] << 8 | state[2 * k + 1]));
  }
  *inOutCount = n;
  // The sum is at most total, so it fits in the byte. A count of zero leaves the position where it
  // was.
  state[510] = static_cast<unsigned char>(position + n);
  cookie.SetCookie(state, kStateSize);
  return CKR_OK;
}

// Walks 32 index bits and adds at most one file ID for each set bit. The list is in index order,
// which is also the order in which GetObjs hands out handles.
CK_RV CSCCardOSM4::GetAllObjects(CK_OBJECT_CLASS objectClass, unsigned char classGiven,
                                 std::list<unsigned short>& fids) {
  fids.clear();
  // Without a class, 0 is used, which is CKO_DATA. The check further down then reads CKA_PRIVATE
  // from each object found, whatever its real type.
  const std::int8_t type = ObjectClass2ObjectType(classGiven ? objectClass : 0);
  if (type < 0) return CKR_ARGUMENTS_BAD;
  const bool user = isLoggedin(CKU_USER);
  // A search for private keys without login succeeds and finds nothing.
  if (type == kPrivateKey && !user) return CKR_OK;
  _M4_MainFSFile d{};
  if (SelectP11DF(0) != 0 || ReadMainFSFile(d, 0, 0) != 0) return CKR_DEVICE_ERROR;
  static const unsigned kOrder[5] = {kCertificate, kPrivateKey, kPublicKey, kData, kSecretKey};
  for (unsigned index = 0; index < 32; ++index) {
    // The bitmap starts at byte 2, so index 10 is bit 2 of byte 3.
    if (!(d.bytes[2 + index / 8] & (1u << (index % 8)))) continue;
    unsigned short fid = 0;
    unsigned found = 0;
    if (classGiven) {
      fid = ObjectFid(index, static_cast<unsigned>(type));
      if (m_card->SelectEx(fid, nullptr, 2) != 0) continue;
      found = static_cast<unsigned>(type);
    } else {
      bool any = false;
      // The bitmap does not tell the type, so the file ID of each type is tried until one can be
      // selected.
      for (unsigned t : kOrder) {
        fid = ObjectFid(index, t);
        if (m_card->SelectEx(fid, nullptr, 2) == 0) {
          any = true;
          found = t;
          break;
        }
      }
      if (!any || (found == kPrivateKey && !user)) continue;
    }
    bool isPrivate;
    if (type == kData) {
      CK_BBOOL priv = CK_FALSE;
      CK_ATTRIBUTE a = {CKA_PRIVATE, &priv, 1};
      // An object whose CKA_PRIVATE cannot be read is left out of the result.
      if (GetAttributeValue(Fid2Handle(fid), &a, 1) != CKR_OK) continue;
      isPrivate = priv != CK_FALSE;
    } else {
      isPrivate = type == kPrivateKey;
    }
    if (!isPrivate || user) fids.push_back(fid);
  }
  return CKR_OK;
}

// Drops an object as soon as one template attribute is not searchable for its type. The reason is
// not reported: a search for secret keys by CKA_VALUE just finds none.
void CSCCardOSM4::FilterOnInvalidAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                            std::list<unsigned short>& fids) {
  for (auto it = fids.begin(); it != fids.end();) {
    bool keep = true;
    for (CK_ULONG i = 0; i < count && keep; ++i)
      keep = IsAttributeValid4Object(tmpl[i].type, FidType(*it), 1) == CKR_OK;
    // erase returns the iterator after the removed entry; the old one may not be advanced any
    // more.
    it = keep ? std::next(it) : fids.erase(it);
  }
}

// One read of the main file serves the whole template. An object whose main file cannot be read is
// dropped and the search goes on.
CK_RV CSCCardOSM4::FilterOnMAF_Attributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                          std::list<unsigned short>& fids) {
  for (auto it = fids.begin(); it != fids.end();) {
    unsigned char main[kMainFileSize] = {};
    bool keep = ReadMainBytes(*it, main, kMainFileSize) == 0;
    for (CK_ULONG i = 0; i < count && keep; ++i)
      keep = MainFileMatches(tmpl[i], FidType(*it), main);
    it = keep ? std::next(it) : fids.erase(it);
  }
  return CKR_OK;
}

// Unlike in the main-file filter, a card error here ends the whole search with CKR_DEVICE_ERROR.
CK_RV CSCCardOSM4::FilterOnHashedAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                            std::list<unsigned short>& fids) {
  for (auto it = fids.begin(); it != fids.end();) {
    bool keep = true;
    const unsigned type = FidType(*it);
    for (CK_ULONG i = 0; i < count && keep; ++i) {
      const int n = HashedFileNumber(tmpl[i].type);
      if (n < 0) continue;
      if (type == kPublicKey && (n == 6 || n == 7)) continue;
      // This relies on the low four bits of the object's ID being zero, since file numbers reach
      // 10.
      const unsigned short fid = static_cast<unsigned short>(*it | n);
      unsigned char match = 0;
      long s = 0;
      // A serial number is tried in normalized form first, so that one with an extra leading 00
      // still matches, and then as given if that found no match.
      if (tmpl[i].type == CKA_SERIAL_NUMBER && tmpl[i].pValue && tmpl[i].ulValueLen) {
        CK_ULONG len = tmpl[i].ulValueLen;
        std::unique_ptr<unsigned char[]> normal(
            NormalizeASN1Integer(static_cast<const unsigned char*>(tmpl[i].pValue), &len));
        if (normal) s = CompareAttributeWithHash(fid, normal.get(), len, match);
      }
      if (s == 0 && !match)
        s = CompareAttributeWithHash(fid, tmpl[i].pValue, tmpl[i].ulValueLen, match);
      if (s != 0) return CKR_DEVICE_ERROR;
      keep = match != 0;
    }
    it = keep ? std::next(it) : fids.erase(it);
  }
  return CKR_OK;
}

// Returns 0 when the comparison could be made, with the verdict in match, and the card's status
// otherwise. Equal length and CRC do not prove equal values, so the bytes are still compared at
// the end.
long CSCCardOSM4::CompareAttributeWithHash(unsigned short fid, const void* value,
                                           unsigned long length, unsigned char& match) {
  const unsigned char* v = static_cast<const unsigned char*>(value);
  if (!v) length = 0;
  const unsigned short crc = ValueCrc(v, length);
  match = 0;
  long s = m_card->SelectEx(fid, nullptr, 2);
  if (s == CSCardCardOSM4::kNotFound) {
    // A missing file counts as an empty value, so a template with an empty label also finds
    // objects that have no label file.
    match = length == 0;
    return 0;
  }
  if (s != 0) return s;
  unsigned char header[kHeaderSize];
  if ((s = ReadWithPinRetry(0, kHeaderSize, header)) != 0) return s;
  const AttributeHeader h = ParseHeader(header);
  const std::size_t stored = (h.flags & kAttrEmpty) ? 0 : h.length;
  if (stored == 0 && length == 0) {
    match = 1;
    return 0;
  }
  // The value is read only when its length and CRC agree.
  if (stored != length || h.crc != crc || (h.flags & kAttrReference)) return 0;
  std::vector<unsigned char> bytes(stored);
  if ((s = ReadWithPinRetry(kHeaderSize, static_cast<unsigned short>(stored), bytes.data())) != 0)
    return s;
  // v is not null here, because a null value has length 0 and stored, which equals length, is not
  // 0.
  match = std::memcmp(bytes.data(), v, stored) == 0;
  return 0;
}

// Takes the length from the header without reading the value; -1 stands for a failed select or
// read.
long CSCCardOSM4::GetAttributeLen(unsigned short fid) {
  if (m_card->SelectEx(fid, nullptr, 2) != 0) return -1;
  unsigned char header[kHeaderSize];
  if (ReadWithPinRetry(0, kHeaderSize, header) != 0) return -1;
  return static_cast<long>(ParseHeader(header).length);
}

// Compares modulus and exponent with the public key's value file, the object's ID with 8 or-ed in.
// Other object types pass unchanged, and a key whose file cannot be read is dropped without
// failing the search.
CK_RV CSCCardOSM4::FilterOnAllOtherAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                              std::list<unsigned short>& fids) {
  void* modulus = nullptr;
  void* exponent = nullptr;
  CK_ULONG modulusLen = 0, exponentLen = 0, index = 0;
  const bool hasModulus = GetAttribute3(CKA_MODULUS, tmpl, count, &modulus, &modulusLen, &index);
  const bool hasExponent =
      GetAttribute3(CKA_PUBLIC_EXPONENT, tmpl, count, &exponent, &exponentLen, &index);
  if (!hasModulus && !hasExponent) return CKR_OK;
  for (auto it = fids.begin(); it != fids.end();) {
    if (FidType(*it) != kPublicKey) {
      ++it;
      continue;
    }
    bool keep = m_card->SelectEx(static_cast<unsigned short>(*it | 8), nullptr, 2) == 0;
    // Reads one number from the selected file, as a TLV record or, when status 0x6981 says that
    // the file is not record-based, as plain bytes at a fixed offset. The plain modulus is 256
    // bytes (2048 bits) from offset 0, the exponent 3 bytes from offset 261.
    auto check = [&](unsigned char tag, const void* want, CK_ULONG wantLen, unsigned short offset,
                     unsigned short transparentLen) {
      // Has to hold the 256 bytes of a plain modulus. value points into this buffer, so the
      // comparison must happen before the lambda returns.
      unsigned char record[256];
      unsigned char n = 255;
      long s = m_card->ReadRecordTLV(tag, record, &n);
      const unsigned char* value = nullptr;
      std::size_t valueLen = 0;
      if (s == 0) {
        if (!WholeRecordValue(record, n, tag, &value, &valueLen)) return false;
      } else if (s == 0x6981) {
        if (ReadWithPinRetry(offset, transparentLen, record) != 0) return false;
        value = record;
        valueLen = transparentLen;
      } else {
        return false;
      }
      // Compared as numbers: a 2048-bit modulus given as 257 bytes with a leading 00 still matches
      // the 256 stored ones.
      return SameUnsignedInteger(static_cast<const unsigned char*>(want), want ? wantLen : 0, value,
                                 valueLen);
    };
    if (keep && hasModulus) keep = check(0x10, modulus, modulusLen, 0, 256);
    if (keep && hasExponent) keep = check(0x11, exponent, exponentLen, 261, 3);
    it = keep ? std::next(it) : fids.erase(it);
  }
  return CKR_OK;
}
