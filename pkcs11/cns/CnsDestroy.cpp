// C_DestroyObject on the CNS token: the object's card data are made to fail
// the presence test of the enumeration (a status byte cleared, a DS
// certificate file deleted, a first byte or the key record overwritten),
// then the object leaves the list. No private key is erased from the card.
#include "CKTrace.h"
#include "CnsInternal.h"

#include <vector>

namespace {

// The record of 3F01 that stands for an erased authentication key:
// 10 82 FF FF FF and 127 zero bytes.
std::vector<unsigned char> ErasedAuthRecord() {
  std::vector<unsigned char> r = {0x10, 0x82, 0xFF, 0xFF, 0xFF};
  r.resize(132, 0x00);
  return r;
}

}  // namespace

// The current EF is 3F01. Transparent layout (marker 811F): the record at
// offset 0; a file that answers 69 81 holds records after all, and the
// modulus record is rewritten by its number.
CK_RV CSCCnsFs::EraseAuthKeyRecord() {
  const std::vector<unsigned char> erased = ErasedAuthRecord();
  long r = m_card->SelectEx(m_settings.authPubKeyFile, nullptr, 2);
  if (r != 0) return MapCardStatus(r);
  const bool marker = m_card->SelectEx(0x811F, nullptr, 2) == 0;
  r = m_card->SelectEx(m_settings.authPubKeyFile, nullptr, 2);
  if (r != 0) return MapCardStatus(r);
  if (marker) {
    r = m_card->UpdateBinary(erased.data(), erased.size(), 0);
    if (r != 0x6981) return MapCardStatus(r);
  }
  // The number of the record whose first byte is 10.
  for (unsigned number = 1; number <= 254; ++number) {
    unsigned char first = 0, one = 1;
    r = m_card->ReadRecordAbsolute(static_cast<unsigned char>(number), &first, &one);
    if (r != 0) return r == 0x6A83 ? CKR_DEVICE_ERROR : MapCardStatus(r);
    if (one == 1 && first == 0x10) {
      r = m_card->UpdateRecord(0x04, static_cast<unsigned char>(number), erased.data(),
                               static_cast<unsigned char>(erased.size()));
      return MapCardStatus(r);
    }
  }
  return CKR_DEVICE_ERROR;
}

CK_RV CSCCnsFs::DestroyObject(CK_OBJECT_HANDLE handle) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(handle);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  const unsigned kind = obj->Kind(), app = obj->Application();
  const int n = static_cast<int>(obj->Slot());
  const bool ds = app == kAppDS, cnsApp = app == kAppCNS;

  // Which objects exist to be destroyed.
  switch (kind) {
    case kKindPublicKey:
    case kKindPrivateKey:
      if (!ds && !cnsApp) return CKR_FUNCTION_FAILED;
      break;
    case kKindCertificate:
      if (!ds && !cnsApp) return CKR_OBJECT_HANDLE_INVALID;
      break;
    case kKindData:
      if (!cnsApp) return CKR_OBJECT_HANDLE_INVALID;
      break;
    default: return CKR_OBJECT_HANDLE_INVALID;
  }

  // The CNS private key: nothing on the card changes; it comes back with the
  // next enumeration while its key record is there.
  if (kind == kKindPrivateKey && cnsApp) {
    CNS0_AlreadyPresent = false;
    RemoveObjectHandle(handle);
    return CKR_OK;
  }
  // Every other destruction writes under the CNS PIN of the login: without
  // one, nothing is sent.
  if (!HaveCnsCredential()) return CKR_USER_NOT_LOGGED_IN;

  CK_RV rv = CKR_OK;
  long r = 0;
  if (ds) {
    if (!DSMainFile(false, &r)) return CKR_DEVICE_ERROR;
    if (n >= m_mainFile->GetObjectsMaxCount() || n >= CnsMainFile::kMaxEntries)
      return CKR_OBJECT_HANDLE_INVALID;
    const unsigned short certFid = static_cast<unsigned short>(m_settings.dsCertFileBase + n);
    int which = 0;
    switch (kind) {
      case kKindPublicKey:
        which = 1;
        r = SelectTargetDF(FS_DSDF, true,
                           static_cast<unsigned short>(m_settings.dsPubKeyFileBase + n));
        break;
      case kKindPrivateKey:
        which = 0;
        r = SelectTargetDF(FS_DSDF, false, 0);
        break;
      default:
        which = 2;
        r = SelectTargetDF(FS_DSRoot, false, 0);
        break;
    }
    if (r != 0) return MapCardStatus(r);
    rv = VerifyCnsPin();
    if (rv != CKR_OK) return rv;
    if (which == 2) {
      r = m_card->SelectEx(certFid, nullptr, 2);
      if (r != 0) return MapCardStatus(r);
      // A file that cannot be deleted stays unlisted until a new
      // certificate for the slot reuses it.
      m_card->DeleteFile(certFid, 0);
    }
    r = WriteSlotStatus(n, which, 0);
    if (r != 0) return MapCardStatus(r);
    if (which == 1) CNS0_AlreadyPresent = false;
  } else if (kind == kKindPublicKey) {
    r = SelectTargetDF(FS_MF, false, 0);
    if (r != 0) return MapCardStatus(r);
    rv = VerifyCnsPin();
    if (rv != CKR_OK) return rv;
    rv = EraseAuthKeyRecord();
    if (rv != CKR_OK) return rv;
    CNS0_AlreadyPresent = false;
  } else {
    static const unsigned char kErased = 0xFF;
    if (kind == kKindCertificate) {
      r = SelectTargetDF(FS_CNS, false, 0);
      if (r != 0) return MapCardStatus(r);
      rv = VerifyCnsPin();
      if (rv != CKR_OK) return rv;
      r = m_card->SelectEx(m_settings.cnsFiles[0], nullptr, 2);
    } else {
      rv = VerifyCnsPin();
      if (rv != CKR_OK) return rv;
      r = SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[1]);
    }
    if (r == 0) r = m_card->UpdateBinary(&kErased, 1, 0);
    if (r != 0) return MapCardStatus(r);
  }
  RemoveObjectHandle(handle);
  return CKR_OK;
}
