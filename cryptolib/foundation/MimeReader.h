// Reader of MIME multipart files of the ".m7m" kind: a top-level header
// block naming the boundary, then parts, each a header block and a body.
//
// Results: 255 for success or "yes", 0 for failure, "no" or the end.
//
// Limits (never overrun, never a silent change of meaning):
// - a header line keeps its first 2047 characters; the rest of the line is
//   read and dropped;
// - a header block keeps its first 10 lines; further lines are read up to
//   the empty line that ends the block and dropped, never taken as body;
// - the version text keeps its first 79 characters;
// - a boundary of up to 70 characters (RFC 2046) is used; a longer or empty
//   one gives no marker, and then no part is found.
// The file is read through a buffer of its own; part bodies are copied in
// large spans, so reading a part costs about as much as loading the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Buffer;

class MimeReader {
 public:
  static constexpr int kHeaderLines = 10;
  static constexpr uint32_t kLineCapacity = 2048;  // 2047 characters + NUL
  static constexpr uint32_t kVersionCapacity = 80;
  static constexpr uint32_t kMaxBoundary = 70;
  static constexpr uint32_t kMarkerCapacity = kMaxBoundary + 3;  // "--" + boundary + NUL

  MimeReader();
  ~MimeReader();
  MimeReader(const MimeReader&) = delete;
  MimeReader& operator=(const MimeReader&) = delete;

  // Closes a previous file, opens path and reads the top-level header block
  // (version and boundary). 255 when the file was opened; 0 leaves empty
  // header lines, so that nextPart() finds nothing.
  uint8_t open(const char* path);
  // The same over a descriptor the caller opened and keeps: the file it
  // names, read from its start with pread (where the descriptor stands is
  // left as it was), whatever its path names now. A duplicate is held.
  uint8_t openDescriptor(int fd);
  // Moves to the next part: 255 when a boundary line was found and the
  // part's header block read; 0 at the end, without a boundary marker, or
  // when an empty line comes before the first boundary.
  uint8_t nextPart();
  // Appends the current part's body to out and sets the Base64 flag. The
  // line break before the boundary is not part of the body. 255 on
  // success; 0 when no file is open, the file is larger than a Buffer can
  // hold (4 GiB - 1), memory runs out or a read fails: then nothing of the
  // part stays in out.
  uint8_t readPart(Buffer* out);
  // The same part's body left in the file: its offset and length there
  // (line break before the boundary excluded), the Base64 flag set as
  // readPart sets it. For a caller that maps the file and takes the body
  // in place, at any size. 255, or 0 when no file is open or a read fails.
  uint8_t locatePart(uint64_t* offset, uint64_t* length);
  // 255 when the part just read is Base64 text: its Content-Transfer-
  // Encoding says so, or its body ended at a boundary and begins with "M"
  // (a Base64 DER SEQUENCE).
  uint8_t isBase64() const { return base64_; }
  // The first line of the current part's header block (up to its first
  // empty line) that begins with name, compared case-insensitively; null
  // when none. Asked between nextPart() and readPart(): reading the body
  // reuses the first line's room for the boundary line.
  const char* findHeader(const char* name) const;

  const char* getVersion() const { return version_; }
  // "--" followed by the boundary, and its length (0 when there is none).
  const char* getMarker() const { return marker_; }
  uint32_t getMarkerLength() const { return markerLength_; }

 private:
  static constexpr size_t kReadChunk = 1 << 16;

  void close();
  // Reads the top-level header block of the regular file fd_ names (owned
  // from now on): 255, or 0 with fd_ closed when it is no regular file.
  uint8_t start();
  // Next byte of the file, or -1 at the end (or on a read error).
  int getByte() {
    if (pos_ < fill_) return static_cast<unsigned char>(in_[pos_++]);
    return refill() ? static_cast<unsigned char>(in_[pos_++]) : -1;
  }
  bool refill();
  // Reads one line into dst (kLineCapacity bytes) (LF ends it and is dropped, a CR before
  // it too). 0 when the end of the file came before any byte.
  uint8_t readLine(char* dst);
  void readHeaders();
  void takeBoundary(const char* value);
  uint8_t partIsBase64();
  // Entered after a "-" at the start of a body line. 255 when the line is a
  // boundary line; otherwise every byte the test read goes to out.
  uint8_t matchBoundary(Buffer* out);
  bool appendBody(Buffer* out, const uint8_t* bytes, size_t n);
  // Reads the current part's body to out (counted instead while counting_
  // is set); true when it ended at a boundary line, false at the end of
  // the file. Throws std::bad_alloc when out cannot take it.
  bool scanBody(Buffer* out);
  struct BodyCount {
    uint64_t n = 0;
    uint8_t first = 0;
    uint8_t last[2] = {0, 0};  // the body's last two bytes
  };
  BodyCount* counting_ = nullptr;

  char lines_[kHeaderLines][kLineCapacity];
  char version_[kVersionCapacity];
  char marker_[kMarkerCapacity];
  uint32_t markerLength_ = 0;
  int fd_ = -1;
  uint8_t base64_ = 0;

  char* in_ = nullptr;  // kReadChunk bytes
  size_t pos_ = 0;
  size_t fill_ = 0;
  bool readError_ = false;
  uint64_t consumed_ = 0;  // file bytes taken into in_ so far
  std::string testBytes_;  // bytes read by the boundary test
};
