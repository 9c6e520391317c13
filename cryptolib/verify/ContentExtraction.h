// Writing an envelope's content, or a nested layer, to a file: whole or
// not at all (a temporary renamed into place, Buffer::saveFile), with the
// permission bits of the verified input, never onto the input itself.
#pragma once

#include <cstdint>
#include <string>

class OctetRuns;

namespace verify {

// "<extractName>.sig<layer>": the file of layer's encapsulated bytes.
std::string layerFileName(const std::string& extractName, int layer);

// Writes n bytes to path. The mode is the input's permission bits (0644
// without an input); 0 when path is the input (the same file), the input
// cannot be read, the thread's verification is to stop (VerifyStop.h) or
// the write fails; the old file at path then stays as
// it was and no partial file is left.
uint8_t extractToFile(const std::string& path, const uint8_t* bytes, uint32_t n,
                      const std::string& inputPath);
// The same for bytes where a decoder found them (segments written in turn).
uint8_t extractToFile(const std::string& path, const OctetRuns& bytes, const std::string& inputPath);

// The PEM text of bytes: BEGIN and END lines around Base64 lines of 64
// characters, each line ended by a newline.
std::string pemText(const char* label, const uint8_t* bytes, uint32_t n);

// Writes bytes to path as extractToFile, in PEM form when pem is set.
uint8_t extractFile(const std::string& path, const uint8_t* bytes, uint32_t n, bool pem, const char* label,
                    const std::string& inputPath);

}  // namespace verify
