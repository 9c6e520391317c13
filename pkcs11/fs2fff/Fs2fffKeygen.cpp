// Key generation: RSA key pairs made inside the card, DES keys from host
// random bytes stored as secret keys.
#include "Fs2fffInternal.h"

#include "CKPortable.h"
#include "CKTemplate.h"
#include "CKTrace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

using namespace fs2fff;

namespace {

// Makes RSA key pairs inside the card and DES keys from host random bytes, and stores both as
// token objects. GenerateKeyPair checks the request, puts the modulus size and the second-DF
// preference into two file-level variables and goes on to GenerateKeyPairRSA, which depends on
// them directly and through the check tables. That method finds free slots, has the card generate
// the key, reads the public half back, writes the object files and marks the slots as used last.
// GenerateKey builds a full secret-key template around the random value and hands it to
// CreateSymKey.
unsigned char g_useSecondDf = 0;
// Size of the request in hand. GenerateKeyPairRSA has no size parameter and reads it here; the
// CKA_MODULUS_BITS row below also points here for its default.
CK_ULONG g_modulusBits = 1024;
const unsigned char kDefaultExponent[3] = {0x01, 0x00, 0x01};

// Whatever the rows for CKA_VALUE, CKA_VALUE_LEN and CKA_KEY_TYPE end up holding, GenerateKey
// drops it and uses values that follow from the mechanism.
const _CK_ATTRIBUTE_EX pSymKeyGenCheckTemplate[] = {
    {CKA_MODIFIABLE, &kTrue, 1, 1},    {CKA_PRIVATE, &kTrue, 1, 1},
    {CKA_DERIVE, &kFalse, 1, 1},       {CKA_SENSITIVE, &kFalse, 1, 1},
    {CKA_ENCRYPT, &kTrue, 1, 1},       {CKA_DECRYPT, &kTrue, 1, 1},
    {CKA_SIGN, &kFalse, 1, 1},         {CKA_VERIFY, &kFalse, 1, 1},
    {CKA_UNWRAP, &kFalse, 1, 1},       {CKA_WRAP, &kFalse, 1, 1},
    {CKA_START_DATE, kZeroDate, 8, 1}, {CKA_END_DATE, kZeroDate, 8, 1},
    {CKA_LABEL, nullptr, 0, 1},        {CKA_ID, nullptr, 0, 1},
    {CKA_EXTRACTABLE, &kFalse, 0, 1},  {CKA_KEY_TYPE, nullptr, sizeof(CK_ULONG), 1},
    {CKA_VALUE, nullptr, 0, 1},        {CKA_VALUE_LEN, nullptr, sizeof(CK_ULONG), 1},
};

// The last two rows take their defaults from variables that GenerateKeyPair sets on each call.
// CKA_TRUSTED defaults to true, and SetAttributeValue refuses changes to a public key that reads
// as trusted.
const _CK_ATTRIBUTE_EX pPubKeyCheckGenerateTemplate[] = {
    {CKA_SUBJECT, nullptr, 0, 1},
    {CKA_PUBLIC_EXPONENT, nullptr, 0, 1},
    {CKA_MODIFIABLE, &kTrue, 1, 1},
    {CKA_PRIVATE, &kFalse, 1, 1},
    {CKA_TRUSTED, &kTrue, 1, 1},
    {CKA_DERIVE, &kFalse, 1, 1},
    {CKA_ENCRYPT, &kTrue, 1, 1},
    {CKA_VERIFY, &kTrue, 1, 1},
    {CKA_VERIFY_RECOVER, &kFalse, 1, 1},
    {CKA_WRAP, &kTrue, 1, 1},
    {CKA_START_DATE, kZeroDate, 8, 1},
    {CKA_END_DATE, kZeroDate, 8, 1},
    {CKA_LABEL, nullptr, 0, 1},
    {CKA_ID, nullptr, 0, 1},
    {CKA_MODULUS_BITS, &g_modulusBits, sizeof(CK_ULONG), 1},
    {kUseSecondDf, &g_useSecondDf, 1, 1},
};

// GenerateKeyPairRSA does not consult the CKA_PRIVATE row: it sets the private flag of a private
// key in every case. The second-DF row shares its variable with the public table, and either
// template is enough to ask for that DF.
const _CK_ATTRIBUTE_EX pPrivKeyCheckGenerateTemplate[] = {
    {CKA_SUBJECT, nullptr, 0, 1},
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
    {CKA_PRIVATE, &kFalse, 1, 1},
    {kUseSecondDf, &g_useSecondDf, 1, 1},
};

}  // namespace

// Checks the request and picks the RSA routine by modulus size. Both handles become 0 once the
// arguments are known to be usable, so a later failure leaves no stale handle with the caller.
CK_RV CSCCardOSM4::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                   CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                   CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
  Transaction tx(m_card);
  g_useSecondDf = GetForceUseSecondDF() ? 1 : 0;
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  if (!privKey || !pubKey || !mechanism || !pubTmpl || !pubCount || !privTmpl || !privCount) {
    CK_TraceStdErr("FS_2FFF::GenerateKeyPair: some required param is null or empty\n");
    return CKR_ARGUMENTS_BAD;
  }
  // Given also returns null for an entry with a null pointer or zero length, so an empty CKA_ID
  // counts as missing.
  if (!Given(pubTmpl, pubCount, CKA_ID) || !Given(privTmpl, privCount, CKA_ID)) {
    CK_TraceStdErr(
        "Generating CNS/DS KeyPair: CKA_ID nor CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_* specified\n");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The public template is asked first, then the private one, then 1024 applies. Zero can mark an
  // absent size because it is no usable modulus length.
  CK_ULONG bits = UlongOf(pubTmpl, pubCount, CKA_MODULUS_BITS, 0);
  if (!bits) bits = UlongOf(privTmpl, privCount, CKA_MODULUS_BITS, 0);
  if (!bits) bits = 1024;
  // Must be stored before GenerateKeyPairRSA runs, which chooses the 1024-bit or 2048-bit layout
  // from this variable alone.
  g_modulusBits = bits;
  *pubKey = *privKey = 0;
  if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (bits == 1024)
    return GenerateKeyPairRSA(mechanism, pubTmpl, pubCount, privTmpl, privCount, pubKey, privKey);
  if (bits == 2048)
    return GenerateKeyPairRSA2048(mechanism, pubTmpl, pubCount, privTmpl, privCount, pubKey,
                                  privKey);
  CK_TraceStdErr("FS_2FFF::GenerateKeyPair: the specified key's lenght %d is not supported\n",
                 static_cast<int>(bits));
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CSCCardOSM4::GenerateKeyPairRSA2048(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl,
                                          CK_ULONG pubCount, CK_ATTRIBUTE* privTmpl,
                                          CK_ULONG privCount, CK_OBJECT_HANDLE* pubKey,
                                          CK_OBJECT_HANDLE* privKey) {
  // Both sizes share one routine; the difference comes from g_modulusBits, not from the method
  // called.
  return GenerateKeyPairRSA(mechanism, pubTmpl, pubCount, privTmpl, privCount, pubKey, privKey);
}

// The steps that write to the card are chained by r: each runs only while r is 0, and the first
// error falls through to the cleanup at the end. The early returns all come before anything is
// created on the card, so they need no cleanup.
CK_RV CSCCardOSM4::GenerateKeyPairRSA(CK_MECHANISM*, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                                      CK_ATTRIBUTE* privTmpl, CK_ULONG privCount,
                                      CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
  const bool wide = g_modulusBits == 2048;
  Work priv, pub;
  CK_RV rv = priv.Check(pPrivKeyCheckGenerateTemplate, Rows(pPrivKeyCheckGenerateTemplate),
                        privTmpl, privCount);
  if (rv == CKR_OK)
    rv = pub.Check(pPubKeyCheckGenerateTemplate, Rows(pPubKeyCheckGenerateTemplate), pubTmpl,
                   pubCount);
  if (rv != CKR_OK) return rv;
  // The card makes keys with the exponent 65537 only.
  const fs2fff::Bytes askedExponent = Stripped(pub.Get(CKA_PUBLIC_EXPONENT));
  // Stripped has removed leading zeros, so 00 01 00 01 is accepted as 01 00 01, while 03 is
  // refused. An absent exponent passes.
  if (!askedExponent.empty() &&
      askedExponent != fs2fff::Bytes(kDefaultExponent, kDefaultExponent + 3))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  unsigned char exponent[3];
  std::memcpy(exponent, kDefaultExponent, 3);

  long objects[2] = {-1, -1}, key[1] = {-1};
  _M4_MainFSFile d{};
  long r = ReadMainFSFile(d, 1, 1);
  if (r != 0) return MapCardStatus(r);
  // A 1024-bit key asked for the second DF goes to the signature DF when
  // the card has one.
  const bool sigDf = !wide && (pub.True(kUseSecondDf) || priv.True(kUseSecondDf)) &&
                     (d.bytes[kFlagsOffset] & kFlagSecondDf);
  // The key slot comes from the first key table for a 1024-bit key in the P11 DF, and from the
  // third for a 2048-bit key or one in the signature DF. UpdateObjectsTable below and in
  // DestroyObject must use the same positions.
  r = wide || sigDf ? FindFreeObjects(objects, 2, nullptr, 0, nullptr, 0, key, 1, nullptr, 0)
                    : FindFreeObjects(objects, 2, key, 1, nullptr, 0, nullptr, 0, nullptr, 0);
  const long sel = sigDf ? SelectSigDF(1) : SelectP11DF(1);
  if (sel != 0) return MapCardStatus(sel);
  if (r != 0 || objects[0] < 0 || objects[1] < 0 || key[0] < 0) {
    CK_TraceStdErr("FS_2FFF::GenerateKeyPair: all object's slots are full\n");
    // A status of 0xFFFFFFFF and a slot still at -1 both count as a full token; another status is
    // translated as a card error.
    return r != 0 && r != 0xFFFFFFFFL ? MapCardStatus(r) : CKR_DEVICE_MEMORY;
  }
  // The private key takes the lowest free index.
  const unsigned pi = static_cast<unsigned>(objects[0]), ki = static_cast<unsigned>(objects[1]);
  // The key reference is the slot number plus the base of its kind, so slot 3 gives base + 3.
  // DestroyObject subtracts the same base to find the slot again, so byte 25 of the main file has
  // to record the kind.
  const std::uint64_t keyBase = sigDf  ? m_settings.sigdf_privkey_base
                                : wide ? m_settings.privkey2048_base
                                       : m_settings.privkey_bso_base;
  const unsigned char keyRef =
      static_cast<unsigned char>(static_cast<std::uint64_t>(key[0]) + keyBase);
  // In the signature DF the key slot selects the public value file; otherwise it is file 8 of the
  // public key object.
  const unsigned short valueFid =
      sigDf ? static_cast<unsigned short>(static_cast<std::uint64_t>(key[0]) +
                                          m_settings.sigdf_pubkey_base)
            : ObjectFid(pi, kPublicKey, 8);
  // The DF identifier is stored high byte first: bytes 0x12 and 0x34 would give 0x1234.
  const unsigned short keyDf =
      sigDf ? static_cast<unsigned short>(d.bytes[58] << 8 | d.bytes[59]) : m_settings.p11_df_fid;
  const bool pubPrivate = pub.True(CKA_PRIVATE), pubModifiable = pub.True(CKA_MODIFIABLE);
  const bool privModifiable = priv.True(CKA_MODIFIABLE);
  const unsigned char pinAc = m_settings.user_ac;

  bool keyMade = false;
  if (!sigDf) {
    // The public-key value file and the two key objects.
    if (m_card->SelectEx(valueFid, nullptr, 2) == 0) m_card->DeleteFile(valueFid, 0);
    _M4_FileInfo_common vf(0xFF);
    vf.fileId = valueFid;
    vf.propWord = 1;
    // Holds the PIN condition when CKA_PRIVATE is true, else 0x00. Other entries copy it below, so
    // it has to be set first.
    vf.ac[0] = pubPrivate ? pinAc : 0x00;
    if (wide) {
      vf.fileDescriptor = 1;
      // Leaves room for the 256 modulus bytes at offset 0 and the 3 exponent bytes at offset 261
      // that the read-back expects.
      vf.fileSize = 278;
      vf.ac[1] = vf.ac[2] = vf.ac[5] = vf.ac[6] = vf.ac[0];
    } else {
      vf.fileDescriptor = 5;
      vf.fileSize = 264;
      vf.ac[1] = pubModifiable ? vf.ac[0] : 0xFF;
      vf.ac[2] = pinAc;
      vf.ac[5] = vf.ac[6] = vf.ac[0];
    }
    r = m_card->CreateFile(&vf);
    if (r != 0 && !wide)
      CK_TraceStdErr("FS_2FFF::GenerateKeyPair: error creating PubKey file: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
    // The private key is two objects under one reference: part 0 for the modulus, part 1 for the
    // exponent. The loop ends at the first failure.
    for (unsigned char part = 0; part < 2 && r == 0; ++part) {
      _M4_BSO_info b;
      b.SetAsPrivKeyRSA(keyRef, nullptr, wide ? 256 : 130, part, 12, 1, 1, 0xFF, pinAc, 0xFF);
      // Set before the command, so that a create that reports an error still leads to the
      // overwrite in the cleanup.
      keyMade = true;
      r = wide ? m_card->CreateBSO_2048(&b, 1) : m_card->CreateBSO(&b, 1);
      if (r != 0 && (part == 1 || !wide))
        CK_TraceStdErr(
            part == 0 ? "FS_2FFF::GenerateKeyPair: error creating PrivKey Modulus: lRes=0x%08X\n"
                      : "FS_2FFF::GenerateKeyPair: error creating PrivKey Exp: lRes=0x%08X\n",
            static_cast<unsigned>(r));
    }
  }
  if (r == 0) {
    keyMade = true;
    // Only the 1024-bit call passes an exponent. For both sizes the exponent stored later is the
    // one read back from the card.
    r = wide ? m_card->GenerateKeyPair(0x20, keyRef, valueFid, 0, nullptr, 0)
             : m_card->GenerateKeyPair(0x20, keyRef, valueFid, 24, exponent, 3);
    if (r != 0 && !wide)
      CK_TraceStdErr("FS_2FFF::GenerateKeyPair: GenerateKeyPair error: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
  }
  // Read-back of the public key, checked before it is stored.
  unsigned char modulus[256] = {}, exp[8] = {};
  std::size_t modulusLength = 0, expLength = 0;
  if (r == 0) r = m_card->SelectEx(valueFid, nullptr, 2);
  if (r == 0 && wide) {
    r = ReadWithPinRetry(0, 256, modulus);
    if (r == 0) r = ReadWithPinRetry(261, 3, exp);
    modulusLength = 256;
    expLength = 3;
    // A full-length modulus has its top bit set. A first byte of 0x7F would mean at most 2047 bits
    // and is refused.
    if (r == 0 && (modulus[0] & 0x80) == 0) r = CSCard::kBadLength;
  } else if (r == 0) {
    for (unsigned char tag = 0x10; tag <= 0x11 && r == 0; ++tag) {
      unsigned char record[256];
      // Set anew for each record, because ReadRecordTLV gets its address and WholeRecordValue then
      // takes it as the length.
      unsigned char n = 255;
      r = m_card->ReadRecordTLV(tag, record, &n);
      if (r != 0) {
        CK_TraceStdErr(tag == 0x10 ? "FS_2FFF::GenerateKeyPair: error reading pub key record 0x10: "
                                     "lRes=0x%08X\n"
                                   : "FS_2FFF::GenerateKeyPair: error reading pub key record 0x11: "
                                     "lRes=0x%08X\n",
                       static_cast<unsigned>(r));
        break;
      }
      const unsigned char* v = nullptr;
      std::size_t vl = 0;
      // The modulus must be exactly 128 bytes with its top bit set. The exponent may have 1 to 8
      // bytes, and 8 is the size of exp, the target of the copy below.
      const bool good = WholeRecordValue(record, n, tag, &v, &vl) &&
                        (tag == 0x10 ? vl == 128 && (v[0] & 0x80) : vl >= 1 && vl <= 8);
      if (!good) {
        CK_TraceStdErr(tag == 0x10
                           ? "FS_2FFF::GenerateKeyPair: internal error: invalid pub key record "
                             "Modulus\n"
                           : "FS_2FFF::GenerateKeyPair: internal error: invalid pub key record "
                             "Exp\n");
        r = CSCard::kBadLength;
        break;
      }
      std::memcpy(tag == 0x10 ? modulus : exp, v, vl);
      (tag == 0x10 ? modulusLength : expLength) = vl;
    }
  }
  if (r == 0 && (expLength == 0 || exp[0] == 0)) r = CSCard::kBadLength;
  // The object files belong to the P11 DF, while a signature-DF key was generated and read with
  // the other DF selected.
  SelectP11DF(1);

  unsigned char pubMain[kMainFileSize] = {}, privMain[kMainFileSize] = {};
  // With all defaults, bits 0, 3, 4, 5, 6 and 8 are set: 0x179, stored as 79 01. The usage bits
  // must agree with the public column of UsageBit, through which SetAttributeValue_FixLen changes
  // them.
  PutFlags(pubMain, Flag(pubModifiable, 0) | Flag(pubPrivate, 1) | Flag(pub.True(CKA_DERIVE), 2) |
                        Flag(true, 3) | Flag(pub.True(CKA_TRUSTED), 4) |
                        Flag(pub.True(CKA_ENCRYPT), 5) | Flag(pub.True(CKA_VERIFY), 6) |
                        Flag(pub.True(CKA_WRAP), 8));
  CopyDates(pub, pubMain);
  // High byte first, unlike the flag word: 2048 is stored as 08 00.
  PutBe16(pubMain + 18, wide ? 2048 : 1024);
  PutBe16(pubMain + 21, keyDf);
  PutBe16(pubMain + 23, valueFid);
  // DestroyObject tests bit 0 here: when it is set, the value file is not among the object's own
  // files and file 8 is left alone.
  pubMain[25] = wide ? 0x02 : sigDf ? 0x01 : 0x00;
  // Bit 1, the private flag, is 1 whatever the template says. With all defaults the word is 0xBB,
  // stored as BB 00.
  PutFlags(privMain, Flag(privModifiable, 0) | Flag(true, 1) | Flag(priv.True(CKA_DERIVE), 2) |
                         Flag(true, 3) | Flag(priv.True(CKA_DECRYPT), 4) |
                         Flag(priv.True(CKA_SIGN), 5) | Flag(priv.True(CKA_UNWRAP), 7));
  CopyDates(priv, privMain);
  PutBe16(privMain + 18, wide ? 2048 : 1024);
  privMain[20] = m_settings.key_aux;
  PutBe16(privMain + 21, keyDf);
  // DestroyObject reads this byte to find the key object. In the public main file the same byte is
  // the low half of the value file identifier.
  privMain[24] = keyRef;
  privMain[25] = wide ? 0x02 : sigDf ? 0x01 : 0x00;

  if (r == 0) {
    r = WriteMainFile(ObjectFid(pi, kPublicKey), pubMain, pubPrivate, pubModifiable);
    // A negative result is a failed update and bit 30 marks a failed create, as the private-key
    // messages below tell them apart. Both become a plain card status for MapCardStatus.
    if (r != 0) r = r < 0 ? -r : r & ~0x40000000L;
  }
  _M4_FileInfo_common pubInfo = ObjectFileInfo(pubPrivate, pubModifiable, false);
  _M4_FileInfo_common privInfo = ObjectFileInfo(true, privModifiable, false);
  struct File {
    unsigned index, type, number;
    const unsigned char* value;
    std::size_t length;
    _M4_FileInfo_common* info;
  };
  // SetAttributeValue_VarLen uses the same file numbers. An attribute without a value is passed as
  // a null pointer with length 0.
  const File pubFiles[] = {
      {pi, kPublicKey, 1, pub.Bytes(CKA_LABEL), pub.Length(CKA_LABEL), &pubInfo},
      {pi, kPublicKey, 2, pub.Bytes(CKA_ID), pub.Length(CKA_ID), &pubInfo},
      {pi, kPublicKey, 3, pub.Bytes(CKA_SUBJECT), pub.Length(CKA_SUBJECT), &pubInfo}};
  for (const File& f : pubFiles) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(f.index, f.type, f.number), 0, f.value, f.length, f.info);
  }
  if (r == 0) {
    r = WriteMainFile(ObjectFid(ki, kPrivateKey), privMain, true, privModifiable);
    if (r != 0) {
      CK_TraceStdErr(r < 0 ? "FS_2FFF::GenerateKeyPair: error updating PrivKey main File: "
                             "lRes=0x%08X\n"
                           : "FS_2FFF::GenerateKeyPair: error creating PrivKey main File: "
                             "lRes=0x%08X\n",
                     static_cast<unsigned>(r < 0 ? -r : r & ~0x40000000L));
      r = r < 0 ? -r : r & ~0x40000000L;
    }
  }
  // The private key object keeps its own copy of the public half in files 6 and 7, taken from the
  // checked read-back.
  const File privFiles[] = {
      {ki, kPrivateKey, 1, priv.Bytes(CKA_LABEL), priv.Length(CKA_LABEL), &privInfo},
      {ki, kPrivateKey, 2, priv.Bytes(CKA_ID), priv.Length(CKA_ID), &privInfo},
      {ki, kPrivateKey, 3, priv.Bytes(CKA_SUBJECT), priv.Length(CKA_SUBJECT), &privInfo},
      {ki, kPrivateKey, 6, modulus, modulusLength, &privInfo},
      {ki, kPrivateKey, 7, exp, expLength, &privInfo}};
  for (const File& f : privFiles) {
    if (r != 0) break;
    r = FillAttributeFile(ObjectFid(f.index, f.type, f.number), 0, f.value, f.length, f.info);
  }
  const long both[2] = {objects[0], objects[1]};
  // Comes last: until this succeeds the slots still count as free, so no entry ever points at
  // half-written files.
  if (r == 0)
    r = wide || sigDf ? UpdateObjectsTable(1, both, 2, nullptr, 0, nullptr, 0, key, 1, nullptr, 0)
                      : UpdateObjectsTable(1, both, 2, key, 1, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != 0) {
    // Kept before the cleanup, whose own results are not reported.
    const CK_RV failed = MapCardStatus(r);
    // No generated key stays usable behind an entry the table calls free.
    if (keyMade && (sigDf ? SelectSigDF(1) : SelectP11DF(1)) == 0) OverwriteKey(keyRef, true);
    DeleteObjectFiles(pi, kPublicKey);
    DeleteObjectFiles(ki, kPrivateKey);
    return failed;
  }
  *pubKey = Fid2Handle(ObjectFid(pi, kPublicKey));
  *privKey = Fid2Handle(ObjectFid(ki, kPrivateKey));
  return CKR_OK;
}

// ---- DES keys ------------------------------------------------------------------------------

namespace {

// 24 random bytes with odd parity (three independent DES keys); the
// mechanism decides how many are used. CKR_MECHANISM_INVALID for another
// mechanism.
CK_RV GenerateKeyDes3(CK_MECHANISM* mechanism, CK_ATTRIBUTE*, CK_ULONG, unsigned char* key) {
  const CK_MECHANISM_TYPE m = mechanism->mechanism;
  if (m != CKM_DES_KEY_GEN && m != CKM_DES2_KEY_GEN && m != CKM_DES3_KEY_GEN)
    return CKR_MECHANISM_INVALID;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  // The cipher is set without a key; that is enough for EVP_CIPHER_CTX_rand_key to know the length
  // and set the parity. The free calls below accept null, so one exit serves every failure.
  bool ok = ctx && cipher && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_rand_key(ctx, key) == 1;
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return CKR_FUNCTION_FAILED;
  // With drawn keys A, B and C this gives A B A, of which GenerateKey stores the first 16 bytes.
  // Single DES becomes A A A and 8 bytes are stored.
  if (m == CKM_DES2_KEY_GEN) std::memcpy(key + 16, key, 8);
  if (m == CKM_DES_KEY_GEN) {
    std::memcpy(key + 8, key, 8);
    std::memcpy(key + 16, key, 8);
  }
  return CKR_OK;
}

}  // namespace

CK_RV CSCCardOSM4::GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                               CK_OBJECT_HANDLE* key) {
  Transaction tx(m_card);
  if (!isValid()) return CKR_DEVICE_REMOVED;
  if (!isLoggedin(CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
  if (!key || !mechanism || !tmpl || !count) return CKR_ARGUMENTS_BAD;
  *key = 0;
  unsigned char value[24] = {};
  Work w;
  CK_RV rv = w.Check(pSymKeyGenCheckTemplate, Rows(pSymKeyGenCheckTemplate), tmpl, count);
  if (rv == CKR_OK) rv = GenerateKeyDes3(mechanism, tmpl, count, value);
  if (rv == CKR_OK) {
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    // The stored length and key type follow from the mechanism alone, which GenerateKeyDes3 has
    // already limited to these three.
    const CK_ULONG length = m == CKM_DES_KEY_GEN ? 8 : m == CKM_DES2_KEY_GEN ? 16 : 24;
    const CK_KEY_TYPE type = m == CKM_DES_KEY_GEN    ? CKK_DES
                             : m == CKM_DES2_KEY_GEN ? CKK_DES2
                                                     : CKK_DES3;
    const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    // The working copy with its values; rows without a value are left out.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls}};
    for (const CK_ATTRIBUTE& a : w.a) {
      // These three are added below with the generated values; copying them here as well would put
      // duplicates into the template.
      if (a.type == CKA_VALUE || a.type == CKA_VALUE_LEN || a.type == CKA_KEY_TYPE) continue;
      if (a.pValue && a.ulValueLen) t.push_back(a);
    }
    t.push_back({CKA_VALUE, value, length});
    t.push_back({CKA_VALUE_LEN, const_cast<CK_ULONG*>(&length), sizeof length});
    t.push_back({CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&type), sizeof type});
    // The entries point at locals of this block and at the buffers behind w, so the call has to be
    // made while they are in scope.
    rv = CreateSymKey(t.data(), t.size(), key);
  }
  // Each path after the buffer is declared comes through here, failures included. OPENSSL_cleanse
  // is used because a plain memset before the return could be optimized away.
  OPENSSL_cleanse(value, sizeof value);
  return rv;
}
