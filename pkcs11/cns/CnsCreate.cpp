// C_CreateObject on the CNS token: certificates (CNS or DS slot), the CNS
// authentication private key and its public half, and PDATA.
#include "CKProfile.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "CnsInternal.h"
#include "CnsRecords.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cns::ProfileString;

// One attribute of the caller's template: present (at any position) and
// its bytes.
struct Given {
  bool present = false;
  const unsigned char* value = nullptr;
  std::size_t length = 0;
  // An attribute that is present but null or empty fails this test while `present` stays true.
  // Callers rely on the difference: a CKA_LABEL given empty yields an empty label, whereas a
  // missing one yields the configured label.
  bool HasValue() const { return present && value && length > 0; }
  std::string Text() const {
    return HasValue() ? std::string(reinterpret_cast<const char*>(value), length) : std::string();
  }
};

// Finds the attribute by type and returns a view into the caller's template, so the result is
// usable only while that template lives. Nothing is copied.
Given Take(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  Given g;
  const long pos = GetAttributePos(type, tmpl, count);
  if (pos < 0) return g;
  g.present = true;
  g.value = static_cast<const unsigned char*>(tmpl[pos].pValue);
  // A length that comes with a null pointer is dropped, so later code can use the length without
  // checking the pointer again.
  g.length = g.value ? tmpl[pos].ulValueLen : 0;
  return g;
}

// The attribute points into the string it was made from, so that string must outlive every use of
// the attribute. An empty string becomes a null pointer with length 0. The const_cast is needed
// because pValue is not const.
CK_ATTRIBUTE Bytes(CK_ATTRIBUTE_TYPE type, const std::string& s) {
  return {type, s.empty() ? nullptr : const_cast<char*>(s.data()), s.size()};
}

// A heap block wiped before it goes.
struct Secret {
  std::vector<unsigned char> v;
  // The buffer gets its full size here, zero filled. Not resizing it later matters twice: a
  // reallocation would leave an unwiped copy behind, and the zeros serve as left padding for short
  // key parts.
  explicit Secret(std::size_t n) : v(n, 0) {}
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away. It runs on every return path, including the early error returns.
  ~Secret() { OPENSSL_cleanse(v.data(), v.size()); }
};

// A write the file cannot take: wrong length, or past the file's end.
bool TooLongForFile(long status) { return (status & ~0xFFL) == 0x6700 || status == 0x6A84; }

// The largest configured label the key objects take.
constexpr std::size_t kMaxConfiguredLabel = 128;

}  // namespace

// ---- shared steps ---------------------------------------------------------------

CK_RV CSCCnsFs::VerifyCnsPin() {
  // Without a login there is no PIN to give: an empty VERIFY could answer
  // 90 00 from a state the card still keeps.
  if (!m_loggedIn || m_credentialLength == 0) return CKR_USER_NOT_LOGGED_IN;
  // The PIN is presented to the card again for each creation that writes, so the write rests on
  // the current login. The status goes through the PIN mapping, not the general card mapping.
  return MapPinStatus(PresentCredential());
}

// Tells whether the caller leaves the choice of DS slot to the token. That is so when the DS
// marker attribute is there, whatever its value, or when CKA_ID equals the configured prefix with
// nothing after it. With a prefix "DS", the ID "DS" asks for a free slot, while "DS1" goes on to
// the explicit slot lookup.
bool CSCCnsFs::WantsAutomaticDsSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  if (GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS, tmpl, count) >= 0) return true;
  CCNSProfile profile;
  profile.ReadProfile();
  const std::string prefix = ProfileString(profile.GetDS_Prefix()).str();
  if (prefix.empty()) return false;
  const Given id = Take(CKA_ID, tmpl, count);
  return id.HasValue() && id.Text() == prefix;
}

// Changes one of the three status flags of slot n and writes the main file back: which is 0 for
// the private key, 1 for the public key and 2 for the certificate. The result is a card status
// word, so callers pass it to MapCardStatus.
long CSCCnsFs::WriteSlotStatus(int n, int which, unsigned char value) {
  // The main file must have been loaded by DSMainFile beforehand; without it there is no status to
  // modify.
  if (!m_mainFile) return 0x6A80;
  // The whole status is read first so that the other two flags go back unchanged.
  _CNS_PrivKeyStatus st = m_mainFile->GetSlotStatus(n);
  if (which == 0) st.privateKey = value;
  if (which == 1) st.publicKey = value;
  if (which == 2) st.certificate = value;
  if (!m_mainFile->SetObjectStatus(n, st)) {
    // The cached main file may no longer match the card after a refused change, so it is discarded
    // and not kept half updated.
    m_mainFile.reset();
    return 0x6A80;
  }
  // The cached copy is dropped when the card did not take it, so the next
  // look reads the card's real state.
  return UpdateDSMainFile(nullptr, true);
}

// ---- dispatch --------------------------------------------------------------------

CK_RV CSCCnsFs::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  // The transaction lasts until this method returns, so the select, verify and write commands of
  // the called creator form one sequence on the card. The creators do not open one themselves and
  // depend on being called from here.
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  // A null template is tolerated only with a count of zero; that call then ends as incomplete for
  // lack of a class.
  if ((!tmpl && count) || !object) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS cls = 0;
  CK_ULONG len = sizeof cls;
  // The length is checked as well as the presence, because a class of another size would leave cls
  // only partly filled or wrongly read.
  if (!GetAttribute2(CKA_CLASS, tmpl, count, &cls, &len, nullptr) || len != sizeof cls)
    return CKR_TEMPLATE_INCOMPLETE;
  switch (cls) {
    case CKO_DATA: return CreateUserDataObject(tmpl, count, object);
    case CKO_CERTIFICATE: return CreateCertificate(tmpl, count, object);
    case CKO_PUBLIC_KEY: return CreateAuthPubKey(tmpl, count, object);
    case CKO_PRIVATE_KEY: return CreateAuthPrivKey(tmpl, count, object);
    default: return CKR_TEMPLATE_INCONSISTENT;
  }
}

// Registers the object for something already on the card. The creators call it last, after their
// card work has succeeded, so a failure there leaves no object behind. The handle is written to
// the caller only on success.
CK_RV CSCCnsFs::AddCreated(unsigned code, CK_OBJECT_CLASS cls, bool isPrivate,
                           const CK_ATTRIBUTE* callerTmpl, CK_ULONG callerCount,
                           const std::vector<CK_ATTRIBUTE>& own, bool is2048,
                           CK_OBJECT_HANDLE* object) {
  auto obj = std::make_unique<CObjectHandle2>();
  obj->SetTokenHandle(code);
  if (callerTmpl && callerCount) obj->SetAttributeValue(callerTmpl, callerCount);
  // The token's own attributes, and then the class and the private flag, are set after the
  // caller's template, so the caller's values for them are not the last word.
  obj->SetAttributeValue(own.data(), own.size());
  obj->SetObjectClass(cls);
  obj->SetPrivate(isPrivate ? 1 : 0);
  obj->Set2048(is2048);
  const CK_OBJECT_HANDLE h = AddObject(std::move(obj));
  if (h == CK_INVALID_HANDLE) return CKR_GENERAL_ERROR;
  *object = h;
  return CKR_OK;
}

// ---- certificates -----------------------------------------------------------------

CK_RV CSCCnsFs::CreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  CCNSProfile profile;
  profile.ReadProfile();
  const Given value = Take(CKA_VALUE, tmpl, count), id = Take(CKA_ID, tmpl, count),
              label = Take(CKA_LABEL, tmpl, count);
  const bool cnsMark = GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS, tmpl, count) >= 0;
  const bool dsMark = GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS, tmpl, count) >= 0;
  // The value is needed in every case. The ID may be missing only when a CNS or DS marker already
  // says where the certificate goes.
  if (!value.HasValue() || (!id.HasValue() && !cnsMark && !dsMark)) {
    CK_TraceStdErr("Creating CNS/DS Certificate: CKA_ID or CKA_VALUE not specified\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The whole value must be one DER certificate, no longer than a file.
  {
    // d2i_X509 moves p past what it parsed, so a copy of the pointer is used. If a 1000-byte value
    // holds a 990-byte certificate, p stops at offset 990 and the value is refused for its 10
    // trailing bytes. The size limit is tested first, so the cast to long sees a bounded length.
    const unsigned char* p = value.value;
    X509* x = value.length <= cns::kMaxCertificateFile
                  ? d2i_X509(nullptr, &p, static_cast<long>(value.length))
                  : nullptr;
    const bool whole = x && p == value.value + value.length;
    X509_free(x);
    if (!whole) {
      CK_TraceStdErr("Creating CNS/DS Certificate: error parsing specified certificate\n");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  const std::string idText = id.Text();
  // The attributes point at yes, no, x509, idText and the label passed in. All of them, including
  // lbl in the calling branch, must stay alive until AddCreated returns.
  auto own = [&](const std::string& lbl) {
    return std::vector<CK_ATTRIBUTE>{
        Bytes(CKA_LABEL, lbl),    Bytes(CKA_ID, idText),
        {CKA_TRUSTED, &yes, 1},   {CKA_TOKEN, &yes, 1},
        {CKA_MODIFIABLE, &no, 1}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
  };

  // The CNS marker or an ID that belongs to the CNS slot selects this branch; everything else is
  // treated as a DS certificate. With both markers present, CNS wins.
  if (cnsMark || profile.GetCNSObjectSlot(tmpl, count, 1) != -1) {
    CK_RV rv = VerifyCnsPin();
    if (rv != CKR_OK) return rv;
    long r = SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[0]);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: unable to select the cert file\n");
      return MapCardStatus(r);
    }
    // The holder's certificate is never overwritten: it must be destroyed
    // first.
    unsigned char first = 0;
    // One byte is enough to tell: a DER certificate starts with the SEQUENCE tag 0x30, so any
    // other first byte counts as an empty file.
    r = m_card->ReadBinary(0, 1, &first);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: unable to read the cert file\n");
      return MapCardStatus(r);
    }
    if (first == 0x30) {
      CK_TraceStdErr("Creating CNS/DS Certificate: the CNS certificate is present\n");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    r = m_card->UpdateBinary(value.value, value.length, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: unable to update the cert file\n");
      return TooLongForFile(r) ? CKR_ATTRIBUTE_VALUE_INVALID : MapCardStatus(r);
    }
    const std::string lbl =
        label.present ? label.Text()
                      : ProfileString(profile.GetAuth_Label(CCNSProfile::Certificate, 0)).str();
    return AddCreated(cns::ObjectCode(0, kKindCertificate, kAppCNS), CKO_CERTIFICATE, false, tmpl,
                      count, own(lbl), false, object);
  }

  // DS certificate.
  if (GetDSApp() == DSApp_None) {
    CK_TraceStdErr("Creating CNS/DS Certificate: the card has no DS application\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  long r = 0;
  // This loads the main file, which the slot search, the availability check and WriteSlotStatus
  // all use through m_mainFile.
  if (!DSMainFile(false, &r)) return CKR_DEVICE_ERROR;
  const int max = std::min(m_mainFile->GetObjectsMaxCount(), static_cast<int>(kMaxDsSlots));
  int n = -1;
  if (WantsAutomaticDsSlot(tmpl, count)) {
    // Takes the lowest slot that has a private key but no certificate. With (key, certificate)
    // flags of (1,1), (0,0), (1,0) for slots 0 to 2, the result is slot 2, because slot 1 has no
    // key for the certificate to belong to.
    for (int i = 0; i < max && n < 0; ++i) {
      const _CNS_PrivKeyStatus st = m_mainFile->GetSlotStatus(i);
      if (st.privateKey == 1 && st.certificate == 0) n = i;
    }
    if (n < 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: no more DS slots available (max=%d)\n", max);
      return CKR_DEVICE_MEMORY;
    }
  } else {
    // With an explicit ID the caller names the slot. It must lie in 0 to max - 1 and have no
    // certificate yet; unlike in the automatic search, a private key in it is not required.
    n = profile.GetDSObjectSlot(tmpl, count, max);
    if (n < 0 || n >= max) {
      CK_TraceStdErr(
          "Creating CNS/DS Certificate: CKA_ID specified invalid or containing a 'slot-id' > %d \n",
          max - 1);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (m_mainFile->GetSlotStatus(n).certificate != 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: Cert slot %d not available\n", n);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  // Each slot has its own certificate file at a fixed distance from the base, so slot 2 uses the
  // base identifier plus 2.
  const unsigned short fid = static_cast<unsigned short>(m_settings.dsCertFileBase + n);
  r = SelectTargetDF(FS_DSRoot, false, 0);
  if (r != 0) return MapCardStatus(r);
  CK_RV rv = VerifyCnsPin();
  if (rv != CKR_OK) return rv;
  bool reuse = false;
  // The slot is marked free at this point, so a file that can still be selected is a leftover. If
  // deletion fails, that file stays the selected one and is written in place; if it succeeds, the
  // DS directory is selected again for the creation.
  if (SelectTargetDF(FS_DSRoot, true, fid) == 0) {
    // A file left by a destroyed certificate: replaced, or reused when it
    // cannot be deleted.
    reuse = m_card->DeleteFile(fid, 0) != 0;
    if (!reuse) {
      r = SelectTargetDF(FS_DSRoot, false, 0);
      if (r != 0) return MapCardStatus(r);
    }
  }
  bool created = false;
  if (!reuse) {
    // The file is made exactly as long as the certificate. Its first access conditions are
    // provisional: the content is written under them, and the final ones are set only afterwards.
    _M4_FileInfo_common info(0x00);
    info.fileDescriptor = 1;
    info.fileSize = static_cast<std::uint16_t>(value.length);
    info.fileId = fid;
    info.propWord = 1;
    r = m_card->CreateFile(&info);
    // A file that already exists is not an error here. It is selected and overwritten, and since
    // `created` stays false it is neither removed on failure nor given new access conditions.
    if (r != 0 && r != CSCardCardOSM4::kFileExists) {
      CK_TraceStdErr("Creating CNS/DS Certificate: unable to create cert file 0x%04X\n", fid);
      return MapCardStatus(r);
    }
    created = r == 0;
    if (!created) {
      r = SelectTargetDF(FS_DSRoot, true, fid);
      if (r != 0) return MapCardStatus(r);
    }
  }
  // A file made here does not stay behind, open to all, when it cannot be
  // finished.
  auto dropNew = [&] {
    if (created && SelectTargetDF(FS_DSRoot, false, 0) == 0) m_card->DeleteFile(fid, 0);
  };
  r = m_card->UpdateBinary(value.value, value.length, 0);
  if (r != 0) {
    CK_TraceStdErr("Creating CNS/DS Certificate: unable to write to cert file 0x%04X\n", fid);
    dropNew();
    return TooLongForFile(r) ? CKR_ATTRIBUTE_VALUE_INVALID : MapCardStatus(r);
  }
  if (created) {
    // The conditions start from 0xFF this time. Entry 0 is then set to 0x00, and entries 1 and 5
    // to the reference of the PIN that guards them. Later writes therefore meet these conditions,
    // which is why the content had to go in first.
    _M4_FileInfo_common info(0xFF);
    info.fileDescriptor = 1;
    info.fileSize = static_cast<std::uint16_t>(value.length);
    info.fileId = fid;
    info.propWord = 1;
    info.ac[0] = 0x00;
    info.ac[1] = info.ac[5] = m_settings.cnsPinRef2;
    r = m_card->PutDataFCI(&info);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS/DS Certificate: unable update ACs to cert file 0x%04X\n", fid);
      dropNew();
      return MapCardStatus(r);
    }
  }
  // The slot is marked as holding a certificate only once the file is complete. If this write
  // fails, the file remains, and the next creation in the slot finds and replaces it.
  r = WriteSlotStatus(n, 2, 1);
  if (r != 0) {
    CK_TraceStdErr("Creating CNS/DS Certificate: unable to update the main DS file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  const std::string lbl =
      label.present ? label.Text()
                    : ProfileString(profile.GetDS_Label(CCNSProfile::Certificate, n)).str();
  return AddCreated(cns::ObjectCode(static_cast<unsigned>(n), kKindCertificate, kAppDS),
                    CKO_CERTIFICATE, false, tmpl, count, own(lbl), false, object);
}

// ---- the CNS authentication key -------------------------------------------------------

namespace {

// What 3F01 holds, told by reading it.
enum class AuthFile { Transparent, RecordsErased, RecordsNone };

}  // namespace

// Loads the authentication key in a fixed order: template checks, a look at the public-key file,
// the PIN, the private parts in two commands, and the public key last. The public-key file is what
// the presence checks read, so a failure while the private parts are loading does not make the
// card appear to hold a key, and the call can be repeated.
CK_RV CSCCnsFs::CreateAuthPrivKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  CCNSProfile profile;
  profile.ReadProfile();
  const Given id = Take(CKA_ID, tmpl, count), label = Take(CKA_LABEL, tmpl, count);
  const Given modulus = Take(CKA_MODULUS, tmpl, count),
              privExp = Take(CKA_PRIVATE_EXPONENT, tmpl, count),
              pubExp = Take(CKA_PUBLIC_EXPONENT, tmpl, count);
  const Given p = Take(CKA_PRIME_1, tmpl, count), q = Take(CKA_PRIME_2, tmpl, count),
              dp = Take(CKA_EXPONENT_1, tmpl, count), dq = Take(CKA_EXPONENT_2, tmpl, count),
              qinv = Take(CKA_COEFFICIENT, tmpl, count);
  const bool cnsMark = GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS, tmpl, count) >= 0;

  // The size is the byte length times eight, so a 1024-bit modulus sent with a leading zero byte
  // counts as 129 * 8 = 1032 bits and is refused. A missing modulus gives 0, passes here and is
  // reported below as incomplete.
  const std::size_t bits = modulus.present ? 8 * modulus.length : 0;
  if (bits > 1024 && bits != 2048) {
    CK_TraceStdErr(
        "FS_2FFF::CreateObject: modulus length invalid: only 1024 and 2048 bits allowed\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!cnsMark && profile.GetCNSObjectSlot(tmpl, count, 1) == -1) {
    CK_TraceStdErr("Creating CNS PrivKey: specified CKA_ID not valid for a CNS object\n");
    return CKR_FUNCTION_FAILED;
  }
  if (!modulus.HasValue() || !privExp.HasValue() || !pubExp.HasValue()) {
    CK_TraceStdErr("Creating CNS PrivKey: Modulus or PrivExp or PubExp not specified\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const bool is2048 = bits == 2048;
  // The 2048-bit load is built from the CRT parts and not from the private exponent, so all five
  // are required. For 1024 bits they are not used.
  if (is2048 &&
      (!p.HasValue() || !q.HasValue() || !dp.HasValue() || !dq.HasValue() || !qinv.HasValue()))
    return CKR_TEMPLATE_INCOMPLETE;
  // What the card's key object takes: a 128-byte modulus with a private
  // exponent no longer; for 2048 bits primes of 128 bytes, the other CRT
  // parts of at most 128 (left-padded) and a 3-byte public exponent (the
  // card keeps three bytes of it).
  if (!is2048 && (modulus.length != 128 || privExp.length > 128 || pubExp.length > 8)) {
    CK_TraceStdErr("Creating CNS PrivKey: only 1024-bit keys or 2048-bit keys can be loaded\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (is2048 && (p.length != 128 || q.length != 128 || dp.length > 128 || dq.length > 128 ||
                 qinv.length > 128 || pubExp.length != 3)) {
    CK_TraceStdErr("Creating CNS PrivKey: 2048-bit key parts of unexpected length\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::string lbl;
  if (label.present) {
    lbl = label.Text();
  } else {
    lbl = ProfileString(profile.GetAuth_Label(CCNSProfile::PrivateKey, 0)).str();
    // Only the configured label is limited; one supplied by the caller is taken as it is.
    if (lbl.size() > kMaxConfiguredLabel) {
      CK_TraceStdErr("Creating CNS PrivKey: configured label longer than %u bytes\n",
                     static_cast<unsigned>(kMaxConfiguredLabel));
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }

  // The public-key file is examined before any key part goes out: a key it
  // cannot hold, or a live key, is refused with the card unchanged.
  long r = m_card->SelectEx(0x3F00, nullptr, 1);
  if (r == 0) r = m_card->SelectEx(m_settings.authPubKeyFile, nullptr, 2);
  if (r != 0) return MapCardStatus(r);
  // Set on each path that goes on to the key load. It decides later whether the public key is
  // written by offset, by record number or by appending.
  AuthFile layout;
  {
    unsigned char head[256];
    r = m_card->ReadBinary(0, sizeof head, head);
    if (r == 0) {
      layout = AuthFile::Transparent;
      if (cns::TransparentAuthKeyPresent(head, sizeof head)) {
        CK_TraceStdErr("Creating CNS PrivKey: a CNS key is present\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    } else if (r == 0x6981) {
      // A record's length must fit in one byte. With a 256-byte modulus it would be 256 + 2 = 258,
      // whereas 128 bytes give 130.
      if (is2048) {
        CK_TraceStdErr("Creating CNS PrivKey: the PubKey rec-file cannot hold a 2048-bit key\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      unsigned char record[5] = {};
      unsigned char len = sizeof record;
      // Five bytes are enough for the presence test. The length goes in as the buffer size and is
      // used afterwards as the number of bytes returned.
      r = m_card->ReadRecordTLV(0x10, record, &len);
      if (r == 0) {
        if (cns::AuthKeyRecordPresent(record, len)) {
          CK_TraceStdErr("Creating CNS PrivKey: a CNS key is present\n");
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        layout = AuthFile::RecordsErased;
      } else if (r == 0x6A83 || r == 0x6A82) {
        layout = AuthFile::RecordsNone;
      } else {
        return MapCardStatus(r);
      }
    } else {
      CK_TraceStdErr("Creating CNS PrivKey: error reading PubKey file: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return MapCardStatus(r);
    }
  }

  CK_RV rv = VerifyCnsPin();
  if (rv != CKR_OK) return rv;

  const unsigned char keyRef = m_settings.cnsKeyRef;
  if (is2048) {
    // The first block is P then Q, 128 bytes each. The second holds the coefficient, dP and dQ in
    // 128-byte fields, followed at offset 384 by the public exponent, whose 3 bytes leave the last
    // 5 of the 392 at zero.
    Secret first(256), second(392);
    std::memcpy(first.v.data(), p.value, 128);
    std::memcpy(first.v.data() + 128, q.value, 128);
    std::memcpy(second.v.data() + 128 - qinv.length, qinv.value, qinv.length);
    // Each part is right-aligned in its field. A dP of 127 bytes starts at 256 - 127 = 129, so
    // byte 128 stays zero as padding.
    std::memcpy(second.v.data() + 256 - dp.length, dp.value, dp.length);
    std::memcpy(second.v.data() + 384 - dq.length, dq.value, dq.length);
    std::memcpy(second.v.data() + 384, pubExp.value, pubExp.length);
    r = m_card->ChangeReferenceData(keyRef, 0x20, first.v.data(), 256, 1, nullptr, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating Modulus\n");
      return MapCardStatus(r);
    }
    r = m_card->ChangeReferenceData(keyRef, 0x21, second.v.data(), 392, 1, nullptr, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating PrivExp\n");
      return MapCardStatus(r);
    }
  } else {
    Secret modBlock(130), expBlock(130);
    // The available room is passed by address, so it is set to 130 again before the second call.
    // Both calls get the modulus length as width, which gives a shorter private exponent the same
    // width as the modulus.
    unsigned char room = 130;
    const unsigned char width = static_cast<unsigned char>(modulus.length);
    CSCardCardOSM4::CCMS_Write(privExp.value, static_cast<unsigned char>(privExp.length),
                               expBlock.v.data(), &room, width);
    room = 130;
    CSCardCardOSM4::CCMS_Write(modulus.value, static_cast<unsigned char>(modulus.length),
                               modBlock.v.data(), &room, width);
    r = m_card->ChangeReferenceData(keyRef, 0x20, modBlock.v.data(), 130, 0, nullptr, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating Modulus\n");
      return MapCardStatus(r);
    }
    r = m_card->ChangeReferenceData(keyRef, 0x21, expBlock.v.data(), 130, 0, nullptr, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating PrivExp\n");
      return MapCardStatus(r);
    }
  }

  // The public key.
  r = m_card->SelectEx(0x3F00, nullptr, 1);
  if (r == 0) r = m_card->SelectEx(m_settings.authPubKeyFile, nullptr, 2);
  if (r != 0) return MapCardStatus(r);
  if (layout == AuthFile::Transparent) {
    // The exponent is right-aligned in 8 bytes: 01 00 01 becomes 00 00 00 00 00 01 00 01. It is
    // written at offset 256 for both key sizes, just past the space a 2048-bit modulus takes.
    unsigned char field[8] = {};
    std::memcpy(field + 8 - pubExp.length, pubExp.value, pubExp.length);
    r = m_card->UpdateBinary(modulus.value, modulus.length, 0);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating PubKey file: Modulus\n");
      return MapCardStatus(r);
    }
    r = m_card->UpdateBinary(field, sizeof field, 256);
    if (r != 0) return MapCardStatus(r);
  } else {
    const std::size_t n = modulus.length, e = pubExp.length;
    // Each record is a tag, a length, an inner length and a zero byte before the number. A
    // 128-byte modulus gives 10 82 81 00 and 132 bytes in all; the exponent 01 00 01 gives 11 05
    // 04 00 01 00 01.
    std::vector<unsigned char> rec1 = {0x10, static_cast<unsigned char>(n + 2),
                                       static_cast<unsigned char>(n + 1), 0x00};
    rec1.insert(rec1.end(), modulus.value, modulus.value + n);
    std::vector<unsigned char> rec2 = {0x11, static_cast<unsigned char>(e + 2),
                                       static_cast<unsigned char>(e + 1), 0x00};
    rec2.insert(rec2.end(), pubExp.value, pubExp.value + e);
    const unsigned char l1 = static_cast<unsigned char>(rec1.size()),
                        l2 = static_cast<unsigned char>(rec2.size());
    // Existing records are overwritten by number, modulus first and exponent second. Appending
    // keeps the same order.
    if (layout == AuthFile::RecordsErased) {
      r = m_card->UpdateRecord(0x04, 1, rec1.data(), l1);
      if (r != 0) {
        CK_TraceStdErr("Creating CNS PrivKey: error updating PubKey rec-file: Modulus\n");
        return MapCardStatus(r);
      }
      r = m_card->UpdateRecord(0x04, 2, rec2.data(), l2);
      if (r != 0) {
        CK_TraceStdErr("Creating CNS PrivKey: error updating PubKey rec-file: PubExp\n");
        return MapCardStatus(r);
      }
    } else {
      r = m_card->AppendRecord(rec1.data(), l1);
      if (r != 0) {
        CK_TraceStdErr("Creating CNS PrivKey: error adding PubKey rec-file: Modulus\n");
        return MapCardStatus(r);
      }
      r = m_card->AppendRecord(rec2.data(), l2);
      if (r != 0) {
        CK_TraceStdErr("Creating CNS PrivKey: error adding PubKey rec-file: PubExp\n");
        return MapCardStatus(r);
      }
    }
  }

  // The key attributes of the enumeration, without the two it learns from
  // the card (always-authenticate, modulus bits).
  const std::string idText = id.Text();
  CK_BBOOL decrypt = CK_TRUE;
  CK_ULONG keyBits = bits;
  std::vector<CK_ATTRIBUTE> own = cns::PrivateKeyTemplate(lbl, idText, &decrypt, &keyBits);
  // This drops the last two entries, so it depends on PrivateKeyTemplate ending with those
  // attributes. Adding one at the end of that template means changing this line too.
  own.resize(own.size() - 2);
  // The caller's template is deliberately not handed on, because it carries the private exponent
  // and the primes. The object gets only the attributes built here.
  return AddCreated(cns::ObjectCode(0, kKindPrivateKey, kAppCNS), CKO_PRIVATE_KEY, true, nullptr, 0,
                    own, is2048, object);
}

// Writes nothing to the card. It confirms that the public half is already in the key file and then
// registers an object for it, so the private key has to come first.
CK_RV CSCCnsFs::CreateAuthPubKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  CCNSProfile profile;
  profile.ReadProfile();
  const std::string authId = ProfileString(profile.GetAuth_ID(0)).str();
  const Given id = Take(CKA_ID, tmpl, count), label = Take(CKA_LABEL, tmpl, count);
  const bool cnsMark = GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS, tmpl, count) >= 0;
  if (!cnsMark && profile.GetCNSObjectSlot(tmpl, count, 1) == -1) {
    CK_TraceStdErr("Creating CNS PubKey: specified CKA_ID not valid for a CNS object\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The key records must be there: written by the private key's creation
  // or by the card's key generation.
  static const unsigned short kPath = 0x3F01;
  long r = m_card->PathSelectWORD(&kPath, 1, 0);
  bool present = false, transparent = false;
  if (r == 0) {
    // The modulus record must hold a key, not the erased pattern.
    unsigned char record[5] = {};
    unsigned char len = sizeof record;
    // Records are tried first, and the transparent layout only when the card answers 6981. Any
    // other error leaves `present` false and ends as a missing key.
    r = m_card->ReadRecordTLV(0x10, record, &len);
    if (r == 0) {
      present = cns::AuthKeyRecordPresent(record, len);
    } else if (r == 0x6981) {
      unsigned char head[256];
      r = m_card->ReadBinary(0, sizeof head, head);
      transparent = present = r == 0 && cns::TransparentAuthKeyPresent(head, sizeof head);
    }
  }
  if (!present) {
    CK_TraceStdErr("Creating CNS PubKey: PrivKey MUST be created before PubKey\n");
    return CKR_DEVICE_ERROR;
  }
  const std::string lbl =
      label.present ? label.Text()
                    : ProfileString(profile.GetAuth_Label(CCNSProfile::PublicKey, 0)).str();
  // The caller's ID is kept only together with the CNS marker. Otherwise the configured
  // authentication ID is used.
  const std::string idText = cnsMark && id.HasValue() ? id.Text() : authId;
  // A transparent file holds the modulus of the key loaded there.
  const CObjectHandle2* priv =
      GetObjectFromInternalHandle(cns::ObjectCode(0, kKindPrivateKey, kAppCNS));
  // The presence test does not give the key size, so it is taken from the registered private key
  // object. Without that object, or with a record file, the key is described as 1024 bits.
  const bool is2048 = transparent && priv && priv->is2048();
  CK_BBOOL trusted = CK_FALSE;
  CK_ULONG keyBits = is2048 ? 2048 : 1024;
  std::vector<CK_ATTRIBUTE> own = cns::PublicKeyTemplate(lbl, idText, &trusted, &keyBits);
  // Relies on the modulus bits being the last entry of PublicKeyTemplate.
  own.resize(own.size() - 1);  // no modulus bits
  return AddCreated(cns::ObjectCode(0, kKindPublicKey, kAppCNS), CKO_PUBLIC_KEY, true, nullptr, 0,
                    own, is2048, object);
}

// ---- PDATA -----------------------------------------------------------------------------

CK_RV CSCCnsFs::CreateUserDataObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  CCNSProfile profile;
  profile.ReadProfile();
  // The label comes from the configuration and is also used as CKA_APPLICATION. It is set over any
  // label in the caller's template.
  const std::string lbl = ProfileString(profile.GetPdata_Label()).str();
  const Given value = Take(CKA_VALUE, tmpl, count), oid = Take(CKA_OBJECT_ID, tmpl, count);
  if (!value.HasValue()) {
    CK_TraceStdErr("Creating PDATA: CKA_VALUE not specified\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (!GetCNSAppPresent()) return CKR_TEMPLATE_INCONSISTENT;
  // The file is written under the CNS PIN of the login, not under whatever
  // the card still remembers after a logout.
  CK_RV rv = VerifyCnsPin();
  if (rv != CKR_OK) return rv;
  long r = SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[1]);
  if (r != 0) return MapCardStatus(r);
  unsigned char first = 0;
  // The first byte decides whether the file already holds data. Existing data is refused, not
  // replaced, so the check must come before the update.
  r = m_card->ReadBinary(0, 1, &first);
  if (r != 0) {
    CK_TraceStdErr("Creating PDATA: error reading PDATA file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  if (cns::PdataPresent(first)) {
    CK_TraceStdErr("Creating PDATA: can't overwrite existing PDATA\n");
    return CKR_FUNCTION_FAILED;
  }
  r = m_card->UpdateBinary(value.value, value.length, 0);
  // Tested before the general error so that data too long for the file is reported as a bad value.
  // A status of 0 does not match and passes both tests.
  if (TooLongForFile(r)) {
    CK_TraceStdErr(
        "Creating PDATA: error updating PDATA file: lRes=0x%08X, specified data too long\n",
        static_cast<unsigned>(r));
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (r != 0) {
    CK_TraceStdErr("Creating PDATA: error updating PDATA file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The value and the object identifier point straight into the caller's template, and a missing
  // identifier becomes an empty attribute. The array is used only within this call, while the
  // template is still valid.
  const std::vector<CK_ATTRIBUTE> own = {
      {CKA_VALUE, const_cast<unsigned char*>(value.value), value.length},
      Bytes(CKA_LABEL, lbl),
      Bytes(CKA_APPLICATION, lbl),
      {CKA_TOKEN, &yes, 1},
      {CKA_MODIFIABLE, &no, 1},
      {CKA_OBJECT_ID, oid.HasValue() ? const_cast<unsigned char*>(oid.value) : nullptr,
       oid.HasValue() ? oid.length : 0}};
  return AddCreated(cns::ObjectCode(0, kKindData, kAppCNS), CKO_DATA, false, tmpl, count, own,
                    false, object);
}
