/*
 * Builds and opens secure-messaging APDUs with triple-DES encryption and MACs, in two schemes. The
 * SMx4 functions use one key to MAC a command and then encrypt data and MAC together. The SMxC
 * functions use separate keys: ProtectedCommand encrypts first and MACs the result, and OpenReply
 * checks the reply's MAC before decrypting. The exported functions keep no state between calls, so
 * the caller supplies the 8-byte prefix that ties a MAC to its exchange. Results are new arrays
 * that the caller wipes and frees with delete[], and null means failure.
 */
#include "SecureMessaging.h"

#include "CKEncoding.h"
#include "CardBytes.h"
#include "DesMac.h"

#include <SymmetricCore.h>

#include <cstring>
#include <vector>

namespace {

using oqp11::card::Bytes;
using oqp11::card::NewCopy;
using Wiped = oqp11::card::WipedBytes;

// Encrypted, ISO-padded copy of the data (wiped vector).
bool Encrypt(const unsigned char key[24], const unsigned char* data, unsigned long length,
             Bytes& out) {
  // n goes in as the plain length and comes back as the padded one, which is the size to copy and
  // wipe.
  unsigned long n = length;
  unsigned char* c = DES3_IsoPadded(key, length ? data : nullptr, &n);
  if (!c) return false;
  out.assign(c, c + n);
  orvo::core::wipe(c, n);
  delete[] c;
  return true;
}

// The data object 87 L 01 cryptogram of a command; false when too long for
// its one-byte length.
bool CommandDataObject(const unsigned char encKey[24], const unsigned char* data,
                       unsigned long dataLength, Bytes& d) {
  // The limit also protects the one-byte length below, so kSmxcMaxData cannot be raised on its
  // own.
  if (dataLength > kSmxcMaxData || (dataLength && !data)) return false;
  Wiped crypt;
  if (!Encrypt(encKey, data, dataLength, crypt.v)) return false;
  d.clear();
  d.push_back(0x87);
  // Counts the 01 indicator too: 5 data bytes encrypt to 8, giving 87 09 01 and 11 bytes in all.
  // The object is built even when there are no data.
  d.push_back(static_cast<unsigned char>(crypt.v.size() + 1));
  d.push_back(0x01);
  d.insert(d.end(), crypt.v.begin(), crypt.v.end());
  return true;
}

// MAC of a session-scheme command: prefix, the zero-filled header block,
// the zero-padded data object.
void CommandMac(const unsigned char macKey[24], const unsigned char* prefix8, unsigned char cla,
                unsigned char ins, unsigned char p1, unsigned char p2, const Bytes& d,
                unsigned char mac[8]) {
  // A null prefix is simply left out of the MAC input here, whereas OpenReply insists on one.
  Wiped in;
  if (prefix8) in.v.assign(prefix8, prefix8 + 8);
  const unsigned char header[8] = {
      static_cast<unsigned char>((cla & 0xF0) | 0x0C), ins, p1, p2, 0, 0, 0, 0};
  in.v.insert(in.v.end(), header, header + 8);
  in.v.insert(in.v.end(), d.begin(), d.end());
  // Rounds up to a multiple of 8: prefix 8, header 8 and an 11-byte object make 27, filled to 32.
  // An exact multiple gains nothing.
  in.v.resize((in.v.size() + 7) / 8 * 8, 0);
  MAC3_AnsiPadded(macKey, in.v.data(), in.v.size(), mac);
}

// One TLV object of the reply, found under the module's length rules
// (81/82 forms only in buffers of 256 bytes or more).
struct Object {
  // The pointers refer into the searched buffer and own nothing, so they are valid only while it
  // lives.
  const unsigned char* start = nullptr;  // the tag
  unsigned long length = 0;              // tag, length field and value
  const unsigned char* value = nullptr;
  unsigned long valueLength = 0;
};

// Walks the top-level objects and returns the first with the tag; later duplicates are not seen.
// Bounds are checked before the tag is compared, so a found object lies wholly inside the buffer.
bool Find(const unsigned char* buf, unsigned long len, unsigned char tag, Object& o) {
  unsigned long pos = 0;
  while (pos < len) {
    unsigned long p = pos + 1;
    if (p >= len) return false;
    unsigned long l = buf[p++];
    // In a shorter buffer 81 is itself the length 129, which the bounds check then judges. In a
    // long one, 87 81 88 means a value of 136 bytes and an object of 139.
    if (len >= 256 && (l == 0x81 || l == 0x82)) {
      const unsigned long extra = l == 0x81 ? 1 : 2;
      if (p + extra > len) return false;
      l = extra == 1 ? buf[p] : (static_cast<unsigned long>(buf[p]) << 8) | buf[p + 1];
      p += extra;
    }
    // p never exceeds len here, so the subtraction cannot wrap; writing it as p + l > len would
    // give that guarantee up for large l.
    if (l > len - p) return false;
    if (buf[pos] == tag) {
      o.start = buf + pos;
      o.length = p + l - pos;
      o.value = buf + p;
      o.valueLength = l;
      return true;
    }
    pos = p + l;
  }
  return false;
}

// Gathers all differences without an early exit, so the time taken does not show where the first
// mismatch lies. Both buffers must hold n bytes.
bool EqualConstantTime(const unsigned char* a, const unsigned char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Checks and opens a reply passed without its status word. The flags show how far it got:
// isProtected is set once a data object is found, verified once the MAC matches. Verified can be 1
// with a null result if decryption then fails, so callers must test the pointer as well.
unsigned char* OpenReply(unsigned long macRoom, const unsigned char macKey[24],
                         const unsigned char encKey[24], const unsigned char* prefix8,
                         unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                         const unsigned char* reply, unsigned long replyLength,
                         unsigned long* plainLength, int* verified, int* isProtected) {
  // Outputs are cleared before any check, so an early return never leaves values from a previous
  // call.
  if (plainLength) *plainLength = 0;
  if (verified) *verified = 0;
  if (isProtected) *isProtected = 0;
  if (!macKey || !encKey || !reply || !plainLength || !verified || !isProtected) return nullptr;
  if (!TLV_Validate(reply, replyLength)) return nullptr;

  Object data;
  unsigned char tag = 0;
  // Preference goes by tag, not by position: an 87 object wins over an 81 object that stands
  // before it.
  for (unsigned char t : {0x87, 0x86, 0x81, 0x80}) {
    if (Find(reply, replyLength, t, data)) {
      tag = t;
      break;
    }
  }
  if (!tag) return nullptr;
  *isProtected = 1;

  // The MAC is required, of exactly 8 bytes, and a reply without one is
  // never verified. It covers the data object whatever its tag.
  Object macObject;
  if (!prefix8 || !Find(reply, replyLength, 0x8E, macObject) || macObject.valueLength != 8)
    return nullptr;
  Wiped in;
  in.v.assign(prefix8, prefix8 + 8);
  // Four bytes only, without the zero fill of CommandMac; with the prefix that makes the 12 used
  // below.
  const unsigned char header[4] = {static_cast<unsigned char>((cla & 0xF0) | 0x0C), ins, p1, p2};
  in.v.insert(in.v.end(), header, header + 4);
  // The whole object counts, tag and length field included: 11 bytes round up to 16, for a MAC
  // input of 28.
  const unsigned long paddedObject = (data.length + 7) / 8 * 8;
  if (12 + paddedObject > macRoom) return nullptr;
  in.v.insert(in.v.end(), data.start, data.start + data.length);
  in.v.resize(12 + paddedObject, 0);
  unsigned char mac[8];
  MAC3_AnsiPadded(macKey, in.v.data(), in.v.size(), mac);
  const bool good = EqualConstantTime(mac, macObject.value, 8);
  orvo::core::wipe(mac, sizeof mac);
  // Nothing is decrypted or copied out until the MAC has matched.
  if (!good) return nullptr;
  *verified = 1;

  if (tag == 0x87 || tag == 0x86) {
    // Padding indicator, then the cryptogram.
    if (data.valueLength < 1) return nullptr;
    unsigned long n = data.valueLength - 1;
    // Cipher blocks are 8 bytes, so an empty or ragged cryptogram is refused. The length ~0UL
    // separates this failure from those before it, which leave 0; it must not be used as a size.
    if (n == 0 || n % 8) {
      *plainLength = ~0UL;
      return nullptr;
    }
    unsigned char* plain = UNDES3_IsoPadded(encKey, data.value + 1, &n);
    if (!plain) {
      *plainLength = ~0UL;
      return nullptr;
    }
    *plainLength = n;
    return plain;
  }
  *plainLength = data.valueLength;
  // Tags 81 and 80 carry their value unencrypted, so it is copied as it stands, though the MAC
  // covered it too.
  return NewCopy(Bytes(data.value, data.value + data.valueLength));
}

// Protected command of the session scheme: 0C INS P1 P2 Lc D 8E 08 MAC Le,
// the extended form with a 00 00 before Lc and Le 00 00. False when the
// data are too long for the data object.
bool ProtectedCommand(const unsigned char macKey[24], const unsigned char encKey[24],
                      const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                      unsigned char p1, unsigned char p2, const unsigned char* data,
                      unsigned long dataLength, bool extended, Bytes& cmd) {
  Bytes d;
  if (!CommandDataObject(encKey, data, dataLength, d)) return false;
  unsigned char mac[8];
  CommandMac(macKey, prefix8, cla, ins, p1, p2, d, mac);
  cmd = {0x0C, ins, p1, p2};
  if (extended) cmd.insert(cmd.end(), {0x00, 0x00});
  // The 10 bytes are 8E 08 and the MAC. An 11-byte object gives Lc 21 and a command of 27 bytes,
  // or 30 in the extended form. Both forms have only this one byte for the length, which holds up
  // to a cryptogram of 240 bytes (240 + 3 + 10 = 253).
  cmd.push_back(static_cast<unsigned char>(d.size() + 10));
  cmd.insert(cmd.end(), d.begin(), d.end());
  cmd.push_back(0x8E);
  cmd.push_back(0x08);
  cmd.insert(cmd.end(), mac, mac + 8);
  cmd.push_back(0x00);
  if (extended) cmd.push_back(0x00);
  return true;
}

}  // namespace

extern "C" {

// Appends a MAC to a plain command. inOutLength takes the data length and returns the command
// length: 4 data bytes give 17. On failure it keeps its old value.
unsigned char* SMx4_SIG(const unsigned char key[24], unsigned char cla, unsigned char ins,
                        unsigned char p1, unsigned char p2, const unsigned char* data,
                        unsigned long* inOutLength, unsigned char mac[8]) {
  if (!key || !inOutLength || !mac) return nullptr;
  const unsigned long lc = *inOutLength;
  if (lc > kSmx4MaxData || (lc && !data)) return nullptr;
  Wiped in;
  // The MAC input leaves out CLA and already uses the final Lc, data plus 8 MAC bytes, so it must
  // match the header built below.
  in.v = {ins, p1, p2, static_cast<unsigned char>(lc + 8)};
  if (lc) in.v.insert(in.v.end(), data, data + lc);
  MAC3_AnsiPadded(key, in.v.data(), in.v.size(), mac);
  Wiped cmd;
  cmd.v = {cla, ins, p1, p2, static_cast<unsigned char>(lc + 8)};
  if (lc) cmd.v.insert(cmd.v.end(), data, data + lc);
  cmd.v.insert(cmd.v.end(), mac, mac + 8);
  *inOutLength = cmd.v.size();
  return NewCopy(cmd.v);
}

// Signs with SMx4_SIG, then encrypts data and MAC under the same key, leaving the header readable.
// With 4 data bytes, 12 bytes are padded to 16 and the command is 21 long.
unsigned char* SMx4_SIG_ENC(const unsigned char key[24], unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* data,
                            unsigned long* inOutLength) {
  if (!key || !inOutLength) return nullptr;
  // Works on a local length, so the caller's is replaced only on success.
  unsigned long n = *inOutLength;
  unsigned char mac[8];
  unsigned char* sig = SMx4_SIG(key, cla, ins, p1, p2, data, &n, mac);
  orvo::core::wipe(mac, sizeof mac);
  if (!sig) return nullptr;
  Wiped signedCmd;
  signedCmd.v.assign(sig, sig + n);
  // The signed command still holds the plain data, so it is wiped before it is freed.
  orvo::core::wipe(sig, n);
  delete[] sig;
  // Data and MAC follow the 5-byte header.
  Wiped crypt;
  if (!Encrypt(key, signedCmd.v.data() + 5, signedCmd.v.size() - 5, crypt.v) ||
      crypt.v.size() > 255)
    return nullptr;
  // Lc is rewritten to the encrypted size; the MAC inside was computed over the earlier value.
  Bytes cmd = {cla, ins, p1, p2, static_cast<unsigned char>(crypt.v.size())};
  cmd.insert(cmd.end(), crypt.v.begin(), crypt.v.end());
  *inOutLength = cmd.size();
  return NewCopy(cmd);
}

// Takes the MAC key before the encryption key, the reverse of Transmit_SMxC; both have the same
// type, so the compiler will not catch a swap. The requested Le is ignored and 00 is sent.
unsigned char* SMxC_ENC_SIG(const unsigned char macKey[24], const unsigned char encKey[24],
                            const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* data,
                            unsigned long dataLength, unsigned char /*le*/,
                            unsigned long* outLength) {
  if (outLength) *outLength = 0;
  if (!macKey || !encKey || !outLength) return nullptr;
  Bytes cmd;
  if (!ProtectedCommand(macKey, encKey, prefix8, cla, ins, p1, p2, data, dataLength, false, cmd))
    return nullptr;
  *outLength = cmd.size();
  return NewCopy(cmd);
}

unsigned char* SMxC_EXT_ENC_SIG(const unsigned char macKey[24], const unsigned char encKey[24],
                                const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                                unsigned char p1, unsigned char p2, const unsigned char* data,
                                unsigned long dataLength, unsigned long /*le*/,
                                unsigned int* outLength) {
  if (outLength) *outLength = 0;
  if (!macKey || !encKey || !outLength) return nullptr;
  Bytes cmd;
  if (!ProtectedCommand(macKey, encKey, prefix8, cla, ins, p1, p2, data, dataLength, true, cmd))
    return nullptr;
  *outLength = static_cast<unsigned int>(cmd.size());
  return NewCopy(cmd);
}

// Needs the header of the command as it was before wrapping, since the reply's MAC covers it, and
// the same prefix the card used for the reply.
unsigned char* SMxC_VRF_DEC(const unsigned char macKey[24], const unsigned char encKey[24],
                            const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* reply,
                            unsigned long replyLength, unsigned long* plainLength, int* verified,
                            int* isProtected) {
  return OpenReply(kSmxcMacRoom, macKey, encKey, prefix8, cla, ins, p1, p2, reply, replyLength,
                   plainLength, verified, isProtected);
}

// Differs from SMxC_VRF_DEC only in the limit on the MAC input, kSmxcExtMacRoom.
unsigned char* SMxC_EXT_VRF_DEC(const unsigned char macKey[24], const unsigned char encKey[24],
                                const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                                unsigned char p1, unsigned char p2, const unsigned char* reply,
                                unsigned long replyLength, unsigned long* plainLength,
                                int* verified, int* isProtected) {
  return OpenReply(kSmxcExtMacRoom, macKey, encKey, prefix8, cla, ins, p1, p2, reply, replyLength,
                   plainLength, verified, isProtected);
}

}  // extern "C"
