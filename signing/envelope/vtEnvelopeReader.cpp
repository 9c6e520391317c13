/*
 * Streams one PKCS#7 structure through a fixed buffer and builds the header bytes that precede an
 * encrypted content. Every byte the reader takes goes through fill(), and offset_ moves together
 * with pos_, so a stack of open frames can tell from offsets where each definite element ends.
 * head() opens frames down to the content and leaves them open; content() works on that same stack
 * and, once the content is used up, has the trailer close them in reverse order. A fault is
 * sticky: the first one is kept and the reader never resumes. The small elements are collected
 * whole and then parsed in memory, while the content is copied straight from the buffer to the
 * caller.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vtDer.h"
#include "vtEnvelope.h"

namespace vt::env {

namespace {

// The largest request made of fill() is a header of 2 + 8 octets, so this size serves throughput;
// longer elements are copied in several rounds.
constexpr size_t kBufferBytes = 64u << 10;
// Bounds the recursion of raw(), which goes one level down for each indefinite length nested in
// another.
constexpr int kMaxDepth = 32;
// Bit 0x20 marks a constructed element, so 0x24 is the OCTET STRING tag 0x04 in its form made of
// pieces.
constexpr uint8_t kSequence = 0x30, kSet = 0x31, kOid = 0x06, kInteger = 0x02, kOctets = 0x04,
                  kConstructedOctets = 0x24, kKeyIdentifier = 0x80;

}  // namespace

// The view shrinks from the front as it is read, so an empty view gives 0, the end. The bytes
// belong to the caller and must outlive the source.
ssize_t MemorySource::read(char* buf, size_t size) {
  const size_t n = std::min(size, bytes_.size());
  std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

// Loops over short reads, as pipes give them, so that fewer bytes than asked for mean the end. An
// error after some bytes gives -1 and those bytes are not reported.
ssize_t FdSource::read(char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Reader::Reader(Source& source, uint64_t limit) : source_(source), limit_(limit) {
  buf_.resize(kBufferBytes);
}

// Returns false so that callers can fail and return in one expression. The first fault wins: a
// read error is not overwritten when the callers above report a malformed structure because of it.
bool Reader::fail(Fault f) {
  if (fault_ == Fault::kNone) fault_ = f;
  state_ = State::kFailed;
  return false;
}

// At least n unread bytes in the buffer (n <= its size); false at the end of
// the source or on a read error (fault set then).
bool Reader::fill(size_t n) {
  if (end_ - pos_ >= n) return true;
  // Unread bytes move to the front to make room, so a pointer into buf_ taken before a call to
  // fill() is stale after it.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n) {
    const ssize_t got = source_.read(buf_.data() + end_, buf_.size() - end_);
    if (got < 0) return fail(Fault::kRead);
    if (got == 0) return false;
    end_ += static_cast<size_t>(got);
  }
  return true;
}

// Only looks: close() is what consumes the two zero octets. False can also mean a read error or
// the end of the source, so callers check fault_ before taking it as "more content".
bool Reader::peekEndOfContents() { return fill(2) && buf_[pos_] == 0 && buf_[pos_ + 1] == 0; }

// Tag and length octets; a definite length must fit what encloses it and the
// envelope's limit.
bool Reader::header(uint8_t& tag, bool& indefinite, uint64_t& length) {
  if (!fill(2)) return fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_);
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  tag = p[0];
  // Low bits all set announce a tag number in further octets, which no element read here uses. Tag
  // 0 belongs to the end-of-contents mark and is no element.
  if ((tag & 0x1F) == 0x1F || tag == 0) return fail(Fault::kMalformed);
  size_t used = 2;
  indefinite = false;
  length = p[1];
  if (p[1] == 0x80) {
    // An indefinite length is ended by a mark among nested elements, which a primitive value does
    // not have.
    if (!(tag & 0x20)) return fail(Fault::kMalformed);
    indefinite = true;
    length = 0;
  } else if (p[1] > 0x80) {
    const size_t n = p[1] & 0x7F;
    if (n > 8) return fail(Fault::kMalformed);
    if (!fill(2 + n)) return fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_);
    // The second fill() may have moved the bytes, so the pointer is taken again. Example: 04 82 01
    // 00 has n = 2, giving length 0x0100 = 256 and used = 4.
    p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
    length = 0;
    for (size_t i = 0; i < n; ++i) {
      if (length >> 56) return fail(Fault::kMalformed);
      length = (length << 8) | p[2 + i];
    }
    used += n;
  }
  pos_ += used;
  offset_ += used;
  // This must come before the subtraction below, which would wrap around if offset_ were past the
  // limit.
  if (offset_ > limit_) return fail(Fault::kMalformed);
  if (!indefinite) {
    if (length > limit_ - offset_) return fail(Fault::kMalformed);
    // Only the innermost frame is compared. An element that overruns a definite frame through an
    // indefinite one in between is caught when the outer frame is next read from or closed, since
    // offset_ is then past its end.
    if (!frames_.empty() && !frames_.back().indefinite &&
        (offset_ > frames_.back().end || length > frames_.back().end - offset_))
      return fail(Fault::kMalformed);
  } else if (!frames_.empty() && !frames_.back().indefinite && offset_ > frames_.back().end) {
    return fail(Fault::kMalformed);
  }
  return true;
}

// Enters a constructed element with the given tag.
bool Reader::open(uint8_t wantTag) {
  uint8_t tag;
  bool indefinite;
  uint64_t length;
  if (!header(tag, indefinite, length)) return false;
  if (tag != wantTag) return fail(Fault::kMalformed);
  // header() has checked the length against the limit, so the sum cannot overflow. For an
  // indefinite length it is 0 and the end is not used.
  frames_.push_back(Frame{indefinite, offset_ + length});
  return true;
}

// True when the innermost open element has no more content.
bool Reader::atEnd() {
  // Needs at least one open frame. For an indefinite frame, false may also come from a failed
  // read.
  const Frame& f = frames_.back();
  return f.indefinite ? peekEndOfContents() : offset_ == f.end;
}

bool Reader::close() {
  if (frames_.empty()) return fail(Fault::kMalformed);
  const Frame f = frames_.back();
  if (f.indefinite) {
    if (!peekEndOfContents()) return fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_);
    pos_ += 2;
    // Both counters move, or the end offsets of the enclosing definite frames would no longer
    // match.
    offset_ += 2;
  } else if (offset_ != f.end) {
    // Bytes left over inside a definite element are a fault, so an unexpected extra field is
    // refused here and not skipped.
    return fail(Fault::kMalformed);
  }
  frames_.pop_back();
  return true;
}

// Appends one whole element (header and content, nested indefinite lengths
// included) to out, spending at most `budget` bytes.
bool Reader::raw(std::string& out, size_t& budget, int depth) {
  if (depth > kMaxDepth) return fail(Fault::kMalformed);
  const uint64_t start = offset_;
  uint8_t tag;
  bool indefinite;
  uint64_t length;
  if (!header(tag, indefinite, length)) return false;
  const size_t headerBytes = static_cast<size_t>(offset_ - start);
  if (headerBytes > budget) return fail(Fault::kTooLarge);
  // The header's bytes are the last ones consumed: header() refills the
  // buffer only before it consumes anything.
  out.append(buf_.data() + pos_ - headerBytes, headerBytes);
  budget -= headerBytes;
  if (!indefinite) {
    // Checked before anything is copied, so a huge declared length costs no memory.
    if (length > budget) return fail(Fault::kTooLarge);
    budget -= static_cast<size_t>(length);
    for (uint64_t left = length; left > 0;) {
      // One byte is enough to go on: each round takes whatever the buffer holds, which lets an
      // element be longer than the buffer.
      if (!fill(1)) return fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_);
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, end_ - pos_));
      out.append(buf_.data() + pos_, take);
      pos_ += take;
      offset_ += take;
      left -= take;
    }
    return true;
  }
  // The frame makes header() stop measuring the children against the outer definite frame and
  // gives close() its end mark to check.
  frames_.push_back(Frame{true, 0});
  while (!peekEndOfContents()) {
    if (fault_ != Fault::kNone) return false;
    if (!raw(out, budget, depth + 1)) return false;
  }
  if (budget < 2) return fail(Fault::kTooLarge);
  budget -= 2;
  out.append(2, '\0');
  return close();
}

// One whole element of at most `budget` bytes.
bool Reader::element(std::string& out, size_t budget) {
  out.clear();
  return raw(out, budget, 0);
}

namespace {

// The DER of a whole element read back for its parts.
bool parse(const std::string& bytes, der::Element& e) {
  // The size comparison refuses bytes left over after the element.
  return der::read(bytes, e) && e.whole.size() == bytes.size();
}

// Reads one or two octets as unsigned: 02 01 02 gives 2, and 02 01 FF gives 255 and not -1, which
// the callers' version checks then turn away.
bool smallInteger(const der::Element& e, long& value) {
  if (e.tag != kInteger || e.content.empty() || e.content.size() > 2) return false;
  value = 0;
  for (unsigned char c : e.content) value = (value << 8) | c;
  return true;
}

// A key transport RecipientInfo (version 0 or 2) into out; kUnsupportedRecipient
// for the other kinds, which are skipped.
Fault recipient(const der::Element& ri, Recipient& out) {
  if (ri.tag != kSequence) return Fault::kUnsupportedRecipient;  // [1], [2], [3], [4]: other kinds
  std::vector<der::Element> f;
  // The four fields are version, recipient name, key-encryption algorithm and encrypted key. A
  // SEQUENCE with another count is malformed, which ends the whole read, while another version is
  // merely skipped.
  if (!der::children(ri, f) || f.size() != 4) return Fault::kMalformed;
  long version = -1;
  if (!smallInteger(f[0], version)) return Fault::kMalformed;
  if (version != 0 && version != 2) return Fault::kUnsupportedRecipient;
  std::vector<der::Element> ias, alg;
  if (f[1].tag == kSequence) {
    if (!der::children(f[1], ias) || ias.size() != 2 || ias[0].tag != kSequence ||
        ias[1].tag != kInteger)
      return Fault::kMalformed;
    out.issuerAndSerial.assign(f[1].whole);
  } else if (f[1].tag == kKeyIdentifier) {
    if (f[1].content.empty()) return Fault::kMalformed;
    // Just the octets, without tag and length, unlike the issuer and serial number, which keep
    // their full DER.
    out.subjectKeyId.assign(f[1].content);
  } else {
    return Fault::kMalformed;
  }
  if (f[2].tag != kSequence || !der::children(f[2], alg) || alg.empty() || alg.size() > 2 ||
      alg[0].tag != kOid)
    return Fault::kMalformed;
  std::string key;
  if (!der::octetString(f[3], key)) return Fault::kMalformed;
  out.keyAlgorithm.assign(alg[0].whole);
  out.encryptedKey = std::move(key);
  return Fault::kNone;
}

// The key transport recipients of a RecipientInfos SET; the other kinds are
// skipped, but one at least must be of this kind.
Fault recipients(const der::Element& set, std::vector<Recipient>& out) {
  std::vector<der::Element> infos;
  if (set.tag != kSet || !der::children(set, infos) || infos.empty()) return Fault::kMalformed;
  for (const auto& ri : infos) {
    Recipient r;
    const Fault f = recipient(ri, r);
    if (f == Fault::kUnsupportedRecipient) continue;
    // One malformed key transport entry rejects the list, even when a usable recipient came before
    // it.
    if (f != Fault::kNone) return f;
    out.push_back(std::move(r));
  }
  return out.empty() ? Fault::kUnsupportedRecipient : Fault::kNone;
}

bool algorithmIdentifier(const der::Element& e) {
  std::vector<der::Element> parts;
  return e.tag == kSequence && der::children(e, parts) && !parts.empty() && parts.size() <= 2 &&
         parts[0].tag == kOid;
}

}  // namespace

// The content's first header: a primitive string (its octets follow) or a
// constructed one (pieces follow); nothing at all when the enclosing element
// ends here.
bool Reader::startContent(uint8_t primitiveTag, uint8_t constructedTag) {
  // These values describe an empty content, so when the element ends here content() goes straight
  // to the trailer.
  left_ = 0;
  state_ = State::kPrimitive;
  if (atEnd()) return fault_ == Fault::kNone;
  uint8_t tag;
  bool indefinite;
  uint64_t length;
  if (!header(tag, indefinite, length)) return false;
  if (tag == primitiveTag) {
    left_ = length;
  } else if (tag == constructedTag) {
    frames_.push_back(Frame{indefinite, offset_ + length});
    // Counts the content's own frame too; content() compares against it to tell a nested piece's
    // end from the end of the content.
    contentFrames_ = frames_.size();
    state_ = State::kPieces;
  } else {
    return fail(Fault::kMalformed);
  }
  return true;
}

// Runs once, on a fresh reader; a second call is a fault. On failure `out` may be partly filled.
// On success the frames around the content stay open for content() and the trailer.
Fault Reader::head(Head& out) {
  out = Head{};
  if (state_ != State::kStart) return fail(Fault::kMalformed), fault_;
  std::string bytes;
  der::Element e;
  // ContentInfo { contentType, [0] EXPLICIT content }
  if (!open(kSequence) || !element(bytes, kMaxSmallElementBytes)) return fault_;
  if (!parse(bytes, e) || e.tag != kOid) return fail(Fault::kMalformed), fault_;
  if (e.whole == der::oid(kOidEnvelopedData))
    kind_ = Kind::kEnveloped;
  else if (e.whole == der::oid(kOidSignedData))
    kind_ = Kind::kSigned;
  else if (e.whole == der::oid(kOidSignedAndEnvelopedData))
    kind_ = Kind::kSignedAndEnveloped;
  else
    return fail(Fault::kNotEnveloped), fault_;
  out.kind = kind_;
  // The [0] wrapper and the structure's SEQUENCE. With the ContentInfo they are the three frames
  // that the trailer closes last.
  if (!open(0xA0) || !open(kSequence)) return fault_;
  if (!element(out.version, kMaxSmallElementBytes)) return fault_;
  long version = -1;
  if (!parse(out.version, e) || !smallInteger(e, version) || version < 0 || version > 5)
    return fail(Fault::kMalformed), fault_;

  if (kind_ == Kind::kSigned) {
    // digestAlgorithms, encapContentInfo { eContentType, [0] EXPLICIT eContent? }
    if (!element(out.digestAlgorithms, kMaxSmallElementBytes)) return fault_;
    if (!parse(out.digestAlgorithms, e) || e.tag != kSet) return fail(Fault::kMalformed), fault_;
    if (!open(kSequence) || !element(bytes, kMaxSmallElementBytes)) return fault_;
    if (!parse(bytes, e) || e.tag != kOid) return fail(Fault::kMalformed), fault_;
    out.contentType = bytes;
    // No [0] after the type means the signed content is kept elsewhere. content() then gives no
    // bytes but must still be called, as it reads the certificates and signer infos.
    if (atEnd()) {
      if (fault_ != Fault::kNone) return fault_;
      out.detached = true;
      left_ = 0;
      state_ = State::kPrimitive;
      return Fault::kNone;
    }
    if (!open(0xA0)) return fault_;
    explicitContent_ = true;
    // An empty [0] is refused here because startContent() would take it for an empty content.
    if (atEnd()) return fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_), fault_;
    return startContent(kOctets, kConstructedOctets) ? Fault::kNone : fault_;
  }

  // version, originatorInfo [0]? (enveloped only), recipientInfos
  if (!element(bytes, kMaxRecipientsBytes)) return fault_;
  if (!parse(bytes, e)) return fail(Fault::kMalformed), fault_;
  // For the signed and enveloped kind a [0] in this place is not skipped and fails below as
  // something other than a SET.
  if (e.tag == 0xA0 && kind_ == Kind::kEnveloped) {  // originator certificates and CRLs: not needed
    if (!element(bytes, kMaxRecipientsBytes)) return fault_;
    if (!parse(bytes, e)) return fail(Fault::kMalformed), fault_;
  }
  const Fault rf = recipients(e, out.recipients);
  if (rf != Fault::kNone) return fail(rf), fault_;
  // In this kind the digest algorithms come after the recipients, whereas in signed data they come
  // first.
  if (kind_ == Kind::kSignedAndEnveloped) {
    if (!element(out.digestAlgorithms, kMaxSmallElementBytes)) return fault_;
    if (!parse(out.digestAlgorithms, e) || e.tag != kSet) return fail(Fault::kMalformed), fault_;
  }
  // EncryptedContentInfo { contentType, algorithm, [0] IMPLICIT encryptedContent? }
  if (!open(kSequence) || !element(bytes, kMaxSmallElementBytes)) return fault_;
  if (!parse(bytes, e) || e.tag != kOid) return fail(Fault::kMalformed), fault_;
  out.contentType = bytes;
  if (!element(bytes, kMaxSmallElementBytes)) return fault_;
  std::vector<der::Element> alg;
  if (!parse(bytes, e) || !algorithmIdentifier(e) || !der::children(e, alg))
    return fail(Fault::kMalformed), fault_;
  out.cipher.assign(alg[0].whole);
  // The whole element is kept, header included: an 8-octet initialisation vector is stored as the
  // 10 bytes 04 08 and the vector.
  if (alg.size() == 2) out.cipherParameters.assign(alg[1].whole);
  // IMPLICIT tagging replaces the outer tag, so 0x80 and 0xA0 stand where 0x04 and 0x24 would.
  // Pieces inside keep the ordinary OCTET STRING tags.
  return startContent(0x80, 0xA0) ? Fault::kNone : fault_;
}

// certificates [0]?, crls [1]?, signerInfos: the end of the signed kinds.
bool Reader::signedTail() {
  der::Element e;
  std::string bytes;
  // At most three elements, the last being the SET. The tests on tail_ impose the order:
  // certificates after CRLs, or a second list of either kind, are refused. Example: A1 then 31 is
  // a list of CRLs and the signer infos, with no certificates.
  for (int i = 0; i < 3; ++i) {
    if (!element(bytes, i < 2 ? kMaxCertificatesBytes : kMaxRecipientsBytes)) return false;
    if (!parse(bytes, e)) return fail(Fault::kMalformed);
    if (e.tag == 0xA0 && tail_.certificates.empty() && tail_.crls.empty()) {
      tail_.certificates = std::move(bytes);
    } else if (e.tag == 0xA1 && tail_.crls.empty()) {
      tail_.crls = std::move(bytes);
    } else if (e.tag == kSet) {
      tail_.signerInfos = std::move(bytes);
      return true;
    } else {
      return fail(Fault::kMalformed);
    }
  }
  return fail(Fault::kMalformed);
}

// After the content: the ends of the elements around it, what follows it in
// each kind (unprotected attributes [1] of an enveloped data; certificates,
// CRLs and signer infos of the signed kinds), the ends of the structure, its
// [0] and the ContentInfo, and nothing after them.
bool Reader::trailer() {
  // Detached content never opened this frame, so closing it then would take the wrong one.
  if (kind_ == Kind::kSigned && explicitContent_ && !close()) return false;  // [0] EXPLICIT
  if (!close()) return false;  // EncryptedContentInfo or EncapsulatedContentInfo
  if (kind_ == Kind::kEnveloped) {
    if (!atEnd()) {
      if (fault_ != Fault::kNone) return false;
      std::string attrs;
      der::Element e;
      if (!element(attrs, kMaxSmallElementBytes)) return false;
      // The unprotected attributes are checked for their tag and dropped. A further element after
      // them makes the next close() fail.
      if (!parse(attrs, e) || e.tag != 0xA1) return fail(Fault::kMalformed);
    }
  } else if (!signedTail()) {
    return false;
  }
  if (!close() || !close() || !close()) return false;
  if (fill(1)) return fail(Fault::kMalformed);  // bytes after the ContentInfo
  // fill() also gives false on a read error, which must not pass for a clean end of the file.
  return fault_ == Fault::kNone;
}

ssize_t Reader::content(char* buf, size_t size) {
  while (true) {
    switch (state_) {
      case State::kStart:
      // After a failure this keeps the earlier fault; before head() it records a malformed one.
      case State::kFailed: fail(Fault::kMalformed); return -1;
      case State::kDone: return 0;
      case State::kPrimitive:
      case State::kPieces: break;
    }
    if (left_ > 0) {
      // With a zero size the content is not over, so 0 tells the end only to a caller that offers
      // room.
      if (size == 0) return 0;
      if (!fill(1)) {
        fail(fault_ == Fault::kNone ? Fault::kMalformed : fault_);
        return -1;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>({left_, end_ - pos_, size}));
      std::memcpy(buf, buf_.data() + pos_, take);
      pos_ += take;
      offset_ += take;
      left_ -= take;
      return static_cast<ssize_t>(take);
    }
    if (state_ == State::kPieces) {
      if (!atEnd()) {
        if (fault_ != Fault::kNone) return -1;
        uint8_t tag;
        bool indefinite;
        uint64_t length;
        if (!header(tag, indefinite, length)) return -1;
        if (tag == kConstructedOctets) {  // a piece made of pieces
          // Equals the number of nested pieces already open: 0 directly inside the content, so the
          // sixteenth level is still entered and the seventeenth refused.
          if (frames_.size() - contentFrames_ >= kMaxPieceDepth) {
            fail(Fault::kTooLarge);
            return -1;
          }
          frames_.push_back(Frame{indefinite, offset_ + length});
          continue;
        }
        if (tag != kOctets) {
          fail(Fault::kMalformed);
          return -1;
        }
        // An empty piece (04 00) leaves this at 0 and the loop moves to the next one; returning
        // would give a 0 that reads as the end.
        left_ = length;
        continue;
      }
      if (!close()) return -1;
      // Example: with the content as frame 5, a nested piece is frame 6. Closing it leaves 5 and
      // reading goes on; closing the content leaves 4 and falls through to the trailer.
      if (frames_.size() >= contentFrames_) continue;  // back in the enclosing piece
    }
    // Bytes already handed out are provisional until this succeeds: a truncated or malformed end
    // still gives -1 after all the content was delivered.
    if (!trailer()) return -1;
    state_ = State::kDone;
    return 0;
  }
}

// Built from the inside out, as each header needs the length of what it encloses. The lengths are
// definite, so exactly encryptedLength bytes must follow the prefix.
std::string envelopePrefix(const std::string& issuerAndSerial, const std::string& encryptedKey,
                           const std::string& iv, uint64_t encryptedLength) {
  // The issuer and serial number go in unchanged and must be a complete SEQUENCE; version 0 is the
  // one that goes with this form of name.
  const std::string ri =
      der::seq(der::integer(0) + issuerAndSerial + der::algorithm("1.2.840.113549.1.1.1") +
               der::octets(encryptedKey));
  const std::string algorithm = der::seq(der::oid(kOidDesEde3Cbc) + der::octets(iv));
  const std::string contentHeader = der::header(0x80, static_cast<size_t>(encryptedLength));
  const std::string eciHead = der::oid("1.2.840.113549.1.7.1") + algorithm + contentHeader;
  // The encrypted bytes are counted but not in the string, so each enclosing length adds them
  // again. Example: an 8-octet vector and 1000 encrypted bytes give 11 + 22 + 4 = 37 bytes of head
  // and a length of 1037; eci is then 41 bytes long and stands for 1041.
  const uint64_t eciLength = eciHead.size() + encryptedLength;
  const std::string eci = der::header(0x30, static_cast<size_t>(eciLength)) + eciHead;
  const std::string edHead = der::integer(0) + der::set(ri);
  const uint64_t edLength = edHead.size() + eci.size() + encryptedLength;
  const std::string ed = der::header(0x30, static_cast<size_t>(edLength)) + edHead + eci;
  const uint64_t explicitLength = ed.size() + encryptedLength;
  const std::string inner =
      der::oid(kOidEnvelopedData) + der::header(0xA0, static_cast<size_t>(explicitLength)) + ed;
  return der::header(0x30, static_cast<size_t>(inner.size() + encryptedLength)) + inner;
}

}  // namespace vt::env
