// The revoked serial numbers of one CRL, read in place from the CRL body
// (the TBSCertList DER as received, which the cache slot keeps and the
// cache file writes back). Taking a body walks its list once, without
// decoding the entries: the walk checks every entry's frame (SEQUENCE of a
// strict DER INTEGER, a time and optional extensions) and notes a critical
// entry extension nobody understands. A serial is then found by comparing
// its DER INTEGER with each entry's; after a few searches of one body a
// sorted table of the entries' serials answers instead. Only the entry
// found is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MappedFile;
class RevokedCertificate;
class TBSCertList;

// Bytes of a CRL, held in memory or mapped read-only from a file (a
// downloaded CRL stays on disk, so that its size costs no memory), or a
// part of such bytes that keeps the whole alive.
class CrlBytes {
 public:
  ~CrlBytes();
  CrlBytes(const CrlBytes&) = delete;
  CrlBytes& operator=(const CrlBytes&) = delete;

  static std::shared_ptr<const CrlBytes> copyOf(const uint8_t* bytes, uint32_t n);
  // The file of the descriptor (a scratch file of openCrlScratchFile,
  // which no one else can change), mapped; null when the mapping fails or
  // the file does not hold exactly n bytes. The descriptor may be closed
  // afterwards.
  static std::shared_ptr<const CrlBytes> mapFile(int fd, uint32_t n);
  // Bytes [from, from + n) of whole; null when they are not inside it.
  static std::shared_ptr<const CrlBytes> part(const std::shared_ptr<const CrlBytes>& whole,
                                              uint32_t from, uint32_t n);

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  // Says bytes [from, to) are not needed soon: mapped pages are given back
  // (the file gives them again when they are read), so that a walk over a
  // large CRL keeps memory flat. Nothing for bytes in memory.
  void release(uint32_t from, uint32_t to) const;

 private:
  CrlBytes() = default;
  std::shared_ptr<const CrlBytes> whole_;  // a part's owner
  std::vector<uint8_t> copy_;
  std::unique_ptr<MappedFile> map_;
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// An unnamed file of the temporary folder (TMPDIR, else /tmp) for CRL
// bytes kept out of memory, gone once closed. A folder that cannot hold one
// gives way to the user's runtime folder (XDG_RUNTIME_DIR); -1 when neither
// can, *failure (when given) naming the temporary folder and the system's
// reason.
int openCrlScratchFile(std::string* failure = nullptr);
// Appends n bytes to such a file; false when a write fails.
bool writeCrlScratchFile(int fd, const uint8_t* bytes, size_t n);

// The parts of a CertificateList element that fill exactly n bytes: its
// body TBSCertList [tbsStart, tbsEnd), then signatureAlgorithm and
// signatureValue up to the end. False when the frame does not hold.
bool frameCertificateList(const uint8_t* der, uint32_t n, uint32_t* tbsStart, uint32_t* tbsEnd);
// A TBSCertList body without its revokedCertificates element, lengths
// mended, found without walking the list; empty when the body's frame up
// to the list does not hold.
std::vector<uint8_t> crlBodyWithoutList(const uint8_t* der, uint32_t n);

class SerialIndex {
 public:
  // Linear searches of one body before the sorted table is made.
  static constexpr uint32_t kScansBeforeTable = 4;

  // Takes a copy of the body. False, and the index empty, when the bytes
  // are not one TBSCertList element or its revoked list is not well formed.
  bool build(const uint8_t* der, uint32_t length);
  // The same over the bytes themselves, shared and never copied.
  bool build(std::shared_ptr<const CrlBytes> body);
  void clear();

  // The body as taken (empty before build).
  struct View {
    const uint8_t* p = nullptr;
    size_t n = 0;
    const uint8_t* data() const { return p; }
    size_t size() const { return n; }
  };
  View body() const { return body_ ? View{body_->data(), body_->size()} : View{}; }
  // The body's bytes themselves (null before build).
  std::shared_ptr<const CrlBytes> bodyBytes() const { return body_; }
  // The body without its revokedCertificates element, lengths mended: the
  // rest of the CRL decodes from it at a cost that does not grow with the
  // list.
  std::vector<uint8_t> bodyWithoutList() const;
  uint32_t entryCount() const { return count_; }
  // Whether an entry carries a critical extension other than reasonCode,
  // invalidityDate and holdInstructionCode (the CRL then says "not
  // revoked" of no one).
  bool unknownCriticalEntry() const { return unknownCritical_; }
  // Whether the sorted table was made (tests).
  bool sorted() const { return !table_.empty(); }

  // find's answer for a serial the list holds more than once (RFC 5280
  // §5.1.2.6 lists a certificate once): no entry of it is taken alone, and
  // the CRL tells nothing of that serial.
  static constexpr int64_t kListedTwice = -2;

  // The offset in the body of the entry whose serial, as hexadecimal text
  // of normalSerialHex, is serialHex; -1 when none is; kListedTwice when
  // more than one is.
  int64_t find(const std::string& serialHex);
  // Decodes the entry at that offset; false when it does not decode.
  bool entryAt(int64_t offset, RevokedCertificate* out) const;

 private:
  struct Key {
    uint32_t content;  // offset of the serial's INTEGER content
    uint32_t length;   // its length
    uint32_t entry;    // offset of the entry
  };
  // Calls visit(entry offset, serial content offset, serial length) for
  // each entry in list order until it returns true.
  template <typename Visit>
  void eachEntry(Visit&& visit) const;
  void makeTable();

  std::shared_ptr<const CrlBytes> body_;
  uint32_t listStart_ = 0, listEnd_ = 0;  // the list element (both 0 when absent)
  uint32_t count_ = 0;
  bool unknownCritical_ = false;
  uint32_t scans_ = 0;
  std::vector<Key> table_;
};

// The DER INTEGER content of a serial given in the form of normalSerialHex
// ("-" and upper-case hexadecimal without leading zeros); empty when the
// text is not of that form.
std::vector<uint8_t> serialIntegerContent(const std::string& serialHex);

// Takes a CRL body into the index and decodes its other members (all but
// the revoked list) into *head; false when either fails, or when the body
// has no issuer or thisUpdate.
bool takeCrlBody(const uint8_t* der, uint32_t length, SerialIndex* index,
                 std::unique_ptr<TBSCertList>* head);
bool takeCrlBody(std::shared_ptr<const CrlBytes> body, SerialIndex* index,
                 std::unique_ptr<TBSCertList>* head);
