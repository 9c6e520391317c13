// Cases shared by the tests of the envelope workers (PKCS#7 frame, CMS
// file worker): an envelope with or without its content, given a detached
// document or not. A layer with content digests it, and a detached
// document given beside it must be the same bytes; a layer without content
// digests the detached document, and without one has nothing to verify.
#pragma once

#include <string>
#include <vector>

namespace verify::testutil {

struct DocumentCase {
  std::string name;
  std::string file, document;
  std::string digestOf;  // the file whose digest the signer sees; "" when no signer is reached
  const char* message;   // the refusal, or null
};

// attached carries doc, detached was signed over doc without it; other is
// another document, absent a path with no file.
inline std::vector<DocumentCase> documentCases(const std::string& attached, const std::string& detached,
                                               const std::string& doc, const std::string& other,
                                               const std::string& absent) {
  const char* noDocument = "Documento originale non trovato";
  return {
      {"attached", attached, "", doc, nullptr},
      {"attached with the same document", attached, doc, doc, nullptr},
      {"attached with another document", attached, other, "", noDocument},
      {"detached with its document", detached, doc, doc, nullptr},
      {"detached with another document", detached, other, other, nullptr},
      {"detached without document", detached, "", "", noDocument},
      {"detached, document missing", detached, absent, "", noDocument},
  };
}

}  // namespace verify::testutil
