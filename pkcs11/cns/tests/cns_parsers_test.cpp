// Parsers of card bytes of the CNS token: the DS main file, certificate
// headers, key records, PKCS#1 type 2 blocks.
#include "CnsMainFile.h"
#include "CnsRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Walks the slot numbers from -1 to 19 for each version byte and checks that reading and writing a
// status agree on which slots exist. The maximum count is not the number served: version 0x10
// reports 6 but serves only slots 0 to 2, while 0x20 reports 6 and serves all six.
TEST(CnsMainFile, SlotsServedByVersion) {
  struct Case {
    unsigned char version;
    int maxCount;
    std::vector<int> served;
  } cases[] = {
      {0x00, 3, {0, 1, 2}},    {0x01, 3, {0, 1, 2}},          {0x10, 6, {0, 1, 2}},
      {0x11, 4, {0, 1, 2, 3}}, {0x20, 6, {0, 1, 2, 3, 4, 5}}, {0x21, 4, {0, 1, 2, 3}},
      {0x02, 3, {0, 1, 2}},    {0xF0, 6, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    // With each byte after the version set to 0x01, a served slot reads 0x010101, which can't be
    // confused with a zero-filled status or with kAbsent.
    Bytes b(41, 0x01);
    b[0] = k.version;
    CnsMainFile f(b.data(), b.size());
    EXPECT_EQ(f.GetObjectsMaxCount(), k.maxCount);
    for (int n = -1; n < 20; ++n) {
      const bool served = std::find(k.served.begin(), k.served.end(), n) != k.served.end();
      // The read comes before the write of the same slot, since a successful write may replace the
      // 0x010101 expected here.
      EXPECT_EQ(f.GetObjectStatus(n), served ? 0x010101u : CnsMainFile::kAbsent) << n;
      EXPECT_EQ(f.SetObjectStatus(n, _CNS_PrivKeyStatus{}), served) << n;
    }
  }
}

// Pins the layout: the version in byte 0, the status word in bytes 1 and 2 with the low byte first
// (01 80 reads 0x8001), then three bytes for each slot from byte 3 on. The 2 in the middle byte of
// slot 0 comes back as publicKey.
TEST(CnsMainFile, StatusWordIsLittleEndian) {
  Bytes b(41, 0);
  b[1] = 0x01, b[2] = 0x80;
  b[3] = 1, b[4] = 2, b[5] = 1;
  CnsMainFile f(b.data(), b.size());
  EXPECT_EQ(f.GetCNS_Status(), 0x8001);
  EXPECT_TRUE(f.SecureMessagingRequired());
  EXPECT_EQ(f.GetObjectStatus(0), 0x010201u);
  EXPECT_EQ(f.GetSlotStatus(0).publicKey, 2);
  // Five bytes end inside slot 0. Slot 1 would start at byte 6, so it reads 0, which is a served
  // slot with a zero status and not kAbsent.
  CnsMainFile shortFile(b.data(), 5);  // the rest stays zero
  EXPECT_EQ(shortFile.GetObjectStatus(1), 0u);
}

// The result counts the header as well as the content: 82 03 10 gives 0x310 + 4 = 0x314, and 81 F0
// gives 0xF0 + 3 = 0xF3. The limit applies to that total, so 0x7FC + 4 = 2048 just fits and 0x7FD
// + 4 = 2049 gives 0.
TEST(CnsRecords, CertificateLength) {
  struct Case {
    Bytes head;
    std::size_t limit, want;
  } cases[] = {
      {{0x30, 0x82, 0x03, 0x10}, 2048, 0x314}, {{0x30, 0x81, 0xF0, 0x00}, 2048, 0xF3},
      {{0x30, 0x82, 0x7F, 0xFF}, 2048, 0},  // longer than the file
      {{0x30, 0x82, 0x00, 0x00}, 2048, 0},  // empty
      {{0x30, 0x83, 0x01, 0x00}, 2048, 0},  // three length bytes
      {{0x30, 0x20, 0x00, 0x00}, 2048, 0},  // short form
      {{0x31, 0x82, 0x01, 0x00}, 2048, 0},  // not a SEQUENCE
      {{0x30, 0x82, 0x01}, 2048, 0},        // truncated header
      {{0x30, 0x82, 0x07, 0xFC}, 2048, 2048},  {{0x30, 0x82, 0x07, 0xFD}, 2048, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(cns::CertificateLength(k.head.data(), k.head.size(), k.limit), k.want);
  EXPECT_EQ(cns::CertificateLength(nullptr, 4, 100), 0u);
}

// Here no limit is passed, so sizes beyond a file's room are still reported. The header grows with
// the length bytes: 0x010737 is 67383, plus 5 makes 67388. Zero stands for a header that declares
// no usable certificate.
TEST(CnsRecords, DeclaredCertificateLength) {
  struct Case {
    Bytes head;
    std::size_t want;
  } cases[] = {
      {{0x30, 0x82, 0x03, 0x10}, 0x314},
      {{0x30, 0x81, 0xF0}, 0xF3},
      {{0x30, 0x82, 0xFE, 0x35}, 65081},             // two length bytes
      {{0x30, 0x83, 0x01, 0x07, 0x37}, 67388},       // three
      {{0x30, 0x84, 0x01, 0x00, 0x00, 0x00}, 16777222},  // four: 16 MB
      {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, 0},   // five: no certificate
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0},                 // erased
      {{0x30, 0x80, 0x01, 0x00}, 0},                 // indefinite length
      {{0x30, 0x82, 0x00, 0x00}, 0},                 // empty
      {{0x30, 0x20, 0x00, 0x00}, 0},                 // short form
      {{0x31, 0x82, 0x01, 0x00}, 0},                 // not a SEQUENCE
      {{0x30, 0x83, 0x01, 0x07}, 0},                 // header cut short
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.head));
    EXPECT_EQ(cns::DeclaredCertificateLength(k.head.data(), k.head.size()), k.want);
  }
  EXPECT_EQ(cns::DeclaredCertificateLength(nullptr, 6), 0u);
}

// A record is a length byte, a 00 byte and the value, and the length byte counts the 00 too: 0x81
// is 129, for 1 + 128 modulus bytes, and 0x04 covers 1 + 3 exponent bytes.
TEST(CnsRecords, KeyRecords) {
  Bytes body = {0x81, 0x00};
  body.resize(130, 0x55);
  Bytes mod, exp;
  EXPECT_TRUE(cns::ModulusFromRecord(body.data(), body.size(), 128, mod));
  EXPECT_EQ(mod.size(), 128u);
  EXPECT_FALSE(cns::ModulusFromRecord(body.data(), 129, 128, mod));
  EXPECT_FALSE(cns::ModulusFromRecord(body.data(), 2, 128, mod));
  Bytes e = {0x04, 0x00, 0x01, 0x00, 0x01};
  EXPECT_TRUE(cns::ExponentFromRecord(e.data(), e.size(), exp));
  EXPECT_EQ(exp, Bytes({1, 0, 1}));
  EXPECT_FALSE(cns::ExponentFromRecord(e.data(), 2, exp));
  // The length byte of this record agrees with its size (129 + 1 = 130), so the refusal comes from
  // the size of the value alone.
  EXPECT_FALSE(cns::ExponentFromRecord(body.data(), body.size(), exp));  // too long for an exponent
  Bytes r = {0x10, 0x82, 0x81, 0x00, 0xC3};
  EXPECT_TRUE(cns::AuthKeyRecordPresent(r.data(), r.size()));
  r[3] = 0xFF;
  EXPECT_FALSE(cns::AuthKeyRecordPresent(r.data(), r.size()));
  EXPECT_FALSE(cns::AuthKeyRecordPresent(r.data(), 4));
}

// Each exponent case but the first breaks one part of the record, so a parser that trusted only
// the number of bytes read would fail here.
TEST(CnsRecords, KeyRecordsWhoseLengthByteDisagreesAreRefused) {
  struct Case {
    const char* what;
    Bytes record;
    bool exponentOk;
  } cases[] = {
      {"well formed", {0x04, 0x00, 0x01, 0x00, 0x01}, true},
      {"length byte one too big", {0x05, 0x00, 0x01, 0x00, 0x01}, false},
      {"length byte one too small", {0x03, 0x00, 0x01, 0x00, 0x01}, false},
      {"length byte zero", {0x00, 0x00, 0x01, 0x00, 0x01}, false},
      {"length byte FF", {0xFF, 0x00, 0x01, 0x00, 0x01}, false},
      {"second byte not 00", {0x04, 0x01, 0x01, 0x00, 0x01}, false},
      {"value missing", {0x01, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes exp;
    EXPECT_EQ(cns::ExponentFromRecord(c.record.data(), c.record.size(), exp), c.exponentOk);
  }
  Bytes modulus = {0x81, 0x00};
  modulus.resize(130, 0x55);
  Bytes mod;
  EXPECT_TRUE(cns::ModulusFromRecord(modulus.data(), modulus.size(), 128, mod));
  modulus[0] = 0x80;  // says 127 bytes where 128 were read
  EXPECT_FALSE(cns::ModulusFromRecord(modulus.data(), modulus.size(), 128, mod));
}

TEST(CnsRecords, UnpadType2) {
  // Builds 00, the type byte, the padding, a 00 separator, then 0x41 up to 128 bytes. The padding
  // is 0x77, never zero, so the first 00 after the type byte is the separator.
  auto block = [](unsigned char b1, std::size_t padding, std::size_t data) {
    Bytes b(128, 0x00);
    b[1] = b1;
    for (std::size_t i = 0; i < padding; ++i) b[2 + i] = 0x77;
    b[2 + padding] = 0x00;
    for (std::size_t i = 3 + padding; i < 128; ++i) b[i] = 0x41;
    (void)data;
    return b;
  };
  unsigned char out[128];
  // Eight padding bytes are the fewest accepted. They leave 128 - (2 + 8 + 1) = 117 bytes of data.
  EXPECT_EQ(cns::UnpadType2(block(2, 8, 0).data(), 128, out, sizeof out), 128 - 11);
  EXPECT_EQ(cns::UnpadType2(block(2, 100, 0).data(), 128, out, sizeof out), 128 - 103);
  EXPECT_EQ(cns::UnpadType2(block(2, 7, 0).data(), 128, out, sizeof out), -1);  // padding too short
  EXPECT_EQ(cns::UnpadType2(block(1, 8, 0).data(), 128, out, sizeof out), -1);  // type 1
  // Without a 00 after the type byte, nothing marks where the data starts, so the block is
  // refused.
  Bytes noZero(128, 0x77);
  noZero[0] = 0, noZero[1] = 2;
  EXPECT_EQ(cns::UnpadType2(noZero.data(), 128, out, sizeof out), -1);
  Bytes lead = block(2, 8, 0);
  lead[0] = 1;
  EXPECT_EQ(cns::UnpadType2(lead.data(), 128, out, sizeof out), -1);
  EXPECT_EQ(cns::UnpadType2(lead.data(), 10, out, sizeof out), -1);
  // A room too small gives the length and copies nothing.
  out[0] = 0xEE;
  EXPECT_EQ(cns::UnpadType2(block(2, 8, 0).data(), 128, out, 4), 117);
  EXPECT_EQ(out[0], 0xEE);
}
