/*
 * Converts between bytes and Base64 text, formats dates, detaches the process from its terminal
 * streams, searches text without regard to case and wraps POSIX semaphores and mutexes. Encoder
 * and decoders share one alphabet, from which the reverse table is built at compile time.
 * base64Decode measures first, then allocates and skips foreign bytes, while base64DecodeInto
 * checks padding and group structure and writes to the caller's buffer. The text functions return
 * new arrays that the caller releases with delete[].
 */
#include "Base64.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character, -1 for every other byte.
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    // Stops at 64 so that the NUL ending kAlphabet keeps the value -1.
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

int b64Value(unsigned char c) { return kDecode.value[c]; }

char* newText(size_t size) {
  char* t = new char[size];
  std::memset(t, 0, size);
  return t;
}
}  // namespace

char* base64Encode(const uint8_t* bytes, uint32_t n) {
  if (!bytes) return nullptr;
  // Every started group of three bytes gives four characters: n = 4 gives (4 + 2) / 3 * 4 = 8. The
  // widening comes before the addition so that a large n does not wrap.
  size_t outLen = (static_cast<size_t>(n) + 2) / 3 * 4;
  char* out = new char[outLen + 2];
  size_t o = 0;
  uint32_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5,
    // 46, which is "TWFu".
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  uint32_t rest = n - i;
  // One left-over byte gives two characters and "==", two give three and "=": 4D alone becomes
  // "TQ==".
  if (rest) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  out[o + 1] = 0;
  return out;
}

uint8_t* base64Decode(const char* text, uint32_t n, uint32_t* outLength) {
  if (!text || n == 0) return nullptr;
  // The first pass counts alphabet characters only, so line breaks and '=' do not affect the size.
  // Seven characters give 3 + 2 = 5 bytes; a single one beyond whole groups has just 6 bits and
  // adds none.
  uint64_t count = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (b64Value(static_cast<unsigned char>(text[i])) >= 0) ++count;
  uint64_t len = count / 4 * 3;
  if (count % 4 == 3)
    len += 2;
  else if (count % 4 == 2)
    len += 1;
  if (outLength) *outLength = static_cast<uint32_t>(len);
  if (len == 0) return nullptr;
  uint8_t* out = new uint8_t[len];
  uint64_t produced = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int v = b64Value(static_cast<unsigned char>(text[i]));
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (produced < len) out[produced] = static_cast<uint8_t>(acc >> bits);
      ++produced;
      // Keeps only the bits not yet written, so acc never holds more than 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  if (produced != len) {
    delete[] out;
    return nullptr;
  }
  return out;
}

uint8_t* base64DecodeString(const char* text, uint32_t* outLength) {
  if (!text) return nullptr;
  return base64Decode(text, static_cast<uint32_t>(std::strlen(text)), outLength);
}

int base64DecodeInto(const char* text, uint8_t* out, uint32_t capacity, uint32_t* length) {
  if (!text || !out || !length) {
    if (length) *length = 0;
    return 0;
  }
  // The input length must be read before *length is reused for the result. Every failure sets
  // *length to 0, though out may already hold some decoded bytes.
  uint32_t n = *length;
  uint32_t produced = 0, acc = 0, group = 0, pads = 0;
  int bits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (group == 0 && pads == 0 && i + 4 <= n) {
      // A whole group of four characters at once; anything else (padding,
      // foreign bytes) takes the character-by-character way below.
      const int a = b64Value(static_cast<unsigned char>(text[i]));
      const int b = b64Value(static_cast<unsigned char>(text[i + 1]));
      const int c = b64Value(static_cast<unsigned char>(text[i + 2]));
      const int d = b64Value(static_cast<unsigned char>(text[i + 3]));
      // Any -1 among the four makes the OR negative, so one test covers them all.
      if ((a | b | c | d) >= 0) {
        // Subtracting cannot wrap, since produced never exceeds capacity.
        if (capacity - produced < 3) {
          *length = 0;
          return 0;
        }
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[produced++] = static_cast<uint8_t>(v >> 16);
        out[produced++] = static_cast<uint8_t>(v >> 8);
        out[produced++] = static_cast<uint8_t>(v);
        // The loop's own increment adds the fourth character.
        i += 3;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding only in the third or fourth position of a group.
      if (group + pads < 2) {
        *length = 0;
        return 0;
      }
      // With two characters read, this '=' is the first of a pair: "TQ=" fails, while "TQ=" and
      // '=' split by a line break pass.
      if (group + pads == 2) {
        // Must be followed (skipping non-alphabet bytes) by another '='.
        uint32_t j = i + 1;
        while (j < n && text[j] != '=' && b64Value(static_cast<unsigned char>(text[j])) < 0) ++j;
        if (j >= n || text[j] != '=') {
          *length = 0;
          return 0;
        }
      }
      ++pads;
      // The group is complete, so its unused bits are dropped and another group may follow.
      if (group + pads == 4) {
        group = 0;
        pads = 0;
        acc = 0;
        bits = 0;
      }
      continue;
    }
    int v = b64Value(c);
    if (v < 0) continue;
    if (pads) {
      *length = 0;
      return 0;
    }  // data after padding inside a group
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    group = (group + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      if (produced >= capacity) {
        *length = 0;
        return 0;
      }
      out[produced++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // The text ended inside a group. Unpadded "TWE" fails here, whereas base64Decode accepts it.
  if (group != 0 || pads != 0) {
    *length = 0;
    return 0;
  }
  *length = produced;
  return 1;
}

char* dateTimeTextDotted(const struct tm* t) {
  if (!t) return nullptr;
  char* s = newText(300);
  // tm counts months from 0 and years from 1900, so tm_mon 0 and tm_year 124 print as 01 and 2024.
  std::snprintf(s, 300, "%.2d.%.2d.%d %.2d:%.2d:%.2d", t->tm_mday, t->tm_mon + 1, t->tm_year + 1900,
                t->tm_hour, t->tm_min, t->tm_sec);
  return s;
}

char* nowTextSlashed() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char* s = newText(300);
  std::snprintf(s, 300, "%.2d/%.2d/%d %.2d:%.2d:%.2d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return s;
}

// Expects day, month, year, then time: "05012024090307" gives "05.01.2024 09:03:07". Anything
// after the 14th character is ignored.
char* dateTimeTextFromDigits(const char* d) {
  if (!d || std::strlen(d) < 14) return nullptr;
  char* s = newText(30);
  std::snprintf(s, 30, "%.2s.%.2s.%.4s %.2s:%.2s:%.2s", d, d + 2, d + 4, d + 8, d + 10, d + 12);
  return s;
}

char* dateTextFromDigits(const char* d) {
  if (!d || std::strlen(d) < 8) return nullptr;
  char* s = newText(20);
  std::snprintf(s, 20, "%.2s.%.2s.%.4s", d, d + 2, d + 4);
  return s;
}

int detachProcess() {
  close(0);
  close(1);
  close(2);
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0) return -1;
  // open takes the lowest free descriptor, normally 0 after the closes above; any other is moved
  // there, because 1 and 2 are copied from 0.
  if (fd != 0) {
    dup2(fd, 0);
    close(fd);
  }
  dup2(0, 1);
  dup2(0, 2);
  return setpgid(0, 0);
}

const char* findSubstringNoCase(const char* text, const char* pattern) {
  if (!text || !pattern || !*text || !*pattern) return nullptr;
  size_t tl = std::strlen(text), pl = std::strlen(pattern);
  if (pl > tl) return nullptr;
  for (size_t i = 0; i + pl <= tl; ++i) {
    size_t k = 0;
    // The casts matter: toupper is undefined for negative char values other than EOF.
    while (k < pl && std::toupper(static_cast<unsigned char>(text[i + k])) ==
                         std::toupper(static_cast<unsigned char>(pattern[k])))
      ++k;
    if (k == pl) return text + i;
  }
  return nullptr;
}

// Private to the process with a count of 1, so the first wait passes at once and the next blocks
// until a post.
Semaphore::Semaphore() { init(0, 1); }
Semaphore::Semaphore(int shared, unsigned value) { init(shared, value); }
Semaphore::~Semaphore() { sem_destroy(&sem_); }
int Semaphore::init(int shared, unsigned value) { return sem_init(&sem_, shared, value); }
int Semaphore::wait() { return sem_wait(&sem_); }
int Semaphore::post() { return sem_post(&sem_); }
int Semaphore::tryWait() { return sem_trywait(&sem_); }

Mutex::Mutex() { init(nullptr); }
Mutex::Mutex(const pthread_mutexattr_t* attr) { init(attr); }
Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }
int Mutex::init(const pthread_mutexattr_t* attr) { return pthread_mutex_init(&mutex_, attr); }
int Mutex::lock() { return pthread_mutex_lock(&mutex_); }
int Mutex::unlock() { return pthread_mutex_unlock(&mutex_); }
// Returns the error number itself, such as EBUSY for a held mutex, unlike Semaphore::tryWait,
// which returns -1 and sets errno.
int Mutex::tryLock() { return pthread_mutex_trylock(&mutex_); }
