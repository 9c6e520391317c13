/*
 * Implements a token on a smart card whose state sits in a 64-byte descriptor file and whose
 * object attributes sit in files beside it. Most operations select the token's folder, read the
 * descriptor through a kept copy in m_mainFile, and then work on the file they need. The card has
 * one current selection shared by all methods, so the order of selects matters. Table changes go
 * through WriteMainFSFile, which keeps the copy and the card in step. m_card is a counted
 * reference taken in Create and released in the destructor, and the kept PIN is wiped there too.
 */
#include "CSCCardOSM4.h"

#include "CardStatus.h"
#include "Fs2fffInternal.h"
#include "SCardHalcrypto34.h"

#include "CKEncoding.h"
#include "CKTrace.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace {

std::uint64_t OsRandomMask() {
  std::uint32_t v = 0;
  for (;;) {
    // A failed or interrupted call, or a short read, gives a count other than 4, and the draw is
    // repeated. A half-filled value is not used.
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) continue;
    // Bits above 15 never all zero: no handle is 0 and none equals its FID.
    if ((v >> 16) != 0) return v;
  }
}

}  // namespace

std::uint64_t (*CSCCardOSM4::s_maskSource)() = OsRandomMask;

CSCCardOSM4::CSCCardOSM4(const char* readerName)
    : IObjectFsToken(readerName), m_pinLength(0), m_pin{}, m_card(nullptr), m_handleMask(0) {
  // The source can be replaced through s_maskSource. If it is null, or its value has nothing above
  // bit 15, the system's random mask takes over: 0x1234 is replaced, 0x10000 is kept.
  std::uint64_t mask = s_maskSource ? s_maskSource() : 0;
  if ((mask >> 16) == 0) mask = OsRandomMask();
  m_handleMask = mask;
  m_mechanisms.reserve(11);
  // The last argument reaches callers as CK_MECHANISM_INFO flags. For example 0xA01 is CKF_HW,
  // CKF_DECRYPT and CKF_SIGN (0x1 + 0x200 + 0x800), while 0x300 is CKF_ENCRYPT and CKF_DECRYPT
  // without CKF_HW.
  AppendMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001);
  AppendMechanism(CKM_RSA_PKCS, 1024, 2048, 0xA01);
  AppendMechanism(CKM_SHA1_RSA_PKCS, 1024, 2048, 0x801);
  AppendMechanism(CKM_MD5_RSA_PKCS, 1024, 2048, 0x801);
  AppendMechanism(CKM_DES_KEY_GEN, 0, 0, 0x8000);
  AppendMechanism(CKM_DES_CBC, 0, 0, 0x300);
  AppendMechanism(CKM_DES_ECB, 0, 0, 0x300);
  AppendMechanism(CKM_DES2_KEY_GEN, 0, 0, 0x8000);
  AppendMechanism(CKM_DES3_KEY_GEN, 0, 0, 0x8000);
  AppendMechanism(CKM_DES3_CBC, 0, 0, 0x300);
  AppendMechanism(CKM_DES3_ECB, 0, 0, 0x300);
}

CSCCardOSM4::~CSCCardOSM4() {
  WipePinCache();
  if (m_card) m_card->Release();
  m_card = nullptr;
}

CSCCardOSM4_v1_00::CSCCardOSM4_v1_00(const char* readerName) : CSCCardOSM4(readerName) {
  m_settings.sig_pin_ref = 0x1A;
  m_settings.sig_aux1 = 0x1B;
  m_settings.sig_aux2 = 0x03;
  m_settings.user_pin_ref = 0x10;
  m_settings.user_ac = 0x10;
  m_settings.so_pin_ref = 0x11;
  m_settings.so_aux = 0x11;
  m_settings.key_aux = 0x03;
}

CSCCardOSM4_v1_00::~CSCCardOSM4_v1_00() = default;

void CSCCardOSM4::SetupInstance() { m_settings = CFFSSettings{}; }

void CSCCardOSM4::WipePinCache() {
  // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(m_pin, sizeof m_pin);
  m_pinLength = 0;
}

// The old PIN is wiped before the new one is looked at, so a null, empty or overlong PIN leaves
// the cache empty and not holding the previous value.
void CSCCardOSM4::StorePinCache(const unsigned char* pin, std::size_t len) {
  WipePinCache();
  if (pin && len && len <= kPinCache) {
    std::memcpy(m_pin, pin, len);
    m_pinLength = static_cast<unsigned char>(len);
  }
}

// ---- creation ----------------------------------------------------------------------

std::shared_ptr<CToken> CSCCardOSM4::CreateInstance(SCARDCONTEXT context, CSCard* card,
                                                    const char* readerName) {
  auto token = std::make_shared<CSCCardOSM4>(readerName ? readerName : "");
  token->SetupInstance();
  if (!card || !readerName) return nullptr;
  // This reference covers the work below and is given back on both ways out. The token takes its
  // own in Create if it keeps the card.
  card->AddRef();
  // Selecting the token folder and then the descriptor file serves as the test for this kind of
  // card. If either is missing there is no token.
  const unsigned short probe[2] = {token->m_settings.p11_df_fid, token->m_settings.main_fid};
  if (card->PathSelectWORD(probe, 2, 0) != 0) {
    card->Release();
    return nullptr;
  }
  // Create may have to open a card object of its own with m_context, so the context must be in
  // place first.
  token->SetSCContext(context);
  if (!token->Create(card)) token.reset();
  if (token) token->SetSCContext(context);
  card->Release();
  return token;
}

// Shares the given card object when it already has the right type. Otherwise it keeps the card it
// has, or builds a new object on the same reader and transport.
bool CSCCardOSM4::Create(CSCard* card) {
  CSCardCardOSM4* m4 = card ? dynamic_cast<CSCardCardOSM4*>(card) : nullptr;
  if (m4) {
    // The new reference is taken before the old one is released, so passing in the card already
    // held cannot destroy it in between.
    m4->AddRef();
    if (m_card) m_card->Release();
    m_card = m4;
    return true;
  }
  if (m_card) return true;
  oqp11::IPcscTransport* transport =
      m_transport ? m_transport : (card ? &card->Transport() : nullptr);
  const char* reader = card ? card->ReaderName().c_str() : GetName();
  auto* own = new CSCardHalcrypto34(m_context, reader, transport);
  if (!own->Create()) {
    own->Release();
    return false;
  }
  // The reference from construction passes to m_card, so there is no AddRef here.
  m_card = own;
  return true;
}

bool CSCCardOSM4::isValid() { return m_card && m_card->isValid(); }

// Both levels of copies must go, the card object's and the descriptor's, or the next read could
// still be answered with old bytes.
void CSCCardOSM4::InvalidateCache() {
  if (m_card) m_card->InvalidateCache();
  m_mainFile.reset();
}

// A real count fits in 16 bits, so the failure value 0xFFFFFFFF cannot be mistaken for one. An
// absent card gives 0.
long CSCCardOSM4::FreeSpace() {
  if (!isValid()) return 0;
  unsigned short n = 0;
  if (m_card->GetFreeMemory(eMemory8A, n) != 0) return 0xFFFFFFFFL;
  return n;
}

// ---- token information -------------------------------------------------------------

CK_RV CSCCardOSM4::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  const MECHANISM* row = nullptr;
  for (const MECHANISM& m : Mechanisms())
    if (m.type == type) {
      row = &m;
      break;
    }
  if (!row) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = row->minKeySize;
  info->ulMaxKeySize = row->maxKeySize;
  info->flags = row->flags;
  if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    // Key generation is the one mechanism whose answer depends on the descriptor, so it needs a
    // working card; the others are answered from the table.
    Transaction tx(m_card);
    _M4_MainFSFile d{};
    if (ReadMainFSFile(d, 0, 1) != 0) return CKR_DEVICE_ERROR;
    if ((d.bytes[fs2fff::kFlagsOffset] & fs2fff::kFlag2048) && info->ulMaxKeySize < 2048)
      info->ulMaxKeySize = 2048;
  }
  return CKR_OK;
}

CK_RV CSCCardOSM4::GetInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!isValid()) return CKR_DEVICE_REMOVED;
  Transaction tx(m_card);
  std::memset(info, 0, sizeof *info);
  // PKCS #11 text fields are padded with blanks and carry no terminating zero, so the copies below
  // leave the terminator out.
  std::memset(info->label, ' ', sizeof info->label);
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  std::memset(info->model, ' ', sizeof info->model);
  std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
  unsigned short freePrivate = 0;
  m_card->GetFreeMemory(eMemory85, freePrivate);

  // PathSelect counts file ids, not bytes: these two bytes are one id.
  const unsigned char serialPath[2] = {0x2F, 0x02};
  if (m_card->PathSelect(serialPath, 1, 0) == 0) {
    unsigned char bcd[8];
    if (m_card->ReadBinary(18, 8, bcd) != 0) return CKR_DEVICE_ERROR;
    // Eight BCD bytes become 16 digits, and the 17th place is for the terminator. A card without
    // this file shows sixteen zeros, whereas a file that is there but cannot be read fails the
    // whole call.
    char text[17];
    BCD2ASC(text, bcd, 8);
    std::memcpy(info->serialNumber, text, 16);
  } else {
    std::memset(info->serialNumber, '0', sizeof info->serialNumber);
  }
  // The serial number lookup has moved the card's selection, so the token folder is selected again
  // before the descriptor and the PIN checks that depend on it.
  long r = SelectP11DF(0);
  _M4_MainFSFile d{};
  if (r == 0) r = ReadMainFSFile(d, 0, 0);
  if (r != 0) return MapCardStatus(r);

  const unsigned char flags = d.bytes[fs2fff::kFlagsOffset];
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
  if (!(flags & fs2fff::kFlagNotInitialised)) info->flags |= CKF_TOKEN_INITIALIZED;
  if (!(flags & fs2fff::kFlagUserPinNotInitialised)) {
    info->flags |= CKF_USER_PIN_INITIALIZED;
    // The user PIN's state as the card tells it to VERIFY without data (no
    // try used), in the P11 DF where the PIN lives. Logged in, the kept
    // PIN's tries are those of our own last VERIFY unless someone presented
    // a wrong value since (or blocked it): then the login ends, and the
    // card's count shows.
    const unsigned char kept = isLoggedin(CKU_SO) ? m_settings.so_pin_ref : m_settings.user_pin_ref;
    const long state = m_loggedIn ? m_card->CheckKeptPin(kept, {m_settings.p11_df_fid}) : 0;
    if (state == CSCardCardOSM4::kTriesSpentElsewhere || state == 0x6983) {
      CK_TraceStdErr("FS_2FFF: the PIN lost tries since this login: the login ends\n");
      EndLogin();
    }
    // Asked again because EndLogin may just have run. Without a login, an empty VERIFY reads the
    // state of the user PIN.
    if (!m_loggedIn)
      info->flags |= UserPinFlags(m_card->Verify(m_settings.user_pin_ref, nullptr, 0),
                                  kUserPinTries);
  }
  if (m_settings.protected_path) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  info->ulMaxSessionCount = 0;
  info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  info->ulMaxRwSessionCount = 0;
  info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  // The lengths callers may give (the PIN field holds at most 8 bytes).
  const fs2fff::PinLimits limits = fs2fff::PinLimitsOf(d.bytes[fs2fff::kPinLimitsOffset]);
  info->ulMaxPinLen = limits.max;
  // Keeps the minimum from exceeding the maximum, whatever the descriptor byte yields.
  info->ulMinPinLen = std::min(limits.min, limits.max);
  // The low half of byte 56 counts units of 260 bytes: 3 gives 780 private and 32768 - 780 = 31988
  // public. Zero stands for 1040, the same as 4. The largest value, 15, gives 3900, so the
  // subtraction below cannot wrap.
  const unsigned nibble = d.bytes[56] & 0x0F;
  info->ulTotalPrivateMemory = nibble ? 260u * nibble : 1040u;
  info->ulFreePrivateMemory = freePrivate;
  info->ulTotalPublicMemory = 32768 - info->ulTotalPrivateMemory;
  info->ulFreePublicMemory = static_cast<CK_ULONG>(FreeSpace());
  info->hardwareVersion = {2, 0};
  info->firmwareVersion = {1, 2};
  fs2fff::LabelOf(d.bytes, info->label);
  static const char kMaker[] = "Vornic";
  std::memcpy(info->manufacturerID, kMaker, sizeof kMaker - 1);
  const char* model = m_card->GetModelName();
  if (!model) model = "M4/E4H";
  // The model field holds 16 characters; a longer name is cut and a shorter one keeps its blanks.
  std::memcpy(info->model, model, std::min<std::size_t>(std::strlen(model), 16));
  return CKR_OK;
}

// ---- folders and the descriptor ----------------------------------------------------

DFEF_Path CSCCardOSM4::GetP11DF() {
  const unsigned short fids[2] = {0x3F00, m_settings.p11_df_fid};
  return DFEF_Path(fids, 2, 1);
}

DFEF_Path CSCCardOSM4::GetSigDF() {
  unsigned short fid = m_settings.sig_df_fid;
  _M4_MainFSFile d{};
  // With the flag set, the folder id comes from bytes 58 and 59, high byte first, so 0x12 0x34
  // gives 0x1234. If the descriptor cannot be read, the id from the settings stands. The read also
  // leaves the card's selection changed.
  if (ReadMainFSFile(d, 0, 1) == 0 &&
      (d.bytes[fs2fff::kFlagsOffset] & fs2fff::kFlagSigDfFromDescriptor))
    fid = static_cast<unsigned short>(d.bytes[58] << 8 | d.bytes[59]);
  const unsigned short fids[2] = {0x3F00, fid};
  return DFEF_Path(fids, 2, 1);
}

// Makes the token folder current, and with withLogin also presents the user PIN there if the user
// is logged in. The null check matters to callers such as FindFreeObjects, which do not test
// m_card themselves.
long CSCCardOSM4::SelectP11DF(unsigned char withLogin) {
  if (!m_card) return CSCard::kCardNotAlive;
  const unsigned char path[2] = {static_cast<unsigned char>(m_settings.p11_df_fid >> 8),
                                 static_cast<unsigned char>(m_settings.p11_df_fid & 0xFF)};
  long r = m_card->PathSelect(path, 1, 1);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF: internal error: main FS folder not found: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return r;
  }
  if (withLogin && isLoggedin(CKU_USER)) return PresentUserPin();
  return 0;
}

long CSCCardOSM4::SelectSigDF(unsigned char withLogin) {
  if (!isValid()) return CSCard::kCardNotAlive;
  unsigned short fid = m_settings.sig_df_fid;
  _M4_MainFSFile d{};
  // The descriptor has to be read before the final select, because reading it makes the token
  // folder current.
  if (ReadMainFSFile(d, 0, 1) == 0 &&
      (d.bytes[fs2fff::kFlagsOffset] & fs2fff::kFlagSigDfFromDescriptor))
    fid = static_cast<unsigned short>(d.bytes[58] << 8 | d.bytes[59]);
  long r = m_card->PathSelectWORD(&fid, 1, 1);
  if (r != 0) return r;
  if (withLogin && isLoggedin(CKU_USER)) return PresentKeptPin(m_settings.sig_pin_ref, {fid});
  return 0;
}

// Finds the signature key that belongs to a certificate by comparing RSA moduli. fid stays 0
// unless a match is found. A certificate that cannot be parsed, or one with another kind of key,
// ends as kNoMatchingKey and not as a card error.
long CSCCardOSM4::SigDF_FindMatchingPublicKey(const unsigned char* certificate, std::size_t length,
                                              unsigned short& fid) {
  fid = 0;
  fs2fff::Bytes modulus;
  if (certificate && length) {
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = certificate;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    // The key is borrowed from x, so the modulus is copied out before X509_free.
    const EVP_PKEY* key = x ? X509_get0_pubkey(x) : nullptr;
    BIGNUM* n = nullptr;
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
      modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, modulus.data());
    }
    BN_free(n);
    X509_free(x);
    // A failed parse leaves entries in OpenSSL's error queue for this thread, where later code
    // could take them for its own.
    ERR_clear_error();
  }
  // Record lengths travel in one unsigned char, at most 255. A 1024-bit modulus has 128 bytes and
  // goes on; one of 256 bytes is answered here without asking the card.
  if (modulus.empty() || modulus.size() > 255) return kNoMatchingKey;
  _M4_MainFSFile d{};
  long r = ReadMainFSFile(d, 0, 1);
  if (r != 0) return r;
  if ((r = SelectSigDF(isLoggedin(CKU_USER))) != 0) return r;
  // Each key of the signature DF (table 4) names the public-key record file
  // to compare; its modulus record must be whole and equal.
  for (int i = 7; i >= 0; --i) {
    // Bit i of byte 10 stands for key i, tried from 7 down to 0; with bit 3 set the file is
    // sigdf_match_base + 3. A file or record that cannot be read is passed over, so one bad entry
    // does not end the search.
    if (!(d.bytes[10] & (1u << i))) continue;
    const unsigned short candidate =
        static_cast<unsigned short>(m_settings.sigdf_match_base + static_cast<unsigned>(i));
    if (m_card->SelectEx(candidate, nullptr, 2) != 0) continue;
    unsigned char record[256];
    unsigned char n = 255;
    if (m_card->ReadRecordTLV(0x10, record, &n) != 0) continue;
    const unsigned char* v = nullptr;
    std::size_t vl = 0;
    if (fs2fff::WholeRecordValue(record, n, 0x10, &v, &vl) && vl == modulus.size() &&
        std::memcmp(v, modulus.data(), vl) == 0) {
      fid = candidate;
      return 0;
    }
  }
  return kNoMatchingKey;
}

// Hands out a copy of the descriptor, reading the card when none is kept or dropCache asks for it.
// With selectDF the folder is selected even if the kept copy answers, and callers count on that
// side effect. With selectDF 0 the caller must have selected the token folder already.
long CSCCardOSM4::ReadMainFSFile(_M4_MainFSFile& out, unsigned char dropCache,
                                 unsigned char selectDF) {
  if (!m_card) return CSCard::kCardNotAlive;
  if (dropCache) m_mainFile.reset();
  if (selectDF) {
    long r = SelectP11DF(0);
    if (r != 0) {
      // If the folder cannot be selected, the kept copy may no longer describe the card, so later
      // calls must read again.
      m_mainFile.reset();
      return r;
    }
  }
  if (!m_mainFile) {
    // The bytes go into a local buffer that replaces m_mainFile after a full read, so a failure
    // does not leave a half-filled copy behind.
    auto copy = std::make_unique<std::array<unsigned char, 64>>();
    copy->fill(0);
    long r = m_card->SelectEx(m_settings.main_fid, nullptr, 2);
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF: internal error: main FS descriptor not found: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return r;
    }
    // A dropped copy is read from the card itself: another client may have
    // changed the tables since the card's file cache took them.
    if (dropCache) m_card->GetFileCacheSystem()->Remove(m_card->FilePath());
    r = m_card->ReadBinary(0, 64, copy->data());
    if (r != 0) {
      CK_TraceStdErr("FS_2FFF: internal error: main FS descriptor unreadable: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      return r;
    }
    m_mainFile = std::move(copy);
  }
  std::memcpy(out.bytes, m_mainFile->data(), 64);
  return 0;
}

// Writes part of the descriptor from in, at the same offset, to the kept copy and the card. Bytes
// of in outside the range are ignored.
long CSCCardOSM4::WriteMainFSFile(_M4_MainFSFile& in, unsigned long offset, unsigned long length,
                                  unsigned char selectDF) {
  if (!m_card) return CSCard::kCardNotAlive;
  if (offset > 64) return CSCard::kBadLength;
  // A length of -1 means up to the end: offset 2 gives 62.
  if (length == static_cast<unsigned long>(-1)) length = 64 - offset;
  // Because offset is at most 64 here, 64 - offset cannot wrap, whereas offset + length could.
  if (length > 64 - offset) return CSCard::kBadLength;
  long r = 0;
  if (selectDF && (r = SelectP11DF(0)) != 0) return r;
  if (!m_mainFile) {
    // The merge below writes into m_mainFile, so it must exist. The read is made for that effect
    // and scratch itself is dropped.
    _M4_MainFSFile scratch{};
    if ((r = ReadMainFSFile(scratch, 0, 0)) != 0) return r;
  }
  r = m_card->SelectEx(m_settings.main_fid, nullptr, 2);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF: internal error: main FS descriptor not found: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    return r;
  }
  std::memcpy(m_mainFile->data() + offset, in.bytes + offset, length);
  r = m_card->UpdateBinary(m_mainFile->data() + offset, length, offset);
  // 0x6982 means the card wants a verified PIN. The user PIN is presented and the write repeated
  // once, after selecting the file again because presenting the PIN may have changed the
  // selection.
  if (r == 0x6982 && isLoggedin(CKU_USER) && PresentUserPin() == 0) {
    // Verified with the cached PIN's own length.
    if (m_card->SelectEx(m_settings.main_fid, nullptr, 2) == 0)
      r = m_card->UpdateBinary(m_mainFile->data() + offset, length, offset);
  }
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF: internal error: main FS descriptor unwritable: lRes=0x%08X\n",
                   static_cast<unsigned>(r));
    // The copy was changed before the card was. After a failed write it holds bytes the card may
    // not have, so it is dropped and the next read asks the card.
    m_mainFile.reset();
  }
  return r;
}

// ---- allocation tables -------------------------------------------------------------

long CSCCardOSM4::FindFreeObjects(long* t1, std::size_t n1, long* t2, std::size_t n2, long* t3,
                                  std::size_t n3, long* t4, std::size_t n4, long* t5,
                                  std::size_t n5) {
  long r = SelectP11DF(0);
  _M4_MainFSFile d{};
  if (r == 0) r = ReadMainFSFile(d, 0, 0);
  if (r != 0) return r;
  long* arrays[5] = {t1, t2, t3, t4, t5};
  const std::size_t counts[5] = {n1, n2, n3, n4, n5};
  for (int k = 0; k < 5; ++k) {
    // A null array or a count of zero means the caller needs nothing from that table.
    if (!arrays[k] || counts[k] == 0) continue;
    // Tables are numbered from 1, arrays from 0. This just looks for free slots; they stay free on
    // the card until UpdateObjectsTable marks them.
    if (!fs2fff::FindFree(d.bytes, k + 1, arrays[k], counts[k])) {
      CK_TraceStdErr("Looking for object slot: at least a required free slot can't be located\n");
      return 0xFFFFFFFFL;
    }
  }
  return 0;
}

long CSCCardOSM4::UpdateObjectsTable(unsigned char set, const long* t1, std::size_t n1,
                                     const long* t2, std::size_t n2, const long* t3, std::size_t n3,
                                     const long* t4, std::size_t n4, const long* t5,
                                     std::size_t n5) {
  long r = SelectP11DF(0);
  _M4_MainFSFile d{};
  if (r == 0) r = ReadMainFSFile(d, 0, 0);
  if (r != 0) return r;
  const long* arrays[5] = {t1, t2, t3, t4, t5};
  const std::size_t counts[5] = {n1, n2, n3, n4, n5};
  // The marks go into the local d, so the kept copy changes in WriteMainFSFile together with the
  // card.
  for (int k = 0; k < 5; ++k) fs2fff::MarkTable(d.bytes, k + 1, arrays[k], counts[k], set != 0);
  // Ten bytes from offset 2 cover bytes 2 to 11, leaving the flags, label and limits on the card
  // alone. The folder is already selected, hence the final 0.
  r = WriteMainFSFile(d, 2, 10, 0);
  if (r != 0) {
    CK_TraceStdErr("Updating OAT: internal error lRes = 0x%08X\n", static_cast<unsigned>(r));
    return r;
  }
  return 0;
}

bool CSCCardOSM4::ObjectExists(CK_OBJECT_HANDLE handle) {
  const unsigned long fid = Handle2Fid(handle);
  // Cutting a larger value to 16 bits would probe some other file: 0x12F01 would become 0x2F01.
  if (fid > 0xFFFF || SelectP11DF(0) != 0) return false;
  return m_card->SelectEx(static_cast<unsigned short>(fid), nullptr, 2) == 0;
}

// ---- attribute files ---------------------------------------------------------------

namespace {

// Writes bytes into the selected file; when they do not fit, the file is
// made again at the needed size. The old content comes back when that fails.
long WriteAttributeBytes(CSCardCardOSM4& card, unsigned short fid, const fs2fff::Bytes& bytes,
                         std::size_t createSize, _M4_FileInfo_common* info) {
  unsigned int size = 0;
  long r = card.SelectEx(fid, &size, 2);
  // A missing file is acceptable when info is given, since it can then be created. Without info it
  // is an error.
  if (r != 0 && !(info && r == CSCardCardOSM4::kNotFound)) {
    CK_TraceStdErr("FS_2FFF: error selecting attribute file 0x%04X: lRes=0x%08X\n", fid,
                   static_cast<unsigned>(r));
    return r;
  }
  const bool present = r == 0;
  if (present && bytes.size() <= size) {
    // Update in place; the rest of the file is zeroed.
    fs2fff::Bytes whole(size, 0x00);
    std::copy(bytes.begin(), bytes.end(), whole.begin());
    r = card.UpdateBinary(whole.data(), whole.size(), 0);
    if (r != 0)
      CK_TraceStdErr("FS_2FFF: error updating attribute file 0x%04X: lRes=0x%08X\n", fid,
                     static_cast<unsigned>(r));
    return r;
  }
  // Making the file again needs its description; without info a value that does not fit is refused
  // and the old content stays.
  if (!info) {
    CK_TraceStdErr("FS_2FFF: error updating attribute file 0x%04X: lRes=0x%08X\n", fid,
                   static_cast<unsigned>(CSCard::kBadLength));
    return CSCard::kBadLength;
  }
  fs2fff::Bytes old;
  if (present) {
    old.resize(size);
    if (size && (r = card.ReadBinary(0, static_cast<unsigned short>(size), old.data())) != 0)
      return r;  // never delete what could not be saved
    if ((r = card.DeleteFile(fid, 0)) != 0) return r;
  }
  // Puts the old bytes back after a failed rebuild. It first deletes whatever the attempt left,
  // ignoring the result because there may be nothing. If there was no file before, it does
  // nothing.
  auto restore = [&]() {
    if (!present) return;
    std::unique_ptr<_M4_FileInfo_common> back(info->Clone());
    back->fileId = fid;
    back->fileSize = static_cast<std::uint16_t>(old.size());
    back->SetDefaultAC(0);
    card.DeleteFile(fid, 0);
    if (card.CreateFile(back.get()) == 0 &&
        (old.empty() || card.UpdateBinary(old.data(), old.size(), 0) == 0))
      card.PutDataFCI(info);
  };
  info->fileId = fid;
  // createSize can exceed what is stored now: a reference file is made large enough for the header
  // and the value itself.
  info->fileSize = static_cast<std::uint16_t>(std::max(createSize, bytes.size()));
  // The file is created from a clone with default access 0, filled, and given the caller's access
  // conditions by PutDataFCI at the end. With those conditions in force from the start, the write
  // could be refused.
  std::unique_ptr<_M4_FileInfo_common> open(info->Clone());
  open->SetDefaultAC(0);
  r = card.CreateFile(open.get());
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF: error creating attribute file 0x%04X: lRes=0x%08X\n", fid,
                   static_cast<unsigned>(r));
    restore();
    return r;
  }
  r = card.UpdateBinary(bytes.data(), bytes.size(), 0);
  if (r != 0) {
    CK_TraceStdErr("FS_2FFF: error updating attribute file 0x%04X: lRes=0x%08X\n", fid,
                   static_cast<unsigned>(r));
    restore();
    return r;
  }
  r = card.PutDataFCI(info);
  if (r != 0)
    CK_TraceStdErr("FS_2FFF: error finalizing ACs of attribute file 0x%04X: lRes=0x%08X\n", fid,
                   static_cast<unsigned>(r));
  return r;
}

}  // namespace

long CSCCardOSM4::FillAttributeFile(unsigned short fid, unsigned char flags,
                                    const unsigned char* value, std::size_t length,
                                    _M4_FileInfo_common* info) {
  if (!m_card) return CSCard::kCardNotAlive;
  if (!value || length == 0) {
    // An empty value means no attribute file. The result of the delete is ignored, so a file that
    // was already absent counts as success.
    m_card->DeleteFile(fid, 0);
    return 0;
  }
  // The file size is a 16-bit field, so header and value together must not exceed 0xFFFF.
  if (length > 0xFFFF - fs2fff::kHeaderSize) return CSCard::kBadLength;
  const fs2fff::Bytes file = fs2fff::PlainAttributeFile(flags, value, length);
  return WriteAttributeBytes(*m_card, fid, file, file.size(), info);
}

// Stores an attribute either directly, like FillAttributeFile, or as a reference: the attribute
// file then holds a header and a path, and the value goes to the file at that path. The reference
// is written first, so a later failure returns an error with the reference already on the card.
long CSCCardOSM4::FillAttributeFileEx(unsigned short fid, const fs2fff::AttributeHeader& header,
                                      const unsigned char* value, std::size_t length,
                                      _M4_FileInfo_common* info, const unsigned char* path,
                                      std::size_t n, _M4_FileInfo_common* valueInfo,
                                      const unsigned char* pin, std::size_t pinLength,
                                      unsigned char pinRef) {
  if (!m_card) return CSCard::kCardNotAlive;
  if (!value || length == 0) {
    m_card->DeleteFile(fid, 0);
    return 0;
  }
  if (length > 0xFFFF - fs2fff::kHeaderSize || n > fs2fff::kMaxPathFids) return CSCard::kBadLength;
  const bool reference = (header.flags & fs2fff::kAttrReference) && n && path;
  fs2fff::Bytes file;
  if (reference) {
    // Length and checksum are worked out from the value itself, replacing whatever the caller's
    // header says.
    fs2fff::AttributeHeader h = header;
    h.length = length;
    h.crc = fs2fff::ValueCrc(value, length);
    file = fs2fff::ReferenceAttributeFile(h, path, n);
  } else {
    file = fs2fff::PlainAttributeFile(header.flags, value, length);
  }
  long r = WriteAttributeBytes(*m_card, fid, file, length + fs2fff::kHeaderSize, info);
  if (r != 0 || !reference) return r;

  // The path has n ids of two bytes, the last being the value file. For n = 3 the first two ids
  // are selected as folders and bytes 4 and 5 name the file. For n = 1 there is no folder to enter
  // and the current one is used.
  if (n > 1 && (r = m_card->PathSelect(path, n - 1, 1)) != 0) return r;
  if (pin && pinLength) {
    // The login's PIN, kept, to the PIN of the value's DF.
    CSCard::PinDf df;
    for (std::size_t k = 0; k + 1 < n; ++k)
      df.push_back(static_cast<unsigned short>(path[2 * k] << 8 | path[2 * k + 1]));
    // The pointers are compared, not the digits: the kept PIN is recognised by being m_pin itself,
    // and a PIN from elsewhere goes straight to VERIFY.
    r = pin == m_pin ? PresentKeptPin(pinRef, df)
                     : m_card->Verify(pinRef, pin, static_cast<unsigned char>(pinLength));
    if (r != 0) return r;
  }
  const unsigned short valueFid =
      static_cast<unsigned short>(path[2 * (n - 1)] << 8 | path[2 * (n - 1) + 1]);
  const fs2fff::Bytes bytes(value, value + length);
  // The value file gets the bare bytes with no header. If valueInfo is null, the file must exist
  // already and be large enough.
  return WriteAttributeBytes(*m_card, valueFid, bytes, length, valueInfo);
}

// ---- registration ------------------------------------------------------------------

void RegisterObjectFsTokenKind() {
  // Fills two entries of the shared table: one makes a token with no card attached yet, the other
  // goes through CreateInstance and can return null. Running it again stores the same functions.
  oqp11::TokenKinds& kinds = oqp11::RegisteredTokenKinds();
  kinds.newObjectFsToken = [](const char* readerName) -> std::unique_ptr<IObjectFsToken> {
    auto token = std::make_unique<CSCCardOSM4_v1_00>(readerName);
    token->SetupInstance();
    return token;
  };
  kinds.createObjectFsAlone = [](SCARDCONTEXT context, CSCard* card, const char* readerName) {
    return CSCCardOSM4::CreateInstance(context, card, readerName);
  };
}

namespace {
// The constructor of the static object below registers the token kind during static
// initialisation, so users of the table need not call RegisterObjectFsTokenKind themselves.
struct AutoRegister {
  AutoRegister() { RegisterObjectFsTokenKind(); }
} g_autoRegister;
}  // namespace
