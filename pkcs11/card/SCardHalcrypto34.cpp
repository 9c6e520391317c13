/*
 * Adapts the CardOS M4 card object to a card with its own key-loading, key-generation and 2048-bit
 * RSA commands. Key values flow from CreateKeyObject or CreateRsa2048Key into ChangeReferenceData,
 * which picks ChangeKeyData, ChangeKeyData2048 or the base class by class byte and load flag.
 * Commands built here leave through Usual, which checks the connection and reselects the DF before
 * sending, while file and object creation is adjusted here and then handed to the base class. The
 * class adds no data members, so connection and DF state stay with the base.
 */
#include "SCardHalcrypto34.h"

#include "CKTrace.h"
#include "CardBytes.h"

#include <SymmetricCore.h>

#include <cstring>
#include <vector>

namespace {

using oqp11::card::Bytes;
using oqp11::card::WipedBytes;

}  // namespace

CSCardHalcrypto34::CSCardHalcrypto34(SCARDCONTEXT context, const char* readerName,
                                     oqp11::IPcscTransport* transport)
    : CSCardCardOSM4(context, readerName, transport) {}

CSCardHalcrypto34::~CSCardHalcrypto34() = default;

const char* CSCardHalcrypto34::GetModelName() { return "Wave&Lock 2048"; }

// Reports 65535 with success whatever the memory type; the card is not asked, so the figure says
// nothing about real space.
long CSCardHalcrypto34::GetFreeMemory(eMemoryType, unsigned short& freeBytes) {
  freeBytes = 0xFFFF;
  return 0;
}

// Both calls succeed without sending anything, so a caller that brackets its work with them runs
// on unchanged.
long CSCardHalcrypto34::SwitchToAdminLifeCycle() { return 0; }
long CSCardHalcrypto34::RevertFromAdminLifeCycle() { return 0; }

// An error from the reselection is returned in place of the command's, and the APDU is then not
// sent. A load made of several commands reselects before each one. kCardNotAlive also marks bad
// arguments elsewhere in this class, so it does not prove a lost connection.
long CSCardHalcrypto34::Usual(const unsigned char* apdu, unsigned int len, unsigned char* reply,
                              unsigned int* replyLen) {
  if (!isValid()) return kCardNotAlive;
  // Every command here acts on the current DF's objects: never another DF's.
  if (long r = ReselectDf(); r != 0) return r;
  return Command(apdu, len, reply, replyLen);
}

// Raises the record's FF padding count by one for the duration of a single base-class call. The
// calls must stay qualified: a plain CreateFile or PutDataFCI would dispatch back to the overrides
// below and recurse.
long CSCardHalcrypto34::WithPaddingFF(_M4_FileInfo_common* info, bool create) {
  if (!info) return kCardNotAlive;
  const unsigned char pad = info->GetAdditionalACPaddingFF();
  // One more than 0xFF would wrap to 0 in the byte, so a full count is refused before anything is
  // changed.
  if (pad == 0xFF) return kBadLength;
  info->SetAdditionalACPaddingFF(static_cast<unsigned char>(pad + 1));
  long r = create ? CSCardCardOSM4::CreateFile(info) : CSCardCardOSM4::PutDataFCI(info);
  // The record belongs to the caller, so the old count goes back on success and failure alike; a
  // return added above this line would leave it one too high.
  info->SetAdditionalACPaddingFF(pad);
  return r;
}

long CSCardHalcrypto34::CreateFile(_M4_FileInfo_common* info) { return WithPaddingFF(info, true); }

long CSCardHalcrypto34::PutDataFCI(_M4_FileInfo_common* info) { return WithPaddingFF(info, false); }

// Adjusts the control bytes in a record built from the caller's, creates the object through the
// base class, then loads its value when admin is 0. With a nonzero admin the object is only
// created.
long CSCardHalcrypto34::CreateKeyObject(_M4_BSO_info* bso, unsigned char admin, bool for2048) {
  if (!bso) return kCardNotAlive;
  _HL34_BSO_info copy(*bso);
  // Bits 5 to 3 of the class byte: 0x21 gives 4 and 0x08 gives 1. Values 4 to 7 are exactly those
  // with bit 0x20 set, the bit ChangeReferenceData tests; values 1 to 3 pass with their control
  // bytes unchanged.
  const unsigned char objectClass = (copy.classByte >> 3) & 0x07;
  if (objectClass >= 4) {
    copy.control[3] &= 0x0F;
    // Bit 0x40 of the first control byte follows the requested key size, whatever the caller had
    // put there.
    if (for2048)
      copy.control[0] |= 0x40;
    else
      copy.control[0] &= static_cast<unsigned char>(~0x40);
    copy.control[1] &= static_cast<unsigned char>(~0x20);
    copy.control[7] = 0;
    if (copy.control[2] == 3) copy.control[0] |= 0x83;
  } else if (objectClass == 0) {
    copy.control[3] &= static_cast<unsigned char>(~0x40);
  }
  // Qualified for the same reason as in WithPaddingFF: the overrides of both names lead back into
  // this method.
  long r = for2048 ? CSCardCardOSM4::CreateBSO_2048(&copy, admin)
                   : CSCardCardOSM4::CreateBSO(&copy, admin);
  if (r != 0 || admin != 0) return r;
  // The object is addressed with bit 0x80 set, so id 0x11 becomes reference 0x91. This call is
  // virtual and takes the class's own loading path.
  return ChangeReferenceData(static_cast<unsigned char>(copy.objectId | 0x80), copy.classByte,
                             copy.value, copy.valueLength, 0, nullptr, 0);
}

long CSCardHalcrypto34::CreateBSO(_M4_BSO_info* bso, unsigned char admin) {
  return CreateKeyObject(bso, admin, false);
}

long CSCardHalcrypto34::CreateBSO_2048(_M4_BSO_info* bso, unsigned char admin) {
  return CreateKeyObject(bso, admin, true);
}

long CSCardHalcrypto34::AdminBSO(_M4_BSO_info* bso, unsigned char variant) {
  if (!bso) return kCardNotAlive;
  _HL34_BSO_info copy(*bso);
  return CSCardCardOSM4::AdminBSO(&copy, variant);
}

// Routes a value by three tests in order: the load2048 flag sends it in chunks, class bits 0x30
// without a second value send it as one proprietary command, and the rest goes to the base class.
long CSCardHalcrypto34::ChangeReferenceData(unsigned char ref, unsigned char classByte,
                                            const unsigned char* data, long len,
                                            unsigned char load2048, const unsigned char* second,
                                            long secondLen) {
  // Runs before the routing, so a 130-byte part counts as 128 bytes on whichever path follows. A
  // chunked load is left as it is.
  if ((classByte & 0x20) && len == 130 && !load2048 && data) {
    data += 2;  // a 1024-bit part arrives with two leading bytes
    len = 128;
  }
  if (load2048) {
    if (len > 0x7FFFFFFF) return kBadLength;
    return ChangeKeyData2048(ref, classByte, data, static_cast<int>(len));
  }
  if ((classByte & 0x30) && (!second || secondLen == 0)) {
    // Checked before the cast below, which would turn 256 into 0. A length of 0 passes here and is
    // refused by ChangeKeyData.
    if (len < 0 || len > 255) return kBadLength;  // one-byte Lc
    return ChangeKeyData(ref, classByte, data, static_cast<unsigned char>(len));
  }
  return CSCardCardOSM4::ChangeReferenceData(ref, classByte, data, len, 0, second, secondLen);
}

long CSCardHalcrypto34::ChangeKeyData(unsigned char ref, unsigned char classByte,
                                      const unsigned char* data, unsigned char len) {
  if (ref == 0 || !data || len == 0) return kCardNotAlive;
  WipedBytes cmd;
  // P1 keeps the low six bits of the class byte, so 0xA1 is sent as 0x21.
  cmd.v = {0x90, 0x24, static_cast<unsigned char>(classByte & 0x3F), ref, len};
  cmd.v.insert(cmd.v.end(), data, data + len);
  return Usual(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()));
}

// Splits the value into 64-byte chunks, each sent with its offset. The length checks come first,
// so a bad length is refused before the card has received any part.
long CSCardHalcrypto34::ChangeKeyData2048(unsigned char ref, unsigned char classByte,
                                          const unsigned char* data, int len) {
  if (ref == 0 || !data || len <= 0) return kCardNotAlive;
  // 256 leaves 0 and 392 leaves 8, which pass; 100 leaves 36 and is refused.
  const unsigned rest = static_cast<unsigned>(len) % kKeyChunk;
  // The tail command carries 8 bytes; any other tail cannot be sent whole.
  if (rest != 0 && rest != 8) return kBadLength;
  // Offsets travel in two bytes, so a longer value could not be addressed.
  if (len > 0xFFFF) return kBadLength;
  if (!isValid()) return kCardNotAlive;
  const unsigned char p1 = static_cast<unsigned char>(classByte & 0x3F);
  WipedBytes cmd;
  cmd.v.reserve(7 + 2 * kKeyChunk);  // no copy of a key part left behind by growth
  const unsigned whole = static_cast<unsigned>(len) / kKeyChunk;
  for (unsigned i = 0; i < whole; ++i) {
    const unsigned off = i * kKeyChunk;
    // Length 0x82 is 130: two offset bytes, 64 data bytes and 64 zero bytes. The sixth chunk
    // starts at 320 and carries offset bytes 01 40.
    cmd.v.assign({0x90, 0x24, p1, ref, 0x82, static_cast<unsigned char>(off >> 8),
                  static_cast<unsigned char>(off & 0xFF)});
    cmd.v.insert(cmd.v.end(), data + off, data + off + kKeyChunk);
    cmd.v.insert(cmd.v.end(), kKeyChunk, 0x00);
    long r = Usual(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()));
    // Stops at the first refusal; chunks already sent are not undone here.
    if (r != 0) return r;
  }
  if (rest == 0) return 0;
  const unsigned off = static_cast<unsigned>(len) - rest;
  // Tail: five zero bytes, then the first three tail bytes.
  cmd.v.assign({0x90, 0x24, p1, ref, static_cast<unsigned char>(rest + 2),
                static_cast<unsigned char>(off >> 8), static_cast<unsigned char>(off & 0xFF), 0, 0,
                0, 0, 0});
  cmd.v.insert(cmd.v.end(), data + off, data + off + 3);
  return Usual(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()));
}

// Loads the modulus under class byte 0x20, then the private part under 0x21, both to the same
// reference. The 256-byte modulus makes four whole chunks.
long CSCardHalcrypto34::CreateRsa2048Key(unsigned char keyId, const unsigned char* a,
                                         const unsigned char* b, const unsigned char* c,
                                         const unsigned char* d, const unsigned char* e,
                                         const unsigned char* f) {
  if (!a || !b || !c || !d || !e || !f) return kCardNotAlive;
  const unsigned char ref = static_cast<unsigned char>(keyId | 0x80);
  WipedBytes modulus;
  modulus.v.reserve(256);
  modulus.v.assign(a, a + 128);
  modulus.v.insert(modulus.v.end(), b, b + 128);
  long r = ChangeReferenceData(ref, 0x20, modulus.v.data(), 256, 1, nullptr, 0);
  if (r != 0) {
    CK_TraceStdErr("Creating CNS PrivKey: error updating Modulus\n");
    return r;  // the private part is not loaded against a missing modulus
  }
  WipedBytes priv;
  // Three parts of 128 bytes plus 8 make 392; this sum, the reserve and the length passed below
  // must change together.
  priv.v.reserve(392);  // no copy of a key part left behind by growth
  priv.v.assign(e, e + 128);
  priv.v.insert(priv.v.end(), c, c + 128);
  priv.v.insert(priv.v.end(), d, d + 128);
  priv.v.insert(priv.v.end(), f, f + 8);
  r = ChangeReferenceData(ref, 0x21, priv.v.data(), 392, 1, nullptr, 0);
  if (r != 0) CK_TraceStdErr("Creating CNS PrivKey: error updating Modulus\n");
  return r;
}

long CSCardHalcrypto34::GenerateKeyPair(unsigned char key, unsigned char b2, unsigned short fid,
                                        unsigned short, unsigned char*, unsigned long) {
  // Tested here as well as in Usual because the key file is selected first.
  if (!isValid()) return kCardNotAlive;
  long r = SelectEx2(fid, nullptr, 2, 1);
  if (r != 0) return r;
  const unsigned char cmd[13] = {0x00,
                                 0x46,
                                 0x00,
                                 0x00,
                                 0x08,
                                 static_cast<unsigned char>(key & 0xFC),
                                 b2,
                                 static_cast<unsigned char>(fid >> 8),
                                 static_cast<unsigned char>(fid & 0xFF),
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00};
  return Usual(cmd, sizeof cmd);
}

// Finds a record by its first byte, then reads that record into the caller's buffer. A tag in
// record 3 costs four reads.
long CSCardHalcrypto34::ReadRecordTLV(unsigned char tag, unsigned char* buf, unsigned char* len) {
  if (!buf || !len || *len == 0) return kCardNotAlive;
  for (unsigned number = 1; number <= 254; ++number) {
    unsigned char first = 0, one = 1;
    long r = ReadRecordAbsolute(static_cast<unsigned char>(number), &first, &one);
    // A read error ends the search and is returned as it is; kNotFound comes only after all 254
    // records were read without a match.
    if (r != 0) return r;
    if (one == 1 && first == tag)
      return ReadRecordAbsolute(static_cast<unsigned char>(number), buf, len);
  }
  return kNotFound;
}

// INS 44 activates and 04 deactivates; P1 tells a DF (01) from an elementary file (02).
long CSCardHalcrypto34::ActivateFile(unsigned short fid, unsigned char activate,
                                     unsigned char isDF) {
  const unsigned char cmd[7] = {0x00,
                                static_cast<unsigned char>(activate ? 0x44 : 0x04),
                                static_cast<unsigned char>(isDF ? 0x01 : 0x02),
                                0x0C,
                                0x02,
                                static_cast<unsigned char>(fid >> 8),
                                static_cast<unsigned char>(fid & 0xFF)};
  return Usual(cmd, sizeof cmd);
}

long CSCardHalcrypto34::ExtendBSO(unsigned char p1, unsigned char p2, unsigned long) {
  const unsigned char cmd[5] = {0xB0, 0xDF, p1, p2, 0x00};
  return Usual(cmd, sizeof cmd);
}

// A null out is a size query answered with 256 without touching the card. A buffer that is too
// small also gets 256 written to outLen, but with kBadLength.
long CSCardHalcrypto34::ComputeSignature2048(const unsigned char* data, unsigned char len,
                                             unsigned char* out, unsigned long* outLen) {
  if (!outLen || len >= 246) return kBadLength;
  if (!out) {
    *outLen = 256;
    return 0;
  }
  if (*outLen < 256) {
    *outLen = 256;
    return kBadLength;
  }
  if (len && !data) return kCardNotAlive;
  // Extended form: 00 and a two-byte Lc, whose high byte stays 0 because len is at most 245.
  Bytes cmd = {0x00, 0x2A, 0x9E, 0x9A, 0x00, 0x00, len};
  if (len) cmd.insert(cmd.end(), data, data + len);
  std::vector<unsigned char> reply(514);
  unsigned int rl = static_cast<unsigned int>(reply.size());
  long r = Usual(cmd.data(), static_cast<unsigned int>(cmd.size()), reply.data(), &rl);
  if (r == 0) {
    // The count includes the status word, so 258 gives 256. A count below 2 wraps to a huge number
    // and fails the next test.
    const unsigned long n = rl - 2;
    if (n != kBlock2048) {
      r = kBadLength;  // a 2048-bit signature is 256 bytes, no more, no fewer
    } else {
      std::memcpy(out, reply.data(), n);
      *outLen = n;
    }
  }
  orvo::core::wipe(reply.data(), reply.size());
  return r;
}

// Accepts only P1-P2 80 86 with one whole 256-byte block. Unlike ComputeSignature2048, it leaves
// outLen untouched when the buffer is too small.
long CSCardHalcrypto34::EncDec_2048(unsigned short p1p2, unsigned char* data, unsigned long len,
                                    unsigned char* out, unsigned long* outLen) {
  if (!outLen) return kBadLength;
  if (!out) {
    *outLen = 256;
    return 0;
  }
  if (p1p2 != 0x8086 || len != 256 || !data || *outLen < 256) return kBadLength;
  WipedBytes cmd;
  // Lc 01 01 is 257: the padding indicator 00, which ends this header, plus the 256-byte block.
  cmd.v = {0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00};
  cmd.v.insert(cmd.v.end(), data, data + 256);
  std::vector<unsigned char> reply(514);
  unsigned int rl = static_cast<unsigned int>(reply.size());
  long r = Usual(cmd.v.data(), static_cast<unsigned int>(cmd.v.size()), reply.data(), &rl);
  if (r == 0) {
    const unsigned long n = rl - 2;
    if (n != kBlock2048) {
      r = kBadLength;  // raw RSA of a 2048-bit key: one whole block
    } else {
      std::memcpy(out, reply.data(), n);
      *outLen = n;
    }
  }
  // Reached on success and failure alike, since the reply may hold deciphered data.
  orvo::core::wipe(reply.data(), reply.size());
  return r;
}
