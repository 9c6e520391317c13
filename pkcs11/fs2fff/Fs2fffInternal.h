// Helpers shared by the source files of the object file-system token.
#pragma once

#include "CSCCardOSM4.h"
#include "CardStatus.h"

#include <cstring>
#include <vector>

class CSCCardOSM4::Transaction {
 public:
  explicit Transaction(CSCard* card) {
    if (card) m_transact.Init(card);
  }

 private:
  CTransact m_transact;
};

template <class F>
long CSCCardOSM4::WithPinRetry(unsigned char ref, F&& command) {
  long r = command();
  if (r != 0x6982 || !isLoggedin(CKU_USER)) return r;
  const long v = PresentKeptPin(ref, {m_settings.p11_df_fid});
  if (v != 0) return v;
  return command();
}

namespace fs2fff {

// A template entry with a value (pointer and length), else null.
inline const CK_ATTRIBUTE* Given(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE t) {
  for (CK_ULONG i = 0; tmpl && i < count; ++i)
    if (tmpl[i].type == t) return tmpl[i].pValue && tmpl[i].ulValueLen ? &tmpl[i] : nullptr;
  return nullptr;
}
// A one-byte Boolean of a working template (absent: false).
inline bool IsTrue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE t) {
  const CK_ATTRIBUTE* a = Given(tmpl, count, t);
  return a && a->ulValueLen == 1 && *static_cast<const unsigned char*>(a->pValue) != 0;
}
// A CK_ULONG-sized value of a working template, else def.
inline CK_ULONG UlongOf(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE t,
                        CK_ULONG def) {
  const CK_ATTRIBUTE* a = Given(tmpl, count, t);
  if (!a || a->ulValueLen != sizeof(CK_ULONG)) return def;
  CK_ULONG v;
  std::memcpy(&v, a->pValue, sizeof v);
  return v;
}
// A big-endian unsigned integer without its leading zero bytes.
inline Bytes Stripped(const CK_ATTRIBUTE* a) {
  if (!a) return {};
  const unsigned char* p = static_cast<const unsigned char*>(a->pValue);
  CK_ULONG n = a->ulValueLen;
  while (n && *p == 0) ++p, --n;
  return Bytes(p, p + n);
}
// Bits of a big-endian unsigned integer without leading zeros.
inline std::size_t BitLength(const Bytes& v) {
  if (v.empty()) return 0;
  std::size_t bits = 8 * v.size();
  for (unsigned char top = v[0]; !(top & 0x80); top = static_cast<unsigned char>(top << 1)) --bits;
  return bits;
}
// Bits of the vendor attribute "store in the second DF".
constexpr CK_ATTRIBUTE_TYPE kUseSecondDf = 0x88000001UL;
// Default values of the check tables: the Booleans and an empty date.
inline constexpr CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
inline constexpr unsigned char kZeroDate[8] = {};
inline void PutBe16(unsigned char* at, unsigned v) {
  at[0] = static_cast<unsigned char>(v >> 8);
  at[1] = static_cast<unsigned char>(v & 0xFF);
}
// Card results as CK_RV for the writers: only 63 xx is a wrong PIN.
inline CK_RV WriterStatus(long status) { return MapCardStatus(status); }

template <std::size_t N>
constexpr CK_ULONG Rows(const _CK_ATTRIBUTE_EX (&)[N]) {
  return N;
}

// The working template of a check table: one entry per row, the caller's
// values or the defaults.
struct Work {
  std::vector<CK_ATTRIBUTE> a;
  CK_RV Check(const _CK_ATTRIBUTE_EX* table, CK_ULONG rows, const CK_ATTRIBUTE* given,
              CK_ULONG count) {
    a.assign(rows, CK_ATTRIBUTE{0, nullptr, 0});
    return CheckTemplate(table, rows, given, count, a.data());
  }
  const CK_ATTRIBUTE* Get(CK_ATTRIBUTE_TYPE t) const { return Given(a.data(), a.size(), t); }
  bool True(CK_ATTRIBUTE_TYPE t) const { return IsTrue(a.data(), a.size(), t); }
  const unsigned char* Bytes(CK_ATTRIBUTE_TYPE t) const {
    const CK_ATTRIBUTE* e = Get(t);
    return e ? static_cast<const unsigned char*>(e->pValue) : nullptr;
  }
  std::size_t Length(CK_ATTRIBUTE_TYPE t) const {
    const CK_ATTRIBUTE* e = Get(t);
    return e ? e->ulValueLen : 0;
  }
};

inline unsigned short Flag(bool on, unsigned bit) {
  return on ? static_cast<unsigned short>(1u << bit) : 0;
}
// The flag word of a main file, low byte first.
inline void PutFlags(unsigned char* main, unsigned flags) {
  main[0] = static_cast<unsigned char>(flags & 0xFF);
  main[1] = static_cast<unsigned char>(flags >> 8 & 0xFF);
}
// CKA_START_DATE and CKA_END_DATE into main-file bytes 2-9 and 10-17.
inline void CopyDates(const Work& w, unsigned char* main) {
  if (const unsigned char* d = w.Bytes(CKA_START_DATE)) std::memcpy(main + 2, d, 8);
  if (const unsigned char* d = w.Bytes(CKA_END_DATE)) std::memcpy(main + 10, d, 8);
}

}  // namespace fs2fff
