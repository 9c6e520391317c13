// The result document's header and closing items, judged by xmllint: the
// grammar testing/verify/result.rng and the attribute values by XPath.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageTable.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using verify::ResultHeaderOptions;
using namespace verify::testutil;

struct HeaderCase {
  const char* name;
  ResultHeaderOptions options;
  const char* sha1Jul2011;
  const char* nested;
  const char* download;  // "" when absent
  const char* caCrl;
};

ResultHeaderOptions options(uint8_t sha1, uint8_t nested, uint8_t download, bool crls,
                            bool server = false) {
  ResultHeaderOptions o;
  o.sha1Jul2011Mode = sha1;
  o.nestedMode = nested;
  o.downloadMode = download;
  o.caCrlCheck = o.crlCheckPkcs7 = o.crlCheckTimeStamp = crls;
  o.serverMode = server;
  return o;
}

TEST(ResultDocument, HeaderShowsEveryOptionStateAndPassesTheGrammar) {
  const HeaderCase cases[] = {
      {"defaults", ResultHeaderOptions{}, "forte", "appiattito", "", "abilitato"},
      {"weak nested once", options(1, 2, 1, true), "debole", "annidato",
       "scarica una volta per sessione", "abilitato"},
      {"off expired", options(0, 0, 2, true), "disabilitato", "disabilitato",
       "scarica quando e' scaduta", "abilitato"},
      {"strong always", options(7, 9, 3, true), "forte", "annidato", "scarica sempre dalla rete",
       "abilitato"},
      {"local only", options(2, 1, 4, true), "forte", "appiattito", "usa solo quelle locali",
       "abilitato"},
      {"all CRL checks off", options(2, 1, 1, false), "forte", "appiattito", "", "disabilitato"},
      {"server mode", options(2, 1, 1, true, true), "forte", "appiattito", "", "abilitato"},
      {"mode 5", options(2, 1, 5, true), "forte", "appiattito", "", "abilitato"},
  };
  const std::string dir = orvo::testing::makePrivateTempDir("result");
  std::vector<std::string> paths;
  for (const HeaderCase& c : cases) {
    XmlDocument doc;
    ASSERT_EQ(verify::writeResultHeader(&doc, c.options), 255);
    paths.push_back(writeDocument(&doc, dir + "/header" + std::to_string(paths.size()) + ".xml"));
  }
  const std::vector<ResultValues> read = readBackAll(paths);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const HeaderCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const ResultValues& v = read[i];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(v.get("/aubade/@release"), "3.3.15");
    EXPECT_EQ(v.get("/aubade/@releaseDate"), "22/10/2013");
    EXPECT_EQ(v.get("/aubade/@controlloCACRL"), c.caCrl);
    EXPECT_EQ(v.get("/aubade/@controlloSHA1Luglio2011"), c.sha1Jul2011);
    EXPECT_EQ(v.get("/aubade/@controlloFirmeAnnidiate"), c.nested);
    EXPECT_EQ(v.has("/aubade/@downloadCRL"), *c.download != 0);
    EXPECT_EQ(v.get("/aubade/@downloadCRL"), c.download);
    EXPECT_EQ(v.get("/aubade/@controlloValidita"), "abilitato");
  }
}

TEST(ResultDocument, HeaderIsWrittenOncePerDocument) {
  XmlDocument doc;
  ASSERT_EQ(verify::writeResultHeader(&doc, ResultHeaderOptions{}), 255);
  EXPECT_EQ(verify::writeResultHeader(&doc, ResultHeaderOptions{}), 0);
  doc.gotoRoot();
  doc.openElement("signedData");
  doc.setAttribute("filename", "a.p7m");
  verify::writeOk(&doc);
  doc.closeElement();
  const std::string dir = orvo::testing::makePrivateTempDir("result");
  const ResultValues v = readBack(writeDocument(&doc, dir + "/once.xml", true));
  EXPECT_EQ(v.count("aubade"), 1u);
  EXPECT_EQ(v.childNames("/aubade"), std::vector<std::string>{"signedData"});
  EXPECT_FALSE(v.passesGrammar()) << "a signedData holds no bare OK status";
}

TEST(ResultDocument, FailuresWriteTheMessageTextThenKo) {
  const std::string dir = orvo::testing::makePrivateTempDir("result");
  XmlDocument doc;
  ASSERT_EQ(verify::writeResultHeader(&doc, ResultHeaderOptions{}), 255);
  struct Case {
    int32_t code;
    std::string text;
  } cases[] = {
      {verify::kNoError, ""},
      {5127, messageAt(7)},
      {5156, "Almeno una delle CRL utilizzate nella verifica e' scaduta"},
      {5193, "Documento originale non trovato"},
      {4000, kUnknownMessage},
  };
  for (const Case& c : cases) {
    doc.openElement("signedData");
    doc.setAttribute("filename", "f\xE8.p7m");  // Latin-1 e-grave
    doc.openElement("signer");
    verify::writeOutcome(&doc, c.code);
    doc.closeElement();
    doc.closeElement();
  }
  doc.openElement("signedData");
  doc.setAttribute("filename", "unreadable");
  verify::writeFailureText(&doc, "Formato \x01 sconosciuto \xFF");
  doc.closeElement();
  const ResultValues v = readBack(writeDocument(&doc, dir + "/failures.xml"));
  ASSERT_TRUE(v.passesGrammar());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string element = "/aubade/signedData" + (i ? "[" + std::to_string(i + 1) + "]" : "");
    SCOPED_TRACE(element);
    const bool ok = cases[i].code == verify::kNoError;
    const std::vector<std::string> items =
        ok ? std::vector<std::string>{"status"} : std::vector<std::string>{"errorMessage", "status"};
    EXPECT_EQ(v.childNames(element + "/signer"), items);
    EXPECT_EQ(v.get(element + "/signer/status"), ok ? "OK" : "KO");
    EXPECT_EQ(v.get(element + "/signer/errorMessage"), cases[i].text);
    EXPECT_EQ(v.get(element + "/@filename"), "f\xC3\xA8.p7m");
  }
  EXPECT_EQ(v.get("/aubade/signedData[6]/errorMessage"),
            "Formato \\u0001 sconosciuto \\xFF");
}

}  // namespace
