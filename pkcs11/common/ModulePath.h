// File path of the loaded image (shared module or program) that holds an
// address.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
// Copies the path of the image containing address into out when out is
// given and the path with its terminator fits in size; returns the path
// length, 0 when no image is found.
std::size_t GetModuleNameFromAddress(const void* address, char* out, std::size_t size);
// The same for an address inside this module.
std::size_t GetCurrentModuleName(char* out, std::size_t size);
}

namespace oqp11 {
// The path of the image containing this code ("" when unknown).
std::string CurrentModulePath();
}  // namespace oqp11
