// Directory-string texts held as wide strings of 32-bit characters (one
// ISO 10646 code point each): UniversalString (ISO10646), UTF8String (UTF8)
// and BMPString (Unicode).
#pragma once

#include <cstdint>
#include <cwchar>

static_assert(sizeof(wchar_t) == 4, "wide characters must be 32-bit");

class Buffer;

// The DER tags of the strings held here: UTF8String (12), UniversalString
// (28) and BMPString (30).
inline bool isWideTag(uint8_t tag) { return tag == 12 || tag == 28 || tag == 30; }

class ISO10646 {
 public:
  ISO10646() = default;
  explicit ISO10646(const wchar_t* wide);
  explicit ISO10646(const char* latin1);
  virtual ~ISO10646();
  ISO10646(const ISO10646&) = delete;
  ISO10646& operator=(const ISO10646&) = delete;

  virtual void encode(Buffer* b) const;
  virtual bool decode(Buffer* b);
  virtual uint32_t getEncodedSize(Buffer* b) const;

  void setText(const char* latin1);
  void setWide(const wchar_t* wide);
  wchar_t* getWide() const;
  const wchar_t* getWideRef() const { return wide_; }
  uint32_t length() const;
  // New text in the locale's multibyte encoding (delete[]).
  char* toMultibyte() const;
  uint8_t equals(const ISO10646& other) const;
  uint8_t equalsWithWildcard(const ISO10646& other) const;
  uint8_t notEquals(const ISO10646& other) const;
  uint8_t greaterThan(const ISO10646& other) const;
  uint8_t greaterOrEqual(const ISO10646& other) const;
  uint8_t lessThan(const ISO10646& other) const;
  uint8_t lessOrEqual(const ISO10646& other) const;
  ISO10646* clone() const;

 protected:
  int compareWith(const ISO10646& other) const;
  void replaceWide(wchar_t* fresh);
  // String types of fixed-width big-endian characters: the encoding under
  // tag, width bytes a character; decoding ignores bytes short of a whole
  // character at the end and refuses the characters 0 and above maxCode.
  uint32_t fixedWidthSize(Buffer* b, uint8_t tag, uint32_t width) const;
  void encodeFixedWidth(Buffer* b, uint8_t tag, uint32_t width) const;
  bool decodeFixedWidth(Buffer* b, uint8_t tag, uint32_t width, uint32_t maxCode);

  wchar_t* wide_ = nullptr;
};

class UTF8 : public ISO10646 {
 public:
  UTF8() = default;
  // Strict RFC 3629 text; check isValid() (an invalid text keeps no UTF-8
  // copy and the characters decoded before the fault).
  explicit UTF8(const char* utf8);
  explicit UTF8(const wchar_t* wide);
  ~UTF8() override;

  void encode(Buffer* b) const override;
  bool decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

  UTF8* clone() const;
  char* getUtf8Text() const;
  uint32_t utf8Length() const;
  bool isValid() const { return valid_; }

  // Strict decoding of n bytes into a new 0-terminated wide text; false
  // on any invalid, overlong, surrogate or truncated sequence (*out then
  // holds the characters before the fault).
  static bool decodeUtf8(const uint8_t* p, uint32_t n, wchar_t** out);
  // New UTF-8 text; characters that are not Unicode scalar values become U+FFFD.
  static char* encodeUtf8(const wchar_t* wide);

 private:
  void ensureUtf8() const;

  mutable char* utf8_ = nullptr;
  bool valid_ = true;
};

class Unicode : public ISO10646 {
 public:
  Unicode() = default;
  explicit Unicode(const wchar_t* wide) : ISO10646(wide) {}
  explicit Unicode(const char* latin1) : ISO10646(latin1) {}
  Unicode(const uint8_t* bytes, uint32_t n);

  void encode(Buffer* b) const override;
  bool decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

  Unicode* clone() const;
  // New array of 16-bit units stored big-endian, ending with a 0 unit.
  uint16_t* toBmpString() const;
};

// New UTF-8 text from ISO 8859-1 text (delete[]).
char* latin1ToUtf8(const char* text);
