// The whole PDF rewritten as one clean revision.
#pragma once

#include <string>

namespace qx {

// 0, or -1 (reason logged) when the input does not open, is encrypted, was
// repaired on the way, or the output is the input or cannot be written
// (nothing is left). The output is never more readable than the input.
int pdfclean(const std::string& input, const std::string& output);

}  // namespace qx
