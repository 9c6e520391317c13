// Objects of the CNS token: the list derived from the card layout, the
// search behind C_FindObjects, the attributes read from card files.
#include "CKProfile.h"
#include "CKTemplate.h"
#include "CKX509Attr.h"
#include "CKTrace.h"
#include "CnsInternal.h"
#include "CnsRecords.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using cns::ProfileString;

// What a requested attribute needs: nothing, the card-file attributes, or
// nothing because the object never has it.
enum class Need { None, Fill, Unknown };

// Decides whether a request has to go to the card. The answer depends on the object kind: a
// modulus asked of a certificate, or a value asked of a key, causes no read because no Fill method
// would supply it.
Need NeedOf(CK_ATTRIBUTE_TYPE t, unsigned kind) {
  switch (t) {
    case CKA_CLASS:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_LABEL:
    case CKA_APPLICATION:
    case CKA_OBJECT_ID:
    case CKA_CERTIFICATE_TYPE:
    case CKA_TRUSTED:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_MODIFIABLE: return Need::None;
    case CKA_SUBJECT: return Need::Fill;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT: return kind <= CSCCnsFs::kKindPrivateKey ? Need::Fill : Need::None;
    case CKA_VALUE:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
      return kind == CSCCnsFs::kKindCertificate || kind == CSCCnsFs::kKindData ? Need::Fill
                                                                               : Need::None;
    default:
      // The standard numbers CKA_ID to CKA_DERIVE 0x102 to 0x10C, which takes in the usage flags
      // between them. These come from the templates set at enumeration, so no file is read for
      // them.
      if (t >= CKA_ID && t <= CKA_DERIVE) return Need::None;
      if (t >= CKA_EXTRACTABLE && t <= CKA_ALWAYS_SENSITIVE) return Need::None;
      return Need::Unknown;
  }
}

// One such attribute is enough, since filling reads all the card-file attributes of the object in
// one go.
bool TemplateNeedsFill(const CK_ATTRIBUTE* tmpl, CK_ULONG count, unsigned kind) {
  for (CK_ULONG i = 0; i < count; ++i)
    if (NeedOf(tmpl[i].type, kind) == Need::Fill) return true;
  return false;
}

// Search state kept in the session's cookie.
constexpr std::size_t kCookieSize = 2048;
// The count is kept in a single byte, hence 255. With 8-byte handles, 255 of them take bytes 0 to
// 2039 and end just before the position byte at 2040; a larger limit would overwrite it.
constexpr std::size_t kCookieMaxHandles = 255;
constexpr std::size_t kCookiePos = 2040;
constexpr std::size_t kCookieCount = 2041;

}  // namespace

// ---- object list ---------------------------------------------------------------

CObjectHandle2* CSCCnsFs::GetObjectFromHandle(CK_OBJECT_HANDLE handle) {
  // The pointer still belongs to m_objects: it dangles once RemoveObjectHandle or
  // ClearObjectHandles has dropped the object.
  for (const auto& o : m_objects)
    if (o->ModuleHandle() == handle) return o.get();
  return nullptr;
}

// Searches by the code built with ObjectCode (slot, kind, application) instead of the handle given
// to callers. MakeObject uses it to notice an object that is already listed.
CObjectHandle2* CSCCnsFs::GetObjectFromInternalHandle(unsigned code) {
  for (const auto& o : m_objects)
    if (o->Code() == code) return o.get();
  return nullptr;
}

// Takes ownership. A null object or one whose handle is already listed is refused with
// CK_INVALID_HANDLE, and the refused object is destroyed when the parameter goes.
CK_OBJECT_HANDLE CSCCnsFs::AddObject(std::unique_ptr<CObjectHandle2> obj) {
  if (!obj || GetObjectFromHandle(obj->ModuleHandle())) return CK_INVALID_HANDLE;
  // Read before the move, which leaves obj empty.
  const CK_OBJECT_HANDLE handle = obj->ModuleHandle();
  m_objects.push_back(std::move(obj));
  return handle;
}

bool CSCCnsFs::RemoveObjectHandle(CK_OBJECT_HANDLE handle) {
  for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
    if ((*it)->ModuleHandle() == handle) {
      // Erasing invalidates the iterator, so the loop has to end here.
      m_objects.erase(it);
      return true;
    }
  }
  return false;
}

// Resetting m_enumerated along with the list makes the next GetAllObjects look at the card again;
// with the flag left set, the list would stay empty.
void CSCCnsFs::ClearObjectHandles() {
  m_objects.clear();
  m_enumerated = false;
}

CK_RV CSCCnsFs::MakeObject(unsigned code, CK_OBJECT_CLASS cls, bool isPrivate,
                           const std::vector<CK_ATTRIBUTE>& tmpl, bool is2048) {
  // An object already listed is kept as it is and counts as success. This lets an enumeration that
  // failed halfway, or one run after single objects were removed, be repeated without duplicates.
  if (GetObjectFromInternalHandle(code)) return CKR_OK;
  auto obj = std::make_unique<CObjectHandle2>();
  obj->SetTokenHandle(code);
  obj->SetObjectClass(cls);
  obj->SetPrivate(isPrivate ? 1 : 0);
  obj->SetAttributeValue(tmpl.data(), tmpl.size());
  obj->Set2048(is2048);
  return AddObject(std::move(obj)) == CK_INVALID_HANDLE ? CKR_GENERAL_ERROR : CKR_OK;
}

// ---- enumeration ----------------------------------------------------------------

namespace cns {

namespace {
// Not const because CK_ATTRIBUTE carries a plain void pointer. They live at namespace scope
// because the returned templates point at them after the functions below have ended.
CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;
CK_KEY_TYPE kRsa = CKK_RSA;
}  // namespace

// Describes a key that can sign and cannot leave the token. The caller chooses the decrypt flag:
// GetAllObjects passes false for DS keys and true for the CNS key. Modulus and exponent are
// missing here because FillKey reads them from the card on demand.
std::vector<CK_ATTRIBUTE> PrivateKeyTemplate(const std::string& label, const std::string& id,
                                             CK_BBOOL* decrypt, CK_ULONG* bits) {
  return std::vector<CK_ATTRIBUTE>{
      {CKA_SIGN, &kYes, 1},
      {CKA_DECRYPT, decrypt, 1},
      {CKA_LABEL, label.empty() ? nullptr : const_cast<char*>(label.data()), label.size()},
      {CKA_ID, id.empty() ? nullptr : const_cast<char*>(id.data()), id.size()},
      {CKA_TOKEN, &kYes, 1},
      {CKA_MODIFIABLE, &kNo, 1},
      {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
      {CKA_DERIVE, &kNo, 1},
      {CKA_LOCAL, &kYes, 1},
      {CKA_SUBJECT, nullptr, 0},
      {CKA_SENSITIVE, &kYes, 1},
      {CKA_SIGN_RECOVER, &kNo, 1},
      {CKA_UNWRAP, &kNo, 1},
      {CKA_EXTRACTABLE, &kNo, 1},
      {CKA_ALWAYS_SENSITIVE, &kYes, 1},
      {CKA_NEVER_EXTRACTABLE, &kYes, 1},
      // The token verifies the DS PIN itself for each signature: the
      // caller never logs in per operation.
      {CKA_ALWAYS_AUTHENTICATE, &kNo, 1},
      {CKA_MODULUS_BITS, bits, sizeof *bits}};
}

// The trusted flag is the caller's: GetAllObjects passes true for DS slots and false for the CNS
// key. Verify, encrypt and wrap are all off, so the object serves to publish the key's attributes.
std::vector<CK_ATTRIBUTE> PublicKeyTemplate(const std::string& label, const std::string& id,
                                            CK_BBOOL* trusted, CK_ULONG* bits) {
  return std::vector<CK_ATTRIBUTE>{
      {CKA_VERIFY, &kNo, 1},
      {CKA_ENCRYPT, &kNo, 1},
      {CKA_LABEL, label.empty() ? nullptr : const_cast<char*>(label.data()), label.size()},
      {CKA_ID, id.empty() ? nullptr : const_cast<char*>(id.data()), id.size()},
      {CKA_TRUSTED, trusted, 1},
      {CKA_TOKEN, &kYes, 1},
      {CKA_MODIFIABLE, &kNo, 1},
      {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
      {CKA_DERIVE, &kNo, 1},
      {CKA_LOCAL, &kYes, 1},
      {CKA_SUBJECT, nullptr, 0},
      {CKA_VERIFY_RECOVER, &kNo, 1},
      {CKA_WRAP, &kNo, 1},
      {CKA_MODULUS_BITS, bits, sizeof *bits}};
}

}  // namespace cns

// Builds the list from presence marks: DS slots from the main file's status bytes, CNS objects
// from the first bytes of their files. File contents are left to FillObjectAttributes. Once it has
// succeeded, later calls return at once until ClearObjectHandles resets the flag.
CK_RV CSCCnsFs::GetAllObjects() {
  if (m_enumerated) return CKR_OK;
  CCNSProfile profile;
  profile.ReadProfile();
  CK_RV rv = CKR_OK;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;

  auto privTemplate = [&](const std::string& label, const std::string& id, CK_BBOOL* decrypt,
                          CK_ULONG* bits) {
    return cns::PrivateKeyTemplate(label, id, decrypt, bits);
  };
  auto pubTemplate = [&](const std::string& label, const std::string& id, CK_BBOOL* trusted,
                         CK_ULONG* bits) {
    return cns::PublicKeyTemplate(label, id, trusted, bits);
  };
  auto certTemplate = [&](const std::string& label, const std::string& id, CK_BBOOL* trusted) {
    return std::vector<CK_ATTRIBUTE>{
        {CKA_LABEL, label.empty() ? nullptr : const_cast<char*>(label.data()), label.size()},
        {CKA_ID, id.empty() ? nullptr : const_cast<char*>(id.data()), id.size()},
        {CKA_TRUSTED, trusted, 1},
        {CKA_TOKEN, &yes, 1},
        {CKA_MODIFIABLE, &no, 1},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
  };

  if (GetDSApp() != DSApp_None) {
    long status = 0;
    const CnsMainFile* mf = DSMainFile(false, &status);
    // The DS application is there but its main file cannot be had: the CNS part below is skipped
    // as well, and the caller gets an error instead of half a list.
    if (!mf) {
      rv = CKR_DEVICE_ERROR;
    } else {
      // The count may exceed the slots the version serves: version 0x10 counts 6, yet slots 3 to 5
      // answer 02 02 02. None of these bytes is 1, so nothing is listed for them.
      const int slots = std::min(mf->GetObjectsMaxCount(), static_cast<int>(kMaxDsSlots));
      for (int n = 0; n < slots; ++n) {
        const _CNS_PrivKeyStatus st = mf->GetSlotStatus(n);
        // One ID for the private key, public key and certificate of the slot, so that a caller can
        // pair them by CKA_ID.
        const std::string id = ProfileString(profile.GetDS_ID(n)).str();
        // Slots 3 to 5 hold 2048-bit keys.
        const bool is2048 = n >= 3;
        CK_ULONG bits = is2048 ? 2048 : 1024;
        CK_BBOOL dsDecrypt = CK_FALSE, dsTrusted = CK_TRUE;
        const unsigned un = static_cast<unsigned>(n);
        if (st.privateKey == 1) {
          const std::string label =
              ProfileString(profile.GetDS_Label(CCNSProfile::PrivateKey, n)).str();
          // The code for slot 3 starts from 0x8000 | 3 << 8 = 0x8300, to which the kind and
          // application are added. The slot must stay in it, since SelectObjectFile later derives
          // the file from the slot.
          MakeObject(cns::ObjectCode(un, kKindPrivateKey, kAppDS), CKO_PRIVATE_KEY, true,
                     privTemplate(label, id, &dsDecrypt, &bits), is2048);
        }
        if (st.publicKey == 1) {
          const std::string label =
              ProfileString(profile.GetDS_Label(CCNSProfile::PublicKey, n)).str();
          MakeObject(cns::ObjectCode(un, kKindPublicKey, kAppDS), CKO_PUBLIC_KEY, false,
                     pubTemplate(label, id, &dsTrusted, &bits), is2048);
        }
        // The status byte alone does not suffice: the file must also be selectable. A slot marked
        // present whose certificate file is gone is left out.
        if (st.certificate == 1 &&
            SelectTargetDF(FS_DSRoot, true,
                           static_cast<unsigned short>(m_settings.dsCertFileBase + n)) == 0) {
          const std::string label =
              ProfileString(profile.GetDS_Label(CCNSProfile::Certificate, n)).str();
          MakeObject(cns::ObjectCode(un, kKindCertificate, kAppDS), CKO_CERTIFICATE, false,
                     certTemplate(label, id, &dsTrusted), is2048);
        }
      }
    }
  }

  if (rv == CKR_OK && GetCNSAppPresent()) {
    // Shared by the CNS key pair and its certificate, as for a DS slot.
    const std::string id = ProfileString(profile.GetAuth_ID(0)).str();
    CK_BBOOL cnsDecrypt = CK_TRUE, cnsTrusted = CK_FALSE;
    if (SelectTargetDF(FS_MF, true, m_settings.authPubKeyFile) == 0) {
      unsigned char record[5] = {};
      unsigned char len = sizeof record;
      // The first five bytes are asked for, as many as the distinctive start 10 82 FF FF FF of the
      // record that EraseAuthKeyRecord writes.
      const long r = m_card->ReadRecordTLV(0x10, record, &len);
      bool present = r == 0 && cns::AuthKeyRecordPresent(record, len), is2048 = false;
      // 69 81 says that the command does not fit the file's structure, so the file is read again
      // as a transparent one.
      if (r == 0x6981) {
        // A transparent file: the modulus at 0, 256 bytes for a 2048-bit key.
        unsigned char head[256];
        present = m_card->ReadBinary(0, sizeof head, head) == 0 &&
                  cns::TransparentAuthKeyPresent(head, sizeof head);
        // A 1024-bit modulus ends at byte 127. Any nonzero byte from 128 to 255 therefore marks a
        // 2048-bit key.
        is2048 = present && std::any_of(head + 128, head + 256, [](unsigned char b) { return b; });
      }
      // Both key objects hang on this one public key record. That is why destroying the private
      // key object leaves the card unchanged and the object returns with a new enumeration, while
      // erasing the record makes both disappear from it.
      if (present) {
        CK_ULONG keyBits = is2048 ? 2048 : 1024;
        const std::string pubLabel =
            ProfileString(profile.GetAuth_Label(CCNSProfile::PublicKey, 0)).str();
        MakeObject(cns::ObjectCode(0, kKindPublicKey, kAppCNS), CKO_PUBLIC_KEY, false,
                   pubTemplate(pubLabel, id, &cnsTrusted, &keyBits), is2048);
        const std::string privLabel =
            ProfileString(profile.GetAuth_Label(CCNSProfile::PrivateKey, 0)).str();
        MakeObject(cns::ObjectCode(0, kKindPrivateKey, kAppCNS), CKO_PRIVATE_KEY, true,
                   privTemplate(privLabel, id, &cnsDecrypt, &keyBits), is2048);
      }
    }
    unsigned char first = 0;
    // 0x30 is the DER tag of a SEQUENCE, with which a certificate starts. DestroyObject overwrites
    // this byte with FF, so a destroyed certificate fails the test here.
    if (SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[0]) == 0 &&
        m_card->ReadBinary(0, 1, &first) == 0 && first == 0x30) {
      const std::string label =
          ProfileString(profile.GetAuth_Label(CCNSProfile::Certificate, 0)).str();
      MakeObject(cns::ObjectCode(0, kKindCertificate, kAppCNS), CKO_CERTIFICATE, false,
                 certTemplate(label, id, &cnsTrusted), false);
    }
    first = 0;
    // The data object has no DER start to look for; its first byte is judged by PdataPresent.
    if (SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[1]) == 0 &&
        m_card->ReadBinary(0, 1, &first) == 0 && cns::PdataPresent(first)) {
      const std::string label = ProfileString(profile.GetPdata_Label()).str();
      // The data object has no CKA_ID, and the same label also serves as its application name.
      std::vector<CK_ATTRIBUTE> t = {
          {CKA_LABEL, label.empty() ? nullptr : const_cast<char*>(label.data()), label.size()},
          {CKA_APPLICATION, label.empty() ? nullptr : const_cast<char*>(label.data()),
           label.size()},
          {CKA_TOKEN, &yes, 1},
          {CKA_MODIFIABLE, &no, 1}};
      MakeObject(cns::ObjectCode(0, kKindData, kAppCNS), CKO_DATA, false, t, false);
    }
  }
  // Set on success alone, so that a search after a card error tries again.
  m_enumerated = rv == CKR_OK;
  return rv;
}

// ---- card-file attributes -----------------------------------------------------------

long CSCCnsFs::SelectObjectFile(CObjectHandle2* obj, const char* who) {
  // Makes the file behind an object the current one, so the reads and writes that follow act on
  // it. The result is 0, a card status, or -1 for a kind and application that have no file;
  // callers turn -1 into CKR_FUNCTION_FAILED instead of mapping it as a card status.
  const unsigned app = obj->Application();
  const unsigned short n = static_cast<unsigned short>(obj->Slot());
  switch (obj->Kind()) {
    case kKindPublicKey:
    case kKindPrivateKey:
      // A private key leads to the public key file too: modulus and exponent are the same for both
      // halves, and they are what FillKey wants.
      if (app == kAppCNS) return SelectTargetDF(FS_MF, true, m_settings.authPubKeyFile);
      if (app == kAppDS)
        return SelectTargetDF(FS_DSDF, true,
                              static_cast<unsigned short>(m_settings.dsPubKeyFileBase + n));
      break;
    // DS certificate files are numbered from a base: slot 2 is dsCertFileBase + 2.
    case kKindCertificate:
      if (app == kAppCNS) return SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[0]);
      if (app == kAppDS)
        return SelectTargetDF(FS_DSRoot, true,
                              static_cast<unsigned short>(m_settings.dsCertFileBase + n));
      break;
    case kKindData:
      if (app == kAppCNS) return SelectTargetDF(FS_CNS, true, m_settings.cnsFiles[1]);
      break;
    default: break;
  }
  CK_TraceStdErr("%s: internal error: object sub-type unexpected %d\n", who, static_cast<int>(app));
  return -1;
}

// Reads modulus and public exponent from one of two layouts: a transparent file with both at fixed
// offsets, or records tagged 10 and 11. The object is marked filled after both have been stored,
// so a later request does not go back to the card.
CK_RV CSCCnsFs::FillKey(CObjectHandle2* obj) {
  // A CNS key loaded at 2048 bits lies in a transparent file too.
  const bool is2048 = (obj->Application() == kAppDS && obj->Slot() >= 3) || obj->is2048();
  bool transparent = is2048;
  // For a smaller key the layout is not known beforehand. A file 811F under the master file 3F00
  // marks the transparent one, the same marker that EraseAuthKeyRecord tests.
  if (!transparent)
    transparent =
        m_card->SelectEx(0x3F00, nullptr, 1) == 0 && m_card->SelectEx(0x811F, nullptr, 2) == 0;
  // Has to follow the marker probe, which changes the current file; the other way round, the reads
  // below would hit the wrong one.
  long r = SelectObjectFile(obj, "CNS_GetAttribute");
  if (r == -1) return CKR_FUNCTION_FAILED;
  if (r != 0) return MapCardStatus(r);
  // The read below takes 256 bytes for either size, but a 1024-bit key hands on just the first 128
  // as its modulus.
  const std::size_t modulusLength = is2048 ? 256 : 128;
  if (transparent) {
    unsigned char buf[256];
    r = m_card->ReadBinary(0, 256, buf);
    if (r == 0) {
      CK_ATTRIBUTE mod{CKA_MODULUS, buf, modulusLength};
      obj->SetAttributeValue(&mod, 1);
      unsigned char exp[cns::kTransparentExponentLength];
      r = m_card->ReadBinary(cns::kTransparentExponentOffset, sizeof exp, exp);
      // The modulus is already stored at this point, but the object stays unfilled, so the next
      // request reads both again.
      if (r != 0) return MapCardStatus(r);
      CK_ATTRIBUTE e{CKA_PUBLIC_EXPONENT, exp, sizeof exp};
      obj->SetAttributeValue(&e, 1);
      obj->SetFilled(true);
      return CKR_OK;
    }
    // 69 81 means the file holds records in spite of the marker, and the record layout below is
    // tried. Another status is a real error and ends here.
    if (r != 0x6981) return MapCardStatus(r);
  }
  unsigned char buf[255];
  // Goes in as the room in buf and comes back as the length read. Its type limits it to 255, hence
  // the size of buf.
  unsigned char len = sizeof buf;
  r = m_card->ReadRecordTLVStrip(0x10, buf, &len);
  if (r != 0) return MapCardStatus(r);
  std::vector<unsigned char> modulus, exponent;
  // The record layout is read for 1024-bit keys, so 128 modulus bytes are expected.
  if (!cns::ModulusFromRecord(buf, len, 128, modulus)) {
    CK_TraceStdErr("CNS_GetAttribute: modulus record of unexpected length %u\n",
                   static_cast<unsigned>(len));
    return CKR_OK;
  }
  // Restored because the first read replaced it with the length of the modulus record.
  len = sizeof buf;
  r = m_card->ReadRecordTLVStrip(0x11, buf, &len);
  if (r != 0) return MapCardStatus(r);
  if (!cns::ExponentFromRecord(buf, len, exponent)) {
    CK_TraceStdErr("CNS_GetAttribute: exponent record of unexpected length %u\n",
                   static_cast<unsigned>(len));
    return CKR_FUNCTION_FAILED;
  }
  // Stored together, after both records have been decoded, so a failure in the second leaves no
  // modulus without its exponent.
  CK_ATTRIBUTE a[2] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                       {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
  obj->SetAttributeValue(a, 2);
  obj->SetFilled(true);
  return CKR_OK;
}

namespace {
// The certificate-derived attributes of a DER certificate; false when it
// cannot be decoded.
bool CertificateAttributes(const unsigned char* der, std::size_t len,
                           std::vector<std::vector<unsigned char>>& values,
                           std::vector<CK_ATTRIBUTE_TYPE>& types) {
  // The two output vectors run in parallel: an attribute that cannot be decoded still gets its
  // type and an empty value, so index i means the same in both. Callers depend on this,
  // FillCertificate to skip the empty ones and SetAttributeValue to clear the old ones.
  static const CK_ATTRIBUTE_TYPE kTypes[3] = {CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ISSUER};
  bool any = false;
  for (CK_ATTRIBUTE_TYPE t : kTypes) {
    CK_ULONG n = 0;
    std::vector<unsigned char> v;
    // The call without a buffer asks for the length, the second one fetches the value.
    if (GetX509Attr(t, der, len, nullptr, &n) && n > 0) {
      v.resize(n);
      if (!GetX509Attr(t, der, len, v.data(), &n))
        v.clear();
      else
        v.resize(n);
    }
    any = any || !v.empty();
    types.push_back(t);
    values.push_back(std::move(v));
  }
  return any;
}
}  // namespace

namespace {
// A READ BINARY status that says the file ends before the bytes asked for.
bool PastEndOfFile(long status) {
  // In ISO 7816-4, 6B00 stands for wrong parameters, here an offset outside the file, and 6282 for
  // a file that ended before the requested length was read.
  return status == 0x6B00 || status == 0x6282 || status == CSCard::kBadLength;
}
}  // namespace

// A certificate file that gives no certificate (no DER header, or a header
// that claims more than the file holds) answers CKR_DEVICE_ERROR; one that
// really holds more than the token reads, oqp11::kCertificateTooLarge. The
// cause goes to the trace.
CK_RV CSCCnsFs::FillCertificate(CObjectHandle2* obj) {
  long r = SelectObjectFile(obj, "CNS_GetAttribute");
  if (r == -1) return CKR_FUNCTION_FAILED;
  if (r != 0) return MapCardStatus(r);
  // Needed for the trace messages alone; the file is already selected.
  const unsigned file = obj->Application() == kAppCNS ? m_settings.cnsFiles[0]
                                                      : m_settings.dsCertFileBase + obj->Slot();
  unsigned char head[6];
  r = m_card->ReadBinary(0, sizeof head, head);
  if (r != 0) {
    CK_TraceStdErr("CNS_GetAttribute: error reading certificate header: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  // The length comes from the DER header, because the file may be longer than its certificate. A
  // start of 30 82 03 10 stands for 4 header bytes and 0x310 = 784 content bytes, 788 in all.
  const std::size_t claimed = cns::DeclaredCertificateLength(head, sizeof head);
  if (claimed == 0) {
    CK_TraceStdErr("CNS_GetAttribute: certificate file %04X unreadable: the file holds no DER "
                   "certificate (it starts %02X %02X %02X)\n",
                   file, head[0], head[1], head[2]);
    return CKR_DEVICE_ERROR;
  }
  if (claimed > cns::kMaxCertificateFile) {
    // Does the file reach past what the token reads? Then the certificate
    // is there and too large; else its header claims more than the file.
    unsigned char probe = 0;
    // Offsets count from 0, so this is the first byte beyond the largest certificate read here.
    // One byte is enough to learn whether the file reaches that far.
    r = m_card->ReadBinary(static_cast<unsigned short>(cns::kMaxCertificateFile), 1, &probe);
    if (r == 0) {
      CK_TraceStdErr("CNS_GetAttribute: certificate file %04X of %zu bytes is too large: the token "
                     "reads certificates of up to %zu bytes\n",
                     file, claimed, cns::kMaxCertificateFile);
      return oqp11::kCertificateTooLarge;
    }
    // A removed card or a refused read says nothing about the file's length, so it is reported as
    // itself.
    if (!PastEndOfFile(r)) return MapCardStatus(r);
    CK_TraceStdErr("CNS_GetAttribute: certificate file %04X unreadable: its header claims %zu "
                   "bytes, the file holds fewer than %zu\n",
                   file, claimed, cns::kMaxCertificateFile + 1);
    return CKR_DEVICE_ERROR;
  }
  // Sized to the certificate, so that padding behind it in the file does not get into CKA_VALUE.
  std::vector<unsigned char> der(claimed);
  r = m_card->ReadBinary(0, static_cast<unsigned short>(claimed), der.data());
  if (r != 0) {
    CK_TraceStdErr("CNS_GetAttribute: error reading certificate file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    if (PastEndOfFile(r)) {
      CK_TraceStdErr("CNS_GetAttribute: certificate file %04X unreadable: its header claims %zu "
                     "bytes, more than the file holds\n",
                     file, claimed);
      return CKR_DEVICE_ERROR;
    }
    return MapCardStatus(r);
  }
  std::vector<std::vector<unsigned char>> values;
  std::vector<CK_ATTRIBUTE_TYPE> types;
  // The result is not needed: a certificate whose fields cannot be decoded still yields its
  // CKA_VALUE below.
  CertificateAttributes(der.data(), der.size(), values, types);
  std::vector<CK_ATTRIBUTE> t;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (!values[i].empty()) t.push_back({types[i], values[i].data(), values[i].size()});
  // The attributes point into values and der, which therefore have to outlive the call to
  // SetAttributeValue.
  t.push_back({CKA_VALUE, der.data(), der.size()});
  obj->SetAttributeValue(t.data(), t.size());
  obj->SetFilled(true);
  return CKR_OK;
}

// Checks the first byte before reading the whole block, so that an empty file gives a clear trace
// message instead of a value made of filler.
CK_RV CSCCnsFs::FillData(CObjectHandle2* obj) {
  long r = SelectObjectFile(obj, "CNS_GetAttribute");
  if (r == -1) return CKR_FUNCTION_FAILED;
  if (r != 0) return MapCardStatus(r);
  unsigned char first = 0;
  r = m_card->ReadBinary(0, 1, &first);
  if (r != 0) {
    CK_TraceStdErr("CNS_GetAttribute: error reading PDATA file header: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  if (!cns::PdataPresent(first)) {
    CK_TraceStdErr("CNS_GetAttribute: PDATA file empty\n");
    return CKR_FUNCTION_FAILED;
  }
  // The length is fixed, as this file has no header from which it could be taken.
  std::vector<unsigned char> value(cns::kPdataLength);
  r = m_card->ReadBinary(0, static_cast<unsigned short>(value.size()), value.data());
  if (r != 0) {
    CK_TraceStdErr("CNS_GetAttribute: error reading PDATA file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return MapCardStatus(r);
  }
  CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
  obj->SetAttributeValue(&a, 1);
  obj->SetFilled(true);
  return CKR_OK;
}

// Shared by search and attribute reading, which both call it for unfilled objects when the
// template needs card data. Expects an open transaction, as the Fill methods select a file and
// then read from it in separate commands.
CK_RV CSCCnsFs::FillObjectAttributes(CObjectHandle2* obj) {
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  switch (obj->Kind()) {
    case kKindPublicKey:
    case kKindPrivateKey: return FillKey(obj);
    case kKindCertificate: return FillCertificate(obj);
    case kKindData: return FillData(obj);
    default: return CKR_FUNCTION_FAILED;
  }
}

// ---- search ------------------------------------------------------------------------

CK_RV CSCCnsFs::GetObjs(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                        CK_ULONG* inOutCount, CGenericCookie& cookie) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  // A null handle array is accepted when the caller has room for 0 handles, and a null template
  // when its count is 0.
  if (!inOutCount || (!handles && *inOutCount) || (!tmpl && count)) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> block(kCookieSize, 0);
  unsigned long size = kCookieSize;
  // The first call of a search finds all the matches and stores their handles in the cookie; later
  // calls hand them out from there without looking at the objects again. A cookie that is unset or
  // of another size starts a new search.
  if (!(cookie.isSet() && cookie.GetCookie(block.data(), &size) && size == kCookieSize)) {
    // GetCookie was given this block and may have written to it, so it is cleared before the
    // handles go in.
    std::fill(block.begin(), block.end(), 0);
    CK_RV rv = GetAllObjects();
    if (rv != CKR_OK) return rv;
    std::size_t n = 0;
    const bool user = isLoggedin(CKU_USER);
    for (const auto& owned : m_objects) {
      CObjectHandle2* o = owned.get();
      if (n >= kCookieMaxHandles) break;
      // Without a user login, private objects are passed over silently; the search itself does not
      // fail.
      if (o->isPrivate() && !user) continue;
      // Tried first with what enumeration stored, so a search by class, label or ID reads no
      // object file. The card is read when that fails and the template asks for something a Fill
      // method provides.
      bool match = o->Match(tmpl, count);
      if (!match && !o->isFilled() && TemplateNeedsFill(tmpl, count, o->Kind())) {
        CK_RV f = FillObjectAttributes(o);
        if (f != CKR_OK) {
          // A search that silently leaves an object out could hide the
          // caller's key or certificate: the error is the answer.
          CK_TraceStdErr("GetObjs: attributes of object 0x%04X unreadable: rv=0x%08lX\n", o->Code(),
                         f);
          return f;
        }
        // The fill may have added the very attribute that was missing a moment ago.
        match = o->Match(tmpl, count);
      }
      if (!match) continue;
      const CK_OBJECT_HANDLE h = o->ModuleHandle();
      // Copied bytewise because the block is a plain byte array; handle n lies at n * sizeof h.
      std::memcpy(block.data() + n * sizeof h, &h, sizeof h);
      ++n;
    }
    block[kCookieCount] = static_cast<unsigned char>(n);
    block[kCookiePos] = 0;
  }
  // With 5 matches and room for 2, successive calls start at positions 0, 2 and 4, give 2, 2 and 1
  // handles, and the next one at position 5 gives 0.
  const std::size_t position = block[kCookiePos], total = block[kCookieCount];
  if (position >= total) {
    // Stored even when nothing matched, so that a further call finds the cookie and does not run
    // the search anew.
    cookie.SetCookie(block.data(), kCookieSize);
    *inOutCount = 0;
    return CKR_OK;
  }
  const std::size_t give = std::min<std::size_t>(*inOutCount, total - position);
  for (std::size_t i = 0; i < give; ++i)
    std::memcpy(&handles[i], block.data() + (position + i) * sizeof(CK_OBJECT_HANDLE),
                sizeof(CK_OBJECT_HANDLE));
  // Fits the byte, since position + give does not exceed total, which is at most 255.
  block[kCookiePos] = static_cast<unsigned char>(position + give);
  cookie.SetCookie(block.data(), kCookieSize);
  *inOutCount = give;
  return CKR_OK;
}

// ---- attributes ---------------------------------------------------------------------

CK_RV CSCCnsFs::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(object);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  // The card is read at most once per object after a successful fill. If filling fails, the error
  // is returned and no attribute is handed out, not even those already in memory.
  if (!obj->isFilled() && TemplateNeedsFill(tmpl, count, obj->Kind())) {
    CK_RV rv = FillObjectAttributes(obj);
    if (rv != CKR_OK) return rv;
  }
  return obj->GetAttributeValue(tmpl, count);
}

// Checks the whole template first, then writes a new value to the card, and changes the object in
// memory last. A refused template or a failed write thus leaves the object as it was.
CK_RV CSCCnsFs::SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  CObjectHandle2* obj = GetObjectFromHandle(object);
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  if (!tmpl || !count) return CKR_ARGUMENTS_BAD;
  const bool cert = obj->Kind() == kKindCertificate;
  // What the card's objects are and how a key may be used are the card's:
  // only a label (in memory) and the value of a certificate or data object
  // (on the card) change; a template with anything else changes nothing.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE_TYPE t = tmpl[i].type;
    if (t != CKA_LABEL && !(t == CKA_VALUE && (cert || obj->Kind() == kKindData))) {
      CK_TraceStdErr("CNS_SetAttribute: attribute 0x%08lX cannot be changed\n", t);
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  const long pos = GetAttributePos(CKA_VALUE, tmpl, count);
  // Copies the caller's entries, whose pointers still lead to the caller's data. Attributes
  // derived from a new certificate are appended and point into values, which has to live until the
  // final call.
  std::vector<CK_ATTRIBUTE> merged(tmpl, tmpl + count);
  std::vector<std::vector<unsigned char>> values;
  std::vector<CK_ATTRIBUTE_TYPE> types;
  if (pos >= 0 && (cert || obj->Kind() == kKindData)) {
    const CK_ATTRIBUTE& v = tmpl[pos];
    // An empty value is refused, so this is no way to erase an object; DestroyObject does that.
    // For a certificate, the length must also equal the one in its DER header, with no bytes left
    // over.
    if (!v.pValue || v.ulValueLen == 0 || v.ulValueLen > cns::kMaxCertificateFile)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* bytes = static_cast<const unsigned char*>(v.pValue);
    if (cert) {
      // The new value is decoded before anything is written; the
      // attributes derived from the old one go with it.
      if (cns::CertificateLength(bytes, v.ulValueLen, v.ulValueLen) != v.ulValueLen ||
          !CertificateAttributes(bytes, v.ulValueLen, values, types))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Selected before the PIN is presented, so a missing file is reported without a PIN command
    // being sent.
    long r = SelectObjectFile(obj, "CNS_SetAttribute");
    if (r == -1) return CKR_FUNCTION_FAILED;
    if (r != 0) return MapCardStatus(r);
    // Without a stored credential there is nothing to present, and the card is not asked to
    // verify.
    if (!m_loggedIn || !m_credentialLength) return CKR_USER_NOT_LOGGED_IN;
    r = PresentCredential();
    if (r != 0) return MapPinStatus(r);
    // Selected again because presenting the PIN may have left another file current, and the update
    // writes to whichever one is.
    r = SelectObjectFile(obj, "CNS_SetAttribute");
    // Overwrites from offset 0 for the new length alone. A shorter certificate leaves the tail of
    // the old one in the file, which FillCertificate does not read because it stops at the length
    // in the DER header.
    if (r == 0) r = m_card->UpdateBinary(bytes, v.ulValueLen, 0);
    if (r != 0) return MapCardStatus(r);
    // A field the new certificate lacks is passed as an empty value, so the old certificate's
    // field does not survive beside it. For a data object types is empty and nothing is added.
    for (std::size_t i = 0; i < types.size(); ++i)
      merged.push_back(
          {types[i], values[i].empty() ? nullptr : values[i].data(), values[i].size()});
  }
  return obj->SetAttributeValue(merged.data(), merged.size()) == CKR_OK ? CKR_OK
                                                                        : CKR_FUNCTION_FAILED;
}

// No size is worked out: a valid handle gets CK_UNAVAILABLE_INFORMATION, the standard's value for
// an unknown size, along with CKR_OK. The handle is checked before the pointer, so a bad handle is
// the error reported when both are wrong.
CK_RV CSCCnsFs::GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!GetObjectFromHandle(object)) return CKR_OBJECT_HANDLE_INVALID;
  if (!size) return CKR_ARGUMENTS_BAD;
  *size = CK_UNAVAILABLE_INFORMATION;
  return CKR_OK;
}

// ---- not served by this token ------------------------------------------------------

CK_RV CSCCnsFs::GenerateKey(CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  // Refuses without looking at the arguments, and the caller's handle variable is left untouched.
  return CKR_FUNCTION_FAILED;
}
