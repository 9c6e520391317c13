// The kind of a file given to the verifier, told from its first bytes and,
// for DER, from the headers of its ContentInfo up to the content type of
// the signed data.
//
// Kinds: 0 unreadable (cannot be opened, or shorter than 128 bytes and not
// a whole reply: a refused time-stamp reply is shorter),
// 1 time-stamp response, 2 PKCS#7 signed data (version 1), 3 time-stamp
// token (signed data of version 3 or 4 over another content), 4 m7m MIME
// file, 5 XML document, 6 PDF document, 7 time-stamped data, 8 CMS signed
// data (version 3 or 4 over data or signed data), 255 unknown.
//
// XML is told in each form XML 1.0 lets a document take: UTF-8 (or any
// encoding whose ASCII bytes stand for themselves) opening with "<" or
// holding "<?xml version", the same after a UTF-8 byte-order mark, and
// UTF-16 in either byte order after its byte-order mark or opening with a
// declaration.
//
// The DER headers are walked, never decoded whole: digestAlgorithms is
// skipped by its length (or, in BER, element by element), so the content
// type is found however far it lies; a file is read further only as far
// as the walk needs. A header that does not decode gives 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Buffer;

namespace verify {

enum InputKind : uint8_t {
  kKindUnreadable = 0,
  kKindTimeStampReply = 1,
  kKindPkcs7 = 2,
  kKindTimeStampToken = 3,
  kKindM7m = 4,
  kKindXml = 5,
  kKindPdf = 6,
  kKindTimeStampedData = 7,
  kKindCms = 8,
  kKindUnknown = 255,
};

// Bytes read to tell a file's kind; a shorter file is unreadable.
constexpr size_t kKindProbeLength = 128;

// The kind of the file at path. A file whose first byte is not 0x30 and
// that is no MIME, XML or PDF file is read whole as PEM.
uint8_t detectInputKind(const std::string& path);
// The same; for signed data (kinds 2 and 8) carriesContent tells whether
// the envelope holds its content (false only when it is plainly detached).
uint8_t detectInputKind(const std::string& path, bool* carriesContent);
// The same over a descriptor the caller opened and keeps, read with pread
// (where it stands is left as it was); the path is never opened.
uint8_t detectDescriptorKind(int fd, bool* carriesContent);

// The kind of the bytes from the buffer's read position to its end (no
// MIME test, no PEM); the read position is left where it was.
uint8_t detectBufferKind(const Buffer& b);
uint8_t detectBytesKind(const uint8_t* bytes, size_t n);

}  // namespace verify
