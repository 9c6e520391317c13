// XML-signature transforms over arbitrary documents: parse, run each
// Reference of the first Signature through its transforms as the verifier
// maps them (XSLT too), then canonicalize SignedInfo. Nothing may crash or loop; a
// failed step leaves no output behind.
#include "XmlDocument.h"
#include "XmlXslt.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {
const std::string kW3 = "http://www.w3.org/";

// A missing attribute and an empty one both come back as "", and the library's text is freed here
// once copied.
std::string attribute(XmlDocument& doc, const char* name) {
  char* v = doc.getAttribute(name);
  std::string s = v ? v : "";
  xmlFreeText(v);
  return s;
}

// The PrefixList of an InclusiveNamespaces element below the current one,
// split at blanks.
std::vector<std::string> prefixList(XmlDocument& doc) {
  char* v = doc.getDescendantAttribute("InclusiveNamespaces", "PrefixList");
  // The stream holds its own copy, so the attribute text can be freed before the words are read.
  std::istringstream in(v ? v : "");
  xmlFreeText(v);
  std::vector<std::string> out;
  for (std::string p; in >> p && out.size() < 64;) out.push_back(p);
  return out;
}

// Works on the selected node set with the current position at the Transform, where prefixList
// looks for its element. A URI ending in "xml-exc-c14n#WithComments" runs the exclusive form with
// comments; one that names neither exclusive nor 1.1 falls to the last branch.
void canonicalizeSet(XmlDocument& doc, const std::string& uri) {
  const bool comments = uri.find("WithComments") != std::string::npos;
  if (uri.find("xml-exc-c14n") != std::string::npos)
    doc.canonicalizeNodeSetExclusive(comments, prefixList(doc));
  else if (uri.find("xml-c14n11") != std::string::npos)
    doc.canonicalizeNodeSet11(comments);
  else
    doc.canonicalizeNodeSet(comments);
}

void runTransforms(XmlDocument& doc) {
  doc.pushPosition();
  if (doc.findDescendant("Transform")) {
    do {
      const std::string uri = attribute(doc, "Algorithm");
      // Stays 255 for canonicalization and unknown algorithms, so the trap below judges only
      // transforms that report failure with 0.
      uint8_t rc = 255;
      if (uri == kW3 + "2000/09/xmldsig#enveloped-signature")
        rc = doc.applyEnvelopedSignatureTransform();
      else if (uri == kW3 + "2000/09/xmldsig#base64")
        rc = doc.applyBase64Transform();
      else if (uri == kW3 + "TR/1999/REC-xpath-19991116") {
        char* x = doc.getDescendantText("XPath");
        rc = doc.applyXPathTransform(x);
        xmlFreeText(x);
      } else if (uri == kW3 + "TR/1999/REC-xslt-19991116") {
        rc = doc.applyXsltTransform();
      } else if (uri == kW3 + "2002/06/xmldsig-filter2") {
        // The filters are collected between start and apply, in document order. The inner push and
        // pop bring the position back to the Transform, from which the outer findNext goes on.
        doc.startXPathFilter2();
        doc.pushPosition();
        if (doc.findDescendant("XPath")) {
          do {
            char* f = doc.getAttribute("Filter");
            char* x = doc.getText();
            doc.addXPathFilter2(f, x);
            xmlFreeText(f);
            xmlFreeText(x);
          } while (doc.findNext("XPath"));
        }
        doc.popPositionTop();
        rc = doc.applyXPathFilter2();
      } else if (uri.find("c14n") != std::string::npos) {
        canonicalizeSet(doc, uri);
      }
      if (rc == 0 && doc.getOutputLength() != 0) __builtin_trap();
    } while (doc.findNext("Transform"));
  }
  doc.popPositionTop();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Small bounds keep hostile stylesheets quick; the clock is a counter, so
  // runs repeat.
  static const bool limited = [] {
    XsltLimits& l = xsltLimits();
    l.instructionsBase = 2000;
    l.instructionsPerNode = 4;
    l.xpathOpsBase = 20000;
    l.xpathOpsPerNode = 16;
    // Each reading advances the time by one, so the limit of 5000 counts clock readings, not real
    // milliseconds.
    l.clockMillis = [] {
      static uint64_t ticks = 0;
      return ++ticks;
    };
    l.timeMillis = 5000;
    return true;
  }();
  (void)limited;
  XmlDocument doc;
  if (!doc.parseChunk(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), true))
    return 0;
  // Leaves the position at SignedInfo, which everything below starts from.
  if (!doc.findNode("Signature") || !doc.findDescendant("SignedInfo")) return 0;
  doc.pushPosition();
  int references = 0;
  if (doc.findDescendant("Reference")) {
    do {
      doc.pushPosition();
      const std::string uri = attribute(doc, "URI");
      // A missing URI is treated like an empty one and selects the whole document.
      const uint8_t selected =
          uri.empty() ? doc.selectWholeDocument() : doc.selectSameDocumentReference(uri.c_str());
      if (selected) runTransforms(doc);
      (void)doc.getOutput();
      (void)doc.getOutputLength();
      // Back to the Reference, so that findNext looks for its siblings. The counter is tested
      // first: after the 16th Reference no further search is made.
      doc.popPositionTop();
    } while (++references < 16 && doc.findNext("Reference"));
  }
  // Returns to SignedInfo, the node that the canonicalization below takes instead of a node set.
  doc.popPositionTop();
  char* method = doc.getDescendantAttribute("CanonicalizationMethod", "Algorithm");
  const std::string m = method ? method : "";
  xmlFreeText(method);
  const bool comments = m.find("WithComments") != std::string::npos;
  if (m.find("xml-exc-c14n") != std::string::npos)
    doc.canonicalizeNodeExclusive(comments, prefixList(doc));
  else if (m.find("xml-c14n11") != std::string::npos)
    doc.canonicalizeNode11(comments);
  else
    doc.canonicalizeNode(comments);
  // The last 24 bytes, or all of a shorter input: size 30 gives offset 6 and length 24, size 10
  // gives offset 0 and length 10.
  const std::string tail(reinterpret_cast<const char*>(data) + (size > 24 ? size - 24 : 0),
                         size > 24 ? 24 : size);
  XmlDocument::isValidDateTime(tail.c_str());
  return 0;
}
