// The PDF tokenizer and the stream coders: token and value tables, keys
// hidden in strings, and predictors and inflate judged against zlib and a
// PNG filter written out here from its definition.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Compressor.h"
#include "PdfStreams.h"
#include "PdfTokenizer.h"

using namespace pdf;

namespace {

// The pointer borrows the string's storage, so the string must outlive every tokenizer and token
// lookup built on it.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The closing kEnd is not put in the list, while a kBroken is, so an unclosed string gives exactly
// {kBroken}.
std::vector<TokenKind> kinds(const std::string& s) {
  Tokenizer tk(bytes(s), s.size());
  std::vector<TokenKind> out;
  for (Token t = tk.next(); t.kind != TokenKind::kEnd; t = tk.next()) {
    out.push_back(t.kind);
    // The loop condition stops only at kEnd, so this break keeps the loop from depending on what
    // next() returns after a broken token.
    if (t.kind == TokenKind::kBroken) break;
  }
  return out;
}

using K = TokenKind;

TEST(PdfTokenizer, TokenTable) {
  struct Case {
    const char* text;
    std::vector<TokenKind> want;
  } cases[] = {
      {"/Name 12 -3 +4 1.5 .5 obj R", {K::kName, K::kInteger, K::kInteger, K::kInteger, K::kReal, K::kReal, K::kKeyword, K::kKeyword}},
      {"<< /A [1 2] >>", {K::kDictOpen, K::kName, K::kArrayOpen, K::kInteger, K::kInteger, K::kArrayClose, K::kDictClose}},
      {"(a (nested) \\) string) <4F 4B>", {K::kLiteral, K::kHex}},
      {"% comment /Hidden\n/Shown", {K::kName}},
      {"(never closed", {K::kBroken}},
      {"<4F4B", {K::kBroken}},
      {"startxref", {K::kKeyword}},
      {"/A/B", {K::kName, K::kName}},
      {"1-2", {K::kKeyword}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kinds(c.text), c.want);
  }
  // NUL is whitespace.
  std::string nul("1\0002", 3);
  // An octal escape takes at most three digits, so the literal is '1', NUL, '2'. The explicit
  // length 3 is needed because a plain char* constructor would stop at the NUL.
  EXPECT_EQ(kinds(nul), (std::vector<TokenKind>{K::kInteger, K::kInteger}));
}

// The decoy keys sit in a literal string, a nested dictionary, an array and a comment, and <2F42>
// is the hex spelling of "/B". Reporting any of them would add an entry to keys or change its
// order.
TEST(PdfTokenizer, OnlyTopLevelKeysOfADictionaryCount) {
  std::string d =
      "<< /Foo (/ByteRange [0 1 2 3]) /Bar << /ByteRange [9 9 9 9] >> /Baz [/ByteRange] "
      "/Q <2F42> % /ByteRange [7 7 7 7]\n /ByteRange [0 10 20 30] >>";
  Tokenizer tk(bytes(d), d.size());
  // The opening << has to be consumed first, as readDictionary is called with the tokenizer
  // already inside the dictionary.
  ASSERT_EQ(tk.next().kind, K::kDictOpen);
  std::vector<std::string> keys;
  std::string range;
  ASSERT_TRUE(readDictionary(tk, [&](const Token& k, const Value& v) {
    keys.push_back(nameText(bytes(d), k));
    // v.start and v.end are offsets into d, with end one past the closing bracket, so the slice is
    // the value's source text.
    if (isName(bytes(d), k, "ByteRange")) range = d.substr(v.start, v.end - v.start);
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"Foo", "Bar", "Baz", "Q", "ByteRange"}));
  EXPECT_EQ(range, "[0 10 20 30]");
}

// All reads on s share one tokenizer, so each expectation depends on the reads before it. Telling
// "12 0 R" from "12 0 obj" takes two tokens of lookahead, and these must be given back: 0 and obj
// still arrive as values of their own.
TEST(PdfTokenizer, ValuesAndNames) {
  std::string s = "12 0 R 12 0 obj /By#74eRange [1 [2] <<>>] -5 007";
  Tokenizer tk(bytes(s), s.size());
  Value v = readValue(tk);
  EXPECT_EQ(v.kind, ValueKind::kReference);
  EXPECT_EQ(v.number, 12u);
  v = readValue(tk);
  EXPECT_EQ(v.kind, ValueKind::kInteger);  // "12 0 obj" is no reference
  EXPECT_EQ(readValue(tk).kind, ValueKind::kInteger);
  EXPECT_EQ(readValue(tk).kind, ValueKind::kKeyword);
  v = readValue(tk);
  // #74 is the hex escape for 't', so names are compared after decoding, not by their raw
  // spelling.
  EXPECT_TRUE(isName(bytes(s), v.first, "ByteRange"));
  v = readValue(tk);
  EXPECT_EQ(v.kind, ValueKind::kArray);
  EXPECT_EQ(s.substr(v.start, v.end - v.start), "[1 [2] <<>>]");
  v = readValue(tk);
  EXPECT_FALSE(v.plainNumber);  // signed: never an offset
  v = readValue(tk);
  EXPECT_TRUE(v.plainNumber);
  EXPECT_EQ(v.number, 7u);
  std::string big = "99999999999999999999";
  Tokenizer bt(bytes(big), big.size());
  // Twenty nines exceed 18446744073709551615, the largest 64-bit value, so the number must be
  // flagged and not wrapped.
  EXPECT_FALSE(readValue(bt).plainNumber);
  std::string open = "[1 2 (x]";
  Tokenizer ot(bytes(open), open.size());
  // The unclosed parenthesis swallows the ], so the array never ends.
  EXPECT_EQ(readValue(ot).kind, ValueKind::kNone);
  std::string mixed = "[1 >>";
  Tokenizer mt(bytes(mixed), mixed.size());
  EXPECT_EQ(readValue(mt).kind, ValueKind::kNone);
}

// Octal escapes may have one to three digits: \051 is ')', \101 is 'A', \7 is byte 7. A backslash
// before a line break removes both. An odd last hex digit is padded with 0, so "4" becomes 0x40,
// '@'.
TEST(PdfTokenizer, StringBytes) {
  struct Case {
    const char* text;
    std::string want;
    bool ok;
  } cases[] = {
      {"(D:2026\\051)", "D:2026)", true},
      {"(a\\nb\\101\\7)", std::string("a\nbA\7"), true},
      {"(line\\\ncontinued)", "linecontinued", true},
      {"<41 42 4>", "AB@", true},
      {"<4G>", "", false},
      {"/Name", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = c.text;
    Tokenizer tk(bytes(s), s.size());
    std::string out;
    EXPECT_EQ(stringBytes(bytes(s), readValue(tk), &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

std::vector<uint8_t> deflate(const std::vector<uint8_t>& in) {
  // n goes in as the buffer's capacity and comes back as the packed length, hence the resize.
  // compressBound is zlib's worst case, so compress2 cannot run out of room.
  uLongf n = compressBound(in.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

TEST(PdfStreams, InflateHasAnOutputCapNotARatio) {
  // 40x: read whole (a 15x limit refused such legitimate streams).
  std::vector<uint8_t> plain(400000);
  // Every seventh byte holds the low byte of its index and the rest are zero. The pattern repeats
  // after 7 * 256 = 1792 bytes, so it packs tightly without being constant.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 7 == 0 ? i : 0);
  std::vector<uint8_t> packed = deflate(plain), out;
  ASSERT_GT(plain.size() / packed.size(), 15u);
  EXPECT_EQ(inflateCapped(packed.data(), packed.size(), kMaxDecodedStream, &out), StreamStatus::kOk);
  EXPECT_EQ(out, plain);
  // Past the cap: refused, nothing kept.
  EXPECT_EQ(inflateCapped(packed.data(), packed.size(), 1000, &out), StreamStatus::kTooLarge);
  // out still held the 400000 bytes of the earlier call, so this also shows that a refusal clears
  // old contents.
  EXPECT_TRUE(out.empty());
  // Corrupt data, and a truncated stream (what came out is kept).
  std::vector<uint8_t> bad = packed;
  // The low four bits of a zlib stream's first byte name the method, and only 8 is deflate. Here
  // they are 2, so the header itself is refused.
  bad[0] = 0x12;
  EXPECT_EQ(inflateCapped(bad.data(), bad.size(), kMaxDecodedStream, &out), StreamStatus::kCorrupt);
  EXPECT_EQ(inflateCapped(packed.data(), packed.size() / 2, kMaxDecodedStream, &out), StreamStatus::kOk);
  EXPECT_EQ(0, std::memcmp(out.data(), plain.data(), out.size()));
}

TEST(PdfStreams, LzwUsesTheFoundationCoderWithTheSameCap) {
  std::vector<uint8_t> plain(100000, 'A'), packed(200000);
  LZW lzw;
  uint32_t n = static_cast<uint32_t>(packed.size());
  // n is the capacity on entry and the packed length on return.
  ASSERT_EQ(lzw.compressBuffer(packed.data(), &n, plain.data(), static_cast<uint32_t>(plain.size())), 0);
  packed.resize(n);
  std::vector<uint8_t> out;
  EXPECT_EQ(lzwDecodeCapped(packed.data(), packed.size(), kMaxDecodedStream, &out), StreamStatus::kOk);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(lzwDecodeCapped(packed.data(), packed.size(), 5000, &out), StreamStatus::kTooLarge);
  // Codes past the table: 9-bit code 511 right after the clear code's first literal.
  const uint8_t past[] = {0x80, 0x10, 0x7F, 0xC0, 0x00};
  // Read as 9-bit codes from the high bit, the bytes give 256 (clear), 65 ('A') and then 510, far
  // above 258, the first free table entry.
  EXPECT_EQ(lzwDecodeCapped(past, sizeof past, kMaxDecodedStream, &out), StreamStatus::kCorrupt);
}

// PNG filters, from the PNG definition, for the encoder side.
std::vector<uint8_t> pngEncode(const std::vector<uint8_t>& raw, size_t rowBytes, size_t bpp,
                               const std::vector<uint8_t>& types) {
  // The row above the first one counts as all zeros, as PNG defines it.
  std::vector<uint8_t> out, prev(rowBytes, 0);
  // raw must hold whole rows, since the inner loop reads rowBytes bytes from each row start.
  for (size_t r = 0; r * rowBytes < raw.size(); ++r) {
    const uint8_t* row = raw.data() + r * rowBytes;
    uint8_t t = types[r % types.size()];
    out.push_back(t);
    for (size_t i = 0; i < rowBytes; ++i) {
      // a is left, b above and c above left, all taken from unfiltered bytes because those are
      // what a decoder has rebuilt at this point. The int type lets a + b pass 255 without
      // wrapping.
      int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      int pred = t == 0 ? 0 : t == 1 ? a : t == 2 ? b : t == 3 ? (a + b) / 2
               : (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
      // The difference is kept modulo 256: byte 3 with prediction 5 is stored as 254, and adding 5
      // gives 3 again.
      out.push_back(static_cast<uint8_t>(row[i] - pred));
    }
    prev.assign(row, row + rowBytes);
  }
  return out;
}

TEST(PdfStreams, PngPredictorsEveryTypeAndTheLastRow) {
  std::vector<uint8_t> raw(7 * 12);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 37) ^ (i >> 2) * 11);
  DecodeParams p;
  // Predictor 12 is set although the rows use all five filter types: the type byte that starts
  // each row decides.
  p.predictor = 12;
  p.columns = 6;  // two colours of 8 bits: 12 bytes a row, 2 a pixel
  p.colors = 2;
  std::vector<uint8_t> coded = pngEncode(raw, 12, 2, {0, 1, 2, 3, 4, 4, 2});
  coded.push_back(2);  // a partial row after the last whole one: dropped
  coded.push_back(9);
  ASSERT_EQ(applyPredictor(p, &coded), StreamStatus::kOk);
  EXPECT_EQ(coded, raw);
  // Ties in Paeth go to left, then up: all-equal neighbours give left.
  std::vector<uint8_t> ties = {4, 5, 0, 4, 0, 0};
  p.columns = 2;
  p.colors = 1;
  ASSERT_EQ(applyPredictor(p, &ties), StreamStatus::kOk);
  // In the first row, 5 is added to 0, then 0 to left 5. In the second, 0 is added to the 5 above,
  // then to three equal neighbours of 5.
  EXPECT_EQ(ties, (std::vector<uint8_t>{5, 5, 5, 5}));
}

// The fields are 64 bits wide so that values such as 1ull << 40 reach the check without being cut
// down.
TEST(PdfStreams, PredictorParametersAreCapped) {
  struct Case {
    uint64_t predictor, colors, bpc, columns;
    StreamStatus want;
  } cases[] = {
      {12, 1, 8, 1ull << 31, StreamStatus::kBadParameters},
      {12, 1ull << 40, 8, 4, StreamStatus::kBadParameters},
      {12, 1, 3, 4, StreamStatus::kBadParameters},
      {2, 1, 4, 4, StreamStatus::kBadParameters},  // TIFF on 4-bit components is not read
      {12, 0, 8, 4, StreamStatus::kBadParameters},
      {2, 3, 8, 2, StreamStatus::kOk},
  };
  for (const Case& c : cases) {
    DecodeParams p;
    p.predictor = c.predictor;
    p.colors = c.colors;
    p.bitsPerComponent = c.bpc;
    p.columns = c.columns;
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(applyPredictor(p, &data), c.want) << c.predictor << " " << c.columns;
    if (c.want == StreamStatus::kOk) {
      // Three colours in two columns make 6-byte rows, and each byte adds the one three places
      // before it: 4+1, 5+2, 6+3. The second row starts afresh, so its first pixel stays 1, 1, 1.
      EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 5, 7, 9, 1, 1, 1, 2, 2, 2}));
    }
  }
}

}  // namespace
