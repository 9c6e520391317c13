// PKCS#7 enveloped data (".p7e"), signed data (".p7m") and signed and
// enveloped data: a streaming reader of the three, and the writer's pieces of
// the first. The reader takes DER or BER (definite or indefinite lengths, the
// content whole or in OCTET STRING pieces, constructed pieces nested up to
// kMaxPieceDepth deep) and never holds more than one bounded element in
// memory besides the recipients, certificates and signer infos: the content
// is handed out piece by piece as it is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::env {

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kOidSignedAndEnvelopedData = "1.2.840.113549.1.7.4";
constexpr const char* kOidDesEde3Cbc = "1.2.840.113549.3.7";

// Longest recipient list (and signer infos), content-encryption algorithm
// and trailing attributes, and certificate or CRL list the reader takes
// (bytes of each element).
inline constexpr size_t kMaxRecipientsBytes = 1u << 20;
inline constexpr size_t kMaxSmallElementBytes = 64u << 10;
inline constexpr size_t kMaxCertificatesBytes = 8u << 20;
// Deepest nesting of constructed OCTET STRING pieces inside the encrypted
// content (a piece made of pieces counts one level).
inline constexpr size_t kMaxPieceDepth = 16;

// Where the envelope's bytes come from, in order.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes (fewer only at the end); 0 at the end; -1 on a read
  // error (errno set).
  virtual ssize_t read(char* buf, size_t size) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  ssize_t read(char* buf, size_t size) override;

 private:
  std::string_view bytes_;
};

// An open file, read from its current position; the descriptor stays the
// caller's.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t read(char* buf, size_t size) override;

 private:
  int fd_;
};

enum class Fault {
  kNone,
  kRead,                  // the source failed (errno set)
  kNotEnveloped,          // a ContentInfo of a type not read here
  kMalformed,             // not a well-formed structure of its type
  kUnsupportedRecipient,  // no RecipientInfo is a key transport one (the
                          // others are skipped)
  kTooLarge,              // an element over the reader's limits
};

enum class Kind { kEnveloped, kSigned, kSignedAndEnveloped };

// A key transport recipient: its certificate named by issuer and serial
// number or by subject key identifier (one of the two is set).
struct Recipient {
  std::string issuerAndSerial;  // DER of the IssuerAndSerialNumber
  std::string subjectKeyId;     // the key identifier's octets
  std::string keyAlgorithm;     // DER of the key-encryption algorithm's OID
  std::string encryptedKey;     // the encrypted content-encryption key
};

struct Head {
  Kind kind = Kind::kEnveloped;
  std::vector<Recipient> recipients;  // enveloped kinds
  std::string version;                // DER of the structure's version
  std::string digestAlgorithms;       // DER of the SET (signed kinds)
  std::string contentType;            // DER of the content's type OID
  std::string cipher;                 // DER of the content-encryption algorithm's OID
  std::string cipherParameters;       // DER of its parameters ("" when absent)
  bool detached = false;              // signed data that carries no content
};

// What follows the content in the signed kinds (DER or BER of each element
// as read, "" when absent).
struct Tail {
  std::string certificates;  // [0]
  std::string crls;          // [1]
  std::string signerInfos;   // SET OF SignerInfo
};

// Reads one ContentInfo of type envelopedData, signedData or
// signedAndEnvelopedData from `source`: head() first, then content() until it
// gives 0; then tail() holds what followed the content. Nothing beyond the
// ContentInfo may follow. `limit` bounds the whole file (its size when
// known).
class Reader {
 public:
  explicit Reader(Source& source, uint64_t limit = UINT64_MAX);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Everything up to the content. kNone on success.
  Fault head(Head& out);
  // The next content bytes (encrypted for the enveloped kinds) into buf:
  // their count (> 0); 0 when the content is over and the rest of the file
  // was read and checked; -1 on a fault (fault() tells which).
  ssize_t content(char* buf, size_t size);
  Fault fault() const { return fault_; }
  // After content() gave 0.
  const Tail& tail() const { return tail_; }

 private:
  struct Frame {
    bool indefinite;
    uint64_t end;  // offset just past the content (definite only)
  };
  bool fill(size_t n);
  bool peekEndOfContents();
  bool header(uint8_t& tag, bool& indefinite, uint64_t& length);
  bool open(uint8_t wantTag);
  bool close();
  bool atEnd();
  bool raw(std::string& out, size_t& budget, int depth);
  bool element(std::string& out, size_t budget);
  bool startContent(uint8_t primitiveTag, uint8_t constructedTag);
  bool signedTail();
  bool trailer();
  bool fail(Fault f);

  Source& source_;
  uint64_t limit_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
  uint64_t offset_ = 0;       // envelope offset of buf_[pos_]
  std::vector<Frame> frames_;
  Fault fault_ = Fault::kNone;
  enum class State { kStart, kPrimitive, kPieces, kDone, kFailed } state_ = State::kStart;
  uint64_t left_ = 0;  // bytes left in the current content piece
  size_t contentFrames_ = 0;  // open frames up to the content's own
  Kind kind_ = Kind::kEnveloped;
  bool explicitContent_ = false;  // signed content inside its [0] EXPLICIT
  Tail tail_;
};

// DER pieces of an enveloped data for one key transport recipient, with
// des-ede3-cbc: the file is prefix + the encrypted content. `issuerAndSerial`
// is the DER of the recipient's IssuerAndSerialNumber.
std::string envelopePrefix(const std::string& issuerAndSerial, const std::string& encryptedKey,
                           const std::string& iv, uint64_t encryptedLength);

}  // namespace vt::env
