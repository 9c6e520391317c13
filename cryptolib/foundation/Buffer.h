// DER/BER byte buffer: one growable block with a read position and a write
// end. Every record encodes into and decodes from it.
//
// Reading is bounded by the data held (the length): a read never looks at
// bytes beyond the write end, and a typed reader fails when an element's
// declared length runs past the data. The byte at data[capacity] is a guard
// of value 1 that getByte()/peekByte() answer at the end of the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

class ObjectIdentifier;
class OctetRuns;

class Buffer {
 public:
  Buffer();
  explicit Buffer(uint32_t capacity);
  // An empty buffer with storage as large as other's capacity (no content).
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer&) = delete;
  virtual ~Buffer();

  // ---- storage -------------------------------------------------------
  void reserve(uint32_t n);
  bool atEnd() const { return position_ >= length_; }
  bool isFull() const { return length_ >= capacity_; }
  void clear() {
    position_ = 0;
    length_ = 0;
  }
  uint32_t getCapacity() const { return capacity_; }
  void setCapacity(uint32_t n);
  // Zeroes all the storage the buffer owns and empties it (keeps the
  // storage). For buffers that held keys, passwords or their plaintext.
  void wipe();
  void setLength(uint32_t n);
  void setPosition(uint32_t n);
  uint32_t getLength() const { return length_; }
  uint32_t getPosition() const { return position_; }
  // Bytes between the read position and the write end.
  uint32_t remaining() const { return position_ < length_ ? length_ - position_ : 0; }
  // Read-only view of the content (offset 0); null when there is none.
  const uint8_t* getData() const { return data_; }
  bool ownsStorage() const { return owned_; }

  void setData(const uint8_t* bytes, uint32_t n);
  void append(const uint8_t* bytes, uint32_t n);
  // Makes the caller's memory the content without copying. The memory is
  // borrowed (never freed by the buffer, never written to): the first write
  // or growth copies it into storage of the buffer's own.
  void attach(const uint8_t* bytes, uint32_t n);
  void copyData(uint8_t** out, uint32_t* n) const;
  void copyDataLong(uint8_t** out, unsigned long* n) const;
  uint8_t decodeBase64IfText();
  void print() const;
  int dumpToFile(const char* path) const;

  // ---- byte access ---------------------------------------------------
  virtual void putByte(uint8_t b);
  virtual uint8_t getByte();
  virtual uint8_t peekByte() const;
  virtual uint8_t peekByteAt(uint32_t k) const;
  virtual void putBytes(const uint8_t* bytes, uint32_t n);
  // Copies min(n, remaining) bytes; returns the count copied.
  virtual uint32_t getBytes(uint8_t* dest, uint32_t n);
  // New array of min(n, remaining) bytes (null when none remain).
  virtual uint8_t* getBytesCopy(uint32_t n, uint32_t* copied = nullptr);

  // ---- identifier and length octets ----------------------------------
  virtual void writeEndOfContents();
  virtual bool readEndOfContents();
  virtual uint32_t sizeOfEndOfContents() const { return 2; }
  virtual void writeIndefiniteHeader(uint8_t tag);
  virtual bool readIndefiniteHeader(uint8_t* tag);
  virtual bool peekIndefiniteHeader(uint8_t* tag);
  virtual uint32_t sizeOfIndefiniteHeader() const { return 2; }
  virtual void writeHeader(uint8_t tag, uint32_t length);
  virtual uint32_t sizeOfHeader(uint8_t tag, uint32_t length) const;
  // Definite form only; the content must fit in what remains.
  virtual bool readHeader(uint8_t* tag, uint32_t* length);
  // Also accepts the indefinite form for constructed tags (definite = 0,
  // length = 0); a definite content must fit in what remains.
  virtual bool readHeaderEx(uint8_t* tag, uint32_t* length, uint8_t* definite);
  virtual bool peekHeader(uint8_t* tag, uint32_t* length);
  virtual bool peekHeaderEx(uint8_t* tag, uint32_t* length, uint8_t* definite);
  virtual void writeLength(uint32_t n);
  virtual uint32_t sizeOfLength(uint32_t n) const;
  // Reads length octets only; 0x80 gives 0 with *definite = 0.
  virtual bool readLength(uint32_t* n, uint8_t* definite = nullptr);

  // ---- structure headers ---------------------------------------------
  virtual void writeSequenceIndefinite();
  virtual uint32_t sizeOfSequenceIndefinite() const { return 2; }
  virtual bool readSequenceIndefinite();
  virtual void writeSequenceHeader(uint32_t length);
  virtual uint32_t sizeOfSequence(uint32_t length) const;
  virtual bool readSequenceHeader(uint32_t* length);
  virtual bool readSequenceHeaderEx(uint32_t* length, uint8_t* definite);
  virtual void writeSetHeader(uint32_t length);
  virtual uint32_t sizeOfSet(uint32_t length) const;
  virtual bool readSetHeader(uint32_t* length);
  virtual bool readSetHeaderEx(uint32_t* length, uint8_t* definite);

  // ---- BIT STRING (n = data bytes) -----------------------------------
  virtual uint32_t sizeOfBitString(uint32_t n) const;
  virtual void writeBitString(const uint8_t* data, uint32_t n, uint8_t unusedBits);
  virtual bool readBitString(uint8_t** data, uint32_t* n, uint8_t* unusedBits);
  virtual void writeBitStringHeader(uint32_t n, uint8_t unusedBits);
  virtual bool readBitStringHeader(uint32_t* n, uint8_t* unusedBits);
  virtual void writeTaggedBitString(const uint8_t* data, uint32_t n, uint8_t unusedBits,
                                    uint8_t tag);
  virtual bool readTaggedBitString(uint8_t** data, uint32_t* n, uint8_t* unusedBits, uint8_t tag);

  // ---- NULL ----------------------------------------------------------
  virtual void writeAbsent();
  virtual uint32_t sizeOfAbsent() const { return 2; }
  virtual bool readAbsent();
  virtual void writeNull();
  virtual uint32_t sizeOfNull() const { return 2; }
  virtual bool readNull();
  virtual void writeTaggedNull(uint8_t tag);
  virtual bool readTaggedNull(uint8_t tag);

  // ---- one-byte values -----------------------------------------------
  virtual void writeSmallInteger(uint8_t b);
  virtual uint32_t sizeOfSmallInteger() const { return 3; }
  virtual bool readSmallInteger(uint8_t* b);
  virtual void writeEnumerated(uint8_t b);
  virtual uint32_t sizeOfEnumerated() const { return 3; }
  virtual bool readEnumerated(uint8_t* b);
  virtual void writeBoolean(uint8_t b);
  virtual uint32_t sizeOfBoolean() const { return 3; }
  virtual bool readBoolean(uint8_t* b);
  virtual void writeTaggedByte(uint8_t b, uint8_t tag);
  virtual uint32_t sizeOfTaggedByte() const { return 3; }
  virtual bool readTaggedByte(uint8_t* b, uint8_t tag);

  // ---- OCTET STRING and text -----------------------------------------
  virtual void writeOctetString(const uint8_t* data, uint32_t n);
  virtual uint32_t sizeOfOctetString(const uint8_t* data, uint32_t n) const;
  virtual bool readOctetString(uint8_t** data, uint32_t* n);
  // 1: *data points into the storage; 2: *data is a new array (joined
  // constructed string) the caller releases; 0: failure.
  virtual uint8_t readOctetStringInPlace(const uint8_t** data, uint32_t* n);
  // The string at the read position left where it is: one run, or the
  // segments of a constructed string, checked here, never joined (no
  // memory however many). 1: read; 2: 05 00 in its place (no string);
  // 0: failure.
  uint8_t readOctetStringRuns(OctetRuns* runs);
  // Constructed segments nest at most this deep inside the outer string
  // (as deep as openssl reads them).
  static constexpr uint32_t kMaxStringNesting = 5;
  // The primitive segments of a constructed OCTET STRING whose contents
  // start at the read position (length: of the definite form; indefinite:
  // up to its end-of-contents octets): each non-empty one to visit (null:
  // checked only) in order; *total their sum. A segment may itself be a
  // constructed OCTET STRING (X.690 8.7.3.2), walked in turn, at most
  // kMaxStringNesting levels deep. False on a segment that is no OCTET
  // STRING inside the string around it, an unended string, nesting past
  // the bound or when visit said false. The read position ends after the
  // string; the pages of a mapped input go back behind it.
  bool walkSegments(uint32_t length, uint8_t definite, uint32_t* total,
                    const std::function<bool(const uint8_t*, uint32_t)>& visit);
  virtual void writeTaggedOctetString(const uint8_t* data, uint32_t n, uint8_t tag);
  virtual uint32_t sizeOfTaggedOctetString(const uint8_t* data, uint32_t n, uint8_t tag) const;
  virtual bool readTaggedOctetString(uint8_t** data, uint32_t* n, uint8_t tag);
  virtual bool readTaggedOctetStringInPlace(const uint8_t** data, uint32_t* n, uint8_t tag);
  virtual void writeOctetStringText(const char* text);
  virtual uint32_t sizeOfOctetStringText(const char* text) const;
  virtual bool readOctetStringText(char** text);
  virtual void writeOctetStringN(const uint8_t* data, uint32_t n);
  virtual uint32_t sizeOfOctetStringN(const uint8_t* data, uint32_t n) const;
  virtual bool readOctetStringN(uint8_t** data, uint32_t* n);
  virtual void writeTaggedText(const char* text, uint8_t tag);
  virtual uint32_t sizeOfTaggedText(const char* text, uint8_t tag) const;
  virtual bool readTaggedText(char** text, uint8_t tag);

  // ---- INTEGER ---------------------------------------------------------
  virtual void writeInteger(int32_t v);
  virtual uint32_t sizeOfInteger(int32_t v) const;
  virtual bool readInteger(int32_t* v);
  virtual void writeInteger64(int64_t v);
  virtual uint32_t sizeOfInteger64(int64_t v) const;
  virtual bool readInteger64(int64_t* v);
  virtual void writeTaggedInteger64(int64_t v, uint8_t tag);
  virtual uint32_t sizeOfTaggedInteger64(int64_t v, uint8_t tag) const;
  virtual bool readTaggedInteger64(int64_t* v, uint8_t tag);
  virtual void writeTaggedInteger(int32_t v, uint8_t tag);
  virtual uint32_t sizeOfTaggedInteger(int32_t v, uint8_t tag) const;
  virtual bool readTaggedInteger(int32_t* v, uint8_t tag);

  // ---- OBJECT IDENTIFIER ---------------------------------------------
  virtual void writeObjectIdentifier(const ObjectIdentifier* oid);
  virtual uint32_t sizeOfObjectIdentifier(const ObjectIdentifier* oid) const;
  virtual bool readObjectIdentifier(ObjectIdentifier* oid);
  virtual void writeTaggedObjectIdentifier(const ObjectIdentifier* oid, uint8_t tag);
  virtual bool readTaggedObjectIdentifier(ObjectIdentifier* oid, uint8_t tag);

  // ---- whole elements with ready-made identifier bytes ----------------
  virtual void writeElement(uint32_t tag, uint32_t length, const uint8_t* content);
  virtual uint32_t sizeOfElement(uint32_t tag, uint32_t length) const;
  virtual uint32_t sizeOfElementHeader(uint32_t tag, uint32_t length) const;

  // ---- files and PEM (descriptor -1 answers 0) ------------------------
  uint8_t loadFile(const char* path);
  uint8_t loadFileLocked(const char* path);
  uint8_t loadFd(int fd);
  // Writes to an unnamed temporary file beside path and renames it over
  // path once complete: on failure the old file is left whole and no
  // temporary stays behind. The mode goes through the process umask.
  // mode: 0644 for public data; key material is saved with 0600.
  uint8_t saveFile(const char* path, unsigned mode = 0644);
  uint8_t saveFileLocked(const char* path, unsigned mode = 0644);
  // saveFile of content that is not held whole: produce hands it over in
  // pieces through put (false when a write failed) and answers whether it
  // gave all of it.
  using Put = std::function<bool(std::string_view)>;
  static uint8_t saveFileWith(const char* path, unsigned mode, const std::function<bool(const Put&)>& produce);
  // saveFileLocked of content that is not held in a Buffer: writer(fd)
  // writes all of it to the descriptor given, true when it did.
  static uint8_t saveFileLockedWith(const char* path, unsigned mode,
                                    const std::function<bool(int)>& writer);
  uint8_t saveFd(int fd);
  uint8_t appendFromFd(int fd, uint32_t n);
  // label: out array of labelCapacity bytes (null: not wanted). A label
  // that does not fit fails the load.
  uint8_t loadPemFile(const char* path, char* label, uint32_t labelCapacity);
  uint8_t loadPemFd(int fd, char* label, uint32_t labelCapacity);
  uint8_t loadPemFileStream(const char* path, char* label, uint32_t labelCapacity);
  uint8_t loadPemStream(int fd, char* label, uint32_t labelCapacity);
  uint8_t loadPemText(char* label, uint32_t labelCapacity);
  // Explanatory text may stand before a PEM block (RFC 7468 §2): at most
  // this many bytes of it are looked through for the BEGIN line.
  static constexpr size_t kPemPreambleBytes = 64 * 1024;
  // Where the Base64 body of the PEM text t (n bytes) starts: after its
  // "-----BEGIN " line, which opens the text (after empty lines) or a
  // line within its first kPemPreambleBytes; without one, where the text
  // starts after empty lines (bare Base64). *armoured: a BEGIN line was
  // found; its label is t[*labelAt, *labelEnd). False when the text opens
  // with '-' but not with a BEGIN line.
  static bool findPemBody(const char* t, size_t n, size_t* bodyStart, bool* armoured, size_t* labelAt,
                          size_t* labelEnd);
  uint8_t savePemFile(const char* path, const char* label, unsigned mode = 0644);
  uint8_t writePemFd(int fd, const char* label);

 protected:
  // Ensures the storage is the buffer's own (copies a borrowed view).
  void makeOwned(uint32_t minCapacity);
  bool checkedEnd(uint32_t n, uint32_t* end) const;
  void skipContent(uint32_t n);
  bool readHeaderImpl(uint8_t* tag, uint32_t* length, uint8_t* definite, bool allowIndefinite);
  bool readOctetStringAny(uint8_t tag, uint8_t** data, uint32_t* n, bool joinConstructed);
  bool joinSegments(uint32_t length, uint8_t definite, uint8_t** data, uint32_t* n);
  bool readOneByte(uint8_t expectedTag, uint8_t* b);
  bool readIntegerBytes(uint8_t tag, uint32_t maxBytes, int64_t* v);

  uint8_t* data_ = nullptr;
  uint32_t allocated_ = 0;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  uint32_t length_ = 0;
  bool owned_ = true;
};
