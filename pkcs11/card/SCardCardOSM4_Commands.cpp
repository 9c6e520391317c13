// CardOS M4 command set: PINs and security environments, cryptographic
// commands, file and key-object administration, the life-cycle switch.
#include "SCardCardOSM4.h"

#include "CKTrace.h"
#include "CardBytes.h"
#include "DesMac.h"

#include <SymmetricCore.h>

#include <cstring>
#include <vector>

namespace {

using oqp11::card::Bytes;
using oqp11::card::WipedBytes;

// Holds one card reply. len starts as the room in data and, after Command, counts the received
// bytes with the two status bytes at the end, so callers subtract 2 for the payload. The
// destructor wipes the buffer on each return path, early ones included.
struct WipedReply {
  unsigned char data[CSCard::kReplyRoom];
  unsigned int len = sizeof data;
  ~WipedReply() { orvo::core::wipe(data, sizeof data); }
};

// Hands n reply bytes to the caller's buffer under the output rule: a null
// buffer or a short one learn the length (0x6A80 for a short one).
long Output(const unsigned char* data, unsigned long n, unsigned char* out, unsigned long* outLen) {
  if (!out) {
    *outLen = n;
    return 0;
  }
  // outLen carries the room in and the size out. With 128 bytes to hand over and room for 64,
  // nothing is copied, *outLen becomes 128 and the caller gets kBadLength.
  if (*outLen < n) {
    *outLen = n;
    return CSCard::kBadLength;
  }
  if (n) std::memcpy(out, data, n);
  *outLen = n;
  return 0;
}

}  // namespace

// ---- PINs and security environments ------------------------------------------------------

long CSCardCardOSM4::Verify(unsigned char ref, const unsigned char* pin, unsigned char len) {
  if (!isValid()) return kCardNotAlive;
  if (!pin && len) return kCardNotAlive;  // a length without the PIN
  if (long r = ReselectDf(); r != 0) return r;
  WipedBytes cmd;
  // The top bit of P2 marks a reference local to the current DF, so ref 0x01 goes out as 0x81.
  cmd.v = {0x00, 0x20, 0x00, static_cast<unsigned char>(ref | 0x80), len};
  if (pin) cmd.v.insert(cmd.v.end(), pin, pin + len);
  long r = Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()));
  // An answer of 0 to the bare state query also ends here, so the recorded state follows what the
  // card reports and not just a presented PIN.
  if (r == 0) SetPinState(true, ref);
  return r;
}

// Asks the card whether a kept PIN may be presented, without using up a try. kKeptPinHolds means
// it is still verified and need not be sent, 0 means it may be sent, and other values stop the
// caller.
long CSCardCardOSM4::CheckKeptPin(unsigned char ref, const PinDf& df) {
  const long state = Verify(ref, nullptr, 0);
  if (state == 0) return kKeptPinHolds;
  // 0x63Cx carries the remaining tries in its low digit, so masking that digit off leaves 0x63C0
  // for each count. Of the other answers, 0x6983 (blocked) is passed on. The rest yield 0, and the
  // real VERIFY then reports the trouble.
  if ((state & ~0x0FL) != 0x63C0) return state == 0x6983 ? state : 0;
  // Tries never noted since the login are not known to be ours: a wrong
  // value someone presented since could be among them.
  const int noted = KeptPinTries(df, ref);
  // A negative count means none was noted. With 3 noted, 0x63C2 leaves 2 tries and is refused,
  // while 0x63C3 passes.
  if (noted < 0 || static_cast<int>(state & 0x0F) < noted) return kTriesSpentElsewhere;
  return 0;
}

long CSCardCardOSM4::VerifyKept(unsigned char ref, const PinDf& df, const unsigned char* pin,
                                unsigned char len) {
  // An empty PIN has to be refused here, because Verify would turn it into a state query instead
  // of a presentation.
  if (!pin || !len) return kCardNotAlive;
  const long state = CheckKeptPin(ref, df);
  // The PIN is not sent again while the card still counts it as verified.
  if (state == kKeptPinHolds) return 0;
  if (state != 0) return state;
  return Verify(ref, pin, len);
}

// Records the tries left as the baseline that CheckKeptPin later compares with.
long CSCardCardOSM4::NoteKeptPinTries(unsigned char ref, const PinDf& df) {
  // The old count goes first, so a failure further down leaves "none noted", which CheckKeptPin
  // refuses, and not a stale number.
  SetKeptPinTries(df, ref, -1);
  // A PIN that is still verified answers the query with 0 and no counter. Dropping the security
  // status first makes the card report 0x63Cx.
  if (SecurityStatusTouched()) {
    const long r = ResetSecurityStatus();
    if (r != 0) return r;
  }
  const long r = Verify(ref, nullptr, 0);
  // Success carries no try count, so it is turned into an error here; otherwise the caller would
  // take 0 to mean that a count had been noted.
  if ((r & ~0x0FL) != 0x63C0) return r == 0 ? kBadLength : r;
  SetKeptPinTries(df, ref, static_cast<int>(r & 0x0F));
  return 0;
}

// Proves knowledge of a DES key by challenge and response: fetch a random challenge, compute a MAC
// over it and send back the 8-byte result. The key itself never goes into a command.
long CSCardCardOSM4::CRVerifyDes(unsigned char ref, const unsigned char* key, unsigned long keyLen,
                                 unsigned long challengeLen) {
  if (!isValid()) return kCardNotAlive;
  // Shorter requests are raised to 8 bytes. The upper bound of 255 below comes from the single
  // length byte in the GET CHALLENGE header.
  if (challengeLen < 8) challengeLen = 8;
  if (!key || keyLen == 0) return kCardNotAlive;
  if ((keyLen != 8 && keyLen != 16 && keyLen != 24) || challengeLen > 255) return kBadLength;
  // The DF is selected before the challenge is fetched, so that this method sends nothing between
  // GET CHALLENGE and the answer to it.
  if (long r = ReselectDf(); r != 0) return r;

  const unsigned char get[5] = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(challengeLen)};
  WipedReply challenge;
  long r = Command(get, sizeof get, challenge.data, &challenge.len);
  if (r != 0) return r;
  // len is unsigned, so a reply of fewer than two bytes wraps to a huge value and fails this
  // comparison as well.
  if (challenge.len - 2 != challengeLen) return kBadLength;  // the MAC needs the whole challenge

  unsigned char des3[24];
  // Spreads the key over three DES keys: 8 bytes give K1 K1 K1, 16 bytes give K1 K2 K1, and 24
  // bytes are taken as they are.
  std::memcpy(des3, key, 8);
  std::memcpy(des3 + 8, keyLen >= 16 ? key + 8 : key, 8);
  std::memcpy(des3 + 16, keyLen == 24 ? key + 16 : key, 8);
  // Five header bytes leave room for the 8-byte MAC, which is written straight to offset 5.
  unsigned char cmd[13] = {0x00, 0x82, 0x00, static_cast<unsigned char>(ref | 0x80), 0x08};
  MAC3_AnsiPadded(des3, challenge.data, challengeLen, cmd + 5);
  orvo::core::wipe(des3, sizeof des3);
  r = Command(cmd, sizeof cmd);
  // Wiped before the result is looked at, so a refused answer leaves no MAC on the stack either.
  orvo::core::wipe(cmd, sizeof cmd);
  if (r == 0) SetPinState(true, ref);
  return r;
}

long CSCardCardOSM4::VerifyAndChange(unsigned char ref, const unsigned char* oldPin,
                                     unsigned char oldLen, const unsigned char* newPin,
                                     unsigned char newLen, unsigned char) {
  // A refused old PIN ends the exchange before anything is changed. The change that follows sends
  // no old value and relies on the security status this VERIFY has just set.
  long r = Verify(ref, oldPin, oldLen);
  if (r != 0) return r;
  return ChangeReferenceData(ref, 0, newPin, newLen, 0, nullptr, 0);
}

// Sends the old value, if there is one, followed by the new one in a single command. Both lengths
// share one Lc: 8 old and 8 new bytes give 0x10.
long CSCardCardOSM4::ChangeReferenceData(unsigned char ref, unsigned char mode,
                                         const unsigned char* newData, long newLen, unsigned char,
                                         const unsigned char* oldData, long oldLen) {
  if (!isValid()) return kCardNotAlive;
  if (ref == 0 || !newData || newLen <= 0) return kCardNotAlive;
  const bool withOld = oldData && oldLen > 0;
  if (!withOld) oldLen = 0;
  if (oldLen < 0 || newLen + oldLen > 255) return kBadLength;  // one-byte Lc
  if (long r = ReselectDf(); r != 0) return r;
  WipedBytes cmd;
  cmd.v.reserve(static_cast<std::size_t>(5 + oldLen + newLen));  // no copy left behind by growth
  // Bit 0 of P1 tells the card that no old value is included. The mode's bits 1 to 6 move up by
  // one, so mode 0x02 gives 0x04 with an old value and 0x05 without.
  cmd.v.assign({0x00, 0x24,
                static_cast<unsigned char>(((mode & 0x7E) << 1) | (withOld ? 0x00 : 0x01)), ref,
                static_cast<unsigned char>(oldLen + newLen)});
  if (withOld) cmd.v.insert(cmd.v.end(), oldData, oldData + oldLen);
  cmd.v.insert(cmd.v.end(), newData, newData + newLen);
  long r = Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()));
  // A change that carried the old value counts as a verification of ref. One without it records
  // ref as not verified, which is also the outcome after VerifyAndChange.
  if (r == 0) SetPinState(withOld, ref);
  return r;
}

// step selects the commands: 0 restores environment seNumber, 1 restores it and then sets the key
// reference, 2 only sets the reference. Any other value returns 0 after reselecting the DF, with
// no environment command sent.
long CSCardCardOSM4::LoadSecurityEnvironment(unsigned char seNumber, unsigned char crtTag,
                                             unsigned char keyRef, int step,
                                             unsigned char secretKey) {
  if (!isValid()) return kCardNotAlive;
  if (long r = ReselectDf(); r != 0) return r;
  if (step < 0 || step > 2) return 0;
  if (step == 0 || step == 1) {
    const unsigned char restore[5] = {0x00, 0x22, 0xF3, seNumber, 0x00};
    long r = Command(restore, sizeof restore);
    if (r != 0 || step == 0) return r;  // a refused RESTORE is reported, never 0
  }
  // The data is one three-byte TLV naming the key. For crtTag 0xB6, keyRef 0x10 and secretKey 0
  // the command is 00 22 F1 B6 03 84 01 10. A nonzero secretKey changes the tag to 0x83.
  const unsigned char set[8] = {0x00,   0x22,  0xF1,
                                crtTag, 0x03,  static_cast<unsigned char>(secretKey ? 0x83 : 0x84),
                                0x01,   keyRef};
  return Command(set, sizeof set);
}

long CSCardCardOSM4::ManageSecurityEnvironment(unsigned char keyRef, unsigned short p1p2,
                                               unsigned char) {
  if (!isValid()) return kCardNotAlive;
  if (long r = ReselectDf(); r != 0) return r;
  // The range of keyRef decides the tag. A reference below 0x80 goes out under tag 0x83 with 0x80
  // added, so 0x05 becomes 83 01 85, while 0x90 stays 84 01 90.
  const bool secret = keyRef < 0x80;
  const unsigned char cmd[11] = {0x00,
                                 0x22,
                                 static_cast<unsigned char>(p1p2 >> 8),
                                 static_cast<unsigned char>(p1p2 & 0xFF),
                                 0x03,
                                 static_cast<unsigned char>(secret ? 0x83 : 0x84),
                                 0x01,
                                 static_cast<unsigned char>(secret ? keyRef + 0x80 : keyRef),
                                 0x00,
                                 0x00,
                                 0x00};
  return Command(cmd, sizeof cmd);
}

long CSCardCardOSM4::GetChallenge(unsigned char* out, unsigned int* len) {
  if (!out || !len) return kCardNotAlive;
  const unsigned char cmd[5] = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(*len & 0xFF)};
  WipedReply reply;
  long r = Command(cmd, sizeof cmd, reply.data, &reply.len);
  if (r != 0) return r;
  // Eight random bytes plus two status bytes make 10; any other reply size is refused. *len caps
  // the copy when it is below 8 and is not updated.
  if (reply.len != 10) return kCardNotAlive;
  std::memcpy(out, reply.data, *len < 8 ? *len : 8);
  return 0;
}

long CSCardCardOSM4::GiveRandom(const unsigned char* data, unsigned long len) {
  if (!data) return kCardNotAlive;
  if (len != 8) return kBadLength;  // the command carries exactly 8 bytes
  unsigned char cmd[13] = {0x80, 0x86, 0x00, 0x00, 0x08};
  std::memcpy(cmd + 5, data, 8);
  long r = Command(cmd, sizeof cmd);
  orvo::core::wipe(cmd, sizeof cmd);
  return r;
}

// ---- cryptographic commands ---------------------------------------------------------------------

long CSCardCardOSM4::EncDec(unsigned short p1p2, unsigned char* data, unsigned char len,
                            unsigned char* out, unsigned long* outLen) {
  if (!isValid()) return kCardNotAlive;
  if (!outLen || (len && !data)) return kCardNotAlive;
  // P1-P2 0x8086 is DECIPHER. Its data field starts with a padding indicator byte, which counts
  // towards Lc, so the input may hold at most 254 bytes.
  const bool decipher = p1p2 == 0x8086;
  if (decipher && len > 254) return kBadLength;
  if (long r = ReselectDf(); r != 0) return r;
  WipedBytes cmd;
  // Seven extra bytes cover the header, the indicator and Le. Deciphering 128 bytes gives Lc 0x81
  // and a command of 135 bytes.
  cmd.v.reserve(7u + len);  // no copy left behind by growth
  cmd.v.assign({0x00, 0x2A, static_cast<unsigned char>(p1p2 >> 8),
                static_cast<unsigned char>(p1p2 & 0xFF),
                static_cast<unsigned char>(decipher ? len + 1 : len)});
  if (decipher) cmd.v.push_back(0x00);  // padding indicator
  if (len) cmd.v.insert(cmd.v.end(), data, data + len);
  if (decipher) cmd.v.push_back(0x80);  // Le
  WipedReply reply;
  long r = Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()), reply.data, &reply.len);
  if (r != 0) return r;
  return Output(reply.data, reply.len - 2, out, outLen);
}

long CSCardCardOSM4::ComputeSignature(const unsigned char* data, unsigned char len,
                                      unsigned char* out, unsigned long* outLen) {
  if (!outLen) return kBadLength;
  // The signature size is fixed, so a length query or a short buffer is answered before the card
  // is contacted and no signature is computed for it.
  if (!out) {
    *outLen = 128;
    return 0;
  }
  if (*outLen < 128) {
    *outLen = 128;
    return kBadLength;
  }
  if (!isValid()) return kCardNotAlive;
  if (len && !data) return kCardNotAlive;
  if (long r = ReselectDf(); r != 0) return r;
  Bytes cmd = {0x00, 0x2A, 0x9E, 0x9A, len};
  if (len) cmd.insert(cmd.end(), data, data + len);
  WipedReply reply;
  long r = Command(cmd.data(), static_cast<unsigned int>(cmd.size()), reply.data, &reply.len);
  if (r != 0) return r;
  // 130 is 128 signature bytes plus the two status bytes.
  if (reply.len != 130) return kBadLength;  // 1024-bit keys only
  std::memcpy(out, reply.data, 128);
  *outLen = 128;
  return 0;
}

// The card computes its answer even when out is null, since the length comes from the reply. Only
// the low byte of p2 reaches the command.
long CSCardCardOSM4::InternalAuthenticate(unsigned short p2, unsigned char* data, unsigned long len,
                                          unsigned char* out, unsigned long* outLen) {
  if (!isValid()) return kCardNotAlive;
  if (!outLen || (len && !data)) return kCardNotAlive;
  if (len > 255) return kBadLength;  // one-byte Lc
  if (long r = ReselectDf(); r != 0) return r;
  Bytes cmd = {0x00, 0x88, 0x00, static_cast<unsigned char>(p2 & 0xFF),
               static_cast<unsigned char>(len)};
  if (len) cmd.insert(cmd.end(), data, data + len);
  WipedReply reply;
  long r = Command(cmd.data(), static_cast<unsigned int>(cmd.size()), reply.data, &reply.len);
  if (r != 0) return r;
  return Output(reply.data, reply.len - 2, out, outLen);
}

// Builds and checks the whole command before the DF is reselected, so a bad length is refused
// without any traffic to the card.
long CSCardCardOSM4::GenerateKeyPair(unsigned char keyRef, unsigned char b1, unsigned short w1,
                                     unsigned short w2, unsigned char* data, unsigned long len) {
  if (!isValid()) return kCardNotAlive;
  // The fifth byte is a placeholder for Lc, filled in once the optional parts are known. The mask
  // clears the low two bits of the key reference, turning 0x13 into 0x10.
  Bytes cmd = {0x00,
               0x46,
               0x00,
               0x00,
               0x00,
               static_cast<unsigned char>(keyRef & 0xFC),
               b1,
               static_cast<unsigned char>(w1 >> 8),
               static_cast<unsigned char>(w1 & 0xFF),
               0x00,
               0x08};
  if (w2) {
    cmd.push_back(static_cast<unsigned char>(w2 >> 8));
    cmd.push_back(static_cast<unsigned char>(w2 & 0xFF));
  }
  if (data && len) {
    // The field so far is 6 bytes, or 8 with w2, and the data adds its length byte and a leading
    // zero. That leaves room for 247 data bytes, or 245 with w2.
    if (len > 254 || cmd.size() - 5 + 2 + len > 255) return kBadLength;  // one-byte lengths
    // The length byte includes the leading zero: three data bytes are sent as 04 00 and then the
    // data.
    cmd.push_back(static_cast<unsigned char>(len + 1));
    cmd.push_back(0x00);
    cmd.insert(cmd.end(), data, data + len);
  }
  cmd[4] = static_cast<unsigned char>(cmd.size() - 5);
  // Reselecting ahead of InAdminLifeCycle means a failure here returns before any life-cycle
  // switch.
  long r = ReselectDf();
  if (r != 0) return r;
  return InAdminLifeCycle(
      [&] { return Command(cmd.data(), static_cast<unsigned int>(cmd.size())); });
}

// This and the next four methods refuse without contacting the card or writing to the caller's
// buffers, in keeping with the 128-byte signatures above.
long CSCardCardOSM4::ComputeSignature2048(const unsigned char*, unsigned char, unsigned char*,
                                          unsigned long*) {
  return kNotSupported;
}
long CSCardCardOSM4::EncDec2048(unsigned short, unsigned char*, unsigned long, unsigned char*,
                                unsigned long*) {
  return kNotSupported;
}
long CSCardCardOSM4::EncDec_2048(unsigned short, unsigned char*, unsigned long, unsigned char*,
                                 unsigned long*) {
  return kNotSupported;
}
long CSCardCardOSM4::CreateRsa2048Key(unsigned char, const unsigned char*, const unsigned char*,
                                      const unsigned char*, const unsigned char*,
                                      const unsigned char*, const unsigned char*) {
  return kNotSupported;
}
long CSCardCardOSM4::ExtendBSO(unsigned char, unsigned char, unsigned long) {
  return kNotSupported;
}

// ---- administration ----------------------------------------------------------------------------

long CSCardCardOSM4::ReadLifeCycle(unsigned char& lifeCycle) {
  const unsigned char get[5] = {0x00, 0xCA, 0x01, 0x83, 0x00};
  unsigned char reply[kReplyRoom];
  unsigned int len = sizeof reply;
  long r = Command(get, sizeof get, reply, &len);
  if (r != 0) return r;
  // One data byte and two status bytes are the least that can hold an answer.
  if (len < 3) return kBadLength;
  lifeCycle = reply[0];
  return 0;
}

// The same command moves the card in either direction and names no target phase, so callers must
// read the current phase before sending it.
long CSCardCardOSM4::ToggleLifeCycle() {
  const unsigned char phase[5] = {0x80, 0x10, 0x00, 0x00, 0x00};
  return Command(phase, sizeof phase);
}

// Notes the phase found in savedLifeCycle, which RevertFromAdminLifeCycle uses to decide whether
// there is anything to undo. 0x20 is administration and needs no switch; 0x10 is toggled; any
// other phase is refused, since a toggle from there has no known result.
long CSCardCardOSM4::SwitchToAdminLifeCycle() {
  long r = ReadLifeCycle(savedLifeCycle);
  if (r != 0) return r;
  if (savedLifeCycle == 0x20) return 0;
  if (savedLifeCycle != 0x10) return kCardNotAlive;
  return ToggleLifeCycle();
}

// Reads the phase afresh, because toggling a card that has already left administration would put
// it back in.
long CSCardCardOSM4::RevertFromAdminLifeCycle() {
  unsigned char now = 0;
  long r = ReadLifeCycle(now);
  if (r != 0) return r;
  // A card found in administration at the start is left there. Only a current 0x20 with a saved
  // phase other than 0x20 leads to a toggle.
  if (now != 0x20 || savedLifeCycle == 0x20) return 0;
  r = ToggleLifeCycle();
  if (r == 0)
    savedLifeCycle = 0x10;
  else
    CK_TraceStdErr("RevertFromAdminLifeCycle: the card stays in administration: 0x%04lX\n", r);
  return r;
}

long CSCardCardOSM4::CreateFile(_M4_FileInfo_common* info) {
  if (!isValid()) return kCardNotAlive;
  if (!info) return kCardNotAlive;
  long r = ReselectDf();
  if (r != 0) return r;  // never create in another DF
  const bool df = info->isDF();
  // Probes for the identifier before creating. kNotFound is the one answer that lets the creation
  // go on; success means the file exists, and other errors go back to the caller.
  r = SelectEx2(info->fileId, nullptr, df ? 1 : 2, 1);
  if (r == 0) return kFileExists;
  if (r != kNotFound) return r;
  // GetTLV is called twice: with a null buffer to learn the size, then to fill the space after the
  // seven header bytes.
  unsigned long n = 0;
  if (info->GetTLV(nullptr, &n) == kTlvRefused || n == 0) return kCardNotAlive;
  if (n > 253) return kBadLength;  // one-byte Lc and template length
  Bytes cmd(7 + n);
  cmd[0] = 0x00;
  cmd[1] = 0xE0;
  cmd[2] = 0x00;
  cmd[3] = 0x00;
  // Lc covers the template's tag and length bytes too: a 30-byte body gives Lc 0x20 followed by 6F
  // 1E.
  cmd[4] = static_cast<unsigned char>(n + 2);
  cmd[5] = 0x6F;
  cmd[6] = static_cast<unsigned char>(n);
  if (info->GetTLV(cmd.data() + 7, &n) != kTlvOk) return kCardNotAlive;
  cmd.resize(7 + n);
  r = InAdminLifeCycle([&] { return Command(cmd.data(), static_cast<unsigned int>(cmd.size())); });
  if (r != 0) return r;
  // The SELECT above took the same identifier under this DF, so the path has
  // room (but for an MF identifier under a full path, which stays as it was).
  RecordUnderDf(info->fileId, df, true);
  return 0;
}

// The card is given just the identifier; isDF serves only to build the cache key further down.
long CSCardCardOSM4::DeleteFile(unsigned short fid, unsigned char isDF) {
  if (!isValid()) return kCardNotAlive;
  long r = ReselectDf();
  if (r != 0) return r;  // never delete in another DF
  const unsigned char cmd[7] = {0x00,
                                0xE4,
                                0x00,
                                0x00,
                                0x02,
                                static_cast<unsigned char>(fid >> 8),
                                static_cast<unsigned char>(fid & 0xFF)};
  r = InAdminLifeCycle([&] { return Command(cmd, sizeof cmd); });
  if (r != 0) return r;
  // Once the card has deleted the file, its full path is rebuilt from the current DF and dropped
  // from both the content and the selection cache. An entry left behind would go on describing a
  // file that is gone.
  DFEF_Path gone = dfPath;
  gone.AddFid(fid);
  gone.isDF = isDF ? 1 : 0;
  fileCache.Remove(gone);
  fileCache.RemoveSelect(gone);
  return 0;
}

long CSCardCardOSM4::ActivateFile(unsigned short fid, unsigned char activate, unsigned char isDF) {
  if (!isValid()) return kCardNotAlive;
  // The command below carries no identifier and acts on the current file, so the target has to be
  // selected first.
  long r = SelectEx2(fid, nullptr, isDF ? 1 : 2, 1);
  if (r != 0) return r;
  const unsigned char cmd[5] = {0x00, static_cast<unsigned char>(activate ? 0x44 : 0x04), 0x00,
                                0x00, 0x00};
  return Command(cmd, sizeof cmd);
}

long CSCardCardOSM4::PutDataFCI(_M4_FileInfo_common* info) {
  if (!isValid()) return kCardNotAlive;
  if (!info) return kCardNotAlive;
  // PUT DATA names no file either, so the right one must be current: the DF itself for a DF's
  // attributes, otherwise the current EF.
  long r = info->isDF() ? ReselectDf() : ReselectEf();
  if (r != 0) return r;  // never change another file
  unsigned long n = 0;
  if (info->GetTLV_Admin(nullptr, &n, 1) == kTlvRefused) return kBadLength;
  Bytes body(n);
  if (info->GetTLV_Admin(body.data(), &n, 1) != kTlvOk) return kCardNotAlive;
  if (n > 251) return kBadLength;
  Bytes cmd = {0x00, 0xDA, 0x01, 0x6F, static_cast<unsigned char>(n)};
  // The second GetTLV_Admin call may lower n, so just the first n bytes of body are sent, matching
  // Lc.
  cmd.insert(cmd.end(), body.begin(), body.begin() + static_cast<long>(n));
  return InAdminLifeCycle(
      [&] { return Command(cmd.data(), static_cast<unsigned int>(cmd.size())); });
}

long CSCardCardOSM4::GetFreeMemory(eMemoryType type, unsigned short& freeBytes) {
  if (!isValid()) return kCardNotAlive;
  if (long r = ReselectDf(); r != 0) return r;
  // The memory type's value is used directly as P2, so the enumerators have to match the card's
  // data object numbers.
  const unsigned char cmd[5] = {0x00, 0xCA, 0x01, static_cast<unsigned char>(type), 0x00};
  unsigned char reply[kReplyRoom];
  unsigned int len = sizeof reply;
  long r = Command(cmd, sizeof cmd, reply, &len);
  if (r != 0) return r;
  if (len < 4) return kBadLength;
  // The count arrives high byte first: 04 D2 means 1234 bytes. The check above makes sure both
  // bytes came along with the status.
  freeBytes = static_cast<unsigned short>((reply[0] << 8) | reply[1]);
  return 0;
}

long CSCardCardOSM4::CreateBSO(_M4_BSO_info* bso, unsigned char) {
  if (!isValid()) return kCardNotAlive;
  if (!bso) return kCardNotAlive;
  unsigned long n = 0;
  if (bso->GetTLV(nullptr, &n) == kTlvRefused) return kBadLength;
  if (n > 255) return kBadLength;  // one-byte Lc: the extended form is CreateBSO_2048
  WipedBytes cmd;
  // The object is encoded directly behind the header, which avoids a second buffer holding its
  // contents.
  cmd.v.resize(5 + n);
  cmd.v[0] = 0x00;
  cmd.v[1] = 0xDA;
  cmd.v[2] = 0x01;
  cmd.v[3] = 0x6E;
  if (bso->GetTLV(cmd.v.data() + 5, &n) != kTlvOk) return kCardNotAlive;
  // Lc is set after the filling call, because that call may change n. An object of 40 bytes gives
  // 0x28 and a command of 45 bytes.
  cmd.v[4] = static_cast<unsigned char>(n);
  cmd.v.resize(5 + n);
  long r = ReselectDf();
  if (r != 0) return r;
  return InAdminLifeCycle(
      [&] { return Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size())); });
}

long CSCardCardOSM4::AdminBSO(_M4_BSO_info* bso, unsigned char variant) {
  if (!isValid()) return kCardNotAlive;
  if (!bso) return kCardNotAlive;
  unsigned long n = 0;
  // This call is there to set n; success is judged on the second call, which does the encoding.
  bso->GetTLV_Admin(nullptr, &n, variant);
  WipedBytes body;
  body.v.resize(n);
  if (bso->GetTLV_Admin(body.v.data(), &n, variant) != kTlvOk || n > 255) return kBadLength;
  WipedBytes cmd;  // a PIN object carries its value
  // Room for header and body is reserved up front, so appending does not reallocate and leave the
  // value in freed memory.
  cmd.v.reserve(5 + n);
  cmd.v.assign({0x00, 0xDA, 0x01, 0x6E, static_cast<unsigned char>(n)});
  cmd.v.insert(cmd.v.end(), body.v.begin(), body.v.begin() + static_cast<long>(n));
  long r = ReselectDf();
  if (r != 0) return r;
  return InAdminLifeCycle(
      [&] { return Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size())); });
}

// The counterpart of CreateBSO for objects that do not fit a one-byte Lc. The header is the same,
// but the length takes three bytes.
long CSCardCardOSM4::CreateBSO_2048(_M4_BSO_info* bso, unsigned char) {
  if (!isValid()) return kCardNotAlive;
  if (!bso) return kCardNotAlive;
  unsigned int n = 0;
  bso->GetTLV_2048(nullptr, &n);
  // The upper limit keeps the whole command within 7 + 2041 = 2048 bytes.
  if (n == 0 || n > 2041) return kBadLength;
  WipedBytes cmd;
  cmd.v.resize(7 + n);
  if (bso->GetTLV_2048(cmd.v.data() + 7, &n) != kTlvOk) return kCardNotAlive;
  cmd.v.resize(7 + n);
  cmd.v[0] = 0x00;
  cmd.v[1] = 0xDA;
  cmd.v[2] = 0x01;
  cmd.v[3] = 0x6E;
  // A zero byte announces the extended length, with the two-byte count after it: 300 bytes are
  // written as 00 01 2C. The count is the n left by the filling call.
  cmd.v[4] = 0x00;
  cmd.v[5] = static_cast<unsigned char>(n >> 8);
  cmd.v[6] = static_cast<unsigned char>(n & 0xFF);
  long r = ReselectDf();
  if (r != 0) return r;
  return InAdminLifeCycle(
      [&] { return Command(cmd.v.data(), static_cast<unsigned int>(cmd.v.size())); });
}
