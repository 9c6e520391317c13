// A verifier's input opened once.
#include "OpenedInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Buffer.h"

namespace verify {

OpenedInput::OpenedInput(const std::string& path)
    : path_(path), fd_(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}

OpenedInput::~OpenedInput() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenedInput::isRegular() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

MappedFile::Status OpenedInput::map(MappedFile* out, uint64_t maxBytes) const {
  return out->openDescriptor(fd_, maxBytes);
}

uint8_t loadPemMapped(const MappedFile& text, Buffer* out) {
  if (!text.isOpen() || text.size() > UINT32_MAX) return 0;
  // The text held once, as a file loaded whole is, then decoded.
  out->setData(text.data(), static_cast<uint32_t>(text.size()));
  return out->loadPemText(nullptr, 0);
}

}  // namespace verify
