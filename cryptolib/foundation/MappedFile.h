// A whole file's bytes for one pass, without holding them in memory of our
// own: a regular file is mapped read-only (read ahead, MADV_SEQUENTIAL) and
// the pages a reader is done with are given back with release(), so the
// resident size stays flat whatever the file's size, past 4 GiB too. Other
// inputs (a pipe, a device) are read whole in large blocks, up to the limit.
//
// The bytes are those of the file as it is while mapped: a reader that
// must not see them change takes a lock first, as for any read. A file
// cut short by another process while mapped does not bring the process
// down: the pages past its new end read as zeroes, and changedWhileRead()
// tells a reader that what it read is not the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

class MappedFile {
 public:
  enum class Status : uint8_t {
    kOk,
    kCannotOpen,  // no such file, or no right to read it
    kTooLarge,    // larger than the limit given
    kReadError,   // opened but could not be mapped or read
  };
  // Size a caller that reads one block at a time asks for.
  static constexpr size_t kBlockBytes = 1u << 20;

  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps (or reads) the file at path; maxBytes bounds its size.
  Status open(const char* path, uint64_t maxBytes = UINT64_MAX);
  // The same over a descriptor opened for reading: the file it names,
  // whatever its path names now. The caller keeps fd; a duplicate is held.
  // A regular file is mapped from its start; any other input is read from
  // where the descriptor stands.
  Status openDescriptor(int fd, uint64_t maxBytes = UINT64_MAX);
  // The bytes (never null once open succeeded, even for an empty file).
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool isOpen() const { return data_ != nullptr; }
  void close();

  // The file was cut short, grown or written to since open (its pages
  // past a new end read as zeroes): what was read is not a file's bytes,
  // and a reader judges nothing from them. False for input read whole.
  bool changedWhileRead() const;

  // The pages of bytes [p, p + n) that belong to a live mapping of a
  // MappedFile go back to the page cache (read again from the file when
  // touched again); no effect on any other memory. For readers that pass
  // over the bytes once.
  static void release(const uint8_t* p, size_t n);

  // The bytes [p, p + n) for a reader that passes over them once: when
  // they lie within a live mapping of a MappedFile, read from its file into
  // scratch (n bytes at least) and scratch is returned; the mapping's
  // pages are not touched, so a pass takes no page faults and leaves
  // nothing resident. Else p itself. The bytes are those the mapping
  // shows: past a new end of a file cut short, zeroes, and
  // changedWhileRead() then says so.
  static const uint8_t* readThrough(const uint8_t* p, size_t n, uint8_t* scratch);

  // A forward pass over [base, base + n) that reads bytes here and there
  // (headers of segments, skipping the rest) or all of them: within a live
  // mapping the bytes are read from the file in blocks into a block of the
  // window's own, so the pass touches no page of the mapping (no page
  // fault, nothing left resident); elsewhere, or for a short range, they
  // are used in place.
  class Window {
   public:
    Window(const uint8_t* base, size_t n);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // The bytes from offset at (at <= n): *have of them lie at the
    // pointer, at least min(want, n - at) (want <= kBlockBytes). brief:
    // a few bytes are wanted after a long skip, so a short block is read.
    const uint8_t* at(size_t at, size_t want, size_t* have, bool brief = false);
    // Whether the bytes are used in place (pages of a mapping touched).
    bool inPlace() const { return inPlace_; }

   private:
    const uint8_t* base_;
    size_t n_;
    std::unique_ptr<uint8_t[]> scratch_;
    size_t from_ = 0, to_ = 0;  // the bytes in scratch_
    bool inPlace_ = true;
  };

 private:
  // Maps or reads fd, which it owns from now on.
  Status take(int fd, uint64_t maxBytes);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;  // the mapping, when the file was mapped
  size_t mapLength_ = 0;
  int slot_ = -1;            // in the table of live mappings
  int fd_ = -1;              // the mapped file, to tell whether it changed
  int64_t openedSize_ = 0;
  struct timespec openedMtime_ {};
  struct timespec openedCtime_ {};
  uint8_t* heap_ = nullptr;  // the bytes read, when it was not
};
