// One connection to the smart card in one PC/SC reader: APDU exchange with
// a bounded retry rule, selection by identifier or path with a record of the
// current DF and file, and binary reads and updates in 64-byte pieces through
// the card's file cache. Base class of the card-OS command sets.
//
// Card-layer results (signed 64-bit): 0 success; SW1*256+SW2 when the card
// answered other than 90 00; a failed PC/SC call's result; kCardNotAlive
// when the connection is not alive or an argument is missing; kBadLength for
// a length or buffer that does not fit (also a reply whose length breaks
// the command's rules).
#pragma once

#include "DFEF_Path.h"
#include "FileCacheSystem.h"
#include "PcscTransport.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

class CSCard {
 public:
  static constexpr long kCardNotAlive = 0xFFFFFFFFL;
  static constexpr long kBadLength = 0x6A80;
  static constexpr long kNoData = 7;               // UpdateBinary without data
  static constexpr long kNotInCache = -1;          // ReadBinaryFromCacheOnly
  static constexpr unsigned kPieceSize = 64;       // READ/UPDATE BINARY piece
  static constexpr unsigned kReplyRoom = 258;      // 256 data bytes + status word
  static constexpr int kMaxWrongAnswerRounds = 3;  // 6F 00 answers
  static constexpr int kMaxBusyRetries = 20;       // results with low byte 0x79
  static constexpr unsigned kBusyPauseMicros = 50000;
  static constexpr std::size_t kLastCommandRoom = 261;  // a short APDU: 5 + 255 + 1

  // transport: null for the platform PC/SC service.
  CSCard(SCARDCONTEXT context, const char* readerName, oqp11::IPcscTransport* transport = nullptr);
  virtual ~CSCard();
  CSCard(const CSCard&) = delete;
  CSCard& operator=(const CSCard&) = delete;

  virtual bool Create();
  virtual void SetSCContext(SCARDCONTEXT context);
  // mode 0: kind decided by the identifier; 1: DF; 2: EF.
  virtual long SelectEx(unsigned short fid, unsigned int* size, int mode);
  virtual long PathSelect(const unsigned char* path, unsigned long count, unsigned char isDF);
  virtual long PathSelectWORD(const unsigned short* fids, unsigned long count, unsigned char isDF);
  virtual long ForceSelectCurrentEF();
  virtual long ReadBinary(unsigned short offset, unsigned short length, unsigned char* out);
  virtual long ReadBinaryFromCacheOnly(DFEF_Path path, unsigned short offset, unsigned short length,
                                       unsigned char* out);
  virtual long UpdateBinary(const unsigned char* data, unsigned long length, unsigned long offset);
  // *replyLength: the room of reply on entry, the reply length (status word
  // included) on return.
  virtual long Transmit(const unsigned char* cmd, unsigned int cmdLength, unsigned char* reply,
                        unsigned int* replyLength);
  // *atrLength: room on entry, ATR length on return; a null atr asks for the
  // length only.
  virtual long GetATR(unsigned char* atr, unsigned int* atrLength);
  virtual CFileCacheSystem* GetFileCacheSystem();
  virtual void InvalidateCache();
  virtual const char* GetModelName();
  virtual long AddRef();
  virtual long Release();
  virtual SCARDHANDLE Attach(SCARDHANDLE handle);
  virtual SCARDHANDLE Detach();
  // Our outermost transaction begins: between two of ours another program
  // may have selected other files, so nothing is taken as still selected.
  virtual void OutsideTransactionsMayHaveSelected() {}

  bool isValid();
  SCARDHANDLE GetHandle() const { return cardHandle; }
  long _SCardTransmit(SCARDHANDLE handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                      unsigned int cmdLength, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                      unsigned int* replyLength);

  // Records what a PIN or key verification left on the card: both current
  // paths get the flag and the reference (ref | 0x80); cleared when
  // verified is false. The card keeps which PIN was verified last, whatever
  // the path records say later: file bytes read while it holds are cached
  // as that PIN's and served only while it holds. Clearing a PIN drops
  // every cached byte read under a PIN.
  void SetPinState(bool verified, unsigned char ref);
  // A logout: no PIN counts as verified, nothing read under one is kept.
  void ForgetPins();
  // The card's security status is ours only inside our own transaction: a
  // command that presents a PIN, a PUK or a key marks it, and the end of the
  // outermost transaction clears it with RESET SECURITY STATUS.
  // ResetSecurityStatus sends 80 EA 00 00 now: 0, or why it failed.
  long ResetSecurityStatus();
  bool SecurityStatusTouched() const { return securityTouched; }
  // The tries a kept PIN had after our own last VERIFY of it, as
  // NoteKeptPinTries read them (VERIFY without data, after the card's status
  // was cleared); -1 when not known. A PIN is named by the DF it belongs to
  // (its identifiers below the MF; none for the MF) and its reference: two
  // DFs may each hold a PIN of one reference. Forgotten by
  // ForgetKeptPinTries.
  using PinDf = std::vector<unsigned short>;
  int KeptPinTries(const PinDf& df, unsigned char ref) const;
  void SetKeptPinTries(const PinDf& df, unsigned char ref, int tries);
  void ForgetKeptPinTries();
  // The card was reset (by us or another program): its selections and
  // security state are gone, so the path records, the PIN state and the
  // cache are dropped and the handle is reconnected without a new reset.
  void OnCardReset();

  const DFEF_Path& DfPath() const { return dfPath; }
  const DFEF_Path& FilePath() const { return filePath; }
  // Our nested transactions on this card now held (CTransact counts them).
  int& TransactionDepth() { return transactionDepth; }
  const std::string& ReaderName() const { return readerName; }
  DWORD ActiveProtocol() const { return activeProtocol; }
  oqp11::IPcscTransport& Transport() { return *transport; }

 protected:
  // Disconnects (when connected), clearing the security status first when a
  // secret was ever presented over the connection.
  void DisconnectClearing();
  void WipeLastCommand();
  long CheckAlive();
  // A read of the current EF served whole from the cache: true, with out
  // filled, when the cache holds every byte visible to the path.
  bool ReadFromCache(unsigned short offset, unsigned short length, unsigned char* out);
  static bool IsDfIdentifier(unsigned short fid);
  // The path as the cache sees it: the PIN state is the card's, not the
  // record's.
  DFEF_Path CacheView(const DFEF_Path& path) const;

  DWORD activeProtocol;
  std::string readerName;
  SCARDHANDLE cardHandle;
  SCARDCONTEXT contextHandle;
  std::array<unsigned char, kLastCommandRoom> lastCommand;
  std::size_t lastCommandLength;
  DFEF_Path dfPath;
  DFEF_Path filePath;
  CFileCacheSystem fileCache;
  std::uint8_t verifiedPinRef;  // ref | 0x80 of the PIN verified last, 0 for none
  long refCount;
  int transactionDepth = 0;       // our nested transactions now held
  bool securityTouched = false;   // a secret presented since the last reset of the status
  bool everPresented = false;     // a secret presented over this connection
  struct KeptTries {
    PinDf df;           // below the MF
    unsigned char ref;  // AND 7F
    signed char tries;
  };
  std::vector<KeptTries> keptPinTries;
  oqp11::IPcscTransport* transport;
};

// Scope of a PC/SC transaction on a card.
//
// The end of the outermost of our nested transactions on a card clears the
// card's security status when a secret was presented in it (RESET SECURITY
// STATUS); a card that does not confirm that is reset as the transaction
// ends, so no PIN we presented outlives our transaction.
class CTransact {
 public:
  CTransact();
  ~CTransact();
  CTransact(const CTransact&) = delete;
  CTransact& operator=(const CTransact&) = delete;

  // Begins the transaction. A card found reset has its state dropped
  // (CSCard::OnCardReset) and the transaction is begun again. Returns the
  // PC/SC result (CSCard::kCardNotAlive without a card); no transaction is
  // held unless the result is 0.
  long Init(CSCard* card);
  void End();

 private:
  SCARDHANDLE handle;
  oqp11::IPcscTransport* transport;
  CSCard* card;  // referenced while the transaction is held
};
