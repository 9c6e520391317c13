// The whole PDF rewritten as one clean revision.
#pragma once

#include <string>

namespace qx {

// 0, or -1 (reason logged) when the input does not open, is encrypted, was
// repaired on the way, or the output cannot be written (nothing is left).
int pdfclean(const std::string& input, const std::string& output);

}  // namespace qx
