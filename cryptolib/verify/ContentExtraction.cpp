// Extraction of an envelope's content to a file.
#include "ContentExtraction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Base64.h"
#include "OctetRuns.h"
#include "VerifyStop.h"

namespace verify {

// With extractName "out" and layer 2 the result is "out.sig2".
std::string layerFileName(const std::string& extractName, int layer) {
  return extractName + ".sig" + std::to_string(layer);
}

uint8_t extractToFile(const std::string& path, const uint8_t* bytes, uint32_t n,
                      const std::string& inputPath) {
  static const uint8_t kNothing[1] = {0};
  // A null pointer is refused only with a nonzero length. With length 0, kNothing stands in for
  // it, so there is an address to pass on.
  if (!bytes && n) return 0;
  return extractToFile(path, OctetRuns(bytes ? bytes : kNothing, n), inputPath);
}

uint8_t extractToFile(const std::string& path, const OctetRuns& bytes, const std::string& inputPath) {
  // A verification told to stop extracts nothing.
  if (path.empty() || !bytes.present() || stopAsked()) return 0;
  unsigned mode = 0644;
  if (!inputPath.empty()) {
    struct stat in {};
    if (::stat(inputPath.c_str(), &in) != 0) return 0;
    struct stat out {};
    // Comparing device and inode recognises the input through a link or another spelling of its
    // path. A failing stat on path, as for a file not there yet, does not stop the write.
    if (::stat(path.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
      return 0;
    // The mask keeps the nine read, write and execute bits and drops the file type and set-id
    // bits.
    mode = static_cast<unsigned>(in.st_mode & 0777);
  }
  return bytes.saveFile(path.c_str(), mode);
}

std::string pemText(const char* label, const uint8_t* bytes, uint32_t n) {
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  std::unique_ptr<char[]> body(n ? base64Encode(bytes, n) : nullptr);
  const size_t length = body ? std::strlen(body.get()) : 0;
  out.reserve(length + length / 64 + 64);
  // For 100 bytes the Base64 text has 136 characters, giving lines of 64, 64 and 8. Empty input
  // gives no lines between BEGIN and END.
  for (size_t i = 0; i < length; i += 64) {
    out.append(body.get() + i, std::min<size_t>(64, length - i));
    out += '\n';
  }
  out += std::string("-----END ") + label + "-----\n";
  return out;
}

uint8_t extractFile(const std::string& path, const uint8_t* bytes, uint32_t n, bool pem, const char* label,
                    const std::string& inputPath) {
  if (!pem) return extractToFile(path, bytes, n, inputPath);
  const std::string text = pemText(label, bytes, n);
  // A longer text would lose its upper bits in the cast below.
  if (text.size() > UINT32_MAX) return 0;
  return extractToFile(path, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                       inputPath);
}

}  // namespace verify
