/*
 * Turns texts, dates, bytes and object numbers into the forms a PDF needs, and finds bytes in a
 * file. The routines share no mutable state and can be called in any order. Those that report
 * failure with false still leave `out` defined: the input unchanged for a text, empty for deflate.
 * The file search reads through one fixed buffer and carries its progress from one read to the
 * next.
 */
#include "pdfutils.h"

#include <fcntl.h>
#include <unistd.h>
#include <uninorm.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "OwnedFile.h"
#include "vtCrypto.h"
#include "vtFileIO.h"

namespace qx {

bool toPdfText(std::string_view utf8, std::string& out) {
  // Only valid UTF-8 is converted.
  for (size_t i = 0; i < utf8.size();) {
    int32_t cp = 0;
    size_t len = 0;
    if (vtUtf8Decode(reinterpret_cast<const unsigned char*>(utf8.data()) + i, utf8.size() - i, &cp,
                     &len) != 0) {
      out.assign(utf8);
      return false;
    }
    i += len;
  }
  // Composing first lets a letter and its separate accent survive the step to one byte: e followed
  // by U+0301 becomes U+00E9, byte E9. Otherwise the accent alone would turn into '?'.
  size_t n = 0;
  uint8_t* nfc = u8_normalize(UNINORM_NFC, reinterpret_cast<const uint8_t*>(utf8.data()),
                              utf8.size(), nullptr, &n);
  if (!nfc && !utf8.empty()) {
    out.assign(utf8);
    return false;
  }
  std::string text(reinterpret_cast<const char*>(nfc), n);
  std::free(nfc);
  size_t length = text.size();
  vtUtf8ToLatin1(text.data(), &length);
  text.resize(length);
  out = std::move(text);
  return true;
}

std::string pdfLiteral(std::string_view bytes) {
  std::string s = "(";
  for (unsigned char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      s.push_back('\\');
      s.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      // Room for the backslash, three digits and the NUL. Padding to three digits keeps a digit
      // that follows in the text out of the escape: a newline and then 7 gives \0127.
      char oct[5];
      std::snprintf(oct, sizeof oct, "\\%03o", c);
      s += oct;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  s.push_back(')');
  return s;
}

PdfDates pdfDates(std::time_t now) {
  PdfDates d;
  std::tm utc{}, local{};
  gmtime_r(&now, &utc);
  localtime_r(&now, &local);
  char buf[128];
  std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S+00'00'", &utc);
  d.pdf = buf;
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &local);
  d.display = buf;
  return d;
}

bool deflateBytes(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  uLongf cap = compressBound(static_cast<uLong>(in.size()));
  out.resize(cap);
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    out.clear();
    return false;
  }
  out.resize(cap);
  return true;
}

std::vector<std::pair<int64_t, int64_t>> numberRuns(const std::vector<int64_t>& sorted) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t n : sorted) {
    // 3, 4, 5, 9 gives (3, 3) and (9, 1): the first run expects 3 + 3 = 6 next, and 9 is not that.
    if (!runs.empty() && runs.back().first + runs.back().second == n)
      ++runs.back().second;
    else
      runs.emplace_back(n, 1);
  }
  return runs;
}

void appendHex(std::string& out, const unsigned char* bytes, size_t count) {
  static const char* const kHex = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
}

int64_t findInFile(const std::string& path, std::string_view text) {
  if (text.empty()) return 0;
  int fd = foundation::openRegularFile(path.c_str(), O_RDONLY);
  if (fd < 0) return -2;
  // Knuth-Morris-Pratt: linear in the file, whatever the text.
  std::vector<size_t> fail(text.size(), 0);
  // For "abab" the table is 0, 0, 1, 2: the length of the longest proper prefix that also ends at
  // each position, where matching resumes after a mismatch.
  for (size_t i = 1, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != text[k]) k = fail[k - 1];
    if (text[i] == text[k]) ++k;
    fail[i] = k;
  }
  std::vector<char> buf(1 << 20);
  int64_t offset = 0;
  // Kept across reads, so a match may begin in one piece and end in the next.
  size_t k = 0;
  for (;;) {
    ssize_t n = vt::io::readFull(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return -2;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      while (k > 0 && buf[static_cast<size_t>(i)] != text[k]) k = fail[k - 1];
      if (buf[static_cast<size_t>(i)] == text[k]) ++k;
      if (k == text.size()) {
        ::close(fd);
        // A 4-byte text ending at i = 1 of the second piece starts at 1048576 + 1 + 1 - 4 =
        // 1048574, inside the first piece.
        return offset + i + 1 - static_cast<int64_t>(text.size());
      }
    }
    offset += n;
  }
  ::close(fd);
  return -1;
}

std::string dec(int64_t v) { return std::to_string(v); }

}  // namespace qx
