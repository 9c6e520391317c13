/*
 * Converts between raw card bytes and checked values, working only on buffers the caller supplies
 * and keeping no state. Allocation goes through TableOf, which locates a bit map for both FindFree
 * and MarkTable; finding an index does not claim it, so a caller must mark it and store the
 * descriptor itself. Attribute files begin with a header of flags, length and CRC that comes in a
 * plain and a reference form. Template checking stands apart and is driven by a table of rows.
 */
#include "Fs2fffFormat.h"

#include "CKEncoding.h"
#include "CKTemplate.h"
#include "CKTrace.h"

#include <algorithm>
#include <cstring>

namespace fs2fff {

bool IsFidValid(long fid) {
  if (fid < 0 || fid > 0xFFFF) return false;
  // 0x8130 has class 3 and file number 0 and passes; 0x8131 fails for its file number and 0x8150
  // for its class.
  return FidType(static_cast<unsigned long>(fid)) <= kData && (fid & 0xF) == 0;
}

// The low nibble is the minimum, the high one the maximum. 0x64 gives 4 to 6, 0x04 gives 4 to 8,
// and 0xF4 is cut from 15 to 8.
PinLimits PinLimitsOf(unsigned char byte54) {
  std::size_t max = byte54 >> 4;
  if (max == 0 || max > kMaxPinField) max = kMaxPinField;
  return {static_cast<std::size_t>(byte54 & 0x0F), max, max};
}

// The maps lie one after another in bytes 2 to 11, with 32, 16, 16, 8 and 8 bits. Two tables share
// a limit byte: 0x30 in d[57] gives table 4 its default of 4 and table 5 a limit of 3. Any number
// outside 1 to 4 is answered as table 5.
TableInfo TableOf(const unsigned char* d, int table) {
  switch (table) {
    case 1: return {2, 4, d[55] ? d[55] : 32L};
    case 2: return {6, 2, (d[56] & 0x0F) ? (d[56] & 0x0F) : 8L};
    case 3: return {8, 2, (d[56] >> 4) ? (d[56] >> 4) : 8L};
    case 4: return {10, 1, (d[57] & 0x0F) ? (d[57] & 0x0F) : 4L};
    default: return {11, 1, (d[57] >> 4) ? (d[57] >> 4) : 8L};
  }
}

bool FindFree(const unsigned char* d, int table, long* out, std::size_t count) {
  if (!out || count == 0) return true;
  const TableInfo t = TableOf(d, table);
  std::size_t left = count;
  // Bits are scanned upwards and out is filled backwards. With a first map byte of 0x05 and count
  // 2, the free bits 1 and 3 give out[1] = 1 and out[0] = 3. A slot that finds no free bit is left
  // at -1.
  for (std::size_t i = 0; i < t.bytes * 8 && left > 0; ++i) {
    out[left - 1] = -1;
    if (!(d[t.first + i / 8] & (1u << (i % 8)))) {
      out[left - 1] = static_cast<long>(i);
      --left;
    }
  }
  // out[0] holds the highest index chosen.
  return left == 0 && out[0] < t.limit;
}

void MarkTable(unsigned char* d, int table, const long* indexes, std::size_t count, bool set) {
  const TableInfo t = TableOf(d, table);
  for (std::size_t k = 0; indexes && k < count; ++k) {
    const long x = indexes[k];
    // Also skips the -1 that FindFree leaves in an unfilled slot. Index 11 is bit 3 of the table's
    // second byte.
    if (x < 0 || static_cast<std::size_t>(x) >= t.bytes * 8) continue;
    unsigned char& b = d[t.first + static_cast<std::size_t>(x) / 8];
    const unsigned char bit = static_cast<unsigned char>(1u << (x % 8));
    b = set ? static_cast<unsigned char>(b | bit) : static_cast<unsigned char>(b & ~bit);
  }
}

void LabelOf(const unsigned char* d, unsigned char out[32]) {
  std::memset(out, ' ', 32);
  const unsigned char* label = d + kLabelOffset;
  std::size_t n = 0;
  while (n < kLabelRoom && label[n] != 0) ++n;
  // The label field has 40 bytes but only 32 are shown, so a longer label is cut; it need not end
  // in a NUL.
  std::memcpy(out, label, std::min<std::size_t>(n, 32));
}

AttributeHeader ParseHeader(const unsigned char* h) {
  AttributeHeader a;
  a.flags = h[0];
  // High byte first: 0x01 0x2C is 300. The length is taken as stored and not compared with the
  // size of the file.
  a.length = static_cast<std::size_t>(h[1] << 8 | h[2]);
  a.crc = static_cast<unsigned short>(h[3] << 8 | h[4]);
  return a;
}

unsigned short ValueCrc(const unsigned char* value, std::size_t length) {
  // An empty value has the fixed checksum 0xFFFF and Crc16 is not called.
  return value && length ? Crc16(value, length) : 0xFFFF;
}

// Clears the reference flag whatever the caller passes. The length field has two bytes, so the
// value must not exceed 65535 bytes.
Bytes PlainAttributeFile(unsigned char flags, const unsigned char* value, std::size_t length) {
  Bytes f(kHeaderSize + length);
  const unsigned short crc = ValueCrc(value, length);
  f[0] = static_cast<unsigned char>(flags & ~kAttrReference);
  f[1] = static_cast<unsigned char>(length >> 8);
  f[2] = static_cast<unsigned char>(length & 0xFF);
  f[3] = static_cast<unsigned char>(crc >> 8);
  f[4] = static_cast<unsigned char>(crc & 0xFF);
  if (length) std::memcpy(f.data() + kHeaderSize, value, length);
  return f;
}

// Length and CRC still describe the value referred to, not the path. Three identifiers give a
// 12-byte file with 6 in f[5].
Bytes ReferenceAttributeFile(const AttributeHeader& h, const unsigned char* path,
                             std::size_t fids) {
  Bytes f(kHeaderSize + 1 + 2 * fids);
  f[0] = static_cast<unsigned char>(h.flags | kAttrReference);
  f[1] = static_cast<unsigned char>(h.length >> 8);
  f[2] = static_cast<unsigned char>(h.length & 0xFF);
  f[3] = static_cast<unsigned char>(h.crc >> 8);
  f[4] = static_cast<unsigned char>(h.crc & 0xFF);
  f[5] = static_cast<unsigned char>(2 * fids);
  if (fids) std::memcpy(f.data() + 6, path, 2 * fids);
  return f;
}

bool ParseReferencePath(const unsigned char* file, std::size_t fileLength,
                        std::vector<unsigned short>& path) {
  if (!file || fileLength < kHeaderSize + 1) return false;
  const std::size_t p = file[kHeaderSize];
  // A path length of 4 needs a file of at least 10 bytes; extra bytes behind the path are
  // accepted.
  if (p < 2 || p > 2 * kMaxPathFids || p % 2 != 0 || kHeaderSize + 1 + p > fileLength) return false;
  path.clear();
  for (std::size_t i = 0; i < p; i += 2)
    path.push_back(static_cast<unsigned short>(file[6 + i] << 8 | file[7 + i]));
  return true;
}

bool RecordValue(const unsigned char* body, std::size_t bodyLength, const unsigned char** value,
                 std::size_t* valueLength) {
  *value = nullptr;
  *valueLength = 0;
  // A first byte of 0 must be refused here, since the subtraction below would wrap around.
  if (!body || bodyLength < 2 || body[0] == 0) return false;
  // The count includes the skipped byte: a 5-byte body starting with 4 holds a value of 3 bytes.
  const std::size_t n = body[0] - 1u;
  // The value fills the body exactly: a length byte that disagrees with the
  // bytes read is refused.
  if (n + 2 != bodyLength) return false;
  *value = body + 2;
  *valueLength = n;
  return true;
}

bool WholeRecordValue(const unsigned char* record, std::size_t recordLength, unsigned char tag,
                      const unsigned char** value, std::size_t* valueLength) {
  *value = nullptr;
  *valueLength = 0;
  if (!record || recordLength < 2 || record[0] != tag) return false;
  // Both length bytes must agree with the bytes read: a 7-byte record has 5 here and 4 at the
  // start of its body.
  if (static_cast<std::size_t>(record[1]) + 2 != recordLength) return false;
  return RecordValue(record + 2, recordLength - 2, value, valueLength);
}

// Walks the table, not the template, so given attributes without a row are ignored. out receives
// pointers to the caller's or the table's values, which must outlive it, and may be partly filled
// on failure.
CK_RV CheckTemplate(const _CK_ATTRIBUTE_EX* table, CK_ULONG rows, const CK_ATTRIBUTE* given,
                    CK_ULONG count, CK_ATTRIBUTE* out) {
  for (CK_ULONG r = 0; r < rows; ++r) {
    const _CK_ATTRIBUTE_EX& row = table[r];
    const long pos = given ? GetAttributePos(row.type, given, count) : -1;
    const CK_ATTRIBUTE* g = pos >= 0 ? &given[pos] : nullptr;
    if (row.optional) {
      // A row length of 0 accepts any length for an optional attribute.
      if (g && row.ulValueLen != 0 && g->ulValueLen != row.ulValueLen) {
        CK_TraceStdErr(
            "Creating Object: optional attribute %d (type=0x%08X) has invalid lenght: %d expected, "
            "%d specified\n",
            static_cast<int>(pos), static_cast<unsigned>(row.type),
            static_cast<int>(row.ulValueLen), static_cast<int>(g->ulValueLen));
        return CKR_TEMPLATE_INCONSISTENT;
      }
      if (out)
        out[r] = g ? CK_ATTRIBUTE{row.type, g->pValue, g->ulValueLen}
                   : CK_ATTRIBUTE{row.type, const_cast<void*>(row.pValue), row.ulValueLen};
      continue;
    }
    // A mandatory row with a length demands exactly that length, and the same bytes too if it has
    // a value. With length 0 any non-empty value will do.
    if (row.ulValueLen != 0) {
      if (!g) {
        CK_TraceStdErr("Creating Object: attribute type 0x%08X is mandatory\n",
                       static_cast<unsigned>(row.type));
        return CKR_TEMPLATE_INCOMPLETE;
      }
      if (g->ulValueLen != row.ulValueLen ||
          (row.pValue && (!g->pValue || std::memcmp(g->pValue, row.pValue, row.ulValueLen) != 0))) {
        CK_TraceStdErr("Creating Object: attribute %d (type 0x%08X) has unexpected value\n",
                       static_cast<int>(pos), static_cast<unsigned>(row.type));
        return CKR_TEMPLATE_INCONSISTENT;
      }
    } else if (!g || g->ulValueLen == 0 || !g->pValue) {
      CK_TraceStdErr("Creating Object: attribute type 0x%08X is mandatory and can't be NULL\n",
                     static_cast<unsigned>(row.type));
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (out) out[r] = {row.type, g->pValue, g->ulValueLen};
  }
  return CKR_OK;
}

}  // namespace fs2fff
