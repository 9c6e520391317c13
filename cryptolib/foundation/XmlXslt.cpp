// The XSLT transform of XmlDocument over libxslt.
//
// The stylesheet comes only from inside the current node (the Transform
// element) and is compiled from its own serialized text, as XML-DSig
// processors read it; the input is a new document parsed from the octets
// of the transform before, or from canonical XML 1.0 without comments of the
// current node set. The verified document is never touched.
//
// libxslt never reads or writes a file, makes a folder or opens a
// connection: its process-wide default security preferences forbid all of
// it (xsl:import and xsl:include are loaded while compiling, under those
// defaults only), every transform context gets the same preferences, and
// the document loader refuses every document. EXSLT is not registered.
// Errors are collected per transform and never printed.
#include "XmlDocument.h"
#include "XmlNodeSet.h"
#include "XmlXslt.h"

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <libxslt/documents.h>
#include <libxslt/xsltInternals.h>

#include <climits>
#include <cstdarg>
#include <ctime>
#include <mutex>

namespace {

uint64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// State of one transform, reached from libxslt's callbacks through the
// transform context's application field.
struct Run {
  xsltTransformContextPtr ctxt = nullptr;
  uint64_t (*clock)() = nullptr;
  uint64_t deadline = 0;
  unsigned steps = 0;
  bool failed = false;

  void stop() {
    failed = true;
    if (ctxt) ctxt->state = XSLT_STATE_STOPPED;
  }
};

void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

// Any error of the transform fails it and stops it.
void transformError(void* data, const char*, ...) { static_cast<Run*>(data)->stop(); }

// Called by libxslt before every instruction while the context's debug
// status is set: the wall-time bound, checked every few instructions.
void onInstruction(xmlNodePtr, xmlNodePtr, xsltTemplatePtr, xsltTransformContextPtr ctxt) {
  Run* run = ctxt ? static_cast<Run*>(ctxt->_private) : nullptr;
  if (!run || run->ctxt != ctxt) return;
  if ((++run->steps & 15u) == 0 && run->clock() > run->deadline) run->stop();
}
int onTemplateCall(xsltTemplatePtr, xmlNodePtr) { return 0; }
void onTemplateReturn() {}

xmlDocPtr refuseLoad(const xmlChar*, xmlDictPtr, int, void*, xsltLoadType) { return nullptr; }

std::once_flag xsltOnce;

// libxslt's process-wide settings, made once: nothing outside the process
// is reachable from a stylesheet, nothing is printed.
void initXslt() {
  std::call_once(xsltOnce, [] {
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    if (prefs) {
      for (xsltSecurityOption o :
           {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
            XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        xsltSetSecurityPrefs(prefs, o, xsltSecurityForbid);
      xsltSetDefaultSecurityPrefs(prefs);  // kept for the life of the process
    }
    xsltSetLoaderFunc(refuseLoad);
    xsltSetGenericErrorFunc(nullptr, silentGeneric);
    xsltSetGenericDebugFunc(nullptr, silentGeneric);
    static void* callbacks[3] = {reinterpret_cast<void*>(onInstruction),
                                 reinterpret_cast<void*>(onTemplateCall),
                                 reinterpret_cast<void*>(onTemplateReturn)};
    xsltSetDebuggerCallbacks(3, callbacks);
  });
}

// The first element named "stylesheet" below node (node itself excluded),
// depth first, never leaving node's subtree.
xmlNodePtr findStylesheet(xmlNodePtr node) {
  if (!node) return nullptr;
  xmlNodePtr n = node->children;
  while (n) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "stylesheet")) return n;
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n && n != node && !n->next) n = n->parent;
    if (!n || n == node) return nullptr;
    n = n->next;
  }
  return nullptr;
}

// Walks the nodes of doc below the document node in document order without
// recursion, stopping when a node is nested more than maxDepth levels deep.
// The number of nodes walked, or -1 when the depth was passed.
long walkWithin(xmlDocPtr doc, int maxDepth) {
  xmlNodePtr top = reinterpret_cast<xmlNodePtr>(doc);
  xmlNodePtr n = top->children;
  long count = 0;
  int depth = 1;
  while (n) {
    if (depth > maxDepth) return -1;
    ++count;
    if (n->type == XML_ELEMENT_NODE)
      for (xmlAttrPtr a = n->properties; a; a = a->next) ++count;
    if (n->type == XML_ELEMENT_NODE && n->children) {
      ++depth;
      n = n->children;
      continue;
    }
    while (n != top && !n->next) {
      n = n->parent;
      --depth;
    }
    if (n == top) break;
    n = n->next;
  }
  return count;
}

// An index over a document it owns: the document lives while a node set
// uses it.
class OwningNodeIndex : public XmlNodeIndex {
 public:
  explicit OwningNodeIndex(xmlDocPtr doc) : XmlNodeIndex(doc) {}
  ~OwningNodeIndex() { xmlFreeDoc(document()); }
  OwningNodeIndex(const OwningNodeIndex&) = delete;
  OwningNodeIndex& operator=(const OwningNodeIndex&) = delete;
};

struct StylesheetDeleter {
  void operator()(xsltStylesheetPtr s) const { xsltFreeStylesheet(s); }
};
struct DocDeleter {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
struct ContextDeleter {
  void operator()(xsltTransformContextPtr c) const { xsltFreeTransformContext(c); }
};

}  // namespace

XsltLimits& xsltLimits() {
  static XsltLimits limits;
  return limits;
}

_xmlDoc* XmlDocument::parseDetached(const char* text, size_t length) {
  if (!text || length > UINT32_MAX) return nullptr;
  XmlDocument parsed;
  if (!parsed.parseChunk(text, static_cast<uint32_t>(length), true)) return nullptr;
  xmlDocPtr doc = parsed.doc_;
  parsed.doc_ = nullptr;
  return doc;
}

uint8_t XmlDocument::applyXsltTransform() {
  useLibxml();
  initXslt();
  // The input octets: the output of the transform before, else canonical
  // XML 1.0 without comments of the current node set.
  std::string input;
  bool haveInput = false;
  if (haveOutput_) {
    input.swap(transformOutput_);
    haveInput = true;
  } else if (set_) {
    haveInput = set_->canonicalize(XML_C14N_1_0, false, &input);
  }
  transformOutput_.clear();
  haveOutput_ = false;
  set_.reset();
  if (!haveInput) return 0;

  xmlNodePtr found = findStylesheet(current_);
  if (!found) return 0;
  std::string styleText;
  {
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf) return 0;
    if (xmlNodeDump(buf, found->doc, found, 0, 0) >= 0)
      styleText.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                       static_cast<size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
  }
  std::unique_ptr<xmlDoc, DocDeleter> styleDoc(parseDetached(styleText.data(), styleText.size()));
  std::unique_ptr<xmlDoc, DocDeleter> source(parseDetached(input.data(), input.size()));
  if (!styleDoc || !source) return 0;

  const XsltLimits& limits = xsltLimits();
  const long counted = walkWithin(source.get(), INT_MAX);
  const unsigned long nodes = counted > 0 ? static_cast<unsigned long>(counted) : 0;
  std::unique_ptr<xsltStylesheet, StylesheetDeleter> style(xsltNewStylesheet());
  if (!style) return 0;
  if (style->xpathCtxt) {
    style->xpathCtxt->error = silentStructured;
    style->xpathCtxt->opLimit = limits.xpathOpsBase;
  }
  if (xsltParseStylesheetUser(style.get(), styleDoc.get()) != 0 || style->errors != 0) {
    // The document is still the caller's when compiling fails.
    style->doc = nullptr;
    return 0;
  }
  styleDoc.release();  // now the stylesheet's

  std::unique_ptr<xsltTransformContext, ContextDeleter> ctxt(
      xsltNewTransformContext(style.get(), source.get()));
  if (!ctxt) return 0;
  Run run;
  run.ctxt = ctxt.get();
  run.clock = limits.clockMillis ? limits.clockMillis : monotonicMillis;
  run.deadline = run.clock() + limits.timeMillis;
  ctxt->_private = &run;
  ctxt->error = transformError;
  ctxt->errctx = &run;
  ctxt->debugStatus = XSLT_DEBUG_RUN;
  ctxt->maxTemplateDepth = limits.templateDepth;
  ctxt->maxTemplateVars = limits.variables;
  ctxt->opLimit = limits.instructionsBase + limits.instructionsPerNode * nodes;
  ctxt->xinclude = 0;
  QuietFunctions quiet;
  if (ctxt->xpathCtxt) {
    quiet.install(ctxt->xpathCtxt);
    ctxt->xpathCtxt->error = silentStructured;
    ctxt->xpathCtxt->opLimit = limits.xpathOpsBase + limits.xpathOpsPerNode * nodes;
    ctxt->xpathCtxt->opCount = 0;
  }
  xsltSetCtxtSecurityPrefs(xsltGetDefaultSecurityPrefs(), ctxt.get());

  std::unique_ptr<xmlDoc, DocDeleter> result(
      xsltApplyStylesheetUser(style.get(), source.get(), nullptr, nullptr, nullptr, ctxt.get()));
  bool ok = result && !run.failed && ctxt->state == XSLT_STATE_OK &&
            walkWithin(result.get(), limits.resultDepth) >= 0;
  ctxt.reset();
  // The result as its octets (xsl:output honoured, as XML-DSig processors
  // pass it on), parsed again as any input.
  xmlChar* octets = nullptr;
  int length = 0;
  ok = ok && xsltSaveResultToString(&octets, &length, result.get(), style.get()) == 0 && octets &&
       length > 0;
  xmlDocPtr parsed =
      ok ? parseDetached(reinterpret_cast<const char*>(octets), static_cast<size_t>(length))
         : nullptr;
  xmlFree(octets);
  if (!parsed) return 0;

  // The result document as the whole current node set, comments included;
  // the set's index owns it.
  auto index = std::make_shared<OwningNodeIndex>(parsed);
  set_ = std::make_unique<XmlNodeSet>(index);
  set_->addAll(true);
  return 255;
}
