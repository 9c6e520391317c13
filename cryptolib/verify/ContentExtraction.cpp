// Extraction of an envelope's content to a file.
#include "ContentExtraction.h"

#include <sys/stat.h>

#include "Buffer.h"

namespace verify {

std::string layerFileName(const std::string& extractName, int layer) {
  return extractName + ".sig" + std::to_string(layer);
}

uint8_t extractToFile(const std::string& path, const uint8_t* bytes, uint32_t n,
                      const std::string& inputPath) {
  if (path.empty() || (!bytes && n)) return 0;
  unsigned mode = 0644;
  if (!inputPath.empty()) {
    struct stat in {};
    if (::stat(inputPath.c_str(), &in) != 0) return 0;
    struct stat out {};
    if (::stat(path.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
      return 0;
    mode = static_cast<unsigned>(in.st_mode & 0777);
  }
  static const uint8_t kNothing[1] = {0};
  Buffer b;
  b.attach(bytes ? bytes : kNothing, n);
  return b.saveFile(path.c_str(), mode) ? 255 : 0;
}

}  // namespace verify
