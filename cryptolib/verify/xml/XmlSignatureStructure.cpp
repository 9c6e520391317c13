// The elements of a ds:Signature by namespace and place, and the algorithm
// identifiers it may name.
#include <libxml/c14n.h>

#include <cstring>

#include "Base64.h"
#include "ResultDocument.h"
#include "XmlSignatureParts.h"

namespace verify::xmlsig {

namespace {

// Works on libxml2 nodes by namespace URI and local name, and turns one ds:Signature into a
// SignatureParts by fixed positions. readSignatureParts drives this: elementChildren lists the
// children of each level and rejects stray content, readReference checks every Reference, and
// malformed records the first fault for the message. The algorithm lookups compare whole URIs and
// give an empty optional or null for one they do not know. The node pointers handed out belong to
// the parsed tree and are not copies, so the document must outlive them.
bool isIgnorable(const xmlNode* n) {
  if (n->type == XML_COMMENT_NODE) return true;
  return (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && isBlank(n->content);
}

}  // namespace

bool isElement(const xmlNode* n, const char* ns, const char* name) {
  // An element without a namespace never matches, and the prefix plays no part. The null test on n
  // lets callers pass the result of a failed lookup.
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         xmlStrEqual(n->ns->href, BAD_CAST ns) && xmlStrEqual(n->name, BAD_CAST name);
}

// A null n gives true with an empty list, so callers must still test the count. On false, out
// holds only the elements before the offending node. A processing instruction is refused like
// text, since isIgnorable passes only comments and blank text or CDATA.
bool elementChildren(const xmlNode* n, std::vector<xmlNode*>* out) {
  out->clear();
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE)
      out->push_back(c);
    else if (!isIgnorable(c))
      return false;
  }
  return true;
}

// Unlike elementChildren this does not object to what stands beside the match. Null in gives null
// out, which allows nested calls as in unsignedSignatureProperties.
xmlNode* childElement(const xmlNode* n, const char* ns, const char* name) {
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (isElement(c, ns, name)) return c;
  return nullptr;
}

bool hasAttribute(const xmlNode* n, const char* name) {
  // Tests presence only, so URI="" counts as having a URI; attribute() gives an empty string both
  // for that and for a missing one.
  return n && xmlHasProp(const_cast<xmlNode*>(n), BAD_CAST name) != nullptr;
}

std::string attribute(const xmlNode* n, const char* name) {
  if (!n) return std::string();
  // libxml2 returns an allocated copy here, which must be released with xmlFree once it is in the
  // string; xmlFree accepts null.
  xmlChar* v = xmlGetNoNsProp(const_cast<xmlNode*>(n), BAD_CAST name);
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

std::string textOf(const xmlNode* n) {
  if (!n) return std::string();
  // Joins the text of the whole subtree, not just the direct children, into an allocated string
  // that is ours to free.
  xmlChar* v = xmlNodeGetContent(n);
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

bool isBlank(const xmlChar* text) {
  // Null and empty text count as blank. The four characters are the white space of XML,
  // independent of the locale.
  for (const xmlChar* p = text; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

bool decodeBase64Text(const std::string& text, std::vector<uint8_t>* out) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/' || c == '=';
    if (!alphabet) return false;
    packed += c;
  }
  // Base64 comes in groups of four, and the upper bound keeps the casts to uint32_t below from
  // truncating.
  if (packed.empty() || packed.size() % 4 != 0 || packed.size() > 0xFFFFFFF0u) return false;
  // Room for three bytes per group, the most it can yield; padding is trimmed by the resize.
  // "TWE=" gets 3 bytes, decodes to the 2 bytes "Ma", and ends at size 2.
  out->assign(packed.size() / 4 * 3, 0);
  uint32_t n = static_cast<uint32_t>(packed.size());
  if (!base64DecodeInto(packed.c_str(), out->data(), static_cast<uint32_t>(out->size()), &n) || n == 0)
    return false;
  out->resize(n);
  return true;
}

std::string shownName(const std::string& text) {
  if (text.size() <= kMaxShownName) return text;
  // text[cut] is the first byte dropped; while it is a UTF-8 continuation byte the cut moves back,
  // so no character is split. With a three-byte character at offsets 199 to 201, the cut goes from
  // 200 to 199 and the whole character is left out.
  size_t cut = kMaxShownName;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::optional<Canonicalisation> canonicalisationOf(const std::string& uri) {
  // A URI shorter than kW3 also fails this comparison, so the substr below is always in range.
  if (uri.compare(0, kW3.size(), kW3) != 0) return std::nullopt;
  const std::string path = uri.substr(kW3.size());
  if (path == "TR/2001/REC-xml-c14n-20010315") return Canonicalisation{XML_C14N_1_0, false, {}};
  if (path == "TR/2001/REC-xml-c14n-20010315#WithComments") return Canonicalisation{XML_C14N_1_0, true, {}};
  if (path == "2001/10/xml-exc-c14n#") return Canonicalisation{XML_C14N_EXCLUSIVE_1_0, false, {}};
  if (path == "2001/10/xml-exc-c14n#WithComments") return Canonicalisation{XML_C14N_EXCLUSIVE_1_0, true, {}};
  if (path == "2006/12/xml-c14n11") return Canonicalisation{XML_C14N_1_1, false, {}};
  // Both the fragment-less-comment form and "#WithComments" keep comments.
  if (path == "2006/12/xml-c14n11#WithComments" || path == "2006/12/xml-c14n11#")
    return Canonicalisation{XML_C14N_1_1, true, {}};
  return std::nullopt;
}

std::optional<Canonicalisation> canonicalisationAt(const xmlNode* method) {
  std::optional<Canonicalisation> c = canonicalisationOf(attribute(method, "Algorithm"));
  // Only exclusive C14N takes a PrefixList; the other modes leave with prefixes empty.
  if (!c || c->mode != XML_C14N_EXCLUSIVE_1_0) return c;
  const xmlNode* inclusive = childElement(method, kExcC14nNs, "InclusiveNamespaces");
  if (!inclusive) return c;
  // NMTOKENS: white space separates the prefixes; "#default" stands for
  // the default namespace.
  const std::string list = attribute(inclusive, "PrefixList");
  size_t at = 0;
  // For " ds  xs" the first pass takes "ds" from 1 to 3, the second "xs" from 5 to the end. That
  // sets at to npos, from where the search finds nothing and the loop stops.
  while ((at = list.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    const size_t end = list.find_first_of(" \t\r\n", at);
    // A 65th prefix refuses the whole method instead of shortening the list, since canonicalising
    // with fewer prefixes could give other octets.
    if (c->prefixes.size() == kMaxPrefixes) return std::nullopt;
    c->prefixes.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return c;
}

// The two OIDs belong together: the verifier digests SignedInfo with the first and sets the second
// on the device before checking the value against that digest.
std::optional<SignatureAlgorithm> signatureAlgorithmOf(const std::string& uri) {
  if (uri == kW3 + "2000/09/xmldsig#rsa-sha1") return SignatureAlgorithm{kSha1, "1.3.14.3.2.29"};
  if (uri == kW3 + "2001/04/xmldsig-more#rsa-sha256") return SignatureAlgorithm{kSha256, "1.2.840.113549.1.1.11"};
  if (uri == kW3 + "2001/04/xmldsig-more#rsa-sha512") return SignatureAlgorithm{kSha512, "1.2.840.113549.1.1.13"};
  return std::nullopt;
}

const char* digestAlgorithmOf(const std::string& uri) {
  if (uri == kW3 + "2000/09/xmldsig#sha1") return kSha1;
  // The SHA-2 digests are named under xmlenc#, not under the xmldsig-more# of the RSA signature
  // algorithms.
  if (uri == kW3 + "2001/04/xmlenc#sha256") return kSha256;
  if (uri == kW3 + "2001/04/xmlenc#sha512") return kSha512;
  return nullptr;
}

namespace {

// The name of an element as the file writes it, for a message.
std::string nameOf(const xmlNode* n) {
  if (!n || !n->name) return "?";
  return reinterpret_cast<const char*>(n->name);
}

// A Reference of XML-DSig's form: empty, else what is wrong with it.
std::string readReference(xmlNode* reference) {
  std::vector<xmlNode*> kids;
  if (!hasAttribute(reference, "URI")) return "Reference senza URI";
  if (!elementChildren(reference, &kids)) return "Reference con testo fra i suoi elementi";
  // Cursor over the children. With Transforms it moves to 1 and three children are expected;
  // without, it stays at 0 and two are.
  size_t at = 0;
  if (at < kids.size() && isElement(kids[at], kDsigNs, "Transforms")) {
    std::vector<xmlNode*> transforms;
    if (!elementChildren(kids[at], &transforms)) return "Transforms con testo fra i suoi elementi";
    if (transforms.empty()) return "Transforms senza Transform";
    if (transforms.size() > kMaxTransforms)
      return "Reference con piu' di " + std::to_string(kMaxTransforms) + " Transform";
    for (xmlNode* t : transforms) {
      if (!isElement(t, kDsigNs, "Transform")) return "elemento " + nameOf(t) + " in Transforms";
      if (!hasAttribute(t, "Algorithm")) return "Transform senza Algorithm";
    }
    ++at;
  }
  if (at == kids.size() || !isElement(kids[at], kDsigNs, "DigestMethod")) return "Reference senza DigestMethod";
  if (!hasAttribute(kids[at], "Algorithm")) return "DigestMethod senza Algorithm";
  if (at + 1 == kids.size() || !isElement(kids[at + 1], kDsigNs, "DigestValue")) return "Reference senza DigestValue";
  // The check before guarantees at least at + 2 children, so a different count means more, and
  // kids[at + 2] exists.
  if (at + 2 != kids.size()) return "elemento " + nameOf(kids[at + 2]) + " dopo DigestValue";
  return std::string();
}

// Returns the code so that a caller can record the reason and leave in one statement.
int32_t malformed(SignatureParts* parts, std::string why) {
  parts->fault = std::move(why);
  return kMalformedSignature;
}

}  // namespace

// parts is reset first, so nothing survives from an earlier use. After any code but kNoError it
// may be partly filled.
int32_t readSignatureParts(xmlNode* signature, SignatureParts* parts) {
  *parts = SignatureParts();
  parts->signature = signature;
  if (!isElement(signature, kDsigNs, "Signature")) return kNoSignature;
  std::vector<xmlNode*> kids;
  if (!elementChildren(signature, &kids)) return malformed(parts, "Signature con testo fra i suoi elementi");
  if (kids.empty() || !isElement(kids[0], kDsigNs, "SignedInfo")) return malformed(parts, "Signature senza SignedInfo");
  if (kids.size() < 2 || !isElement(kids[1], kDsigNs, "SignatureValue"))
    return malformed(parts, "Signature senza SignatureValue");
  parts->signedInfo = kids[0];
  parts->signatureValue = kids[1];
  size_t at = 2;
  // KeyInfo is accepted only in this place; a second one, or one after an Object, is refused by
  // the loop below.
  if (at < kids.size() && isElement(kids[at], kDsigNs, "KeyInfo")) parts->keyInfo = kids[at++];
  for (; at < kids.size(); ++at) {
    if (!isElement(kids[at], kDsigNs, "Object")) return malformed(parts, "elemento " + nameOf(kids[at]) + " in Signature");
    parts->objects.push_back(kids[at]);
  }

  std::vector<xmlNode*> info;
  if (!elementChildren(parts->signedInfo, &info)) return malformed(parts, "SignedInfo con testo fra i suoi elementi");
  if (info.empty() || !isElement(info[0], kDsigNs, "CanonicalizationMethod") || !hasAttribute(info[0], "Algorithm"))
    return malformed(parts, "SignedInfo senza CanonicalizationMethod");
  if (info.size() < 2 || !isElement(info[1], kDsigNs, "SignatureMethod") || !hasAttribute(info[1], "Algorithm"))
    return malformed(parts, "SignedInfo senza SignatureMethod");
  if (info.size() < 3) return malformed(parts, "SignedInfo senza Reference");
  parts->canonicalizationMethod = info[0];
  parts->signatureMethod = info[1];
  // More References than are read: the signature is refused for its size.
  if (info.size() - 2 > kMaxReferences) return kSignatureTooLarge;
  // The count was bounded before any Reference is read: 66 children leave 64 and pass, 67 leave 65
  // and have already returned kSignatureTooLarge.
  for (size_t i = 2; i < info.size(); ++i) {
    if (!isElement(info[i], kDsigNs, "Reference")) return malformed(parts, "elemento " + nameOf(info[i]) + " in SignedInfo");
    if (std::string why = readReference(info[i]); !why.empty()) return malformed(parts, why);
    parts->references.push_back(info[i]);
  }

  // The signature value is text only.
  for (xmlNode* c = parts->signatureValue->children; c; c = c->next)
    if (c->type != XML_TEXT_NODE) return malformed(parts, "SignatureValue non di solo testo");

  // One set of qualifying properties at most, straight under an Object.
  for (xmlNode* object : parts->objects) {
    for (xmlNode* c = object->children; c; c = c->next) {
      // Only direct children of an Object are looked at; other content is passed over without a
      // fault.
      if (!isElement(c, kXadesNs, "QualifyingProperties")) continue;
      if (parts->qualifyingProperties) return malformed(parts, "piu' di un QualifyingProperties");
      parts->qualifyingProperties = c;
    }
  }
  // The properties name the signature they qualify: this one.
  const std::string id = attribute(signature, "Id");
  // Id "S1" needs Target "#S1". An empty Id is refused by itself, or a Target of just "#" would
  // match a Signature without one. Without qualifying properties no Id is required.
  if (parts->qualifyingProperties && (id.empty() || attribute(parts->qualifyingProperties, "Target") != "#" + id))
    return malformed(parts, "QualifyingProperties con Target che non nomina la Signature");
  return kNoError;
}

xmlNode* unsignedSignatureProperties(const xmlNode* qualifyingProperties) {
  return childElement(childElement(qualifyingProperties, kXadesNs, "UnsignedProperties"), kXadesNs,
                      "UnsignedSignatureProperties");
}

}  // namespace verify::xmlsig
