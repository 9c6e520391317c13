/*
 * Keeps a text as one owned, 0-terminated wide string and converts it to and from Latin-1, UTF-8,
 * the locale's multibyte form and DER strings. ISO10646 holds the storage, and new text goes in
 * through replaceWide, which wipes the old. Unicode and ISO10646 share one fixed-width coder that
 * differs only in tag, width and highest code. UTF8 adds a lazily built UTF-8 copy next to the
 * wide text, and a flag that stops the copy being built from a text that failed to decode.
 */
#include "CharacterSets.h"

#include "Buffer.h"
#include "HeapCopy.h"

#include <openssl/crypto.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Null stays null, so an absent text remains distinct from an empty one; the encoders treat the
// two differently. The caller owns the result and frees it through dropWide.
wchar_t* copyWide(const wchar_t* w) {
  if (!w) return nullptr;
  size_t n = std::wcslen(w);
  wchar_t* out = new wchar_t[n + 1];
  std::wmemcpy(out, w, n + 1);
  return out;
}

uint32_t wideLength(const wchar_t* w) { return w ? static_cast<uint32_t>(std::wcslen(w)) : 0; }

// The texts may be passwords (the BMP form of PKCS#12 is made from them):
// they are wiped before their storage goes.
void dropWide(wchar_t* w) {
  if (!w) return;
  OPENSSL_cleanse(w, (std::wcslen(w) + 1) * sizeof(wchar_t));
  delete[] w;
}

void dropText(char* t) {
  if (!t) return;
  OPENSSL_cleanse(t, std::strlen(t));
  delete[] t;
}

void appendUtf8(std::string& out, uint32_t c) {
  // Surrogates and values above 10FFFF have no UTF-8 form. Replacing them first also guarantees
  // that the branches below never need more than four bytes, which encodeUtf8 relies on for its
  // reserve.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 20AC gives E2, 82, AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: 1F600 gives F0, 9F, 98, 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

// ---------------------------------------------------------------- ISO10646

ISO10646::ISO10646(const wchar_t* wide) : wide_(copyWide(wide)) {}

ISO10646::ISO10646(const char* latin1) { setText(latin1); }

ISO10646::~ISO10646() { dropWide(wide_); }

// Takes ownership of fresh, which must come from new[] and must not be the present wide_, since
// that is wiped and freed first.
void ISO10646::replaceWide(wchar_t* fresh) {
  dropWide(wide_);
  wide_ = fresh;
}

void ISO10646::setText(const char* latin1) {
  if (!latin1) {
    replaceWide(nullptr);
    return;
  }
  size_t n = std::strlen(latin1);
  wchar_t* w = new wchar_t[n + 1];
  // The step through unsigned char keeps bytes from 80 up positive: E9 becomes character E9, where
  // a signed char would be sign-extended to a negative value.
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<wchar_t>(static_cast<unsigned char>(latin1[i]));
  w[n] = 0;
  replaceWide(w);
}

// The copy is made before the old text is dropped, so wide may point into this object's own text.
void ISO10646::setWide(const wchar_t* wide) { replaceWide(copyWide(wide)); }

wchar_t* ISO10646::getWide() const { return copyWide(wide_); }

uint32_t ISO10646::length() const { return wideLength(wide_); }

char* ISO10646::toMultibyte() const {
  uint32_t n = length();
  // wcrtomb converts by the LC_CTYPE locale, taken here from the environment. The setting is
  // process-wide and stays in force after the call.
  std::setlocale(LC_CTYPE, "");
  std::string out;
  std::mbstate_t st{};
  char tmp[MB_LEN_MAX];
  bool failed = false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t r = std::wcrtomb(tmp, wide_[i], &st);
    if (r == static_cast<size_t>(-1)) {
      failed = true;
      break;
    }
    out.append(tmp, r);
  }
  if (failed) {
    // Second attempt: characters 593-879 (IPA, spacing and combining
    // marks) keep their low 8 bits; what still does not convert becomes '?'.
    out.clear();
    // A failed conversion leaves the shift state unspecified, so the second attempt starts from a
    // fresh one, as does the text after each '?'.
    st = std::mbstate_t{};
    for (uint32_t i = 0; i < n; ++i) {
      wchar_t c = wide_[i];
      // For example 593 is hex 251 and becomes 51, the letter Q.
      if (c >= 593 && c <= 879) c &= 0xFF;
      size_t r = std::wcrtomb(tmp, c, &st);
      if (r == static_cast<size_t>(-1)) {
        st = std::mbstate_t{};
        out += '?';
      } else {
        out.append(tmp, r);
      }
    }
  }
  return foundation::copyText(out);
}

// Null compares as an empty text, so an absent and an empty string are equal here although they
// encode differently. The order is that of the character values, not of a language.
int ISO10646::compareWith(const ISO10646& other) const {
  const wchar_t* a = wide_ ? wide_ : L"";
  const wchar_t* b = other.wide_ ? other.wide_ : L"";
  return std::wcscmp(a, b);
}

uint8_t ISO10646::equals(const ISO10646& other) const {
  return length() == other.length() && compareWith(other) == 0 ? 255 : 0;
}

// A '%' in this text matches exactly one character of the other, so the lengths must agree: "A%C"
// matches "ABC" but not "ABBC". A '%' in the other text is an ordinary character, so swapping the
// two can change the result.
uint8_t ISO10646::equalsWithWildcard(const ISO10646& other) const {
  uint32_t n = length();
  if (n != other.length()) return 0;
  for (uint32_t i = 0; i < n; ++i)
    if (wide_[i] != L'%' && wide_[i] != other.wide_[i]) return 0;
  return 255;
}

uint8_t ISO10646::notEquals(const ISO10646& other) const {
  return compareWith(other) != 0 ? 255 : 0;
}
uint8_t ISO10646::greaterThan(const ISO10646& other) const {
  return compareWith(other) > 0 ? 255 : 0;
}
uint8_t ISO10646::greaterOrEqual(const ISO10646& other) const {
  return compareWith(other) >= 0 ? 255 : 0;
}
uint8_t ISO10646::lessThan(const ISO10646& other) const { return compareWith(other) < 0 ? 255 : 0; }
uint8_t ISO10646::lessOrEqual(const ISO10646& other) const {
  return compareWith(other) <= 0 ? 255 : 0;
}

ISO10646* ISO10646::clone() const { return new ISO10646(wide_); }

// UniversalString: tag 28, four bytes a character, code points 1 to 7FFFFFFF.
uint32_t ISO10646::getEncodedSize(Buffer* b) const { return fixedWidthSize(b, 28, 4); }

void ISO10646::encode(Buffer* b) const { encodeFixedWidth(b, 28, 4); }

bool ISO10646::decode(Buffer* b) { return decodeFixedWidth(b, 28, 4, 0x7FFFFFFF); }

// The string types of fixed-width big-endian characters.
uint32_t ISO10646::fixedWidthSize(Buffer* b, uint8_t tag, uint32_t width) const {
  // Mirrors the null branch of encodeFixedWidth, which writes an absent value instead of an empty
  // string; the two must change together.
  if (!wide_) return 2;
  uint32_t n = length() * width;
  return b->sizeOfHeader(tag, n) + n;
}

void ISO10646::encodeFixedWidth(Buffer* b, uint8_t tag, uint32_t width) const {
  if (!wide_) {
    b->writeAbsent();
    return;
  }
  uint32_t n = length();
  b->writeHeader(tag, n * width);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(wide_[i]);
    // Highest byte first: with width 2, 20AC goes out as 20, AC. Bits above the width are dropped.
    for (uint32_t k = width; k-- > 0;) b->putByte(static_cast<uint8_t>(c >> (8 * k)));
  }
}

// The new text is built aside and swapped in only when every character passes, so a refused
// element leaves the old text in place. An absent value succeeds and clears the text.
bool ISO10646::decodeFixedWidth(Buffer* b, uint8_t tag, uint32_t width, uint32_t maxCode) {
  uint8_t* data = nullptr;
  uint32_t n = 0;
  if (!b->readTaggedOctetString(&data, &n, tag)) return false;
  if (!data) {
    replaceWide(nullptr);
    return true;
  }
  // Bytes short of a whole character at the end make the string not
  // conforming (X.690 8.23.7, 8.23.8): refused, never cut.
  bool ok = n % width == 0;
  wchar_t* w = new wchar_t[n / width + 1];
  for (uint32_t i = 0; ok && i < n / width; ++i) {
    uint32_t c = 0;
    for (uint32_t k = 0; k < width; ++k) c = (c << 8) | data[width * i + k];
    // A 0 would end the wide string early, since length() counts to the terminator, and the rest
    // of the text would silently vanish.
    if (c == 0 || c > maxCode) ok = false;
    w[i] = static_cast<wchar_t>(c);
  }
  w[n / width] = 0;
  delete[] data;
  if (!ok) {
    delete[] w;
    return false;
  }
  replaceWide(w);
  return true;
}

// -------------------------------------------------------------------- UTF8

bool UTF8::decodeUtf8(const uint8_t* p, uint32_t n, wchar_t** out) {
  // Each character takes at least one byte, so n characters and the terminator are enough.
  wchar_t* w = new wchar_t[static_cast<size_t>(n) + 1];
  uint32_t count = 0, i = 0;
  bool ok = true;
  while (i < n) {
    uint8_t b = p[i];
    uint32_t c = 0, need = 0, min = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Lead bytes C0 and C1 are left out because they could only start overlong forms of
      // characters below 80.
      c = b & 0x1F;
      need = 1;
      // The smallest value that needs this sequence length; anything lower is overlong and refused
      // below. E0 80 80, say, yields 0, under its minimum of 800.
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      need = 2;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      need = 3;
      min = 0x10000;
    } else {
      ok = false;
      break;
    }
    // i is below n here, so the subtraction cannot wrap, whereas a sum of i and need could.
    if (need > n - i - 1) {
      ok = false;
      break;
    }
    for (uint32_t k = 1; k <= need; ++k) {
      uint8_t cb = p[i + k];
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // The break above leaves only the inner loop.
    if (!ok) break;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0) {
      ok = false;
      break;
    }
    w[count++] = static_cast<wchar_t>(c);
    i += need + 1;
  }
  // Reached on failure too: the caller owns *out whatever the result.
  w[count] = 0;
  *out = w;
  return ok;
}

char* UTF8::encodeUtf8(const wchar_t* wide) {
  if (!wide) return nullptr;
  std::string out;
  out.reserve(4 * std::wcslen(wide));  // no growth: no copy left behind
  for (const wchar_t* p = wide; *p; ++p) appendUtf8(out, static_cast<uint32_t>(*p));
  char* text = foundation::copyText(out);
  // The string's own buffer still holds the text and would be freed unwiped.
  OPENSSL_cleanse(out.data(), out.size());
  return text;
}

UTF8::UTF8(const char* utf8) {
  if (!utf8) return;
  size_t n = std::strlen(utf8);
  wchar_t* w = nullptr;
  // On a fault the characters before it are kept but utf8_ stays null, and valid_ keeps ensureUtf8
  // from encoding that fragment as if it were the whole text.
  valid_ = decodeUtf8(reinterpret_cast<const uint8_t*>(utf8), static_cast<uint32_t>(n), &w);
  replaceWide(w);
  if (valid_) utf8_ = foundation::copyText(utf8);
}

UTF8::UTF8(const wchar_t* wide) : ISO10646(wide) {}

UTF8::~UTF8() { dropText(utf8_); }

// Builds the UTF-8 form on first need and keeps it. Const methods thus write utf8_, so threads
// sharing one object need a lock.
void UTF8::ensureUtf8() const {
  if (!utf8_ && wide_ && valid_) utf8_ = encodeUtf8(wide_);
}

UTF8* UTF8::clone() const {
  auto* c = new UTF8(wide_);
  c->utf8_ = foundation::copyText(utf8_);
  // The wide constructor leaves valid_ true, so the flag must be carried over or a clone of an
  // invalid text would encode its fragment.
  c->valid_ = valid_;
  return c;
}

char* UTF8::getUtf8Text() const {
  ensureUtf8();
  return foundation::copyText(utf8_);
}

uint32_t UTF8::utf8Length() const {
  ensureUtf8();
  return utf8_ ? static_cast<uint32_t>(std::strlen(utf8_)) : 0;
}

void UTF8::encode(Buffer* b) const {
  ensureUtf8();
  b->writeTaggedText(utf8_, 12);
}

uint32_t UTF8::getEncodedSize(Buffer* b) const {
  ensureUtf8();
  return b->sizeOfTaggedText(utf8_, 12);
}

bool UTF8::decode(Buffer* b) {
  // The cached copy belongs to the old text and goes first, even if reading then fails.
  dropText(utf8_);
  utf8_ = nullptr;
  char* text = nullptr;
  if (!b->readTaggedText(&text, 12)) return false;
  if (!text) {
    replaceWide(nullptr);
    return true;
  }
  wchar_t* w = nullptr;
  valid_ = decodeUtf8(reinterpret_cast<const uint8_t*>(text),
                      static_cast<uint32_t>(std::strlen(text)), &w);
  replaceWide(w);
  if (valid_)
    utf8_ = text;
  else
    dropText(text);
  return valid_;
}

// ----------------------------------------------------------------- Unicode

Unicode::Unicode(const uint8_t* bytes, uint32_t n) {
  if (!bytes) return;
  wchar_t* w = new wchar_t[n / 2 + 1];
  uint32_t k = 0;
  // Takes whole big-endian pairs and ignores an odd last byte: 00 41 gives A. Surrogate pairs are
  // not joined; each half becomes a character.
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    wchar_t c = static_cast<wchar_t>((uint32_t(bytes[i]) << 8) | bytes[i + 1]);
    if (c == 0) break;
    w[k++] = c;
  }
  w[k] = 0;
  replaceWide(w);
}

Unicode* Unicode::clone() const { return new Unicode(wide_); }

uint16_t* Unicode::toBmpString() const {
  uint32_t n = length();
  uint16_t* out = new uint16_t[n + 1];
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c = static_cast<uint16_t>(wide_[i]);
    uint8_t be[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    // Copying bytes fixes the stored order as big-endian on any host; assigning c would store the
    // host's order.
    std::memcpy(&out[i], be, 2);
  }
  out[n] = 0;
  return out;
}

// BMPString: tag 30, two bytes a character (a wider character keeps its low
// 16 bits), no 0 character.
uint32_t Unicode::getEncodedSize(Buffer* b) const { return fixedWidthSize(b, 30, 2); }

void Unicode::encode(Buffer* b) const { encodeFixedWidth(b, 30, 2); }

bool Unicode::decode(Buffer* b) { return decodeFixedWidth(b, 30, 2, 0xFFFF); }

char* latin1ToUtf8(const char* text) {
  if (!text) return nullptr;
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      // Two bytes cover all of Latin-1: E9 gives C3, A9, and the highest, FF, gives C3, BF.
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return foundation::copyText(out);
}
