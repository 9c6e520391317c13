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

// The one judge of a failure: each code is a check that could not be made
// ("could not verify": what it needed was not had) or one that ran and
// failed ("not valid"). Codes of the same text are told apart by the judge
// alone, so that the words the user reads stay as they were; a failure the
// judge calls not made names what was not had and why in the
// errorMessage's attributes, which the summary and the application read.
TEST(ResultDocument, EachCodeIsJudgedACheckNotMadeOrFailed) {
  const std::string dir = orvo::testing::makePrivateTempDir("judge");
  struct Case {
    int32_t code;
    bool notMade;
    std::string text;
  } cases[] = {
      // What a check reads, not had.
      {5193, true, "Documento originale non trovato"},  // no document carried or given
      {verify::kCertificateNotCarried, true, "Certificato del Firmatario non trovato"},
      {verify::kCaListNotRead, true, "Certificato di CA non trovato"},
      {5150, true, "Impossibile leggere la lista dei Certificati"},
      {verify::kFileTooLarge, true, "File troppo grande per la verifica"},
      // Revocation data that gave no current state.
      {5137, true, "Impossibile scaricare la CRL"},
      {5120 + 216, true, "Impossibile scaricare la CRL"},
      {5138, true, "Firma sulla CRL non verificata"},
      {5149, true, "Impossibile leggere la cache delle CRL"},
      {5156, true, "Almeno una delle CRL utilizzate nella verifica e' scaduta"},
      {5174, true, "aubadeServer non e' raggiungibile"},
      {5214, true, "Impossibile accedere allo stato OCSP"},
      {5218, true, "Servizio OCSP: certificato non riconosciuto"},
      // Checked and failed.
      {verify::kSignedContentBad, false, "Documento originale non trovato"},  // not the document signed
      {5125, false, "Certificato del Firmatario non trovato"},  // a CAdES envelope without its signer's
      {5130, false, "Certificato di CA non trovato"},           // a list read that lacks the issuer
      {5128, false, "Certificato del Firmatario revocato"},
      {5134, false, "Certificato di CA revocato"},
      {5126, false, "Certificato del Firmatario non verificato"},
      {5186, false, "Digest in authenticatedAttrs non corretto"},
      {5200, false, "Firma non verificata"},
      {verify::kFileBeyondBounds, false, "File troppo grande per la verifica"},  // a bound on its items
      {verify::kTooManySignatures, false, "Troppe firme per la verifica"},
      {verify::kSignatureTooLarge, false, "Firma troppo grande per la verifica: troppe Reference"},
      {verify::kChainTooLong, false, verify::resultMessage(verify::kChainTooLong)},
      {verify::kUnhandledTransform, false, "Reference con Transform non gestita"},
      {5184, false, "File di input con formato non conosciuto"},
  };
  XmlDocument doc;
  ASSERT_EQ(verify::writeResultHeader(&doc, ResultHeaderOptions{}), 255);
  for (const Case& c : cases) {
    EXPECT_EQ(verify::couldNotCheck(c.code), c.notMade) << c.code;
    // A revocation the data established is never unknown.
    EXPECT_FALSE(verify::couldNotCheck(c.code, true)) << c.code;
    verify::noteCouldNotCheck("/verifica/lista", "motivo");
    doc.openElement("signedData");
    doc.setAttribute("filename", "f.p7m");
    doc.openElement("signer");
    verify::writeFailure(&doc, c.code);
    doc.closeElement();
    doc.closeElement();
  }
  // With a detail after the text, the same judge.
  doc.openElement("signedData");
  doc.setAttribute("filename", "f.p7m");
  doc.openElement("signer");
  verify::writeFailureDetail(&doc, verify::kFileTooLarge, "oltre 4 GiB");
  doc.closeElement();
  doc.closeElement();
  const ResultValues v = readBack(writeDocument(&doc, dir + "/judged.xml"));
  ASSERT_TRUE(v.passesGrammar());
  const auto element = [](size_t i) {
    return "/aubade/signedData" + (i ? "[" + std::to_string(i + 1) + "]" : std::string()) + "/signer/errorMessage";
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].code));
    EXPECT_EQ(v.get(element(i)), cases[i].text);
    EXPECT_EQ(v.has(element(i) + "/@crlUrl"), cases[i].notMade);
    EXPECT_EQ(v.has(element(i) + "/@crlCause"), cases[i].notMade);
  }
  const std::string last = element(std::size(cases));
  EXPECT_EQ(v.get(last), "File troppo grande per la verifica: oltre 4 GiB");
  EXPECT_TRUE(v.has(last + "/@crlUrl"));
  // What was noted names what was not had, and only for the failure it
  // was noted for.
  EXPECT_EQ(v.get(element(0) + "/@crlUrl"), "/verifica/lista");
  EXPECT_EQ(v.get(element(0) + "/@crlCause"), "motivo");
  EXPECT_EQ(v.get(last + "/@crlUrl"), "");
}

}  // namespace
