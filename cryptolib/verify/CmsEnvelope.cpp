// The CMS file worker (not built yet: the file is not verified).
#include "CmsEnvelope.h"

#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string&,
                      const std::string&) {
  XmlDocument* doc = engine.resultDocument();
  if (doc) {
    doc->openElement("signedData");
    doc->setAttribute("filename", path.c_str());
    doc->setAttribute("filetype", "CMS file");
  }
  engine.fail(5184);
  if (doc) doc->closeElement();
  return 0;
}

}  // namespace verify
