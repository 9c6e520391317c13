// Attribute writing and object destruction.
#include "Fs2fffInternal.h"

#include "CKEncoding.h"
#include "CKTrace.h"

#include <memory>

using namespace fs2fff;

// ---- attribute writing ---------------------------------------------------------------

namespace {

// Changes attributes of stored objects and destroys objects. SetAttributeValue tests the whole
// template against RuleOf before it writes; SetAttributeValue_FixLen then patches flags and dates
// in the main file, and SetAttributeValue_VarLen rewrites the attributes that have files of their
// own. DestroyObject works in an order that matters: it makes the key unusable, clears the table
// entries, and only then deletes the files. The flag bits, byte offsets and file numbers used here
// must match those written when the object was made.
enum Rule { kOk, kRo, kInv, kBool, kDate, kOneWay };

// The rule of an attribute on an object type (0 public, 1 private,
// 2 certificate, 3 secret, 4 data).
Rule RuleOf(CK_ATTRIBUTE_TYPE t, unsigned type) {
  // A type outside these five leaves every flag false, so attributes bound to a type come out as
  // kInv. An attribute allowed here also needs a place in UsageBit, SetAttributeValue_FixLen or
  // SetAttributeValue_VarLen, or the call would report success without storing it.
  const bool pub = type == kPublicKey, priv = type == kPrivateKey, cert = type == kCertificate,
             sec = type == kSecretKey, data = type == kData, key = pub || priv || sec;
  switch (t) {
    case CKA_CLASS:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE: return kRo;
    case CKA_LABEL: return kOk;
    case CKA_APPLICATION:
    case CKA_OBJECT_ID: return data ? kOk : kInv;
    // A secret key's value lives in its key object: it is never rewritten.
    case CKA_VALUE: return cert || data ? kOk : sec ? kRo : kInv;
    case CKA_CERTIFICATE_TYPE: return cert ? kRo : kInv;
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: return cert ? kOk : kInv;
    case CKA_TRUSTED: return cert || pub ? kRo : kInv;
    case CKA_SUBJECT: return cert || priv || pub ? kOk : kInv;
    case CKA_ID: return data ? kInv : kOk;
    case CKA_KEY_TYPE:
    case CKA_DERIVE:
    case CKA_LOCAL: return key ? kRo : kInv;
    case CKA_SENSITIVE:
    // On a secret key these may change in one direction only, which SetAttributeValue checks
    // against the stored value. On a private key they are fixed.
    case CKA_EXTRACTABLE: return priv ? kRo : sec ? kOneWay : kInv;
    case CKA_ENCRYPT:
    case CKA_WRAP:
    case CKA_VERIFY: return pub || sec ? kBool : kInv;
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN: return priv || sec ? kBool : kInv;
    case CKA_SIGN_RECOVER:
    case CKA_PRIVATE_EXPONENT: return priv ? kRo : kInv;
    case CKA_VERIFY_RECOVER:
    case CKA_MODULUS_BITS: return pub ? kRo : kInv;
    case CKA_START_DATE:
    case CKA_END_DATE: return key ? kDate : kInv;
    // The key's public half is the key's: a new value would no longer match.
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT: return priv || pub ? kRo : kInv;
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE: return priv || sec ? kRo : kInv;
    default: return kInv;
  }
}

// Flag bit of a usage Boolean by type (public 0, private 1, secret 3), or -1.
int UsageBit(CK_ATTRIBUTE_TYPE t, unsigned type) {
  struct Row {
    CK_ATTRIBUTE_TYPE t;
    int pub, priv, sec;
  };
  // The same usage sits at a different bit for each type: CKA_SIGN is bit 5 on a private key and
  // bit 6 on a secret key. -1 means the type has no such flag.
  static const Row rows[] = {{CKA_ENCRYPT, 5, -1, 4}, {CKA_DECRYPT, -1, 4, 5},
                             {CKA_SIGN, -1, 5, 6},    {CKA_VERIFY, 6, -1, 7},
                             {CKA_WRAP, 8, -1, 8},    {CKA_UNWRAP, -1, 7, 9}};
  for (const Row& r : rows)
    if (r.t == t)
      return type == kPublicKey    ? r.pub
             : type == kPrivateKey ? r.priv
             : type == kSecretKey  ? r.sec
                                   : -1;
  return -1;
}

// Any non-zero byte counts as true. A null pointer or another length counts as false, so callers
// that must tell the two apart check the length themselves.
bool BoolValue(const CK_ATTRIBUTE& a) {
  return a.ulValueLen == 1 && a.pValue && *static_cast<const unsigned char*>(a.pValue) != 0;
}

}  // namespace

// Nothing is written until every entry has passed its rule, so a refused entry leaves the object
// as it was. The object must be modifiable, and a private one needs the user login.
CK_RV CSCCardOSM4::SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const unsigned long fid = Handle2Fid(object);
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  const unsigned type = FidType(fid);
  CK_BBOOL modifiable = CK_FALSE, isPrivate = CK_FALSE;
  CK_ATTRIBUTE head[2] = {{CKA_MODIFIABLE, &modifiable, 1}, {CKA_PRIVATE, &isPrivate, 1}};
  CK_RV rv = GetAttributeValue(object, head, 2);
  if (rv != CKR_OK) return rv;
  if (!modifiable) return CKR_ATTRIBUTE_READ_ONLY;
  if (isPrivate && !isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  // A trusted certificate or public key is frozen as a whole, even for attributes that RuleOf
  // would allow.
  if (type == kCertificate || type == kPublicKey) {
    CK_BBOOL trusted = CK_FALSE;
    CK_ATTRIBUTE a = {CKA_TRUSTED, &trusted, 1};
    if ((rv = GetAttributeValue(object, &a, 1)) != CKR_OK) return rv;
    if (trusted) return CKR_ATTRIBUTE_READ_ONLY;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    switch (RuleOf(a.type, type)) {
      case kOk: break;
      case kRo: return CKR_ATTRIBUTE_READ_ONLY;
      case kInv: return CKR_ATTRIBUTE_TYPE_INVALID;
      case kBool:
        if (a.ulValueLen != 1 || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case kDate:
        if (a.ulValueLen != 8 || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case kOneWay: {
        if (a.ulValueLen != 1 || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_BBOOL stored = CK_FALSE;
        CK_ATTRIBUTE s = {a.type, &stored, 1};
        // The stored value is needed because the rule is about direction: EXTRACTABLE stored as 0
        // and asked as 1 is refused, while asking again for the value already stored passes.
        if ((rv = GetAttributeValue(object, &s, 1)) != CKR_OK) return rv;
        const bool wanted = BoolValue(a);
        // SENSITIVE never goes back to FALSE, EXTRACTABLE never back to TRUE.
        if (a.type == CKA_SENSITIVE ? (stored && !wanted) : (!stored && wanted))
          return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      }
    }
  }
  // Both passes run whatever the first returns, each skipping the entries that belong to the
  // other. An error of the second pass takes precedence in the result.
  const CK_RV fix = SetAttributeValue_FixLen(object, tmpl, count, isPrivate, modifiable);
  const CK_RV var = SetAttributeValue_VarLen(object, tmpl, count, isPrivate, modifiable);
  return var != CKR_OK ? var : fix;
}

CK_RV CSCCardOSM4::SetAttributeValue_FixLen(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                            CK_ULONG count, unsigned char, unsigned char) {
  const unsigned long fid = Handle2Fid(object);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  const unsigned type = FidType(fid);
  // Reads the main file, changes it in memory and writes it back whole, so bytes that no entry
  // touches keep their values.
  long r = SelectP11DF(isLoggedin(CKU_USER));
  unsigned char main[kMainFileSize] = {};
  // UpdateBinary at the end names no file: it writes to the one selected here, so no other file
  // may be selected in between.
  if (r == 0) r = m_card->SelectEx(static_cast<unsigned short>(fid), nullptr, 2);
  if (r == 0) r = ReadWithPinRetry(0, kMainFileSize, main);
  if (r != 0) return MapCardStatus(r);
  unsigned flags = static_cast<unsigned>(main[0] | main[1] << 8);
  const unsigned before = flags;
  bool dates = false;
  const bool key = type == kPublicKey || type == kPrivateKey || type == kSecretKey;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    const int bit = UsageBit(a.type, type);
    if (bit >= 0 && a.ulValueLen == 1) {
      // The shift binds tighter than the OR. Clearing CKA_ENCRYPT, bit 5, on a public key turns
      // 0x179 into 0x159.
      flags = BoolValue(a) ? flags | 1u << bit : flags & ~(1u << bit);
    } else if (type == kSecretKey && a.type == CKA_EXTRACTABLE && a.ulValueLen == 1 &&
               !BoolValue(a)) {
      // Bit 10 is CKA_EXTRACTABLE as the key was made and as it is read:
      // a key made unextractable reads so from now on.
      flags &= ~(1u << 10);
    } else if (type == kSecretKey && a.type == CKA_SENSITIVE && BoolValue(a)) {
      // The bit is only ever set here; a false value matches no branch and leaves the flags alone.
      flags |= 1u << 13;
    } else if (key && (a.type == CKA_START_DATE || a.type == CKA_END_DATE) && a.ulValueLen == 8 &&
               a.pValue) {
      // Offsets 2 and 10 are those CopyDates uses when the key is generated.
      std::memcpy(main + (a.type == CKA_START_DATE ? 2 : 10), a.pValue, 8);
      dates = true;
    }
  }
  // Spares the card a write when the template holds no fixed-length attribute or repeats what is
  // stored.
  if (flags == before && !dates) return CKR_OK;
  main[0] = static_cast<unsigned char>(flags & 0xFF);
  main[1] = static_cast<unsigned char>(flags >> 8);
  return MapCardStatus(m_card->UpdateBinary(main, kMainFileSize, 0));
}

CK_RV CSCCardOSM4::SetAttributeValue_VarLen(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                            CK_ULONG count, unsigned char isPrivate,
                                            unsigned char isModifiable) {
  const unsigned long fid = Handle2Fid(object);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  const unsigned type = FidType(fid);
  long r = SelectP11DF(isLoggedin(CKU_USER));
  if (r != 0) return MapCardStatus(r);
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate != 0, isModifiable != 0, false);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    // Number of the attribute's own file; -1 means the entry has none on this type and is skipped,
    // as the flags and dates are.
    int n = -1;
    switch (a.type) {
      case CKA_LABEL: n = 1; break;
      case CKA_APPLICATION: n = type == kData ? 9 : -1; break;
      case CKA_OBJECT_ID: n = type == kData ? 10 : -1; break;
      case CKA_VALUE: n = type == kCertificate || type == kData ? 8 : -1; break;
      case CKA_ISSUER: n = type == kCertificate ? 4 : -1; break;
      case CKA_SERIAL_NUMBER: n = type == kCertificate ? 5 : -1; break;
      case CKA_SUBJECT: n = type == kSecretKey || type == kData ? -1 : 3; break;
      case CKA_ID: n = type == kData ? -1 : 2; break;
      default: break;
    }
    if (n < 0) continue;
    const unsigned char* value = static_cast<const unsigned char*>(a.pValue);
    // A null value pointer gives length 0 whatever the caller stated, so a stated length is never
    // used without data.
    CK_ULONG length = value ? a.ulValueLen : 0;
    std::unique_ptr<unsigned char[]> normal;
    // The serial number is stored in normalized form. The unique_ptr owns the new buffer until the
    // end of this loop pass, after the write; when no buffer comes back, the caller's bytes are
    // stored unchanged.
    if (a.type == CKA_SERIAL_NUMBER && value && length) {
      CK_ULONG l = length;
      normal.reset(NormalizeASN1Integer(value, &l));
      if (normal) value = normal.get(), length = l;
    }
    // The largest file number is 10, so it fits the low four bits, which the main file's
    // identifier has to leave clear.
    r = FillAttributeFile(static_cast<unsigned short>(fid | static_cast<unsigned>(n)), 0, value,
                          length, &info);
    // Stops at the first failure; entries handled earlier in the template stay written.
    if (r != 0) return MapCardStatus(r);
  }
  return CKR_OK;
}

// ---- destruction -----------------------------------------------------------------------

CK_RV CSCCardOSM4::DestroyObject(CK_OBJECT_HANDLE object) {
  const unsigned long fid = Handle2Fid(object);
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  const unsigned type = FidType(fid), index = FidIndex(fid);
  const bool user = isLoggedin(CKU_USER);
  long r = SelectP11DF(user);
  _M4_MainFSFile d{};
  // The object bits start at byte 2, eight indices to a byte: index 10 is byte 3, mask 0x04.
  if (r == 0) r = ReadMainFSFile(d, 1, 0);
  if (r != 0) return MapCardStatus(r);
  // An object is its table bit and its main file.
  if (!(d.bytes[2 + index / 8] & (1u << (index % 8)))) return CKR_OBJECT_HANDLE_INVALID;
  unsigned char main[kMainFileSize] = {};
  r = m_card->SelectEx(static_cast<unsigned short>(fid), nullptr, 2);
  if (r == CSCardCardOSM4::kNotFound) return CKR_OBJECT_HANDLE_INVALID;
  // Without the user a private key's main file is not read. main then stays zero, and the login
  // check below refuses the call before those zeros are used.
  if (r == 0 && (type != kPrivateKey || user)) r = ReadWithPinRetry(0, kMainFileSize, main);
  // A private object's main file is not even readable without the user.
  if (r != 0 && !(r == 0x6982 && !user)) return MapCardStatus(r);
  // The only error that can reach this line is 0x6982 without a login, which itself shows that the
  // object is private.
  const bool isPrivate = r != 0 || (main[0] & 0x02);
  if ((type == kPrivateKey || isPrivate) && !user) {
    CK_TraceStdErr("FS_2FFF::DestroyObject: you need to logoin to delete this object\n");
    return CKR_TOKEN_WRITE_PROTECTED;
  }

  // Key-table entry and key object.
  long t2[1] = {-1}, t3[1] = {-1}, t4[1] = {-1};
  // The key reference that was stored when the key was made. It is used only for private and
  // secret keys; in a public main file this byte is part of a file identifier.
  const unsigned char bso = main[24];
  bool overwrite = false, bothParts = true, inSigDf = false;
  if (type == kPrivateKey) {
    overwrite = true;
    // Byte 25 tells which base was added to the slot number: bit 0 for the signature DF, bit 1 for
    // a 2048-bit key, neither for a 1024-bit key in the P11 DF.
    if (main[25] & 0x01) {
      inSigDf = true;
      t4[0] = static_cast<long>(bso) - static_cast<long>(m_settings.sigdf_privkey_base);
      // A result outside the table means no entry: a reference of base + 9 gives 9, which is
      // beyond the 8 slots and becomes -1.
      if (t4[0] < 0 || t4[0] >= 8) t4[0] = -1;
    } else if (main[25] & 0x02) {
      t4[0] = static_cast<long>(bso) - static_cast<long>(m_settings.privkey2048_base);
      if (t4[0] < 0 || t4[0] >= 8) t4[0] = -1;
    } else {
      t2[0] = static_cast<long>(bso) - static_cast<long>(m_settings.privkey_bso_base);
      if (t2[0] < 0 || t2[0] >= 16) t2[0] = -1;
    }
  } else if (type == kSecretKey) {
    t3[0] = static_cast<long>(bso) - static_cast<long>(m_settings.seckey_bso_base);
    if (t3[0] < 0 || t3[0] >= 16) t3[0] = -1;
    // A secret key is overwritten only when this bit of its main file is set, and then as a single
    // part.
    overwrite = (main[18] & 0x80) != 0;
    bothParts = false;
  }
  // A certificate value kept in another folder: its path, read first.
  std::vector<unsigned short> valuePath;
  if (type == kCertificate) ReadValuePath(index, valuePath);

  // 1. The key first: a key that cannot be made unusable changes nothing.
  if (overwrite) {
    r = inSigDf ? SelectSigDF(1) : 0;
    if (r == 0) r = OverwriteKey(bso, bothParts);
    // The P11 DF is selected again even when the overwrite failed, and the first error is the one
    // that is kept.
    const long back = SelectP11DF(user);
    if (r == 0) r = back;
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::DestroyObject: following error occurred: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return MapCardStatus(r);
    }
  }
  // 2. The table entries: from here on the object is gone, whatever
  // happens to its files (left-overs at a free index are deleted when the
  // index is used again).
  const long t1[1] = {static_cast<long>(index)};
  // A certificate value in the second DF holds its table-5 entry.
  long t5[1] = {-1};
  // Applies only to a path of one folder and one file whose folder is the identifier in bytes 60
  // and 61, high byte first. The slot is the file identifier minus the certificate base.
  if (valuePath.size() == 2 && valuePath[0] == (d.bytes[60] << 8 | d.bytes[61])) {
    t5[0] = static_cast<long>(valuePath[1]) - static_cast<long>(m_settings.sigdf_cert_base);
    if (t5[0] < 0 || t5[0] >= 8) t5[0] = -1;
  }
  // The leading 0 clears the entries, where key generation passes 1 to set them.
  r = UpdateObjectsTable(0, t1, 1, t2, 1, t3, 1, t4, 1, t5, 1);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::DestroyObject: following error occurred: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  // 3. The files, the main file last.
  static const unsigned kFiles[5][7] = {{1, 8, 3, 2, 0xF, 0xF, 0xF},
                                        {1, 6, 7, 3, 2, 0xF, 0xF},
                                        {1, 4, 5, 8, 3, 2, 0xF},
                                        {1, 2, 8, 0xF, 0xF, 0xF, 0xF},
                                        {1, 9, 0xA, 8, 0xF, 0xF, 0xF}};
  for (unsigned n : kFiles[type]) {
    // For a public key with bit 0 of byte 25 set, the value file lies in the signature DF and is
    // not file 8 of this object.
    if (n == 0xF || (type == kPublicKey && n == 8 && (main[25] & 0x01))) continue;
    r = m_card->DeleteFile(ObjectFid(index, type, n), 0);
    // Attribute files are optional, so a missing one is no error. Other failures are only traced,
    // as the table already counts the object as gone.
    if (r != 0 && r != CSCardCardOSM4::kNotFound)
      CK_TraceStdErr("FS_2FFF::DestroyObject: following error occurred: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
  }
  if (!valuePath.empty()) {
    // Starts at the master file, walks the folders and leaves out the last identifier, which is
    // the file to delete. With two identifiers, PathSelect gets one.
    r = m_card->SelectEx(0x3F00, nullptr, 1);
    unsigned char path[2 * kMaxPathFids];
    for (std::size_t k = 0; k < valuePath.size(); ++k) PutBe16(path + 2 * k, valuePath[k]);
    if (r == 0 && valuePath.size() > 1) r = m_card->PathSelect(path, valuePath.size() - 1, 1);
    // The PIN is presented for the folder that holds the value, named by the path without its last
    // element.
    if (r == 0 && user)
      r = PresentKeptPin(m_settings.sig_pin_ref,
                         CSCard::PinDf(valuePath.begin(), valuePath.end() - 1));
    if (r == 0) r = m_card->DeleteFile(valuePath.back(), 0);
    if (r != 0)
      CK_TraceStdErr("FS_2FFF::DestroyObject: following error occurred: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
    // The walk has left the P11 DF, and the main file deleted next is in it.
    SelectP11DF(user);
  }
  r = m_card->DeleteFile(static_cast<unsigned short>(fid), 0);
  if (r != 0 && r != CSCardCardOSM4::kNotFound)
    CK_TraceStdErr("FS_2FFF::DestroyObject: following error occurred: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
  return CKR_OK;
}
