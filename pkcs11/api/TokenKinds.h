// What the front end uses of the two card token kinds, and where the token
// implementations register themselves.
//
// IObjectFsToken is the object file-system token (FS_2FFF layout);
// ICnsToken is the CNS/DS token. The real classes derive from these
// interfaces and register their factories with RegisterTokenKinds(); a
// module built without a token kind simply makes no token of that kind.
#pragma once

#include "Token.h"

#include <PCSC/winscard.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The 64-byte main descriptor of the object file system.
struct _M4_MainFSFile {
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kLabelOffset = 14;
  static constexpr std::size_t kLabelLength = 32;
  static constexpr std::size_t kClearEnd =
      54;  // bytes 14..53 are cleared before a label is written
  static constexpr std::size_t kFlagsOffset = 62;
  unsigned char bytes[kSize];
};

// The DS main file of the CNS token; its first byte tells the number of DS
// signature slots.
struct _CNS_MainFile {
  unsigned char bytes[64];
  int GetObjectsMaxCount() const;
};

enum eDSAppType { DSApp_None = 0, DSApp_UnderMF = 1, DSApp_InCNS = 2 };

// Module-wide flag of the CNS token's key-pair generation (false at load);
// reset at the end of every session close.
extern "C" bool CNS0_AlreadyPresent;

class IObjectFsToken : public CSCToken {
 public:
  using CSCToken::CSCToken;
  // Reads the main descriptor; 0 or 0x9000 on success, else a card status
  // word or PC/SC code.
  virtual long ReadMainFSFile(_M4_MainFSFile& file, unsigned char offset, unsigned char flag) = 0;
  // Writes it back (length (unsigned long)-1: the whole descriptor).
  virtual long WriteMainFSFile(_M4_MainFSFile& file, unsigned long offset, unsigned long length,
                               unsigned char flag) = 0;
};

class ICnsToken : public CSCToken {
 public:
  using CSCToken::CSCToken;

  // Set before Create.
  virtual void SetDSApp(eDSAppType type) { m_dsApp = type; }
  virtual void SetCNSAppPresent(unsigned char present) { m_cnsAppPresent = present; }
  // The DS DF path that answered (count words) and the flag the factory
  // passes (1).
  virtual void SetDS_DfRoot(const unsigned short* path, std::size_t count, unsigned short flag) {
    if (path)
      m_dsRoot.assign(path, path + count);
    else
      m_dsRoot.clear();
    m_dsRootFlag = flag;
  }
  virtual unsigned char GetCNSAppPresent() { return m_cnsAppPresent; }
  virtual eDSAppType GetDSApp() { return m_dsApp; }

  // 0 = read / written, else a card status word or PC/SC code.
  virtual long ReadPersonalizationCounter(unsigned char& counter) = 0;
  virtual long WritePersonalizationCounter(unsigned char counter) = 0;
  virtual long ReadDSMainFile(_CNS_MainFile* file, unsigned char flag) = 0;
  virtual long ApplySecurityPatch() = 0;

  const std::vector<unsigned short>& DS_DfRoot() const { return m_dsRoot; }

 protected:
  eDSAppType m_dsApp = DSApp_None;
  unsigned char m_cnsAppPresent = 0;
  std::vector<unsigned short> m_dsRoot;
  unsigned short m_dsRootFlag = 0;
};

namespace oqp11 {

class IPcscTransport;

// Factories of the token kinds built into the module. Empty functions mean
// the kind is not available.
struct TokenKinds {
  // The object file-system member for a reader (no card access).
  std::function<std::unique_ptr<IObjectFsToken>(const char* readerName)> newObjectFsToken;
  // The CNS member for a reader (no card access).
  std::function<std::unique_ptr<ICnsToken>(const char* readerName)> newCnsToken;
  // The object file-system token alone on a card whose EF EECF does not
  // mark a combined card; null when the card has no usable layout.
  std::function<std::shared_ptr<CToken>(SCARDCONTEXT context, CSCard* card, const char* readerName)>
      createObjectFsAlone;
  // The reader's last choice, when its card typing found no token: a token
  // of the older fixed layout for a card it recognises by its
  // answer-to-reset (no command reaches other cards), else null.
  std::function<std::shared_ptr<CToken>(SCARDCONTEXT context, const char* readerName,
                                        IPcscTransport* transport)>
      probeLastChoice;
};

// The registered kinds (all empty until a token implementation registers).
TokenKinds& RegisteredTokenKinds();
// Replaces the registered kinds; returns the previous ones.
TokenKinds RegisterTokenKinds(TokenKinds kinds);

}  // namespace oqp11
