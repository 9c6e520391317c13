// Canonical XML of XAdES-like documents (1 MiB and 8 MiB) through the
// XML-signature node sets, beside libxml2's xmlC14NDocDumpMemory of the
// whole document without a node set (the work of xmllint --c14n).
//
// Ours: number the document, take the whole document without comments,
// remove the enveloping Signature's subtree (the enveloped-signature
// transform) and canonicalize through the set. Parsing is outside both
// timings. Best of several runs; prints each ratio ours / libxml2, and the
// 8 MiB time over the 1 MiB time of ours.
#include "BestOf.h"
#include "XmlNodeSet.h"

#include <cstdio>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <memory>
#include <string>

namespace {

std::string xadesLike(size_t bytes) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<fattura:Documento xmlns:fattura=\"urn:orvo:fattura\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" versione=\"1.2\">\n";
  for (size_t i = 0; s.size() < bytes; ++i) {
    s += "  <Riga numero=\"" + std::to_string(i) +
         "\" tipo=\"servizio\"><Descrizione>Consulenza tecnica " + std::to_string(i) +
         " &amp; verifica</Descrizione><Quantita>1.00</Quantita>" +
         "<PrezzoUnitario valuta=\"EUR\">" + std::to_string(i % 1000) +
         ".50</PrezzoUnitario><!-- nota --></Riga>\n";
  }
  s += "  <ds:Signature Id=\"sig\"><ds:SignedInfo><ds:Reference "
       "URI=\"\"><ds:DigestValue>AAAA</ds:DigestValue>"
       "</ds:Reference></ds:SignedInfo><ds:SignatureValue>BBBB</ds:SignatureValue><ds:Object>"
       "<xades:QualifyingProperties "
       "Target=\"#sig\"><xades:SigningTime>2024-01-01T00:00:00Z</xades:SigningTime>"
       "</xades:QualifyingProperties></ds:Object></ds:Signature>\n</fattura:Documento>\n";
  return s;
}

xmlNodePtr lastElement(xmlNodePtr root) {
  xmlNodePtr found = nullptr;
  for (xmlNodePtr n = root->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) found = n;
  return found;
}

}  // namespace

int main() {
  double oursSmall = 0;
  for (size_t mib : {1, 8}) {
    const std::string text = xadesLike(mib << 20);
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET);
    if (!doc) return 1;
    size_t oursLength = 0, theirsLength = 0;
    const double ours = bestOf(5, [&] {
      auto index = std::make_shared<XmlNodeIndex>(doc);
      XmlNodeSet set(index);
      set.addAll(false);
      set.removeSubtree(lastElement(xmlDocGetRootElement(doc)));
      std::string out;
      if (!set.canonicalize(XML_C14N_1_0, false, &out)) std::abort();
      oursLength = out.size();
    });
    const double theirs = bestOf(5, [&] {
      xmlChar* out = nullptr;
      const int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &out);
      if (n < 0) std::abort();
      theirsLength = static_cast<size_t>(n);
      xmlFree(out);
    });
    std::printf(
        "%zu MiB: ours %.3f s (%zu bytes, enveloped, no comments), libxml2 whole document %.3f s "
        "(%zu bytes), ratio %.2f\n",
        mib, ours, oursLength, theirs, theirsLength, ours / theirs);
    if (mib == 1)
      oursSmall = ours;
    else
      std::printf("8 MiB over 1 MiB (ours): %.1f\n", ours / oursSmall);
    xmlFreeDoc(doc);
  }
  return 0;
}
