// PDF lexical layer over a byte span: tokens, then values (a token, or an
// array, dictionary or "N G R" reference taken whole).
//
// Whitespace is 00 09 0A 0C 0D 20; a comment ('%' to the end of the line)
// counts as whitespace. Literal strings nest parentheses and take a
// backslash with the byte after it; hex strings run to the next '>'. Every
// scan stops at the span's end: a token cut by it is kBroken, never read
// past. Offsets are absolute positions in the span's data.
//
// Nothing here allocates: values are positions into the data, read again
// through the helpers below when their content is wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pdf {

bool isWhite(uint8_t c);
bool isDelimiter(uint8_t c);
// Neither whitespace nor delimiter: a byte of a name, number or keyword.
bool isRegular(uint8_t c);

enum class TokenKind : uint8_t {
  kEnd,           // nothing but whitespace before the span's end
  kInteger,       // digits with an optional sign
  kReal,          // a number with a '.'
  kName,          // '/' and regular bytes (the '/' included in the span)
  kLiteral,       // ( ... ), parentheses included
  kHex,           // < ... >, brackets included
  kArrayOpen,     // [
  kArrayClose,    // ]
  kDictOpen,      // <<
  kDictClose,     // >>
  kKeyword,       // any other run of regular bytes: obj, R, true, stream...
  kBroken,        // a string cut by the span's end, or a stray ')' '>' '{' '}'
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  uint64_t start = 0;  // first byte
  uint64_t end = 0;    // one past the last byte
};

class Tokenizer {
 public:
  // The span is data[0, length); reading starts at position.
  Tokenizer(const uint8_t* data, uint64_t length, uint64_t position = 0)
      : data_(data), length_(length), position_(position < length ? position : length) {}

  Token next();
  Token peek();
  uint64_t position() const { return position_; }
  void setPosition(uint64_t p) { position_ = p < length_ ? p : length_; }
  // Passes whitespace and comments.
  void skipWhite();
  // Passes whitespace only (no comments): before "%%EOF".
  void skipBlanks();
  const uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }

 private:
  uint64_t scanLiteral(uint64_t p) const;
  const uint8_t* data_;
  uint64_t length_;
  uint64_t position_;
};

// ---- token content -----------------------------------------------------

// A keyword token equal to text.
bool isKeyword(const uint8_t* data, const Token& t, const char* text);
// A name token equal to "/" + text once its #xx escapes are decoded.
bool isName(const uint8_t* data, const Token& t, const char* text);
// The name without '/' and with #xx decoded (for logs and record texts).
std::string nameText(const uint8_t* data, const Token& t);
// An integer token of digits only (no sign) that fits in 63 bits.
bool unsignedValue(const uint8_t* data, const Token& t, uint64_t* value);

// ---- values ------------------------------------------------------------

enum class ValueKind : uint8_t {
  kNone,      // no value: end of span, or a broken or misplaced token
  kInteger,
  kReal,
  kName,
  kLiteral,
  kHex,
  kArray,     // [ ... ] taken whole
  kDict,      // << ... >> taken whole
  kReference, // N G R
  kKeyword,   // true, false, null and any other word
};

struct Value {
  ValueKind kind = ValueKind::kNone;
  Token first;          // the value's first token ("[", "<<", N of N G R...)
  uint64_t start = 0;   // the value's span
  uint64_t end = 0;
  uint64_t number = 0;  // kReference: the object number; kInteger: the value
                        // when unsignedValue() reads it
  uint64_t generation = 0;
  bool plainNumber = false;  // kInteger with digits only, in 63 bits
};

// Reads one value. Arrays and dictionaries are passed over whole, their
// brackets counted at any depth (no recursion); one that does not close
// before the span's end is kNone.
Value readValue(Tokenizer& tk);

// Walks the top-level entries of the dictionary whose "<<" the tokenizer
// has just read: for each key, onEntry(keyToken, value) is called with the
// tokenizer after the value. Stops after ">>" (true), or at anything that
// is not a name key, a value that does not read, or the span's end (false).
template <typename F>
bool readDictionary(Tokenizer& tk, F&& onEntry) {
  for (;;) {
    Token key = tk.next();
    if (key.kind == TokenKind::kDictClose) return true;
    if (key.kind != TokenKind::kName) return false;
    Value v = readValue(tk);
    if (v.kind == ValueKind::kNone) return false;
    onEntry(key, v);
  }
}

// Decodes a literal or hex string value into bytes (escapes of literal
// strings, hex pairs with whitespace passed and an odd last digit taken as
// followed by 0). False for any other value or a non-hex byte.
bool stringBytes(const uint8_t* data, const Value& v, std::string* out);

}  // namespace pdf
