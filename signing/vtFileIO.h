// File helpers of the signing layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::io {

// Reads a whole regular file. False (errno set) when it cannot be read.
bool readFile(const std::string& path, std::string& out);

// Writes the pieces to a temporary file beside `path` and renames it over
// `path`; on any failure the old file stays and no temporary is left.
bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace vt::io
