// The XML-signature worker over the XAdES fixtures of
// testing/verify/make-xades.sh (templates signed by xmlsec1, a signature
// time-stamp openssl ts made over the SignatureValue octets xmlsec1
// canonicalised, attack copies), as the application puts the verifier
// together (testing/verify/VerifyHarness.h). xmlsec1 --verify passes the
// valid files (and the wrapping attacks) and fails the tampered ones while
// the fixtures are made; here every valid file is "OK", every tampered copy
// and attack ends in its reason and the verdict never holds for it. Every
// document passes xmllint against result.rng.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrlTestSupport.h"
#include "Logger.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerifyHarness.h"
#include "XmlDocument.h"
#include "XmlSignatureParts.h"
#include "XmlSignatureVerification.h"
#include "testsupport.h"

namespace {

using verify::resultMessage;
using verify::testutil::readBackAll;
using verify::testutil::ResultValues;
using verifytest::HarnessRun;
using verifytest::VerifyHarness;

const std::string kSigner = "/aubade/signedData/signer";

std::string corpus(const std::string& name) { return orvo::testing::testXadesCorpus().path(name); }

HarnessRun verifyFile(VerifyHarness& h, const std::string& path) {
  return h.run([&](verify::VerificationEngine& engine) -> uint8_t { return verify::verifyXmlFile(engine, path); });
}

struct Case {
  std::string file;
  std::string message;  // of the (first) signer: "" for "OK"
};

// Runs every case (files of folder) and checks its first signer.
std::vector<ResultValues> expectCases(VerifyHarness& h, const std::vector<Case>& cases, const std::string& folder) {
  std::vector<HarnessRun> runs;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    runs.push_back(verifyFile(h, folder + "/" + c.file));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].file);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.get(kSigner + "/errorMessage"), cases[k].message);
    EXPECT_EQ(v.get(kSigner + "/status"), cases[k].message.empty() ? "OK" : "KO");
    EXPECT_EQ(runs[k].valid, cases[k].message.empty());
  }
  return docs;
}

std::string folderOf() {
  static const std::string dir = [] {
    const std::string c = corpus("done");
    return c.substr(0, c.rfind('/'));
  }();
  return dir;
}

TEST(XadesTest, SignaturesXmlsecPassesAreValid) {
  VerifyHarness h;
  std::vector<Case> cases;
  for (const char* f : {"enveloped-c14n10.xml", "enveloped-exc.xml", "enveloped-c14n11.xml",
                               "invoice-filter2.xml", "enveloping.xml", "detached.xml", "internal.xml",
                               "sha512.xml", "time-2400.xml", "stamped.xml", "stamped-reply.xml",
                               "countersigned.xml", "enveloped-xmllang.xml"})
    cases.push_back({f, ""});
  std::vector<ResultValues> docs = expectCases(h, cases, folderOf());
  const ResultValues& enveloped = docs[0];
  // The items in their order.
  const std::vector<std::string> names = enveloped.childNames(kSigner);
  const std::vector<std::string> head = {"serial", "subject", "issuer"};
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), head);
  const std::vector<std::string> tail = {"certNotBefore", "certNotAfter", "certificate", "signedAttributes",
                                         "digestAlgorithm", "verificationTime", "status"};
  EXPECT_EQ(std::vector<std::string>(names.end() - 7, names.end()), tail);
  EXPECT_EQ(enveloped.get(kSigner + "/signedAttributes/signingTime"), "2026-01-15T10:30:00Z");
  EXPECT_EQ(enveloped.get(kSigner + "/signedAttributes/signingCertificateV2"), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(enveloped.get(kSigner + "/@cadesCompliant"), "true");
  EXPECT_EQ(enveloped.get(kSigner + "/digestAlgorithm"), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(docs[7].get(kSigner + "/digestAlgorithm"), "2.16.840.1.101.3.4.2.3");
  EXPECT_EQ(docs[8].get(kSigner + "/signedAttributes/signingTime"), "2011-06-30T24:00:00Z");
  // The stamp fixes the reference time: no verification time; its items
  // follow the signed attributes.
  const std::vector<std::string> stampedTail = {"signedAttributes", "signatureTimeStamp", "digestAlgorithm",
                                                "status"};
  for (size_t i : {9u, 10u}) {
    EXPECT_EQ(docs[i].get(kSigner + "/signatureTimeStamp/status"), "OK") << i;
    EXPECT_FALSE(docs[i].has(kSigner + "/verificationTime")) << i;
    const std::vector<std::string> stampedNames = docs[i].childNames(kSigner);
    ASSERT_GE(stampedNames.size(), stampedTail.size());
    EXPECT_EQ(std::vector<std::string>(stampedNames.end() - 4, stampedNames.end()), stampedTail) << i;
  }
  EXPECT_EQ(docs[11].get(kSigner + "/countersigner/status"), "OK");
  EXPECT_EQ(docs[11].get(kSigner + "/countersigner/digestAlgorithm"), "2.16.840.1.101.3.4.2.1");
}

// Forms real files use, each signed and passed by xmlsec1: data in
// Base64, only the X509Data of the KeyInfo referenced, exclusive C14N with
// an InclusiveNamespaces PrefixList (SignedInfo and References), files
// referenced with Base64, C14N and XPath transforms, an X509IssuerName in
// forward order or in other case and spacing, an Object's MimeType
// stated by its signed DataObjectFormat and its Encoding the Base64 its
// Reference decodes.
TEST(XadesTest, FormsOfRealFilesXmlsecPassesAreValid) {
  VerifyHarness h;
  std::vector<Case> cases;
  for (const char* f : {"enveloping-base64.xml", "enveloped-x509data.xml", "enveloped-exc-prefixes.xml",
                        "detached-transforms.xml", "issuer-forward.xml", "issuer-spacing.xml",
                        "enveloping-base64-format.xml"})
    cases.push_back({f, ""});
  std::vector<ResultValues> docs = expectCases(h, cases, folderOf());
  for (size_t i : {1u, 4u, 5u}) {
    EXPECT_EQ(docs[i].get(kSigner + "/signedAttributes/signingCertificateV2"), "2.16.840.1.101.3.4.2.1") << i;
    EXPECT_EQ(docs[i].get(kSigner + "/@cadesCompliant"), "true") << i;
  }
}

// What the file shows must be what was signed. xmlsec1 passes every file
// here (it checks digests and the signature value, not what they cover):
// an element holding the signed one with its name unsigned (wrapping it
// below the root, only its attribute signed on a root renamed); after
// Base64 the element holding the text outside any Signature (its name and
// attributes); qualifying properties naming another signature or none.
// The name in the issuer of a Cert with the signer's serial and digest
// still counts. (What stands unsigned inside a Signature is never shown:
// ShownDocumentIsWhatTheReferencesCover.)
TEST(XadesTest, ShownContentThatIsNotSignedIsNeverValid) {
  VerifyHarness h;
  const std::string uncovered = resultMessage(5229);
  const std::string targetless = resultMessage(verify::kMalformedSignature) +
                                 std::string(": QualifyingProperties con Target che non nomina la Signature");
  std::vector<Case> cases = {
      {"attack-wrapped-doc.xml", uncovered},
      {"attack-renamed-attribute-owner.xml", uncovered},
      {"base64-root.xml", uncovered},
      {"attack-std-internal-note.xml", uncovered},
      {"attack-qp-target.xml", targetless},
      {"attack-qp-no-target.xml", targetless},
      {"tampered-issuer-other.xml", resultMessage(5191)},
  };
  expectCases(h, cases, folderOf());
}

// SigningCertificate and SigningCertificateV2 are read alike: a Cert
// names the signer by the digest of its certificate and by its issuer and
// serial (IssuerSerialV2 when there is one); Certs of the path may stand
// beside it. Each property there is must name the signer; the one that
// does not gives its own reason. xmlsec1 passes every file here (it does
// not read the properties).
TEST(XadesTest, EachSigningCertificatePropertyNamesTheSigner) {
  VerifyHarness h;
  const std::string v1 = resultMessage(5191), v2 = resultMessage(5213);
  std::vector<ResultValues> docs = expectCases(h,
                                               {{"v2.xml", ""},
                                                {"v2-bare.xml", ""},
                                                {"v2-path.xml", ""},
                                                {"v1-v2.xml", ""},
                                                {"v2-keyinfo-unsigned.xml", ""},
                                                {"tampered-v2-other.xml", v2},
                                                {"tampered-v2-issuerserial.xml", v2},
                                                {"tampered-v1-v2-other.xml", v2},
                                                {"tampered-v1-other-v2.xml", v1}},
                                               folderOf());
  // The signed property binds the certificate as a signed KeyInfo does.
  for (size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(docs[i].get(kSigner + "/signedAttributes/signingCertificateV2"), "2.16.840.1.101.3.4.2.1") << i;
    EXPECT_EQ(docs[i].get(kSigner + "/@cadesCompliant"), "true") << i;
  }
  EXPECT_EQ(docs[3].count("signingCertificateV2"), 2u);
}

// The signer's certificate is the one the signed properties name and whose
// key verifies the signature, wherever it stands among the KeyInfo's
// X509Data certificates (XML-DSig gives them no order), its KeyInfo
// unsigned; xmlsec1 passes every file here. A certificate the property
// names whose key does not verify leaves the signature unverified, even
// beside the signer's own; one the property does not name is never the
// signer.
TEST(XadesTest, TheSignerIsTheNamedCertificateWhoseKeyVerifies) {
  VerifyHarness h;
  const std::string v1 = resultMessage(5191), v2 = resultMessage(5213), unverified = resultMessage(5200);
  std::vector<ResultValues> docs = expectCases(h,
                                               {{"keyinfo-expired-first-v1.xml", ""},
                                                {"keyinfo-expired-first-v2.xml", ""},
                                                {"keyinfo-expired-first-v1-v2.xml", ""},
                                                {"keyinfo-other-ca-first-v2.xml", ""},
                                                {"keyinfo-root-first-v1.xml", ""},
                                                {"keyinfo-expired-apart-v2.xml", ""},
                                                {"keyinfo-sibling-first-v2.xml", ""},
                                                {"attack-keyinfo-named-wrong-key.xml", unverified},
                                                {"attack-keyinfo-named-wrong-key-after.xml", unverified},
                                                {"attack-keyinfo-named-v1-only.xml", v2},
                                                {"attack-keyinfo-unnamed.xml", v2}},
                                               folderOf());
  // The certificate shown is the signer's (ds0's), bound by the property.
  const std::string ds0 = docs[1].get(kSigner + "/certificate");
  ASSERT_FALSE(ds0.empty());
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(docs[i].get(kSigner + "/certificate"), ds0) << i;
    EXPECT_EQ(docs[i].get(kSigner + "/@cadesCompliant"), "true") << i;
  }
}

// Signed properties count only when a Reference of the signature, typed
// as XAdES asks, signs the whole of them: the node set its transforms
// leave, not an Id. Otherwise the signature is judged as one without
// them: with its KeyInfo signed "cadesCompliant" holds, without it
// nothing binds the certificate and the envelope rule ends it. xmlsec1
// passes every file: a SigningTime of 2020 and a SigningCertificate of
// ds1 no Reference signs; a typed Reference whose XPath or Filter 2.0
// transform leaves the SigningTime out; a typed Reference to a signed
// copy outside the signature, the signature's own properties holding
// another time; unsigned properties naming the signer beside an unsigned
// KeyInfo.
TEST(XadesTest, PropertiesCountOnlyWhenAReferenceSignsThemWhole) {
  VerifyHarness h;
  std::vector<ResultValues> docs =
      expectCases(h, {{"sp-unsigned.xml", ""}, {"sp-partial-xpath.xml", ""}, {"sp-partial-filter2.xml", ""},
                      {"sp-copy.xml", ""}, {"sp-unsigned-keyinfo-unsigned.xml", resultMessage(5228)}},
                  folderOf());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(docs[i].has(kSigner + "/signedAttributes"));
    EXPECT_EQ(docs[i].count("signingTime"), 0u);
    EXPECT_EQ(docs[i].get(kSigner + "/@cadesCompliant"), i < 4 ? "true" : "false");
  }
  // The signature's own properties under the copy's Id: the Reference
  // names two elements and reads neither.
  std::string text = orvo::testing::readFile(corpus("sp-copy.xml"));
  const std::string shownId = "Id=\"sig-sp-shown\"";
  ASSERT_NE(text.find(shownId), std::string::npos);
  text.replace(text.find(shownId), shownId.size(), "Id=\"sig-sp\"");
  const std::string dir = orvo::testing::makePrivateTempDir("xadessameid");
  orvo::testing::writeFile(dir + "/same-id.xml", text);
  expectCases(h, {{"same-id.xml", resultMessage(5206)}}, dir);
}

// XML in UTF-16 (either byte order, with its byte-order mark or declared
// without it) and UTF-8 with its mark and no declaration is read as the
// UTF-8 file it was made from; xmlsec1 passes each. A DOCTYPE stays
// refused in UTF-16 too, an external entity in it never read.
TEST(XadesTest, EveryEncodingFormOfXmlIsRead) {
  VerifyHarness h;
  std::vector<Case> cases;
  for (const char* f : {"utf16le-bom.xml", "utf16be-bom.xml", "utf16le-decl.xml", "utf16be-decl.xml", "utf8-bom.xml"})
    cases.push_back({f, ""});
  std::vector<ResultValues> docs = expectCases(h, cases, folderOf());
  for (const ResultValues& v : docs) {
    EXPECT_EQ(v.get(kSigner + "/signedAttributes/signingTime"), "2026-01-15T10:30:00Z");
    EXPECT_EQ(v.get(kSigner + "/@cadesCompliant"), "true");
  }
  for (const char* f : {"attack-utf16-doctype.xml", "attack-utf16-entity.xml"}) {
    SCOPED_TRACE(f);
    HarnessRun r = verifyFile(h, corpus(f));
    ResultValues v = readBackAll({r.path})[0];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), resultMessage(5204));
    EXPECT_EQ(v.count("signer"), 0u);
    EXPECT_FALSE(r.valid);
  }
}

// Forms other signing tools write, each signed and passed by xmlsec1:
// enveloping with a PDF in a Base64 Object whose Id, MimeType and Encoding
// no Reference covers; unsigned Objects of metadata and unsigned
// properties; a KeyInfo unsigned but for its first X509Data, with a CA
// certificate and a KeyName beside it; enveloped through XPath Filter 2.0;
// internally detached under a bare container (one or two signed
// elements); a bare container holding a Base64 element with Id, Encoding
// and MimeType that its Reference decodes. Each beside its pair, the same shape with content moved
// outside what the References cover (xmlsec1 passes those too: it checks
// digests and the signature value, not what they leave out).
TEST(XadesTest, StandardFormsAreValidTheirAttackPairsAreNot) {
  VerifyHarness h;
  const std::string uncovered = resultMessage(5229);
  std::vector<ResultValues> docs = expectCases(
      h,
      {{"std-enveloping-pdf.xml", ""},
       {"attack-std-enveloping-pdf-text.xml", uncovered},
       {"std-unsigned-objects.xml", ""},
       {"attack-std-unsigned-objects-moved.xml", uncovered},
       {"std-keyinfo.xml", ""},
       {"attack-std-keyinfo-moved.xml", uncovered},
       {"std-filter2.xml", ""},
       {"attack-std-filter2-line.xml", uncovered},
       {"internal-bare.xml", ""},
       {"std-internal-two.xml", ""},
       {"attack-std-internal-note.xml", uncovered},
       {"std-base64-element.xml", ""},
       {"attack-std-base64-element-second.xml", uncovered},
       {"attack-std-base64-element-child.xml", resultMessage(5202)}},
      folderOf());
  // The signing certificate counts as covered by its own X509Data.
  EXPECT_EQ(docs[4].get(kSigner + "/@cadesCompliant"), "true");
}

// What the window shows and "--content" writes: each document the
// References cover, in a file whose kind is judged from its octets, never
// the XML around it nor anything unsigned inside a Signature (another
// Object, the KeyInfo, properties, a MimeType or Encoding, a renamed bare
// container).
struct Shown {
  std::string file;
  std::vector<std::pair<std::string, std::string>> parts;  // extension, a text the part holds
  std::vector<std::string> never;                          // texts no part holds
};

TEST(XadesTest, ShownDocumentIsWhatTheReferencesCover) {
  const std::string pdfText = "(Contratto PDF firmato) Tj", base64Text = "Documento firmato in Base64";
  const std::string contract = "<Party>Orvo</Party>", invoice = "<Item>Articolo 3</Item><Amount>30.00</Amount>";
  const std::vector<std::string> signature = {"SignatureValue", "X509Certificate", "SignedProperties"};
  const std::vector<Shown> rows = {
      {"std-enveloping-pdf.xml", {{"pdf", pdfText}}, {"ds:Object", "MimeType"}},
      {"std-unsigned-objects.xml", {{"xml", contract}}, {"Creato il", "Archiviato", "urn:orvo:meta"}},
      {"std-keyinfo.xml", {{"xml", contract}}, {"Orvo Test Signer", "X509Data"}},
      {"std-filter2.xml", {{"xml", invoice}}, {"Fattura", "urn:orvo:meta"}},
      {"internal-bare.xml", {{"xml", "Contratto di fornitura"}}, {"Root"}},
      {"std-internal-two.xml", {{"xml", "Primo documento"}, {"xml", "Secondo documento"}}, {"Documents"}},
      {"enveloping.xml", {{"xml", contract}}, {}},
      {"enveloping-base64.xml", {{"txt", base64Text}}, {}},
      // A Base64 element under a bare root: its decoded octets, never its
      // name or attributes.
      {"std-base64-element.xml", {{"txt", "Documento firmato in un elemento Base64."}}, {"CONTENT", "MimeType", "Root"}},
      // Signature wrapping: an unsigned Object with a forged contract.
      {"attack-extra-object.xml", {{"xml", contract}}, {"Forged"}},
      {"attack-renamed-root.xml", {{"xml", "Contratto di fornitura"}}, {"Cancelled"}},
      {"attack-forged-in-qp.xml", {{"xml", invoice}}, {"99999.00"}},
      {"attack-forged-in-unsigned.xml", {{"xml", invoice}}, {"99999.00"}},
      {"attack-forged-in-keyinfo.xml", {{"xml", invoice}}, {"99999.00"}},
      {"attack-keyinfo-text.xml", {{"xml", invoice}}, {"99999.00"}},
      {"attack-second-x509data.xml", {{"xml", invoice}}, {}},
      {"attack-keyname.xml", {{"xml", invoice}}, {"Orvo Test Signer 1"}},
      {"attack-base64-mimetype.xml", {{"txt", base64Text}}, {"application/pdf"}},
      {"attack-base64-split.xml", {{"txt", base64Text}}, {"urn:orvo:doc", "<i"}},
      {"attack-base64-format-mimetype.xml", {{"txt", base64Text}}, {"application/pdf"}},
      {"attack-base64-format-encoding.xml", {{"txt", base64Text}}, {"urn:orvo:zip"}},
      // Refused: nothing is given as the document.
      {"attack-std-enveloping-pdf-text.xml", {}, {}},
      {"attack-wrapping.xml", {}, {}},
  };
  VerifyHarness h;
  const std::string dir = orvo::testing::makePrivateTempDir("xadesshown");
  std::vector<HarnessRun> runs;
  std::vector<std::string> paths, bases;
  for (const Shown& r : rows) {
    bases.push_back(dir + "/" + r.file.substr(0, r.file.size() - 4));
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyXmlFile(engine, folderOf() + "/" + r.file, bases.back());
    }));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < rows.size(); ++k) {
    const Shown& r = rows[k];
    SCOPED_TRACE(r.file);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].valid, !r.parts.empty());
    EXPECT_EQ(v.count("documentPart"), r.parts.size());
    EXPECT_EQ(v.has("/aubade/signedData/@content"), !r.parts.empty());
    for (size_t i = 0; i < r.parts.size(); ++i) {
      const std::string name =
          bases[k] + (i ? "-" + std::to_string(i + 1) : std::string()) + "." + r.parts[i].first;
      EXPECT_EQ(v.get("/aubade/signedData/documentPart" + (i ? "[" + std::to_string(i + 1) + "]" : std::string())),
                name);
      if (i == 0) {
        EXPECT_EQ(v.get("/aubade/signedData/@content"), name);
      }
      const std::string text = orvo::testing::readFile(name);
      EXPECT_NE(text.find(r.parts[i].second), std::string::npos) << text;
      std::vector<std::string> never = r.never;
      never.insert(never.end(), signature.begin(), signature.end());
      for (const std::string& n : never) EXPECT_EQ(text.find(n), std::string::npos) << n << " in " << text;
    }
  }
}

// The kind a signed document is shown as comes from its own octets.
TEST(XadesTest, SignedDocumentKindIsJudgedFromItsOctets) {
  const struct {
    std::string octets;
    const char* kind;
  } rows[] = {
      {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "pdf"},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF", "jpg"},
      {"GIF89a\x01\0", "gif"},
      {std::string("II*\0\x08\0\0\0", 8), "tif"},
      {std::string("MM\0*\0\0\0\x08", 8), "tif"},
      {"MMMM: testo che comincia come un TIFF", "txt"},
      {"\xef\xbb\xbf \n<Contratto/>", "xml"},
      {"<Doc xmlns=\"urn:orvo:doc\"/>", "xml"},
      {"Documento firmato, citt\xc3\xa0 di Roma\n", "txt"},
      {std::string("testo\0nascosto", 14), "bin"},
      {"\xff\xfe<\0a\0", "bin"},
      {"%PD", "txt"},
  };
  for (const auto& r : rows) EXPECT_STREQ(verify::signedDocumentKind(r.octets), r.kind) << r.octets;
}

// A whole PDF in a comment after the XML declaration, "%%EOF" in one after
// the root: a valid signature for the XML reading, a page nobody signed
// for the PDF one. xmlsec1 passes it; a file read as XML with a PDF header
// in its first 1024 bytes is refused as a whole.
TEST(XadesTest, XmlFileWithAPdfHeaderIsRefused) {
  VerifyHarness h;
  HarnessRun r = verifyFile(h, corpus("attack-polyglot.xml"));
  ResultValues v = readBackAll({r.path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get("/aubade/signedData/@filetype"), "XML file");
  EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), resultMessage(5184));
  EXPECT_EQ(v.count("signer"), 0u);
  EXPECT_FALSE(r.valid);
  // The header past the first 1024 bytes is some text of the file.
  std::string text = orvo::testing::readFile(corpus("enveloped-c14n10.xml"));
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text.insert(decl.size(), "<!--" + std::string(1024, ' ') + "%PDF-1.4 -->\n");
  const std::string dir = orvo::testing::makePrivateTempDir("xadespolyglot");
  orvo::testing::writeFile(dir + "/late.xml", text);
  expectCases(h, {{"late.xml", ""}}, dir);
}

TEST(XadesTest, Sha1SignatureIsValidOnlyWithoutTheSha1Rule) {
  VerifyHarness h;
  h.options().sha1Jul2011Mode = 0;
  std::vector<ResultValues> docs =
      expectCases(h, {{"sha1.xml", ""}, {"certsha1-hexserial.xml", ""}}, folderOf());
  EXPECT_EQ(docs[0].get(kSigner + "/@cadesCompliant"), "false");
  EXPECT_EQ(docs[0].get(kSigner + "/digestAlgorithm"), "1.3.14.3.2.26");
  EXPECT_EQ(docs[0].get(kSigner + "/signedAttributes/signingCertificateV2"), "1.3.14.3.2.26");
  // A SHA-1 certificate digest alone clears the flag too.
  EXPECT_EQ(docs[1].get(kSigner + "/@cadesCompliant"), "false");
  // Both rules refuse a certificate issued after June 2011; the weak one
  // tells the time it judged at.
  for (uint8_t mode : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    h.options().sha1Jul2011Mode = mode;
    docs = expectCases(h, {{"sha1.xml", resultMessage(5223)}}, folderOf());
    EXPECT_EQ(docs[0].has(kSigner + "/verificationTime"), mode == 1);
  }
}

TEST(XadesTest, TamperedCopiesFailWithTheirReason) {
  VerifyHarness h;
  const std::string digest = resultMessage(5186);
  const std::string cert = resultMessage(5191);  // their SigningCertificate names another
  expectCases(h,
              {{"attack-tampered-text.xml", digest},
               {"attack-tampered-attribute.xml", digest},
               // A DigestValue changed in the SignedInfo: the signature
               // over it no longer verifies.
               {"attack-tampered-digestvalue.xml", resultMessage(5200)},
               {"attack-tampered-signingtime.xml", digest},
               {"attack-tampered-signaturevalue.xml", resultMessage(5200)},
               {"attack-tampered-certificate.xml", cert},
               {"tampered-cert-ds1.xml", cert},
               {"tampered-badtime.xml", resultMessage(5194)},
               {"tampered-stamp-other.xml", resultMessage(5167)},
               {"tampered-stamp-gentime.xml", resultMessage(5167)}},
              folderOf());
}

// Each file a reference reads is named in the log, percent-decoded, in the
// input's folder; a signature of the document alone names none.
TEST(XadesTest, TheLogNamesEachFileAReferenceReads) {
  const std::string log = orvo::testing::makePrivateTempDir("xadeslog") + "/verify.log";
  Logger::configure("xadesverify", 0, log.c_str(), nullptr);
  Logger logger(7);
  VerifyHarness h;
  h.engine().setLogger(&logger);
  auto lines = [&](const std::string& file) {
    orvo::testing::writeFile(log, "");
    EXPECT_TRUE(verifyFile(h, folderOf() + "/" + file).valid) << file;
    std::vector<std::string> named;
    std::istringstream in(orvo::testing::readFile(log));
    for (std::string line; std::getline(in, line);)
      if (const size_t at = line.find("Documento: "); at != std::string::npos) named.push_back(line.substr(at + 11));
    return named;
  };
  const std::string doc = folderOf() + "/doc.txt";
  EXPECT_EQ(lines("detached.xml"), (std::vector<std::string>{doc, doc, folderOf() + "/doc two.txt"}));
  EXPECT_EQ(lines("internal.xml"), std::vector<std::string>{});
  Logger::configure("xadesverify", 0, "NUL", nullptr);
}

// A signature nobody signed costs no more than reading it: its SignedInfo
// (References URI="" over the whole file, one to a file beside it, every
// DigestValue and the SignatureValue zero) is refused as unverified
// before any Reference is dereferenced, so no file is read (the log names
// none) and no digest of the document is told as wrong.
TEST(XadesTest, AStrangersReferencesAreNeverRead) {
  const std::string dir = orvo::testing::makePrivateTempDir("xadesstranger");
  orvo::testing::writeFile(dir + "/doc.txt", orvo::testing::readFile(corpus("doc.txt")));
  std::string text = orvo::testing::readFile(corpus("internal.xml"));
  std::string refs;
  for (int i = 0; i < 40; ++i)
    refs += "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
            "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
            "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
            "<ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference>";
  refs += "<ds:Reference URI=\"doc.txt\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
          "<ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference>";
  const size_t first = text.find("<ds:Reference ");
  const size_t last = text.find("</ds:SignedInfo>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  text.replace(first, last - first, refs);
  const size_t value = text.find(">", text.find("<ds:SignatureValue")) + 1;
  text.replace(value, text.find("</ds:SignatureValue>") - value, std::string(344, 'A'));
  orvo::testing::writeFile(dir + "/stranger.xml", text);

  const std::string log = dir + "/verify.log";
  Logger::configure("xadesverify", 0, log.c_str(), nullptr);
  Logger logger(7);
  VerifyHarness h;
  h.engine().setLogger(&logger);
  std::vector<ResultValues> docs = expectCases(h, {{"stranger.xml", resultMessage(5200)}}, dir);
  EXPECT_EQ(orvo::testing::readFile(log).find("Documento: "), std::string::npos);
  Logger::configure("xadesverify", 0, "NUL", nullptr);
}

// The parser's bounds are the verifier's own, each named when a file
// passes it: a text node of 10.5 MB (an unsigned Object, past libxml2's
// own 10,000,000 bytes) is read and the signature stands; one byte past
// kMaxText, nesting past kMaxDepth, a name past kMaxName, attributes past
// kMaxAttributes are refused naming the bound. libxml2 prints nothing.
TEST(XadesTest, TheParsersBoundsAreNamed) {
  const std::string dir = orvo::testing::makePrivateTempDir("xadesparse");
  const std::string internal = orvo::testing::readFile(corpus("internal.xml"));
  auto withObject = [&](const std::string& inside) {
    std::string text = internal;
    text.insert(text.find("</ds:Signature>"), "<ds:Object>" + inside + "</ds:Object>");
    return text;
  };
  const std::string tooLarge = resultMessage(verify::kFileTooLarge) + std::string(": ");
  std::string attributes = "<Note";
  for (int i = 0; i <= XmlDocument::kMaxAttributes; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  attributes += "/>";
  const struct {
    std::string file, text, message;
  } rows[] = {
      {"text-10mb.xml", withObject(std::string(10'500'000, 'A')), ""},
      {"text-past.xml", withObject(std::string(XmlDocument::kMaxText + 1, 'A')),
       tooLarge + "piu' di " + std::to_string(XmlDocument::kMaxText) + " byte in un testo"},
      {"deep.xml",
       withObject([] {
         std::string d;
         for (size_t i = 0; i <= XmlDocument::kMaxDepth; ++i) d += "<n>";
         for (size_t i = 0; i <= XmlDocument::kMaxDepth; ++i) d += "</n>";
         return d;
       }()),
       tooLarge + "elementi annidati oltre " + std::to_string(XmlDocument::kMaxDepth) + " livelli"},
      {"name.xml", withObject("<" + std::string(XmlDocument::kMaxName + 1, 'n') + "/>"),
       tooLarge + "piu' di " + std::to_string(XmlDocument::kMaxName) + " byte in un nome"},
      {"attributes.xml", withObject(attributes),
       tooLarge + "piu' di " + std::to_string(XmlDocument::kMaxAttributes) + " attributi in un elemento"},
  };
  VerifyHarness h;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    orvo::testing::writeFile(dir + "/" + r.file, r.text);
    testing::internal::CaptureStderr();
    const HarnessRun run = verifyFile(h, dir + "/" + r.file);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    const ResultValues v = readBackAll({run.path})[0];
    EXPECT_TRUE(v.passesGrammar());
    if (r.message.empty()) {
      EXPECT_EQ(v.get(kSigner + "/status"), "OK");
      EXPECT_TRUE(run.valid);
    } else {
      EXPECT_EQ(v.get("/aubade/signedData/errorMessage"), r.message);
      EXPECT_EQ(v.count("signer"), 0u);
      EXPECT_FALSE(run.valid);
    }
  }
}

// A signer revoked after its signature was time-stamped, its state from the
// CRL a loopback server gives (CRL checks on), the files signed by xmlsec1
// and stamped by openssl ts (make-xades.sh --signer, --stamp): revoked
// without a stamp and with one taken after the revocation; "OK" on a stamp
// from before it; the later stamp with its genTime edited back fails as a
// stamp.
TEST(XadesTest, RevokedSignerStandsOnAStampFromBeforeTheRevocation) {
  verifytest::CrlWorld world;
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  const std::string root = pki.path("root"), key = verifytest::pki("leaf-inter.key");
  const std::string leaf = world.leaf("revoked", root, "6001",
                                      "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                                          world.url("root.crl") + "\n",
                                      key);
  using verifytest::q;
  auto make = [&](const std::string& args) {
    return orvo::testing::run(
        q(orvo::testing::sourceDir() + "/testing/verify/make-xades.sh") + " " + args + " >/dev/null");
  };
  const std::string dir = world.dir();
  ASSERT_EQ(make("--signer " + q(pki.dir) + " " + q(leaf + ".pem") + " " + q(key) + " " + q(dir + "/signed.xml")), 0);
  ASSERT_EQ(make("--stamp " + q(pki.dir) + " " + q(dir + "/signed.xml") + " " + q(dir + "/before.xml")), 0);
  // Revoked two seconds after the first stamp, a second before the other.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  world.revoke(root, leaf, "-crl_reason keyCompromise");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(make("--stamp " + q(pki.dir) + " " + q(dir + "/signed.xml") + " " + q(dir + "/after.xml")), 0);
  world.crl("root.crl", root, -3600, verifytest::kDay);

  VerifyHarness h;
  h.options().crlCheckPkcs7 = true;
  const std::string revoked = "Certificato del Firmatario revocato";
  std::vector<ResultValues> docs = expectCases(h,
                                               {{"signed.xml", revoked},
                                                {"before.xml", ""},
                                                {"after.xml", revoked},
                                                {"after-early.xml", resultMessage(5167)}},
                                               dir);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(docs[i].get(kSigner + "/signatureTimeStamp/status"), "OK") << i;
    EXPECT_FALSE(docs[i].has(kSigner + "/verificationTime")) << i;
  }
  for (const ResultValues& v : docs) EXPECT_EQ(v.get("/aubade/@controlloCRLPKCS7"), "abilitato");
  EXPECT_GE(world.requests("root.crl"), 1);
}

// A SignatureTimeStamp whose genTime comes before the SigningTime the
// signer signed, beyond the five minutes clocks may drift: the stamp does
// not date that signature, and the stamp and the signer are not valid, as
// on the CMS roads. Within the five minutes both are valid. The SigningTime
// is read in every form xs:dateTime gives it (an offset, a fraction, no
// zone, 24:00:00 the next day's midnight); one the reader cannot read (a
// year past 9999, a day February lacks) fails the signer with the format
// text, never skipping the rule. xmlsec1 --verify passes every signature
// and openssl ts -verify every stamp while they are made: neither
// compares the two times.
TEST(XadesTest, AStampBeforeTheSigningTimeDatesNothing) {
  verifytest::CrlWorld world;
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  using verifytest::q;
  auto make = [&](const std::string& args) {
    return orvo::testing::run(
        q(orvo::testing::sourceDir() + "/testing/verify/make-xades.sh") + " " + args + " >/dev/null");
  };
  const std::string dir = world.dir();
  const std::time_t now = std::time(nullptr);
  // The SigningTime as written: UTC, or local time with its offset.
  auto written = [](std::time_t t, int offsetHours) {
    if (offsetHours == 0) return verifytest::utcText(t, "%Y-%m-%dT%H:%M:%SZ");
    char zone[8];
    std::snprintf(zone, sizeof zone, "%+03d:00", offsetHours);
    return verifytest::utcText(t + offsetHours * 3600, "%Y-%m-%dT%H:%M:%S") + zone;
  };
  // 24:00:00 ending the day of t: the next day's first instant.
  auto endOf = [](std::time_t t, const char* zone) { return verifytest::utcText(t, "%Y-%m-%dT24:00:00") + zone; };
  const std::string later = resultMessage(5167), format = "Data firma con formato non corretto";
  const std::time_t year = 365 * verifytest::kDay;
  const struct {
    const char* file;
    std::string signingTime;
    std::string message;
  } rows[] = {
      {"later", written(now + 3 * 3600, 0), later},
      {"within", written(now + 2 * 60, 0), ""},
      {"later-offset", written(now + 3 * 3600, -5), later},
      {"within-offset", written(now + 2 * 60, 5), ""},
      {"later-fraction", verifytest::utcText(now + 3 * 3600, "%Y-%m-%dT%H:%M:%S.5Z"), later},
      {"later-no-zone", verifytest::utcText(now + 3 * 3600, "%Y-%m-%dT%H:%M:%S"), later},
      {"midnight-a-year-later", endOf(now + year, "Z"), later},
      {"midnight-later-offset", endOf(now + 2 * verifytest::kDay, "+01:00"), later},
      {"midnight-starting-today", endOf(now - verifytest::kDay, "Z"), ""},
      {"year-past-9999", "10000-01-01T00:00:00Z", format},
      {"not-a-leap-day", "2025-02-29T12:00:00Z", format},
  };
  std::vector<Case> cases;
  for (const auto& row : rows) {
    const std::string signed_ = dir + "/" + row.file + "-signed.xml";
    ASSERT_EQ(make("--signer " + q(pki.dir) + " " + q(pki.path("ds0.pem")) + " " + q(pki.path("ds0.key")) + " " +
                   q(signed_) + " " + q(row.signingTime)),
              0);
    ASSERT_EQ(make("--stamp " + q(pki.dir) + " " + q(signed_) + " " + q(dir + "/" + row.file + ".xml")), 0);
    cases.push_back({std::string(row.file) + ".xml", row.message});
  }
  VerifyHarness h;
  std::vector<ResultValues> docs = expectCases(h, cases, dir);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(rows[i].file);
    const bool read = rows[i].message != format;
    EXPECT_EQ(docs[i].get(kSigner + "/signedAttributes/signingTime"), read ? rows[i].signingTime : "");
    if (!read) continue;
    EXPECT_EQ(docs[i].get(kSigner + "/signatureTimeStamp/status"), rows[i].message.empty() ? "OK" : "KO");
    EXPECT_EQ(docs[i].get(kSigner + "/signatureTimeStamp/errorMessage"), rows[i].message);
  }
}

// A counter-signature after the signer's own stamp, carrying a stamp over
// other data: each signature judges the stamps of its own properties only.
TEST(XadesTest, EachSignatureJudgesItsOwnStamps) {
  const std::string stamped = orvo::testing::readFile(corpus("stamped.xml"));
  const std::string countered = orvo::testing::readFile(corpus("countersigned.xml"));
  const std::string other = orvo::testing::readFile(corpus("tampered-stamp-other.xml"));
  // Both signers' SignedInfo are the same: the counter-signature covers
  // the stamped file's SignatureValue too.
  const size_t ts = other.find("<xades:SignatureTimeStamp>");
  const std::string stamp = other.substr(ts, other.find("</xades:SignatureTimeStamp>") + 27 - ts);
  const size_t cs = countered.find("<xades:CounterSignature>");
  std::string counter = countered.substr(cs, countered.find("</xades:CounterSignature>") + 25 - cs);
  counter.insert(counter.find("</ds:Signature>"),
                 "<ds:Object><xades:QualifyingProperties Target=\"#csig\"><xades:UnsignedProperties>"
                 "<xades:UnsignedSignatureProperties>" + stamp +
                     "</xades:UnsignedSignatureProperties></xades:UnsignedProperties></xades:QualifyingProperties>"
                     "</ds:Object>");
  std::string text = stamped;
  text.insert(text.find("</xades:UnsignedSignatureProperties>"), counter);
  const std::string dir = orvo::testing::makePrivateTempDir("xadesstamps");
  orvo::testing::writeFile(dir + "/stamps.xml", text);

  VerifyHarness h;
  HarnessRun r = verifyFile(h, dir + "/stamps.xml");
  ResultValues v = readBackAll({r.path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get(kSigner + "/status"), "OK");
  EXPECT_EQ(v.get(kSigner + "/signatureTimeStamp/status"), "OK");
  EXPECT_EQ(v.get(kSigner + "/countersigner/errorMessage"), resultMessage(5167));
  EXPECT_FALSE(r.valid);
}

// A loopback listener that counts the connections it was offered.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool connected() const { return ::accept(fd, nullptr, nullptr) >= 0; }
};

TEST(XadesTest, AttacksAreNeverValid) {
  // The attack copies in a folder of their own, beside files a reference
  // must never reach: outside it a copy of doc.txt (its digest matches),
  // a symbolic link to it, a link to the folder holding it, a FIFO; the
  // files the XSLT attacks name sit beside them.
  const std::string root = orvo::testing::makePrivateTempDir("xades");
  const std::string dir = root + "/in", outside = root + "/outside";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string doc = orvo::testing::readFile(corpus("doc.txt"));
  orvo::testing::writeFile(root + "/out.txt", doc);
  orvo::testing::writeFile(outside + "/doc.txt", doc);
  orvo::testing::writeFile(dir + "/doc.txt", doc);
  orvo::testing::writeFile(dir + "/doc two.txt", orvo::testing::readFile(corpus("doc two.txt")));
  ASSERT_EQ(::symlink((outside + "/doc.txt").c_str(), (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/sub").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // What the stylesheets would read, there to be read.
  for (const char* f : {"secret.xml", "secret.xsl"})
    orvo::testing::writeFile(dir + "/" + f, orvo::testing::readFile(corpus(f)));
  Listener listener;
  ASSERT_GT(listener.port, 0);

  const std::string uncovered = resultMessage(5229), uri = resultMessage(5206);
  const std::string digest = resultMessage(5154), more = "http://www.w3.org/2001/04/xmldsig-more#";
  const std::string malformed = resultMessage(verify::kMalformedSignature) + std::string(": ");
  const std::string method = resultMessage(verify::kUnhandledAlgorithm) + std::string(": ");
  std::vector<Case> cases = {
      {"attack-wrapping.xml", uncovered},
      {"attack-unsigned-element.xml", uncovered},
      {"attack-unsigned-pi.xml", uncovered},
      {"attack-unsigned-attribute.xml", uncovered},
      {"attack-duplicate-id.xml", uri},
      // Unsigned: their stylesheets are never run.
      {"attack-xslt-document.xml", resultMessage(5200)},
      {"attack-xslt-include.xml", resultMessage(5200)},
      {"attack-second-qp.xml", malformed + "piu' di un QualifyingProperties"},
      {"attack-alg-rsa-sha384.xml", method + "SignatureMethod " + more + "rsa-sha384"},
      {"attack-alg-sha384-digest.xml", digest + ": " + more + "sha384"},
      {"attack-ecdsa.xml", method + "SignatureMethod " + more + "ecdsa-sha256"},
      {"attack-unknown-digest.xml", digest + ": urn:orvo:digest"},
      {"attack-unknown-c14n.xml", method + "CanonicalizationMethod urn:orvo:c14n"},
      {"countersigned-other.xml", ""},  // the signer stands; its countersigner does not
  };
  for (const char* u : {"http", "https", "ftp", "data", "urn", "file-abs", "parent", "parent-encoded", "absolute",
                        "dev-zero"})
    cases.push_back({std::string("attack-uri-") + u + ".xml", uri});
  // Unsigned copies naming a file by a relative path: their signature
  // fails before the path is ever opened.
  for (const char* u : {"symlink", "fifo", "missing", "dir-symlink"})
    cases.push_back({std::string("attack-uri-") + u + ".xml", resultMessage(5200)});
  for (const Case& c : cases) {
    std::string text = orvo::testing::readFile(corpus(c.file));
    for (size_t at; (at = text.find(":PORT/")) != std::string::npos;)
      text.replace(at, 6, ":" + std::to_string(listener.port) + "/");
    orvo::testing::writeFile(dir + "/" + c.file, text);
  }
  VerifyHarness h;
  // The counter-signature case is checked apart below.
  std::vector<Case> plain;
  for (const Case& c : cases)
    if (c.file != "countersigned-other.xml") plain.push_back(c);
  expectCases(h, plain, dir);
  EXPECT_FALSE(listener.connected());

  HarnessRun other = verifyFile(h, dir + "/countersigned-other.xml");
  ResultValues v = readBackAll({other.path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get(kSigner + "/countersigner/errorMessage"), uncovered);
  EXPECT_FALSE(other.valid);
}

// A signature the verifier cannot judge is refused with what stops it,
// named: a transform it does not run (xpath-here.xml, signed and passed
// by xmlsec1: an XPath calling here(); an OPC RelationshipTransform, also
// after a Base64 transform on a file), a key given only through a
// RetrievalMethod, no KeyInfo at all, a Reference out of XML-DSig's form.
// Each copy is made from a fixture xmlsec1 signed, by the one change it
// names; none is ever told as no signature, or as a digest that differs.
TEST(XadesTest, RefusalsNameWhatStopsTheVerifier) {
  const std::string dir = orvo::testing::makePrivateTempDir("xadesrefusals");
  for (const char* f : {"doc.b64", "note.xml"})
    orvo::testing::writeFile(dir + "/" + f, orvo::testing::readFile(corpus(f)));
  const std::string enveloped = orvo::testing::readFile(corpus("enveloped-c14n10.xml"));
  const std::string detached = orvo::testing::readFile(corpus("detached-transforms.xml"));
  const std::string opc = "http://schemas.openxmlformats.org/package/2006/RelationshipTransform";
  const std::string opcTransform =
      "<ds:Transform Algorithm=\"" + opc +
      "\"><mdssi:RelationshipReference xmlns:mdssi=\"http://schemas.openxmlformats.org/package/2006/"
      "digital-signature\" SourceId=\"rId1\"/></ds:Transform>";
  // The text between the first open and the first close of an element.
  auto firstElement = [](const std::string& text, const std::string& open, const std::string& close) {
    const size_t from = text.find(open), to = text.find(close, from);
    EXPECT_NE(from, std::string::npos) << open;
    EXPECT_NE(to, std::string::npos) << close;
    return text.substr(from, to + close.size() - from);
  };
  auto replaced = [](std::string text, const std::string& what, const std::string& with) {
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
  };
  const std::string x509Data = firstElement(enveloped, "<ds:X509Data>", "</ds:X509Data>");
  const std::string keyInfo = firstElement(enveloped, "<ds:KeyInfo", "</ds:KeyInfo>");
  const std::string digestValue = firstElement(enveloped, "<ds:DigestValue>", "</ds:DigestValue>");
  const std::string retrieval =
      "<ds:RetrievalMethod URI=\"#x509\" Type=\"http://www.w3.org/2000/09/xmldsig#X509Data\"/>";

  const std::string transform = resultMessage(verify::kUnhandledTransform) + std::string(": ");
  const std::string here =
      "count(ancestor-or-self::ds:Signature | here()/ancestor::ds:Signature[1]) > count(ancestor-or-self::ds:Signature)";
  const struct {
    std::string file, text, message;
  } rows[] = {
      {"xpath-here.xml", orvo::testing::readFile(corpus("xpath-here.xml")),
       transform + "http://www.w3.org/TR/1999/REC-xpath-19991116 (XPath " + here + ")"},
      {"opc.xml", replaced(enveloped, "<ds:Transforms>", "<ds:Transforms>" + opcTransform), transform + opc},
      {"file-opc.xml", replaced(detached, "</ds:Transforms>", opcTransform + "</ds:Transforms>"), transform + opc},
      {"retrieval.xml", replaced(enveloped, x509Data, retrieval),
       resultMessage(verify::kUnhandledKeyRetrieval) +
           std::string(": URI #x509 Type http://www.w3.org/2000/09/xmldsig#X509Data")},
      {"no-keyinfo.xml", replaced(enveloped, keyInfo, ""), resultMessage(5125)},
      {"no-digestvalue.xml", replaced(enveloped, digestValue, ""),
       resultMessage(verify::kMalformedSignature) + std::string(": Reference senza DigestValue")},
      {"no-signedinfo.xml", replaced(enveloped, firstElement(enveloped, "<ds:SignedInfo>", "</ds:SignedInfo>"), ""),
       resultMessage(verify::kMalformedSignature) + std::string(": Signature senza SignedInfo")},
  };
  std::vector<Case> cases;
  for (const auto& r : rows) {
    orvo::testing::writeFile(dir + "/" + r.file, r.text);
    cases.push_back({r.file, r.message});
  }
  VerifyHarness h;
  expectCases(h, cases, dir);

  // A counter-signature with a note beside its Signature: its signer
  // stands, the counter-signature is out of form, not missing.
  const std::string counter = orvo::testing::readFile(corpus("countersigned.xml"));
  orvo::testing::writeFile(dir + "/counter-note.xml",
                           replaced(counter, "<xades:CounterSignature>", "<xades:CounterSignature><Note/>"));
  HarnessRun r = verifyFile(h, dir + "/counter-note.xml");
  ResultValues v = readBackAll({r.path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get(kSigner + "/status"), "OK");
  EXPECT_EQ(v.get(kSigner + "/countersigner/errorMessage"),
            resultMessage(verify::kMalformedSignature) +
                std::string(": CounterSignature con altro oltre alla sua Signature"));
  EXPECT_FALSE(r.valid);

  // Signatures past the verifier's bounds are refused naming the bound,
  // never as no signature: a counter-signature more than a signature may
  // carry, a signature more than a file may carry.
  // (The copies share their Ids, so each within the bound is refused for
  // that; the one past it names the bound.)
  const std::string tooMany = resultMessage(verify::kTooManySignatures) + std::string(": ");
  const size_t cs = counter.find("<xades:CounterSignature>");
  const size_t ce = counter.find("</xades:CounterSignature>") + 25;
  ASSERT_NE(cs, std::string::npos);
  std::string counters = counter.substr(0, cs);
  for (size_t i = 0; i <= verify::xmlsig::kMaxCounterSignatures; ++i) counters += counter.substr(cs, ce - cs);
  counters += counter.substr(ce);
  orvo::testing::writeFile(dir + "/counters.xml", counters);
  const std::string internal = orvo::testing::readFile(corpus("internal.xml"));
  const size_t to = internal.find("</ds:Signature>") + 15;
  std::string signatures = internal.substr(0, to);
  for (size_t i = 0; i < verify::xmlsig::kMaxSignatures; ++i)
    signatures += "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/></ds:Signature>";
  signatures += internal.substr(to);
  orvo::testing::writeFile(dir + "/signatures.xml", signatures);
  const HarnessRun many = verifyFile(h, dir + "/counters.xml");
  const HarnessRun more = verifyFile(h, dir + "/signatures.xml");
  const std::vector<ResultValues> past = readBackAll({many.path, more.path});
  const std::string last = std::to_string(verify::xmlsig::kMaxCounterSignatures + 1);
  EXPECT_TRUE(past[0].passesGrammar());
  EXPECT_EQ(past[0].get(kSigner + "/status"), "OK");
  EXPECT_EQ(past[0].count("countersigner"), verify::xmlsig::kMaxCounterSignatures + 1);
  EXPECT_EQ(past[0].get(kSigner + "/countersigner[" + last + "]/errorMessage"),
            tooMany + "piu' di " + std::to_string(verify::xmlsig::kMaxCounterSignatures) + " CounterSignature");
  EXPECT_FALSE(many.valid);
  EXPECT_TRUE(past[1].passesGrammar());
  EXPECT_EQ(past[1].count("signer"), verify::xmlsig::kMaxSignatures + 1);
  EXPECT_EQ(past[1].get(kSigner + "[" + std::to_string(verify::xmlsig::kMaxSignatures + 1) + "]/errorMessage"),
            tooMany + "piu' di " + std::to_string(verify::xmlsig::kMaxSignatures) + " Signature");
  EXPECT_FALSE(more.valid);
}

TEST(XadesTest, FilesThatAreNoSignedXmlAreRefusedAsAWhole) {
  VerifyHarness h;
  std::vector<HarnessRun> runs;
  std::vector<std::string> paths;
  for (const char* f : {"attack-doctype.xml", "attack-other-namespace.xml"}) {
    runs.push_back(verifyFile(h, corpus(f)));
    paths.push_back(runs.back().path);
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  EXPECT_EQ(docs[0].get("/aubade/signedData/errorMessage"), resultMessage(5204));
  EXPECT_EQ(docs[1].get("/aubade/signedData/errorMessage"), resultMessage(5205));
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(docs[i].passesGrammar());
    EXPECT_EQ(runs[i].result, 0);
    EXPECT_FALSE(runs[i].valid);
    EXPECT_EQ(docs[i].count("signer"), 0u);
  }
}

TEST(XadesTest, KeyInfoNamedOnlyInTheDataIsNoCoverage) {
  VerifyHarness h;
  // Without the certificate covered the envelope rule holds the signer.
  std::vector<ResultValues> docs = expectCases(h, {{"pi-keyinfo.xml", resultMessage(5228)}}, folderOf());
  EXPECT_EQ(docs[0].get(kSigner + "/@cadesCompliant"), "false");
}

TEST(XadesTest, TextHeldInMemoryReadsNoFile) {
  VerifyHarness h;
  const std::string text = orvo::testing::readFile(corpus("detached.xml"));
  HarnessRun r = h.run([&](verify::VerificationEngine& engine) -> uint8_t {
    XmlDocument* out = engine.resultDocument();
    out->openElement("signedData");
    out->setUtf8Attribute("filename", "detached.xml");
    const uint8_t result = verify::verifyXmlBuffer(engine, reinterpret_cast<const uint8_t*>(text.data()),
                                                   static_cast<uint32_t>(text.size()));
    out->closeElement();
    return result;
  });
  ResultValues v = readBackAll({r.path})[0];
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get(kSigner + "/errorMessage"), resultMessage(5206));
  EXPECT_FALSE(r.valid);
}

// Many signatures, references and nested counter-signatures: each beyond
// its bound ends "KO" and the whole is quick.
TEST(XadesTest, WorkBeyondTheBoundsEndsInKo) {
  const std::string dir = orvo::testing::makePrivateTempDir("xadesbounds");
  const std::string one = orvo::testing::readFile(corpus("internal.xml"));
  const size_t to = one.find("</ds:Signature>") + 15;
  // Each further signature is refused for its form (the benchmark times
  // whole ones).
  std::string many = one.substr(0, to);
  for (int i = 0; i < 2000; ++i)
    many += "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/></ds:Signature>";
  many += one.substr(to);
  orvo::testing::writeFile(dir + "/many.xml", many);

  std::string refs;
  for (int i = 0; i < 1000; ++i)
    refs += "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
            "<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference>";
  std::string wide = one;
  wide.insert(wide.find("</ds:SignedInfo>"), refs);
  orvo::testing::writeFile(dir + "/references.xml", wide);
  // As many References as are read (the SignedInfo they were added to
  // verifies no longer), and one more (refused for its size, never as no
  // signature).
  size_t own = 0;
  for (size_t at = one.find("<ds:Reference "); at != std::string::npos; at = one.find("<ds:Reference ", at + 1)) ++own;
  const std::string oneRef = refs.substr(0, refs.size() / 1000);
  for (size_t total : {verify::xmlsig::kMaxReferences, verify::xmlsig::kMaxReferences + 1}) {
    std::string text = one;
    std::string added;
    for (size_t i = own; i < total; ++i) added += oneRef;
    text.insert(text.find("</ds:SignedInfo>"), added);
    orvo::testing::writeFile(dir + "/references-" + std::to_string(total) + ".xml", text);
  }

  std::string deep = orvo::testing::readFile(corpus("countersigned.xml"));
  const size_t cs = deep.find("<xades:CounterSignature>");
  const size_t ce = deep.find("</xades:CounterSignature>") + 25;
  const std::string counter = deep.substr(cs, ce - cs);
  std::string nested = counter;
  for (int i = 0; i < 100; ++i) {
    std::string outer = counter;
    outer.insert(outer.find("</ds:Signature>"),
                 "<ds:Object><xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\">"
                 "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>" +
                     nested + "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>"
                              "</xades:QualifyingProperties></ds:Object>");
    nested = outer;
  }
  deep.replace(cs, ce - cs, nested);
  orvo::testing::writeFile(dir + "/deep.xml", deep);

  VerifyHarness h;
  std::vector<HarnessRun> runs;
  std::vector<std::string> paths;
  const std::string atBound = "references-" + std::to_string(verify::xmlsig::kMaxReferences) + ".xml";
  const std::string pastBound = "references-" + std::to_string(verify::xmlsig::kMaxReferences + 1) + ".xml";
  for (const std::string& f : {std::string("many.xml"), std::string("references.xml"), std::string("deep.xml"), atBound,
                               pastBound}) {
    runs.push_back(verifyFile(h, dir + "/" + f));
    paths.push_back(runs.back().path);
    EXPECT_FALSE(runs.back().valid) << f;
  }
  std::vector<ResultValues> docs = readBackAll(paths);
  for (const ResultValues& v : docs) EXPECT_TRUE(v.passesGrammar());
  // The first signatures are judged, the rest end in one "KO".
  const size_t bound = verify::xmlsig::kMaxSignatures;
  EXPECT_EQ(docs[0].count("signer"), bound + 1);
  EXPECT_EQ(docs[0].get(kSigner + "[" + std::to_string(bound + 1) + "]/errorMessage"),
            resultMessage(verify::kTooManySignatures) + std::string(": piu' di ") + std::to_string(bound) +
                " Signature");
  EXPECT_EQ(docs[1].get(kSigner + "/errorMessage"), resultMessage(verify::kSignatureTooLarge));
  EXPECT_EQ(docs[1].get(kSigner + "/errorMessage"), "Firma troppo grande per la verifica: troppe Reference");
  EXPECT_LE(docs[2].count("countersigner"), static_cast<size_t>(verify::xmlsig::kMaxCounterSignatureDepth) + 2);
  EXPECT_EQ(docs[3].get(kSigner + "/errorMessage"), resultMessage(5200));
  EXPECT_EQ(docs[4].get(kSigner + "/errorMessage"), resultMessage(verify::kSignatureTooLarge));
}

}  // namespace
