// Node sets and canonical XML through them, against xmllint's canonical
// forms of whole documents, and subtree arithmetic on known documents.
#include "TestUtil.h"
#include "XmlNodeSet.h"

#include <chrono>
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>
#include <memory>
#include <string>

namespace {

// Each test declares its Doc before the index and sets built on the raw pointer, so the tree is
// freed after they are gone.
struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The result is null when libxml2 returns no tree, so callers assert on it first. CDATA sections
// and blank text stay as nodes, since no option asks to merge or drop them.
Doc parse(const std::string& text) {
  return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// Searches n, its descendants and its later siblings in document order, and returns null when
// nothing matches. The name compared is the local one, because libxml2 keeps the prefix apart:
// "sig" finds d:sig.
xmlNodePtr findElement(xmlNodePtr n, const char* name) {
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name)
      return n;
    if (xmlNodePtr f = findElement(n->children, name)) return f;
  }
  return nullptr;
}

// Each part meets a canonical XML rule: an unused namespace, a repeated xmlns:a, a default
// namespace undone by xmlns="", CDATA, a character reference in an attribute, and nodes on both
// sides of the root.
const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<?pi before?>\n"
    "<doc xmlns=\"urn:orvo:doc\" xmlns:a=\"urn:orvo:a\" xmlns:unused=\"urn:orvo:unused\" z=\"2\" "
    "a:y=\"1\">\n"
    "  <!-- comment one -->\n"
    "  <item Id=\"i1\" attr='quote \"&amp; tab&#9;'>Text &lt; &gt; &amp; \xC3\xA8<a:b a:x=\"1\" "
    "xmlns:a=\"urn:orvo:a\"/></item>\n"
    "  <other xmlns=\"\"><c xml:lang=\"it\">x</c><![CDATA[ <cdata> ]]></other>\n"
    "  <d:sig xmlns:d=\"urn:orvo:sig\"><d:inner>gone</d:inner></d:sig>\n"
    "</doc>\n"
    "<!-- after -->\n";

std::string xmllint(const std::string& file, const char* option) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. The
  // path goes to the shell in single quotes, so it must not contain one.
  EXPECT_EQ(testutil::run(std::string("xmllint ") + option + " '" + file + "'", &out), 0) << option;
  return out;
}

}  // namespace

// The whole document, comments included, canonicalizes as xmllint does it,
// in all three forms.
TEST(XmlNodeSetC14n, WholeDocumentEqualsXmllint) {
  std::string big = "<r xmlns='urn:big' xmlns:p='urn:p'>";
  for (int i = 0; i < 2000; ++i) big += "<p:e n='" + std::to_string(i) + "'>t<!--c--></p:e>";
  big += "</r>";
  for (const std::string& text : {std::string(kDocument), big}) {
    const std::string file = testutil::path("whole.xml");
    testutil::writeText(file, text);
    Doc doc = parse(text);
    ASSERT_TRUE(doc);
    XmlNodeSet set(std::make_shared<XmlNodeIndex>(doc.get()));
    // Comments go into the set because xmllint writes them in its canonical forms.
    set.addAll(true);
    struct {
      int mode;
      const char* option;
    } forms[] = {{XML_C14N_1_0, "--c14n"},
                 {XML_C14N_EXCLUSIVE_1_0, "--exc-c14n"},
                 {XML_C14N_1_1, "--c14n11"}};
    for (auto& f : forms) {
      SCOPED_TRACE(f.option);
      std::string ours;
      ASSERT_TRUE(set.canonicalize(f.mode, true, &ours));
      // Comparing inside EXPECT_TRUE keeps a failure on the 2000-element document from printing
      // both texts; the first 400 bytes are shown instead.
      EXPECT_TRUE(ours == xmllint(file, f.option)) << ours.substr(0, 400);
    }
  }
}

// Subtree removal and re-addition, comments kept or left out, and a
// namespace node that does not follow its element.
TEST(XmlNodeSetC14n, SubtreeArithmetic) {
  Doc doc = parse(kDocument);
  ASSERT_TRUE(doc);
  // The sets combined below are all built on this one index, so they refer to the same nodes.
  auto index = std::make_shared<XmlNodeIndex>(doc.get());
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  xmlNodePtr sig = findElement(root, "sig"), other = findElement(root, "other"),
             c = findElement(root, "c");
  ASSERT_TRUE(sig && other && c);

  XmlNodeSet set(index);
  set.addAll(false);
  set.removeSubtree(sig);
  // This takes c out along with its parent; uniting with back then restores c alone, without other
  // or its CDATA text.
  set.removeSubtree(other);
  XmlNodeSet back(index);
  back.addSubtree(c, false);
  set.unite(back);
  std::string out;
  ASSERT_TRUE(set.canonicalize(XML_C14N_1_0, true, &out));
  // The blank lines are the text around the left-out comment and d:sig, which belongs to doc and
  // stays. With other gone, c follows doc directly in the output and must carry xmlns="" itself,
  // or it would fall into doc's default namespace. The xmlns:a on a:b disappears because doc
  // already declares the same binding.
  EXPECT_EQ(out,
            "<?pi before?>\n"
            "<doc xmlns=\"urn:orvo:doc\" xmlns:a=\"urn:orvo:a\" xmlns:unused=\"urn:orvo:unused\" "
            "z=\"2\" a:y=\"1\">\n"
            "  \n"
            "  <item Id=\"i1\" attr=\"quote &quot;&amp; tab&#x9;\">Text &lt; &gt; &amp; "
            "\xC3\xA8<a:b a:x=\"1\"></a:b></item>\n"
            "  <c xmlns=\"\" xml:lang=\"it\">x</c>\n"
            "  \n"
            "</doc>");
  EXPECT_FALSE(set.contains(findElement(sig, "inner")));
  EXPECT_TRUE(set.contains(c));

  set.excludeNamespace(root, reinterpret_cast<const xmlChar*>("unused"));
  ASSERT_TRUE(set.canonicalize(XML_C14N_1_0, false, &out));
  // Left out on the root alone: the elements below still carry theirs.
  EXPECT_NE(out.find("<doc xmlns=\"urn:orvo:doc\" xmlns:a=\"urn:orvo:a\" z=\"2\" a:y=\"1\">"),
            std::string::npos)
      << out;
  // A namespace declaration is omitted only when the nearest output ancestor already has it. The
  // root no longer writes xmlns:unused, so item, its child, has to.
  EXPECT_NE(out.find("<item xmlns:unused=\"urn:orvo:unused\" Id=\"i1\""), std::string::npos) << out;
  XmlNodeSet only(index);
  only.addSubtree(root, true);
  // The subtree was added with comments, but set has none and lacks d:sig, so the intersection is
  // set without the nodes outside the root.
  only.intersect(set);
  std::string again;
  ASSERT_TRUE(only.canonicalize(XML_C14N_1_0, false, &again));
  EXPECT_EQ(again, out.substr(out.find("<doc")));  // the processing instruction is outside the root

  XmlNodeSet none(index);
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(none.canonicalize(XML_C14N_1_0, true, &out));
  // The string still held the previous output, so this also checks that an empty set replaces it.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(none.contains(nullptr));
}

namespace {
// Binds d for the expressions: XPath resolves prefixes through the context, not through the
// declarations in the document.
struct XPathContext {
  explicit XPathContext(xmlDocPtr doc) : ctx(xmlXPathNewContext(doc)) {
    xmlXPathRegisterNs(ctx, reinterpret_cast<const xmlChar*>("d"),
                       reinterpret_cast<const xmlChar*>("urn:orvo:sig"));
  }
  ~XPathContext() { xmlXPathFreeContext(ctx); }
  xmlXPathContextPtr ctx;
};

// An expression that does not compile returns false before the set is touched. Otherwise the
// result is that of addByPredicate, and the compiled expression is freed either way.
bool selectBy(XmlNodeSet* set, xmlXPathContextPtr ctx, const char* expression,
              unsigned long budget) {
  xmlXPathCompExprPtr expr = xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(expression));
  if (!expr) return false;
  bool ok = set->addByPredicate(ctx, expr, budget);
  xmlXPathFreeCompExpr(expr);
  return ok;
}
}  // namespace

// The XPath transform's set: one evaluation per node, namespace nodes
// included, within an operation budget.
TEST(XmlNodeSetXPath, PredicatePerNode) {
  Doc doc = parse(kDocument);
  ASSERT_TRUE(doc);
  auto index = std::make_shared<XmlNodeIndex>(doc.get());
  XPathContext x(doc.get());
  xmlNodePtr root = xmlDocGetRootElement(doc.get());

  XmlNodeSet bySig(index);
  // The parent of an attribute or namespace node counts as its ancestor, so those of d:sig are
  // rejected with it, as removeSubtree is expected to do. Comments pass the predicate, hence
  // addAll(true) for the comparison.
  ASSERT_TRUE(selectBy(&bySig, x.ctx, "not(ancestor-or-self::d:sig)", 1000000));
  XmlNodeSet expected(index);
  expected.addAll(true);
  expected.removeSubtree(findElement(root, "sig"));
  std::string a, b;
  ASSERT_TRUE(bySig.canonicalize(XML_C14N_1_0, true, &a));
  ASSERT_TRUE(expected.canonicalize(XML_C14N_1_0, true, &b));
  EXPECT_EQ(a, b);

  // Namespace nodes are decided on their own: local-name() of a namespace
  // node is its prefix.
  XmlNodeSet noUnused(index);
  ASSERT_TRUE(selectBy(&noUnused, x.ctx, "local-name() != 'unused'", 1000000));
  ASSERT_TRUE(noUnused.canonicalize(XML_C14N_1_0, true, &a));
  // The predicate rejects this namespace node on every element, so no descendant declares it
  // again, unlike after excludeNamespace on the root alone.
  EXPECT_EQ(a.find("unused"), std::string::npos) << a;
  EXPECT_NE(a.find("xmlns:a=\"urn:orvo:a\""), std::string::npos) << a;

  XmlNodeSet bad(index);
  EXPECT_FALSE(selectBy(&bad, x.ctx, "undefined:prefix", 1000000));
  // This one is malformed and fails to compile, while the expression before it is valid syntax
  // with a prefix that was never registered.
  EXPECT_FALSE(selectBy(&bad, x.ctx, "count(", 1000000));
  EXPECT_TRUE(bad.empty());
}

TEST(XmlNodeSetXPath, QuadraticPredicateRunsOutOfItsBudget) {
  std::string big = "<r>";
  // With the root there are 100001 elements, and the predicate counts them all again for each one:
  // about ten billion steps against a budget of one million.
  for (int i = 0; i < 100000; ++i) big += "<e/>";
  big += "</r>";
  Doc doc = parse(big);
  ASSERT_TRUE(doc);
  auto index = std::make_shared<XmlNodeIndex>(doc.get());
  XPathContext x(doc.get());
  XmlNodeSet set(index);
  // The budget counts evaluation steps, so it ends the quadratic walk
  // whatever the machine's speed: refused, and nothing selected.
  EXPECT_FALSE(selectBy(&set, x.ctx, "//*[count(//*) > 0]", 1000000));
  EXPECT_TRUE(set.empty());
}
