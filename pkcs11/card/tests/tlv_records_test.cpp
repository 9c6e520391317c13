// TLV records of files, key objects and PINs.
#include "TlvRecords.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

template <class F>
Bytes Serialise(F&& f) {
  unsigned long need = 0;
  EXPECT_EQ(f(nullptr, &need), kTlvTooSmall);
  Bytes out(need);
  unsigned long n = need;
  EXPECT_EQ(f(out.data(), &n), kTlvOk);
  out.resize(n);
  return out;
}

Bytes Control(const _M4_BSO_info& b) { return Bytes(b.control, b.control + 8); }

TEST(TlvRecords, PinObjectInBothForms) {
  _M4_BSO_info pin;
  ASSERT_EQ(
      pin.SetAsPin(1, reinterpret_cast<const unsigned char*>("1234"), 4, 3, 3, 4, 0x00, 0xFF, 0),
      1);
  EXPECT_EQ(pin.classByte, 0x00);
  EXPECT_EQ(Control(pin), (Bytes{0x02, 0x03, 0x87, 0x43, 0xFF, 0xFF, 0x00, 0x04}));
  Bytes t = Serialise([&](unsigned char* b, unsigned long* l) { return pin.GetTLV(b, l); });
  ASSERT_EQ(t.size(), 48u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 4), (Bytes{0x83, 0x02, 0x00, 0x01}));
  EXPECT_EQ(Bytes(t.end() - 6, t.end()), (Bytes{0x8F, 0x04, '1', '2', '3', '4'}));

  _HL34_BSO_info hl(pin);
  Bytes h = Serialise([&](unsigned char* b, unsigned long* l) { return hl.GetTLV(b, l); });
  ASSERT_EQ(h.size(), 53u);
  EXPECT_EQ(Bytes(h.end() - 3, h.end()), (Bytes{0x8A, 0x01, 0x05}));
  EXPECT_EQ(Bytes(h.begin() + 14, h.begin() + 16), (Bytes{0x86, 0x0A}));
  EXPECT_EQ(h[24], 0xFF);  // the two extra access bytes
  EXPECT_EQ(h[25], 0xFF);

  // Admin forms: 32 / 14 bytes, 34 / 16 for the maker's record.
  EXPECT_EQ(Serialise([&](unsigned char* b, unsigned long* l) {
              return pin.GetTLV_Admin(b, l, 1);
            }).size(),
            32u);
  unsigned long n = 32;
  Bytes buf(32);
  EXPECT_EQ(pin.GetTLV_Admin(buf.data(), &n, 0), kTlvOk);
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(Serialise([&](unsigned char* b, unsigned long* l) {
              return hl.GetTLV_Admin(b, l, 1);
            }).size(),
            34u);
  n = 34;
  EXPECT_EQ(hl.GetTLV_Admin(buf.data(), &n, 0), kTlvOk);
  EXPECT_EQ(n, 16u);
}

TEST(TlvRecords, SetterRefusals) {
  _M4_BSO_info b;
  const unsigned char pin3[] = {'1', '2', '3'};
  EXPECT_EQ(b.SetAsPin(1, pin3, 3, 3, 3, 4, 0, 0xFF, 0), 0);    // shorter than the minimum
  EXPECT_EQ(b.SetAsPin(0, pin3, 3, 3, 3, 0, 0, 0xFF, 0), 0);    // id 0
  EXPECT_EQ(b.SetAsPin(128, pin3, 3, 3, 3, 0, 0, 0xFF, 0), 0);  // id 128
  EXPECT_EQ(b.SetAsPin(1, nullptr, 3, 3, 3, 0, 0, 0xFF, 0), 0);
  EXPECT_EQ(b.SetAsPrivKeyRSA(0x21, nullptr, 128, 2, 0, 0, 0, 0, 0, 0), 0);  // algorithm 2
  EXPECT_EQ(b.SetAsPrivKeyRSA(0x21, nullptr, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(b.SetAsKeyDES(0, nullptr, 24, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(b.SetAsKeyDES(1, nullptr, 1025, 0, 0, 0, 0, 0, 0), 0);  // larger than the record
  EXPECT_EQ(b.valueLength, 0);
}

TEST(TlvRecords, KeyControlBytes) {
  _M4_BSO_info des;
  const Bytes key(24, 0x11);
  ASSERT_EQ(des.SetAsKeyDES(0x10, key.data(), 24, 0x01, 1, 0, 0, 0x10, 0xFF), 1);
  EXPECT_EQ(des.classByte, 0x20);
  EXPECT_EQ(Control(des), (Bytes{0x02, 0x00, 0x01, 0x4F, 0xFF, 0xFF, 0x00, 0x08}));
  EXPECT_EQ(des.ac[0], 0x10);

  struct Case {
    unsigned char alg, a, b, limit;
    unsigned char c0, c1, c3;
  };
  const Case cases[] = {
      {0, 1, 1, 0, 0x62, 0x00, 0x4F},  // A and B
      {0, 1, 0, 3, 0x62, 0x23, 0x43},  // A alone, algorithm 0
      {1, 1, 0, 3, 0x02, 0x03, 0x43},  // A alone, algorithm 1
      {0, 0, 0, 0, 0x62, 0x00, 0x4F},  // neither, algorithm 0
      {1, 0, 1, 0, 0x02, 0x00, 0x4F},  // B alone
      {1, 1, 1, 5, 0x42, 0x05, 0x45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.alg) << int(c.a) << int(c.b));
    _M4_BSO_info rsa;
    ASSERT_EQ(rsa.SetAsPrivKeyRSA(0x21, nullptr, 130, c.alg, 0x22, c.a, c.b, c.limit, 0x10, 0x00),
              1);
    EXPECT_EQ(rsa.classByte, 0x20 | c.alg);
    EXPECT_EQ(rsa.control[0], c.c0);
    EXPECT_EQ(rsa.control[1], c.c1);
    EXPECT_EQ(rsa.control[2], 0x22);
    EXPECT_EQ(rsa.control[3], c.c3);
    EXPECT_EQ(rsa.value[0], 0xFF);  // no key: filler
    EXPECT_EQ(rsa.valueLength, 130);
  }
}

TEST(TlvRecords, LongValuesTakeTheExtendedFormOnly) {
  _M4_BSO_info rsa;
  ASSERT_EQ(rsa.SetAsPrivKeyRSA(0x41, nullptr, 300, 0, 0, 0, 0, 0, 0, 0), 1);
  unsigned long n = 2048;
  Bytes buf(2048);
  EXPECT_EQ(rsa.GetTLV(buf.data(), &n), kTlvRefused);  // 300 does not fit one byte
  _HL34_BSO_info hl(rsa);
  EXPECT_EQ(hl.GetTLV(buf.data(), &n), kTlvRefused);
  unsigned int m = 0;
  EXPECT_EQ(rsa.GetTLV_2048(nullptr, &m), kTlvTooSmall);
  EXPECT_EQ(m, 346u);
  ASSERT_EQ(rsa.GetTLV_2048(buf.data(), &m), kTlvOk);
  EXPECT_EQ(m, 346u);
  EXPECT_EQ(Bytes(buf.begin() + 42, buf.begin() + 46), (Bytes{0x8F, 0x82, 0x01, 0x2C}));
}

TEST(TlvRecords, FileRecords) {
  _M4_FileInfo_common f;
  f.fileId = 0x5015;
  Bytes t = Serialise([&](unsigned char* b, unsigned long* l) { return f.GetTLV(b, l); });
  Bytes expect = {0x81, 0x02, 0x00, 0x00, 0x82, 0x03, 0x01, 0x00, 0x00, 0x83,
                  0x02, 0x50, 0x15, 0x85, 0x03, 0x00, 0x00, 0x00, 0x86, 0x09};
  expect.insert(expect.end(), 9, 0xFF);
  EXPECT_EQ(t, expect);

  // One byte short: the need, nothing written.
  Bytes buf(28, 0xAA);
  unsigned long n = 28;
  EXPECT_EQ(f.GetTLV(buf.data(), &n), kTlvTooSmall);
  EXPECT_EQ(n, 29u);
  EXPECT_EQ(buf[0], 0xAA);

  f.SetAdditionalACPaddingFF(1);
  EXPECT_EQ(Serialise([&](unsigned char* b, unsigned long* l) { return f.GetTLV(b, l); }).size(),
            30u);

  _M4_FileInfo_SM s(0x10);
  s.fileDescriptor = 0x38;
  EXPECT_TRUE(s.isDF());
  Bytes st = Serialise([&](unsigned char* b, unsigned long* l) { return s.GetTLV(b, l); });
  ASSERT_EQ(st.size(), 55u);
  EXPECT_EQ(st[29], 0x8B);
  EXPECT_EQ(st[30], 24);
  Bytes admin =
      Serialise([&](unsigned char* b, unsigned long* l) { return s.GetTLV_Admin(b, l, 1); });
  EXPECT_EQ(admin.size(), 37u);
  std::unique_ptr<_M4_FileInfo_common> c(s.Clone());
  EXPECT_EQ(c->GetInternalStructSize(), 80u);
  EXPECT_TRUE(c->isDF());
  EXPECT_EQ(c->ac[0], 0x10);
}

}  // namespace
