// A file given to the verifier, opened once for reading. Every road reads
// it through this descriptor (mapped, streamed or parsed), never through
// its name again, so that a file put in the name's place meanwhile is
// judged neither whole nor in part. The name stays for what the result
// calls the file, the folder its references resolve in and the files
// extracted beside it.
//
// Opening never waits: O_NONBLOCK, so a FIFO without a writer or a device
// opens at once and is then refused by its reader. The descriptor closes
// with the object.
#pragma once

#include <cstdint>
#include <string>

#include "MappedFile.h"

class Buffer;

namespace verify {

class OpenedInput {
 public:
  // No file (an empty name).
  OpenedInput() = default;
  // Opens path for reading; fd() is -1 when it does not open. An empty
  // path is no file.
  explicit OpenedInput(const std::string& path);
  ~OpenedInput();
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;

  // Whether a file was named (opened or not).
  bool given() const { return !path_.empty(); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Whether it opened as a regular file.
  bool isRegular() const;

  // The file's bytes, mapped (MappedFile::openDescriptor): kCannotOpen
  // when it did not open.
  MappedFile::Status map(MappedFile* out, uint64_t maxBytes = UINT64_MAX) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// The decoded body of PEM (or bare Base64) text held in a mapping, as
// Buffer::loadPemFile reads a file's: 0 when it does not decode.
uint8_t loadPemMapped(const MappedFile& text, Buffer* out);

}  // namespace verify
