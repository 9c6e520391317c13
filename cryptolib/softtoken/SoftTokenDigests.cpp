// Message digests, one running digest per session.
#include <algorithm>
#include <cstring>

#include "DigestInfo.h"
#include "MessageDigest.h"
#include "SoftTokenModule.h"

namespace softtoken {

// Computes message digests over data and secret key values, with the running state held in the
// session. C_DigestInit picks and resets the digest object, the update calls feed it through
// feedDigest, and finish moves the result into the session, from where digestOut and deliver copy
// it to the caller. feedDigest splits long input because update takes a 32-bit length: 2.5 GiB go
// in as parts of 1, 1 and 0.5 GiB. The digest stays active until its result has been delivered, so
// a size query does not end it.
void feedDigest(MessageDigest* digest, const uint8_t* data, CK_ULONG n) {
  constexpr CK_ULONG kMaxChunk = 1u << 30;
  for (CK_ULONG done = 0; done < n;) {
    const CK_ULONG part = std::min(n - done, kMaxChunk);
    digest->update(data + done, static_cast<uint32_t>(part));
    done += part;
  }
}

namespace {

// Takes ownership of the DigestInfo and copies its bytes out. On failure kept is left as it was,
// so no result counts as present.
bool finish(MessageDigest* digest, Kept* kept) {
  std::unique_ptr<DigestInfo> info(digest->final());
  if (!info || !info->getDigestRef()) return false;
  kept->bytes.assign(info->getDigestRef(), info->getDigestLength());
  kept->present = true;
  return true;
}

}  // namespace

CK_RV SoftTokenModule::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pMechanism) return CKR_ARGUMENTS_BAD;
  // An unknown mechanism is refused before the session is changed, so a digest already running
  // goes on.
  MessageDigest* digest = s->algorithms->digestFor(pMechanism->mechanism);
  if (!digest) return CKR_MECHANISM_INVALID;
  // The digest object comes from the session's algorithms and is reused, so input from an
  // abandoned digest must be cleared first.
  digest->reset();
  s->digest = digest;
  s->digestMechanism = pMechanism->mechanism;
  s->digesting = true;
  s->digestFed = false;
  s->digestResult.drop();
  return CKR_OK;
}

CK_RV SoftTokenModule::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pPart) return CKR_ARGUMENTS_BAD;
  if (!s->digesting) return CKR_OPERATION_NOT_INITIALIZED;
  if (s->digestResult.present) return CKR_OPERATION_ACTIVE;  // finished, awaiting delivery
  feedDigest(s->digest, pPart, ulPartLen);
  // Set even for a part of length zero: from here on C_Digest refuses and the caller has to finish
  // with C_DigestFinal.
  s->digestFed = true;
  return CKR_OK;
}

CK_RV SoftTokenModule::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  ObjectEntry* e = entryFor(*s, hKey);
  if (!e || e->object->objectClass() != CKO_SECRET_KEY) return CKR_KEY_HANDLE_INVALID;
  const CK_KEY_TYPE type = e->object->subtype();
  // Only these secret key types may be digested; an RC2 key is answered as if its handle were
  // invalid.
  if (type != CKK_GENERIC_SECRET && type != CKK_DES && type != CKK_DES2 && type != CKK_DES3)
    return CKR_KEY_HANDLE_INVALID;
  if (e->isPrivate && !userState(s->state)) return CKR_USER_NOT_LOGGED_IN;
  if (!s->digesting) return CKR_OPERATION_NOT_INITIALIZED;
  if (s->digestResult.present) return CKR_OPERATION_ACTIVE;
  const WipedBytes* value = e->object->bytes(CKA_VALUE);
  if (!value || value->empty()) return CKR_KEY_HANDLE_INVALID;
  feedDigest(s->digest, value->data(), value->size());
  s->digestFed = true;
  return CKR_OK;
}

CK_RV SoftTokenModule::digestOut(Session& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  bool delivered = false;
  CK_RV rv = deliver(s.digestResult, out, outLen, &delivered);
  if (delivered) {
    s.digesting = false;
    s.digestFed = false;
  }
  return rv;
}

CK_RV SoftTokenModule::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pData || !pulDigestLen) return CKR_ARGUMENTS_BAD;
  if (!s->digesting) return CKR_OPERATION_NOT_INITIALIZED;
  // After a size query the result is already present, so the repeated call skips the hashing and
  // does not read pData again.
  if (!s->digestResult.present) {
    // One call digests its data alone; parts already fed belong to C_DigestFinal.
    if (s->digestFed) return CKR_OPERATION_ACTIVE;
    s->digest->reset();
    feedDigest(s->digest, pData, ulDataLen);
    if (!finish(s->digest, &s->digestResult)) return CKR_FUNCTION_FAILED;
  }
  return digestOut(*s, pDigest, pulDigestLen);
}

CK_RV SoftTokenModule::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                     CK_ULONG_PTR pulDigestLen) {
  Session* s = nullptr;
  CK_RV rv = session(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pulDigestLen) return CKR_ARGUMENTS_BAD;
  if (!s->digesting) return CKR_OPERATION_NOT_INITIALIZED;
  // The result is made once; a repeated call finds it present and must not finalize the digest a
  // second time.
  if (!s->digestResult.present && !finish(s->digest, &s->digestResult)) return CKR_FUNCTION_FAILED;
  return digestOut(*s, pDigest, pulDigestLen);
}

// Shared by digests and ciphers. A null out only reports the size, a short buffer reports the size
// with an error, and in both cases the result stays kept. Only a full copy drops it and sets
// delivered.
CK_RV SoftTokenModule::deliver(Kept& kept, CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool* delivered) {
  *delivered = false;
  const CK_ULONG n = kept.bytes.size();
  if (!out) {
    *outLen = n;
    return CKR_OK;
  }
  // A 20-byte result with room for 16 sets *outLen to 20 and copies nothing.
  if (*outLen < n) {
    *outLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (n) std::memcpy(out, kept.bytes.data(), n);
  *outLen = n;
  kept.drop();
  *delivered = true;
  return CKR_OK;
}

}  // namespace softtoken
