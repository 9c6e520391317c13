// The simulated card: file system, current-file state, security state and a
// command dispatcher to which command handlers are registered by CLA group
// and INS. The file-system commands are registered by the constructor; the
// security commands plug in the same way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "apdu.h"
#include "filesystem.h"

namespace cardsim {

// Keys of secure messaging: the session scheme encrypts with encKey and
// MACs with macKey; the single-key scheme uses encKey for both.
struct SmKeys {
  Bytes encKey;  // 24 bytes, or empty: no secure messaging
  Bytes macKey;  // 24 bytes
  ~SmKeys();
};

struct Profile {
  Bytes atr;
  std::map<uint16_t, Bytes> getData;  // GET DATA answers by P1P2
  std::unique_ptr<File> mf;
  SmKeys sm;
  uint8_t lifeCycle = 0x10;  // card life cycle (GET DATA 01 83): 10 operational, 20 administration
  // A CardOS card (the profile names its life cycle): CREATE FILE, DELETE
  // FILE, PUT DATA and GENERATE KEY PAIR only in the administration phase.
  bool adminPhase = false;
  // An independent copy: a fresh card from one profile parsed once.
  Profile copy() const;
};

// Operations an access byte guards. The index of the access byte in a
// file's 86 object: READ 0, UPDATE 1, APPEND 2, DEACTIVATE 3, ACTIVATE 4,
// DELETE 5, ADMIN (PUT DATA FCI) 6; for a DF CREATE (files and key or PIN
// objects in it) is byte 0.
enum class AccessOp { Read, Update, Append, Create, Delete, Deactivate, Activate, Admin };
int accessIndex(AccessOp op);

// Per-DF security state: which PIN (or key) references were verified, kept
// under the DF that holds the object.
class SecurityState {
 public:
  bool isVerified(const File* df, uint8_t ref) const;
  void markVerified(const File* df, uint8_t ref);
  void forget(const File* df, uint8_t ref);
  void forgetBelow(const File* df);  // a DF and everything under it
  // Drops every state whose DF is not the given DF or one of its ancestors
  // (the current DF left the object's DF).
  void retainWithin(const File* currentDf);
  // Whether ref is verified in df or any DF above it.
  bool isVerifiedAbove(const File* df, uint8_t ref) const;
  void clear() { verified_.clear(); }
  size_t size() const;

 private:
  std::map<const File*, std::set<uint8_t>> verified_;
};

class Card {
 public:
  using Handler = std::function<Response(Card&, const Apdu&)>;
  // Decides whether an operation on a file is allowed; answers 90 00 or the
  // status word to refuse with. The default allows everything.
  using AccessPolicy = std::function<uint16_t(const Card&, const File&, AccessOp)>;

  static constexpr size_t kMaxFiles = 1024;
  static constexpr size_t kMaxFileSize = 0xFFFF;
  static constexpr size_t kMaxRecords = 254;
  static constexpr size_t kMaxRecordLength = 0xFF;

  explicit Card(Profile profile);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  const Bytes& atr() const { return atr_; }
  const std::map<uint16_t, Bytes>& getData() const { return getData_; }

  // Power events from the reader. Power-on and reset clear the security
  // state and make the MF current.
  void powerOn();
  void powerOff();
  void reset();
  bool powered() const { return powered_; }

  // One command APDU in, one response out (status word included).
  Bytes process(const uint8_t* raw, size_t len);
  Bytes process(const Bytes& raw) { return process(raw.data(), raw.size()); }
  Response dispatch(const Apdu& apdu);

  // CLA group: the CLA with the logical-channel and secure-messaging bits
  // cleared for the interindustry classes (0x0X -> 0x00), else CLA & 0xF0.
  static uint8_t claGroup(uint8_t cla);
  void registerHandler(uint8_t claGroup, uint8_t ins, Handler h);
  void setAccessPolicy(AccessPolicy p) { policy_ = std::move(p); }
  uint16_t checkAccess(const File& f, AccessOp op) const;

  // Whether a raw command is one that writes file contents.
  static bool isWriteCommand(const uint8_t* raw, size_t len);

  // Current state.
  File& mf() { return *mf_; }
  const File& mf() const { return *mf_; }
  File* currentDf() const { return currentDf_; }
  File* currentEf() const { return currentEf_; }
  void selectFile(File* f);  // a DF becomes the current DF, an EF the current EF
  int currentRecord() const { return currentRecord_; }
  void setCurrentRecord(int r) { currentRecord_ = r; }
  SecurityState& security() { return security_; }
  const SecurityState& security() const { return security_; }

  // Whether an access byte is satisfied for an object in df: 00 always,
  // FF never, otherwise the PIN or key with reference (byte AND 7F) must be
  // verified in df or a DF above it.
  bool accessSatisfied(uint8_t ac, const File* df) const;
  // Checks byte index of the access bytes (missing bytes allow); 90 00 or 69 82.
  uint16_t checkAccessBytes(const Bytes& access, int index, const File* df) const;
  // Secure-messaging conditions (8B): a byte other than 00 and FF (the
  // default) at index allows the operation only in a protected command;
  // 90 00 or 69 82.
  uint16_t checkSmBytes(const Bytes& sm, int index) const;
  // Whether the command being carried out came under secure messaging.
  bool commandProtected() const { return protected_; }
  void setCommandProtected(bool p) { protected_ = p; }

  // PIN and key objects by reference (bit 7 ignored): the current DF first,
  // then the DFs above it. *where gets the DF that holds the object.
  Pin* findPin(uint8_t ref, File** where = nullptr);
  KeyObject* findKey(uint8_t ref, File** where = nullptr);
  // The same for the reference byte (P2) of a PIN command or EXTERNAL
  // AUTHENTICATE, whose bit 0x80 gives the scope: set, a local object (the
  // current DF, then the DFs above it); clear, a global one (the MF only).
  Pin* findPinByReference(uint8_t ref, File** where = nullptr);
  KeyObject* findKeyByReference(uint8_t ref, File** where = nullptr);
  // Whether the command is one the operational phase refuses (69 85).
  bool refusedInThisPhase(const Apdu& a) const;

  // Challenge of the last GET CHALLENGE and the host random of the last
  // GIVE RANDOM; each serves one command.
  std::optional<Bytes>& challenge() { return challenge_; }
  std::optional<Bytes>& hostRandom() { return hostRandom_; }
  // Security environment: control reference template (B6, B8, A4) -> key
  // reference chosen by MSE SET.
  std::map<uint8_t, uint8_t>& environment() { return environment_; }
  const SmKeys& smKeys() const { return sm_; }
  uint8_t& lifeCycle() { return lifeCycle_; }
  // Removes a file (and its subtree) under its parent, fixing the current state.
  void removeFile(File* f);
  size_t fileCount() const { return mf_->countFiles(); }

 private:
  Bytes atr_;
  std::map<uint16_t, Bytes> getData_;
  std::unique_ptr<File> mf_;
  File* currentDf_ = nullptr;
  File* currentEf_ = nullptr;
  int currentRecord_ = -1;  // index into records, -1 = none
  bool powered_ = false;
  SecurityState security_;
  std::optional<Bytes> challenge_, hostRandom_;
  std::map<uint8_t, uint8_t> environment_;
  SmKeys sm_;
  uint8_t lifeCycle_ = 0x10;
  bool adminPhase_ = false;
  bool protected_ = false;
  std::map<uint16_t, Handler> handlers_;
  AccessPolicy policy_;
};

// Registers SELECT, READ/UPDATE BINARY, READ/UPDATE/APPEND RECORD,
// CREATE FILE, DELETE FILE, ACTIVATE/DEACTIVATE, GET DATA and PHASE CONTROL
// (done by Card's constructor).
void registerFileCommands(Card& card);
// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, the PIN reactivation,
// GET CHALLENGE, EXTERNAL AUTHENTICATE, GIVE RANDOM.
void registerPinCommands(Card& card);
// PUT DATA (BSO and FCI), CHANGE KEY DATA, MSE, PSO, INTERNAL AUTHENTICATE,
// GENERATE KEY PAIR.
void registerKeyCommands(Card& card);

}  // namespace cardsim
