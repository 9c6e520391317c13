// XML-signature transforms against xmlsec1: documents signed by xmlsec1
// (testing/xmldsig), each reference's digest input and each canonical
// SignedInfo as xmlsec1 kept them.
#include "XmlDocument.h"
#include "XmlXslt.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::sourceDir;
using orvo::testing::testPki;

// The static local runs make-xmldsig.sh once, on the first call; later calls return the same
// directory. The script gets the output directory, then the key and the certificate of ds0. Its
// result is checked with EXPECT_EQ because ASSERT_EQ needs a function that returns void: if the
// script fails, the directory is still returned and the tests go on to fail on its contents.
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

// Binary mode keeps the octets as they are, which matters because they are compared one by one. A
// file that cannot be opened reads as an empty string, so it shows up as a mismatch against output
// that is not empty.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
// This URI ends in "#" itself, so its variant with comments is kExc + "WithComments", while the
// two inclusive forms add "#WithComments".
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
  // An unknown URI is reported as a test failure here, and the empty string then goes into the
  // caller's comparison.
  ADD_FAILURE() << "no canonical form " << uri;
  return "";
}

// The node-set canonicalizations by a Transform URI; false for others.
bool canonicalizeSetByUri(XmlDocument& doc, const std::string& uri) {
  // The canonicalizeNodeSet methods return 255 for success and 0 for failure, and the conversion
  // to bool makes these true and false. The caller therefore gets false both for an unknown URI
  // and for a canonicalization that failed.
  if (uri == kC14n) return doc.canonicalizeNodeSet(false);
  if (uri == kC14n + "#WithComments") return doc.canonicalizeNodeSet(true);
  if (uri == kExc) return doc.canonicalizeNodeSetExclusive(false);
  if (uri == kExc + "WithComments") return doc.canonicalizeNodeSetExclusive(true);
  if (uri == kC14n11) return doc.canonicalizeNodeSet11(false);
  if (uri == kC14n11 + "#WithComments") return doc.canonicalizeNodeSet11(true);
  return false;
}

// Copies the value and frees the original, so callers own only a std::string. An absent attribute
// and an empty one both come back as "".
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
  // An empty or absent URI selects the whole document, anything else goes through the
  // same-document lookup. The selection is made first, since it is the input of the first
  // transform.
  const std::string uri = attribute(doc, "URI");
  if (uri.empty())
    EXPECT_EQ(doc.selectWholeDocument(), 255);
  else
    EXPECT_EQ(doc.selectSameDocumentReference(uri.c_str()), 255) << uri;
  // The walk below moves the current node from the Reference to its Transform elements, and the
  // matching popPosition brings it back for the caller's findNext. Standing on a Transform also
  // matters to the transforms: the enveloped-signature one looks for the Signature around the
  // current node, and the XSLT one takes its stylesheet from there.
  doc.pushPosition();
  if (doc.findDescendant("Transform")) {
    // Transforms run in document order, each on the result of the one before, so one that fails
    // also spoils the steps after it.
    do {
      const std::string uri = attribute(doc, "Algorithm");
      if (uri == kDsig + "enveloped-signature")
        EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 255);
      else if (uri == kDsig + "base64")
        EXPECT_EQ(doc.applyBase64Transform(), 255);
      else if (uri == "http://www.w3.org/2002/06/xmldsig-filter2") {
        // A filter is built in three steps: start an empty chain, add each XPath child with its
        // Filter attribute in document order, then apply the chain as a whole.
        EXPECT_EQ(doc.startXPathFilter2(), 255);
        // The inner walk moves on to the XPath children. Without this push and the popPositionTop
        // after the loop, findNext("Transform") would start from an XPath element instead of the
        // current Transform.
        doc.pushPosition();
        if (doc.findDescendant("XPath")) {
          do {
            char* filter = doc.getAttribute("Filter");
            char* xpath = doc.getText();
            EXPECT_EQ(doc.addXPathFilter2(filter, xpath), 255);
            // Both strings are freed before applyXPathFilter2 runs, so the chain must not depend
            // on these pointers once addXPathFilter2 has returned.
            xmlFreeText(filter);
            xmlFreeText(xpath);
          } while (doc.findNext("XPath"));
        }
        doc.popPositionTop();
        EXPECT_EQ(doc.applyXPathFilter2(), 255);
      } else if (uri == "http://www.w3.org/TR/1999/REC-xslt-19991116") {
        // No stylesheet is passed: it is the content of the Transform that is the current node.
        EXPECT_EQ(doc.applyXsltTransform(), 255);
      } else if (uri == "http://www.w3.org/TR/1999/REC-xpath-19991116") {
        // Unlike the filter, this transform has a single expression, read without a push and pop.
        // The findNext that ends the loop relies on the current node still being the Transform.
        char* xpath = doc.getDescendantText("XPath");
        EXPECT_EQ(doc.applyXPathTransform(xpath), 255);
        xmlFreeText(xpath);
      } else
        EXPECT_TRUE(canonicalizeSetByUri(doc, uri)) << uri;
    } while (doc.findNext("Transform"));
  }
  doc.popPosition("Reference");
  // The output is copied by its length, since it may be octets from base64 and need not be text.
  // The copy also keeps the result when the next selection replaces the output.
  return std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength());
}

}  // namespace

// URI "" with the enveloped-signature transform and each canonical form,
// an XSLT reference followed by a plain one (the document stays as it
// was), SignedInfo under each of the six canonicalization URIs, and the outer
// signature of a counter-signed document: one object runs every reference
// and then SignedInfo, each output as xmlsec1's.
TEST(XmlTransformsXmlsec, ReferencesAndSignedInfo) {
  const std::string dir = fixtures();
  // Each pair gives a document and one signature in it, and the two together name the expected
  // files: {"enveloped", "sig"} reads enveloped.xml, enveloped.sig.ref1 and so on, and
  // enveloped.sig.signedinfo. The counter-signed document is listed twice, once for each of its
  // signatures.
  std::vector<std::pair<std::string, std::string>> names = {{"enveloped", "sig"},
                                                            {"ids", "sig"},
                                                            {"xpath", "sig"},
                                                            {"filter2", "sig"},
                                                            {"base64", "sig"},
                                                            {"xslt", "sig"},
                                                            {"countersignature", "sig"},
                                                            {"countersignature", "csig"}};
  for (int i = 1; i <= 6; ++i) names.push_back({"signedinfo" + std::to_string(i), "sig"});
  for (const auto& [name, sig] : names) {
    SCOPED_TRACE(name + " " + sig);
    XmlDocument doc;
    ASSERT_EQ(doc.parseFile((dir + "/" + name + ".xml").c_str()), 255);
    ASSERT_EQ(doc.findNode("Signature"), 255);
    // The first Signature found is the outer one. The inner one is reached by going down through
    // CounterSignature, because a plain search for Signature stops at the outer element.
    if (sig == "csig") {
      ASSERT_EQ(doc.findDescendant("CounterSignature"), 255);
      ASSERT_EQ(doc.findDescendant("Signature"), 255);
    }
    doc.pushPosition();
    ASSERT_EQ(doc.findDescendant("SignedInfo"), 255);
    // Saves the SignedInfo, which has to be the current node again once the references are done,
    // as it is what gets canonicalized.
    doc.pushPosition();
    int n = 0;
    if (doc.findDescendant("Reference")) {
      do {
        ++n;
        // Saved for each Reference so that findNext continues from it, wherever the transforms
        // have left the current node.
        doc.pushPosition();
        // EXPECT_TRUE on the comparison reports only the reference number on a mismatch, not the
        // two octet strings.
        EXPECT_TRUE(runReference(doc) ==
                    readFile(dir + "/" + name + "." + sig + ".ref" + std::to_string(n)))
            << n;
        doc.popPosition("Reference");
      } while (doc.findNext("Reference"));
    }
    // Without this check a document in which no Reference is found would pass with nothing
    // compared.
    EXPECT_GT(n, 0);
    doc.popPosition("SignedInfo");
    char* method = doc.getDescendantAttribute("CanonicalizationMethod", "Algorithm");
    // This must stop the test, because the pointer is turned into a std::string next, which is
    // undefined for null.
    ASSERT_NE(method, nullptr);
    // This comes after the references on purpose: it shows that their transforms left the
    // SignedInfo of the parsed document as it was.
    EXPECT_EQ(canonicalizeByUri(doc, method),
              readFile(dir + "/" + name + "." + sig + ".signedinfo"));
    xmlFreeText(method);
  }
}

// The enveloped-signature transform removes only an enclosing XML-DSig
// Signature: elsewhere it fails and leaves no output, never the document.
TEST(XmlTransformsEdges, EnvelopedOutsideASignatureFails) {
  // The text holds two elements with the local name Signature, one in no namespace and one in the
  // XML-DSig namespace, so that a match by name alone would be caught.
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
  // The current node is still x, inside the first Signature, so the search for SignedInfo is
  // started again from the root.
  ASSERT_EQ(doc.gotoRoot(), 255);
  ASSERT_EQ(doc.findNode("SignedInfo"), 255);
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  // Now the current node lies inside ds:Signature, and only that element is cut. The other
  // Signature stays, with its empty x written as a start and an end tag by the canonical form.
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength()),
            "<doc><Signature><x></x></Signature></doc>");
  // Each canonicalization starts empty.
  EXPECT_EQ(std::string(doc.canonicalizeNode(false)),
            "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"></ds:SignedInfo>");
  // A second call gives the same string, not the first one twice. SignedInfo can still be
  // canonicalized although its Signature was cut out, because the transform narrows the selection
  // and leaves the document alone.
  EXPECT_EQ(std::string(doc.canonicalizeNode(false)),
            "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"></ds:SignedInfo>");
}

// xs:dateTime as libxml2's schema types (and xmllint --schema) judge it.
TEST(XmlTransformsEdges, DateTimeValues) {
  // The edges are the end of the day written as 24:00:00, which is valid, a fraction with an
  // offset, a date without a time, a day that February does not have, the year 0000, and a space
  // before or after, which is not trimmed.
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
  // The element a has both an Id and an id, so the cases can tell which attribute a lookup used.
  // "dup" is the Id of two elements, so it names no single one. The text has no DTD that declares
  // ID attributes, which leaves the id('...') forms to the plain attributes. The prefix p is
  // declared on the root and so appears on each selected element.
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
    // One object runs all the cases, so a failing case placed after a good one, such as "#low"
    // after "#x", also shows that the earlier output is dropped and not left for the caller to
    // digest.
    EXPECT_EQ(out, c.output ? c.output : "");
  }
  EXPECT_EQ(doc.selectSameDocumentReference(nullptr), 0);
}

// Hostile XPath transforms end with 0 and no output: an expression that
// does not compile, one that fails, and quadratic work over 100,000
// elements, which runs out of the work allowed per node of the document.
// The same quadratic expression over a few elements, and a plain one over
// the 100,000, pass: the refusal is the budget's, and it grows with the
// document.
TEST(XmlTransformsEdges, HostileXPathTransforms) {
  // The predicate counts the elements again for each element. One evaluation over the small
  // document, with 21 elements, makes 21 * 21 = 441 visits; over the large one, with 100,001, it
  // makes about 10,000,000,000.
  const char* quadratic = "//*[count(//*) > 0]";
  std::string small = "<r>";
  for (int i = 0; i < 20; ++i) small += "<e/>";
  small += "</r>";
  XmlDocument few;
  ASSERT_EQ(few.parseChunk(small.data(), static_cast<uint32_t>(small.size()), true), 255);
  ASSERT_EQ(few.selectWholeDocument(), 255);
  EXPECT_EQ(few.applyXPathTransform(quadratic), 255);
  // The input has 3 + 20 * 4 + 4 = 87 characters. The canonical form writes each <e/> as <e></e>,
  // which gives 3 + 20 * 7 + 4 = 147, so a longer output means that the elements were kept.
  EXPECT_GT(few.getOutputLength(), small.size());

  std::string big = "<r>";
  for (int i = 0; i < 100000; ++i) big += "<e/>";
  big += "</r>";
  XmlDocument doc;
  ASSERT_EQ(doc.parseChunk(big.data(), static_cast<uint32_t>(big.size()), true), 255);
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  // The expression is tested with each node as the context node, and is true for the root and for
  // its children, so the whole document stays selected.
  EXPECT_EQ(doc.applyXPathTransform("self::e or self::r"), 255);
  EXPECT_GT(doc.getOutputLength(), big.size());
  for (const char* expr : {quadratic, "count(", "undefined:x", "document('/etc/passwd')"}) {
    SCOPED_TRACE(expr);
    // Each expression gets a fresh selection. That this succeeds after a failure shows that a
    // refused transform, even one that used up its budget, leaves the object usable.
    ASSERT_EQ(doc.selectWholeDocument(), 255);
    EXPECT_EQ(doc.applyXPathTransform(expr), 0);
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
  // Fills the chain exactly to its limit, so that the refusal below is due to the one entry too
  // many and not to the filter or the expression, which are the same.
  for (size_t i = 0; i < XmlDocument::kMaxFilters; ++i)
    ASSERT_EQ(doc.addXPathFilter2("union", "//a"), 255) << i;
  EXPECT_EQ(doc.addXPathFilter2("union", "//a"), 0);
  // A refused entry fails the whole chain. Applying only the entries that fitted would give a
  // digest input other than the one the signature describes.
  EXPECT_EQ(doc.applyXPathFilter2(), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);

  // Filter names are case sensitive, so "Union" is not "union". The expressions that fail are one
  // that gives a number and one that does not compile. The null filter stands for an XPath element
  // without a Filter attribute.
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
    // The refused entry was the only one, so the chain is empty here. It must still fail and not
    // pass the selection through unfiltered.
    EXPECT_EQ(doc.applyXPathFilter2(), 0);
    EXPECT_EQ(doc.getOutputLength(), 0u);
  }
  // Relative expressions have no context node: they find nothing.
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  // Starting a new chain clears the failure of the one before: after the refused chains above,
  // this one is accepted.
  ASSERT_EQ(doc.startXPathFilter2(), 255);
  ASSERT_EQ(doc.addXPathFilter2("intersect", "a"), 255);
  ASSERT_EQ(doc.applyXPathFilter2(), 255);
  // An intersection with nothing is a success with empty output. A length of 0 therefore does not
  // mean failure by itself, and callers have to look at the return value.
  EXPECT_EQ(doc.getOutputLength(), 0u);
}

// Base64 that does not decode, or decodes to nothing, gives 0 and no
// output; decoded octets are no node set for an XPath transform after them
// (a DOCTYPE inside is never parsed).
TEST(XmlTransformsEdges, Base64Transform) {
  // The first value has a line break inside, which decoding skips. The second has a character
  // outside the base64 alphabet, and the third is only a space.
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
    // The selection has to succeed, so that the 0 that follows can only come from the decoding.
    ASSERT_EQ(doc.selectSameDocumentReference(uri), 255);
    EXPECT_EQ(doc.applyBase64Transform(), 0) << uri;
    EXPECT_EQ(doc.getOutputLength(), 0u);
  }
  ASSERT_EQ(doc.selectSameDocumentReference("#d"), 255);
  ASSERT_EQ(doc.applyBase64Transform(), 255);
  // true() would keep each node of any node set, so a result of 0 can only mean that the input was
  // not one.
  EXPECT_EQ(doc.applyXPathTransform("true()"), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);
}

namespace {

const std::string kXsltUri = "http://www.w3.org/TR/1999/REC-xslt-19991116";

// A signed-looking document whose only Transform holds transformContent.
std::string withTransform(const std::string& transformContent,
                          const std::string& data = "<data k=\"1\">a</data>") {
  // The data stands beside the signature, not in it, so the enveloped-signature transform leaves
  // <doc>, the data and </doc> as the input of the stylesheet. Both arguments are pasted in as
  // markup and have to be well formed.
  return "<doc>" + data + "<ds:Signature xmlns:ds=\"" + kDsig +
         "\"><ds:SignedInfo><ds:Reference URI=\"\"><ds:Transforms><ds:Transform Algorithm=\"" +
         kXsltUri + "\">" + transformContent +
         "</ds:Transform></ds:Transforms></ds:Reference></ds:SignedInfo></ds:Signature></doc>";
}

// The attributes are added right after version="1.0", so a value that is not empty has to begin
// with a space.
std::string stylesheet(const std::string& body, const std::string& attributes = "") {
  return "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\"" +
         attributes + ">" + body + "</xsl:stylesheet>";
}

// Parses text, selects the whole document without its signature and runs
// the XSLT transform of the first Transform element.
uint8_t runXslt(XmlDocument& doc, const std::string& text) {
  if (doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true) != 255) {
    // Tests of hostile stylesheets expect 0 from this function. The added failure keeps them from
    // passing just because their text did not parse.
    ADD_FAILURE() << "does not parse: " << text;
    return 0;
  }
  // This moves the current node to the Transform, where both transforms need it: it lies inside
  // the ds:Signature to be cut, and it holds the stylesheet.
  EXPECT_EQ(doc.findNode("Transform"), 255);
  EXPECT_EQ(doc.selectWholeDocument(), 255);
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 255);
  return doc.applyXsltTransform();
}

std::string output(XmlDocument& doc) {
  return std::string(reinterpret_cast<const char*>(doc.getOutput()), doc.getOutputLength());
}

// A loopback TCP listener that counts the connections it was offered.
class Listener {
 public:
  Listener() {
    // The socket does not block, so that accepted() can end its loop when no connection is
    // waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the system picks a free one, and getsockname writes it back
    // into the address for url() to use.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.xml"; }
  // Takes the waiting connections off the queue, closes them and returns how many there were since
  // the last call. The system completes a connection before accept is called, so one made during a
  // transform is still counted afterwards.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

// The XSLT transform against xsltproc: the stylesheet applied to the
// canonical form of the node set, the result canonicalized with comments
// equals `xsltproc | xmllint --c14n`.
TEST(XmlTransformsXslt, ResultsAsXsltproc) {
  const std::string dir = orvo::testing::makePrivateTempDir("xslt");
  const std::string data =
      "<data><item k=\"2\">two &amp; &lt;2&gt;</item><!--c--><item k=\"10\">ten</item>"
      "<item k=\"1\" t=\"a&#9;b&#10;\">one</item></data>";
  // With k of 2, 10 and 1, the numeric descending sort gives 10, 2, 1, where a sort as text would
  // give 2, 10, 1. The generated element is named e3 after the three items. The key finds "ten"
  // and the sum is 2 + 10 + 1 = 13, so the last result reads ten/13.
  const std::string cases[] = {
      // identity
      stylesheet("<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates "
                 "select=\"@*|node()\"/></xsl:copy></xsl:template>"),
      // sorting, attribute value templates, namespaces of the result
      stylesheet("<xsl:template match=\"/\"><out xmlns=\"urn:o\" xmlns:q=\"urn:q\"><xsl:for-each "
                 "select=\"//item\"><xsl:sort select=\"@k\" data-type=\"number\" "
                 "order=\"descending\"/><q:e n=\"{@k}\" t=\"{@t}\"><xsl:value-of "
                 "select=\".\"/></q:e></xsl:for-each></out></xsl:template>"),
      // comments, processing instructions, generated elements and text
      stylesheet("<xsl:output indent=\"yes\"/><xsl:template match=\"/\"><r><xsl:comment>note "
                 "</xsl:comment><xsl:processing-instruction name=\"pi\">x "
                 "y</xsl:processing-instruction><xsl:element name=\"{concat('e', "
                 "count(//item))}\"><xsl:attribute name=\"a\">&lt;&amp;\"</xsl:attribute>"
                 "<xsl:text>tab&#9;cr&#13;</xsl:text></xsl:element></r></xsl:template>"),
      // keys and variables
      stylesheet("<xsl:key name=\"byk\" match=\"item\" use=\"@k\"/><xsl:variable name=\"v\" "
                 "select=\"key('byk', '10')\"/><xsl:template match=\"/\"><r><xsl:value-of "
                 "select=\"$v\"/>/<xsl:value-of select=\"sum(//@k)\"/></r></xsl:template>"),
  };
  for (const std::string& style : cases) {
    SCOPED_TRACE(style);
    XmlDocument doc;
    const std::string text = withTransform(style, data);
    ASSERT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 255);
    ASSERT_EQ(doc.selectWholeDocument(), 255);
    // xsltproc gets the same octets that the transform starts from. The signature is part of them,
    // as no enveloped-signature transform runs in this test.
    orvo::testing::writeFile(dir + "/in.xml", output(doc));
    orvo::testing::writeFile(dir + "/style.xsl", style);
    std::string expected;
    ASSERT_EQ(run("xsltproc --nonet " + shellQuote(dir + "/style.xsl") + " " +
                      shellQuote(dir + "/in.xml") + " > " + shellQuote(dir + "/out.xml") +
                      " && xmllint --c14n " + shellQuote(dir + "/out.xml"),
                  &expected),
              0);
    // Only the current node moves here. The selection made above stays and is still the input of
    // the stylesheet.
    ASSERT_EQ(doc.findNode("Transform"), 255);
    ASSERT_EQ(doc.applyXsltTransform(), 255);
    // xmllint --c14n keeps comments, so the result is canonicalized with comments before the
    // comparison; one of the stylesheets generates a comment.
    ASSERT_EQ(doc.canonicalizeNodeSet(true), 255);
    EXPECT_EQ(output(doc), expected);
  }
}

// The result is a node set over a document of its own: the XPath transform
// and XPath Filter 2.0 work on it, the enveloped-signature transform finds
// no signature in it, and octets of a transform before are parsed as the
// input. The verified document is never changed.
TEST(XmlTransformsXslt, TransformsAfterAndBefore) {
  const std::string style = stylesheet(
      "<xsl:template match=\"/\"><out><e k=\"1\">one</e><e "
      "k=\"2\">two<f/></e></out></xsl:template>");
  XmlDocument doc;
  const std::string text = withTransform(style);
  ASSERT_EQ(runXslt(doc, text), 255);
  EXPECT_EQ(output(doc), "<out><e k=\"1\">one</e><e k=\"2\">two<f></f></e></out>");
  // The test is made for each node of the result: the second e, its attribute, its text and f have
  // that e as themselves or as an ancestor and stay, while out and the first e drop out.
  ASSERT_EQ(doc.applyXPathTransform("ancestor-or-self::e[@k='2']"), 255);
  EXPECT_EQ(output(doc), "<e k=\"2\">two<f></f></e>");

  // A new selection goes back to the verified document and away from the result of the stylesheet.
  // The current node is still the Transform, so the stylesheet is found without another search.
  ASSERT_EQ(doc.selectWholeDocument(), 255);
  const std::string before = output(doc);
  ASSERT_EQ(doc.applyXsltTransform(), 255);
  ASSERT_EQ(doc.startXPathFilter2(), 255);
  ASSERT_EQ(doc.addXPathFilter2("subtract", "//f"), 255);
  ASSERT_EQ(doc.applyXPathFilter2(), 255);
  EXPECT_EQ(output(doc), "<out><e k=\"1\">one</e><e k=\"2\">two</e></out>");

  ASSERT_EQ(doc.selectWholeDocument(), 255);
  ASSERT_EQ(doc.applyXsltTransform(), 255);
  // The current node is inside a signature of the verified document, but the selection now belongs
  // to the result document, where nothing encloses it. The transform must fail and not cut
  // anything.
  EXPECT_EQ(doc.applyEnvelopedSignatureTransform(), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);

  ASSERT_EQ(doc.selectWholeDocument(), 255);
  EXPECT_EQ(output(doc), before);

  // Base64 octets in, the identity stylesheet, canonical XML out.
  const std::string identity = stylesheet(
      "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates "
      "select=\"@*|node()\"/></xsl:copy></xsl:template>");
  XmlDocument b64;
  const std::string encoded =
      withTransform(identity, "<v Id=\"v\">PGE+PGIgeD0nMSc+eDwvYj48L2E+</v>");
  ASSERT_EQ(b64.parseChunk(encoded.data(), static_cast<uint32_t>(encoded.size()), true), 255);
  // The position is set before the selection. Selecting #v does not move the current node, so
  // applyXsltTransform still finds its stylesheet in the Transform.
  ASSERT_EQ(b64.findNode("Transform"), 255);
  ASSERT_EQ(b64.selectSameDocumentReference("#v"), 255);
  ASSERT_EQ(b64.applyBase64Transform(), 255);
  ASSERT_EQ(b64.applyXsltTransform(), 255);
  EXPECT_EQ(output(b64), "<a><b x=\"1\">x</b></a>");
}

// Hostile stylesheets and inputs: each gives 0 and no output; no file is
// read or written, the listener is never contacted, nothing is printed.
TEST(XmlTransformsXslt, HostileStylesheetsFail) {
  const std::string dir = orvo::testing::makePrivateTempDir("xslt-hostile");
  const std::string secret = dir + "/secret.xml";
  const std::string written = dir + "/written.xml";
  // The file exists and can be read, and imported.xsl is a complete stylesheet, so the cases that
  // name them cannot fail merely because nothing is there.
  orvo::testing::writeFile(secret, "<secret>S3CR3T</secret>");
  orvo::testing::writeFile(dir + "/imported.xsl",
                           stylesheet("<xsl:template match=\"/\"><xsl:copy-of "
                                      "select=\"document('" +
                                      secret + "')\"/></xsl:template>"));
  Listener listener;
  const std::string copyOf = "<xsl:template match=\"/\"><r><xsl:copy-of select=\"document('";
  const std::string end = "')\"/></r></xsl:template>";
  // A call of the template with n - 1. The exponential case uses it twice in each call: starting
  // from 60, the calls double at each step, up to 2^60 at the last one.
  const std::string recurse =
      "<xsl:call-template name=\"t\"><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
      "</xsl:call-template>";
  std::string nested, closing;
  // One call of the template nests 100 elements, and the case that uses them recurses 200 times,
  // which gives the 20,000 levels.
  for (int i = 0; i < 100; ++i) {
    nested += "<n>";
    closing += "</n>";
  }
  std::string deepData, many;
  // The template applies the rules to the children twice, so the visits double with each level and
  // the innermost of the 40 elements would be reached 2^40 times.
  for (int i = 0; i < 40; ++i) deepData += "<d>";
  for (int i = 0; i < 40; ++i) deepData += "</d>";
  // Two nested loops over 3,000 elements make 9,000,000 rounds, each of which copies the whole
  // document.
  for (int i = 0; i < 3000; ++i) many += "<m/>";
  const std::string laughs =
      "<!DOCTYPE xsl:stylesheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>";
  // The fragment starts in the middle of a start tag and stops after "</", so that each case can
  // put its own element name before and after it.
  const std::string outputEl = "href=\"" + written + "\"><x/></";

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"document() of a file", withTransform(stylesheet(copyOf + secret + end))},
      {"document() of a file URL", withTransform(stylesheet(copyOf + "file://" + secret + end))},
      {"document() of the listener", withTransform(stylesheet(copyOf + listener.url() + end))},
      {"xsl:import of a file",
       withTransform(stylesheet("<xsl:import href=\"" + dir + "/imported.xsl\"/>"))},
      {"xsl:include of a file",
       withTransform(stylesheet("<xsl:include href=\"" + dir + "/imported.xsl\"/>"))},
      {"xsl:import from the listener",
       withTransform(stylesheet("<xsl:import href=\"" + listener.url() + "\"/>"))},
      {"xsl:document",
       withTransform("<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                     "version=\"1.1\"><xsl:template match=\"/\"><r/><xsl:document " +
                     outputEl + "xsl:document></xsl:template></xsl:stylesheet>")},
      {"exsl:document",
       withTransform(stylesheet(
           "<xsl:template match=\"/\"><r/><exsl:document " + outputEl +
               "exsl:document></xsl:template>",
           " xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\""))},
      {"saxon:output",
       withTransform(stylesheet(
           "<xsl:template match=\"/\"><r/><saxon:output " + outputEl +
               "saxon:output></xsl:template>",
           " xmlns:saxon=\"http://icl.com/saxon\" extension-element-prefixes=\"saxon\""))},
      {"redirect:write",
       withTransform(stylesheet("<xsl:template match=\"/\"><r/><redirect:write file=\"" + written +
                                    "\"><x/></redirect:write></xsl:template>",
                                " xmlns:redirect=\"org.apache.xalan.xslt.extensions.Redirect\" "
                                "extension-element-prefixes=\"redirect\""))},
      {"endless recursion",
       withTransform(stylesheet("<xsl:template match=\"/\"><xsl:call-template "
                                "name=\"t\"/></xsl:template><xsl:template name=\"t\"><x><xsl:call-"
                                "template name=\"t\"/></x></xsl:template>"))},
      {"exponential recursion",
       withTransform(stylesheet(
           "<xsl:template match=\"/\"><xsl:call-template name=\"t\"><xsl:with-param name=\"n\" "
           "select=\"60\"/></xsl:call-template></xsl:template><xsl:template name=\"t\"><xsl:param "
           "name=\"n\"/><xsl:if test=\"$n &gt; 0\"><y/>" +
           recurse + recurse + "</xsl:if></xsl:template>"))},
      {"exponential template rules",
       withTransform(stylesheet("<xsl:template match=\"*\"><a/><xsl:apply-templates/><xsl:apply-"
                                "templates/></xsl:template>"),
                     deepData)},
      {"nested loops",
       withTransform(stylesheet("<xsl:template match=\"/\"><r><xsl:for-each "
                                "select=\"//m\"><xsl:for-each select=\"//m\"><xsl:copy-of "
                                "select=\"/\"/></xsl:for-each></xsl:for-each></r></xsl:template>"),
                     "<ms>" + many + "</ms>")},
      {"a result 20,000 levels deep",
       withTransform(stylesheet(
           "<xsl:template match=\"/\"><xsl:call-template name=\"t\"><xsl:with-param name=\"n\" "
           "select=\"200\"/></xsl:call-template></xsl:template><xsl:template name=\"t\"><xsl:param "
           "name=\"n\"/><xsl:if test=\"$n &gt; 0\">" +
           nested + recurse + closing + "</xsl:if></xsl:template>"))},
      {"a stylesheet outside the Transform",
       "<doc><ds:Signature xmlns:ds=\"" + kDsig + "\"><ds:Transform Algorithm=\"" + kXsltUri +
           "\"/><ds:Transform>" + stylesheet("<xsl:template match=\"/\"><r/></xsl:template>") +
           "</ds:Transform></ds:Signature></doc>"},
      {"no stylesheet", withTransform("<other/>")},
      {"a stylesheet that does not compile",
       withTransform(stylesheet("<xsl:template match=\"///\"/>"))},
      {"an unknown function",
       withTransform(stylesheet("<xsl:template match=\"/\"><r><xsl:value-of "
                                "select=\"nosuch(1)\"/></r></xsl:template>"))},
      {"xsl:message that terminates",
       withTransform(stylesheet("<xsl:template match=\"/\"><xsl:message "
                                "terminate=\"yes\">stop</xsl:message><r/></xsl:template>"))},
      {"xsl:message (an error report, never printed)",
       withTransform(stylesheet(
           "<xsl:template match=\"/\"><xsl:message>said</xsl:message><r/></xsl:template>"))},
  };
  // libxml2 and libxslt print their errors to stderr by default, so both streams are captured
  // around all the cases. Checks that fail inside the loop are printed to the captured stdout too,
  // and turn up in the comparison at the end.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that no output or failure is carried over from the one
    // before.
    XmlDocument doc;
    EXPECT_EQ(runXslt(doc, c.text), 0);
    EXPECT_EQ(doc.getOutputLength(), 0u);
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_EQ(::access(written.c_str(), F_OK), -1);
  }
  // A DOCTYPE is refused in the stylesheet as in the input.
  {
    XmlDocument doc;
    const std::string text =
        withTransform(laughs + stylesheet("<xsl:template match=\"/\">&c;</xsl:template>"));
    // The declaration would stand inside the Transform element, where XML allows none, so the
    // failure comes from the parser and no stylesheet is run.
    EXPECT_EQ(doc.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// The wall-time and result-depth bounds: with a clock that runs ahead, an
// ordinary loop stops and fails; a result deeper than allowed fails; with
// the defaults both pass.
TEST(XmlTransformsXslt, WallTimeAndResultDepthBounds) {
  std::string items;
  for (int i = 0; i < 200; ++i) items += "<i/>";
  const std::string text =
      withTransform(stylesheet("<xsl:template match=\"/\"><r><xsl:for-each "
                               "select=\"//i\"><c/></xsl:for-each></r></xsl:template>"),
                    "<is>" + items + "</is>");
  // xsltLimits() gives a reference to settings shared by the process, so the copy has to be put
  // back or later transforms would run under the changed limits. The checks in between are EXPECT
  // and not ASSERT, so that a failure cannot skip the restore.
  XsltLimits saved = xsltLimits();
  // The variable is static so that the lambda can advance it without a capture. Each reading is
  // 100 ms after the one before, so the time limit is reached after a number of readings, however
  // fast the machine is.
  static uint64_t now = 0;
  xsltLimits().clockMillis = [] { return now += 100; };
  XmlDocument doc;
  EXPECT_EQ(runXslt(doc, text), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);
  xsltLimits() = saved;
  EXPECT_EQ(runXslt(doc, text), 255);
  // <r></r> has 7 characters, and so has each of the 200 <c></c>: 7 + 200 * 7 = 1407.
  EXPECT_EQ(doc.getOutputLength(), 7u + 200u * 7u);

  const std::string deep =
      withTransform(stylesheet("<xsl:template match=\"/\"><r><a><b/></a></r></xsl:template>"));
  // The result nests three elements, r, a and b, one more than this limit allows.
  xsltLimits().resultDepth = 2;
  EXPECT_EQ(runXslt(doc, deep), 0);
  EXPECT_EQ(doc.getOutputLength(), 0u);
  xsltLimits() = saved;
  EXPECT_EQ(runXslt(doc, deep), 255);
  EXPECT_EQ(output(doc), "<r><a><b></b></a></r>");
}
