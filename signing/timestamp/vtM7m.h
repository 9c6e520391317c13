// The m7m layout: a signed envelope and its time-stamp text in one MIME
// multipart/mixed message, CRLF throughout, nothing encoded.
//
//   header(P, B) + envelope bytes + trailer(S, T, B)
//
// where P is the envelope's file name and S the time-stamp's (partName,
// stampName: names without a folder, RFC 2183 §2.3; no double quote, CR
// or LF), T the time-stamp text and B the boundary. A name of printable
// US-ASCII stands quoted (name="P", filename="P"); any other as RFC 2231
// §4 asks, then a US-ASCII stand-in for readers without it
// (filename*=UTF-8''contratto-%C3%A8.pdf.p7m; filename="contratto-_.pdf.p7m").
// Files written before carry any name quoted, as it is; they are read so.
// B is "Orvo" unless its delimiter
// "--Orvo" occurs in a part, else one made of random characters that
// occurs in none (RFC 2046 §5.1.1), so a reader never cuts a part short.
#pragma once

#include <string>
#include <string_view>

namespace vt::m7m {

constexpr std::string_view kDefaultBoundary = "Orvo";

// P can stand between double quotes in a header line.
bool quotable(std::string_view p);
// The name a part carries for a path: its last component alone (what
// follows the last '/'), so that no folder of the signer's is told.
std::string partName(std::string_view path);
// The time-stamp part's name for the envelope's name: its ".p7m" (any
// case) replaced by ".tsr", or ".tsr" appended when it has none.
std::string stampName(std::string_view envelopeName);
// How the names stand: MIME's own form, or quoted whatever they hold
// (files written before; only to write such a file again exactly).
enum class NameForm { kMime, kQuoted };
std::string header(std::string_view p, std::string_view boundary = kDefaultBoundary,
                   NameForm form = NameForm::kMime);
std::string trailer(std::string_view s, std::string_view t, std::string_view boundary = kDefaultBoundary,
                    NameForm form = NameForm::kMime);

// A boundary whose delimiter occurs neither in P, nor in T, nor in the
// envelope bytes (a view, a mapped file will do): "Orvo" when it fits,
// else a random one tried until one fits. Empty only when no random
// bytes could be had.
std::string chooseBoundary(std::string_view p, std::string_view t, std::string_view envelope);

// The parts of an m7m file of this layout with any boundary (views into
// `file`; the names decoded), found from the end: the envelope of an older
// file may hold the boundary. `stampName` is the name the time-stamp part
// carries (P when this layout wrote it); `form` the names' form (both in
// one). False for anything else. Linear in the size of the file.
struct Parts {
  std::string name, stampName;
  std::string_view envelope, text, boundary;
  NameForm form = NameForm::kMime;
};
bool split(std::string_view file, Parts& out);

}  // namespace vt::m7m
