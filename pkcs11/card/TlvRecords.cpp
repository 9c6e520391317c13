/*
 * Turns file, key-object and PIN-object records into tag-length-value bytes for card commands. Key
 * and PIN records are filled by a SetAs method, which clears the record first and clears it again
 * on a bad argument; their serialisers then build the objects in a temporary vector and hand it to
 * Emit, which checks the room, copies and wipes. File records put a fixed head in front of their
 * own admin form, and the variant with SM bytes runs the base serialiser and appends one object. A
 * caller can ask for the size with a null buffer, then call again with that much room.
 */
#include "TlvRecords.h"

#include <SymmetricCore.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The length is cut to one byte, so n must stay at or below 255: 256 would be written as 00 and
// the value bytes would then be misread. GetTLV refuses longer values before it gets here.
void Put(Bytes& b, unsigned char tag, const unsigned char* v, std::size_t n) {
  b.push_back(tag);
  b.push_back(static_cast<unsigned char>(n));
  b.insert(b.end(), v, v + n);
}

// The shared contract: room check, copy, written length.
int Emit(Bytes& b, std::size_t need, unsigned char* buffer, unsigned long* length) {
  if (!length) {
    // Each way out wipes the vector, because it may hold a key or PIN value.
    orvo::core::wipe(b.data(), b.size());
    return kTlvTooSmall;
  }
  // The need may exceed b.size(): the admin forms ask for room for the SM object even when it is
  // left out, while the length returned counts the bytes written.
  if (!buffer || *length < need) {
    *length = static_cast<unsigned long>(need);
    orvo::core::wipe(b.data(), b.size());
    return kTlvTooSmall;
  }
  std::memcpy(buffer, b.data(), b.size());
  *length = static_cast<unsigned long>(b.size());
  orvo::core::wipe(b.data(), b.size());
  return kTlvOk;
}

// The head of a key or PIN object: 83 02 class id | with control: 85 08
// control | 86 L access conditions | with SM: 8B 10 SM.
Bytes ObjectHead(const _M4_BSO_info& o, const unsigned char* acs, std::size_t acLength,
                 bool withControl, bool withSm) {
  Bytes b;
  const unsigned char id[2] = {o.classByte, o.objectId};
  Put(b, 0x83, id, 2);
  if (withControl) Put(b, 0x85, o.control, 8);
  Put(b, 0x86, acs, acLength);
  if (withSm) Put(b, 0x8B, o.sm, 16);
  return b;
}

// Tag 86 of the maker card OS's objects: ac, then extraAc.
std::array<unsigned char, 10> AllAccessConditions(const _HL34_BSO_info& o) {
  std::array<unsigned char, 10> acs;
  std::memcpy(acs.data(), o.ac, 8);
  std::memcpy(acs.data() + 8, o.extraAc, 2);
  return acs;
}

// Control bytes 2-7 of a key object: usage, the limit (0F when none),
// FF FF 00 08.
void KeyControlTail(unsigned char (&control)[8], unsigned char usage, unsigned char limit) {
  control[2] = usage;
  // Callers mask the limit to 0-15 first; a larger one would spill into the upper half. A limit of
  // 3 gives 43, and 0 gives 4F.
  control[3] = static_cast<unsigned char>(0x40 | (limit ? limit : 0x0F));
  control[4] = 0xFF;
  control[5] = 0xFF;
  control[6] = 0x00;
  control[7] = 0x08;
}

// 8B 18 SM behind what a serialiser of the file record's base wrote: the
// shared room check, the base at the front, the object at the end.
template <class BaseSerialiser>
int WithSmObject(BaseSerialiser base, const unsigned char (&sm)[24], bool withSm,
                 unsigned char* buffer, unsigned long* length) {
  unsigned long need = 0;
  // The null buffer makes the base report its size only. The usual result here is kTlvTooSmall, so
  // only a refusal ends the call.
  int r = base(nullptr, &need);
  if (r == kTlvRefused) return r;
  // Tag, length byte and 24 bytes of SM. With no padding, a file's GetTLV needs 29 + 26 = 55
  // bytes.
  const unsigned long extra = withSm ? 26 : 0;
  need += extra;
  if (!length) return kTlvTooSmall;
  if (!buffer || *length < need) {
    *length = need;
    return kTlvTooSmall;
  }
  // Cannot go below zero, as *length is at least need, which includes extra. The base sees only
  // the room in front of the SM object and sets n to the count it wrote, which is where the object
  // starts.
  unsigned long n = *length - extra;
  r = base(buffer, &n);
  if (r != kTlvOk) return r;
  if (withSm) {
    buffer[n] = 0x8B;
    buffer[n + 1] = 24;
    std::memcpy(buffer + n + 2, sm, 24);
  }
  *length = n + extra;
  return kTlvOk;
}

}  // namespace

// ---- _M4_BSO_info ------------------------------------------------------------

_M4_BSO_info::_M4_BSO_info() { Reset(); }

// Reset runs wipe over the value, so that key and PIN bytes do not stay behind in released memory.
_M4_BSO_info::~_M4_BSO_info() { Reset(); }

// The members have no initialisers here; the assignment sets every one of them, so a new field
// must be added to operator= too.
_M4_BSO_info::_M4_BSO_info(const _M4_BSO_info& other) : _M4_TlvStructure() { *this = other; }

_M4_BSO_info& _M4_BSO_info::operator=(const _M4_BSO_info& other) {
  if (this == &other) return *this;
  classByte = other.classByte;
  objectId = other.objectId;
  std::memcpy(control, other.control, sizeof control);
  std::memcpy(ac, other.ac, sizeof ac);
  std::memcpy(sm, other.sm, sizeof sm);
  std::memcpy(value, other.value, sizeof value);
  valueLength = other.valueLength;
  return *this;
}

void _M4_BSO_info::Reset() {
  classByte = 0;
  objectId = 0;
  std::memset(control, 0, sizeof control);
  std::memset(ac, 0, sizeof ac);
  std::memset(sm, 0, sizeof sm);
  orvo::core::wipe(value, sizeof value);
  valueLength = 0;
}

long _M4_BSO_info::ParseTLV(const unsigned char*, unsigned long) { return -1; }

// Clearing first means that no field of an earlier object survives into the new one. A key or PIN
// pointer must therefore not point into this record's own value, which is cleared before SetValue
// copies it.
void _M4_BSO_info::Begin(unsigned char acByte, unsigned char smByte) {
  Reset();
  std::memset(ac, acByte, sizeof ac);
  std::memset(sm, smByte, sizeof sm);
  control[5] = 0xFF;
}

bool _M4_BSO_info::SetValue(const unsigned char* v, unsigned long n) {
  if (n == 0 || n > kMaxValue) return false;
  if (v)
    std::memcpy(value, v, n);
  else
    std::memset(value, 0xFF, n);  // a key object made without its key
  valueLength = static_cast<std::uint16_t>(n);
  return true;
}

int _M4_BSO_info::SetAsPrivKeyRSA(unsigned char id, const unsigned char* key,
                                  unsigned long keyLength, unsigned char algorithm,
                                  unsigned char usage, unsigned char switchA, unsigned char switchB,
                                  unsigned char limit, unsigned char acByte, unsigned char smByte) {
  Begin(acByte, smByte);
  if (keyLength == 0 || id == 0 || id == 0xFF || algorithm > 1 || !SetValue(key, keyLength)) {
    Reset();
    return 0;
  }
  classByte = static_cast<unsigned char>(0x20 | algorithm);
  objectId = id;
  const bool a = switchA != 0, b = switchB != 0, alg0 = algorithm == 0;
  unsigned char c0 = 0x02;
  // With algorithm 0, control[0] is 62 except when only switchB is set, which gives 22. With
  // algorithm 1 it is 42 when both switches are set and 02 otherwise.
  if ((a && b) || (!b && alg0)) c0 |= 0x40;
  if (alg0) c0 |= 0x20;
  control[0] = c0;
  limit &= 0x0F;
  // Algorithm 0 with only switchA set and a limit of 3 gives 23; the tail then puts the same limit
  // into control[3] as 43.
  control[1] = static_cast<unsigned char>(((a && !b && alg0) ? 0x20 : 0x00) | limit);
  KeyControlTail(control, usage, limit);
  return 1;
}

int _M4_BSO_info::SetAsKeyDES(unsigned char id, const unsigned char* key, unsigned long keyLength,
                              unsigned char usage, unsigned char switchA, unsigned char switchB,
                              unsigned char limit, unsigned char acByte, unsigned char smByte) {
  Begin(acByte, smByte);
  if (keyLength == 0 || id == 0 || id == 0xFF || !SetValue(key, keyLength)) {
    Reset();
    return 0;
  }
  classByte = 0x20;
  objectId = id;
  control[0] = static_cast<unsigned char>((switchA ? 0x02 : 0) | (switchB ? 0x01 : 0));
  limit &= 0x0F;
  control[1] = limit;
  KeyControlTail(control, usage, limit);
  return 1;
}

int _M4_BSO_info::SetAsPin(unsigned char id, const unsigned char* pin, unsigned char pinLength,
                           unsigned char retries, unsigned char limit, unsigned char minLength,
                           unsigned char acByte, unsigned char smByte, unsigned char control6) {
  Begin(acByte, smByte);
  // Unlike a key, a PIN may not be null, since SetValue would store FF bytes in its place.
  // Identifiers stop at 127, and a pinLength held in one byte keeps PIN objects within the reach
  // of GetTLV.
  if (!pin || pinLength == 0 || pinLength < minLength || id == 0 || id > 127 ||
      !SetValue(pin, pinLength)) {
    Reset();
    return 0;
  }
  classByte = 0x00;
  objectId = id;
  control[0] = 0x02;
  control[1] = static_cast<unsigned char>(retries & 0x0F);
  control[2] = 0x87;
  control[3] = static_cast<unsigned char>(0x40 | (limit & 0x0F));
  control[4] = 0xFF;
  control[5] = 0xFF;
  control[6] = control6;
  control[7] = minLength;
  return 1;
}

int _M4_BSO_info::GetTLV(unsigned char* buffer, unsigned long* length) {
  if (valueLength > 255) return kTlvRefused;  // no extended form here: GetTLV_2048
  Bytes b = ObjectHead(*this, ac, 8, true, true);
  Put(b, 0x8F, value, valueLength);
  return Emit(b, valueLength + 44u, buffer, length);
}

int _M4_BSO_info::GetTLV_2048(unsigned char* buffer, unsigned int* length) {
  Bytes b = ObjectHead(*this, ac, 8, true, true);
  // The two-byte length form is used for short values too: 256 bytes give 8F 82 01 00 and 16 bytes
  // give 8F 82 00 10.
  b.push_back(0x8F);
  b.push_back(0x82);
  b.push_back(static_cast<unsigned char>(valueLength >> 8));
  b.push_back(static_cast<unsigned char>(valueLength & 0xFF));
  b.insert(b.end(), value, value + valueLength);
  if (!length) return Emit(b, 0, buffer, nullptr);
  // Emit takes an unsigned long, which can be wider than the caller's unsigned int, so the length
  // goes through a local in both directions.
  unsigned long n = *length;
  int r = Emit(b, valueLength + 46u, buffer, &n);
  *length = static_cast<unsigned int>(n);
  return r;
}

int _M4_BSO_info::GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) {
  Bytes b = ObjectHead(*this, ac, 8, false, withSM);
  // 32 is asked for even without SM, when only 14 bytes are written.
  return Emit(b, 32, buffer, length);
}

// ---- _HL34_BSO_info ----------------------------------------------------------

_HL34_BSO_info::_HL34_BSO_info() : _M4_BSO_info(), extraAc{0xFF, 0xFF} {}

_HL34_BSO_info::_HL34_BSO_info(const _M4_BSO_info& base) : _M4_BSO_info(), extraAc{0xFF, 0xFF} {
  CloneFromBase(base);
}

void _HL34_BSO_info::CloneFromBase(const _M4_BSO_info& base) {
  // The qualified call copies only the base fields; extraAc goes back to FF even if the source is
  // itself an _HL34_BSO_info.
  _M4_BSO_info::operator=(base);
  extraAc[0] = extraAc[1] = 0xFF;
}

int _HL34_BSO_info::GetTLV(unsigned char* buffer, unsigned long* length) {
  if (valueLength > 255) return kTlvRefused;
  const auto acs = AllAccessConditions(*this);
  Bytes b = ObjectHead(*this, acs.data(), acs.size(), true, true);
  Put(b, 0x8F, value, valueLength);
  std::size_t need = valueLength + 46u;
  // A PIN object grows by tag, length and state: an 8-byte PIN needs 8 + 46 + 3 = 57 bytes.
  if (IsPinObject()) {
    const unsigned char lifeCycle = 0x05;  // operational, activated
    Put(b, 0x8A, &lifeCycle, 1);
    need += 3;
  }
  return Emit(b, need, buffer, length);
}

int _HL34_BSO_info::GetTLV_Admin(unsigned char* buffer, unsigned long* length,
                                 unsigned char withSM) {
  const auto acs = AllAccessConditions(*this);
  Bytes b = ObjectHead(*this, acs.data(), acs.size(), false, withSM);
  return Emit(b, 34, buffer, length);
}

// ---- _M4_FileInfo_common -------------------------------------------------------

_M4_FileInfo_common::_M4_FileInfo_common() : _M4_FileInfo_common(0xFF) {}

_M4_FileInfo_common::_M4_FileInfo_common(unsigned char acByte) {
  _M4_FileInfo_common::Reset();
  std::memset(ac, acByte, sizeof ac);
}

long _M4_FileInfo_common::ParseTLV(const unsigned char*, unsigned long) { return -1; }

void _M4_FileInfo_common::Reset() {
  extraAcPadding = 0;
  fileSize = 0;
  fileDescriptor = 0x01;
  recordByte = 0;
  fileId = 0;
  propByte = 0;
  propWord = 0;
  std::memset(ac, 0xFF, sizeof ac);
  dfValue = 0;
}

void _M4_FileInfo_common::SetDefaultAC(unsigned char acByte) { std::memset(ac, acByte, sizeof ac); }

bool _M4_FileInfo_common::isDF() { return fileDescriptor == 0x38; }

void _M4_FileInfo_common::SetAdditionalACPaddingFF(unsigned char count) { extraAcPadding = count; }

_M4_FileInfo_common* _M4_FileInfo_common::Clone() { return new _M4_FileInfo_common(*this); }

int _M4_FileInfo_common::GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char) {
  const std::size_t n = 9u + extraAcPadding;
  // Reached with a padding above 246, as 9 + 247 = 256 no longer fits the length byte.
  if (n > 255) return kTlvRefused;
  Bytes b = {0x86, static_cast<unsigned char>(n)};
  b.insert(b.end(), ac, ac + 9);
  b.insert(b.end(), extraAcPadding, 0xFF);
  return Emit(b, 2 + n, buffer, length);
}

int _M4_FileInfo_common::GetTLV(unsigned char* buffer, unsigned long* length) {
  unsigned long adminNeed = 0;
  // A virtual call: in a _M4_FileInfo_SM it lands in that class's override. The 0 keeps the SM
  // object out, because that class's GetTLV appends it itself behind this part.
  int r = GetTLV_Admin(nullptr, &adminNeed, 0);
  if (r == kTlvRefused) return r;
  const std::size_t need = 18 + adminNeed;
  if (!length) return kTlvTooSmall;
  if (!buffer || *length < need) {
    *length = static_cast<unsigned long>(need);
    return kTlvTooSmall;
  }
  const unsigned char head[18] = {0x81,
                                  0x02,
                                  static_cast<unsigned char>(fileSize >> 8),
                                  static_cast<unsigned char>(fileSize & 0xFF),
                                  0x82,
                                  0x03,
                                  static_cast<unsigned char>(fileDescriptor & 0xFF),
                                  0x00,
                                  recordByte,
                                  0x83,
                                  0x02,
                                  static_cast<unsigned char>(fileId >> 8),
                                  static_cast<unsigned char>(fileId & 0xFF),
                                  0x85,
                                  0x03,
                                  propByte,
                                  static_cast<unsigned char>(propWord >> 8),
                                  static_cast<unsigned char>(propWord & 0xFF)};
  std::memcpy(buffer, head, sizeof head);
  unsigned long rest = *length - sizeof head;
  r = GetTLV_Admin(buffer + sizeof head, &rest, 0);
  if (r != kTlvOk) return r;
  *length = static_cast<unsigned long>(sizeof head + rest);
  return kTlvOk;
}

// ---- _M4_FileInfo_SM -------------------------------------------------------------

_M4_FileInfo_SM::_M4_FileInfo_SM() : _M4_FileInfo_SM(0xFF) {}

_M4_FileInfo_SM::_M4_FileInfo_SM(unsigned char acByte) : _M4_FileInfo_common(acByte) {
  // The base constructor runs only the base Reset, so sm has to be set here.
  std::memset(sm, 0xFF, sizeof sm);
}

void _M4_FileInfo_SM::Reset() {
  _M4_FileInfo_common::Reset();
  std::memset(sm, 0xFF, sizeof sm);
}

void _M4_FileInfo_SM::SetDefaultSM(unsigned char smByte) { std::memset(sm, smByte, sizeof sm); }

// Overridden so that a copy made through a base pointer keeps its type and its SM bytes.
_M4_FileInfo_common* _M4_FileInfo_SM::Clone() { return new _M4_FileInfo_SM(*this); }

int _M4_FileInfo_SM::GetTLV(unsigned char* buffer, unsigned long* length) {
  // The lambda names the base version outright; a plain GetTLV call would come back here without
  // end.
  auto base = [this](unsigned char* b, unsigned long* l) {
    return _M4_FileInfo_common::GetTLV(b, l);
  };
  return WithSmObject(base, sm, true, buffer, length);
}

int _M4_FileInfo_SM::GetTLV_Admin(unsigned char* buffer, unsigned long* length,
                                  unsigned char withSM) {
  auto base = [this](unsigned char* b, unsigned long* l) {
    return _M4_FileInfo_common::GetTLV_Admin(b, l, 0);
  };
  return WithSmObject(base, sm, withSM != 0, buffer, length);
}
