// Attribute reading and object size.
#include "CardStatus.h"
#include "Fs2fffInternal.h"

#include "CKTrace.h"
#include "ObjectHandle.h"

#include <algorithm>
#include <cstring>

using namespace fs2fff;

namespace {

constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

// These are answered from the object's class alone, with no card read. The private exponent
// belongs here because it is always refused.
bool IsImplicit(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_CLASS || t == CKA_TOKEN || t == CKA_CERTIFICATE_TYPE || t == CKA_PRIVATE_EXPONENT;
}
// The ranges run from CKA_SENSITIVE to CKA_DERIVE and from CKA_EXTRACTABLE to
// CKA_ALWAYS_SENSITIVE. A type accepted here also needs a row in BooleanSource, or it is reported
// as invalid for every class.
bool IsBoolean(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_PRIVATE || t == CKA_TRUSTED || (t >= 0x103 && t <= 0x10C) ||
         (t >= 0x162 && t <= 0x165) || t == CKA_MODIFIABLE;
}
// These come from fixed positions in the object's main file.
bool IsFixLength(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_KEY_TYPE || t == CKA_START_DATE || t == CKA_END_DATE || t == CKA_MODULUS_BITS;
}
// These have values of varying length. A type that none of the four tests accepts is refused by
// GetAttributeValue, so a new attribute must be added to exactly one of them.
bool IsOther(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_LABEL || t == CKA_APPLICATION || t == CKA_VALUE || t == CKA_OBJECT_ID ||
         t == CKA_ISSUER || t == CKA_SERIAL_NUMBER || t == CKA_SUBJECT || t == CKA_ID ||
         t == CKA_MODULUS || t == CKA_PUBLIC_EXPONENT;
}

CK_RV Unavailable(CK_ATTRIBUTE& a, CK_RV why) {
  a.ulValueLen = kUnavailable;
  return why;
}

// Flag bits of the Boolean attributes by class (public, private, certificate,
// secret, data): a bit number, or one of these.
constexpr int kNo = -1, kAlwaysTrue = -2, kAlwaysFalse = -3;
// CKA_SIGN, for example, gives bit 5 for a private key, bit 6 for a secret key and kNo for the
// rest. The columns follow the numbers FidType returns, so their order must not change.
int BooleanSource(CK_ATTRIBUTE_TYPE t, unsigned type) {
  struct Row {
    CK_ATTRIBUTE_TYPE type;
    int bits[5];
  };
  static const Row rows[] = {
      {CKA_MODIFIABLE, {0, 0, 0, 0, 0}},
      {CKA_PRIVATE, {1, 1, 1, 1, 1}},
      {CKA_TRUSTED, {4, kNo, 2, kNo, kNo}},
      {CKA_DERIVE, {2, 2, kNo, 2, kNo}},
      {CKA_LOCAL, {3, 3, kNo, 3, kNo}},
      {CKA_ENCRYPT, {5, kNo, kNo, 4, kNo}},
      {CKA_DECRYPT, {kNo, 4, kNo, 5, kNo}},
      {CKA_SIGN, {kNo, 5, kNo, 6, kNo}},
      {CKA_SIGN_RECOVER, {kNo, 6, kNo, kNo, kNo}},
      {CKA_VERIFY, {6, kNo, kNo, 7, kNo}},
      {CKA_VERIFY_RECOVER, {7, kNo, kNo, kNo, kNo}},
      {CKA_WRAP, {8, kNo, kNo, 8, kNo}},
      {CKA_UNWRAP, {kNo, 7, kNo, 9, kNo}},
      {CKA_EXTRACTABLE, {kNo, kAlwaysFalse, kNo, 10, kNo}},
      {CKA_ALWAYS_SENSITIVE, {kNo, kAlwaysTrue, kNo, 11, kNo}},
      {CKA_NEVER_EXTRACTABLE, {kNo, kAlwaysTrue, kNo, 12, kNo}},
      {CKA_SENSITIVE, {kNo, kAlwaysTrue, kNo, 13, kNo}},
  };
  // type indexes a row of five, so a larger number must stop here.
  if (type > kData) return kNo;
  for (const Row& r : rows)
    if (r.type == t) return r.bits[type];
  return kNo;
}

// The walk every reader makes: entries are counted in handled as they are
// dealt with; the reader stops once all are; entries of other readers are
// counted out again (or made unavailable with rejectOthers). serve returns
// the entry's result; the reader's result is the last failure.
template <class Own, class Fn>
CK_RV Walk(CK_ATTRIBUTE* tmpl, CK_ULONG count, unsigned char rejectOthers, CK_ULONG& handled,
           Own own, Fn serve) {
  CK_RV last = CKR_OK;
  for (CK_ULONG i = 0; i < count && handled < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    // handled is shared by all readers of one request. For CKA_CLASS, CKA_PRIVATE and CKA_LABEL
    // the implicit reader leaves it at 1, the Boolean one at 2 and the last one at 3. An entry is
    // counted first and taken back if it belongs to another reader.
    ++handled;
    if (!own(a.type)) {
      if (rejectOthers)
        a.ulValueLen = kUnavailable;
      else
        --handled;
      continue;
    }
    const CK_RV rv = serve(a);
    // A failure does not end the walk, so the entries after it still get their values.
    if (rv != CKR_OK) last = rv;
  }
  return last;
}

// Makes the entries of a reader that could not read unavailable.
CK_RV Fail(CK_ATTRIBUTE* tmpl, CK_ULONG count, bool (*own)(CK_ATTRIBUTE_TYPE), long status) {
  // handled is not raised here, so the readers that follow still walk the whole template for their
  // own entries.
  for (CK_ULONG i = 0; i < count; ++i)
    if (own(tmpl[i].type)) tmpl[i].ulValueLen = kUnavailable;
  return MapCardStatus(status);
}

}  // namespace

// Reads the selected file and, if access is refused during a user login, presents the kept PIN and
// reads once more. An SO login gets no second attempt. If the PIN is not accepted, the 0x6982 of
// the first read is returned.
long CSCCardOSM4::ReadWithPinRetry(unsigned short offset, unsigned short length,
                                   unsigned char* out) {
  long r = m_card->ReadBinary(offset, length, out);
  if (r == 0x6982 && isLoggedin(CKU_USER) && PresentUserPin() == 0)
    r = m_card->ReadBinary(offset, length, out);
  return r;
}

long CSCCardOSM4::ReadMainBytes(unsigned short mainFid, unsigned char* out, unsigned short n) {
  DFEF_Path path = GetP11DF();
  path.AddFid(mainFid);
  path.isDF = 0;
  // A cache hit returns without selecting the file, so callers must not count on the main file
  // being current afterwards.
  if (m_card->ReadBinaryFromCacheOnly(path, 0, n, out) == 0) return 0;
  long r = m_card->SelectEx(mainFid, nullptr, 2);
  if (r == 0) r = ReadWithPinRetry(0, n, out);
  return r;
}

// Sorts the template by kind, then lets each needed reader fill its own entries. One bad attribute
// does not stop the others; the status returned is that of the last step that failed. The P11 DF
// is selected once here for all the readers that go to the card.
CK_RV CSCCardOSM4::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const unsigned long fid = Handle2Fid(object);
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  CK_RV status = CKR_OK;
  CK_ULONG handled = 0;
  bool needBoolean = false, needFix = false, needOther = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE_TYPE t = tmpl[i].type;
    if (IsImplicit(t)) continue;
    if (IsBoolean(t)) {
      needBoolean = true;
    } else if (IsFixLength(t)) {
      needFix = true;
    } else if (IsOther(t)) {
      needOther = true;
    } else {
      tmpl[i].ulValueLen = kUnavailable;
      status = CKR_ATTRIBUTE_TYPE_INVALID;
      // Counted as done, so that the readers can still reach count and stop early.
      ++handled;
    }
  }
  const long f = static_cast<long>(fid);
  CK_RV r = GetAttributeValue_Implicit(f, tmpl, count, 0, handled);
  if (r != CKR_OK) status = r;
  // A request for CKA_CLASS and CKA_TOKEN alone ends here without selecting anything on the card.
  if (handled >= count) return status;
  long s = SelectP11DF(0);
  if (s != 0) {
    // Implicit entries keep the values they already have; the rest needed the card and become
    // unavailable.
    for (CK_ULONG i = 0; i < count; ++i)
      if (!IsImplicit(tmpl[i].type)) tmpl[i].ulValueLen = kUnavailable;
    return MapCardStatus(s);
  }
  if (needBoolean && (r = GetAttributeValue_Boolean(f, tmpl, count, 0, handled)) != CKR_OK)
    status = r;
  if (needFix && (r = GetAttributeValue_FixLenght(f, tmpl, count, 0, handled)) != CKR_OK)
    status = r;
  if (needOther && (r = GetAttributeValue_Other(f, tmpl, count, 0, handled)) != CKR_OK) status = r;
  return status;
}

// Differs from the other readers in its result: a buffer that is too small outranks any other
// failure, wherever it stands in the template. That is why the result of Walk is dropped and the
// failures are gathered in the lambda.
CK_RV CSCCardOSM4::GetAttributeValue_Implicit(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                              unsigned char rejectOthers, CK_ULONG& handled) {
  if (handled >= count) return CKR_OK;
  const unsigned type = FidType(static_cast<unsigned long>(fid));
  static const CK_OBJECT_CLASS classes[5] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE,
                                             CKO_SECRET_KEY, CKO_DATA};
  bool tooSmall = false;
  CK_RV last = CKR_OK;
  Walk(tmpl, count, rejectOthers, handled, IsImplicit, [&](CK_ATTRIBUTE& a) {
    CK_RV rv = CKR_OK;
    if (a.type == CKA_CLASS) {
      // A type number beyond the table is reported as a data object.
      const CK_OBJECT_CLASS c = type <= kData ? classes[type] : CKO_DATA;
      rv = DeliverAttributeValue(a, &c, sizeof c);
    } else if (a.type == CKA_TOKEN) {
      const CK_BBOOL yes = CK_TRUE;
      rv = DeliverAttributeValue(a, &yes, 1);
    } else if (a.type == CKA_CERTIFICATE_TYPE) {
      const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
      rv = type == kCertificate ? DeliverAttributeValue(a, &x509, sizeof x509)
                                : Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
    } else {
      // Only a private key has this attribute, so only there is it called sensitive; for other
      // classes the type itself is invalid.
      rv = Unavailable(a,
                       type == kPrivateKey ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID);
    }
    if (rv == CKR_BUFFER_TOO_SMALL)
      tooSmall = true;
    else if (rv != CKR_OK)
      last = rv;
    return rv;
  });
  return tooSmall ? CKR_BUFFER_TOO_SMALL : last;
}

// Reads the two flag bytes once and answers each entry from them or from a constant in
// BooleanSource.
CK_RV CSCCardOSM4::GetAttributeValue_Boolean(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                             unsigned char rejectOthers, CK_ULONG& handled) {
  if (handled >= count) return CKR_OK;
  const unsigned type = FidType(static_cast<unsigned long>(fid));
  unsigned char main[2] = {0, 0};
  long s = ReadMainBytes(static_cast<unsigned short>(fid), main, 2);
  if (s != 0) return Fail(tmpl, count, IsBoolean, s);
  // The low byte comes first: 22 04 gives 0x0422, so bits 1, 5 and 10 are set. For a secret key
  // that means private, decrypt and extractable.
  const unsigned flags = static_cast<unsigned>(main[0] | main[1] << 8);
  return Walk(tmpl, count, rejectOthers, handled, IsBoolean, [&](CK_ATTRIBUTE& a) {
    const int source = BooleanSource(a.type, type);
    if (source == kNo) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
    const CK_BBOOL v = source == kAlwaysTrue    ? CK_TRUE
                       : source == kAlwaysFalse ? CK_FALSE
                                                : static_cast<CK_BBOOL>((flags >> source) & 1);
    return DeliverAttributeValue(a, &v, 1);
  });
}

// One read of the main file serves all entries. Only the three key classes have these attributes,
// so a certificate's dates are refused too.
CK_RV CSCCardOSM4::GetAttributeValue_FixLenght(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                               unsigned char rejectOthers, CK_ULONG& handled) {
  if (handled >= count) return CKR_OK;
  const unsigned type = FidType(static_cast<unsigned long>(fid));
  unsigned char main[kMainFileSize] = {};
  long s = ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize);
  if (s != 0) return Fail(tmpl, count, IsFixLength, s);
  const bool key = type == kPublicKey || type == kPrivateKey || type == kSecretKey;
  return Walk(tmpl, count, rejectOthers, handled, IsFixLength, [&](CK_ATTRIBUTE& a) {
    if (!key) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
    // Each date is 8 bytes, as in CK_DATE: the start date at 2 to 9 and the end date at 10 to 17.
    if (a.type == CKA_START_DATE || a.type == CKA_END_DATE)
      return DeliverAttributeValue(a, main + (a.type == CKA_START_DATE ? 2 : 10), 8);
    if (a.type == CKA_MODULUS_BITS) {
      // High byte first, unlike the flags at the start of the file: 08 00 gives 2048.
      const CK_ULONG bits = static_cast<CK_ULONG>(main[18] << 8 | main[19]);
      return type == kPublicKey ? DeliverAttributeValue(a, &bits, sizeof bits)
                                : Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
    }
    // In a secret key's main file byte 18 holds the key type, while in a public key's it is the
    // high byte of the modulus length. Public and private keys are RSA in every case.
    const CK_KEY_TYPE k = type == kSecretKey ? SymKeyType2CKK(main[18]) : CKK_RSA;
    return DeliverAttributeValue(a, &k, sizeof k);
  });
}

namespace {

// File number of a file-held attribute of a class, or -1.
int FileNumberOf(CK_ATTRIBUTE_TYPE t, unsigned type) {
  const bool pub = type == kPublicKey, priv = type == kPrivateKey, cert = type == kCertificate,
             data = type == kData;
  bool allowed;
  switch (t) {
    case CKA_LABEL: allowed = true; break;
    case CKA_ID: allowed = !data; break;
    case CKA_SUBJECT: allowed = pub || priv || cert; break;
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: allowed = cert; break;
    case CKA_VALUE: allowed = cert || data; break;
    case CKA_APPLICATION:
    case CKA_OBJECT_ID: allowed = data; break;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT: allowed = priv; break;
    default: allowed = false;
  }
  if (!allowed) return -1;
  return t == CKA_OBJECT_ID ? 10 : CKAttr2AttrType(t);
}

}  // namespace

// Finds the file with the key value, reads it as records or as plain bytes, and delivers the
// modulus or the exponent. The P11 DF is selected again on the exits after the value file was
// looked for, because the search may have left it.
CK_RV CSCCardOSM4::ReadPublicKeyValue(long fid, CK_ATTRIBUTE& a) {
  unsigned char main[kMainFileSize] = {};
  long s = ReadMainBytes(static_cast<unsigned short>(fid), main, kMainFileSize);
  if (s != 0) {
    a.ulValueLen = kUnavailable;
    return MapCardStatus(s);
  }
  // The usual place is the object's own file number 8; the main file may name another one.
  unsigned short valueFid = static_cast<unsigned short>(fid | 8);
  bool ok = true;
  // With this bit set, bytes 21 and 22 name the DF and 23 and 24 the file. If the DF is not the
  // P11 DF, SelectSigDF makes the move, presenting no number from the main file.
  if (main[25] & 0x01) {
    valueFid = static_cast<unsigned short>(main[23] << 8 | main[24]);
    const unsigned short df = static_cast<unsigned short>(main[21] << 8 | main[22]);
    if (df != m_settings.p11_df_fid) ok = SelectSigDF(isLoggedin(CKU_USER)) == 0;
  }
  if (ok) ok = m_card->SelectEx(valueFid, nullptr, 2) == 0;
  const bool modulus = a.type == CKA_MODULUS;
  unsigned char buffer[256];
  // The room for a record, an unsigned char and so at most 255; a 256-byte modulus is read through
  // the other layout below.
  unsigned char n = 255;
  const unsigned char* value = nullptr;
  std::size_t valueLength = 0;
  CK_RV rv = CKR_ATTRIBUTE_TYPE_INVALID;
  if (ok) {
    s = m_card->ReadRecordTLVStrip(modulus ? 0x10 : 0x11, buffer, &n);
    if (s == 0) {
      // 0x6981 says that the command does not fit the file's structure: the file has no records,
      // so it is read by offset.
      ok = RecordValue(buffer, n, &value, &valueLength);
    } else if (s == 0x6981) {
      // The 2048-bit layout: modulus at 0, exponent at 261.
      unsigned char mod[256], exp[3];
      // Both parts are read whichever was asked for, so a failure on either makes the entry
      // unavailable.
      s = ReadWithPinRetry(0, 256, mod);
      if (s == 0) s = ReadWithPinRetry(261, 3, exp);
      if (s != 0) {
        a.ulValueLen = kUnavailable;
        SelectP11DF(0);
        return MapCardStatus(s);
      }
      std::memcpy(buffer, modulus ? mod : exp, modulus ? 256 : 3);
      value = buffer;
      valueLength = modulus ? 256 : 3;
    } else {
      ok = false;
    }
  }
  // Without a usable value the entry reports CKR_ATTRIBUTE_TYPE_INVALID, the value rv was given at
  // the start.
  rv = ok ? DeliverAttributeValue(a, value, valueLength) : Unavailable(a, rv);
  SelectP11DF(0);
  return rv;
}

// Public key values and secret key values are dealt with first; everything else is read from its
// own file through FileNumberOf and ReadGenericAttributeValue.
CK_RV CSCCardOSM4::GetAttributeValue_Other(long fid, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                           unsigned char rejectOthers, CK_ULONG& handled) {
  if (handled >= count) return CKR_OK;
  const unsigned type = FidType(static_cast<unsigned long>(fid));
  return Walk(tmpl, count, rejectOthers, handled, IsOther, [&](CK_ATTRIBUTE& a) {
    if (type == kPublicKey && (a.type == CKA_MODULUS || a.type == CKA_PUBLIC_EXPONENT))
      return ReadPublicKeyValue(fid, a);
    // Refused without touching the card.
    if (type == kSecretKey && a.type == CKA_VALUE) return Unavailable(a, CKR_ATTRIBUTE_SENSITIVE);
    const int n = FileNumberOf(a.type, type);
    if (n < 0) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
    // On entry ulValueLen is the room in the caller's buffer, which the reader needs for its size
    // check.
    CK_ULONG length = a.ulValueLen;
    const CK_RV rv =
        ReadGenericAttributeValue(fid | n, static_cast<unsigned char*>(a.pValue), &length);
    // The needed length that the reader reports for a short buffer is dropped: the caller sees
    // unavailable and has to ask again with a null pValue.
    a.ulValueLen = rv == CKR_OK ? length : kUnavailable;
    return rv;
  });
}

// Expects the P11 DF to be current. On entry *length is the room in the buffer, on success the
// length of the value. A null buffer asks for the length only and costs just the header read.
CK_RV CSCCardOSM4::ReadGenericAttributeValue(long fid, unsigned char* buffer, CK_ULONG* length) {
  unsigned int size = 0;
  long s = m_card->SelectEx(static_cast<unsigned short>(fid), &size, 2);
  // An attribute file that does not exist counts as an empty attribute, not as an error.
  if (s == CSCardCardOSM4::kNotFound) {
    *length = 0;
    return CKR_OK;
  }
  if (s != 0) return MapCardStatus(s);
  unsigned char header[kHeaderSize];
  if ((s = ReadWithPinRetry(0, kHeaderSize, header)) != 0) return MapCardStatus(s);
  const AttributeHeader h = ParseHeader(header);
  if (h.flags & kAttrEmpty) {
    *length = 0;
    return CKR_OK;
  }
  if (!buffer) {
    *length = h.length;
    return CKR_OK;
  }
  if (*length < h.length) {
    *length = h.length;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (h.length == 0) {
    *length = 0;
    return CKR_OK;
  }
  // In the direct form the value follows the header in the same file.
  if (!(h.flags & kAttrReference)) {
    s = ReadWithPinRetry(kHeaderSize, static_cast<unsigned short>(h.length), buffer);
  } else {
    // Reference form: the path of the file holding the value.
    unsigned char file[kHeaderSize + 1 + 2 * kMaxPathFids];
    std::memcpy(file, header, kHeaderSize);
    s = ReadWithPinRetry(kHeaderSize, 1, file + kHeaderSize);
    std::vector<unsigned short> path;
    const std::size_t p = file[kHeaderSize];
    // If the selection reported no size, the local buffer sets the bound.
    const std::size_t fileRoom = size ? size : sizeof file;
    // p counts bytes, two for each file identifier: 4 is a path of two, while 0, 3 or anything
    // above 2 * kMaxPathFids is refused. This has to come before the next read, which puts p bytes
    // into file.
    if (s == 0 && (p < 2 || p > 2 * kMaxPathFids || p % 2 || kHeaderSize + 1 + p > fileRoom)) {
      CK_TraceStdErr("FS_2FFF: attribute file 0x%04X: bad value path length %u\n",
                     static_cast<unsigned>(fid), static_cast<unsigned>(p));
      return CKR_DEVICE_ERROR;
    }
    if (s == 0) s = ReadWithPinRetry(kHeaderSize + 1, static_cast<unsigned short>(p), file + 6);
    if (s == 0 && !ParseReferencePath(file, kHeaderSize + 1 + p, path)) return CKR_DEVICE_ERROR;
    // The path starts at the master file, so that is selected before the path is followed.
    if (s == 0) s = m_card->SelectEx(0x3F00, nullptr, 1);
    if (s == 0) s = m_card->PathSelect(file + 6, p / 2, 0);
    if (s == 0) s = ReadWithPinRetry(0, static_cast<unsigned short>(h.length), buffer);
    // Done after a failed read too, so the next attribute finds the P11 DF current. A failure to
    // return is reported only if nothing failed before it.
    const long back = SelectP11DF(0);
    if (s == 0) s = back;
  }
  *length = h.length;
  return MapCardStatus(s);
}

// The size is an estimate: a base for the class plus, for each attribute file, the length in its
// header and 16.
CK_RV CSCCardOSM4::GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
  const unsigned long fid = Handle2Fid(object);
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!size) return CKR_ARGUMENTS_BAD;
  if (!IsFidValid(static_cast<long>(fid))) return CKR_OBJECT_HANDLE_INVALID;
  long s = SelectP11DF(0);
  if (s != 0) return MapCardStatus(s);
  if (!ObjectExists(object)) return CKR_OBJECT_HANDLE_INVALID;
  struct Plan {
    CK_ULONG base;
    std::vector<int> files;
  };
  // Indexed by FidType in the same class order as BooleanSource. The numbers in files are the low
  // bits that select each attribute file.
  static const Plan plans[5] = {{324, {1, 2, 3}},
                                {322, {1, 2, 3, 6, 7}},
                                {48, {1, 2, 3, 4, 8, 5}},
                                {48, {1, 2, 8}},
                                {48, {9, 10, 8}}};
  const unsigned type = FidType(fid);
  // Keeps the index inside the five plans.
  if (type > kData) return CKR_OBJECT_HANDLE_INVALID;
  CK_ULONG total = plans[type].base;
  for (int n : plans[type].files) {
    CK_ULONG length = 0;
    // The null buffer asks for lengths only, so no value is read. Public key files of 10, 20 and 0
    // bytes give 324 + 26 + 36 + 16 = 402; a file that does not exist also adds 16. One that
    // cannot be read adds nothing, except a secret key's file 8, which counts as 38.
    if (ReadGenericAttributeValue(static_cast<long>(fid | n), nullptr, &length) == CKR_OK)
      total += length + 16;
    else if (type == kSecretKey && n == 8)
      total += 38;
  }
  *size = total;
  return CKR_OK;
}
