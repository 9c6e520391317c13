// Trusted-list imports judged by xmllint: the store takes exactly the
// certificates xmllint finds, with or without a namespace prefix, and a
// broken list changes nothing.
#include <algorithm>
#include <sstream>
#include <vector>

#include "Base64.h"
#include "Buffer.h"
#include "Certificate.h"
#include "VerifyTestSupport.h"

namespace {

using namespace verifytest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// Encodes DER bytes as Base64 the way a list file lays them out: each run of up to 64 characters
// goes on a new line with eight spaces before it, and a line break with six spaces closes the
// text. 100 bytes give 136 characters, so lines of 64, 64 and 8. An importer that does not skip
// white space inside the element fails on this text.
std::string wrapped(const std::string& der) {
  std::unique_ptr<char[]> b64(
      base64Encode(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size())));
  std::string text(b64.get()), out;
  for (size_t i = 0; i < text.size(); i += 64) out += "\n        " + text.substr(i, 64);
  return out + "\n      ";
}

// An ETSI-shaped list: one provider per group, one service per certificate
// text. p is the element prefix ("" or "tsl:").
std::string trustedList(const std::vector<std::vector<std::string>>& providers,
                        const std::string& p) {
  std::ostringstream x;
  // The declaration drops the colon of the prefix: "tsl:" gives "xmlns:tsl". An empty prefix needs
  // its own branch, since p.size() - 1 would wrap around, and it declares the default namespace
  // instead.
  const std::string ns = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" << p << "TrustServiceStatusList " << ns
    << "=\"http://uri.etsi.org/02231/v2#\">\n <" << p << "SchemeInformation><" << p
    << "TSLVersionIdentifier>5</" << p << "TSLVersionIdentifier></" << p
    << "SchemeInformation>\n <" << p << "TrustServiceProviderList>\n";
  for (const auto& services : providers) {
    x << "  <" << p << "TrustServiceProvider>\n   <" << p << "TSPInformation><" << p
      << "TSPName><" << p << "Name xml:lang=\"en\">TSP</" << p << "Name></" << p
      << "TSPName></" << p << "TSPInformation>\n   <" << p << "TSPServices>\n";
    // The text goes in unescaped and unchecked, which lets the tests below plant bad Base64; it
    // must hold no '<' or '&', or the XML itself breaks.
    for (const std::string& text : services)
      x << "    <" << p << "TSPService><" << p << "ServiceInformation><" << p
        << "ServiceTypeIdentifier>http://uri.etsi.org/TrstSvc/Svctype/CA/QC</" << p
        << "ServiceTypeIdentifier><" << p << "ServiceDigitalIdentity><" << p << "DigitalId><"
        << p << "X509Certificate>" << text << "</" << p << "X509Certificate></" << p
        << "DigitalId></" << p << "ServiceDigitalIdentity></" << p << "ServiceInformation></"
        << p << "TSPService>\n";
    x << "   </" << p << "TSPServices>\n  </" << p << "TrustServiceProvider>\n";
  }
  x << " </" << p << "TrustServiceProviderList>\n</" << p << "TrustServiceStatusList>\n";
  return x.str();
}

// The DER of every X509Certificate xmllint finds in the file.
std::vector<std::string> xmllintCertificates(const std::string& path) {
  // local-name() ignores the prefix and the namespace, so one expression serves both forms of the
  // list.
  const std::string xpath = "//*[local-name()=\"X509Certificate\"]";
  // std::stoi throws when xmllint prints no number, so an unreadable file ends the test instead of
  // passing as zero certificates.
  const int count =
      std::stoi(sh("xmllint --xpath " + q("count(" + xpath + ")") + " " + q(path)));
  std::vector<std::string> out;
  // XPath positions start at 1. The parentheses make [i] count over the whole document; without
  // them it would count within each DigitalId, where every certificate is number 1. Each text is
  // decoded, parsed and written again by openssl, then dumped as hex.
  for (int i = 1; i <= count; ++i)
    out.push_back(sh("xmllint --xpath " + q("string((" + xpath + ")[" + std::to_string(i) + "])") +
                     " " + q(path) + " | base64 -di | openssl x509 -inform DER -outform DER | xxd -p"));
  return out;
}

// Walks every entry of the store and every certificate within it, writing each one in the same hex
// form as xxd -p, so the two lists can be compared as strings.
std::vector<std::string> storeCertificates(CertificateStore& store) {
  std::vector<std::string> out;
  for (int32_t e = 0; e < store.getCaCount(); ++e)
    for (int32_t i = 0; i < store.getCaCertificateCount(e); ++i) {
      // The caller owns the certificate handed out, hence the unique_ptr.
      std::unique_ptr<Certificate> c(store.getCaCertificate(e, i));
      Buffer b;
      c->encode(&b);
      static const char* hexDigits = "0123456789abcdef";
      std::string hex;
      for (uint32_t k = 0; k < b.getLength(); ++k) {
        // xxd -p breaks its lines after 30 bytes. The break comes before bytes 30, 60 and so on,
        // never before the first or after the last: 61 bytes give lines of 60, 60 and 2 digits.
        if (k && k % 30 == 0) hex += '\n';
        hex += hexDigits[b.getData()[k] >> 4];
        hex += hexDigits[b.getData()[k] & 15];
      }
      out.push_back(hex);
    }
  return out;
}

TEST_F(StoreTest, TrustedListImportsWhatXmllintFinds) {
  const auto der = [](const char* n) { return wrapped(readFile(pki(n))); };
  for (const std::string prefix : {"", "tsl:"}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    // The pass before leaves ten certificates in the store; each prefix starts from an empty one.
    store->clearAll();
    // Cutting to three characters keeps the colon out of the file name: "tsl.xml" and
    // "tsltsl.xml".
    const std::string file = dir + "/tsl" + prefix.substr(0, 3) + ".xml";
    writeFile(file, trustedList({{der("root.der"), der("inter.der")},
                                 {der("inter2.der"), der("noski.der"), der("comma.der")}},
                                prefix));
    ASSERT_EQ(store->initCaListFromTsl(file.c_str()), 255);
    // Five certificates in four entries: an entry can hold more than one certificate.
    EXPECT_EQ(store->getCaCount(), 4);
    auto expected = xmllintCertificates(file);
    auto got = storeCertificates(*store);
    // Fixes the number, so that two empty lists cannot pass as equal.
    ASSERT_EQ(expected.size(), 5u);
    // The store hands certificates out entry by entry, xmllint in document order; only the sets
    // are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // add keeps what is there; the same list again doubles the certificates.
    ASSERT_EQ(store->addCaListFromTsl(file.c_str()), 255);
    EXPECT_EQ(store->getCaCount(), 4);
    EXPECT_EQ(storeCertificates(*store).size(), 10u);
  }
}

// Two certificates are loaded first, then each broken list is tried through both add and init.
// Even init, which replaces the list when it succeeds, must leave those two in place.
TEST_F(StoreTest, BrokenTrustedListChangesNothing) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const std::string good = wrapped(readFile(pki("noski.der")));
  std::vector<std::string> many;
  for (const std::string& der : manySubjects(513)) many.push_back(wrapped(der));
  std::string noCert = trustedList({{good}}, "");
  // Swaps the whole DigitalId element for one with a key identifier only, leaving the XML well
  // formed. The 12 is the length of "</DigitalId>", so the closing tag goes too.
  const size_t at = noCert.find("<DigitalId>");
  noCert.replace(at, noCert.find("</DigitalId>") + 12 - at, "<DigitalId><X509SKI>AA==</X509SKI></DigitalId>");
  std::string noServices = trustedList({{good}}, "");
  // All three searches run before the text changes; 14 is the length of "</TSPServices>".
  noServices.replace(noServices.find("<TSPServices>"),
                     noServices.find("</TSPServices>") + 14 - noServices.find("<TSPServices>"), "");
  // Rows that give no code expect 5192. In the rows with a bad certificate a good one comes first,
  // so an import that stored certificates as it read them would be caught. The truncated row loses
  // the seven closing white-space characters and 33 more.
  const struct {
    const char* what;
    std::string xml;
    int32_t code = 5192;
  } cases[] = {
      {"no X509Certificate", noCert},
      {"no TSPServices", noServices},
      {"bad Base64", trustedList({{good, "MIIB*not*base64"}}, "")},
      {"Base64 of no certificate", trustedList({{good, "AAAA"}}, "")},
      {"truncated certificate", trustedList({{good, good.substr(0, good.size() - 40)}}, "")},
      {"not XML", "<TrustServiceStatusList><TrustServiceProviderList>"},
      {"no provider list", "<TrustServiceStatusList/>"},
      {"513 subjects", trustedList({many}, ""), 5195},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/broken.xml";
    writeFile(file, c.xml);
    EXPECT_EQ(store->addCaListFromTsl(file.c_str()), 0);
    EXPECT_EQ(store->initCaListFromTsl(file.c_str()), 0);
    // Read after both calls, so this is the code init left; add is judged by its return value and
    // the counts.
    EXPECT_EQ(store->getErrorCode(), c.code);
    EXPECT_EQ(store->getCaCount(), 2);
    // A certificate slipped into the second entry would not change the number of entries, so its
    // own count is checked as well.
    EXPECT_EQ(store->getCaCertificateCount(1), 1);
  }
  EXPECT_EQ(store->initCaListFromTsl((dir + "/missing.xml").c_str()), 0);
  EXPECT_EQ(store->getCaCount(), 2);
}

// A service certificate the verifier does not take (an EC CA) is named
// with its place, subject and key and left out, the others taken, as the
// DER list does; a list whose certificates or elements cannot be read is
// refused naming where and why.
TEST_F(StoreTest, TrustedListNamesTheCertificatesItLeavesOut) {
  const std::string ecDer = dir + "/ec.der";
  sh("openssl req -x509 -new -key " + q(orvo::testing::seededKey(dir, "tsl-ec-ca", "ec:P-256")) +
     " -subj " + q("/C=IT/O=Orvo Path/CN=Orvo TSL EC CA") + " -days 3650 -outform DER -out " + q(ecDer) + " 2>&1");
  const std::string ec = wrapped(readFile(ecDer));
  // The output of openssl is not looked at above; an empty file here means the EC certificate was
  // not made.
  ASSERT_FALSE(readFile(ecDer).empty());
  const std::string root = wrapped(readFile(pki("root.der"))), inter = wrapped(readFile(pki("inter.der")));
  std::string noCert = trustedList({{root}, {inter, root}}, "");
  // rfind takes the last DigitalId, the second service of the second provider, which is the place
  // the expected note names. The search for the closing tag must start from there: an earlier one
  // would make the length wrap around.
  const size_t at = noCert.rfind("<DigitalId>");
  noCert.replace(at, noCert.find("</DigitalId>", at) + 12 - at, "<DigitalId><X509SKI>AA==</X509SKI></DigitalId>");
  // Places in the notes count from 1, with services counted anew in each provider. A refused row
  // expects one entry, the root loaded before it; the accepted row expects two, root and inter
  // without the EC certificate.
  const struct {
    const char* what;
    std::string xml;
    bool taken;
    int32_t entries;
    std::vector<std::string> notes;
  } rows[] = {
      {"an EC CA among RSA ones", trustedList({{root}, {ec, inter}}, ""), true, 2,
       {"TrustServiceProvider 2, TSPService 1, ", "Orvo TSL EC CA", "not taken", "id-ecPublicKey", "RSA keys only"}},
      {"an EC CA alone", trustedList({{ec}}, ""), false, 1,
       {"TrustServiceProvider 1, TSPService 1, ", "Orvo TSL EC CA", "no certificate of the list is taken"}},
      {"Base64 of no certificate", trustedList({{root, "AAAA"}}, ""), false, 1,
       {"TrustServiceProvider 1, TSPService 2: not an X.509 certificate"}},
      {"bad Base64", trustedList({{root}, {"MIIB*not*base64"}}, ""), false, 1,
       {"TrustServiceProvider 2, TSPService 1: not an X.509 certificate"}},
      {"no X509Certificate", noCert, false, 1, {"TrustServiceProvider 2, TSPService 2: no X509Certificate"}},
      {"no provider list", "<TrustServiceStatusList/>", false, 1, {"no TrustServiceProvider"}},
      {"not XML", "<TrustServiceStatusList>", false, 1, {"not a trusted list: not XML"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Puts the store back to the root alone, as an accepted row leaves two entries behind.
    ASSERT_EQ(store->initCaListFromDer(pki("root.der").c_str()), 255);
    const std::string file = dir + "/list.xml";
    writeFile(file, r.xml);
    std::vector<std::string> notes;
    EXPECT_EQ(store->initCaListFromTsl(file.c_str(), &notes), r.taken ? 255 : 0);
    EXPECT_EQ(store->getCaCount(), r.entries);
    if (!r.taken) {
      EXPECT_EQ(store->getErrorCode(), 5192);
    }
    // Notes are due on success too: an accepted list still has to name the certificate it left
    // out.
    EXPECT_FALSE(notes.empty());
    expectWordsInOrder(notes, r.notes);
  }
}

}  // namespace
