// What a new signature owes the signatures a PDF already holds, judged by
// the verifier's own reading of the file (PdfSignatureReader and its
// later-changes analysis), never by a second reading of ours.
#pragma once

#include <string>

namespace qx {

// "" when the PDF may get another signature; else why not, for the user: a
// certification signature that allows no change (DocMDP /P 1). A file the
// reader cannot read is left to the writer ("").
std::string certificationRefusal(const std::string& pdf);

// "" when every signature of `input` that the verifier finds whole (its
// ranges, and the later revisions against what it allows) is still whole in
// `revised` (input with one revision appended); else the refusal, naming
// the first signature it would break (its number counted from the oldest,
// its object and signing time) and the change to blame.
std::string brokenEarlierSignature(const std::string& input, const std::string& revised);

}  // namespace qx
