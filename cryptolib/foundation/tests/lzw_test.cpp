// LZW coder: fixed vectors, a short model of the code stream, qpdf as the
// judge of what we write and libtiff's strips as input to what we read,
// hostile code streams, and the file operations.
#include "Compressor.h"
#include "TestUtil.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using testutil::Bytes;
using testutil::hex;
using testutil::str;

namespace {

Bytes textBytes(size_t n) {
  static const char* words[] = {"firma ", "qualificata ", "certificato ", "marca ",    "temporale ",
                                "del ",   "documento\n",  "busta ",       "verifica ", "CRL "};
  Bytes out;
  uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 10];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 3);
  }
  return out;
}

// One coder for each setting, used again and again as callers may.
LZW& coder(bool earlyChange) {
  static LZW plain, early;
  early.setEarlyChange(true);
  return earlyChange ? early : plain;
}

int compress(const Bytes& in, Bytes* out, bool earlyChange = false) {
  LZW& lzw = coder(earlyChange);
  out->assign(in.size() * 2 + 16, 0);
  uint32_t n = static_cast<uint32_t>(out->size());
  int rc = lzw.compressBuffer(out->data(), &n, in.data(), static_cast<uint32_t>(in.size()));
  out->resize(n);
  return rc;
}

int expand(const Bytes& in, Bytes* out, size_t capacity, bool earlyChange = false) {
  LZW& lzw = coder(earlyChange);
  out->assign(capacity, 0);
  uint32_t n = static_cast<uint32_t>(capacity);
  int rc = lzw.expandBuffer(out->data(), &n, in.data(), static_cast<uint32_t>(in.size()));
  out->resize(n);
  return rc;
}

// A model of the code stream, written from the format's description: codes
// MSB first, 9 bits after each clear code, wider when the decoder's next
// code reaches 511, 1023, 2047 (one less each with early change).
struct Model {
  bool earlyChange = false;

  int widenAt(int width) const { return (1 << width) - 1 - (earlyChange ? 1 : 0); }

  std::vector<int> codes(const Bytes& in) const {
    std::vector<int> out;
    size_t bit = 0;
    int width = 9, next = 258;
    bool first = true;
    for (;;) {
      if (bit + width > in.size() * 8) break;
      int code = 0;
      for (int i = 0; i < width; ++i, ++bit)
        code = code << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
      out.push_back(code);
      if (code == 257) break;
      if (code == 256) {
        width = 9, next = 258, first = true;
        continue;
      }
      if (!first && ++next == widenAt(width) && width < 12) ++width;
      first = false;
    }
    return out;
  }

  // Decodes with a table of strings; false on a code the table lacks.
  bool decode(const Bytes& in, Bytes* out) const {
    std::vector<Bytes> table;
    Bytes prev;
    out->clear();
    for (int code : codes(in)) {
      if (code == 257) break;
      if (code == 256) {
        table.assign(258, Bytes());
        for (int i = 0; i < 256; ++i) table[i] = Bytes(1, static_cast<uint8_t>(i));
        prev.clear();
        continue;
      }
      if (table.empty()) return false;
      Bytes s;
      if (code < static_cast<int>(table.size()) && (code < 256 || code > 257))
        s = table[code];
      else if (code == static_cast<int>(table.size()) && !prev.empty())
        (s = prev).push_back(prev[0]);
      else
        return false;
      if (!prev.empty()) {
        Bytes e = prev;
        e.push_back(s[0]);
        table.push_back(e);
      }
      out->insert(out->end(), s.begin(), s.end());
      prev = s;
    }
    return true;
  }
};

// Writes codes with explicit widths, MSB first, zero-padded.
Bytes packCodes(const std::vector<std::pair<int, int>>& codes) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc = acc << width | static_cast<uint64_t>(code);
    bits += width;
    while (bits >= 8) out.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
  }
  if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  return out;
}

// A code stream of literals at the widths the decoder expects: each code
// after the first adds an entry.
std::vector<std::pair<int, int>> literalRun(int count, bool earlyChange = false) {
  Model m{earlyChange};
  std::vector<std::pair<int, int>> out{{256, 9}};
  int width = 9, next = 258;
  for (int i = 0; i < count; ++i) {
    out.push_back({i % 256, width});
    if (i > 0 && ++next == m.widenAt(width) && width < 12) ++width;
  }
  return out;
}

// The number after a tag's text in tiffdump's listing; 0 when absent.
size_t tagValue(const std::string& dump, const std::string& tag) {
  const size_t at = dump.find(tag);
  return at == std::string::npos ? 0 : std::strtoul(dump.c_str() + at + tag.size(), nullptr, 10);
}

// A PDF holding the bytes as stream object 3 with /Filter /LZWDecode and
// no /DecodeParms.
std::string pdfWithStream(const Bytes& data) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> at;
  auto obj = [&](const std::string& body) {
    at.push_back(pdf.size());
    pdf += std::to_string(at.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [] /Count 0 >>");
  obj("<< /Length " + std::to_string(data.size()) + " /Filter /LZWDecode >>\nstream\n" + str(data) +
      "\nendstream");
  const size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : at) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// qpdf's decoding of the bytes as an LZWDecode stream; its exit status.
int qpdfDecode(const Bytes& data, Bytes* out, std::string* errors = nullptr) {
  const std::string pdf = testutil::path("lzw.pdf"), err = testutil::path("qpdf.err");
  testutil::writeText(pdf, pdfWithStream(data));
  std::string text;
  int rc = testutil::run(
      "{ qpdf --show-object=3 --filtered-stream-data '" + pdf + "' 2>'" + err + "'; }", &text);
  *out = Bytes(text.begin(), text.end());
  if (errors) *errors = str(testutil::readFile(err));
  return rc;
}

}  // namespace

TEST(LzwVectors, FixedCodeStreams) {
  struct {
    std::string in;
    const char* codes;
  } cases[] = {{"", "80 40 60 20"}, {"ABABABA", "80 10 48 50 28 24 04"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in(c.in.begin(), c.in.end()), out, back;
    ASSERT_EQ(compress(in, &out), 0);
    EXPECT_EQ(hex(out), c.codes);
    ASSERT_EQ(expand(out, &back, 64), 0);
    EXPECT_EQ(str(back), c.in);
  }
  // ABABABA ends with 260, the code that is not yet in the decoder's table.
  EXPECT_EQ((Model{}.codes(testutil::unhex("80 10 48 50 28 24 04"))),
            (std::vector<int>{256, 65, 66, 258, 260, 257}));
}

// After 3838 new codes (the table's 4096) the encoder writes a clear code
// and starts again at 9 bits; with either early-change setting, the code
// stream is the model's and decodes back.
TEST(LzwVectors, ClearCodeAfterTheTableFills) {
  const Bytes in = randomBytes(20000, 1);
  for (bool early : {false, true}) {
    SCOPED_TRACE(early);
    Bytes out, back, model;
    ASSERT_EQ(compress(in, &out, early), 0);
    std::vector<int> codes = Model{early}.codes(out);
    ASSERT_GT(codes.size(), 3840u);
    EXPECT_EQ(codes[0], 256);
    for (size_t i = 1; i <= 3838; ++i) ASSERT_LT(codes[i], 4096) << i;
    EXPECT_NE(codes[3838], 256);
    EXPECT_EQ(codes[3839], 256);
    EXPECT_EQ(codes.back(), 257);
    ASSERT_TRUE(Model{early}.decode(out, &model));
    EXPECT_TRUE(model == in);
    ASSERT_EQ(expand(out, &back, in.size(), early), 0);
    EXPECT_TRUE(back == in);
  }
}

// qpdf reads what we write as /LZWDecode without /DecodeParms.
TEST(LzwQpdf, DecodesOurOutput) {
  struct {
    const char* name;
    Bytes in;
  } cases[] = {{"text", textBytes(100000)},
               {"random", randomBytes(70000, 2)},
               {"zeros", Bytes(200000, 0)},
               {"one byte", Bytes(1, 'x')},
               {"1 MiB", textBytes(1 << 20)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out, judged;
    ASSERT_EQ(compress(c.in, &out), 0);
    ASSERT_EQ(qpdfDecode(out, &judged), 0);
    EXPECT_TRUE(judged == c.in) << judged.size() << " vs " << c.in.size();
  }
}

// One-strip TIFF files from libtiff's LZW coder: our decoder gives the
// strip's rows back, and agrees with the model.
TEST(LzwTiff, DecodesLibtiffStrips) {
  struct {
    const char* name;
    Bytes in;
  } cases[] = {{"text", textBytes(256 * 600)},
               {"random", randomBytes(256 * 300, 3)},
               {"zeros", Bytes(256 * 64, 0)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = testutil::path("s.raw"), plain = testutil::path("s.tif"),
                      lzw = testutil::path("l.tif");
    testutil::writeFile(raw, c.in);
    const std::string rows = std::to_string(c.in.size() / 256);
    ASSERT_EQ(testutil::run("raw2tiff -w 256 -l " + rows + " -d byte -c none '" + raw + "' '" +
                            plain + "' && tiffcp -f msb2lsb -c lzw -r " + rows + " '" + plain +
                            "' '" + lzw + "'"),
              0);
    std::string dump;
    ASSERT_EQ(testutil::run("tiffdump '" + lzw + "'", &dump), 0);
    const size_t o = tagValue(dump, "StripOffsets (273) LONG (4) 1<");
    const size_t n = tagValue(dump, "StripByteCounts (279) LONG (4) 1<");
    ASSERT_GT(n, 0u);
    const Bytes file = testutil::readFile(lzw);
    ASSERT_LE(o + n, file.size());
    const Bytes strip(file.begin() + static_cast<long>(o), file.begin() + static_cast<long>(o + n));
    Bytes ours, model;
    ASSERT_EQ(expand(strip, &ours, c.in.size()), 0);
    EXPECT_TRUE(ours == c.in);
    ASSERT_TRUE(Model{}.decode(strip, &model));
    EXPECT_TRUE(model == c.in);
  }
}

// Streams that do not decode fail with a code, as qpdf fails on them; the
// output memory is never written past its capacity.
TEST(LzwHostile, BadStreamsFail) {
  auto full = literalRun(3839);  // fills the table: next code 4096
  auto fullPlusOne = full;
  fullPlusOne.push_back({65, 12});
  struct {
    const char* name;
    Bytes stream;
    int rc;
    const char* qpdfSays;  // null: qpdf not asked
  } cases[] = {
      {"code above next code", packCodes({{256, 9}, {65, 9}, {66, 9}, {261, 9}, {257, 9}}),
       Compressor::kBadCode, "bad code received"},
      {"first code 258", packCodes({{256, 9}, {258, 9}, {257, 9}}), Compressor::kBadFirstCode,
       nullptr},
      {"first code after a clear 300", packCodes({{256, 9}, {65, 9}, {256, 9}, {300, 9}}),
       Compressor::kBadFirstCode, nullptr},
      {"full table without a clear code", packCodes(fullPlusOne), Compressor::kTableFull,
       "table full"},
      {"no clear code at the start: a literal", packCodes({{65, 9}, {66, 9}, {257, 9}}), 0,
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(expand(c.stream, &out, 1 << 16), c.rc);
    if (c.qpdfSays) {
      Bytes judged;
      std::string errors;
      EXPECT_NE(qpdfDecode(c.stream, &judged, &errors), 0);
      EXPECT_NE(errors.find(c.qpdfSays), std::string::npos) << errors;
    }
  }
  // The full table itself, then a clear code, is fine.
  auto cleared = full;
  cleared.push_back({256, 12});
  cleared.push_back({66, 9});
  cleared.push_back({257, 9});
  Bytes out;
  EXPECT_EQ(expand(packCodes(cleared), &out, 1 << 16), 0);
  EXPECT_EQ(out.size(), 3840u);
  EXPECT_EQ(out.back(), 'B');
}

// A stream that stops without its end code gives what was decoded, as
// qpdf does; so does one cut inside a code.
TEST(LzwHostile, StreamWithoutEndCodeGivesWhatWasDecoded) {
  const Bytes in = textBytes(5000);
  Bytes full;
  ASSERT_EQ(compress(in, &full), 0);
  std::vector<int> codes = Model{}.codes(full);
  ASSERT_EQ(codes.back(), 257);
  // Drop the end code (and the padding after the last data code).
  const Bytes cut(full.begin(), full.end() - 2);
  Bytes ours, judged;
  ASSERT_EQ(expand(cut, &ours, in.size()), 0);
  ASSERT_EQ(qpdfDecode(cut, &judged), 0);
  EXPECT_TRUE(ours == judged);
  EXPECT_GT(ours.size(), in.size() - 40);
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), in.begin()));
}

TEST(LzwHostile, OutputPastTheCapacityFailsAndLeavesTheGuardAlone) {
  const Bytes in = textBytes(10000);
  Bytes packed;
  ASSERT_EQ(compress(in, &packed), 0);
  for (uint32_t capacity : {0u, 1u, 100u, 9999u}) {
    SCOPED_TRACE(capacity);
    Bytes out(capacity + 16, 0xA5);
    uint32_t n = capacity;
    LZW lzw;
    EXPECT_NE(lzw.expandBuffer(out.data(), &n, packed.data(), static_cast<uint32_t>(packed.size())),
              0);
    EXPECT_LE(n, capacity);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, in.begin()));
    for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
  }
  // Exactly enough room is enough.
  Bytes exact;
  EXPECT_EQ(expand(packed, &exact, in.size()), 0);
  EXPECT_TRUE(exact == in);

  for (uint32_t capacity : {0u, 3u, static_cast<uint32_t>(packed.size() - 1)}) {
    SCOPED_TRACE(capacity);
    Bytes out(capacity + 16, 0xA5);
    uint32_t n = capacity;
    LZW lzw;
    EXPECT_EQ(lzw.compressBuffer(out.data(), &n, in.data(), static_cast<uint32_t>(in.size())),
              Compressor::kOutputFull);
    EXPECT_LE(n, capacity);
    for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
  }
}

TEST(LzwHostile, BadArgumentsAndTheBaseClass) {
  LZW lzw;
  uint8_t out[8];
  uint32_t n = sizeof out;
  EXPECT_EQ(lzw.expandBuffer(out, nullptr, out, 1), Compressor::kBadArguments);
  EXPECT_EQ(lzw.expandBuffer(nullptr, &n, out, 1), Compressor::kBadArguments);
  n = sizeof out;
  EXPECT_EQ(lzw.compressBuffer(out, &n, nullptr, 3), Compressor::kBadArguments);
  Compressor base;
  n = sizeof out;
  EXPECT_NE(base.compressBuffer(out, &n, out, 1), 0);
  // An empty input decodes to nothing.
  n = sizeof out;
  EXPECT_EQ(lzw.expandBuffer(out, &n, nullptr, 0), 0);
  EXPECT_EQ(n, 0u);
}

// Round trips over every width change and clear code, for both settings
// and for inputs that make long strings.
TEST(LzwRoundTrip, Table) {
  struct {
    const char* name;
    Bytes in;
  } cases[] = {{"text", textBytes(300000)},
               {"random", randomBytes(100000, 9)},
               {"zeros", Bytes(1000000, 0)},
               {"two bytes", Bytes{0, 255}},
               {"alternating", [] {
                  Bytes b(50000);
                  for (size_t i = 0; i < b.size(); ++i)
                    b[i] = static_cast<uint8_t>(i % 3 ? 'a' : 'b');
                  return b;
                }()}};
  for (auto& c : cases) {
    for (bool early : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (early ? " early" : ""));
      Bytes packed, back, model;
      ASSERT_EQ(compress(c.in, &packed, early), 0);
      ASSERT_EQ(expand(packed, &back, c.in.size(), early), 0);
      EXPECT_TRUE(back == c.in);
      ASSERT_TRUE(Model{early}.decode(packed, &model));
      EXPECT_TRUE(model == c.in);
    }
  }
}

// The end code is written at the width the decoder reads it with, also
// when the last data code is the one after which the decoder widens: every
// input length up to a few thousand, and runs of zeros whose last code
// lands on each width change (253 + 1 codes of 1, 2, ... bytes reach 511).
TEST(LzwRoundTrip, EndCodeAfterAWidthChange) {
  const Bytes text = textBytes(1500);
  for (bool early : {false, true}) {
    for (size_t n = 1; n <= text.size(); ++n) {
      const Bytes in(text.begin(), text.begin() + static_cast<long>(n));
      Bytes packed, back;
      ASSERT_EQ(compress(in, &packed, early), 0);
      ASSERT_EQ(expand(packed, &back, n, early), 0) << n << (early ? " early" : "");
      ASSERT_TRUE(back == in) << n;
    }
  }
  for (size_t codes : {253u, 254u, 765u, 766u}) {
    const Bytes in(codes * (codes - 1) / 2 + 5, 0);
    Bytes packed, back, judged;
    ASSERT_EQ(compress(in, &packed), 0);
    ASSERT_EQ(expand(packed, &back, in.size()), 0) << codes;
    EXPECT_TRUE(back == in);
    ASSERT_EQ(qpdfDecode(packed, &judged), 0);
    EXPECT_TRUE(judged == in) << codes;
  }
}

TEST(LzwFiles, RoundTripThroughFiles) {
  const std::string in = testutil::path("in.txt"), z = testutil::path("in.lzw"),
                    back = testutil::path("back.txt");
  const Bytes data = textBytes(200000);
  testutil::writeFile(in, data);
  chmod(in.c_str(), 0640);
  LZW lzw;
  ASSERT_EQ(lzw.compressFile(z.c_str(), in.c_str()), 0);
  Bytes packed;
  ASSERT_EQ(compress(data, &packed), 0);
  EXPECT_TRUE(testutil::readFile(z) == packed);
  ASSERT_EQ(lzw.expandFile(back.c_str(), z.c_str()), 0);
  EXPECT_TRUE(testutil::readFile(back) == data);
  struct stat st {};
  ASSERT_EQ(stat(z.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0004, 0u);  // never more readable than the input
}

TEST(LzwFiles, FailuresLeaveTheOldOutput) {
  const std::string dir = testutil::tempDir();
  const std::string in = dir + "/f.txt", bad = dir + "/bad.lzw", out = dir + "/old.out";
  testutil::writeText(in, "some text");
  testutil::writeFile(bad, packCodes({{256, 9}, {65, 9}, {300, 9}}));
  testutil::writeText(out, "old content");
  LZW lzw;
  EXPECT_EQ(lzw.expandFile(out.c_str(), bad.c_str()), Compressor::kBadCode);
  EXPECT_EQ(str(testutil::readFile(out)), "old content");
  EXPECT_EQ(lzw.compressFile(out.c_str(), (dir + "/missing").c_str()), Compressor::kReadFailed);
  EXPECT_EQ(str(testutil::readFile(out)), "old content");
  EXPECT_EQ(lzw.compressFile(in.c_str(), in.c_str()), Compressor::kSameFile);
  EXPECT_EQ(str(testutil::readFile(in)), "some text");
  EXPECT_EQ(lzw.compressFile((dir + "/no/such/folder/x").c_str(), in.c_str()),
            Compressor::kWriteFailed);
  EXPECT_EQ(lzw.compressFile(nullptr, in.c_str()), Compressor::kBadArguments);
  // No temporaries stay behind.
  std::string listing;
  testutil::run("ls -A '" + dir + "' | grep -c tmp", &listing);
  EXPECT_EQ(listing, "0\n");
}
