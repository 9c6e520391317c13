// The CardOS M4 command set: selection and file access, records, PIN and
// security-environment commands, cryptographic commands, file and key-object
// administration, and secure messaging. Every command goes out through the
// command-form Transmit, so secure messaging applies to all of them.
//
// Results (signed 64-bit): 0 success; SW1*256+SW2 when the card answered
// other than 90 00; a PC/SC failure; kCardNotAlive (0xFFFFFFFF) for a dead
// connection or a missing argument; and the class's own codes:
// kBadLength 0x6A80 (a length or buffer that does not fit, an argument
// refused, an answer of the wrong length), kNotFound 0x6A82 (from the select
// cache), kNoFci 0x6284, kFileExists 0x6A89, kSmReplyRefused 0x6C00.
//
// Secure messaging, session scheme: SetSMxCMode(mode, key1, key2, ...):
// key1 is the ENCRYPTION key, key2 the MAC key (the order in which the
// tokens give them); see testing/vectors/secure-messaging.md. A protected
// reply is used only when a bare status word or MAC-verified.
#pragma once

#include "SCard.h"
#include "TlvRecords.h"

#include <cstdint>

// One entry of a directory listing.
struct _DirFileInfo {
  _DirFileInfo() {}
  unsigned short fid;
  unsigned char type;  // file descriptor byte
};

// P1 of LIST DIRECTORY, as the callers give it.
enum eListFileMode : unsigned char { eListDFs = 0x01, eListEFs = 0x02, eListAll = 0x03 };
// P2 of GET DATA free memory, as the callers give it.
enum eMemoryType : unsigned char { eMemory85 = 0x85, eMemory8A = 0x8A };

class CSCardCardOSM4 : public CSCard {
 public:
  static constexpr long kNotFound = 0x6A82;
  static constexpr long kNoFci = 0x6284;
  static constexpr long kFileExists = 0x6A89;
  static constexpr long kSmReplyRefused = 0x6C00;
  static constexpr long kNotSupported = -1;
  static constexpr unsigned kMaxPathFids = 125;      // 250 bytes of SELECT data
  static constexpr unsigned kMaxListEntries = 4096;  // directory listing bound
  static constexpr unsigned kMaxListRounds = 255;    // LIST DIRECTORY continuations
  static constexpr int kTransmitAttempts = 10;
  static constexpr unsigned kTransmitPauseMicros = 50000;

  CSCardCardOSM4(SCARDCONTEXT context, const char* readerName,
                 oqp11::IPcscTransport* transport = nullptr);
  ~CSCardCardOSM4() override;

  // ---- CSCard's operations ----
  bool Create() override;
  long SelectEx(unsigned short fid, unsigned int* size, int mode) override;
  long PathSelect(const unsigned char* path, unsigned long count, unsigned char isDF) override;
  long PathSelectWORD(const unsigned short* fids, unsigned long count, unsigned char isDF) override;
  long ForceSelectCurrentEF() override;
  long ReadBinary(unsigned short offset, unsigned short length, unsigned char* out) override;
  long UpdateBinary(const unsigned char* data, unsigned long length, unsigned long offset) override;
  const char* GetModelName() override;
  // The command form: secure messaging when switched on for the command,
  // else Transmit2.
  long Transmit(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                unsigned int* replyLen) override;

  // ---- selection ----
  // mode 1: a DF, 2: an EF under the current DF.
  virtual long SelectEx2(unsigned short fid, unsigned int* size, int mode,
                         unsigned char bypassCache);
  virtual long PathSelect2(const unsigned char* path, unsigned long count, unsigned char isDF,
                           unsigned char bypassCache);
  virtual long PathSelectWORD2(const unsigned short* fids, unsigned long count, unsigned char isDF,
                               unsigned char bypassCache);

  // ---- PINs and security environments ----
  virtual long Verify(unsigned char ref, const unsigned char* pin, unsigned char len);
  // A PIN kept from the user's login (the PIN of reference ref belonging
  // to DF df, as KeptPinTries names it; the command goes to the DF now
  // current), before it is presented again: its state read (VERIFY without
  // data, no try spent). kKeptPinHolds when it holds already;
  // kTriesSpentElsewhere when it has fewer tries than after our own last
  // VERIFY of it (someone presented a wrong value since) or its tries were
  // never noted since the login; 6983 when blocked; else 0, and the PIN may
  // be presented.
  static constexpr long kTriesSpentElsewhere = 0x7FFF6982L;
  static constexpr long kKeptPinHolds = 0x7FFF9000L;
  long CheckKeptPin(unsigned char ref, const PinDf& df);
  // The kept PIN presented again after CheckKeptPin: 0 when it holds,
  // kTriesSpentElsewhere or 6983 (not presented), else the VERIFY's result.
  long VerifyKept(unsigned char ref, const PinDf& df, const unsigned char* pin, unsigned char len);
  // After a VERIFY of the PIN succeeded in this transaction, or at a login
  // for another PIN the login's value is presented to later (in the DF now
  // current): clears the card's security status when a secret was
  // presented, and notes the tries the PIN has now, the count CheckKeptPin
  // compares with. 0, or why it could not.
  long NoteKeptPinTries(unsigned char ref, const PinDf& df);
  virtual long CRVerifyDes(unsigned char ref, const unsigned char* key, unsigned long keyLen,
                           unsigned long challengeLen);
  virtual long VerifyAndChange(unsigned char ref, const unsigned char* oldPin, unsigned char oldLen,
                               const unsigned char* newPin, unsigned char newLen,
                               unsigned char unused);
  virtual long ChangeReferenceData(unsigned char ref, unsigned char mode,
                                   const unsigned char* newData, long newLen, unsigned char unused,
                                   const unsigned char* oldData, long oldLen);
  virtual long LoadSecurityEnvironment(unsigned char seNumber, unsigned char crtTag,
                                       unsigned char keyRef, int step, unsigned char secretKey);
  virtual long ManageSecurityEnvironment(unsigned char keyRef, unsigned short p1p2,
                                         unsigned char unused);

  // ---- cryptographic commands ----
  virtual long EncDec(unsigned short p1p2, unsigned char* data, unsigned char len,
                      unsigned char* out, unsigned long* outLen);
  virtual long ComputeSignature(const unsigned char* data, unsigned char len, unsigned char* out,
                                unsigned long* outLen);
  virtual long InternalAuthenticate(unsigned short p2, unsigned char* data, unsigned long len,
                                    unsigned char* out, unsigned long* outLen);

  // ---- connection ----
  virtual long GetVer();
  virtual bool ReCreate();
  virtual bool Destroy();

  // ---- files, key objects, records ----
  // *out: new[] array (the caller deletes it), null when empty. An answer
  // that is not a list of 6F templates, or that never ends: kBadLength.
  virtual long ListFiles(const unsigned short* path, unsigned long count, _DirFileInfo** out,
                         unsigned long* outCount, eListFileMode mode);
  virtual long CreateFile(_M4_FileInfo_common* info);
  virtual long DeleteFile(unsigned short fid, unsigned char isDF);
  virtual long GetFreeMemory(eMemoryType type, unsigned short& freeBytes);
  virtual long CreateBSO(_M4_BSO_info* bso, unsigned char unused);
  virtual long CreateBSO_2048(_M4_BSO_info* bso, unsigned char unused);
  virtual long AdminBSO(_M4_BSO_info* bso, unsigned char variant);
  virtual long GenerateKeyPair(unsigned char keyRef, unsigned char b1, unsigned short w1,
                               unsigned short w2, unsigned char* data, unsigned long len);
  virtual long ReadRecordTLV(unsigned char id, unsigned char* buf, unsigned char* len);
  virtual long ReadRecordTLVStrip(unsigned char id, unsigned char* buf, unsigned char* len);
  virtual long ReadRecordAbsolute(unsigned char number, unsigned char* buf, unsigned char* len);
  virtual long ReadRecord(unsigned char p2, unsigned char p1, unsigned char* buf,
                          unsigned char* len);
  virtual long UpdateRecord(unsigned char p2, unsigned char p1, const unsigned char* data,
                            unsigned char len);
  virtual long AppendRecord(const unsigned char* data, unsigned char len);
  virtual long PutDataFCI(_M4_FileInfo_common* info);

  // ---- transmission and secure messaging ----
  // One exchange without secure messaging, retried on transient failures.
  virtual long Transmit2(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                         unsigned int* replyLen);
  virtual long Transmit_SMx4(const unsigned char* key, const unsigned char* apdu, unsigned long len,
                             unsigned char* reply, unsigned long* replyLen);
  virtual long Transmit_SMxC(const unsigned char* encKey, const unsigned char* macKey,
                             const unsigned char* apdu, unsigned long len, unsigned char* reply,
                             unsigned long* replyLen);
  virtual long Transmit_Ext_SMxC(const unsigned char* encKey, const unsigned char* macKey,
                                 const unsigned char* apdu, unsigned int len, unsigned char* reply,
                                 unsigned int* replyLen);
  virtual long ActivateFile(unsigned short fid, unsigned char activate, unsigned char isDF);
  virtual void SetSMxCMode(unsigned char mode, const unsigned char* key1, const unsigned char* key2,
                           const unsigned char* insList, unsigned long insCount);
  virtual long GetChallenge(unsigned char* out, unsigned int* len);
  virtual long GiveRandom(const unsigned char* data, unsigned long len);
  virtual long ExtendBSO(unsigned char p1, unsigned char p2, unsigned long unused);
  virtual long ComputeSignature2048(const unsigned char* data, unsigned char len,
                                    unsigned char* out, unsigned long* outLen);
  virtual long EncDec2048(unsigned short p1p2, unsigned char* data, unsigned long len,
                          unsigned char* out, unsigned long* outLen);
  virtual long EncDec_2048(unsigned short p1p2, unsigned char* data, unsigned long len,
                           unsigned char* out, unsigned long* outLen);
  virtual long CreateRsa2048Key(unsigned char keyId, const unsigned char* a, const unsigned char* b,
                                const unsigned char* c, const unsigned char* d,
                                const unsigned char* e, const unsigned char* f);
  // The control information of info.fileId (a child of the current DF):
  // size, descriptor, identifier and access conditions. An answer that is
  // not a well-formed 6F template: kBadLength, info unchanged.
  virtual long GetFileInfo(_M4_FileInfo_SM& info);
  virtual long SwitchToAdminLifeCycle();
  virtual long RevertFromAdminLifeCycle();

  // Length-prefixed data objects: L (data length + 1), 00, data.
  static bool CCMS_Read(unsigned char* obj, unsigned char objLen, unsigned char** data,
                        unsigned char* dataLen);
  // The value right-aligned in a width-byte field behind 2 header bytes.
  static bool CCMS_Write(const unsigned char* value, unsigned char valueLen, unsigned char* field,
                         unsigned char* fieldSize, unsigned char width);

  // The path records stay; the next command selects them again.
  void OutsideTransactionsMayHaveSelected() override {
    dfSelectedOnCard = false;
    efSelectedOnCard = false;
  }
  bool DfSelectedOnCard() const { return dfSelectedOnCard; }
  bool EfSelectedOnCard() const { return efSelectedOnCard; }
  unsigned char SmMode() const { return smMode; }

 protected:
  // Re-selection before a command: the current DF (DF rule) or the current
  // file (EF rule) when the card may no longer hold it. The result matters
  // for writing commands, which never go ahead in an unknown file.
  long ReselectDf();
  long ReselectEf();
  // One command through Transmit with room for 256 data bytes; result 0 on
  // 90 00, else the status word or the transport failure. reply/replyLen
  // may be null.
  long Command(const unsigned char* apdu, unsigned int len, unsigned char* reply = nullptr,
               unsigned int* replyLen = nullptr);
  // Runs a creating, writing or deleting command inside the administration
  // life cycle. A failed switch stops the command; a failed revert after a
  // successful command is the result.
  template <class F>
  long InAdminLifeCycle(F&& command);
  void ResetPaths();
  // Records fid, selected or created under the current DF, as the current
  // DF (isDF) or file, exists; putSelect: the select cache learns it. False,
  // records unchanged, when the path is full.
  bool RecordUnderDf(unsigned short fid, bool isDF, bool putSelect);
  // The life-cycle byte (GET DATA 01 83) and the switch between the
  // operational and the administration life cycle.
  long ReadLifeCycle(unsigned char& lifeCycle);
  long ToggleLifeCycle();
  bool SmRoutes(const unsigned char* apdu, unsigned int len) const;

  unsigned char savedLifeCycle;
  bool dfSelectedOnCard;
  bool efSelectedOnCard;
  unsigned char smMode;
  unsigned char smKey1[24];  // encryption key
  unsigned char smKey2[24];  // MAC key
  unsigned char* smInsList;
  unsigned long smInsCount;
};

template <class F>
long CSCardCardOSM4::InAdminLifeCycle(F&& command) {
  long r = SwitchToAdminLifeCycle();
  if (r != 0) return r;
  long c = command();
  long back = RevertFromAdminLifeCycle();
  if (c != 0) return c;
  return back;
}
