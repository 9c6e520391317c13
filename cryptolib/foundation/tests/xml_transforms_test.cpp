// XML-signature transforms against xmlsec1: documents signed by xmlsec1
// (testing/xmldsig), each reference's digest input and each canonical
// SignedInfo as xmlsec1 kept them.
#include "XmlDocument.h"
#include "testsupport.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::sourceDir;
using orvo::testing::testPki;

const std::string& fixtures() {
  static const std::string dir = [] {
    const std::string out = orvo::testing::makePrivateTempDir("xmldsig");
    const auto& pki = testPki();
    const int rc =
        run(shellQuote(sourceDir() + "/testing/xmldsig/make-xmldsig.sh") + " " + shellQuote(out) +
            " " + shellQuote(pki.path("ds0.key")) + " " + shellQuote(pki.path("ds0.pem")));
    EXPECT_EQ(rc, 0);
    return out;
  }();
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const std::string kExc = "http://www.w3.org/2001/10/xml-exc-c14n#";
const std::string kC14n11 = "http://www.w3.org/2006/12/xml-c14n11";

// Canonical XML of the current node by a CanonicalizationMethod URI.
std::string canonicalizeByUri(XmlDocument& doc, const std::string& uri) {
  if (uri == kC14n) return doc.canonicalizeNode(false);
  if (uri == kC14n + "#WithComments") return doc.canonicalizeNode(true);
  if (uri == kExc) return doc.canonicalizeNodeExclusive(false);
  if (uri == kExc + "WithComments") return doc.canonicalizeNodeExclusive(true);
  if (uri == kC14n11) return doc.canonicalizeNode11(false);
  if (uri == kC14n11 + "#WithComments") return doc.canonicalizeNode11(true);
  ADD_FAILURE() << "no canonical form " << uri;
  return "";
}

// The node-set canonicalizations by a Transform URI; false for others.
bool canonicalizeSetByUri(XmlDocument& doc, const std::string& uri) {
  if (uri == kC14n) return doc.canonicalizeNodeSet(false);
  if (uri == kC14n + "#WithComments") return doc.canonicalizeNodeSet(true);
  if (uri == kExc) return doc.canonicalizeNodeSetExclusive(false);
  if (uri == kExc + "WithComments") return doc.canonicalizeNodeSetExclusive(true);
  if (uri == kC14n11) return doc.canonicalizeNodeSet11(false);
  if (uri == kC14n11 + "#WithComments") return doc.canonicalizeNodeSet11(true);
  return false;
}

std::string attribute(XmlDocument& doc, const char* name) {
  char* v = doc.getAttribute(name);
  std::string s = v ? v : "";
  xmlFreeText(v);
  return s;
}

// Runs the current Reference (URI "" or a same-document reference, with
// enveloped-signature and canonical forms) as the verifier maps its
// transforms; the digest input.
std::string runReference(XmlDocument& doc) {
  const std::string uri = attribute(doc, "URI");
  if (uri.empty())
    EXPECT_EQ(doc.selectWholeDocument(), 255);
  else
    EXPECT_EQ(doc.selectSameDocumentReference(uri.c_str()), 255) << uri;
  doc.pushPosition();
  if (doc.findDescendant("Transform")) {
    do {
      const std::string uri = attribute(doc, "Algorithm");
      if (uri == kDsig + "enveloped-signature")
        EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 255);
      else if (uri == kDsig + "base64")
        EXPECT_EQ(doc.applyBase64Transform(), 255);
      else if (uri == "http://www.w3.org/2002/06/xmldsig-filter2") {
        EXPECT_EQ(doc.startXPathFilter2(), 255);
        doc.pushPosition();
        if (doc.findDescendant("XPath")) {
          do {
            char* filter = doc.getAttribute("Filter");
            char* xpath = doc.getText();
            EXPECT_EQ(doc.addXPathFilter2(filter, xpath), 255);
            xmlFreeText(filter);
            xmlFreeText(xpath);
          } while (doc.findNext("XPath"));
        }
        doc.popPositionTop();
        EXPECT_EQ(doc.applyXPathFilter2(), 255);
      } else if (uri == "http://www.w3.org/TR/1999/REC-xpath-19991116") {
        char* xpath = doc.getDescendantText("XPath");
        EXPECT_EQ(doc.applyXPathTransform(xpath), 255);
        xmlFreeText(xpath);
      } else
        EXPECT_TRUE(canonicalizeSetByUri(doc, uri)) << uri;
    } while (doc.findNext("Transform"));
  }
  doc.popPosition("Reference");
  return std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength());
}

}  // namespace

// URI "" with the enveloped-signature transform and each canonical form,
// SignedInfo under each of the six canonicalization URIs, and the outer
// signature of a counter-signed document: one object runs every reference
// and then SignedInfo, each output as xmlsec1's.
TEST(XmlTransformsXmlsec, ReferencesAndSignedInfo) {
  const std::string dir = fixtures();
  std::vector<std::pair<std::string, std::string>> names = {
      {"enveloped", "sig"},        {"ids", "sig"},    {"xpath", "sig"},
      {"filter2", "sig"},          {"base64", "sig"}, {"countersignature", "sig"},
      {"countersignature", "csig"}};
  for (int i = 1; i <= 6; ++i) names.push_back({"signedinfo" + std::to_string(i), "sig"});
  for (const auto& [name, sig] : names) {
    SCOPED_TRACE(name + " " + sig);
    XmlDocument doc;
    ASSERT_EQ(doc.parseFile((dir + "/" + name + ".xml").c_str()), 255);
    ASSERT_EQ(doc.findNode("Signature"), 255);
    if (sig == "csig") {
      ASSERT_EQ(doc.findDescendant("CounterSignature"), 255);
      ASSERT_EQ(doc.findDescendant("Signature"), 255);
    }
    doc.pushPosition();
    ASSERT_EQ(doc.findDescendant("SignedInfo"), 255);
    doc.pushPosition();
    int n = 0;
    if (doc.findDescendant("Reference")) {
      do {
        ++n;
        doc.pushPosition();
        EXPECT_TRUE(runReference(doc) ==
                    readFile(dir + "/" + name + "." + sig + ".ref" + std::to_string(n)))
            << n;
        doc.popPosition("Reference");
      } while (doc.findNext("Reference"));
    }
    EXPECT_GT(n, 0);
    doc.popPosition("SignedInfo");
    char* method = doc.getDescendantAttribute("CanonicalizationMethod", "Algorithm");
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(canonicalizeByUri(doc, method),
              readFile(dir + "/" + name + "." + sig + ".signedinfo"));
    xmlFreeText(method);
  }
}

// The enveloped-signature transform removes only an enclosing XML-DSig
// Signature: elsewhere it fails and leaves no output, never the document.
TEST(XmlTransformsEdges, EnvelopedOutsideASignatureFails) {
  const std::string text =
      "<doc><Signature><x/></Signature><ds:Signature "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
      "<ds:SignedInfo/></ds:Signature></doc>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 255);
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 0);  // at the root
  EXPECT_EQ(doc.getOutputLength(), 0u);
  ASSERT_EQ(doc.findNode("x"), 255);  // inside a Signature of no namespace
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);
  ASSERT_EQ(doc.gotoRoot(), 255);
  ASSERT_EQ(doc.findNode("SignedInfo"), 255);
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength()),
            "<doc><Signature><x></x></Signature></doc>");
  // Each canonicalization starts empty.
  EXPECT_EQ(std::string(doc.canonicalizeNode(false)),
            "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"></ds:SignedInfo>");
  EXPECT_EQ(std::string(doc.canonicalizeNode(false)),
            "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"></ds:SignedInfo>");
}

// xs:dateTime as libxml2's schema types (and xmllint --schema) judge it.
TEST(XmlTransformsEdges, DateTimeValues) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"2011-06-30T12:00:00Z", true},
               {"2011-06-30T24:00:00Z", true},
               {"2011-06-30T12:00:00.5+02:00", true},
               {"2011-06-30", false},
               {"2011-02-30T12:00:00Z", false},
               {"0000-01-01T00:00:00Z", false},
               {" 2011-06-30T12:00:00Z", false},
               {"2011-06-30T12:00:00Z ", false},
               {"", false}};
  for (auto& c : cases)
    EXPECT_EQ(XmlDocument::isValidDateTime(c.text), c.valid ? 255 : 0) << c.text;
  EXPECT_EQ(XmlDocument::isValidDateTime(nullptr), 0);
}

// Same-document references: by Id, by id() then @id then @Id, by XPath;
// what is not one element or not a node set fails and leaves no output.
// Comments are left out by getOutput's canonical form.
TEST(XmlTransformsEdges, SameDocumentReferences) {
  const std::string text =
      "<doc xmlns:p=\"urn:p\"><a Id=\"x\" id=\"low\"><!--c-->A</a><b Id=\"dup\"/><c Id=\"dup\"/>"
      "<d id=\"only\">D</d><p:e Id=\"pe\">E</p:e></doc>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 255);
  struct {
    const char* uri;
    const char* output;  // null: the selection fails
  } cases[] = {
      {"#x", "<a xmlns:p=\"urn:p\" Id=\"x\" id=\"low\">A</a>"},
      {"#low", nullptr},  // a bare name looks at Id only
      {"#xpointer(id('x'))", "<a xmlns:p=\"urn:p\" Id=\"x\" id=\"low\">A</a>"},
      {"#xpointer(id('only'))", "<d xmlns:p=\"urn:p\" id=\"only\">D</d>"},
      {"#xpointer(id(\"pe\"))", "<p:e xmlns:p=\"urn:p\" Id=\"pe\">E</p:e>"},
      {"#xpointer(//p:e)", "<p:e xmlns:p=\"urn:p\" Id=\"pe\">E</p:e>"},
      {"#dup", nullptr},
      {"#xpointer(id('dup'))", nullptr},
      {"#a'] | //*[1", nullptr},
      {"#xpointer(id('x'", nullptr},
      {"#xpointer(id('x')", nullptr},
      {"#xpointer(id(x))", nullptr},
      {"#xpointer(string(/))", nullptr},
      {"#xpointer(range-to(//b))", nullptr},
      {"#xpointer(//nothing)", nullptr},
      {"#", nullptr},
      {"x", nullptr},
      {"#xpointer(", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(doc.selectSameDocumentReference(c.uri), c.output ? 255 : 0);
    const std::string out(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength());
    EXPECT_EQ(out, c.output ? c.output : "");
  }
  EXPECT_EQ(doc.selectSameDocumentReference(nullptr), 0);
}

// Hostile XPath transforms end with 0 and no output: an expression that
// does not compile, one that fails, and quadratic work over 100,000
// elements, within a second.
TEST(XmlTransformsEdges, HostileXPathTransforms) {
  std::string big = "<r>";
  for (int i = 0; i < 100000; ++i) big += "<e/>";
  big += "</r>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(big.data(), static_cast<uint32_t>(big.size()), true), 255);
  for (const char* expr :
       {"//*[count(//*) > 0]", "count(", "undefined:x", "document('/etc/passwd')"}) {
    SCOPED_TRACE(expr);
    ASSERT_EQ(doc.selectWholeDocument(), 255);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(doc.applyXPathTransform(expr), 0);
#ifndef __SANITIZE_ADDRESS__  // the sanitizers slow libxml2's allocations many times
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
#endif
    (void)start;
    EXPECT_EQ(doc.getOutputLength(), 0u);
  }
}

// A chain of more than 32 entries, a filter name not in the standard and an
// expression that gives no node set end the filter with 0 and no output.
TEST(XmlTransformsEdges, FilterChainLimits) {
  const std::string text = "<doc><a><b/></a><c/></doc>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 255);
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  ASSERT_EQ(doc.startXPathFilter2(), 255);
  for (size_t i = 0; i < XmlDocument::kMaxFilters; ++i)
    ASSERT_EQ(doc.addXPathFilter2("union", "//a"), 255) << i;
  EXPECT_EQ(doc.addXPathFilter2("union", "//a"), 0);
  EXPECT_EQ(doc.applyXPathFilter2(), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);

  struct {
    const char* filter;
    const char* expression;
  } bad[] = {{"Union", "//a"},
             {"except", "//a"},
             {"subtract", "count(//a)"},
             {"subtract", "//a["},
             {nullptr, "//a"}};
  for (auto& b : bad) {
    ASSERT_EQ(doc.selectWholeDocument(), 255);
    ASSERT_EQ(doc.startXPathFilter2(), 255);
    EXPECT_EQ(doc.addXPathFilter2(b.filter, b.expression), 0) << b.expression;
    EXPECT_EQ(doc.applyXPathFilter2(), 0);
    EXPECT_EQ(doc.getOutputLength(), 0u);
  }
  // Relative expressions have no context node: they find nothing.
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  ASSERT_EQ(doc.startXPathFilter2(), 255);
  ASSERT_EQ(doc.addXPathFilter2("intersect", "a"), 255);
  ASSERT_EQ(doc.applyXPathFilter2(), 255);
  EXPECT_EQ(doc.getOutputLength(), 0u);
}

// Base64 that does not decode, or decodes to nothing, gives 0 and no
// output; decoded octets are no node set for an XPath transform after them
// (a DOCTYPE inside is never parsed).
TEST(XmlTransformsEdges, Base64Transform) {
  const std::string text =
      "<doc><good Id=\"g\">SGVs\nbG8=</good><bad Id=\"b\">S$G</bad><empty Id=\"e\"> </empty>"
      "<dt "
      "Id=\"d\">PCFET0NUWVBFIGEgWzwhRU5USVRZIHggU1lTVEVNICIvZXRjL3Bhc3N3ZCI+XT48YT4meDs8L2E+</dt></"
      "doc>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 255);
  ASSERT_EQ(doc.selectSameDocumentReference("#g"), 255);
  ASSERT_EQ(doc.applyBase64Transform(), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength()),
            "Hello");
  for (const char* uri : {"#b", "#e"}) {
    ASSERT_EQ(doc.selectSameDocumentReference(uri), 255);
    EXPECT_EQ(doc.applyBase64Transform(), 0) << uri;
    EXPECT_EQ(doc.getOutputLength(), 0u);
  }
  ASSERT_EQ(doc.selectSameDocumentReference("#d"), 255);
  ASSERT_EQ(doc.applyBase64Transform(), 255);
  EXPECT_EQ(doc.applyXPathTransform("true()"), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);
}
