// References to files beside the input: only a scheme-less relative
// reference or "file:" names a file, and only a regular file inside the
// input's folder is read, never through a symbolic link; every other URI
// is refused unread.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Logger.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

constexpr int32_t kDocumentLogCode = 4657;  // "Documento: %s"
constexpr size_t kReadPiece = 64u << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The relative path a reference names, percent-decoded; false for a URI
// with another scheme, a query or fragment, an absolute path, a
// backslash, an empty or ".." component, or a bad escape.
bool relativePath(const std::string& uri, std::vector<std::string>* components) {
  std::string rest = uri;
  if (rest.size() >= 5 && strncasecmp(rest.c_str(), "file:", 5) == 0) rest = rest.substr(5);
  // Any other scheme (letters, digits, "+-." before a ':' ahead of the
  // first '/') is no file.
  const size_t colon = rest.find(':');
  if (colon != std::string::npos && colon < rest.find('/')) return false;
  if (rest.empty() || rest[0] == '/') return false;
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#' || c == '\\') return false;
    if (c != '%') {
      decoded += c;
      continue;
    }
    if (i + 2 >= rest.size()) return false;
    const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char d = static_cast<char>(hi * 16 + lo);
    if (d == '\0' || d == '\\') return false;
    decoded += d;
    i += 2;
  }
  components->clear();
  size_t start = 0;
  while (true) {
    const size_t slash = decoded.find('/', start);
    const std::string part = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "..") return false;
    if (part != ".") components->push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !components->empty();
}

}  // namespace

bool namesFile(const std::string& uri) {
  std::vector<std::string> components;
  return relativePath(uri, &components);
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The regular file at the components below folder, opened without
// following any symbolic link and without blocking; -1 otherwise.
int openInside(const std::string& folder, const std::vector<std::string>& components) {
  auto dir = std::make_unique<Fd>(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->fd < 0) return -1;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = std::make_unique<Fd>(
        ::openat(dir->fd, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0) return -1;
    dir = std::move(next);
  }
  const char* name = components.back().c_str();
  struct stat st;
  // A FIFO or a device is never opened.
  if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int fd = ::openat(dir->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The file a reference names, opened (-1: kUnhandledUri) and logged.
int openReference(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                  std::string* path) {
  std::vector<std::string> components;
  if (!relativePath(uri, &components)) return -1;
  const int fd = openInside(folder, components);
  if (fd < 0) return -1;
  path->assign(folder);
  for (size_t i = 0; i < components.size(); ++i) *path += (i ? "/" : "") + components[i];
  if (Logger* log = engine.logger()) log->logCode(6, kDocumentLogCode, "Documento: %s", path->c_str());
  return fd;
}

}  // namespace

int32_t readFileReference(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                          size_t limit, std::string* bytes, std::string* path) {
  Fd file(openReference(engine, folder, uri, path));
  if (file.fd < 0) return kUnhandledUri;
  bytes->clear();
  std::vector<char> piece(kReadPiece);
  while (true) {
    const ssize_t n = ::read(file.fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes->size() + static_cast<size_t>(n) > limit) return kUnhandledUri;
    if (n == 0) break;
    bytes->append(piece.data(), static_cast<size_t>(n));
  }
  return bytes->empty() ? kEmptyData : kNoError;
}

int32_t digestFileReference(VerificationEngine& engine, const std::string& folder, const std::string& uri,
                            std::vector<uint8_t>* digest, std::string* path) {
  Fd file(openReference(engine, folder, uri, path));
  if (file.fd < 0) return kUnhandledUri;

  CryptoDevice* device = engine.device();
  if (device->digestInit() != CKR_OK) return kDigestUnavailable;
  std::vector<uint8_t> piece(kReadPiece);
  uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file.fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::unique_ptr<DigestInfo>(device->digestFinal());
      return kUnhandledUri;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (device->digestUpdate(piece.data(), static_cast<size_t>(n)) != CKR_OK) {
      std::unique_ptr<DigestInfo>(device->digestFinal());
      return kDigestUnavailable;
    }
  }
  std::unique_ptr<DigestInfo> d(device->digestFinal());
  if (total == 0) return kEmptyData;
  if (!d) return kDigestUnavailable;
  digest->assign(d->getDigestRef(), d->getDigestRef() + d->getDigestLength());
  return kNoError;
}

}  // namespace verify::xmlsig
