// The envelope certificate table (lookups, bounds, bytes kept as received)
// and the certificate items of the result document, judged by openssl
// (x509 -serial, -subject/-issuer -nameopt multiline,utf8,-esc_msb,
// asn1parse times, the PEM form) and by xmllint against result.rng.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AttributeValues.h"
#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "EnvelopeCertificates.h"
#include "Name.h"
#include "QcStatements.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using verify::CertificateEntry;
using verify::CertificateTable;
using namespace verify::testutil;

// Renders certificates into result documents, reads those back through the judge, and then tests
// the table that holds the certificates. In the rendering tests DER bytes go through add() into a
// CertificateTable, renderOne() or the same steps written out put one entry into a small document,
// and readBack() or the judge script compares what was written. The table and envelope tests stay
// closer to the bytes: they check positions, refusals and the DER held by each entry. renderDir()
// and leaves() keep their material in function statics, so it is made on first use and shared by
// the tests of one process.
const std::string& renderDir() {
  static const std::string dir = [] {
    std::string d = orvo::testing::makePrivateTempDir("render") + "/certs";
    // A failing script throws here, so the first test that needs the files reports the cause
    // instead of a later failure to open them. The static is then still uninitialised, and the
    // next caller runs the script again.
    if (run(shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-render-certs.sh") + " " +
            shellQuote(d)) != 0)
      throw std::runtime_error("make-render-certs.sh failed");
    return d;
  }();
  return dir;
}

// Returns the table's own answer, so a caller can assert success or test a refusal with the same
// helper.
bool add(CertificateTable* table, const std::vector<uint8_t>& der) {
  return table->registerCertificate(der.data(), static_cast<uint32_t>(der.size()));
}

// A document with one signer holding the certificate items.
std::string renderOne(const CertificateEntry& e, const std::string& path) {
  // The calls follow the document's nesting: header, signedData, signer, the certificate's items,
  // then the status. The status must come after the items, because the full certificate's test
  // expects it as the last child of signer. The two closes at the end match the two opens here;
  // the enclosing root element comes from the header.
  XmlDocument doc;
  verify::writeResultHeader(&doc, verify::ResultHeaderOptions{});
  doc.openElement("signedData");
  doc.setAttribute("filename", "cert");
  doc.openElement("signer");
  verify::renderCertificate(e, &doc);
  verify::writeOk(&doc);
  doc.closeElement();
  doc.closeElement();
  return writeDocument(&doc, path);
}

TEST(CertificateRendering, ItemsMatchOpenssl) {
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  const orvo::testing::Pki& crls = orvo::testing::testCrlCorpus();
  const std::vector<std::string> files = {
      pki.path("ds0.der"),          pki.path("root.der"),       renderDir() + "/full.der",
      renderDir() + "/plain.der",   crls.path("policies.der"),  crls.path("qc.der"),
      crls.path("qc-v1.der"),
  };
  // Leaves in PEM only: their DER through openssl.
  std::vector<std::string> all = files;
  const std::string dir = orvo::testing::makePrivateTempDir("render");
  for (const char* pem : {"far.pem", "serial16.pem", "tsa.pem", "ds1.pem", "inter.pem"}) {
    // The judge receives a file path beside each document, so a PEM certificate is written out
    // again as DER; far.pem becomes far.pem.der in the temporary directory.
    const std::vector<uint8_t> der = derOf(pki.path(pem));
    const std::string path = dir + "/" + pem + ".der";
    orvo::testing::writeFile(path, std::string(der.begin(), der.end()));
    all.push_back(path);
  }
  // Collects document and certificate in pairs, so one run of the judge covers all twelve
  // certificates instead of one process for each.
  std::string args;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    CertificateTable table;
    ASSERT_TRUE(add(&table, derOf(all[i])));
    // The index in the name lets the check further down find doc0.xml again, which belongs to
    // all[0], ds0.der.
    const std::string doc = renderOne(table.at(0), dir + "/doc" + std::to_string(i) + ".xml");
    args += " " + shellQuote(doc) + " " + shellQuote(all[i]);
  }
  std::string mismatches;
  EXPECT_EQ(run(orvo::testing::python() + " " + shellQuote(judgePath()) + " render " + shellQuote(grammarPath()) + args, &mismatches),
            0)
      << mismatches;
  // The judge itself: the first document against the second certificate.
  std::string swapped;
  // Shows that the judge can fail: the document of ds0.der is set against root.der. Exit status 1
  // alone would prove little, since Python also ends with 1 on an uncaught exception, so the loop
  // below also looks for the named items in the output.
  EXPECT_EQ(run(orvo::testing::python() + " " + shellQuote(judgePath()) + " render " + shellQuote(grammarPath()) + " " +
                    shellQuote(dir + "/doc0.xml") + " " + shellQuote(all[1]),
                &swapped),
            1);
  // The ": " in front ties each word to the form of a reported mismatch; a bare "certificate"
  // could also turn up in a path.
  for (const char* item : {"serial", "subject", "times", "certificate"})
    EXPECT_NE(swapped.find(std::string(": ") + item), std::string::npos) << swapped;
}

TEST(CertificateRendering, ExtensionItemsOfTheFullCertificate) {
  CertificateTable table;
  ASSERT_TRUE(add(&table, derOf(renderDir() + "/full.der")));
  const std::string dir = orvo::testing::makePrivateTempDir("render");
  const ResultValues v = readBack(renderOne(table.at(0), dir + "/full.xml"));
  ASSERT_TRUE(v.passesGrammar());
  const std::string s = "/aubade/signedData/signer/";
  // This list and the element names checked next run in parallel, sixteen entries each in document
  // order. An attribute added to the certificate needs an entry at the same place in both.
  EXPECT_EQ(v.childTexts(s + "subject"),
            (std::vector<std::string>{"IT", "Orvo Render", "Prove", "RM", "Roma", "Render Full",
                                      "TINIT-RNDFLL80A01H501U", "example", "Rossi", "Mario",
                                      "Dottore", "Q1", "Pseudo", "render@example.test",
                                      "Descrizione", "unknown type"}));
  EXPECT_EQ(v.childNames(s + "subject"),
            (std::vector<std::string>{"C", "O", "OU", "PROV", "L", "CN", "SER", "DOM", "SUR",
                                      "GIVEN", "TITLE", "DNQUALIF", "PSEUD", "EMAIL", "DESCR",
                                      "oid"}));
  // An attribute type without an element name of its own appears as "oid", with the dotted number
  // in its value attribute and the text as content, here "unknown type".
  EXPECT_EQ(v.get(s + "subject/oid/@value"), "1.2.3.4.5");

  // The list is compared whole, so an extra, absent or moved item fails here even if the grammar
  // would accept it.
  EXPECT_EQ(v.childNames("/aubade/signedData/signer"), (std::vector<std::string>{
                                 "serial", "subject", "issuer", "directoryAttributes",
                                 "policyInformationList", "qcStatements", "certNotBefore",
                                 "certNotAfter", "certificate", "status"}));
  // The accented letter is spelled as its two UTF-8 bytes, so the expectation does not depend on
  // the encoding of the source file.
  EXPECT_EQ(v.childTexts(s + "directoryAttributes"),
            (std::vector<std::string>{"19800101120000Z", "Citt\xC3\xA0", "M", "IT", "FR"}));
  EXPECT_EQ(v.childNames(s + "directoryAttributes"),
            (std::vector<std::string>{"dateOfBirth", "placeOfBirth", "gender",
                                      "countryOfCitizenship", "countryOfResidence"}));

  const std::string policy = s + "policyInformationList/policyInformation/";
  EXPECT_EQ(v.get(policy + "policyID"), "1.3.6.1.4.1.99.1");
  // XPath positions start at 1: the first qualifier is the CPS address, [2] the notice in UTF-8
  // and [3] the same notice as a BMPString.
  const std::string q = policy + "policyQualifierList/policyQualifier";
  EXPECT_EQ(v.get(q + "/policyQualifierID"), "1.3.6.1.5.5.7.2.1");
  EXPECT_EQ(v.get(q + "/cpsUri"), "http://cps.example.test/cps");
  // Written once and compared twice, so both string types must end in the same UTF-8 bytes,
  // including a letter of two bytes and a sign of three.
  const std::string notice = "Firma qualificata \xC3\xA8 valida \xE2\x82\xAC";
  EXPECT_EQ(v.get(q + "[2]/explicitText"), notice);
  EXPECT_EQ(v.get(q + "[3]/explicitText"), notice) << "the BMPString notice reads as the UTF8 one";
  EXPECT_EQ(v.get(q + "[3]/policyQualifierID"), "1.3.6.1.5.5.7.2.2");

  EXPECT_EQ(v.childNames(s + "qcStatements"),
            (std::vector<std::string>{"qcCompliance", "qcLimitValue", "qcLimitValue",
                                      "qcRetensionPeriod", "qcSSCD"}));
  // Statements that carry no value read as empty text, which keeps the five texts in step with the
  // five names above. The two limits differ in how the currency is given, by letters or by number,
  // and the document keeps that form.
  EXPECT_EQ(v.childTexts(s + "qcStatements"),
            (std::vector<std::string>{"", "EUR 5000000000000", "978 5000", "20", ""}));
}

TEST(CertificateRendering, CorpusQcLimitsAndPlainCertificates) {
  const orvo::testing::Pki& crls = orvo::testing::testCrlCorpus();
  const std::string dir = orvo::testing::makePrivateTempDir("render");
  struct Case {
    std::string file;
    std::string limit;  // "" when none
  } cases[] = {
      {crls.path("qc.der"), "EUR 5000"},
      {crls.path("qc-v1.der"), "978 10000"},
      {renderDir() + "/plain.der", ""},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    CertificateTable table;
    ASSERT_TRUE(add(&table, derOf(c.file))) << c.file;
    // The number is taken before the push, so the files are qc0 to qc2 and paths[i] belongs to
    // cases[i]. The second loop relies on this when it pairs the values read back with their case.
    paths.push_back(renderOne(table.at(0), dir + "/qc" + std::to_string(paths.size()) + ".xml"));
  }
  const std::vector<ResultValues> read = readBackAll(paths);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ResultValues& v = read[i];
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(v.passesGrammar());
    // For the plain certificate the expected limit is empty, which is also what get() gives for a
    // path that is not in the document. The counts below therefore check separately that the
    // element is absent.
    EXPECT_EQ(v.get("/aubade/signedData/signer/qcStatements/qcLimitValue"), c.limit);
    EXPECT_EQ(v.count("directoryAttributes"), 0u);
    if (c.limit.empty()) {
      // Counts cannot be negative, so a sum of zero means that neither list was written.
      EXPECT_EQ(v.count("qcStatements") + v.count("policyInformationList"), 0u);
    }
  }
}

// Each written in the escapes the lines show (text::documentText), never as
// U+FFFD: which control or byte it was stays told.
TEST(CertificateRendering, ControlCharactersAndInvalidUtf8AreWrittenEscaped) {
  // A name the decoder cannot read as UTF-8 is no conforming certificate.
  CertificateTable refused;
  // Bad bytes in a name make the whole certificate unacceptable, while ctrl.der below is accepted
  // although its policy text holds bytes that are not UTF-8.
  EXPECT_FALSE(add(&refused, derOf(renderDir() + "/badname.der")));
  EXPECT_TRUE(refused.empty());

  CertificateTable table;
  ASSERT_TRUE(add(&table, derOf(renderDir() + "/ctrl.der")));
  const std::string dir = orvo::testing::makePrivateTempDir("render");
  std::vector<std::string> paths;
  // The escapes must come out alike with and without indentation. The flag converts to 0 or 1 in
  // the file name, so the two documents do not overwrite each other.
  for (bool unindented : {false, true}) {
    XmlDocument doc;
    verify::writeResultHeader(&doc, verify::ResultHeaderOptions{});
    doc.openElement("signedData");
    doc.setAttribute("filename", "ctrl");
    doc.openElement("signer");
    verify::renderCertificate(table.at(0), &doc);
    verify::writeOk(&doc);
    paths.push_back(writeDocument(&doc, dir + "/ctrl" + std::to_string(unindented) + ".xml",
                                  unindented));
  }
  for (const ResultValues& v : readBackAll(paths)) {
    EXPECT_TRUE(v.passesGrammar());
    // The doubled backslash in the source stands for one in the document, so the control character
    // reads back as the six characters of its escape. XML 1.0 has no way to hold U+0001 itself,
    // not even as a character reference.
    EXPECT_EQ(v.get("/aubade/signedData/signer/subject/CN"), "CTRL\\u0001CHAR");
    EXPECT_EQ(v.get("/aubade/signedData/signer/policyInformationList/policyInformation/"
                    "policyQualifierList/policyQualifier/explicitText"),
              "BAD\\xFF\\xFETEXT");
  }
}

TEST(CertificateRendering, StringTypesDecodeByType) {
  // Read in units of two bytes: 0x0041 is A, 0x20AC the euro sign, and 0xD83D with 0xDE00 one code
  // point, 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. The lone 0xD800 and the single byte left over
  // each give one U+FFFD, three bytes in UTF-8.
  const uint8_t bmp[] = {0x00, 'A', 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x00, 0x00};
  EXPECT_EQ(verify::stringToUtf8(30, bmp, sizeof bmp),
            "A\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD")
      << "pair, lone high surrogate, odd byte";
  // Read in units of four bytes: z, then U+1F600, then a value above U+10FFFF, which is no
  // character, and two bytes left over. The last two cases each end as U+FFFD.
  const uint8_t universal[] = {0, 0, 0, 'z', 0, 1, 0xF6, 0x00, 0x7F, 0, 0, 0, 0, 0};
  EXPECT_EQ(verify::stringToUtf8(28, universal, sizeof universal),
            "z\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  // The same four bytes go in under two type numbers. For 26 the byte 0xE8 is converted to its
  // UTF-8 pair; for 12, UTF8String, it passes through unchanged although it is not valid there.
  const uint8_t latin1[] = {'c', 'a', 'f', 0xE8};
  EXPECT_EQ(verify::stringToUtf8(26, latin1, sizeof latin1), "caf\xC3\xA8");
  EXPECT_EQ(verify::stringToUtf8(12, latin1, sizeof latin1), std::string("caf\xE8"));
}

// The limit is amount * 10^exponent written in digits, so 5 with exponent 3 gives 5000. The
// largest amount with exponent 10 gives 42949672950000000000, more than 64 bits can hold, so the
// zeros cannot come from integer arithmetic of that width. Zero stays a single 0 whatever the
// exponent, and exponent 1000 is written in E notation instead of a thousand zeros.
TEST(CertificateRendering, LimitValuesAreExact) {
  struct Case {
    const char* alpha;
    uint32_t numeric, amount, exponent;
    const char* text;
  } cases[] = {
      {"EUR", 0, 5, 3, "EUR 5000"},
      {"EUR", 0, 5, 12, "EUR 5000000000000"},
      {nullptr, 978, 5000, 0, "978 5000"},
      {"EUR", 0, 4294967295u, 10, "EUR 42949672950000000000"},
      {"EUR", 0, 0, 30, "EUR 0"},
      {"EUR", 0, 7, 1000, "EUR 7E+1000"},
  };
  for (const Case& c : cases) {
    Iso4217CurrencyCode currency;
    // A null alpha selects the numeric code; one of the two forms is set for each case.
    if (c.alpha)
      currency.setAlphabetic(c.alpha);
    else
      currency.setNumeric(c.numeric);
    MonetaryValue v;
    v.setCurrency(&currency);
    v.setAmount(c.amount);
    v.setExponent(c.exponent);
    EXPECT_EQ(verify::qcLimitText(v), c.text);
  }
}

// ---------------------------------------------------------------- table

struct Leaves {
  std::vector<uint8_t> ds0, ds1, root, inter, tsa;
};

// The files are decoded from PEM once; later callers get a reference to the same bytes, which the
// tests copy before they change them.
const Leaves& leaves() {
  static const Leaves l = [] {
    const orvo::testing::Pki& pki = orvo::testing::testPki();
    return Leaves{derOf(pki.path("ds0.pem")), derOf(pki.path("ds1.pem")),
                  derOf(pki.path("root.pem")), derOf(pki.path("inter.pem")),
                  derOf(pki.path("tsa.pem"))};
  }();
  return l;
}

TEST(CertificateTable, FindsBySerialAndIssuerExactlyOrByKeyIdentifier) {
  CertificateTable table;
  // The order fixes the positions used below: root 0, inter 1, ds1 2, ds0 3. The finders return
  // such a position, or -1 when nothing matches.
  for (const auto* der : {&leaves().root, &leaves().inter, &leaves().ds1, &leaves().ds0})
    ASSERT_TRUE(add(&table, *der));
  ASSERT_EQ(table.size(), 4u);
  const CertificateEntry& ds0 = table.at(3);
  const CertificateEntry& ds1 = table.at(2);
  EXPECT_EQ(ds0.der, leaves().ds0) << "the bytes as received";
  // One bit that is set and one that is not, so an answer of true for just any key usage would
  // fail.
  EXPECT_TRUE(ds0.hasKeyUsage(0x40));
  EXPECT_FALSE(ds0.hasKeyUsage(0x80));

  const Name* rootName = table.at(0).subject.get();
  const Name* interName = table.at(1).subject.get();
  // ds0 was issued by root and ds1 by inter, so the right pairs give 3 and 2. Each call after them
  // spoils one input: another issuer, a zero before the serial that leaves the number equal but
  // the text different, an empty serial, a null issuer.
  EXPECT_EQ(table.findByIssuerSerial(ds0.serial, rootName), 3);
  EXPECT_EQ(table.findByIssuerSerial(ds1.serial, interName), 2);
  EXPECT_EQ(table.findByIssuerSerial(ds0.serial, interName), -1) << "issuer differs";
  EXPECT_EQ(table.findByIssuerSerial("0" + ds0.serial, rootName), -1) << "serial text is exact";
  EXPECT_EQ(table.findByIssuerSerial("", rootName), -1);
  EXPECT_EQ(table.findByIssuerSerial(ds0.serial, nullptr), -1);

  // The issuer as a signer identifier carries it: decoded, then in UTF-8 form.
  Name* issuerCopy = table.at(3).issuer->clone();
  // The conversion changes the name in place, so it works on a clone and leaves the entry as
  // decoded. The test owns the clone, and the check before the delete is an EXPECT so that a
  // failure still reaches the delete.
  issuerCopy->convertToUtf8();
  EXPECT_EQ(table.findByIssuerSerial(ds0.serial, issuerCopy), 3);
  delete issuerCopy;

  // Must stop the test when empty: back() on an empty vector is undefined, and size() - 1 would
  // wrap round.
  ASSERT_FALSE(ds0.subjectKeyIdentifier.empty());
  std::vector<uint8_t> ski = ds0.subjectKeyIdentifier;
  EXPECT_EQ(table.findByKeyIdentifier(ski.data(), static_cast<uint32_t>(ski.size())), 3);
  // A prefix of the identifier is no match, nor is one of full length with its last bit changed,
  // nor a length of zero.
  EXPECT_EQ(table.findByKeyIdentifier(ski.data(), static_cast<uint32_t>(ski.size() - 1)), -1);
  ski.back() ^= 1;
  EXPECT_EQ(table.findByKeyIdentifier(ski.data(), static_cast<uint32_t>(ski.size())), -1);
  EXPECT_EQ(table.findByKeyIdentifier(ski.data(), 0), -1);
}

TEST(CertificateTable, CertificateSetSkipsOtherChoicesAndRefusesBrokenContent) {
  std::vector<uint8_t> set = leaves().ds0;
  // Starts with tag 0xA1 where a certificate starts with 0x30, and stands between two
  // certificates, so the reader has to step over it by its length to reach the second.
  const uint8_t attributeCertificate[] = {0xA1, 0x03, 0x02, 0x01, 0x00};
  set.insert(set.end(), attributeCertificate, attributeCertificate + sizeof attributeCertificate);
  set.insert(set.end(), leaves().tsa.begin(), leaves().tsa.end());

  CertificateTable table;
  // The bytes are the contents of the set placed one after another, with no SET header in front.
  ASSERT_TRUE(table.registerCertificateSet(set.data(), static_cast<uint32_t>(set.size())));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(0).der, leaves().ds0);
  EXPECT_EQ(table.at(1).der, leaves().tsa);
  // The pointer may be null for a certificate without the extension, so it is asserted before the
  // purpose is asked for.
  ASSERT_TRUE(table.at(1).extKeyUsage);
  EXPECT_TRUE(table.at(1).extKeyUsage->hasPurpose("1.3.6.1.5.5.7.3.8"));

  // Cut anywhere inside the last certificate; a flipped tag byte.
  for (size_t cut : {set.size() - 1, set.size() - leaves().tsa.size() / 2,
                     leaves().ds0.size() + 2}) {
    CertificateTable t;
    // The third cut leaves just the two header bytes of the element in the middle, so its three
    // content bytes are wanting. All three cuts must make the call fail, even though ds0 in front
    // is complete.
    EXPECT_FALSE(t.registerCertificateSet(set.data(), static_cast<uint32_t>(cut))) << cut;
  }
  std::vector<uint8_t> broken = leaves().ds0;
  // Offset 4 is right because the outer header takes four bytes, tag, 0x82 and two length bytes,
  // as for any certificate of 256 to 65535 bytes. The flip turns 0x30 into 0xCF.
  broken[4] ^= 0xFF;  // the body's SEQUENCE tag
  EXPECT_FALSE(CertificateTable().registerCertificate(broken.data(),
                                                      static_cast<uint32_t>(broken.size())));
  std::vector<uint8_t> trailing = leaves().ds0;
  // One byte after the certificate is enough for a refusal: the given length must be used up
  // exactly.
  trailing.push_back(0);
  EXPECT_FALSE(CertificateTable().registerCertificate(trailing.data(),
                                                      static_cast<uint32_t>(trailing.size())));
}

TEST(CertificateTable, IsBoundedAndCopiesDeeply) {
  CertificateTable table;
  // The same certificate is added each time, so this also shows that duplicates are not merged:
  // each one takes a place. The next add is refused and leaves the size as it was.
  for (size_t i = 0; i < CertificateTable::kMaxEntries; ++i) ASSERT_TRUE(add(&table, leaves().ds0));
  EXPECT_FALSE(add(&table, leaves().ds0));
  EXPECT_EQ(table.size(), CertificateTable::kMaxEntries);

  CertificateTable small;
  ASSERT_TRUE(add(&small, leaves().tsa));
  CertificateTable copy = small.copy();
  // Clearing the source first means that whatever the copy still shared with it would be lost.
  // Comparing the DER covers the bytes, and rendering the entry covers the decoded fields as well.
  small.clear();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.at(0).der, leaves().tsa);
  const std::string dir = orvo::testing::makePrivateTempDir("render");
  EXPECT_TRUE(readBack(renderOne(copy.at(0), dir + "/copy.xml")).passesGrammar());
}

TEST(EnvelopeCertificates, AreTakenFromTheEnvelopeBytesAsReceived) {
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  const std::string dir = orvo::testing::makePrivateTempDir("envcerts");
  orvo::testing::writeFile(dir + "/doc.txt", "documento firmato\n");
  const std::string sign = "openssl cms -sign -binary -in " + shellQuote(dir + "/doc.txt") +
                           " -signer " + shellQuote(pki.path("ds0.pem")) + " -inkey " +
                           shellQuote(pki.path("ds0.key")) + " -outform DER -nodetach";
  // The braces put the three commands under one redirection, and && lets the first failure decide
  // the status that is compared with 0.
  ASSERT_EQ(run("{ " + sign + " -certfile " + shellQuote(pki.path("chain.pem")) + " -out " +
                shellQuote(dir + "/definite.p7m") + " && " + sign + " -stream -certfile " +
                shellQuote(pki.path("chain.pem")) + " -out " + shellQuote(dir + "/stream.p7m") +
                " && " + sign + " -nocerts -out " + shellQuote(dir + "/nocerts.p7m") +
                "; } 2>/dev/null"),
            0);
  const std::vector<std::vector<uint8_t>> expected = {leaves().ds0, leaves().inter, leaves().root};
  for (const char* name : {"definite.p7m", "stream.p7m"}) {
    SCOPED_TRACE(name);
    const std::string bytes = orvo::testing::readFile(dir + "/" + name);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // p[1] is read next, so an empty or one-byte file has to end the test here.
    ASSERT_GT(n, 2u);
    EXPECT_EQ(p[1] == 0x80, std::string(name) == "stream.p7m") << "BER indefinite when streamed";
    CertificateTable table;
    ASSERT_TRUE(verify::loadEnvelopeCertificates(p, n, &table));
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < table.size(); ++i) got.push_back(table.at(i).der);
    // The order inside a SET carries no meaning and may differ between the two encodings, so both
    // sides are sorted before they are compared. The expected list is copied for this because it
    // is constant and is searched again below.
    std::sort(got.begin(), got.end());
    std::vector<std::vector<uint8_t>> want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Cut at each eighth: never located past the cut.
    for (uint32_t k = 1; k < 8; ++k) {
      const uint32_t cut = n * k / 8;
      const uint8_t* content = nullptr;
      uint32_t length = 0;
      // A cut may fail or succeed here; the test asks only that a reported range ends within the
      // bytes handed in.
      if (verify::locateCertificates(p, cut, &content, &length)) {
        EXPECT_LE(content + length, p + cut) << cut;
      }
      CertificateTable t;
      if (verify::loadEnvelopeCertificates(p, cut, &t)) {
        // Loading may also succeed on a cut envelope, but each entry then has to be one of the
        // expected certificates, byte for byte, and not a shortened one.
        for (size_t i = 0; i < t.size(); ++i)
          EXPECT_NE(std::find(expected.begin(), expected.end(), t.at(i).der), expected.end());
      }
    }
  }
  const std::string none = orvo::testing::readFile(dir + "/nocerts.p7m");
  CertificateTable empty;
  // Signed data without certificates is a success that leaves the table empty, whereas content of
  // another type, below, is a failure. Callers can tell the two apart by the result.
  EXPECT_TRUE(verify::loadEnvelopeCertificates(reinterpret_cast<const uint8_t*>(none.data()),
                                               static_cast<uint32_t>(none.size()), &empty));
  EXPECT_TRUE(empty.empty());
  const uint8_t notSignedData[] = {0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x0D, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x04, 0x00};
  EXPECT_FALSE(verify::loadEnvelopeCertificates(notSignedData, sizeof notSignedData, &empty));
}

}  // namespace
