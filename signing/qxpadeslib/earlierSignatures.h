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
// `revised` (input with one revision appended); else the refusal, in
// Italian whole, naming the first such signature (its number counted from
// the oldest, its object and signing time) and the true cause: a later
// revision of the input itself that the signature does not allow, once a
// newer signature covers it ("e' gia' non valida: ..."), or the change our
// revision would bring ("La nuova firma renderebbe non valida ...").
std::string brokenEarlierSignature(const std::string& input, const std::string& revised);

}  // namespace qx
