/*
 * Connects the CNS/DS token to a card, describes the token, finds its way through the card's
 * directories and keeps a copy of the DS main file. At load time a factory for the token is
 * registered; Create must then succeed before the card operations can work, since it sets m_card,
 * the serial number and the plug-in. Card files are reached through SelectTargetDF, which turns a
 * directory type into a path and skips the command when the card already stands there. Main file
 * reads and writes share m_mainFile, which is dropped whenever it may no longer match the card.
 * Functions returning long give 0 for success and otherwise a card status or an error code.
 */
#include "CSCCnsFs.h"

#include "CKProfile.h"
#include "CSCCardOsM41111.h"
#include "CKEncoding.h"
#include "CKTemplate.h"
#include "CKTrace.h"
#include "CnsInternal.h"
#include "SCardHalcrypto34.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

const unsigned char CSCCnsFs::kDefaultSMKey[24] = {0x5e, 0x31, 0xc0, 0x7a, 0x92, 0xd4, 0xb8, 0x6f,
                                                   0x03, 0xe7, 0xa1, 0x5c, 0x28, 0xf9, 0x4d, 0x60,
                                                   0xb7, 0xe2, 0x38, 0x5a, 0x1f, 0xc6, 0x9d, 0x04};

namespace {
std::string& PluginPathOverride() {
  static std::string path;
  return path;
}

}  // namespace

// Create reads the path, so a change affects only tokens created afterwards. Null or an empty
// string brings back the normal plug-in lookup.
void CSCCnsFs::SetPluginPathForTests(const char* path) { PluginPathOverride() = path ? path : ""; }

// ---- CObjectHandle2 -------------------------------------------------------------

bool CObjectHandle2::isPrivate() {
  // The value is preset to false, so an object whose CKA_PRIVATE cannot be read counts as public.
  CK_BBOOL v = CK_FALSE;
  CK_ATTRIBUTE a{CKA_PRIVATE, &v, sizeof v};
  return GetAttributeValue(&a, 1) == CKR_OK && v == CK_TRUE;
}

// Answers 0 when the class cannot be read, which is also the value of CKO_DATA.
CK_OBJECT_CLASS CObjectHandle2::GetObjectClass() {
  CK_OBJECT_CLASS c = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &c, sizeof c};
  return GetAttributeValue(&a, 1) == CKR_OK ? c : 0;
}

void CObjectHandle2::SetPrivate(unsigned char value) {
  CK_BBOOL v = value ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE a{CKA_PRIVATE, &v, sizeof v};
  SetAttributeValue(&a, 1);
}

void CObjectHandle2::SetObjectClass(CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE a{CKA_CLASS, &objectClass, sizeof objectClass};
  SetAttributeValue(&a, 1);
}

// ---- construction -----------------------------------------------------------------

CSCCnsFs::CSCCnsFs(const char* readerName, oqp11::IPcscTransport* transport)
    : ICnsToken(readerName), m_transport(transport) {
  // Key sizes follow the PKCS#11 units: bits for the RSA mechanisms, bytes for the DES ones (8, 16
  // or 24). Only the RSA mechanisms carry CKF_HW.
  AppendMechanism(CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_DECRYPT | CKF_SIGN);
  AppendMechanism(CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN);
  AppendMechanism(CKM_RSA_X_509, 1024, 2048, CKF_HW | CKF_DECRYPT | CKF_SIGN);
  AppendMechanism(CKM_MD5_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN);
  AppendMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR);
  AppendMechanism(CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE);
  AppendMechanism(CKM_DES_CBC, 8, 8, CKF_ENCRYPT | CKF_DECRYPT);
  AppendMechanism(CKM_DES_ECB, 8, 8, CKF_ENCRYPT | CKF_DECRYPT);
  AppendMechanism(CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE);
  AppendMechanism(CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE);
  AppendMechanism(CKM_DES3_CBC, 24, 24, CKF_ENCRYPT | CKF_DECRYPT);
  AppendMechanism(CKM_DES3_ECB, 24, 24, CKF_ENCRYPT | CKF_DECRYPT);
  AppendMechanism(CKM_DES_MAC, 8, 8, CKF_SIGN);
  AppendMechanism(CKM_DES3_MAC, 24, 24, CKF_SIGN);
  m_dsRootPath = {m_settings.cnsDSRoot};
  // Sixteen '0' characters stand in until Create reads the real serial; the 17th byte keeps its
  // zero from the initializer and ends the string.
  std::memset(m_serial, '0', 16);
}

CSCCnsFs::~CSCCnsFs() {
  ClearObjectHandles();
  WipeCredential();
  // The plug-in goes first because it was loaded with the card's handle and object, which must
  // outlive it.
  if (m_plugin) m_plugin->Unload();
  m_plugin.reset();
  if (m_card) m_card->Release();
  m_card = nullptr;
}

void CSCCnsFs::SetDS_DfRoot(const unsigned short* path, std::size_t count, unsigned short flag) {
  ICnsToken::SetDS_DfRoot(path, count, flag);
  // The creator may give the DS directory itself (root + 8110): the root is
  // what lies above it. At most 8 identifiers.
  std::vector<unsigned short> root(path ? path : nullptr, path ? path + count : nullptr);
  // The cut to 8 comes before the check for the DS directory, so only an identifier that survives
  // the cut can be dropped as 8110.
  if (root.size() > 8) root.resize(8);
  // For example, 1400/8110 becomes 1400, and TargetDfPath adds 8110 again when the DS directory
  // itself is wanted.
  if (!root.empty() && root.back() == m_settings.dsDF) root.pop_back();
  // A null path, an empty one or 8110 alone ends up here and gets the default root 1400.
  if (root.empty()) root.push_back(m_settings.cnsDSRoot);
  m_dsRootPath = root;
}

bool CSCCnsFs::Create(CSCard* card) {
  // The token talks to the card through its own connection of the maker's
  // card-OS command set; a card object of that set given by the creator is
  // shared (reference counted).
  CSCardCardOSM4* m4 = card ? dynamic_cast<CSCardCardOSM4*>(card) : nullptr;
  if (m4) {
    // The new reference is taken before the old one is released, so passing in the card already
    // held cannot destroy it in between.
    m4->AddRef();
    if (m_card) m_card->Release();
    m_card = m4;
  } else if (!m_card) {
    // A transport given to the constructor wins over the one of the creator's card; with neither,
    // null is passed on.
    oqp11::IPcscTransport* transport =
        m_transport ? m_transport : (card ? &card->Transport() : nullptr);
    const char* reader = card ? card->ReaderName().c_str() : GetName();
    auto* own = new CSCardHalcrypto34(m_context, reader, transport);
    if (!own->Create()) {
      // After a failed connection m_card stays null, so isValid answers false and Create can be
      // called again.
      own->Release();
      return false;
    }
    m_card = own;
  }

  // The serial must be known before the plug-in is loaded, as it is one of the values handed over.
  // The structure starts zeroed, so m_serial becomes an empty string if GetInfo fails.
  CK_TOKEN_INFO info{};
  GetInfo(&info);
  std::memcpy(m_serial, info.serialNumber, 16);
  m_serial[16] = 0;

  m_plugin = std::make_unique<CPluginBinding>();
  // Create answers true whatever comes of loading the plug-in; the card connection alone decides
  // its result.
  if (!PluginPathOverride().empty())
    m_plugin->LoadFile(PluginPathOverride(), m_context, m_card->GetHandle(), m_serial, m_card);
  else
    m_plugin->Load(m_context, m_card->GetHandle(), m_serial, m_card);
  return true;
}

bool CSCCnsFs::isValid() { return m_card && m_card->isValid(); }

CSCard* CSCCnsFs::GetSCard() { return m_card; }

long CSCCnsFs::FreeSpace() {
  // 0 means no usable card, -1 that the card was there but the query failed.
  if (!isValid()) return 0;
  unsigned short size = 0;
  if (m_card->GetFreeMemory(eMemory8A, size) != 0) return -1;
  return size;
}

// Drops the card object's cache, the main file copy and the object list together, so that later
// calls read the card afresh. Login state and stored PINs are not touched here.
void CSCCnsFs::InvalidateCache() {
  if (m_card) m_card->InvalidateCache();
  m_mainFile.reset();
  ClearObjectHandles();
}

// ---- token information ----------------------------------------------------------

CK_RV CSCCnsFs::GetInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  Transaction tx(m_card);
  if (!isValid()) return CKR_TOKEN_NOT_RECOGNIZED;
  std::memset(info, 0, sizeof *info);
  BlankPad(info->label, sizeof info->label, "Kessa");
  BlankPad(info->manufacturerID, sizeof info->manufacturerID, "Vornic Microdevices");
  BlankPad(info->model, sizeof info->model, "Morla");
  // These zeros remain as the serial when neither serial file can be read.
  std::memset(info->serialNumber, '0', sizeof info->serialNumber);

  static const unsigned char kSerialPath[4] = {0x10, 0x00, 0x10, 0x03};
  static const unsigned char kIccsnPath[2] = {0x2F, 0x02};
  // The file 1000/1003 is preferred; 2F02 is tried only when the first one cannot be selected, not
  // when its read fails.
  if (m_card->PathSelect(kSerialPath, 2, 0) == 0) {
    unsigned char serial[16];
    if (m_card->ReadBinary(0, 16, serial) == 0) {
      // Bytes outside printable ASCII become blanks: 0x41 stays 'A', 0x00 turns into a space.
      for (std::size_t i = 0; i < 16; ++i)
        info->serialNumber[i] = (serial[i] >= 0x20 && serial[i] < 0x7F) ? serial[i] : ' ';
    }
  } else if (m_card->PathSelect(kIccsnPath, 1, 0) == 0) {
    unsigned char bcd[8];
    // Eight BCD bytes from offset 18 give two digits each, 16 in all, which fills serialNumber
    // exactly. Only those 16 are copied, since PKCS#11 text fields carry no terminator.
    if (m_card->ReadBinary(18, 8, bcd) == 0) {
      char text[17];
      BCD2ASC(text, bcd, 8);
      std::memcpy(info->serialNumber, text, 16);
    }
  }
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  if (m_settings.protectedPath) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  info->flags |= CnsPinFlags();
  // In PKCS#11 a maximum of 0 here means effectively no limit, not that sessions are forbidden.
  info->ulMaxSessionCount = 0;
  info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  info->ulMaxRwSessionCount = 0;
  info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  info->ulMaxPinLen = 8;
  info->ulMinPinLen = 6;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {2, 11};
  info->firmwareVersion = {1, 0x54};
  return CKR_OK;
}

// ---- card layout -----------------------------------------------------------------

std::vector<unsigned short> CSCCnsFs::TargetDfPath(eFSType type) const {
  // The CNS and default DS paths leave out the MF (3F00); SelectTargetDF allows for that when
  // comparing. With the default root, FS_DSDF gives 1400/8110.
  std::vector<unsigned short> path;
  switch (type) {
    case FS_CNS: path = {m_settings.cnsDF}; break;
    case FS_DSRoot: path = m_dsRootPath; break;
    case FS_DSDF:
      path = m_dsRootPath;
      path.push_back(m_settings.dsDF);
      break;
    default: path = {0x3F00}; break;
  }
  return path;
}

// Selects a directory, or with withFile the file fid below it, and returns the card status. The
// shortcut applies to directories only: a file is selected anew each time, and a currently
// selected file rules the shortcut out as well.
long CSCCnsFs::SelectTargetDF(eFSType type, bool withFile, unsigned short fid) {
  if (!m_card) return CSCard::kCardNotAlive;
  std::vector<unsigned short> path = TargetDfPath(type);
  if (withFile) path.push_back(fid);
  // The card still stands in the wanted DF: nothing to send.
  const DFEF_Path& current = m_card->DfPath();
  if (!withFile && m_card->DfSelectedOnCard() && current.isDF) {
    std::vector<unsigned short> have(current.fid, current.fid + current.count);
    std::vector<unsigned short> want = path;
    // The card object's path is compared from the MF down, so a wanted path of 1400 becomes
    // 3F00/1400 first; without this it would not match and the select would be sent needlessly.
    if (want.empty() || want.front() != 0x3F00) want.insert(want.begin(), 0x3F00);
    if (have == want) return 0;
  }
  long r = m_card->PathSelectWORD(path.data(), path.size(), withFile ? 0 : 1);
  if (r != 0)
    CK_TraceStdErr("Error selecting DF 0x%04X, FILE 0x%08X\n", path.back(),
                   withFile ? static_cast<unsigned>(fid) : 0xFFFFu);
  return r;
}

// The returned pointer leads into m_mainFile. A reread, a write or InvalidateCache changes or ends
// what it points to, so copy the record before calling any of these.
const CnsMainFile* CSCCnsFs::DSMainFile(bool reread, long* status) {
  long dummy = 0;
  if (!status) status = &dummy;
  *status = 0;
  if (GetDSApp() == DSApp_None) {
    *status = 0x6A82;
    return nullptr;
  }
  // The old copy is dropped before reading, so a failed reread leaves nothing cached rather than
  // old data.
  if (reread) m_mainFile.reset();
  if (!m_mainFile) {
    long r = SelectTargetDF(FS_DSRoot, true, m_settings.dsMainFile);
    if (r != 0) {
      CK_TraceStdErr("ReadDSMainFile: error selecting main DS file: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      *status = r;
      return nullptr;
    }
    unsigned char bytes[CnsMainFile::kSize];
    r = m_card->ReadBinary(0, CnsMainFile::kSize, bytes);
    if (r != 0) {
      CK_TraceStdErr("ReadDSMainFile: error reading main DS file: lRes=0x%08X\n",
                     static_cast<unsigned>(r));
      *status = r;
      return nullptr;
    }
    m_mainFile.emplace(bytes, sizeof bytes);
  }
  return &*m_mainFile;
}

// With a null file the call only makes sure the main file can be had and is cached.
long CSCCnsFs::ReadDSMainFile(_CNS_MainFile* file, unsigned char reread) {
  long status = 0;
  const CnsMainFile* mf = DSMainFile(reread != 0, &status);
  if (!mf) return status;
  if (file) {
    std::memset(file->bytes, 0, sizeof file->bytes);
    std::memcpy(file->bytes, mf->Bytes(), CnsMainFile::kSize);
  }
  return 0;
}

// Writes the main file from in, or writes the cached copy back when in is null; with neither, the
// answer is 6A80.
long CSCCnsFs::UpdateDSMainFile(const CnsMainFile* in, bool shortForm) {
  const std::size_t length = shortForm ? CnsMainFile::kShortSize : CnsMainFile::kSize;
  if (!in && !m_mainFile) return 0x6A80;
  // Starting from the cached record matters for the short form: only the first kShortSize bytes
  // come from in, and the rest of the new cached copy keeps what was read before.
  CnsMainFile record = m_mainFile ? *m_mainFile : *in;
  if (in) std::memcpy(record.Bytes(), in->Bytes(), length);
  long r = SelectTargetDF(FS_DSRoot, true, m_settings.dsMainFile);
  if (r == 0) r = m_card->UpdateBinary(record.Bytes(), length, 0);
  // The cached copy follows the card only when the card took the bytes.
  if (r == 0)
    m_mainFile = record;
  else
    m_mainFile.reset();
  return r;
}

long CSCCnsFs::ReadPersonalizationCounter(unsigned char& counter) {
  Transaction tx(m_card);
  long r = SelectTargetDF(FS_DSRoot, true, m_settings.persCounterFile);
  if (r == 0) r = m_card->ReadBinary(0, 1, &counter);
  return r;
}

// Writes the one-byte counter, and after 69 82 presents the login's PIN and tries just once more.
// If the PIN is not accepted, the caller still gets the 69 82 of the first write.
long CSCCnsFs::WritePersonalizationCounter(unsigned char counter) {
  Transaction tx(m_card);
  long r = SelectTargetDF(FS_DSRoot, true, m_settings.persCounterFile);
  if (r != 0) return r;
  r = m_card->UpdateBinary(&counter, 1, 0);
  if (r == 0x6982 && isLoggedin(CKU_USER) && m_credentialLength) {
    long v = PresentCredential();
    if (v == 0) {
      // The file is selected again so that the second write does not depend on what
      // PresentCredential left selected.
      r = SelectTargetDF(FS_DSRoot, true, m_settings.persCounterFile);
      if (r == 0) r = m_card->UpdateBinary(&counter, 1, 0);
    }
  }
  return r;
}

// Returns 0 both when the conditions were closed and when there was nothing to do. The version is
// written last, so a run that fails midway is repeated by the next call; directories already
// closed then hold FF as their first condition and are skipped.
long CSCCnsFs::ApplySecurityPatch() {
  if (GetDSApp() == DSApp_None) return 0;
  Transaction tx(m_card);
  long r = SelectTargetDF(FS_DSRoot, false, 0);
  if (r != 0) return r;
  const CnsMainFile* mf = DSMainFile(false, &r);
  if (!mf) return r;
  // Only version 0 gets past this test: 0x01 has a low nibble set, and 0x10 has none but is above
  // 15.
  if ((mf->GetVersion() & 0x0F) != 0 || mf->GetVersion() > 15) return 0;
  if ((r = PresentCredential()) != 0) return r;

  // The MF, then the CNS DS root: every access condition that is open or
  // bound to the CNS PIN is closed. A card without the CNS DS root (its DS
  // application lies under the MF) has nothing to close there.
  const unsigned short dfs[2] = {0x3F00, m_settings.cnsDSRoot};
  for (unsigned short df : dfs) {
    // The control information is read from the parent (the MF), then the
    // DF itself is selected and its access conditions are put in force.
    static const unsigned short kMf = 0x3F00;
    r = m_card->PathSelectWORD(&kMf, 1, 1);
    if (r != 0) return r;
    _M4_FileInfo_SM info;
    info.fileId = df;
    r = m_card->GetFileInfo(info);
    // Not found is acceptable for the DS root only; the MF must exist, so the same status ends the
    // run there.
    if (r == 0x6A82 && df != 0x3F00) continue;
    if (r != 0) return r;
    // The first condition decides for all seven: 0 or a CNS PIN reference (0x10 by default) has
    // them all replaced, anything else leaves the directory as it is.
    const unsigned char checked = info.ac[0];
    if (checked == 0 || checked == m_settings.cnsPinRef || checked == m_settings.cnsPinRef2) {
      // The record goes back whole, its secure-messaging conditions with it.
      for (int i = 0; i < 7; ++i) info.ac[i] = 0xFF;
      // A guarding key reference of 0 is set to the CNS PIN reference; one already present is
      // kept.
      if (info.ac[kPatchKeyRefIndex] == 0) info.ac[kPatchKeyRefIndex] = m_settings.cnsPinRef2;
      r = m_card->PathSelectWORD(&df, 1, 1);
      if (r == 0) r = m_card->PutDataFCI(&info);
      if (r != 0) return r;
    }
  }
  mf = DSMainFile(false, &r);
  if (!mf) return r;
  // The change is made on a copy, so the cached record takes version 1 only if the card accepts
  // the write.
  CnsMainFile patched = *mf;
  patched.SetVersion(0x01);
  return UpdateDSMainFile(&patched, false);
}

int CSCCnsFs::ReportMessage(int type) { return m_plugin ? m_plugin->Report(type) : 0; }

// The profile is read anew on each call, so an edited setting takes effect without a new token.
bool CSCCnsFs::ReadProfileFlag(const char* key) const {
  CCKProfile profile;
  profile.ReadProfile();
  return profile.IsSettingTrue(key);
}

// ---- registration ------------------------------------------------------------------

void RegisterCnsTokenKind() {
  // The hooks are plain assignments, so calling this again after the automatic registration merely
  // sets them once more.
  oqp11::TokenKinds& kinds = oqp11::RegisteredTokenKinds();
  kinds.newCnsToken = [](const char* readerName) -> std::unique_ptr<ICnsToken> {
    return std::make_unique<CSCCnsFs>(readerName);
  };
  // This hook may answer with a token of another class: ProbeMe yields one only for an FS_1111
  // card.
  kinds.probeLastChoice = [](SCARDCONTEXT context, const char* readerName,
                             oqp11::IPcscTransport* transport) {
    return CSCCardOsM41111::ProbeMe(context, readerName, transport);
  };
}

namespace {
// The constructor of g_autoRegister does the registration during static initialisation, so a
// loaded module needs no explicit call.
struct AutoRegister {
  AutoRegister() { RegisterCnsTokenKind(); }
} g_autoRegister;
}  // namespace
