// The m7m layout: a signed envelope and its time-stamp text in one MIME
// multipart/mixed message, boundary "Orvo", CRLF throughout, nothing encoded.
//
//   header(P) + envelope bytes + trailer(P, T)
//
// where P is the envelope's path as given (no double quote, CR or LF) and T
// the time-stamp text.
#pragma once

#include <string>
#include <string_view>

namespace vt::m7m {

// P can stand between double quotes in a header line.
bool quotable(std::string_view p);
std::string header(std::string_view p);
std::string trailer(std::string_view p, std::string_view t);

// The parts of an m7m file of this layout (views into `file`), found from
// the end: the envelope may hold the boundary. `stampName` is the name the
// time-stamp part carries (P when this layout wrote it). False for anything
// else. Linear in the size of the file.
struct Parts {
  std::string_view name, stampName, envelope, text;
};
bool split(std::string_view file, Parts& out);

}  // namespace vt::m7m
