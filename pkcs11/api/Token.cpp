/*
 * Implements what the tokens have in common: a buffer for search state, queries on the mechanism
 * table, one-shot digests, template matching and PKCS#1 blocks. The calls that return data follow
 * the PKCS#11 size convention, where a null output asks for the size and a buffer that is too
 * small is refused with the size needed. The mechanism table is filled by derived classes through
 * AppendMechanism, and Match works through their GetAttributeValue.
 */
#include "Token.h"

#include "CKPkcs1.h"
#include "CKTemplate.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

// ---- CGenericCookie ---------------------------------------------------------

unsigned long CGenericCookie::SetCookie(const void* data, unsigned long size) {
  ResetCookie();
  if (data && size) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_data.assign(p, p + size);
  }
  return static_cast<unsigned long>(m_data.size());
}

bool CGenericCookie::GetCookie(void* buffer, unsigned long* size) const {
  if (!size || m_data.empty()) return false;
  if (!buffer) {
    *size = m_data.size();
    return true;
  }
  if (*size >= m_data.size()) {
    std::memcpy(buffer, m_data.data(), m_data.size());
    *size = m_data.size();
    return true;
  }
  *size = m_data.size();
  return false;
}

void CGenericCookie::ResetCookie() {
  m_data.clear();
  // Clearing alone keeps the allocation; this asks for it to be given back.
  m_data.shrink_to_fit();
}

// ---- CToken -------------------------------------------------------------------

std::uint64_t CToken::m_ulTokenUniqueIdCounter = 1;

// Each token takes the next value of the shared counter as its id. The increment is not atomic and
// relies on the module-wide lock.
CToken::CToken(const char* readerName)
    : m_uniqueId(m_ulTokenUniqueIdCounter++),
      m_handles(),
      m_loggedIn(0),
      m_userType(CKU_USER),
      m_findCursor(0),
      m_name(readerName ? readerName : ""),
      m_mechanisms() {}

CToken::~CToken() = default;

CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = m_mechanisms.size();
  if (!list) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < n; ++i) list[i] = m_mechanisms[i].type;
  *count = n;
  return CKR_OK;
}

CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  // The first row wins if a type was appended twice.
  for (const MECHANISM& m : m_mechanisms) {
    if (m.type == type) {
      info->ulMinKeySize = m.minKeySize;
      info->ulMaxKeySize = m.maxKeySize;
      info->flags = m.flags;
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

namespace {

CK_RV OneShot(const EVP_MD* md, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  if (!outLen || (!data && len)) return CKR_ARGUMENTS_BAD;
  const CK_ULONG size = static_cast<CK_ULONG>(EVP_MD_get_size(md));
  if (!out) {
    *outLen = size;
    return CKR_OK;
  }
  if (*outLen < size) {
    *outLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned int written = 0;
  // An empty message may come with a null pointer; the digest then gets a valid address and length
  // 0.
  static const unsigned char empty = 0;
  if (!EVP_Digest(data ? data : &empty, len, out, &written, md, nullptr))
    return CKR_FUNCTION_FAILED;
  *outLen = written;
  return CKR_OK;
}

}  // namespace

CK_RV CToken::ComputeSHA1(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  return OneShot(EVP_sha1(), data, len, out, outLen);
}

CK_RV CToken::ComputeMD5(const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  return OneShot(EVP_md5(), data, len, out, outLen);
}

// Every attribute of the template must match, and an empty template matches any object. Sizes are
// compared first, so a value is fetched only when its length already agrees.
bool CToken::Match(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || !count) return true;
  for (CK_ULONG i = 0; i < count; ++i) {
    // The null pValue makes the first query ask for the length only.
    CK_ATTRIBUTE q{tmpl[i].type, nullptr, 0};
    if (GetAttributeValue(object, &q, 1) != CKR_OK) return false;
    if (q.ulValueLen == CK_UNAVAILABLE_INFORMATION || q.ulValueLen != tmpl[i].ulValueLen)
      return false;
    std::vector<unsigned char> buf(q.ulValueLen);
    if (q.ulValueLen) {
      q.pValue = buf.data();
      if (GetAttributeValue(object, &q, 1) != CKR_OK) return false;
      // The length is tested again because the second query rewrites it.
      if (q.ulValueLen != tmpl[i].ulValueLen || !tmpl[i].pValue ||
          std::memcmp(buf.data(), tmpl[i].pValue, q.ulValueLen) != 0)
        return false;
    }
  }
  return true;
}

CK_RV CToken::PKCS1pack(unsigned char blockType, CK_ULONG k, const CK_BYTE* data, CK_ULONG dataLen,
                        CK_BYTE* out, CK_ULONG* outLen) {
  if (blockType != 1 && blockType != 2) return 0xFFFFFFFFUL;
  if (!outLen || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
  // The block spends 3 bytes on framing and at least 8 on padding, hence 11: k = 128 leaves room
  // for 117 data bytes. Testing k first keeps k - 11 from wrapping.
  if (k < 11 || dataLen > k - 11) return CKR_DATA_LEN_RANGE;
  if (!out) {
    *outLen = k;
    return CKR_OK;
  }
  if (*outLen < k) {
    *outLen = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  static const unsigned char empty = 0;
  const unsigned char* in = data ? data : &empty;
  CK_RV rv = blockType == 1 ? SignaturePKCS1Padding(in, static_cast<int>(dataLen), out, k)
                            : EncryptionPKCS1Padding(in, static_cast<int>(dataLen), out, k);
  if (rv != CKR_OK) return rv;
  *outLen = k;
  return CKR_OK;
}
