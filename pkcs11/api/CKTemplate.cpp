/*
 * Collects C-callable helpers for PKCS#11 attribute templates, PKCS#1 blocks, TLV buffers, byte
 * encodings and X.509 certificates. Functions that copy, merge or allocate templates give each
 * non-empty value its own new[] block, which CK_TemplateFree later releases. Lookups by type go
 * through GetAttributePos, and the getters that return a pointer lend memory the template still
 * owns. Padding work is delegated to orvo::core and its status turned into a CKR code, while
 * unpadded data leaves through CopyOut, where a null output pointer asks for the length. The TLV
 * functions share one item reader that does the bounds checks.
 */
#include "CKTemplate.h"

#include "CKTrace.h"
#include "PcscTransport.h"
#include "SysMarnCriticalSection.h"

#include <Pkcs1Core.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

// The extern matters: a const object at namespace scope otherwise has internal linkage and would
// not be visible to other modules.
extern "C" const char BuildID[53] = "Vornic Microdevices Vornic CryptoKi ver 2.0.0 RETAIL";

namespace {

static_assert(sizeof(BuildID) == 53, "identification text is 52 characters and its terminator");

// Keeps the identification text referenced so that it stays in the image.
struct BuildIdKeeper {
  BuildIdKeeper() {
    // volatile forces every addition to be carried out; with a plain variable the loop would have
    // no effect and could be dropped.
    volatile unsigned sum = 0;
    for (std::size_t i = 0; i < sizeof(BuildID); ++i) sum = sum + static_cast<unsigned char>(BuildID[i]);
    (void)sum;
  }
} _dummy_use_BuildID;

// One lock serves every target pointer, so exchanges on unrelated pointers also wait for each
// other.
CSysMarnCriticalSection g_exchangeLock(true);

// The caller owns the block and must release it with delete[], as FreeValue does.
unsigned char* CopyBytes(const void* src, CK_ULONG len) {
  auto* p = new unsigned char[len];
  std::memcpy(p, src, len);
  return p;
}

// Releases a value only if both pointer and length are set, so the length of an owning entry must
// not be zeroed beforehand. Clearing both fields makes a second call harmless. The value must come
// from new[].
void FreeValue(CK_ATTRIBUTE& a) {
  if (a.pValue && a.ulValueLen) delete[] static_cast<unsigned char*>(a.pValue);
  a.pValue = nullptr;
  a.ulValueLen = 0;
}

// Deep copy of one entry into dst (whose value is already released).
void CopyEntry(CK_ATTRIBUTE& dst, const CK_ATTRIBUTE& src) {
  dst.type = src.type;
  if (src.pValue && src.ulValueLen) {
    dst.pValue = CopyBytes(src.pValue, src.ulValueLen);
    dst.ulValueLen = src.ulValueLen;
  } else if (src.pValue) {
    // A non-null pointer with length zero becomes an empty entry. The source pointer is not
    // carried over, because dst may hold only memory it owns.
    dst.pValue = nullptr;
    dst.ulValueLen = 0;
  } else {
    dst.pValue = nullptr;
    dst.ulValueLen = src.ulValueLen;  // a length query stays a length query
  }
}

constexpr std::array<unsigned, 256> MakeCrcTable() {
  std::array<unsigned, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // Each table entry is the CRC of one byte, placed in the top half of a 16-bit register. For i
    // = 1, seven shifts take 0x0100 to 0x8000, and the eighth shifts that bit out and applies
    // 0x1021. Bits above 16 may pile up, since only 0x8000 is tested and the final mask removes
    // them.
    unsigned crc = i << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    t[i] = crc & 0xFFFF;
  }
  return t;
}
constexpr std::array<unsigned, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021);

// One TLV item at pos: false when it does not fit the buffer.
bool ReadItem(const unsigned char* buf, CK_ULONG len, CK_ULONG pos, CK_ULONG* valuePos,
              CK_ULONG* valueLen) {
  CK_ULONG p = pos + 1;  // past the tag
  // An item needs at least a length byte after its tag, so a lone tag at the end of the buffer is
  // rejected.
  if (p >= len) return false;
  CK_ULONG l = buf[p++];
  // The long length forms are recognised only in buffers of 256 bytes or more; in shorter ones
  // 0x81 simply means 129. With len 300 and bytes 30 82 01 28 at pos 0, the value starts at 4 and
  // has 0x0128 = 296 bytes, which exactly fills the buffer.
  if (len >= 256) {
    if (l == 0x81) {
      if (p + 1 > len) return false;
      l = buf[p++];
    } else if (l == 0x82) {
      if (p + 2 > len) return false;
      l = (static_cast<CK_ULONG>(buf[p]) << 8) | buf[p + 1];
      p += 2;
    }
  }
  // p is at most len here, so the subtraction cannot wrap, whereas p + l could exceed the range
  // for other integer types or sizes.
  if (l > len - p) return false;
  *valuePos = p;
  *valueLen = l;
  return true;
}

// Follows the usual two-call pattern: a null out only reports the length, and a buffer that is too
// small gets CKR_BUFFER_TOO_SMALL along with the length needed. On success inOutLen holds the
// bytes written.
CK_RV CopyOut(const unsigned char* data, std::size_t dataLen, unsigned char* out, int* inOutLen) {
  if (dataLen > static_cast<std::size_t>(INT_MAX)) return CKR_ENCRYPTED_DATA_INVALID;
  if (!out) {
    *inOutLen = static_cast<int>(dataLen);
    return CKR_OK;
  }
  if (*inOutLen < 0 || static_cast<std::size_t>(*inOutLen) < dataLen) {
    *inOutLen = static_cast<int>(dataLen);
    return CKR_BUFFER_TOO_SMALL;
  }
  // memmove rather than memcpy, because callers pass data that lies inside their input block and
  // may unpad in place.
  if (dataLen) std::memmove(out, data, dataLen);
  *inOutLen = static_cast<int>(dataLen);
  return CKR_OK;
}

CK_RV PadStatusToRv(orvo::core::Pkcs1Status s) {
  using orvo::core::Pkcs1Status;
  switch (s) {
    case Pkcs1Status::Ok: return CKR_OK;
    case Pkcs1Status::DataTooLong: return CKR_DATA_LEN_RANGE;
    case Pkcs1Status::BadArguments: return CKR_ARGUMENTS_BAD;
    case Pkcs1Status::BadBlock: return CKR_ENCRYPTED_DATA_INVALID;
    // Leaves the switch for the general failure code, which also covers any status value not
    // listed.
    case Pkcs1Status::RandomFailure: break;
  }
  return CKR_FUNCTION_FAILED;
}

}  // namespace

extern "C" {

// ---- Templates --------------------------------------------------------------

CK_BBOOL CK_TemplateCopy(const CK_ATTRIBUTE* src, CK_ULONG count, CK_ATTRIBUTE** out) {
  // An empty source counts as failure and leaves *out untouched. On success the caller owns the
  // array and its values and releases both with CK_TemplateFree.
  if (!src || count == 0 || !out) return CK_FALSE;
  auto* t = new CK_ATTRIBUTE[count]();
  for (CK_ULONG i = 0; i < count; ++i) CopyEntry(t[i], src[i]);
  *out = t;
  return CK_TRUE;
}

CK_BBOOL CK_TemplateMerge(const CK_ATTRIBUTE* a, CK_ULONG countA, const CK_ATTRIBUTE* b,
                          CK_ULONG countB, CK_ATTRIBUTE** out, CK_ULONG* outCount) {
  // Entries of a override entries of b with the same type. Merging b = {X, Y} with a = {Y, Z}
  // gives X from b, Y from a, then Z, with a count of 3.
  if ((countA == 0 && countB == 0) || !out || !outCount) return CK_FALSE;
  if (countA == 0 || !a) {
    if (!CK_TemplateCopy(b, countB, out)) return CK_FALSE;
    *outCount = countB;
    return CK_TRUE;
  }
  if (countB == 0 || !b) {
    if (!CK_TemplateCopy(a, countA, out)) return CK_FALSE;
    *outCount = countA;
    return CK_TRUE;
  }
  // Sized for the case of no shared types. With overlaps the tail stays zeroed and outside the
  // reported count.
  auto* t = new CK_ATTRIBUTE[countA + countB]();
  for (CK_ULONG i = 0; i < countB; ++i) {
    t[i].type = b[i].type;
    t[i].ulValueLen = b[i].ulValueLen;
    t[i].pValue = (b[i].pValue && b[i].ulValueLen) ? CopyBytes(b[i].pValue, b[i].ulValueLen) : nullptr;
    if (b[i].pValue && !b[i].ulValueLen) t[i].ulValueLen = 0;
  }
  CK_ULONG n = countB;
  for (CK_ULONG i = 0; i < countA; ++i) {
    // Searches only the n entries filled so far. The zeroed tail has type 0, which is CKA_CLASS,
    // so searching it would give false matches. As n grows, a type repeated within a is replaced
    // by its later entry.
    long pos = GetAttributePos(a[i].type, t, n);
    CK_ATTRIBUTE* dst;
    if (pos >= 0) {
      dst = &t[pos];
      // The value copied from b must be released first, since CopyEntry overwrites the pointer
      // without freeing it.
      FreeValue(*dst);
    } else {
      dst = &t[n++];
    }
    CopyEntry(*dst, a[i]);
  }
  *out = t;
  *outCount = n;
  return CK_TRUE;
}

// Returns the index of the first match, or -1 for a missing type or a null template, so with
// duplicates the later entries stay hidden from every getter.
long GetAttributePos(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl) return -1;
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].type == type) return static_cast<long>(i);
  return -1;
}

// Values are always released and their entries cleared; keepArray spares the array itself, which
// is needed when it was not created with new[], such as a local one.
CK_BBOOL CK_TemplateFree(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_BBOOL keepArray) {
  if (!tmpl || count == 0) return CK_FALSE;
  for (CK_ULONG i = 0; i < count; ++i) FreeValue(tmpl[i]);
  if (!keepArray) delete[] tmpl;
  return CK_TRUE;
}

CK_BBOOL CK_TemplateAlloc(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || count == 0) return CK_FALSE;
  // Gives each entry a zeroed buffer of the length it already states, as after a length query. The
  // old pValue is overwritten, so entries must not own a value at this point.
  for (CK_ULONG i = 0; i < count; ++i)
    if (tmpl[i].ulValueLen) tmpl[i].pValue = new unsigned char[tmpl[i].ulValueLen]();
  return CK_TRUE;
}

void* GetAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                   CK_ULONG* outLen, CK_ULONG* outIndex) {
  long pos = GetAttributePos(type, tmpl, count);
  // Null is returned for a missing attribute and also for one without a value. The two differ in
  // that outLen and outIndex are written only when the type was found.
  if (pos < 0) return nullptr;
  if (outLen) *outLen = tmpl[pos].ulValueLen;
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  return tmpl[pos].pValue;
}

CK_BBOOL GetAttribute2(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void* buffer, CK_ULONG* inOutLen, CK_ULONG* outIndex) {
  if (!tmpl || !inOutLen) return CK_FALSE;
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) return CK_FALSE;
  const CK_ATTRIBUTE& a = tmpl[pos];
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  // Without a buffer the call is a length query and succeeds. A failure that changes *inOutLen
  // means the buffer was too small; a missing attribute leaves it as it was.
  if (buffer) {
    if (*inOutLen < a.ulValueLen) {
      // Nothing was copied: the caller must not take the buffer as filled.
      *inOutLen = a.ulValueLen;
      return CK_FALSE;
    }
    if (a.ulValueLen && a.pValue) std::memcpy(buffer, a.pValue, a.ulValueLen);
  }
  *inOutLen = a.ulValueLen;
  return CK_TRUE;
}

CK_BBOOL GetAttribute3(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void** outValue, CK_ULONG* outLen, CK_ULONG* outIndex) {
  // Unlike GetAttribute, the return value tells a missing attribute (false, null value) from one
  // that is present but empty (true). The pointer belongs to the template and must not be freed.
  if (!outValue || !tmpl || !outLen) return CK_FALSE;
  long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) {
    *outValue = nullptr;
    return CK_FALSE;
  }
  *outValue = tmpl[pos].pValue;
  *outLen = tmpl[pos].ulValueLen;
  if (outIndex) *outIndex = static_cast<CK_ULONG>(pos);
  return CK_TRUE;
}

CK_ULONG GetAttributeLen(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  long pos = GetAttributePos(type, tmpl, count);
  return pos < 0 ? 0 : tmpl[pos].ulValueLen;
}

// ---- PKCS#1 -------------------------------------------------------------------

CK_RV SignaturePKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                            CK_ULONG blockSize) {
  // Checked before the cast, since a negative length would turn into a huge size_t.
  if (dataLen < 0) return CKR_ARGUMENTS_BAD;
  auto s = orvo::core::pkcs1PadType1(data, static_cast<std::size_t>(dataLen), block, blockSize);
  if (s == orvo::core::Pkcs1Status::DataTooLong)
    CK_TraceStdErr("SignaturePKCS1Padding: Len=%d, len+3=%d, ulBlockSize=0x%08X\n", dataLen,
                   dataLen + 3, static_cast<unsigned>(blockSize));
  return PadStatusToRv(s);
}

CK_RV EncryptionPKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                             CK_ULONG blockSize) {
  if (dataLen < 0) return CKR_ARGUMENTS_BAD;
  return PadStatusToRv(
      orvo::core::pkcs1PadType2(data, static_cast<std::size_t>(dataLen), block, blockSize));
}

CK_RV PKCS1UnPad(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen) {
  if (!block || !inOutLen || blockLen < 0) return CKR_ARGUMENTS_BAD;
  std::size_t off = 0, n = 0;
  // Accepts either block type and yields only the position and size of the payload, which is then
  // copied out of the block.
  auto s = orvo::core::pkcs1Unpad(block, static_cast<std::size_t>(blockLen),
                                  orvo::core::Pkcs1Type::Either, &off, &n);
  if (s != orvo::core::Pkcs1Status::Ok) return PadStatusToRv(s);
  return CopyOut(block + off, n, out, inOutLen);
}

CK_RV PKCS1UnPad2K48(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen) {
  if (!block || !inOutLen || blockLen < 0) return CKR_ARGUMENTS_BAD;
  if (blockLen < 11) return CKR_ENCRYPTED_DATA_INVALID;
  // Skips the two leading bytes and looks for the zero that ends the padding. If it is at index 10
  // of a 16-byte block, the payload is the 5 bytes from index 11; without a zero the block is
  // refused.
  int i = 2;
  while (i < blockLen && block[i] != 0) ++i;
  if (i >= blockLen) return CKR_ENCRYPTED_DATA_INVALID;
  return CopyOut(block + i + 1, static_cast<std::size_t>(blockLen - i - 1), out, inOutLen);
}

// Returns the length without trailing pad bytes and leaves the buffer as it is. Data that itself
// ends in padByte is shortened too, and a buffer of nothing but padding gives 0.
CK_ULONG GetLengthUnpadded(const unsigned char* buffer, CK_ULONG length, unsigned char padByte) {
  if (!buffer) return 0;
  while (length > 0 && buffer[length - 1] == padByte) --length;
  return length;
}

// ---- TLV and encodings ----------------------------------------------------------

CK_BBOOL TLV_Validate(const unsigned char* buffer, CK_ULONG length) {
  if (!buffer || length < 2) return CK_FALSE;
  CK_ULONG pos = 0;
  while (pos < length) {
    CK_ULONG vp = 0, vl = 0;
    if (!ReadItem(buffer, length, pos, &vp, &vl)) return CK_FALSE;
    // ReadItem keeps the value inside the buffer, so pos can reach length but not pass it. The
    // loop ends normally only if the items fill the buffer exactly.
    pos = vp + vl;
  }
  return CK_TRUE;
}

CK_BBOOL TLV_Get(unsigned short tag, const unsigned char* buffer, CK_ULONG length,
                 const unsigned char** value, CK_ULONG* valueLength) {
  // Outputs are cleared first, so every failure leaves a null value and length 0. On success the
  // value points into the buffer and lives as long as it does.
  if (value) *value = nullptr;
  if (valueLength) *valueLength = 0;
  if (!buffer || !value || !valueLength) return CK_FALSE;
  CK_ULONG pos = 0;
  while (pos < length) {
    CK_ULONG vp = 0, vl = 0;
    bool fits = ReadItem(buffer, length, pos, &vp, &vl);
    if (!fits) return CK_FALSE;  // this item (the wanted one or one before it) is broken
    if (buffer[pos] == tag) {
      *value = buffer + vp;
      *valueLength = vl;
      return CK_TRUE;
    }
    // Jumps over the whole value, so only top-level items are compared and nested ones are not
    // searched.
    pos = vp + vl;
  }
  return CK_FALSE;
}

unsigned short Crc16(const unsigned char* data, CK_ULONG length) {
  // Start value of the CRC, and also the result for empty or null input.
  unsigned crc = 0xFFFF;
  if (!data) return 0xFFFF;
  for (CK_ULONG i = 0; i < length; ++i)
    crc = (kCrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8)) & 0xFFFF;
  return static_cast<unsigned short>(crc);
}

void BCD2ASC(char* out, const unsigned char* bytes, unsigned int count) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out || !bytes) return;
  // Writes two upper-case hex digits per byte, high half first, so 0x3A becomes "3A". out needs 2
  // * count characters, and no terminator is added.
  for (unsigned int i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
}

void MemInvert(unsigned char* buffer, unsigned int length) {
  if (!buffer || length < 2) return;
  // Reverses the byte order in place, 01 02 03 becoming 03 02 01. The check above also keeps
  // length - 1 from wrapping at zero.
  for (unsigned int i = 0, j = length - 1; i < j; ++i, --j) {
    unsigned char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
}

unsigned char* NormalizeASN1Integer(const unsigned char* value, CK_ULONG* inOutLen) {
  if (!value || !inOutLen || *inOutLen == 0 || *inOutLen > INT_MAX) return nullptr;
  // The round trip through a BIGNUM drops leading zero bytes, as the value is read as unsigned: 00
  // 80 comes back as 80 with length 1.
  BIGNUM* bn = BN_bin2bn(value, static_cast<int>(*inOutLen), nullptr);
  if (!bn) return nullptr;
  int n = BN_num_bytes(bn);
  // A value of zero has no bytes, yet one is allocated, so the result is non-null with length 0
  // and null still means failure. The caller releases it with delete[].
  auto* out = new unsigned char[n > 0 ? n : 1]();
  if (n > 0) BN_bn2bin(bn, out);
  BN_free(bn);
  *inOutLen = static_cast<CK_ULONG>(n);
  return out;
}

CK_BBOOL GetX509Attr(CK_ATTRIBUTE_TYPE type, const unsigned char* cert, CK_ULONG certLen,
                     unsigned char* out, CK_ULONG* inOutLen) {
  if (!cert || !inOutLen || certLen == 0 || certLen > LONG_MAX) return CK_FALSE;
  const unsigned char* p = cert;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certLen));
  if (!x) return CK_FALSE;
  CK_BBOOL result = CK_FALSE;
  switch (type) {
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: {
      unsigned char* der = nullptr;
      int derLen = -1;
      const unsigned char* content = nullptr;
      long contentLen = 0;
      if (type == CKA_SERIAL_NUMBER) {
        // The serial number is encoded and then stripped of its header, so 02 02 00 80 yields 00
        // 80. The names below keep their complete DER encoding.
        derLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
        if (derLen > 0) {
          // Content octets of the INTEGER, without its tag and length.
          const unsigned char* q = der;
          int tag = 0, cls = 0;
          int rc = ASN1_get_object(&q, &contentLen, &tag, &cls, derLen);
          if (!(rc & 0x80) && tag == V_ASN1_INTEGER) content = q;
        }
      } else {
        derLen = i2d_X509_NAME(type == CKA_SUBJECT ? X509_get_subject_name(x) : X509_get_issuer_name(x), &der);
        if (derLen > 0) {
          content = der;
          contentLen = derLen;
        }
      }
      if (content) {
        CK_ULONG need = static_cast<CK_ULONG>(contentLen);
        if (!out) {
          *inOutLen = need;
          result = CK_TRUE;
        } else if (*inOutLen >= need) {
          std::memcpy(out, content, need);
          *inOutLen = need;
          result = CK_TRUE;
        }
      }
      // content points into der, so this must come after the copy.
      OPENSSL_free(der);
      break;
    }
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT: {
      EVP_PKEY* key = X509_get0_pubkey(x);
      BIGNUM* bn = nullptr;
      // Fails for keys that are not RSA, which leaves the result false. The key is borrowed from
      // the certificate, while bn is a new object that is freed below.
      if (key && EVP_PKEY_get_bn_param(key, type == CKA_MODULUS ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E,
                                       &bn) == 1 && bn) {
        CK_ULONG need = static_cast<CK_ULONG>(BN_num_bytes(bn));
        if (!out) {
          *inOutLen = need;
          result = CK_TRUE;
        } else if (*inOutLen < need) {
          *inOutLen = need;
        } else {
          // Writes the minimal big-endian form without a sign byte, so an exponent of 65537 gives
          // the three bytes 01 00 01.
          BN_bn2bin(bn, out);
          *inOutLen = need;
          result = CK_TRUE;
        }
      }
      BN_free(bn);
      break;
    }
    default: break;
  }
  X509_free(x);
  return result;
}

long SCardIsValidContextEX(SCARDCONTEXT context) {
  DWORD len = 0;
  // Asks only for the length of the reader list, as a probe of the handle. Any outcome other than
  // an invalid handle, such as no readers being present, counts as a valid context.
  LONG rv = oqp11::SystemPcsc().ListReaders(context, nullptr, &len);
  return rv == SCARD_E_INVALID_HANDLE ? static_cast<long>(SCARD_E_INVALID_HANDLE) : 0;
}

CK_BBOOL GetForceUseSecondDF(void) { return CK_FALSE; }

void* InterlockedExchangePointer_portable(void** target, void* value) {
  if (!target) return nullptr;
  g_exchangeLock.Lock();
  *target = value;
  void* now = *target;
  g_exchangeLock.Unlock();
  return now;
}

}  // extern "C"
