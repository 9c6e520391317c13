/*
 * Splits a PDF byte span into tokens, groups tokens into values, and decodes the content of names,
 * integers and strings on request. The Tokenizer's position is the state that next() advances and
 * readValue() moves through it; peek() and the reference lookahead put it back. Tokens and values
 * hold offsets only, so the helpers taking a data pointer need the same buffer the tokenizer was
 * built on. Input that cannot be read comes back as kBroken, kNone or false rather than as an
 * exception.
 */
#include "PdfTokenizer.h"

#include <cstring>

namespace pdf {

bool isWhite(uint8_t c) {
  return c == 0x20 || c == 0x0A || c == 0x0D || c == 0x09 || c == 0x0C || c == 0x00;
}

bool isDelimiter(uint8_t c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

bool isRegular(uint8_t c) { return !isWhite(c) && !isDelimiter(c); }

namespace {

int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Classifies a run of regular bytes in one pass. At least one digit is required, so "+" and "."
// are keywords, while "4." and ".5" are reals; a second dot, as in "1.2.3", makes the whole run a
// keyword.
TokenKind numberKind(const uint8_t* d, uint64_t s, uint64_t e) {
  uint64_t p = s;
  if (p < e && (d[p] == '+' || d[p] == '-')) ++p;
  bool digits = false, dot = false;
  for (; p < e; ++p) {
    if (d[p] >= '0' && d[p] <= '9') {
      digits = true;
    } else if (d[p] == '.' && !dot) {
      dot = true;
    } else {
      return TokenKind::kKeyword;
    }
  }
  if (!digits) return TokenKind::kKeyword;
  return dot ? TokenKind::kReal : TokenKind::kInteger;
}

}  // namespace

void Tokenizer::skipBlanks() {
  while (position_ < length_ && isWhite(data_[position_])) ++position_;
}

void Tokenizer::skipWhite() {
  while (position_ < length_) {
    uint8_t c = data_[position_];
    if (isWhite(c)) {
      ++position_;
    } else if (c == '%') {
      // Stops on the line end without taking it; the outer loop then passes it as whitespace and
      // goes on to any further comment.
      while (position_ < length_ && data_[position_] != '\r' && data_[position_] != '\n')
        ++position_;
    } else {
      break;
    }
  }
}

// The end of the literal string opened at p, or 0 when the span ends first.
uint64_t Tokenizer::scanLiteral(uint64_t p) const {
  // The byte at p is the opening parenthesis itself, so the first pass raises depth to 1 before
  // any ')' can lower it. In "(a(b)c)" the inner ')' brings depth from 2 to 1, and only the last
  // one ends the string.
  uint64_t depth = 0;
  for (; p < length_; ++p) {
    uint8_t c = data_[p];
    if (c == '\\') {
      // Steps over the escaped byte, so that "\(" and "\)" do not change the depth.
      ++p;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return p + 1;
    }
  }
  return 0;
}

Token Tokenizer::peek() {
  uint64_t keep = position_;
  Token t = next();
  position_ = keep;
  return t;
}

Token Tokenizer::next() {
  skipWhite();
  Token t;
  t.start = position_;
  t.end = position_;
  // At the end of the span the token stays kEnd with an empty extent, and further calls give the
  // same.
  if (position_ >= length_) return t;
  const uint64_t s = position_;
  uint8_t c = data_[s];
  uint64_t e = s + 1;
  switch (c) {
    case '[': t.kind = TokenKind::kArrayOpen; break;
    case ']': t.kind = TokenKind::kArrayClose; break;
    case '(': {
      uint64_t end = scanLiteral(s);
      if (end == 0) {
        t.kind = TokenKind::kBroken;
        // Taking the rest of the span means the following call returns kEnd instead of reading the
        // string's content as tokens.
        e = length_;
      } else {
        t.kind = TokenKind::kLiteral;
        e = end;
      }
      break;
    }
    case '<':
      if (s + 1 < length_ && data_[s + 1] == '<') {
        t.kind = TokenKind::kDictOpen;
        e = s + 2;
      } else {
        // Only the closing '>' is looked for here; bytes that are not hex digits are found later,
        // by stringBytes().
        const void* gt = std::memchr(data_ + s + 1, '>', length_ - s - 1);
        if (gt) {
          t.kind = TokenKind::kHex;
          e = static_cast<uint64_t>(static_cast<const uint8_t*>(gt) - data_) + 1;
        } else {
          t.kind = TokenKind::kBroken;
          e = length_;
        }
      }
      break;
    case '>':
      if (s + 1 < length_ && data_[s + 1] == '>') {
        t.kind = TokenKind::kDictClose;
        e = s + 2;
      } else {
        t.kind = TokenKind::kBroken;
      }
      break;
    case '/':
      while (e < length_ && isRegular(data_[e])) ++e;
      t.kind = TokenKind::kName;
      break;
    case ')': case '{': case '}':
      t.kind = TokenKind::kBroken;
      break;
    // Whitespace and comments were skipped and each other delimiter has its own case, so c is a
    // regular byte here.
    default:
      while (e < length_ && isRegular(data_[e])) ++e;
      t.kind = numberKind(data_, s, e);
      break;
  }
  t.end = e;
  position_ = e;
  return t;
}

bool isKeyword(const uint8_t* data, const Token& t, const char* text) {
  size_t n = std::strlen(text);
  return t.kind == TokenKind::kKeyword && t.end - t.start == n &&
         std::memcmp(data + t.start, text, n) == 0;
}

namespace {

// Calls put(byte) for each byte of a name token after '/', #xx decoded.
template <typename F>
void forNameBytes(const uint8_t* data, const Token& t, F&& put) {
  for (uint64_t p = t.start + 1; p < t.end; ++p) {
    // An escape needs both digits inside the token: "/A#42" gives "AB", while in "/A#4" the '#' is
    // kept as an ordinary byte.
    if (data[p] == '#' && p + 2 < t.end && hexDigit(data[p + 1]) >= 0 &&
        hexDigit(data[p + 2]) >= 0) {
      if (!put(static_cast<uint8_t>(hexDigit(data[p + 1]) * 16 + hexDigit(data[p + 2]))))
        return;
      p += 2;
    } else if (!put(data[p])) {
      return;
    }
  }
}

}  // namespace

bool isName(const uint8_t* data, const Token& t, const char* text) {
  if (t.kind != TokenKind::kName) return false;
  size_t n = std::strlen(text), i = 0;
  bool same = true;
  forNameBytes(data, t, [&](uint8_t b) {
    if (i >= n || static_cast<uint8_t>(text[i]) != b) {
      same = false;
      return false;
    }
    ++i;
    return true;
  });
  // The count check refuses a name that is only the beginning of text, such as "/Len" against
  // "Length"; the callback has already refused longer ones.
  return same && i == n;
}

std::string nameText(const uint8_t* data, const Token& t) {
  std::string out;
  if (t.kind != TokenKind::kName) return out;
  forNameBytes(data, t, [&](uint8_t b) {
    out.push_back(static_cast<char>(b));
    return true;
  });
  return out;
}

bool unsignedValue(const uint8_t* data, const Token& t, uint64_t* value) {
  if (t.kind != TokenKind::kInteger || t.end == t.start) return false;
  uint64_t v = 0;
  for (uint64_t p = t.start; p < t.end; ++p) {
    uint8_t c = data[p];
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v never overflows. With v at 922337203685477580 a next digit 7
    // is accepted, giving 2^63 - 1, and 8 is refused because the limit drops to
    // 922337203685477579.
    if (v > (0x7FFFFFFFFFFFFFFFull - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

Value readValue(Tokenizer& tk) {
  Value v;
  Token t = tk.next();
  v.first = t;
  v.start = t.start;
  v.end = t.end;
  const uint8_t* d = tk.data();
  switch (t.kind) {
    case TokenKind::kInteger: {
      v.kind = ValueKind::kInteger;
      // A signed or too large integer is still a kInteger value, but number stays 0 and it cannot
      // begin a reference.
      v.plainNumber = unsignedValue(d, t, &v.number);
      // "N G R": two plain integers and the keyword R.
      if (!v.plainNumber) break;
      uint64_t after = tk.position();
      Token g = tk.next();
      uint64_t gen = 0;
      if (unsignedValue(d, g, &gen)) {
        Token r = tk.next();
        if (isKeyword(d, r, "R")) {
          v.kind = ValueKind::kReference;
          v.generation = gen;
          v.end = r.end;
          break;
        }
      }
      // Not a reference, so the lookahead is undone: in "12 0 5" this call returns 12 and the next
      // one starts at 0.
      tk.setPosition(after);
      break;
    }
    case TokenKind::kReal: v.kind = ValueKind::kReal; break;
    case TokenKind::kName: v.kind = ValueKind::kName; break;
    case TokenKind::kLiteral: v.kind = ValueKind::kLiteral; break;
    case TokenKind::kHex: v.kind = ValueKind::kHex; break;
    case TokenKind::kKeyword: v.kind = ValueKind::kKeyword; break;
    case TokenKind::kArrayOpen:
    case TokenKind::kDictOpen: {
      // Brackets of both kinds counted together: a value closes at depth 0.
      uint64_t depth = 1;
      for (;;) {
        // Going through next() keeps brackets inside strings and comments out of the count:
        // "[(])]" closes at its last byte.
        Token in = tk.next();
        if (in.kind == TokenKind::kEnd || in.kind == TokenKind::kBroken) return Value{};
        if (in.kind == TokenKind::kArrayOpen || in.kind == TokenKind::kDictOpen) {
          ++depth;
        } else if (in.kind == TokenKind::kArrayClose || in.kind == TokenKind::kDictClose) {
          if (--depth == 0) {
            bool matches = (t.kind == TokenKind::kArrayOpen) == (in.kind == TokenKind::kArrayClose);
            if (!matches) return Value{};
            v.end = in.end;
            break;
          }
        }
      }
      v.kind = t.kind == TokenKind::kArrayOpen ? ValueKind::kArray : ValueKind::kDict;
      break;
    }
    // End of span, a broken token or a closing bracket with no opener: the token is consumed and
    // the result is kNone, on which readDictionary() gives up.
    default:
      return Value{};
  }
  return v;
}

bool stringBytes(const uint8_t* data, const Value& v, std::string* out) {
  out->clear();
  if (v.kind == ValueKind::kHex) {
    int high = -1;
    // The bounds leave out the enclosing brackets. "<48 6>" yields 0x48, then 0x60 from the
    // unpaired digit.
    for (uint64_t p = v.start + 1; p + 1 < v.end; ++p) {
      if (isWhite(data[p])) continue;
      int h = hexDigit(data[p]);
      // Bytes decoded before the bad one remain in out, so callers must go by the return value.
      if (h < 0) return false;
      if (high < 0) {
        high = h;
      } else {
        out->push_back(static_cast<char>(high * 16 + h));
        high = -1;
      }
    }
    if (high >= 0) out->push_back(static_cast<char>(high * 16));
    return true;
  }
  if (v.kind != ValueKind::kLiteral) return false;
  for (uint64_t p = v.start + 1; p + 1 < v.end; ++p) {
    uint8_t c = data[p];
    if (c == '\r') {
      // An end of line in a string reads as one LF.
      if (p + 2 < v.end && data[p + 1] == '\n') ++p;
      out->push_back('\n');
      continue;
    }
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    // Moves to the byte after the backslash, ending if that is already the closing parenthesis.
    if (++p + 1 >= v.end) break;
    c = data[p];
    switch (c) {
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      // A backslash before a line end joins the two lines and adds nothing to the output; CR LF is
      // passed as one line end.
      case '\r':
        if (p + 2 < v.end && data[p + 1] == '\n') ++p;
        break;
      case '\n': break;
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          // Takes at most two more octal digits: "\053" gives 5 * 8 + 3 = 43, a '+'. Three digits
          // can reach 511, so only the low eight bits are kept.
          for (int k = 0; k < 2 && p + 2 < v.end && data[p + 1] >= '0' && data[p + 1] <= '7'; ++k)
            value = value * 8 + (data[++p] - '0');
          out->push_back(static_cast<char>(value & 0xFF));
        } else {
          // For any other escaped byte the backslash is dropped, which is how "\(", "\)" and "\\"
          // yield the byte itself.
          out->push_back(static_cast<char>(c));
        }
    }
  }
  return true;
}

}  // namespace pdf
