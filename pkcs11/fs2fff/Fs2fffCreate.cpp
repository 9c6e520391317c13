// Object creation: certificates, public keys and data objects as files,
// private and secret keys as card key objects with describing files. The
// allocation table is written last: until then the object's files are only
// provisional, and a failure (or a torn write) leaves no listed object.
#include "Fs2fffInternal.h"

#include "CKEncoding.h"
#include "CKPortable.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "ObjectHandle.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

using namespace fs2fff;

namespace {

// These live at namespace scope because the template rows below keep their addresses as default
// values, so they must exist as long as the templates do.
const CK_ULONG kX509 = CKC_X_509, kRsa = CKK_RSA, kZeroUlong = 0;
// The one default that changes between calls. CreateObject sets it before it dispatches, and the
// templates hold its address, so a template that omits kUseSecondDf picks up the value of the
// current call. Code that calls a class's creator directly works with whatever the last
// CreateObject left here.
unsigned char ck_force_use_second_df = 0;

// Each row gives the attribute type, a pointer to its default, the length and a flag. Here and in
// the templates below, the rows whose flag is 0 carry no default, so the value has to come from
// the caller.
const _CK_ATTRIBUTE_EX pCertCheckCreateTemplate[] = {
    {CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509, 1},
    {CKA_SUBJECT, nullptr, 0, 1},
    {CKA_VALUE, nullptr, 0, 0},
    {CKA_MODIFIABLE, &kTrue, 1, 1},
    {CKA_PRIVATE, &kFalse, 1, 1},
    {CKA_TRUSTED, &kFalse, 1, 1},
    {CKA_LABEL, nullptr, 0, 1},
    {CKA_ID, nullptr, 0, 1},
    {CKA_SERIAL_NUMBER, nullptr, 0, 1},
    {CKA_ISSUER, nullptr, 0, 1},
    {kUseSecondDf, &ck_force_use_second_df, 1, 1},
};

// CKA_MODULUS_BITS has a length but no default: CreatePubKey reads its absence as 0 and then works
// out the size from the modulus itself.
const _CK_ATTRIBUTE_EX pPubKeyCheckCreateTemplate[] = {
    {CKA_KEY_TYPE, &kRsa, sizeof kRsa, 1},
    {CKA_MODULUS, nullptr, 0, 0},
    {CKA_PUBLIC_EXPONENT, nullptr, 0, 0},
    {CKA_SUBJECT, nullptr, 0, 1},
    {CKA_MODIFIABLE, &kTrue, 1, 1},
    {CKA_PRIVATE, &kFalse, 1, 1},
    {CKA_TRUSTED, &kFalse, 1, 1},
    {CKA_DERIVE, &kFalse, 1, 1},
    {CKA_ENCRYPT, &kTrue, 1, 1},
    {CKA_VERIFY, &kTrue, 1, 1},
    {CKA_VERIFY_RECOVER, &kFalse, 1, 1},
    {CKA_WRAP, &kTrue, 1, 1},
    {CKA_START_DATE, kZeroDate, 8, 1},
    {CKA_END_DATE, kZeroDate, 8, 1},
    {CKA_LABEL, nullptr, 0, 1},
    {CKA_ID, nullptr, 0, 1},
    {CKA_MODULUS_BITS, nullptr, sizeof(CK_ULONG), 1},
    {kUseSecondDf, &ck_force_use_second_df, 1, 1},
};

// There is no kUseSecondDf row, so a data object's value goes to its own file 8 in the PKCS#11 DF.
// No row has flag 0 either: an object without value or label gets through to the creator.
const _CK_ATTRIBUTE_EX pDataCheckCreateTemplate[] = {
    {CKA_VALUE, nullptr, 0, 1}, {CKA_MODIFIABLE, &kTrue, 1, 1}, {CKA_PRIVATE, &kFalse, 1, 1},
    {CKA_LABEL, nullptr, 0, 1}, {CKA_OBJECT_ID, nullptr, 0, 1}, {CKA_APPLICATION, nullptr, 0, 1},
};

// The five CRT parts are optional here because a key of up to 1024 bits is loaded from modulus and
// private exponent. CreatePrivKey itself demands them for 2048 bits. CKA_PRIVATE has no row, since
// the creator sets that flag bit unconditionally.
const _CK_ATTRIBUTE_EX pPrivKeyCheckCreateTemplate[] = {
    {CKA_KEY_TYPE, &kRsa, sizeof kRsa, 1},
    {CKA_MODULUS, nullptr, 0, 0},
    {CKA_PRIVATE_EXPONENT, nullptr, 0, 0},
    {CKA_SUBJECT, nullptr, 0, 1},
    {CKA_PUBLIC_EXPONENT, nullptr, 0, 1},
    {CKA_MODIFIABLE, &kTrue, 1, 1},
    {CKA_DERIVE, &kFalse, 1, 1},
    {CKA_DECRYPT, &kTrue, 1, 1},
    {CKA_SIGN, &kTrue, 1, 1},
    {CKA_SIGN_RECOVER, &kFalse, 1, 1},
    {CKA_UNWRAP, &kTrue, 1, 1},
    {CKA_START_DATE, kZeroDate, 8, 1},
    {CKA_END_DATE, kZeroDate, 8, 1},
    {CKA_LABEL, nullptr, 0, 1},
    {CKA_ID, nullptr, 0, 1},
    {kUseSecondDf, &ck_force_use_second_df, 1, 1},
    {CKA_PRIME_1, nullptr, 0, 1},
    {CKA_PRIME_2, nullptr, 0, 1},
    {CKA_EXPONENT_1, nullptr, 0, 1},
    {CKA_EXPONENT_2, nullptr, 0, 1},
    {CKA_COEFFICIENT, nullptr, 0, 1},
};

// All uses default to false, so a caller that names none gets a key object with usage 0x00.
// Private, sensitive and not extractable are the defaults, which leads to a card key object and
// therefore to the DES family; other key types must ask for CKA_EXTRACTABLE.
const _CK_ATTRIBUTE_EX pSymKeyCheckCreateTemplate[] = {
    {CKA_MODIFIABLE, &kTrue, 1, 1},
    {CKA_PRIVATE, &kTrue, 1, 1},
    {CKA_KEY_TYPE, nullptr, sizeof(CK_ULONG), 0},
    {CKA_VALUE, nullptr, 0, 0},
    {CKA_VALUE_LEN, &kZeroUlong, sizeof kZeroUlong, 1},
    {CKA_DERIVE, &kFalse, 1, 1},
    {CKA_SENSITIVE, &kTrue, 1, 1},
    {CKA_ENCRYPT, &kFalse, 1, 1},
    {CKA_DECRYPT, &kFalse, 1, 1},
    {CKA_SIGN, &kFalse, 1, 1},
    {CKA_VERIFY, &kFalse, 1, 1},
    {CKA_UNWRAP, &kFalse, 1, 1},
    {CKA_WRAP, &kFalse, 1, 1},
    {CKA_START_DATE, kZeroDate, 8, 1},
    {CKA_END_DATE, kZeroDate, 8, 1},
    {CKA_LABEL, nullptr, 0, 1},
    {CKA_ID, nullptr, 0, 1},
    {CKA_EXTRACTABLE, &kFalse, 1, 1},
    {kUseSecondDf, &ck_force_use_second_df, 1, 1},
};

// Files of each class, in the order of deletion (main file first).
const unsigned kClassFiles[5][8] = {
    {0, 1, 3, 8, 2, 0xF, 0xF, 0xF},    // public key
    {0, 1, 3, 7, 6, 2, 0xF, 0xF},      // private key
    {0, 1, 3, 4, 5, 2, 8, 0xF},        // certificate
    {0, 1, 2, 8, 0xF, 0xF, 0xF, 0xF},  // secret key
    {0, 1, 0xA, 9, 8, 0xF, 0xF, 0xF},  // data object
};

}  // namespace

// ---- helpers -----------------------------------------------------------------------

long CSCCardOSM4::FindFreeFresh(long* t1, std::size_t n1, long* t2, std::size_t n2, long* t3,
                                std::size_t n3, long* t4, std::size_t n4, long* t5,
                                std::size_t n5) {
  _M4_MainFSFile d{};
  // The contents of d are not used. The read is made for its effects: the first 1 drops the cached
  // descriptor and the second selects the DF.
  long r = ReadMainFSFile(d, 1, 1);
  if (r != 0) return r;
  return FindFreeObjects(t1, n1, t2, n2, t3, n3, t4, n4, t5, n5);
}

// Result 0 with an empty path means that the value lies in the file itself or that the stored path
// length is not usable. A card status comes back otherwise, including kNotFound when the index has
// no certificate value file, which SecondDfFileHeld relies on.
long CSCCardOSM4::ReadValuePath(unsigned index, std::vector<unsigned short>& path) {
  path.clear();
  long r = m_card->SelectEx(ObjectFid(index, kCertificate, 8), nullptr, 2);
  if (r != 0) return r;
  // Room for the attribute header, the path's length byte and the longest path, at two bytes per
  // FID. The check of p below keeps the second read inside this buffer.
  unsigned char file[kHeaderSize + 1 + 2 * kMaxPathFids] = {};
  if ((r = ReadWithPinRetry(0, kHeaderSize + 1, file)) != 0) return r;
  if (!(file[0] & kAttrReference)) return 0;
  // The length is in bytes: 4 stands for two FIDs. A length below one FID, an odd one or one
  // beyond the buffer yields an empty path and no error.
  const std::size_t p = file[kHeaderSize];
  if (p < 2 || p > 2 * kMaxPathFids || p % 2 != 0) return 0;
  // The target file + 6 and the card offset kHeaderSize + 1 must name the same position, because
  // ParseReferencePath takes the buffer as one continuous image of the file. Change both together.
  if ((r = ReadWithPinRetry(kHeaderSize + 1, static_cast<unsigned short>(p), file + 6)) != 0)
    return r;
  ParseReferencePath(file, kHeaderSize + 1 + p, path);
  return 0;
}

// Walks the 32 index bits that start at byte 2 of the descriptor, lowest bit first: index 10 is
// bit 2 of byte 3. For each listed index it reads where the certificate value lies. The answer in
// held counts only when the result is 0, since a card error ends the walk early.
long CSCCardOSM4::SecondDfFileHeld(const _M4_MainFSFile& d, unsigned short secondDf,
                                   unsigned short fid, bool& held) {
  held = false;
  for (unsigned i = 0; i < 32 && !held; ++i) {
    if (!(d.bytes[2 + i / 8] & (1u << (i % 8)))) continue;
    std::vector<unsigned short> path;
    const long r = ReadValuePath(i, path);
    if (r == CSCardCardOSM4::kNotFound) continue;  // not a certificate
    if (r != 0) return r;
    // Exactly two FIDs are expected, the DF and then the file, which is the form CreateCertificate
    // writes. The loop condition stops the walk at the first match.
    held = path.size() == 2 && path[0] == secondDf && path[1] == fid;
  }
  return 0;
}

// Builds the final access conditions of a file. With the default user_ac of 0x10, a private
// modifiable object gets 0x10 in slots 0, 1, 5 and 6; a public object that is not modifiable gets
// 0x00 in 0, 5 and 6 and 0xFF in 1. The remaining slots start as 0x00 for a main file and 0xFF for
// an attribute file. Size and FID are left to the caller.
_M4_FileInfo_common CSCCardOSM4::ObjectFileInfo(bool isPrivate, bool modifiable,
                                                bool mainFile) const {
  _M4_FileInfo_common info(mainFile ? 0x00 : 0xFF);
  const unsigned char ac0 = isPrivate ? m_settings.user_ac : 0x00;
  info.ac[0] = ac0;
  info.ac[1] = modifiable ? ac0 : 0xFF;
  info.ac[5] = info.ac[6] = ac0;
  info.fileDescriptor = 1;
  info.propWord = 1;
  return info;
}

// The result tells the failing step as well as the status: a plain positive value comes from the
// creation, a negative one from the write, and one with bit 0x40000000 from setting the
// conditions. Status 0x6982 thus appears as 0x6982, -0x6982 or 0x40006982. Callers must undo this
// before they pass the value to MapCardStatus.
long CSCCardOSM4::WriteMainFile(unsigned short fid, const unsigned char* bytes, bool isPrivate,
                                bool modifiable) {
  // Files left at this index by an interrupted creation or destruction
  // (their main file is made first and deleted last) would hide the new
  // object from the search: they go first. A key-pair generation makes the
  // public key's value file before its main file.
  const unsigned index = FidIndex(fid), own = FidType(fid);
  for (unsigned t = 0; t <= kData; ++t) {
    const unsigned short other = ObjectFid(index, t);
    // The main file decides whether a class has left anything at this index; without it the class
    // is skipped.
    if (m_card->SelectEx(other, nullptr, 2) != 0) continue;
    // For the object's own class just the main file is removed. Deleting its other files here
    // would take away the public key's value file that a key-pair generation has already made.
    if (t != own)
      for (unsigned n : kClassFiles[t])
        if (n != 0xF && n != 0) m_card->DeleteFile(ObjectFid(index, t, n), 0);
    // The main file goes after its attribute files, so a cleanup that is cut short still leaves
    // the file by which the next run finds the remains.
    m_card->DeleteFile(other, 0);
  }
  // A public key's value file can exist without a main file, when a generation stopped between the
  // two. The loop above cannot see that case, so the file is looked up by its own FID, unless the
  // new object is the public key it belongs to.
  if (own != kPublicKey && m_card->SelectEx(ObjectFid(index, kPublicKey, 8), nullptr, 2) == 0)
    m_card->DeleteFile(ObjectFid(index, kPublicKey, 8), 0);
  // The file is created with 0x00 conditions, written, and then given its final ones. Setting the
  // final ones first would put the first write under them, including the 0xFF of an object that is
  // not modifiable.
  _M4_FileInfo_common open(0x00);
  open.fileDescriptor = 1;
  open.fileSize = kMainFileSize;
  open.fileId = fid;
  open.propWord = 1;
  long r = m_card->CreateFile(&open);
  if (r != 0) return r;
  r = m_card->UpdateBinary(bytes, kMainFileSize, 0);
  if (r != 0) return -r;  // the negative marks the write step for the trace
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, true);
  info.fileSize = kMainFileSize;
  info.fileId = fid;
  r = m_card->PutDataFCI(&info);
  return r ? r | 0x40000000L : 0;
}

// The DF is selected first and nothing is deleted when that fails, because the same FIDs could
// name unrelated files in another DF; CreateCertificate, for one, may arrive here with the second
// DF current. The test of type also guards the table index.
void CSCCardOSM4::DeleteObjectFiles(unsigned index, unsigned type) {
  if (type > kData || SelectP11DF(isLoggedin(CKU_USER)) != 0) return;
  for (unsigned n : kClassFiles[type])
    if (n != 0xF) m_card->DeleteFile(ObjectFid(index, type, n), 0);
}

// The key is made useless by writing 82 bytes of 0xFF over its first part and, for RSA keys, its
// second. The reference is the key number with the top bit set, so 0x21 becomes 0xA1. If the first
// part fails, the second is not tried. The caller must have selected the DF that holds the key.
long CSCCardOSM4::OverwriteKey(unsigned char bso, bool bothParts) {
  unsigned char ff[82];
  std::memset(ff, 0xFF, sizeof ff);
  const unsigned char ref = static_cast<unsigned char>(bso | 0x80);
  long r = m_card->ChangeReferenceData(ref, 0x14, ff, sizeof ff, 0, nullptr, 0);
  if (r == 0 && bothParts) r = m_card->ChangeReferenceData(ref, 0x15, ff, sizeof ff, 0, nullptr, 0);
  return r;
}

// Writes one of two layouts, chosen by the modulus length. 256 bytes go into a plain file of 264
// bytes, modulus first and then the exponent in 8 bytes; shorter ones go into a file of two tagged
// records. The caller has checked the lengths: an exponent over 8 bytes would not fit the wide
// layout, and a record's length bytes hold 255 at most.
long CSCCardOSM4::WritePublicKeyValue(unsigned short fid, const unsigned char* modulus,
                                      std::size_t n, const unsigned char* exponent, std::size_t e,
                                      bool isPrivate, bool modifiable) {
  if (m_card->SelectEx(fid, nullptr, 2) == 0) m_card->DeleteFile(fid, 0);
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, false);
  info.fileId = fid;
  // The copy is taken before the layouts adjust info, so any field both need, such as descriptor
  // and size, must be set in both. Only the conditions are meant to differ: open for writing now,
  // info for the end.
  _M4_FileInfo_common open = info;
  open.SetDefaultAC(0x00);
  const bool wide = n == 256;
  if (wide) {
    // In this layout the user condition replaces what ObjectFileInfo put into slot 1, so the
    // modifiable flag has no effect on this file. The record layout sets slot 2 instead and keeps
    // slot 1 as it was.
    info.ac[1] = m_settings.user_ac;
    open.fileSize = info.fileSize = 264;
  } else {
    info.ac[2] = m_settings.user_ac;
    open.fileDescriptor = info.fileDescriptor = 5;
    // Each record has 4 bytes in front of its value: a 128-byte modulus and a 3-byte exponent need
    // 128 + 4 + 3 + 4 = 139 bytes.
    open.fileSize = info.fileSize = static_cast<std::uint16_t>(n + 4 + e + 4);
  }
  long r = m_card->CreateFile(&open);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF::CreateObject: error creaitng PubKey record file: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return r;
  }
  if (wide) {
    unsigned char field[8] = {};
    // The exponent is right-aligned in its field: 01 00 01 becomes 00 00 00 00 00 01 00 01.
    std::memcpy(field + 8 - e, exponent, e);
    r = m_card->UpdateBinary(modulus, 256, 0);
    if (r == 0) r = m_card->UpdateBinary(field, 8, 256);
    if (r != 0) {
      CK_TraceStdErr("Creating CNS PrivKey: error updating PubKey file: Modulus\n");
      return r;
    }
  } else {
    // A record is the tag, the count of the bytes that follow, the count of the value with its
    // leading zero, that zero, and the value. A 128-byte modulus gives 10 82 81 00 and then 128
    // bytes, 132 in all, which still fits the one-byte length of AppendRecord.
    auto record = [](unsigned char tag, const unsigned char* v, std::size_t len) {
      Bytes rec = {tag, static_cast<unsigned char>(len + 2), static_cast<unsigned char>(len + 1),
                   0x00};
      rec.insert(rec.end(), v, v + len);
      return rec;
    };
    const Bytes m = record(0x10, modulus, n), x = record(0x11, exponent, e);
    r = m_card->AppendRecord(m.data(), static_cast<unsigned char>(m.size()));
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF::CreateObject: error updating PubKey record file: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return r;
    }
    r = m_card->AppendRecord(x.data(), static_cast<unsigned char>(x.size()));
    if (r != 0) {
      CK_TraceStdErr(
          "FS_2FFF::CreateObject: error updatying ACs on PubKey record file: lRes=0x%08X\n",
          static_cast<unsigned>(r));
      return r;
    }
  }
  // The final conditions are set last, when both parts have been written under the open ones.
  return m_card->PutDataFCI(&info);
}

namespace {

// The trace texts of the three main-file steps of a class.
struct MainTexts {
  // The members stand in the order of the steps in WriteMainFile. The certificate, public-key and
  // private-key texts must each take one status number, which TraceMain passes.
  const char* create;
  const char* update;
  const char* acs;
};
const MainTexts kCertTexts = {
    "FS_2FFF::CreateObject: error creating certificate's main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating certificate's main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating ACs on the certificate's main file: lRes=0x%08X\n"};
const MainTexts kPubTexts = {
    "FS_2FFF::CreateObject: error creating PubKey main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating PubKey main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating ACs on PubKey main file: lRes=0x%08X\n"};
const MainTexts kPrivTexts = {
    "FS_2FFF::CreateObject: error creating PrivKey main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating PrivKey main file: lRes=0x%08X\n",
    "FS_2FFF::CreateObject: error updating PrivKey main file: lRes=0x%08X\n"};
// These texts have no place for a status, so CreateDataObject prints them through "%s" and decodes
// the result itself instead of calling TraceMain.
const MainTexts kDataTexts = {
    "FS_2FFF::CreateObject: error creating data object main file\n",
    "FS_2FFF::CreateObject: error updating data object main file\n",
    "FS_2FFF::CreateObject: error updating ACs for data object main file\n"};

// The card result of WriteMainFile with its step's trace.
long TraceMain(long r, const MainTexts& t) {
  if (r == 0) return 0;
  // The sign is tested before the bit: a small negative number in two's complement has bit
  // 0x40000000 set too, and a failed write would otherwise be reported as a failure of the access
  // conditions.
  const char* text = r < 0 ? t.update : (r & 0x40000000L) ? t.acs : t.create;
  // Back to the plain card status: both -0x6982 and 0x40006982 become 0x6982, which MapCardStatus
  // can take.
  const long status = r < 0 ? -r : r & ~0x40000000L;
  CK_TraceStdErr(text, static_cast<unsigned>(status));
  return status;
}

const char kFull[] = "FS_2FFF::CreateObject: max number of objects has been reached\n";

// Covers both ways a search for free entries can end without a place. A result of 0 with an entry
// still at -1, or 0xFFFFFFFF, counts as a full table; any other value is a card status and is
// mapped as such.
CK_RV NoRoom(long r) {
  if (r != 0 && r != 0xFFFFFFFFL) return MapCardStatus(r);
  CK_TraceStdErr(kFull);
  return CKR_DEVICE_MEMORY;
}

}  // namespace

// ---- dispatcher --------------------------------------------------------------------

CK_RV CSCCardOSM4::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  // Lives until the function returns, so the search for a free entry, the writing of the files,
  // the table update and any cleanup all fall within its lifetime.
  Transaction tx(m_card);
  // Must come before the dispatch, because the creators' template checks read this default.
  ck_force_use_second_df = GetForceUseSecondDF() ? 1 : 0;
  if (!tmpl || !count || !object) return CKR_ARGUMENTS_BAD;
  if (!isValid()) return CKR_DEVICE_REMOVED;
  *object = 0;
  const CK_ATTRIBUTE* cls = Given(tmpl, count, CKA_CLASS);
  // The length is checked before the copy below reads that many bytes. A missing or wrongly sized
  // class is reported as an incomplete template, an unknown class as an inconsistent one.
  if (!cls || cls->ulValueLen != sizeof(CK_OBJECT_CLASS)) {
    CK_TraceStdErr("FS_2FFF::CreateObject: CKA_CLASS is mandaroty\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  CK_OBJECT_CLASS c;
  // Copied bytewise because the caller's pointer need not be aligned for this type.
  std::memcpy(&c, cls->pValue, sizeof c);
  switch (c) {
    case CKO_DATA: return CreateDataObject(tmpl, count, object);
    case CKO_CERTIFICATE: return CreateCertificate(tmpl, count, object);
    case CKO_PUBLIC_KEY: return CreatePubKey(tmpl, count, object);
    case CKO_PRIVATE_KEY: return CreatePrivKey(tmpl, count, object);
    case CKO_SECRET_KEY: return CreateSymKey(tmpl, count, object);
    default:
      CK_TraceStdErr("FS_2FFF::CreateObject: CKA_CLASS is mandaroty\n");
      return CKR_TEMPLATE_INCONSISTENT;
  }
}

// ---- certificates, public keys, data objects ------------------------------------------

namespace {

// One attribute file of a new object.
struct AttrFile {
  // Passed to ObjectFid as the file number within the object, so it has to be one that kClassFiles
  // lists for the class; otherwise a cleanup would leave the file behind.
  unsigned number;
  // Borrowed, not owned: the bytes belong to the Work object or to a local buffer of the creator,
  // which must outlive the loop that writes the files.
  const unsigned char* value;
  std::size_t length;
};

}  // namespace

// First settles where the value goes, in the object's own file 8 or in a file of the second DF
// with a reference in file 8. Then it writes the main file, the attribute files and the value, and
// enters the object in the table. Refusals come before the first write, so they need no cleanup.
CK_RV CSCCardOSM4::CreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  Work w;
  CK_RV rv = w.Check(pCertCheckCreateTemplate, Rows(pCertCheckCreateTemplate), tmpl, count);
  if (rv != CKR_OK) return rv;
  if (const CK_ATTRIBUTE* t = w.Get(CKA_CERTIFICATE_TYPE)) {
    CK_CERTIFICATE_TYPE type;
    std::memcpy(&type, t->pValue, sizeof type);
    if (type != CKC_X_509) return CKR_TEMPLATE_INCONSISTENT;
  }
  _M4_MainFSFile d{};
  // The descriptor is read here rather than through FindFreeFresh because its bytes are needed
  // too: the flags, the FIDs of the two DFs and the bits of table 5.
  long r = ReadMainFSFile(d, 1, 1);
  if (r != 0) return MapCardStatus(r);
  // The value in the second DF: the certificate of a signature-DF key goes
  // to the file named after that key; another certificate only when it is
  // issued by another key, each in a file of its own (table 5).
  const bool second = w.True(kUseSecondDf) && (d.bytes[kFlagsOffset] & kFlagSecondDf);
  unsigned short matched = 0;
  // FIDs are stored high byte first: 2F 01 reads as 0x2F01. The signature DF comes from bytes 58
  // and 59 when its flag is set, otherwise from the settings.
  const unsigned short secondDf = static_cast<unsigned short>(d.bytes[60] << 8 | d.bytes[61]);
  const unsigned short sigDf = (d.bytes[kFlagsOffset] & kFlagSigDfFromDescriptor)
                                   ? static_cast<unsigned short>(d.bytes[58] << 8 | d.bytes[59])
                                   : m_settings.sig_df_fid;
  if (second && secondDf == sigDf) {
    // Certificate files there would take the FIDs of the keys' public-key
    // files.
    CK_TraceStdErr("FS_2FFF::CreateObject: unable to create this type of object\n");
    return CKR_FUNCTION_FAILED;
  }
  if (second) {
    r = SigDF_FindMatchingPublicKey(w.Bytes(CKA_VALUE), w.Length(CKA_VALUE), matched);
    // Finding no key is a normal outcome here, not an error. In that case matched is put back to
    // 0, which the code below reads as "no key's file".
    if (r != 0 && r != kNoMatchingKey) return MapCardStatus(r);
    if (r != 0) matched = 0;
  }
  if (second && !matched) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy of its own.
    const unsigned char* v = w.Bytes(CKA_VALUE);
    X509* x = d2i_X509(nullptr, &v, static_cast<long>(w.Length(CKA_VALUE)));
    if (!x) return CKR_ATTRIBUTE_VALUE_INVALID;
    EVP_PKEY* key = X509_get0_pubkey(x);
    // 1: signed by its own key. A signature that does not verify with the
    // subject's key (0, or -1 when the issuer's key differs in size) is
    // another issuer's.
    const int selfSigned = key ? X509_verify(x, key) : 1;
    X509_free(x);
    // A signature that does not verify leaves entries in OpenSSL's error queue for this thread,
    // where later calls could mistake them for their own.
    ERR_clear_error();
    if (selfSigned == 1) {
      CK_TraceStdErr("FS_2FFF::CreateObject: unable to create this type of object\n");
      return CKR_FUNCTION_FAILED;
    }
  }
  // An entry of table 5 is requested just for a certificate without a matching key; with a match
  // the file name is already fixed by the key.
  const bool newEntry = second && !matched;
  long index[1] = {-1}, certEntry[1] = {-1};
  r = FindFreeObjects(index, 1, nullptr, 0, nullptr, 0, nullptr, 0, certEntry, newEntry ? 1 : 0);
  if (r != 0 || index[0] < 0 || (newEntry && certEntry[0] < 0)) return NoRoom(r);
  if (matched) {
    // The key's file may lie in the range of table 5: it then holds that
    // entry, so no other certificate is given the same file. Outside the
    // range the listed certificates tell whether one keeps its value there.
    const long e = static_cast<long>(matched) - static_cast<long>(m_settings.sigdf_cert_base);
    bool held = false;
    if (e >= 0 && e < 8) {
      held = (d.bytes[11] & (1u << e)) != 0;
      certEntry[0] = e;
    } else if ((r = SecondDfFileHeld(d, secondDf, matched, held)) != 0) {
      return MapCardStatus(r);
    }
    if (held) {
      CK_TraceStdErr(
          "FS_2FFF::CreateObject: the certificate file 0x%04X of the second DF is in use\n",
          static_cast<unsigned>(matched));
      return CKR_DEVICE_MEMORY;
    }
  }
  // Selected again because the search for a matching key works in the signature DF, while the
  // files below belong in the PKCS#11 DF.
  if ((r = SelectP11DF(isLoggedin(CKU_USER))) != 0) return MapCardStatus(r);
  // Entry 1 with the default base gives file 0x24. For a certificate kept wholly in the PKCS#11 DF
  // this value and the path are computed but not used.
  const unsigned short certFid =
      matched ? matched
              : static_cast<unsigned short>(certEntry[0] +
                                            static_cast<long>(m_settings.sigdf_cert_base));
  // Table 5 is updated when an entry was found free or derived from the key's file, and left alone
  // otherwise.
  const std::size_t entries = certEntry[0] >= 0 ? 1 : 0;
  unsigned char path[4];
  PutBe16(path, secondDf);
  PutBe16(path + 2, certFid);

  const unsigned i = static_cast<unsigned>(index[0]);
  const bool isPrivate = w.True(CKA_PRIVATE), modifiable = w.True(CKA_MODIFIABLE);
  unsigned char main[kMainFileSize] = {};
  PutFlags(main, static_cast<unsigned short>(Flag(modifiable, 0) | Flag(isPrivate, 1) |
                                             Flag(w.True(CKA_TRUSTED), 2)));
  PutBe16(main + 21, m_settings.p11_df_fid);
  // Names the value file in the PKCS#11 DF even when the value lies in the second DF, since file 8
  // then holds the reference to it.
  PutBe16(main + 23, ObjectFid(i, kCertificate, 8));

  r = TraceMain(WriteMainFile(ObjectFid(i, kCertificate), main, isPrivate, modifiable), kCertTexts);
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, false);
  CK_ULONG serialLength = w.Length(CKA_SERIAL_NUMBER);
  // The normalised copy is owned here and its length replaces serialLength. When no copy comes
  // back, the caller's bytes are stored as given, so the length is set back to theirs.
  std::unique_ptr<unsigned char[]> serial(
      w.Bytes(CKA_SERIAL_NUMBER) ? NormalizeASN1Integer(w.Bytes(CKA_SERIAL_NUMBER), &serialLength)
                                 : nullptr);
  if (!serial) serialLength = w.Length(CKA_SERIAL_NUMBER);
  const AttrFile files[] = {
      {1, w.Bytes(CKA_LABEL), w.Length(CKA_LABEL)},
      {2, w.Bytes(CKA_ID), w.Length(CKA_ID)},
      {3, w.Bytes(CKA_SUBJECT), w.Length(CKA_SUBJECT)},
      {4, w.Bytes(CKA_ISSUER), w.Length(CKA_ISSUER)},
      {5, serial ? serial.get() : w.Bytes(CKA_SERIAL_NUMBER), serialLength},
      {8, second ? nullptr : w.Bytes(CKA_VALUE), second ? 0 : w.Length(CKA_VALUE)},
  };
  for (const AttrFile& f : files) {
    // r still holds the result of the main file on the first pass, so a failure there skips all
    // attribute files and goes on to the cleanup.
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(i, kCertificate, f.number), 0, f.value, f.length, &info);
  }
  if (r == 0 && second) {
    _M4_FileInfo_common valueInfo(0x00);
    valueInfo.fileDescriptor = 1;
    valueInfo.propWord = 1;
    // The value file lies outside the PKCS#11 DF, so its conditions name the signature PIN instead
    // of the user PIN.
    valueInfo.ac[1] = valueInfo.ac[5] = valueInfo.ac[6] = m_settings.sig_pin_ref;
    AttributeHeader h;
    h.flags = kAttrReference;
    r = FillAttributeFileEx(ObjectFid(i, kCertificate, 8), h, w.Bytes(CKA_VALUE),
                            w.Length(CKA_VALUE), &info, path, 2, &valueInfo, m_pin, m_pinLength,
                            static_cast<unsigned char>(m_settings.sig_pin_ref | 0x80));
    // Writing through the path can leave the second DF current, and the table update needs the
    // PKCS#11 DF. An earlier error is kept in preference to the result of this selection.
    const long back = SelectP11DF(isLoggedin(CKU_USER));
    if (r == 0) r = back;
  }
  if (r == 0)
    r = UpdateObjectsTable(1, index, 1, nullptr, 0, nullptr, 0, nullptr, 0, certEntry, entries);
  if (r != 0) {
    // The value file has to go by its own route: select the second DF, present its PIN, delete. If
    // either of the first two fails, the delete is not sent, as it would act on whatever DF is
    // current. DeleteObjectFiles then selects the PKCS#11 DF itself.
    if (second && m_card->PathSelect(path, 1, 1) == 0 &&
        PresentKeptPin(m_settings.sig_pin_ref, {secondDf}) == 0)
      m_card->DeleteFile(certFid, 0);
    DeleteObjectFiles(i, kCertificate);
    return MapCardStatus(r);
  }
  *object = Fid2Handle(ObjectFid(i, kCertificate));
  return CKR_OK;
}

CK_RV CSCCardOSM4::CreatePubKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  Work w;
  CK_RV rv = w.Check(pPubKeyCheckCreateTemplate, Rows(pPubKeyCheckCreateTemplate), tmpl, count);
  if (rv != CKR_OK) return rv;
  if (UlongOf(w.a.data(), w.a.size(), CKA_KEY_TYPE, CKK_RSA) != CKK_RSA)
    return CKR_TEMPLATE_INCONSISTENT;
  // The key is checked before anything is written.
  const fs2fff::Bytes n = Stripped(w.Get(CKA_MODULUS)), e = Stripped(w.Get(CKA_PUBLIC_EXPONENT));
  // 0 stands for "not given". The size is then 8 bits per modulus byte, so 128 bytes count as
  // 1024.
  const CK_ULONG given = UlongOf(w.a.data(), w.a.size(), CKA_MODULUS_BITS, 0);
  const std::size_t bits = given ? given : 8 * n.size();
  // Two ranges are accepted: up to 1024 bits with an exponent of up to 8 bytes, and exactly 2048
  // bits with one of up to 3. A size the caller states must also equal the real bit length, so
  // 1024 for a 1023-bit modulus is refused.
  const bool fits = (bits <= 1024 && n.size() <= 128 && e.size() <= 8) ||
                    (bits == 2048 && n.size() == 256 && e.size() <= 3);
  if (n.empty() || e.empty() || (given && given != BitLength(n)) || !fits) {
    CK_TraceStdErr(
        "FS_2FFF::CreateObject: modulus length invalid: only 1024 and 2048 bits allowed\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  long index[1] = {-1};
  long r = FindFreeFresh(index, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0 || index[0] < 0) return NoRoom(r);
  // Public objects can be created without a login, so the login state is passed on here; the
  // private-key and secret-key creators, which require a login, pass 1.
  if ((r = SelectP11DF(isLoggedin(CKU_USER))) != 0) return MapCardStatus(r);

  const unsigned i = static_cast<unsigned>(index[0]);
  const bool isPrivate = w.True(CKA_PRIVATE), modifiable = w.True(CKA_MODIFIABLE);
  unsigned char main[kMainFileSize] = {};
  PutFlags(main, static_cast<unsigned short>(
                     Flag(modifiable, 0) | Flag(isPrivate, 1) | Flag(w.True(CKA_DERIVE), 2) |
                     Flag(w.True(CKA_TRUSTED), 4) | Flag(w.True(CKA_ENCRYPT), 5) |
                     Flag(w.True(CKA_VERIFY), 6) | Flag(w.True(CKA_WRAP), 8)));
  CopyDates(w, main);
  PutBe16(main + 18, static_cast<unsigned>(bits));
  PutBe16(main + 21, m_settings.p11_df_fid);
  PutBe16(main + 23, ObjectFid(i, kPublicKey, 8));

  r = TraceMain(WriteMainFile(ObjectFid(i, kPublicKey), main, isPrivate, modifiable), kPubTexts);
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, false);
  const AttrFile files[] = {{1, w.Bytes(CKA_LABEL), w.Length(CKA_LABEL)},
                            {2, w.Bytes(CKA_ID), w.Length(CKA_ID)},
                            {3, w.Bytes(CKA_SUBJECT), w.Length(CKA_SUBJECT)}};
  for (const AttrFile& f : files) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(i, kPublicKey, f.number), 0, f.value, f.length, &info);
  }
  // The value file is the last file written, after which the object is complete and can be listed
  // in the table.
  if (r == 0)
    r = WritePublicKeyValue(ObjectFid(i, kPublicKey, 8), n.data(), n.size(), e.data(), e.size(),
                            isPrivate, modifiable);
  if (r == 0) r = UpdateObjectsTable(1, index, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0) {
    DeleteObjectFiles(i, kPublicKey);
    return MapCardStatus(r);
  }
  *object = Fid2Handle(ObjectFid(i, kPublicKey));
  return CKR_OK;
}

CK_RV CSCCardOSM4::CreateDataObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  Work w;
  CK_RV rv = w.Check(pDataCheckCreateTemplate, Rows(pDataCheckCreateTemplate), tmpl, count);
  if (rv != CKR_OK) return rv;
  long index[1] = {-1};
  long r = FindFreeFresh(index, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0 || index[0] < 0) return NoRoom(r);
  if ((r = SelectP11DF(isLoggedin(CKU_USER))) != 0) return MapCardStatus(r);

  const unsigned i = static_cast<unsigned>(index[0]);
  const bool isPrivate = w.True(CKA_PRIVATE), modifiable = w.True(CKA_MODIFIABLE);
  // Apart from the two flags the main file stays zero: a data object has no key fields, and its
  // value is found by the fixed file number 8.
  unsigned char main[kMainFileSize] = {};
  PutFlags(main, static_cast<unsigned short>(Flag(modifiable, 0) | Flag(isPrivate, 1)));
  r = WriteMainFile(ObjectFid(i, kData), main, isPrivate, modifiable);
  if (r != 0) {
    const char* text = r < 0               ? kDataTexts.update
                       : (r & 0x40000000L) ? kDataTexts.acs
                                           : kDataTexts.create;
    CK_TraceStdErr("%s", text);
    // r must be turned back into a plain status even though the trace does not show it, because it
    // is mapped for the caller after the cleanup.
    r = r < 0 ? -r : r & ~0x40000000L;
  }
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, false);
  const AttrFile files[] = {{1, w.Bytes(CKA_LABEL), w.Length(CKA_LABEL)},
                            {0xA, w.Bytes(CKA_OBJECT_ID), w.Length(CKA_OBJECT_ID)},
                            {9, w.Bytes(CKA_APPLICATION), w.Length(CKA_APPLICATION)},
                            {8, w.Bytes(CKA_VALUE), w.Length(CKA_VALUE)}};
  for (const AttrFile& f : files) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(i, kData, f.number), 0, f.value, f.length, &info);
  }
  if (r == 0) r = UpdateObjectsTable(1, index, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0) {
    DeleteObjectFiles(i, kData);
    return MapCardStatus(r);
  }
  *object = Fid2Handle(ObjectFid(i, kData));
  return CKR_OK;
}

// ---- private and secret keys -------------------------------------------------------------

namespace {

// Key bytes of one call, wiped on every path.
struct Secret {
  fs2fff::Bytes v;
  explicit Secret(std::size_t n = 0) : v(n, 0) {}
  // Wipes the buffer the vector holds at that moment. A vector that grows after key bytes are in
  // it frees its old buffer unwiped, so give it its size first, as the users below do.
  ~Secret() { OPENSSL_cleanse(v.data(), v.size()); }
  // Copying is barred so that key bytes do not spread into further buffers by accident.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// v right-aligned in a field of width bytes (false when it does not fit).
bool LeftPad(const fs2fff::Bytes& v, std::size_t width, Secret& out) {
  if (v.size() > width) return false;
  out.v.assign(width, 0);
  // A 127-byte value in a field of 128 gets one leading zero byte. An empty value gives a field of
  // zeros and still counts as fitting.
  std::copy(v.begin(), v.end(), out.v.begin() + static_cast<long>(width - v.size()));
  return true;
}

}  // namespace

CK_RV CSCCardOSM4::CreatePrivKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  // Tested before the template, because the key objects and files made below are created under the
  // user's login.
  if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  Work w;
  CK_RV rv = w.Check(pPrivKeyCheckCreateTemplate, Rows(pPrivKeyCheckCreateTemplate), tmpl, count);
  if (rv != CKR_OK) return rv;
  if (UlongOf(w.a.data(), w.a.size(), CKA_KEY_TYPE, CKK_RSA) != CKK_RSA)
    return CKR_TEMPLATE_INCONSISTENT;
  const fs2fff::Bytes n = Stripped(w.Get(CKA_MODULUS)), e = Stripped(w.Get(CKA_PUBLIC_EXPONENT));
  // Counted in whole bytes, so a 1023-bit modulus in 128 bytes passes as 1024. Lengths from 129 to
  // 255 bytes are refused.
  const std::size_t bits = 8 * n.size();
  if (n.empty() || !(bits <= 1024 || bits == 2048)) {
    CK_TraceStdErr(
        "FS_2FFF::CreateObject: modulus length invalid: only 1024 and 2048 bits allowed\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const bool wide = bits == 2048;
  // Key parts as the card takes them: 1024 bits modulus and private
  // exponent in 128-byte fields; 2048 bits p, q, dP, dQ, qInv in 128 bytes
  // and the public exponent in the 3 bytes the card keeps.
  Secret modField(130), expField(130), p, q, dp, dq, qinv, pubExp;
  if (!wide) {
    Secret d;
    d.v = Stripped(w.Get(CKA_PRIVATE_EXPONENT));
    unsigned char room = 130;
    // The length casts to one byte hold because the modulus is at most 128 bytes on this branch
    // and the exponent is checked here.
    if (d.v.empty() || d.v.size() > 128 ||
        !CSCardCardOSM4::CCMS_Write(n.data(), static_cast<unsigned char>(n.size()),
                                    modField.v.data(), &room, 128) ||
        !CSCardCardOSM4::CCMS_Write(d.v.data(), static_cast<unsigned char>(d.v.size()),
                                    expField.v.data(), &room, 128))
      return CKR_ATTRIBUTE_VALUE_INVALID;
  } else {
    // The order must match parts below, and the two primes must stay first, since k < 2 selects
    // the stricter length check.
    const CK_ATTRIBUTE_TYPE crt[5] = {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                      CKA_COEFFICIENT};
    Secret* parts[5] = {&p, &q, &dp, &dq, &qinv};
    for (int k = 0; k < 5; ++k) {
      if (!w.Get(crt[k])) return CKR_TEMPLATE_INCOMPLETE;
      Secret s;
      s.v = Stripped(w.Get(crt[k]));
      // The primes of a 2048-bit key fill 128 bytes; the CRT exponents and
      // the coefficient may be shorter and are padded.
      if ((k < 2 && s.v.size() != 128) || !LeftPad(s.v, 128, *parts[k]))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    pubExp.v.assign(8, 0);
    if (e.empty() || e.size() > 3) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The exponent is right-aligned in the first 3 of the 8 bytes, not in all 8: 3 becomes 00 00
    // 03 followed by zeros, 65537 becomes 01 00 01 followed by zeros.
    std::copy(e.begin(), e.end(), pubExp.v.begin() + static_cast<long>(3 - e.size()));
  }

  long index[1] = {-1}, key[1] = {-1};
  // The two key sizes use separate tables and number ranges: table 2 counts from privkey_bso_base,
  // table 4 from privkey2048_base. With the defaults, entry 3 is key object 0x24 or 0x44. The
  // update at the end has to name the same table.
  long r = wide ? FindFreeFresh(index, 1, nullptr, 0, nullptr, 0, key, 1, nullptr, 0)
                : FindFreeFresh(index, 1, key, 1, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0 || index[0] < 0 || key[0] < 0) return NoRoom(r);
  if ((r = SelectP11DF(1)) != 0) return MapCardStatus(r);

  const unsigned i = static_cast<unsigned>(index[0]);
  const unsigned char bso = static_cast<unsigned char>(
      key[0] + static_cast<long>(wide ? m_settings.privkey2048_base : m_settings.privkey_bso_base));
  const bool modifiable = w.True(CKA_MODIFIABLE);
  unsigned char main[kMainFileSize] = {};
  PutFlags(main,
           static_cast<unsigned short>(Flag(modifiable, 0) | Flag(true, 1) |
                                       Flag(w.True(CKA_DERIVE), 2) | Flag(w.True(CKA_DECRYPT), 4) |
                                       Flag(w.True(CKA_SIGN), 5) | Flag(w.True(CKA_UNWRAP), 7)));
  CopyDates(w, main);
  PutBe16(main + 18, static_cast<unsigned>(bits));
  main[20] = m_settings.key_aux;
  PutBe16(main + 21, m_settings.p11_df_fid);
  // For a key held as a card key object, byte 24 has the object's number, where certificates and
  // public keys have the low half of a file's FID. Byte 25 marks the 2048-bit form.
  main[24] = bso;
  main[25] = wide ? 0x02 : 0x00;

  r = TraceMain(WriteMainFile(ObjectFid(i, kPrivateKey), main, true, modifiable), kPrivTexts);
  _M4_FileInfo_common info = ObjectFileInfo(true, modifiable, false);
  const AttrFile files[] = {{1, w.Bytes(CKA_LABEL), w.Length(CKA_LABEL)},
                            {2, w.Bytes(CKA_ID), w.Length(CKA_ID)},
                            {3, w.Bytes(CKA_SUBJECT), w.Length(CKA_SUBJECT)},
                            {6, n.data(), n.size()},
                            {7, e.data(), e.size()}};
  for (const AttrFile& f : files) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(i, kPrivateKey, f.number), 0, f.value, f.length, &info);
  }
  bool keyMade = false;
  if (r == 0) {
    // Set before the first command, so that a key of which just one part was made is overwritten
    // as well.
    keyMade = true;
    // Part 0 is the modulus and part 1 the private exponent, and only part 1 has the user
    // condition for its use. Keys of up to 1024 bits are filled as the parts are created; for 2048
    // bits both parts are made without data first and CreateRsa2048Key then loads them.
    for (unsigned char part = 0; part < 2 && r == 0; ++part) {
      _M4_BSO_info b;
      const unsigned char use = part == 0 ? 0x00 : m_settings.user_ac;
      if (!wide) {
        b.SetAsPrivKeyRSA(bso, (part == 0 ? modField : expField).v.data(), 130, part, 0x0C, 1, 1,
                          0xFF, use, 0xFF);
        r = m_card->CreateBSO(&b, 0);
        if (r != 0)
          CK_TraceStdErr(part == 0
                             ? "FS_2FFF:: CreateObject: error creating modulus BSO: lRes=0x%08X\n"
                             : "FS_2FFF:: CreateObject: error creating exponent BSO: lRes=0x%08X\n",
                         static_cast<unsigned>(r));
      } else {
        b.SetAsPrivKeyRSA(bso, nullptr, 130, part, 0x0E, 1, 1, 0xFF, use, 0xFF);
        r = m_card->CreateBSO_2048(&b, 1);
      }
    }
    if (r == 0 && wide) {
      r = m_card->CreateRsa2048Key(bso, p.v.data(), q.v.data(), dp.v.data(), dq.v.data(),
                                   qinv.v.data(), pubExp.v.data());
      if (r != 0)
        CK_TraceStdErr("FS_2FFF::CreateObject: CreateRsa2048Key: lRes=0x%08X\n",
                       static_cast<unsigned>(r));
    }
  }
  if (r == 0)
    r = wide ? UpdateObjectsTable(1, index, 1, nullptr, 0, nullptr, 0, key, 1, nullptr, 0)
             : UpdateObjectsTable(1, index, 1, key, 1, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0) {
    // No key part stays behind in a key object the table calls free.
    if (keyMade && SelectP11DF(1) == 0) OverwriteKey(bso, true);
    DeleteObjectFiles(i, kPrivateKey);
    return MapCardStatus(r);
  }
  *object = Fid2Handle(ObjectFid(i, kPrivateKey));
  return CKR_OK;
}

CK_RV CSCCardOSM4::CreateSymKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  Work w;
  CK_RV rv = w.Check(pSymKeyCheckCreateTemplate, Rows(pSymKeyCheckCreateTemplate), tmpl, count);
  if (rv != CKR_OK) return rv;
  const CK_KEY_TYPE keyType = UlongOf(w.a.data(), w.a.size(), CKA_KEY_TYPE, CKK_GENERIC_SECRET);
  const unsigned char type = CKK2SymKeyType(keyType);
  const bool extractable = w.True(CKA_EXTRACTABLE), sensitive = w.True(CKA_SENSITIVE);
  const bool desFamily = keyType == CKK_DES || keyType == CKK_DES2 || keyType == CKK_DES3;
  // The card key object made below takes DES keys only, so any other type must be extractable,
  // which means kept as a value in a file.
  if (!extractable && !desFamily) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG length = UlongOf(w.a.data(), w.a.size(), CKA_VALUE_LEN, 0);
  // A CKA_VALUE_LEN below the value's length cuts it: 16 with a 32-byte value keeps the first 16
  // bytes. The upper limit comes from the 16-bit field at byte 19 of the main file.
  if (length == 0) length = w.Length(CKA_VALUE);
  if (length > w.Length(CKA_VALUE) || length > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
  Secret block(24);
  if (!extractable) {
    const unsigned char* k = w.Bytes(CKA_VALUE);
    // A two-key DES key may come as 16 bytes, where the loop below repeats the first 8 at the end,
    // or already as 24 bytes, which are taken unchanged.
    const bool ok = (keyType == CKK_DES3 && length == 24) ||
                    (keyType == CKK_DES2 && (length == 16 || length == 24)) ||
                    (keyType == CKK_DES && length == 8);
    if (!ok) return CKR_ATTRIBUTE_VALUE_INVALID;
    // k1 k2 k3; a two-key DES3 key k1 k2 k1; a DES key k k k.
    for (std::size_t at = 0; at < 24; at += 8)
      std::memcpy(block.v.data() + at, k + (at < length ? at : 0), 8);
  }

  long index[1] = {-1}, key[1] = {-1};
  long r = FindFreeFresh(index, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0 || index[0] < 0) return NoRoom(r);
  if ((r = SelectP11DF(1)) != 0) return MapCardStatus(r);
  // The descriptor was read afresh for the index just above, so this second search does not ask
  // for another read. A key entry is taken for extractable keys too, although they get no key
  // object.
  r = FindFreeObjects(nullptr, 0, nullptr, 0, key, 1, nullptr, 0, nullptr, 0);
  if (r != 0 || key[0] < 0) return NoRoom(r);

  const unsigned i = static_cast<unsigned>(index[0]);
  // The number has to agree with seckey_bso_base: entry 2 is key object 0x33.
  const unsigned char bso = static_cast<unsigned char>(key[0] + 0x31);
  const bool modifiable = w.True(CKA_MODIFIABLE), isPrivate = w.True(CKA_PRIVATE);
  unsigned char main[kMainFileSize] = {};
  // Bits 12 and 13 start as the opposite of extractable and as a copy of sensitive, recording how
  // the key stood at its creation.
  PutFlags(main,
           static_cast<unsigned short>(
               Flag(modifiable, 0) | Flag(isPrivate, 1) | Flag(w.True(CKA_DERIVE), 2) |
               Flag(w.True(CKA_ENCRYPT), 4) | Flag(w.True(CKA_DECRYPT), 5) |
               Flag(w.True(CKA_SIGN), 6) | Flag(w.True(CKA_VERIFY), 7) | Flag(w.True(CKA_WRAP), 8) |
               Flag(w.True(CKA_UNWRAP), 9) | Flag(extractable, 10) | Flag(sensitive, 11) |
               Flag(!extractable, 12) | Flag(sensitive, 13)));
  CopyDates(w, main);
  // The top bit tells readers that the key is in a card key object; without it the value is in
  // file 8.
  main[18] = static_cast<unsigned char>(type | (extractable ? 0x00 : 0x80));
  PutBe16(main + 19, static_cast<unsigned>(length));
  PutBe16(main + 21, m_settings.p11_df_fid);
  main[24] = bso;

  r = WriteMainFile(ObjectFid(i, kSecretKey), main, isPrivate, modifiable);
  // The marks of WriteMainFile are removed without a trace text.
  if (r != 0) r = r < 0 ? -r : r & ~0x40000000L;
  _M4_FileInfo_common info = ObjectFileInfo(isPrivate, modifiable, false);
  const AttrFile files[] = {{1, w.Bytes(CKA_LABEL), w.Length(CKA_LABEL)},
                            {2, w.Bytes(CKA_ID), w.Length(CKA_ID)}};
  for (const AttrFile& f : files) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(i, kSecretKey, f.number), 0, f.value, f.length, &info);
  }
  bool keyMade = false;
  if (r == 0 && extractable) {
    // Uses the possibly shortened length, not that of CKA_VALUE, so that the file agrees with
    // bytes 19 and 20 of the main file.
    r = FillAttributeFile(ObjectFid(i, kSecretKey, 8), 0, w.Bytes(CKA_VALUE), length, &info);
  } else if (r == 0) {
    // One usage is stored for each key object, and signing wins: a key with both CKA_SIGN and
    // CKA_ENCRYPT gets 0x82. A key allowed just to verify, wrap or unwrap gets 0x00.
    const unsigned char usage = w.True(CKA_SIGN)                               ? 0x82
                                : (w.True(CKA_DECRYPT) || w.True(CKA_ENCRYPT)) ? 0x03
                                                                               : 0x00;
    _M4_BSO_info b;
    b.SetAsKeyDES(bso, block.v.data(), 24, usage, 0, 0, 0, isPrivate ? m_settings.user_ac : 0x00,
                  0xFF);
    keyMade = true;
    r = m_card->CreateBSO(&b, 0);
  }
  if (r == 0) r = UpdateObjectsTable(1, index, 1, nullptr, 0, key, 1, nullptr, 0, nullptr, 0);
  if (r != 0) {
    // A DES key is created as a single part, so the second overwrite is left out. An extractable
    // key made no key object, keyMade is false, and deleting its files is enough.
    if (keyMade && SelectP11DF(1) == 0) OverwriteKey(bso, false);
    DeleteObjectFiles(i, kSecretKey);
    return MapCardStatus(r);
  }
  *object = Fid2Handle(ObjectFid(i, kSecretKey));
  return CKR_OK;
}
